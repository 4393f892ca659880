// Temporary files of table files that a writer left when it died: which
// names are such files, and their removal by the next flush, which leaves
// those of a live writer and every other file alone.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/leftovers.hpp"
#include "flush_ways_support.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(Leftovers, NamesOfTemporaryTableFiles) {
    const struct {
        const char* name;
        std::optional<pid_t> writer;
    } cases[] = {
        {".table.f0.vornakel-tmp-123-4", 123},
        {".table.dat.vornakel-tmp-9-0", 9},
        {".table.f1_TSM1.vornakel-tmp-77-12", 77},
        {".table.f0i.vornakel-tmp-5-5", 5},
        {"table.f0.vornakel-tmp-123-4", std::nullopt},    // not hidden: not one of ours
        {".other.vornakel-tmp-123-4", std::nullopt},      // not a table file
        {".table.f0.vornakel-tmp-123", std::nullopt},     // no sequence number
        {".table.f0.vornakel-tmp-12a-4", std::nullopt},
        {".table.f0.vornakel-tmp-0-4", std::nullopt},
        {".table.f0.vornakel-tmp--4-4", std::nullopt},
        {".table.f0.vornakel-tmp-123-4x", std::nullopt},
        {".table.vornakel-tmp-123-4", std::nullopt},
        {".table.f0.vornakel-tmp-99999999999999999999-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(table_temp_file_writer(c.name), c.writer) << c.name;
}

TEST(Leftovers, AFlushRemovesTheFilesOfDeadWritersOnly) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_ssm(dir);
    const pid_t dead = dead_pid();
    const std::string of_dead = ".table.f0.vornakel-tmp-" + std::to_string(dead) + "-3";
    const std::string dat_of_dead = ".table.dat.vornakel-tmp-" + std::to_string(dead) + "-0";
    const std::string of_live = ".table.f0.vornakel-tmp-" + std::to_string(::getpid()) + "-9";
    const std::string not_ours = ".other.vornakel-tmp-" + std::to_string(dead) + "-1";
    const std::string link = ".table.f1.vornakel-tmp-" + std::to_string(dead) + "-2";
    for (const std::string& name : {of_dead, dat_of_dead, of_live, not_ours}) write_file(dir / name, {1, 2, 3});
    write_file(tmp / "target", {4});
    fs::create_symlink(tmp / "target", dir / link);

    auto t = load(dir);
    t.putcell(column_of(t, "i"), 2, RecordValue(std::int32_t{5}));
    t.flush();
    EXPECT_FALSE(fs::exists(dir / of_dead));
    EXPECT_FALSE(fs::exists(dir / dat_of_dead));
    EXPECT_TRUE(fs::exists(dir / of_live));
    EXPECT_TRUE(fs::exists(dir / not_ours));
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_TRUE(fs::exists(tmp / "target"));
    EXPECT_EQ(Table::open(dir)->getcell(column_of(t, "i"), 2), RecordValue(std::int32_t{5}));
}
