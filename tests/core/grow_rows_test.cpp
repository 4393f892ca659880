// Row-count patching of table.dat and table.lock, checked on the bytes.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/copy.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/tabledat_error.hpp"
#include "grow_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using Bytes = std::vector<std::uint8_t>;
using test::hex;
using test::read_file;
using test::write_file;

namespace {

// One scalar Int column with default 0, bound to an IncrementalStMan group. It puts a real column
// between the two row counts of table.dat, so the second count can only be found by walking over
// the description.
TableDesc one_column() {
    TableDesc d;
    d.name = "t";
    ColumnDesc c;
    c.name = "x";
    c.data_manager_type = "IncrementalStMan";
    c.data_manager_group = "g";
    c.data_type = DataType::Int;
    c.kind.v = ColumnKind::Scalar{RecordValue(std::int32_t{0})};
    d.columns.push_back(c);
    return d;
}

// table.dat as the system writes it: "Table" version 2, column set -2.
Bytes system_table_dat(std::uint64_t rows) {
    // The four blob bytes are arbitrary here: the tests compare row counts and byte positions and
    // do not look at what the data manager stored.
    const DmBlob dm{"IncrementalStMan", hex("01020304"), 0};
    const std::uint32_t seqs[] = {0};
    return build_table_dat_with_seq_count(false, rows, one_column(), std::span(&dm, 1), seqs, 1);
}

// The same with another "Table" version and column-set word, built by hand.
Bytes table_dat(std::uint32_t version, std::int32_t set_word, std::uint64_t rows) {
    // The fixed start puts the first row count at byte 21 for every version: 4 magic bytes, 4 for
    // the object length, 4 for the name length, 5 for "Table" and 4 for the version number.
    Writer w(false);
    w.put_magic();
    w.put_object_start("Table", version);
    // Version 3 holds the count in 8 bytes. The other versions hold 4, and the cast drops higher
    // bits, so callers must pass a count below 2^32 with them.
    if (version == 3) w.put_u64(rows);
    else w.put_u32(static_cast<std::uint32_t>(rows));
    w.put_u32(1);
    w.put_string("PlainTable");
    TableDesc desc;
    desc.name = "t";
    write_table_desc(w, desc);
    // The word selects how the second count is stored. At -3 or below an 8-byte count follows, at
    // -1 and -2 a 4-byte one. A word of zero or more is the count itself, so the caller must then
    // pass rows equal to set_word or the two counts disagree.
    w.put_i32(set_word);
    if (set_word <= -3) {
        w.put_u64(rows);
        w.put_u32(0);
        w.put_u32(0);
    } else if (set_word < 0) {
        w.put_u32(static_cast<std::uint32_t>(rows));
    }
    w.put_u32(0);  // seq_count
    w.put_u32(0);  // data managers
    w.put_object_end();
    return w.take();
}

// The position right after the TableDesc object: where the column set begins.
std::size_t column_set_at(const Bytes& dat) {
    // The table description varies in length, so the position is found by reading every field
    // before it in stored order. Skipping one would make parse_table_desc start at the wrong byte.
    Reader r(dat, 0, false);
    const auto head = r.read_object_start(true);
    // The first row count is 8 bytes wide in version 3 and 4 bytes otherwise.
    r.skip(head.version == 3 ? 8 : 4);
    r.read_u32();
    r.read_string();
    parse_table_desc(r);
    return r.pos();
}

// Turns the outcome of a call into text that can be compared. Only GrowError is caught; another
// exception type leaves this function and fails the test.
std::string message_of(auto&& f) {
    try {
        f();
    } catch (const GrowError& e) {
        return e.what();
    }
    return "no error";
}

// Builds a lock file as 260 bytes of request list, a 4-byte big-endian record length, then the
// record. The record therefore starts at byte 264, which the offsets in the tests below build on.
Bytes lock_file_with(const Bytes& record) {
    Bytes lock(260, 0);
    lock[0] = 0;
    lock[3] = 1;  // one request entry, pid 77
    lock[7] = 77;
    Bytes len(4);
    store_be<std::uint32_t>(len.data(), static_cast<std::uint32_t>(record.size()));
    lock.insert(lock.end(), len.begin(), len.end());
    lock.insert(lock.end(), record.begin(), record.end());
    return lock;
}

// Skips the 260 request bytes and the 4 length bytes to parse the record itself.
std::uint64_t lock_rows(const std::filesystem::path& dir) {
    const Bytes lock = read_file(dir / "table.lock");
    return parse_sync_record(std::span(lock).subspan(264)).row_count;
}

// Everything but the row count is constant, so comparing a parsed record with sync(n) also proves
// that the counters survived a patch.
TableSyncData sync(std::uint64_t rows) {
    TableSyncData s;
    s.row_count = rows;
    s.column_count = 1;
    s.modify_counter = 3;
    s.table_change_counter = 2;
    s.dm_change_counters = {5};
    return s;
}

}  // namespace

