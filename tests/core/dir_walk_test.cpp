// Tree removal never follows a symbolic link, wherever it stands.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/dir_walk.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A directory with one file, standing outside the tree under removal.
fs::path make_outside(const TempDir& tmp) {
    const fs::path outside = tmp / "outside";
    fs::create_directory(outside);
    // The bytes 1, 2, 3 serve as a marker: reading them back shows that a removal which met a link
    // to this place neither deleted nor emptied the file.
    test::write_file(outside / "keep", {1, 2, 3});
    return outside;
}

TEST(RemoveTree, RemovesNestedTreeButNotWhatLinksInsidePointTo) {
    TempDir tmp;
    const fs::path outside = make_outside(tmp);
    const fs::path top = tmp / "tree";
    fs::create_directories(top / "a" / "b");
    test::write_file(top / "table.dat", {0});
    test::write_file(top / "a" / "b" / "table.f0", {0});
    fs::create_directory_symlink(outside, top / "a" / "link");
    fs::create_symlink(outside / "keep", top / "file_link");
    // With no writer, opening a FIFO for reading blocks unless O_NONBLOCK is given, so a walk that
    // opened each entry would hang here.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    remove_tree((top / "").string());  // a trailing slash names the same tree

    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ(test::read_file(outside / "keep"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(RemoveTree, LinkAtTheTopIsRemovedItself) {
    TempDir tmp;
    const fs::path outside = make_outside(tmp);
    fs::create_directory_symlink(outside, tmp / "link");
    remove_tree((tmp / "link").string());
    // symlink_status looks at the name itself. Plain exists(path) follows a link, so it would call
    // a dangling link gone although it still stands.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(RemoveTree, RefusalsLeaveEverythingInPlace) {
    TempDir tmp;
    test::write_file(tmp / "file", {7});
    struct Case {
        std::string path;
        int code;
    };
    // The explicit length 3 keeps the null byte inside the last string; as a C string it would end
    // at "a" and name another path.
    const Case cases[] = {
        {(tmp / "file").string(), ENOTDIR},
        {(tmp / "missing").string(), ENOENT},
        {(tmp / ".").string(), EINVAL},
        {(tmp / "..").string(), EINVAL},
        {"/", EINVAL},
        {std::string("a\0b", 3), EINVAL},
    };
    for (const Case& c : cases) {
        try {
            remove_tree(c.path);
            ADD_FAILURE() << c.path << " was removed";
        } catch (const DirWalkError& e) {
            EXPECT_EQ(e.kind(), DirWalkErrorKind::Os) << c.path;
            EXPECT_EQ(e.code(), c.code) << c.path;
        }
    }
    // This file stands below the directories that "." and ".." name, so its survival shows that
    // those refusals did not delete it first.
    EXPECT_TRUE(fs::exists(tmp / "file"));
}

TEST(RemoveTree, RefusesTreesDeeperThanTheLimit) {
    TempDir tmp;
    fs::path deep = tmp / "deep";
    // Runs max_walk_depth + 2 times. With the 256 levels that the message below names, "deep" gets
    // 258 nested directories, past the limit whether or not the top is counted.
    for (int i = 0; i <= max_walk_depth + 1; ++i) deep /= "d";
    fs::create_directories(deep);
    try {
        remove_tree((tmp / "deep").string());
        FAIL() << "a tree past the depth limit was removed";
    } catch (const DirWalkError& e) {
        EXPECT_EQ(e.kind(), DirWalkErrorKind::TooDeep);
        EXPECT_EQ(e.message(), "directory tree deeper than 256 levels");
    }
}

}  // namespace
}  // namespace vornakel
