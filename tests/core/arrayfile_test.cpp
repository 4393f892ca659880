// The array-file appender, checked on the bytes of the file it writes.

#include <chrono>
#include <future>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/storage/flushgate.hpp"
#include "grow_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using Bytes = std::vector<std::uint8_t>;
using test::hex;
using test::read_file;
using test::write_file;

namespace {

// A one-axis Int record of two elements 5 and 6, in either byte order.
Bytes record(bool be) {
    return be ? hex("00000001 00000002 00000005 00000006") : hex("01000000 02000000 05000000 06000000");
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ArrayFile, AMissingFileIsCreatedWithItsLengthWord) {
    test::TempDir dir;
    ArrayFile a = ArrayFile::open(dir.path(), 3, false);
    EXPECT_FALSE(a.exists());
    EXPECT_EQ(a.path(), dir / "table.f3i");
    std::move(a).finish();
    EXPECT_EQ(read_file(dir / "table.f3i"), hex("00000000 1000000000000000 00000000"));

    // Pushed records follow the 16-byte head, one after the other; the
    // length word covers them.
    for (const bool be : {false, true}) {
        test::TempDir d;
        ArrayFile b = ArrayFile::open(d.path(), 0, be);
        EXPECT_EQ(b.push(record(be)), 16u);
        EXPECT_EQ(b.push(record(be)), 32u);
        std::move(b).finish();
        const Bytes length = be ? hex("0000000000000030") : hex("3000000000000000");
        EXPECT_EQ(read_file(d / "table.f0i"), cat({hex("00000000"), length, hex("00000000"), record(be), record(be)}));
    }
}

TEST(ArrayFile, ReferenceCountedFilesGetACountBeforeEachRecord) {
    for (const bool be : {false, true}) {
        test::TempDir dir;
        const Bytes head = be ? hex("00000003 0000000000000010 00000000") : hex("03000000 1000000000000000 00000000");
        write_file(dir / "table.f0i", head);
        ArrayFile a = ArrayFile::open(dir.path(), 0, be);
        EXPECT_TRUE(a.refcounted());
        const std::uint64_t f = a.push(record(be));
        EXPECT_EQ(f, 16u);
        EXPECT_EQ(a.push(record(be)), 36u);
        // An overwrite of the record at f lands after its count.
        Bytes other = record(be);
        other.back() ^= 0xff;
        a.rewrite(f, other);
        std::move(a).finish();
        const Bytes one = be ? hex("00000001") : hex("01000000");
        const Bytes length = be ? hex("0000000000000038") : hex("3800000000000000");
        const Bytes want = cat({Bytes(head.begin(), head.begin() + 4), length, hex("00000000"), one, other, one,
                                record(be)});
        EXPECT_EQ(read_file(dir / "table.f0i"), want);
    }
}

TEST(ArrayFile, NewRecordsGoAfterTheEndOfTheFileWhateverItsLengthWordSays) {
    test::TempDir dir;
    Bytes old(1000, 0xab);
    std::fill(old.begin(), old.begin() + 16, 0);
    store_le<std::int64_t>(old.data() + 4, 900);
    write_file(dir / "table.f0i", old);
    const auto ino = test::inode_of(dir / "table.f0i");
    ArrayFile a = ArrayFile::open(dir.path(), 0, false);
    EXPECT_EQ(a.push(record(false)), 1000u);
    std::move(a).finish();
    const Bytes after = read_file(dir / "table.f0i");
    EXPECT_EQ(test::inode_of(dir / "table.f0i"), ino);
    ASSERT_EQ(after.size(), 1016u);
    EXPECT_EQ(load_le<std::int64_t>(after.data() + 4), 1016);
    test::expect_changes_within(old, after, {{4, 12}}, "append");
    EXPECT_EQ(Bytes(after.begin() + 1000, after.end()), record(false));

    // A file shorter than its head counts as version 0 and takes records
    // from offset 16.
    test::TempDir d;
    write_file(d / "table.f0i", hex("0700"));
    ArrayFile s = ArrayFile::open(d.path(), 0, false);
    EXPECT_FALSE(s.refcounted());
    EXPECT_EQ(s.push(record(false)), 16u);
}

TEST(ArrayFile, PendingRecordsAreWrittenOutAtTheThreshold) {
    constexpr std::size_t n = ArrayFile::flush_threshold;
    test::TempDir dir;
    ArrayFile a = ArrayFile::open(dir.path(), 0, false);
    a.push(Bytes(n - 100, 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "table.f0i"));
    a.push(Bytes(100, 2));  // exactly the threshold pending: out at once
    EXPECT_EQ(std::filesystem::file_size(dir / "table.f0i"), 16u + n);

    ArrayFile b = ArrayFile::open(dir.path(), 1, false);
    b.push(Bytes(n - 1, 1));  // one byte short: waits for finish
    EXPECT_FALSE(std::filesystem::exists(dir / "table.f1i"));
    std::move(b).finish();
    EXPECT_EQ(std::filesystem::file_size(dir / "table.f1i"), 16u + n - 1);
}

TEST(ArrayFile, AnArrayFileThatCannotBeReadIsAnErrorNotAbsent) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "table.f0i");
    try {
        ArrayFile::open(dir.path(), 0, false);
        ADD_FAILURE() << "no error";
    } catch (const GrowError& e) {
        EXPECT_EQ(std::string(e.what()), (dir / "table.f0i").string() + ": Is a directory (os error 21)");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "table.f0i"));
}