TEST(RowCounts, TableDatFieldsOfTheSystemsOwnFile) {
    test::TempDir dir;
    const Bytes before = system_table_dat(3);
    write_file(dir / "table.dat", before);
    const auto fields = grow::table_dat_nrow_fields(before);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->first, (grow::NrowField{21, 4}));
    // With column-set word -2 the count comes right after the 4-byte word, hence the + 4.
    EXPECT_EQ(fields->second, (grow::NrowField{column_set_at(before) + 4, 4}));
    EXPECT_TRUE(grow::table_dat_nrow_fits(dir.path(), 5));
    grow::patch_table_dat_nrow(dir.path(), 5);
    const Bytes after = read_file(dir / "table.dat");
    ASSERT_EQ(after.size(), before.size());
    // The ranges exclude their end, so 21 to 25 is the first 4-byte count. The table description
    // between the two counts must come through byte for byte.
    test::expect_changes_within(before, after, {{21, 25}, {fields->second.position, fields->second.position + 4}},
                                "patch");
    const TableDat parsed = parse_table_dat(after);
    EXPECT_EQ(parsed.nrrow, 5u);
    EXPECT_EQ(parsed.column_set.nrrow, 5u);

    // 2^32 rows do not fit the 4-byte fields.
    EXPECT_FALSE(grow::table_dat_nrow_fits(dir.path(), std::uint64_t{1} << 32));
    // The count is one more than 0xFFFFFFFF. The refusal must come before the first write, which
    // the comparison with the earlier bytes checks.
    EXPECT_EQ(message_of([&] { grow::patch_table_dat_nrow(dir.path(), std::uint64_t{1} << 32); }),
              (dir / "table.dat").string() + ": 4294967296 rows do not fit");
    EXPECT_EQ(read_file(dir / "table.dat"), after);
}

TEST(RowCounts, OtherVersionsAndColumnSetWords) {
    struct Case {
        std::uint32_t version;
        std::int32_t word;
        std::size_t width1, width2;
        std::size_t after_word;  // the field is the word itself (0) or follows it (4)
        std::uint64_t most;      // the largest count both fields take
    };
    // A word that is itself the count shares its sign bit with the negative markers. A count of
    // 2^31 would read back as a negative word, so that form ends at 0x7FFFFFFF instead of
    // 0xFFFFFFFF.
    const std::uint64_t u32_max = 0xFFFFFFFF, i32_max = 0x7FFFFFFF;
    // The narrower field sets the limit for both: version 3 with word 7 has an 8-byte first count,
    // yet takes no more than 0x7FFFFFFF because of the second.
    const Case cases[] = {{3, -3, 8, 8, 4, UINT64_MAX}, {2, -1, 4, 4, 4, u32_max}, {2, -2, 4, 4, 4, u32_max},
                          {2, 7, 4, 4, 0, i32_max},     {3, 7, 8, 4, 0, i32_max}, {3, -2, 8, 4, 4, u32_max}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", word " << c.word);
        test::TempDir dir;
        // For a word of zero or more the word is the row count, so 7 is passed to keep both counts
        // equal; the other forms start at 9.
        const Bytes before = table_dat(c.version, c.word, c.word >= 0 ? 7 : 9);
        write_file(dir / "table.dat", before);
        const auto fields = grow::table_dat_nrow_fields(before);
        ASSERT_TRUE(fields);
        const std::size_t set = column_set_at(before);
        EXPECT_EQ(fields->first, (grow::NrowField{21, c.width1, false}));
        EXPECT_EQ(fields->second, (grow::NrowField{set + c.after_word, c.width2, c.word >= 0}));

        // The first count past the limit is refused by the growth patch and
        // the copy patch alike, and nothing is written.
        if (c.most != UINT64_MAX) {
            // Cases limited by UINT64_MAX are left out because adding 1 would wrap to 0, which is
            // no count past the limit.
            const std::uint64_t over = c.most + 1;
            EXPECT_FALSE(grow::table_dat_nrow_fits(dir.path(), over));
            EXPECT_EQ(message_of([&] { grow::patch_table_dat_nrow(dir.path(), over); }),
                      fmt::format("{}: {} rows do not fit", (dir / "table.dat").string(), over));
            EXPECT_THROW(patch_copy_nrow(dir.path(), over), TableDatError);
            EXPECT_EQ(read_file(dir / "table.dat"), before);
        }
        // The limit itself is taken, and reads back.
        for (const bool copy : {false, true}) {
            // Written again for each round, so that the second patch starts from the old counts
            // and not from the result of the first.
            write_file(dir / "table.dat", before);
            EXPECT_TRUE(grow::table_dat_nrow_fits(dir.path(), c.most));
            if (copy) patch_copy_nrow(dir.path(), c.most);
            else grow::patch_table_dat_nrow(dir.path(), c.most);
            const Bytes after = read_file(dir / "table.dat");
            test::expect_changes_within(
                before, after, {{21, 21 + c.width1}, {set + c.after_word, set + c.after_word + c.width2}}, "versions");
            const TableDat parsed = parse_table_dat(after);
            EXPECT_EQ(parsed.nrrow, c.most);
            EXPECT_EQ(parsed.column_set.nrrow, c.most);
        }
    }
    // Not a table.dat.
    test::TempDir dir;
    // These 21 bytes stop right after the version number, where the first count would begin.
    write_file(dir / "table.dat", hex("bebebebe 00000010 00000005 5461626c65 00000004"));
    EXPECT_FALSE(grow::table_dat_nrow_fits(dir.path(), 1));
    EXPECT_EQ(message_of([&] { grow::patch_table_dat_nrow(dir.path(), 1); }),
              (dir / "table.dat").string() + ": cannot locate the row count");
    // A missing file is answered with false, not with an exception, so the check can be made
    // before anything is known about the directory.
    EXPECT_FALSE(grow::table_dat_nrow_fits(dir / "missing", 1));
}

