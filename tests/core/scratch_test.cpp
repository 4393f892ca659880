// Scratch paths: where they are formed, and that removal takes only what
// was made after hand-out.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/scratch.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets TMPDIR (or unsets it for nullopt) for the scope.
class TmpdirEnv {
public:
    explicit TmpdirEnv(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) {
            ::setenv("TMPDIR", value->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    ~TmpdirEnv() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(Scratch, PathIsFormedUnderTmpdir) {
    {
        TmpdirEnv env(std::nullopt);
        EXPECT_EQ(system_temp_dir(), "/tmp");
        EXPECT_EQ(ScratchPath::hand_out("x").path(), "/tmp/x");
    }
    {
        TmpdirEnv env(std::string("/some/dir/"));
        EXPECT_EQ(ScratchPath::hand_out("x").path(), "/some/dir/x");
    }
    TmpdirEnv env(std::string("/some/\xff"));
    const ScratchPath p = ScratchPath::hand_out("name");
    EXPECT_EQ(p.path(), "/some/\xEF\xBF\xBD/name");
    EXPECT_FALSE(p.existed_before());
    EXPECT_LT(wall_clock_nanos(), 1'000'000'000u);
}

TEST(Scratch, RemovesTheTreeMadeAfterHandOut) {
    TempDir tmp;
    TmpdirEnv env(tmp.path().string());
    const ScratchPath p = ScratchPath::hand_out("made");
    EXPECT_FALSE(p.existed_before());
    fs::create_directories(fs::path(p.path()) / "sub");
    test::write_file(fs::path(p.path()) / "sub" / "f", {1});
    p.remove();
    EXPECT_FALSE(fs::exists(p.path()));
    p.remove();  // a second removal finds nothing and says nothing
    ScratchPath::hand_out("never-made").remove();
}

TEST(Scratch, LeavesPreExistingPathsAndLinkTargetsAlone) {
    TempDir tmp;
    TmpdirEnv env(tmp.path().string());
    const fs::path target = tmp / "target";
    fs::create_directory(target);
    test::write_file(target / "keep", {9});

    // A directory that stood there before hand-out stays, contents and all.
    fs::create_directory(tmp / "before");
    test::write_file(tmp / "before" / "keep", {9});
    const ScratchPath before = ScratchPath::hand_out("before");
    EXPECT_TRUE(before.existed_before());
    before.remove();
    EXPECT_TRUE(fs::exists(tmp / "before" / "keep"));

    // So does a dangling link that stood there before.
    fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
    const ScratchPath dangling = ScratchPath::hand_out("dangling");
    EXPECT_TRUE(dangling.existed_before());
    dangling.remove();
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));

    // A link planted after hand-out goes, its target stays.
    const ScratchPath planted = ScratchPath::hand_out("planted");
    fs::create_directory_symlink(target, planted.path());
    planted.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted.path())));
    EXPECT_TRUE(fs::exists(target / "keep"));

    // A link inside a made tree goes, its target stays.
    const ScratchPath made = ScratchPath::hand_out("made");
    fs::create_directory(made.path());
    fs::create_directory_symlink(target, fs::path(made.path()) / "inner");
    made.remove();
    EXPECT_FALSE(fs::exists(made.path()));
    EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST(Scratch, ResultDirectoriesRemovedOnlyWhenMadeHereAndNeverThroughLinks) {
    TempDir tmp;
    TmpdirEnv env(tmp.path().string());
    const fs::path target = tmp / "target";
    fs::create_directory(target);
    test::write_file(target / "keep", {9});

    const fs::path a = make_scratch_dir();
    const fs::path b = make_scratch_dir();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), tmp.path());
    EXPECT_TRUE(a.filename().string().starts_with("vornakel-taql-"));
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::create_directory_symlink(target, a / "inner");
    remove_scratch_dir(a);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(target / "keep"));

    // A directory this process did not make is not its to remove.
    remove_scratch_dir(target);
    EXPECT_TRUE(fs::exists(target / "keep"));

    EXPECT_EQ(cleanup_scratch_dirs(), 1u);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(cleanup_scratch_dirs(), 0u);
}

}  // namespace
}  // namespace vornakel