TEST(ArrayFile, RecordsAreWrittenBeforeTheLengthWord) {
    test::TempDir dir;
    const Bytes head = hex("00000000 1000000000000000 00000000");
    write_file(dir / "table.f0i", head);
    ArrayFile a = ArrayFile::open(dir.path(), 0, false);
    a.push(record(false));
    {
        // The second write (the length word) fails: the record is there,
        // the length word keeps its old value.
        test::WriteFault fault(1);
        try {
            std::move(a).finish();
            ADD_FAILURE() << "no error";
        } catch (const GrowError& e) {
            EXPECT_EQ(std::string(e.what()), (dir / "table.f0i").string() + ": Input/output error (os error 5)");
        }
    }
    EXPECT_EQ(read_file(dir / "table.f0i"), cat({head, record(false)}));

    // With nothing pushed or queued on an existing file, finish writes nothing.
    ArrayFile b = ArrayFile::open(dir.path(), 0, false);
    test::WriteFault fault(0);
    EXPECT_NO_THROW(std::move(b).finish());
}

TEST(ArrayFile, FinishWaitsForReadersUnlessTheCallerHoldsTheGate) {
    test::TempDir dir;
    auto g = gate(dir.path());
    {
        std::shared_lock reader(*g);
        ArrayFile a = ArrayFile::open(dir.path(), 0, false);
        a.push(record(false));
        auto job = std::async(std::launch::async, [&] { std::move(a).finish(); });
        EXPECT_EQ(job.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        reader.unlock();
        job.get();
        EXPECT_EQ(std::filesystem::file_size(dir / "table.f0i"), 32u);
    }
    {
        std::unique_lock writer(*g);
        ArrayFile a = ArrayFile::open(dir.path(), 0, false);
        a.push(record(false));
        std::move(a).finish_under_gate();  // would deadlock if it took the gate again
        EXPECT_EQ(std::filesystem::file_size(dir / "table.f0i"), 48u);
    }
}

// Overwrites of records with other records between them (another column's,
// as a new table lays them out bucket by bucket) keep the bytes between, go
// out in few writes, and a later overwrite of the same bytes wins.
TEST(ArrayFile, OverwritesAcrossShortGapsKeepTheBytesBetween) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint8_t>> rewrites;  // offset, fill of a 16-byte record
        std::size_t writes;
    };
    const std::vector<Case> cases = {
        {"gaps under a page", {{16, 1}, {48, 2}, {80, 3}}, 1},
        {"back to back", {{16, 1}, {32, 2}, {48, 3}}, 1},
        {"a gap of a page", {{16, 1}, {16 + 16 + 4096, 2}}, 2},
        {"the same record twice", {{48, 1}, {48, 2}}, 2},
        {"backwards", {{80, 1}, {16, 2}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Bytes old(16 + 16 + 4096 + 64, 0);
        for (std::size_t i = 16; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(0x40 + i % 61);
        store_le<std::int64_t>(old.data() + 4, static_cast<std::int64_t>(old.size()));
        write_file(dir / "table.f0i", old);
        Bytes want = old;
        ArrayFile a = ArrayFile::open(dir.path(), 0, false);
        for (const auto& [at, fill] : c.rewrites) {
            a.rewrite(at, Bytes(16, fill));
            std::fill(want.begin() + static_cast<std::ptrdiff_t>(at), want.begin() + static_cast<std::ptrdiff_t>(at + 16),
                      fill);
        }
        std::size_t writes = 0;
        grow::fault::observe_writes([&](const std::filesystem::path&, std::uint64_t at, std::span<const std::uint8_t>) {
            if (at >= 16) ++writes;
        });
        std::move(a).finish();
        grow::fault::observe_writes({});
        EXPECT_EQ(read_file(dir / "table.f0i"), want);
        EXPECT_EQ(writes, c.writes);
    }
}