TEST(RowCounts, ReferenceTableDat) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    for (const char* name : {"ssm_scalars.tab", "ism_scalars.tab", "tiledshapestman.tab", "small.ms"}) {
        test::TempDir dir;
        // Only table.dat is copied: locating and patching the counts needs no other file of the
        // table.
        const Bytes before = read_file(ref / name / "table.dat");
        write_file(dir / "table.dat", before);
        ASSERT_TRUE(grow::table_dat_nrow_fits(dir.path(), 1234)) << name;
        grow::patch_table_dat_nrow(dir.path(), 1234);
        const Bytes after = read_file(dir / "table.dat");
        // The positions found in the old bytes hold for the new ones too, because the patch
        // changes values and never the length.
        const auto f = *grow::table_dat_nrow_fields(before);
        test::expect_changes_within(before, after,
                                    {{f.first.position, f.first.position + f.first.width},
                                     {f.second.position, f.second.position + f.second.width}},
                                    name);
        const TableDat parsed = parse_table_dat(after);
        EXPECT_EQ(parsed.nrrow, 1234u) << name;
        EXPECT_EQ(parsed.column_set.nrrow, 1234u) << name;
    }
}

TEST(RowCounts, OnlyTheSyncRecordsRowCountIsWritten) {
    struct Case {
        std::uint64_t stored, rows;
        std::size_t width;
    };
    // A record of version 1 (rows below 2^32) and one of version 2.
    const Case cases[] = {{10, 25, 4}, {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 9, 8}};
    for (const auto& c : cases) {
        test::TempDir dir;
        const Bytes record = encode_sync_record(sync(c.stored));
        Bytes before = lock_file_with(record);
        // A copy of the record's leading bytes after it: only the record at
        // its place is the sync record.
        before.insert(before.end(), record.begin(), record.end());
        write_file(dir / "table.lock", before);
        // The inode shows whether the file was patched in place. A replacement by rename would
        // leave processes that have the old file open with the old count.
        const auto ino = test::inode_of(dir / "table.lock");
        grow::patch_lock_nrrow(dir.path(), c.rows);
        const Bytes after = read_file(dir / "table.lock");
        EXPECT_EQ(test::inode_of(dir / "table.lock"), ino);
        ASSERT_EQ(after.size(), before.size());
        // The count sits 20 bytes into the record, and 264 + 20 gives 284. It is 4 bytes wide in
        // the first case and 8 in the second.
        test::expect_changes_within(before, after, {{284, 284 + c.width}}, "sync");
        // Limited to the record's own size, since the copy appended above would otherwise be part
        // of the parsed bytes.
        const auto parsed = parse_sync_record(std::span(after).subspan(264, record.size()));
        EXPECT_EQ(parsed, sync(c.rows));
    }
}

