// Tree copies never follow a link, never replace what exists and never copy
// a tree into itself.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/storage/tree_copy.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// lstat reads the entry itself and not what a link points to. The mask keeps the permission,
// set-id and sticky bits and drops the file type, so the result compares directly with values such
// as 0640.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A source tree with every kind of entry a copy must handle, and a directory
// outside it that links point to.
fs::path make_source(const TempDir& tmp) {
    // The links in the source lead here. If a copy followed one, this file would turn up in the
    // target.
    fs::create_directory(tmp / "outside");
    test::write_file(tmp / "outside" / "secret", {9});
    const fs::path src = tmp / "src";
    fs::create_directories(src / "sub" / "deeper");
    test::write_file(src / "table.dat", {1, 2, 3});
    // 70000 bytes are more than 64 KiB, so a copy through a buffer of that size needs a second,
    // partly filled round.
    test::write_file(src / "sub" / "deeper" / "table.f0", std::vector<std::uint8_t>(70000, 0x5A));
    ::chmod((src / "table.dat").c_str(), 0640);
    test::write_file(src / "table.lock", {0});
    test::write_file(src / ".hidden", {0});
    fs::create_directory(src / ".hidden_dir");
    fs::create_directory_symlink(tmp / "outside", src / "dir_link");
    fs::create_symlink(tmp / "outside" / "secret", src / "file_link");
    // Opening a pipe for reading waits until someone writes, so a copy that opened this entry
    // would hang instead of failing.
    EXPECT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    return src;
}

TEST(CopyTree, CopiesFilesAndDirectoriesLeavingOutLinksLocksAndHiddenEntries) {
    TempDir tmp;
    const fs::path src = make_source(tmp);
    // Neither new nor parents exists yet, so the copy also has to make the directories above its
    // target.
    const fs::path dst = tmp / "new" / "parents" / "copy";
    std::vector<std::pair<std::string, std::string>> visited;
    // The hook gets a source directory and its finished copy. Both paths are recorded in call
    // order, which the checks at the end rely on.
    copy_tree(src.string(), dst.string(), [&](const std::string& from, const std::string& to) {
        visited.emplace_back(from, to);
    });

    EXPECT_EQ(test::read_file(dst / "table.dat"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(mode_of(dst / "table.dat"), 0640u);
    EXPECT_EQ(test::read_file(dst / "sub" / "deeper" / "table.f0"), std::vector<std::uint8_t>(70000, 0x5A));
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dst)) top.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order, so the names are sorted before they
    // are compared.
    std::sort(top.begin(), top.end());
    // Of the entries made above, the lock file, both hidden ones, both links and the pipe are gone
    // without an error.
    EXPECT_EQ(top, (std::vector<std::string>{"sub", "table.dat"}));
    // Innermost directories are finished first; the top comes last.
    ASSERT_EQ(visited.size(), 3u);
    // Three directories are copied: deeper, sub and the top. A hook that works on a finished
    // directory can thus count on its subdirectories being finished too.
    EXPECT_EQ(visited[0], std::make_pair((src / "sub" / "deeper").string(), (dst / "sub" / "deeper").string()));
    EXPECT_EQ(visited[2], std::make_pair(src.string(), dst.string()));
}

TEST(CopyTree, ASourceReachedThroughALinkIsCopied) {
    TempDir tmp;
    const fs::path src = make_source(tmp);
    // Links are left out inside the tree, but the source path named by the caller may itself be
    // one and is resolved.
    fs::create_directory_symlink(src, tmp / "via");
    copy_tree((tmp / "via").string(), (tmp / "copy").string());
    EXPECT_TRUE(fs::is_regular_file(tmp / "copy" / "table.dat"));
}

