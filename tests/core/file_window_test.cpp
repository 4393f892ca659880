#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "core/storage/datafile.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/ssm_fill.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::TempDir;

namespace {

std::vector<std::uint8_t> bytes_of(std::uint8_t fill, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(fill + i % 7);
    return v;
}

void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& v) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

}  // namespace

// A window kept for the next read of a file must never be taken for another
// file's, even when that file's buffer and map land where the first one's
// were once it was closed (a subquery's table opened and closed inside a
// statement).
TEST(FileWindow, AKeptWindowIsNeverAnotherFilesEvenAtTheSameAddresses) {
    TempDir tmp;
    const std::size_t n = 64 * 1024;
    const auto a = bytes_of(1, n), b = bytes_of(100, n);
    write(tmp / "a", a);
    write(tmp / "b", b);
    StagingShare share;
    for (int round = 0; round < 4; ++round) {
        for (const auto& [name, want] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
            SCOPED_TRACE(name);
            auto file = std::make_unique<Buffer>(Buffer::open(tmp / name));
            FileWindow window(*file);
            std::vector<std::uint8_t> got(100);
            for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4000}, std::uint64_t{n - 100}}) {
                ASSERT_TRUE(window.copy(at, got.data(), got.size()));
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want->begin() + static_cast<std::ptrdiff_t>(at)));
            }
        }
    }
}