TEST(RowCounts, LockFilesWithoutARecordOrThatCannotTakeTheCount) {
    test::TempDir dir;
    // 260 zero bytes: no sync record, nothing written.
    write_file(dir / "table.lock", Bytes(260, 0));
    {
        // Comparing the bytes afterwards would miss a write of identical bytes; the watch reports
        // any write at all.
        test::WriteWatch watch([](auto&&...) { ADD_FAILURE() << "written"; });
        grow::patch_lock_nrrow(dir.path(), 5);
    }
    EXPECT_EQ(read_file(dir / "table.lock"), Bytes(260, 0));
    // No table.lock at all: nothing to do.
    std::filesystem::remove(dir / "table.lock");
    EXPECT_NO_THROW(grow::patch_lock_nrrow(dir.path(), 5));
    EXPECT_FALSE(std::filesystem::exists(dir / "table.lock"));

    // A version-1 record cannot hold 2^32 rows, and a malformed record is an
    // error: in both cases table.dat is left alone.
    const Bytes dat = table_dat(3, -3, 3);  // takes 2^32 rows
    const Bytes lock = lock_file_with(encode_sync_record(sync(10)));
    Bytes bad = lock;
    // Byte 276 is byte 12 of the record that starts at 264. The length word at 260 stays valid, so
    // the error has to come from parsing the record.
    bad[276] = 'x';  // "sxnc"
    for (const auto& [file, rows, want] :
         {std::tuple{lock, std::uint64_t{1} << 32, std::string(": 4294967296 rows do not fit")},
          std::tuple{bad, std::uint64_t{20}, std::string(": ")}}) {
        test::TempDir d;
        write_file(d / "table.lock", file);
        write_file(d / "table.dat", dat);
        const std::string msg = message_of([&] { grow::patch_row_counts(d.path(), rows, true); });
        // Searching with rfind from position 0 tests for a prefix. For the malformed record only
        // the path and the colon are fixed; the rest of the message is left open.
        EXPECT_EQ(msg.rfind((d / "table.lock").string() + want, 0), 0u) << msg;
        EXPECT_EQ(read_file(d / "table.lock"), file);
        // The table.dat used here could have taken either count, so its unchanged bytes show that
        // the lock file is checked before table.dat is written.
        EXPECT_EQ(read_file(d / "table.dat"), dat);
    }
    {
        // Both patched, the lock first.
        test::TempDir d;
        write_file(d / "table.lock", lock);
        write_file(d / "table.dat", dat);
        grow::patch_row_counts(d.path(), 20, true);
        EXPECT_EQ(parse_table_dat(read_file(d / "table.dat")).nrrow, 20u);
        EXPECT_EQ(lock_rows(d.path()), 20u);
        // Without the lock: table.dat alone.
        grow::patch_row_counts(d.path(), 30, false);
        EXPECT_EQ(parse_table_dat(read_file(d / "table.dat")).nrrow, 30u);
        EXPECT_EQ(lock_rows(d.path()), 20u);
    }
}

TEST(RowCounts, TheProcesssOwnLockFileKeepsItsLocks) {
    test::TempDir dir;
    write_file(dir / "table.dat", system_table_dat(3));
    auto lf = attach(dir.path(), 5, LockMode::Auto, /*writing=*/true);
    ASSERT_TRUE(lf);
    // The hold has to live until the end of the test, because the child process below checks that
    // the lock is still in force.
    auto hold = lf->acquire(true, 1);
    ASSERT_TRUE(hold);
    // Reading the file here through a descriptor of its own would drop the
    // locks when it closes: read it the way the lock file allows.
    auto lock_bytes = [&] { return *read_lock_file_bytes(dir.path()); };
    // No record yet: nothing written.
    const Bytes empty = lock_bytes();
    grow::patch_lock_nrrow(dir.path(), 7);
    EXPECT_EQ(lock_bytes(), empty);

    lf->put_info(sync(3));
    const Bytes before = lock_bytes();
    // POSIX drops all of a process's locks on a file when it closes any descriptor of that file.
    // The patch must therefore not open and close table.lock on its own while this process holds
    // locks on it.
    grow::patch_lock_nrrow(dir.path(), 8);
    const Bytes after = lock_bytes();
    test::expect_changes_within(before, after, {{284, 288}}, "open lock file");
    // The attached lock file must report the patched count too, not the 3 rows it stored itself.
    EXPECT_EQ(lf->get_info()->row_count, 8u);

    // Another process still finds the write lock held.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A process never conflicts with its own fcntl locks, and a forked child does not inherit
    // them, so the question has to be asked from a child. It leaves through _exit so that the
    // parent's cleanup, such as removing the directory, does not run twice.
    if (child == 0) {
        const int fd = ::open((dir / "table.lock").c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // F_SETLK does not wait: it returns -1 at once when another process holds a conflicting
        // lock. That is the wanted result, and the child reports it as exit status 0.
        const int rc = ::fcntl(fd, F_SETLK, &fl);
        ::_exit(rc == -1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write lock was dropped";
}
