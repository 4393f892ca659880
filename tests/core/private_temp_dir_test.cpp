/*
 * Checks that a scratch directory is made under TMPDIR with owner-only permissions, vanishes with
 * its contents at the end of its scope, and reports a missing parent as an Error. The variable is
 * redirected through a guard object for each half of the test, and the inner block makes the
 * directory's destructor run before what is left gets examined.
 */
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/storage/private_temp_dir.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere else while it lives.
class TempDirVariable {
public:
    explicit TempDirVariable(const std::string& value) {
        // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TempDirVariable() {
        // A variable that was not set before is removed again, not left behind as an empty string.
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(PrivateTempDir, PrivateWhileItLivesAndRemovedWithoutFollowingLinks) {
    test::TempDir tmp;
    fs::create_directory(tmp / "outside");
    test::write_file(tmp / "outside" / "keep", {1});
    const TempDirVariable var(tmp.path().string());
    fs::path made;
    {
        const PrivateTempDir dir("vornakel-copy-");
        made = dir.path();
        EXPECT_EQ(made.parent_path(), tmp.path());
        EXPECT_TRUE(made.filename().string().starts_with("vornakel-copy-"));
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(made / "table" / "sub");
        test::write_file(made / "table" / "table.dat", {0});
        // Cleanup has to delete the link itself. Following it would take outside/keep along, which
        // the last check of this half would notice.
        fs::create_directory_symlink(tmp / "outside", made / "table" / "link");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_TRUE(fs::exists(tmp / "outside" / "keep"));

    // var is still alive, so missing saves var's value. Being destroyed first, it puts that back
    // before var restores the original.
    const TempDirVariable missing((tmp / "missing").string());
    try {
        const PrivateTempDir dir("x-");
        ADD_FAILURE() << "made in a missing directory";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().starts_with("cannot create a scratch directory in " + (tmp / "missing").string() + ": "))
            << e.message();
    }
}

}  // namespace
}  // namespace vornakel