TEST(CopyTree, RefusalsNameThePathAndTheCause) {
    TempDir tmp;
    const fs::path src = make_source(tmp);
    test::write_file(tmp / "file", {0});
    fs::create_directory(tmp / "taken");
    // This link lies outside the source but leads into it. Comparing path texts would not notice
    // that into_src/x falls inside src.
    fs::create_directory_symlink(src / "sub", tmp / "into_src");
    struct Case {
        std::string source, target;
        TreeCopyErrorKind kind;
        std::string message;
    };
    const std::string s = src.string(), t = tmp.path().string();
    // The existing directory is refused, not merged into. For file/x the error names the parent
    // that could not be made, and the cause after the colon is left open, which is why the
    // messages are compared by their beginning.
    const Case cases[] = {
        {s, s + "/inner", TreeCopyErrorKind::IntoItself,
         fmt::format("cannot copy {} into {}/inner, which lies inside it", s, s)},
        // The same place reached through a link is still inside.
        {s, t + "/into_src/x", TreeCopyErrorKind::IntoItself,
         fmt::format("cannot copy {} into {}/into_src/x, which lies inside it", s, t)},
        {s, t + "/taken", TreeCopyErrorKind::Os, fmt::format("cannot create \"{}/taken\": File exists (os error 17)", t)},
        {s, t + "/file/x", TreeCopyErrorKind::Os, fmt::format("cannot create \"{}/file\": ", t)},
        {t + "/missing", t + "/c1", TreeCopyErrorKind::Os,
         fmt::format("cannot read \"{}/missing\": No such file or directory (os error 2)", t)},
    };
    for (const Case& c : cases) {
        try {
            copy_tree(c.source, c.target);
            ADD_FAILURE() << c.target << " was made";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.target;
            EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
        }
    }
    // A refusal must come before anything is created, so none of the refused targets may exist
    // afterwards, the one behind the link included.
    EXPECT_FALSE(fs::exists(src / "inner"));
    EXPECT_FALSE(fs::exists(src / "sub" / "x"));
    EXPECT_FALSE(fs::exists(tmp / "c1"));
}

TEST(CopyTree, AFailingHookEndsTheCopy) {
    TempDir tmp;
    const fs::path src = make_source(tmp);
    int calls = 0;
    EXPECT_THROW(copy_tree(src.string(), (tmp / "copy").string(),
                           [&](const std::string&, const std::string&) {
                               ++calls;
                               // Thrown for the first directory finished. The exception reaches
                               // the caller as it is, and the count of 1 below shows that no later
                               // directory was handed to the hook.
                               throw TreeCopyError(TreeCopyErrorKind::Os, "stop");
                           }),
                 TreeCopyError);
    EXPECT_EQ(calls, 1);
}

TEST(CopyTreeBelow, MakesTheMissingDirectoriesAndRefusesLinksAndExistingTargets) {
    TempDir tmp;
    const fs::path src = make_source(tmp);
    const fs::path top = tmp / "top";
    fs::create_directory(top);
    // Takes the enclosing directory first, then source and target. The missing a and b are made on
    // the way, below top.
    copy_tree_below(top.string(), src.string(), (top / "a" / "b" / "t").string());
    EXPECT_TRUE(fs::is_regular_file(top / "a" / "b" / "t" / "table.dat"));

    fs::create_directory_symlink(tmp / "outside", top / "link");
    // The link's own target does not exist, so a check that follows links would call this name
    // free. The case below expects Exists all the same.
    fs::create_symlink(tmp / "nowhere", top / "dangling");
    struct Case {
        fs::path target;
        TreeCopyErrorKind kind;
    };
    const Case cases[] = {
        {top / "a" / "b" / "t", TreeCopyErrorKind::Exists},
        {top / "dangling", TreeCopyErrorKind::Exists},
        {top / "link" / "t", TreeCopyErrorKind::Os},  // never walks through the link
        {tmp / "elsewhere", TreeCopyErrorKind::Os},    // not below top
    };
    for (const Case& c : cases) {
        try {
            copy_tree_below(top.string(), src.string(), c.target.string());
            ADD_FAILURE() << c.target << " was made";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.target << ": " << e.message();
        }
    }
    // The refused second copy must leave the first one in place and readable.
    EXPECT_EQ(test::read_file(top / "a" / "b" / "t" / "table.dat"), (std::vector<std::uint8_t>{1, 2, 3}));
    // A copy that walked through the link would have landed here, outside top.
    EXPECT_FALSE(fs::exists(tmp / "outside" / "t"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace vornakel
