/*
 * Writes the same path three times through overwrite_file and reads it back after the second and
 * third write, so a longer older text must leave no tail behind. It then feeds in paths that
 * cannot be opened and compares the code carried by OsError with the expected errno value.
 */
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/datafile.hpp"
#include "core/storage/overwrite_file.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;

TEST(OverwriteFile, CreatesOrTruncatesAndReportsTheSystemError) {
    test::TempDir tmp;
    const fs::path f = tmp / "out.txt";
    overwrite_file(f.string(), "a longer first text\n");
    overwrite_file(f.string(), "short\n");
    EXPECT_EQ(test::read_file(f), (std::vector<std::uint8_t>{'s', 'h', 'o', 'r', 't', '\n'}));
    overwrite_file(f.string(), "");
    EXPECT_TRUE(test::read_file(f).empty());

    struct Case {
        std::string path;
        int code;
    };
    // The explicit length 3 keeps the NUL inside the string.
    const Case cases[] = {
        {tmp.path().string(), EISDIR},
        {(tmp / "missing" / "x").string(), ENOENT},
        {std::string("a\0b", 3), EINVAL},
    };
    for (const Case& c : cases) {
        try {
            overwrite_file(c.path, "x");
            ADD_FAILURE() << c.path;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.path;
        }
    }
}

}  // namespace
}  // namespace vornakel
