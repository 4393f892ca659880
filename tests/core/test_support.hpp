#pragma once
// Helpers shared by the core tests: where the shared fixtures live, temporary
// directories, whole-file reads and hex byte literals.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornakel::test {

// The shared data folder, or nullopt when it is not there.
std::optional<std::filesystem::path> shared_dir();
// The reference tables folder, or nullopt.
std::optional<std::filesystem::path> reference_tables();

// Skip the current test when the reference tables are absent.
#define VORNAKEL_REQUIRE_FIXTURES(var)                                      \
    auto var##_opt = ::vornakel::test::reference_tables();                  \
    if (!var##_opt) GTEST_SKIP() << "shared fixtures are absent";           \
    const std::filesystem::path var = *var##_opt

// A fresh directory under the system temporary directory, removed on scope exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
// Copy a directory tree (files and subdirectories).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, every entry of the copy writable by its owner (a reference table
// to write to).
void copy_writable(const std::filesystem::path& from, const std::filesystem::path& to);

// "be be 00 0a" -> bytes; spaces are ignored.
std::vector<std::uint8_t> hex(std::string_view text);

}  // namespace vornakel::test
