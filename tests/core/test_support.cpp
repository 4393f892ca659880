/*
 * Finds the shared test data, makes throwaway directories, and reads, writes and copies files for
 * the core tests. A missing data folder is an empty optional, which the fixture macro turns into a
 * skipped test, while failed reads, writes and copies throw and so end the test that asked. The
 * reference tables are looked up below the shared folder, and the writable copy is a plain copy
 * whose permissions are widened afterwards.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace vornakel::test {

std::optional<std::filesystem::path> shared_dir() {
    // A worktree beside the others has no ../shared of its own.
    const char* given = std::getenv("VORNAKEL_SHARED_DIR");
    // The environment variable wins over the path compiled in under the same name. An empty
    // variable counts as unset, but a wrong path does not fall back: it gives nullopt.
    std::filesystem::path p(given && *given ? given : VORNAKEL_SHARED_DIR);
    if (std::filesystem::is_directory(p)) return std::filesystem::weakly_canonical(p);
    return std::nullopt;
}

std::optional<std::filesystem::path> reference_tables() {
    auto s = shared_dir();
    if (!s) return std::nullopt;
    auto p = *s / "fixtures" / "reference-tables";
    if (std::filesystem::is_directory(p)) return p;
    return std::nullopt;
}

TempDir::TempDir() {
    // Seeded once per process, so successive directories draw successive numbers.
    static std::mt19937_64 rng(std::random_device{}());
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("vornakel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
        // Returns false when the name already exists, and the loop then draws another number. The
        // directory kept is therefore one this object created and may delete.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

void copy_writable(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    copy_tree(from, to);
    // The iterator below does not visit the top directory itself, so it is widened first, and with
    // the execute bit that entering it needs.
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(to))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // The high digit waiting for its partner, or -1 for none. For "be", b leaves 11 here and e
    // completes 11 * 16 + 14 = 190.
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) nibble = v;
        else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace vornakel::test
