/*
 * Tests the path helpers in two steps. The first works on strings alone, comparing parents, normal
 * forms, joins and component lists with fixed answers. The second builds a small tree of
 * directories and symbolic links in a temporary directory, and every later check there depends on
 * that tree.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/paths.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Paths, LexicalForms) {
    struct Case {
        std::string path, parent, normal;
    };
    // The parent keeps its text unfolded: "a//b/../c" gives "a//b/..", while the normal form folds
    // ".." and gives "a/c".
    const Case cases[] = {
        {"name", "", "name"},       {"/name", "/", "/name"},       {"a/b/", "a", "a/b"},
        {"a//b/../c", "a//b/..", "a/c"}, {"/", "/", "/"},           {"./x/./y", "./x/.", "x/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
        EXPECT_EQ(normal_path(c.path), c.normal) << c.path;
    }
    EXPECT_EQ(join_path("", "t"), "t");
    EXPECT_EQ(join_path("/", "t"), "/t");
    EXPECT_EQ(join_path("d", "t"), "d/t");
    EXPECT_EQ(path_components("/a/./b//c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
    EXPECT_TRUE(strictly_inside({"/", "a", "b"}, {"/", "a"}));
    EXPECT_FALSE(strictly_inside({"/", "a"}, {"/", "a"}));
    // Whole components are compared, so "ab" is not inside "a" despite the shared first letter.
    EXPECT_FALSE(strictly_inside({"/", "ab", "c"}, {"/", "a"}));
}

TEST(Paths, QuestionsFollowLinksAndInsideResolvesThem) {
    TempDir tmp;
    const fs::path t = tmp / "t";
    fs::create_directory(t);
    test::write_file(t / "table.dat", {0});
    fs::create_directory(tmp / "notable");
    // A directory by this name must not make its parent count as a table.
    fs::create_directory(tmp / "notable" / "table.dat");
    fs::create_directory_symlink(t, tmp / "link");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");

    EXPECT_TRUE(is_table_directory((tmp / "link").string()));
    EXPECT_FALSE(is_table_directory((tmp / "notable").string()));
    EXPECT_FALSE(is_table_directory((t / "table.dat").string()));
    EXPECT_FALSE(path_exists((tmp / "dangling").string()));
    // The explicit length 3 keeps the NUL byte; without it the string would end at "a".
    EXPECT_FALSE(path_exists(std::string("a\0b", 3)));
    EXPECT_TRUE(is_regular_file((tmp / "link" / "table.dat").string()));

    const std::string real = canonical_or_same(t.string());
    EXPECT_EQ(canonical_or_same((tmp / "link").string()), real);
    EXPECT_EQ(canonical_or_same((tmp / "missing").string()), (tmp / "missing").string());

    // Neither "new" nor "deeper" exists, yet the link before them must still resolve to t.
    EXPECT_TRUE(lies_inside(t.string(), (tmp / "link" / "new" / "deeper").string()));
    EXPECT_TRUE(lies_inside((tmp / "link").string(), (t / "x").string()));
    // The link resolves to t itself, and a directory is not inside itself.
    EXPECT_FALSE(lies_inside(t.string(), (tmp / "link").string()));
    EXPECT_FALSE(lies_inside(t.string(), (tmp / "t2").string()));
}

}  // namespace
}  // namespace vornakel
