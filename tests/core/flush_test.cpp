// The flush: values of every type through creation and edits, read back by a
// fresh open; the choice of way; the lock and the sync record around it;
// other processes that read or change the same table.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/writable.hpp"
#include "fsync_probe.hpp"
#include "test_support.hpp"
#include "flush_ways_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

RecordValue i32(std::int32_t v) { return RecordValue(v); }
RecordValue str(std::string v) { return RecordValue(std::move(v)); }

std::uint64_t table_dat_rows(const fs::path& dir) { return parse_table_dat(read_file(dir / "table.dat")).nrrow; }

std::optional<TableSyncData> sync_record(const fs::path& dir) {
    auto lf = attach(dir, 5, LockMode::Auto, false);
    return lf->get_info();
}

// Column `name` of the table as a fresh open reads it.
std::vector<RecordValue> stored_column(const fs::path& dir, const std::string& name) {
    auto t = Table::open(dir);
    const auto c = t->column_index(name);
    if (!c) throw std::runtime_error("no column " + name);
    return t->getcol(*c, 0, t->nrows());
}

// A table of `rows` rows with an Int column "n" holding 0, 1, ... and a
// String column "s" holding "s0", "s1", ..., flushed through a locked buffer.
void make_counted_table(const fs::path& dir, std::uint64_t rows) {
    auto t = WritableTable::create_with_lock(
        dir, desc_of({scalar_col("n", DataType::Int), scalar_col("s", DataType::String)}), auto_lock);
    t.nrow = rows;
    for (std::uint64_t r = 0; r < rows; ++r) {
        t.putcell(0, r, i32(static_cast<std::int32_t>(r)));
        t.putcell(1, r, str("s" + std::to_string(r)));
    }
    t.flush();
}


std::vector<RecordValue> ints(std::initializer_list<std::int32_t> v) {
    std::vector<RecordValue> out;
    for (auto x : v) out.push_back(i32(x));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- round trips

TEST(FlushRoundTrip, EveryTypeThroughCreationAndEdits) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    std::vector<ColumnDesc> cols = {
        scalar_col("b", DataType::Bool),
        scalar_col("u8", DataType::UChar),
        scalar_col("i16", DataType::Short),
        scalar_col("u16", DataType::UShort),
        scalar_col("i32", DataType::Int),
        scalar_col("u32", DataType::UInt),
        scalar_col("i64", DataType::Int64),
        scalar_col("f", DataType::Float),
        scalar_col("d", DataType::Double),
        scalar_col("c", DataType::Complex),
        scalar_col("dc", DataType::DComplex),
        scalar_col("str", DataType::String),
        array_col("direct", DataType::Double, 1, std::vector<std::int64_t>{3}, "StandardStMan", 5),
        array_col("var", DataType::Float, 2),
        array_col("flags", DataType::Bool, 1),
        scalar_col("ism_i", DataType::Int, "IncrementalStMan"),
        scalar_col("ism_d", DataType::Double, "IncrementalStMan"),
        array_col("tiled", DataType::Double, 1, std::vector<std::int64_t>{4}, "TiledColumnStMan", 5),
    };
    const std::vector<std::vector<RecordValue>> first = {
        {true, false, true},
        {std::uint8_t{0}, std::uint8_t{200}, std::uint8_t{255}},
        {std::int16_t{-32768}, std::int16_t{1}, std::int16_t{32767}},
        {std::uint16_t{0}, std::uint16_t{40000}, std::uint16_t{65535}},
        {std::int32_t{-5}, std::int32_t{0}, std::int32_t{2147483647}},
        {std::uint32_t{1}, std::uint32_t{3000000000u}, std::uint32_t{0}},
        {std::int64_t{-1}, std::int64_t{1LL << 40}, std::int64_t{0}},
        {0.5f, -1.25f, 3.0e38f},
        {0.1, -2.5e-300, 1.0e300},
        {Complex{1, 2}, Complex{-0.5f, 0}, Complex{}},
        {DComplex{1e-3, -7}, DComplex{}, DComplex{3, 4}},
        {std::string(""), std::string("h\xc3\xa9llo"), std::string(300, 'x')},
        {arr<double>({3}, {1, 2, 3}), arr<double>({3}, {4, 5, 6}), arr<double>({3}, {-1, 0, 1})},
        {arr<float>({2, 3}, {1, 2, 3, 4, 5, 6}), arr<float>({1, 1}, {9}), arr<float>({3, 1}, {7, 8, 9})},
        {arr<bool>({3}, {true, false, true}), arr<bool>({1}, {false}), arr<bool>({2}, {true, true})},
        {std::int32_t{5}, std::int32_t{5}, std::int32_t{6}},
        {1.5, 1.5, 2.5},
        {arr<double>({4}, {1, 2, 3, 4}), arr<double>({4}, {5, 6, 7, 8}), arr<double>({4}, {0, 0, 0, 1})},
    };
    ASSERT_EQ(first.size(), cols.size());

    auto t = WritableTable::create_with_lock(dir, desc_of(cols), auto_lock);
    t.nrow = 3;
    for (std::size_t c = 0; c < cols.size(); ++c) t.putcol(c, 0, first[c]);
    t.putkeyword("title", str("first"));
    t.putkeyword("ANTENNA", TableRef{(t.dir / "ANTENNA").string()});
    t.desc.mut().columns[4].keywords.set("unit", str("m"));
    EXPECT_EQ(t.flush(), t.dir);
    EXPECT_EQ(t.rewrites, 1u);
    EXPECT_TRUE(std::none_of(t.dirty.begin(), t.dirty.end(), [](bool d) { return d; }));

    {
        auto back = Table::open(dir);
        ASSERT_EQ(back->nrows(), 3u);
        for (std::size_t c = 0; c < cols.size(); ++c)
            for (std::uint64_t r = 0; r < 3; ++r)
                EXPECT_EQ(back->getcell(c, r), first[c][r]) << cols[c].name << " row " << r;
        EXPECT_EQ(*back->desc().keywords.get("title"), str("first"));
        EXPECT_EQ(*back->desc().keywords.get("ANTENNA"), RecordValue(TableRef{"././ANTENNA"}));
        EXPECT_EQ(*back->desc().columns[4].keywords.get("unit"), str("m"));
    }

    // Rows added, one cell changed, a column added, one removed, one renamed.
    t.nrow = 5;
    t.putcell(4, 1, i32(-77));
    t.putcell(11, 3, str("new"));
    t.putcell(13, 4, arr<float>({1, 2}, {1.5f, 2.5f}));
    t.putcell(15, 4, i32(99));
    t.addcol(scalar_col("extra", DataType::Double));
    t.putcell(cols.size(), 4, 6.25);
    t.removecol(2);  // i16
    t.renamecol("str", "text");
    t.putkeyword("title", str("second"));
    t.flush();
    EXPECT_EQ(t.rewrites, 2u);

    auto back = Table::open(dir);
    ASSERT_EQ(back->nrows(), 5u);
    EXPECT_FALSE(back->column_index("i16"));
    EXPECT_FALSE(back->column_index("str"));
    EXPECT_EQ(*back->desc().keywords.get("title"), str("second"));
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (cols[c].name == "i16") continue;
        const std::string name = cols[c].name == "str" ? "text" : cols[c].name;
        const auto got = stored_column(dir, name);
        ASSERT_EQ(got.size(), 5u);
        for (std::uint64_t r = 0; r < 3; ++r) {
            RecordValue want = first[c][r];
            if (name == "i32" && r == 1) want = i32(-77);
            EXPECT_EQ(got[r], want) << name << " row " << r;
        }
        for (std::uint64_t r = 3; r < 5; ++r) {
            // Added IncrementalStMan rows read the value stored last.
            RecordValue want = name.starts_with("ism_") ? first[c][2] : default_cell_value(cols[c]);
            if (name == "text" && r == 3) want = str("new");
            if (name == "var" && r == 4) want = arr<float>({1, 2}, {1.5f, 2.5f});
            if (name == "ism_i" && r == 4) want = i32(99);
            EXPECT_EQ(got[r], want) << name << " row " << r;
        }
    }
    EXPECT_EQ(stored_column(dir, "extra"), (std::vector<RecordValue>{0.0, 0.0, 0.0, 0.0, 6.25}));

    // A new buffer over the stored table changes only what it puts.
    auto again = load(dir);
    again.putcell(*back->column_index("d"), 0, 42.0);
    again.flush();
    const auto d = stored_column(dir, "d");
    EXPECT_EQ(d[0], RecordValue(42.0));
    EXPECT_EQ(d[1], first[8][1]);
    EXPECT_EQ(stored_column(dir, "text")[1], first[11][1]);
}

TEST(FlushRoundTrip, EmptyTableAndNewTableWithoutLock) {
    TempDir tmp;
    auto empty = WritableTable::create(tmp / "e", TableDesc{});
    empty.flush();
    EXPECT_EQ(Table::open(tmp / "e")->nrows(), 0u);
    EXPECT_TRUE(fs::exists(tmp / "e" / "table.lock"));

    auto t = WritableTable::create(tmp / "t", desc_of({scalar_col("n", DataType::Int)}));
    t.nrow = 2;
    t.putcell(0, 1, i32(8));
    t.flush();
    EXPECT_EQ(stored_column(tmp / "t", "n"), ints({0, 8}));
}

// ---------------------------------------------------------------- mended faults

// Rows removed without loading every cell first: the cells nobody put keep
// the values of the rows they belong to, also when rows were added between
// removals.
TEST(FlushRows, DropRowsKeepsCellsOnTheirRows) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 6);
    auto t = load(dir);
    t.putcell(0, 4, i32(40));
    t.drop_rows({3, 1});
    // New rows after the removal, one of them removed again with a stored one.
    t.nrow += 2;
    t.putcell(0, 4, i32(77));
    t.drop_rows({4, 0});
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({2, 40, 5, 0}));
    EXPECT_EQ(stored_column(dir, "s"), (std::vector<RecordValue>{str("s2"), str("s4"), str("s5"), str("")}));
    EXPECT_EQ(table_dat_rows(dir), 4u);
    EXPECT_EQ(sync_record(dir)->row_count, 4u);

    // Removing again after the flush starts from the new numbering.
    t.drop_rows({0});
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({40, 5, 0}));
}

// The stored data follows a column through a rename; a column added under
// the name of a removed one starts from defaults.
TEST(FlushColumns, RenameKeepsDataAndReusedNameStartsEmpty) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 3);
    auto t = load(dir);
    t.renamecol("n", "z");
    t.removecol(1);
    t.addcol(scalar_col("s", DataType::String));
    t.flush();
    EXPECT_EQ(stored_column(dir, "z"), ints({0, 1, 2}));
    EXPECT_EQ(stored_column(dir, "s"), (std::vector<RecordValue>{str(""), str(""), str("")}));
}

// Every stored property a cell's layout depends on decides the way.
TEST(FlushLayout, AnyStoredDifferenceMeansRewrite) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    const TableDesc original =
        desc_of({scalar_col("n", DataType::Int), scalar_col("s", DataType::String),
                 array_col("a", DataType::Float, 1, std::vector<std::int64_t>{2}, "StandardStMan", 5),
                 array_col("v", DataType::Int, 1)});
    {
        auto t = WritableTable::create(dir, original);
        t.nrow = 2;
        t.flush();
    }
    const auto snapshot = std::optional<TableDat>(parse_table_dat(read_file(dir / "table.dat")));
    {
        // The description the table was made from, not only the one read back.
        auto t = WritableTable::create(dir, original);
        t.nrow = 2;
        EXPECT_TRUE(t.layout_kept(snapshot));
    }
    {
        auto t = load(dir, LockOptions{});
        EXPECT_TRUE(t.layout_kept(snapshot));
        EXPECT_EQ(t.plan_flush(snapshot, 2), FlushWay::PatchInPlace);
        EXPECT_EQ(t.plan_flush(snapshot, 1), FlushWay::GrowInPlace);
        EXPECT_EQ(t.plan_flush(snapshot, 3), FlushWay::FullRewrite);
        EXPECT_FALSE(t.layout_kept(std::nullopt));
        t.drop_rows({0});
        t.nrow = 2;
        EXPECT_EQ(t.plan_flush(snapshot, 2), FlushWay::FullRewrite);
    }
    const std::vector<std::pair<std::string, std::function<void(WritableTable&)>>> changes = {
        {"type", [](WritableTable& t) { t.desc.mut().columns[0].data_type = DataType::Int64; }},
        {"manager", [](WritableTable& t) { t.desc.mut().columns[0].data_manager_type = "IncrementalStMan"; }},
        {"group", [](WritableTable& t) { t.desc.mut().columns[0].data_manager_group = "g"; }},
        {"kind", [](WritableTable& t) { t.desc.mut().columns[1].kind.v = ColumnKind::Array{}; }},
        {"ndim", [](WritableTable& t) { t.desc.mut().columns[2].ndim = 2; }},
        {"shape", [](WritableTable& t) { t.desc.mut().columns[2].shape = std::vector<std::int64_t>{3}; }},
        {"option", [](WritableTable& t) { t.desc.mut().columns[2].option = 0; }},
        {"maxlen", [](WritableTable& t) { t.desc.mut().columns[1].maxlen = 8; }},
        {"column count", [](WritableTable& t) { t.addcol(scalar_col("x", DataType::Int)); }},
        {"name reused", [](WritableTable& t) {
             t.removecol(1);
             t.addcol(scalar_col("s", DataType::String));
         }},
    };
    for (const auto& [what, change] : changes) {
        auto t = load(dir, LockOptions{});
        change(t);
        EXPECT_FALSE(t.layout_kept(snapshot)) << what;
        EXPECT_EQ(t.plan_flush(snapshot, 2), FlushWay::FullRewrite) << what;
    }
    // Keywords, comments and names are not part of the layout: no data file
    // holds them.
    auto t = load(dir, LockOptions{});
    t.desc.mut().columns[0].keywords.set("k", i32(1));
    t.desc.mut().columns[0].comment = "c";
    t.renamecol("s", "text");
    EXPECT_TRUE(t.layout_kept(snapshot));
    EXPECT_EQ(t.plan_flush(snapshot, 2), FlushWay::PatchInPlace);
}

// A flush that fails leaves the stored row count where it was, in table.dat
// and in the sync record, and gives the lock back.
TEST(FlushFailure, PublishesNothingAndReleasesTheLock) {
    TempDir tmp;
    for (const bool locked : {true, false}) {
        const fs::path dir = tmp / (locked ? "locked" : "unlocked");
        make_counted_table(dir, 3);
        const auto before = *sync_record(dir);
        auto t = load(dir, locked ? auto_lock : LockOptions{});
        t.nrow = 5;
        t.putcell(0, 4, str("not a number"));
        try {
            t.flush();
            FAIL() << "a String went into an Int column";
        } catch (const WriteTableError& e) {
            // Refused by the cell encoder of the grown file.
            EXPECT_EQ(e.kind(), WriteTableErrorKind::Storage);
        }
        EXPECT_EQ(table_dat_rows(dir), 3u);
        EXPECT_EQ(*sync_record(dir), before);
        EXPECT_EQ(Table::open(dir)->nrows(), 3u);
        EXPECT_TRUE(t.dirty[0]);  // the edits wait for the next flush
        if (locked) {
            EXPECT_EQ(t.lock_file->held(), LockState::None);
        }

        // Another process can take the write lock at once.
        ChildProcess child([&](ChildProcess&) {
            auto lf = attach(dir, 5, LockMode::Auto, true);
            return lf->acquire(true, 1) ? 0 : 1;
        });
        EXPECT_EQ(child.wait(), 0);

        t.putcell(0, 4, i32(4));
        t.flush();
        EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 0, 4}));
        EXPECT_EQ(sync_record(dir)->row_count, 5u);
    }
}

// A full rewrite takes the cells of a column whose every row is buffered
// without copying them; a failed rewrite leaves every one of them buffered.
TEST(FlushFailure, FailedRewriteKeepsEveryBufferedCell) {
    TempDir tmp;
    const fs::path dir = tmp / "new";
    auto t = WritableTable::create(dir, desc_of({scalar_col("n", DataType::Int), scalar_col("s", DataType::String)}));
    t.nrow = 3;
    for (std::uint64_t r = 0; r < 3; ++r) {
        t.putcell(0, r, i32(static_cast<std::int32_t>(r) + 10));
        t.putcell(1, r, str("row " + std::to_string(r)));
    }
    t.putcell(0, 2, str("not a number"));
    EXPECT_THROW(t.flush(), WriteTableError);
    const std::vector<RecordValue> buffered[] = {{i32(10), i32(11), str("not a number")},
                                                 {str("row 0"), str("row 1"), str("row 2")}};
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(t.pending[c].size(), 3u);
        for (const auto& [row, cell] : t.pending[c]) EXPECT_EQ(cell.value, buffered[c][row]) << c << " " << row;
    }
    t.putcell(0, 2, i32(12));
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({10, 11, 12}));
    EXPECT_EQ(stored_column(dir, "s"), (std::vector<RecordValue>{str("row 0"), str("row 1"), str("row 2")}));
}

namespace {
// A column in each kind of data manager: StandardStMan "n", IncrementalStMan
// "m", TiledColumnStMan "a" (Float [2, 4]).
TableDesc three_managers();
void make_three_managers_table(const fs::path& dir, bool arrays);
}  // namespace

// A data manager whose cells cannot be written fails the flush after the
// others are written: their cells reach the files and the sync record
// names them (with the rows as they were), while every pending cell stays
// buffered. The flush succeeds once the cell is replaced.
TEST(FlushFailure, AFailingDataManagerLeavesTheOthersWrittenAndEveryEditPending) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_three_managers_table(dir, true);
    const TableSyncData before = *sync_record(dir);
    const auto dms = parse_table_dat(read_file(dir / "table.dat")).column_set.data_managers;
    const auto n_before = read_file(dir / "table.f0");
    auto t = load(dir);
    const RecordValue cell(arr<float>({4, 2}, std::vector<float>(8, 9.5f)));
    t.putcell(2, 1, cell);
    t.putcell(1, 2, i32(22));
    t.putcell(0, 3, str("not a number"));  // the StandardStMan encoder refuses it
    EXPECT_THROW(t.flush(), WriteTableError);

    EXPECT_EQ(stored_column(dir, "a")[1], cell);
    EXPECT_EQ(stored_column(dir, "m"), ints({0, 1, 22, 3}));
    EXPECT_TRUE(read_file(dir / "table.f0") == n_before);
    const TableSyncData after = *sync_record(dir);
    EXPECT_EQ(after.row_count, before.row_count);
    ASSERT_EQ(after.dm_change_counters.size(), dms.size());
    for (std::size_t p = 0; p < dms.size(); ++p)
        EXPECT_EQ(after.dm_change_counters[p] != before.dm_change_counters[p], dms[p].type_name != "StandardStMan")
            << dms[p].type_name;
    EXPECT_EQ(t.lock_file->held(), LockState::None);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_TRUE(t.dirty[c]) << c;
    EXPECT_EQ(t.pending[0].at(3).value, str("not a number"));
    EXPECT_EQ(t.pending[1].at(2).value, i32(22));
    EXPECT_EQ(t.pending[2].at(1).value, cell);

    t.putcell(0, 3, i32(33));
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 33}));
    EXPECT_EQ(stored_column(dir, "m"), ints({0, 1, 22, 3}));
    EXPECT_EQ(stored_column(dir, "a")[1], cell);
}

// Columns added in place, then cells put before the flush whose patch
// fails: table.dat already names the new column, so the record tells other
// processes so; the cells stay pending and the next flush writes them.
TEST(FlushFailure, APatchAfterColumnsAddedInPlacePublishesTheNewColumns) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_three_managers_table(dir, true);
    const TableSyncData before = *sync_record(dir);
    auto t = load(dir);
    t.addcol(scalar_col("x", DataType::Double));
    t.putcell(3, 1, RecordValue(1.5));
    t.putcell(0, 3, str("not a number"));  // the StandardStMan encoder refuses it
    EXPECT_THROW(t.flush(), WriteTableError);

    const TableSyncData after = *sync_record(dir);
    EXPECT_EQ(after.column_count, 4);
    EXPECT_GT(after.table_change_counter, before.table_change_counter);
    EXPECT_EQ(after.row_count, before.row_count);
    EXPECT_EQ(Table::open(dir)->desc().columns.size(), 4u);
    EXPECT_EQ(t.lock_file->held(), LockState::None);

    t.putcell(0, 3, i32(33));
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 33}));
    EXPECT_EQ(stored_column(dir, "x")[1], RecordValue(1.5));
}

// A rewrite whose files cannot all be written (here a file past the size
// limit of the process) replaces none of them.
TEST(FlushFailure, ARewriteThatCannotWriteAFileReplacesNone) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_three_managers_table(dir, true);
    // Every file of the table but table.lock: its inode and its bytes.
    const auto files = [&] {
        std::map<std::string, std::pair<ino_t, std::vector<std::uint8_t>>> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            struct stat st {};
            if (!e.is_regular_file() || e.path().filename() == "table.lock" || ::stat(e.path().c_str(), &st) != 0)
                continue;
            out[e.path().filename().string()] = {st.st_ino, read_file(e.path())};
        }
        return out;
    };
    const auto before = files();
    // 20000 rows of a [2, 4] Float cell: a tile file past the limit.
    ASSERT_EQ(flush_under_size_limit(dir, 1 << 17,
                                     [](WritableTable& t) {
                                         t.drop_rows({0});
                                         t.nrow += 20000;
                                         t.putcell(0, 0, i32(7));
                                     }),
              0);
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 3}));
}

// The flush gives back only the lock it took: a read lock of a table open in
// this process stays, and so do write locks of other holders and the
// buffer's own.
TEST(FlushLock, LockStateAfterFlushIsTheStateBefore) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 2);

    auto reader = Table::open_with_lock(dir, true, auto_lock);
    ASSERT_EQ(reader->lock_file()->held(), LockState::Read);
    auto t = load(dir);
    ASSERT_EQ(t.lock_file, reader->lock_file());
    t.putcell(0, 0, i32(10));
    t.flush();
    EXPECT_EQ(t.lock_file->held(), LockState::Read);
    reader.reset();
    EXPECT_EQ(t.lock_file->held(), LockState::None);

    auto other = t.lock_file->acquire(true, 1);
    ASSERT_TRUE(other);
    t.putcell(0, 1, i32(11));
    t.flush();
    EXPECT_EQ(t.lock_file->held(), LockState::Write);
    other.reset();
    EXPECT_EQ(t.lock_file->held(), LockState::None);

    const auto counter = sync_record(dir)->modify_counter;
    t.lock(true, 1);
    t.putcell(0, 0, i32(12));
    t.flush();
    EXPECT_TRUE(t.holds_write_lock());
    EXPECT_EQ(t.lock_file->held(), LockState::Write);
    EXPECT_EQ(sync_record(dir)->modify_counter, counter + 1);
    t.unlock();
    EXPECT_EQ(t.lock_file->held(), LockState::None);
    EXPECT_EQ(stored_column(dir, "n"), ints({12, 11}));
}

// The cells are durable before the table.dat and sync record that name them.
TEST(FlushDurability, DataIsSyncedBeforeTheSyncRecord) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 2);
    auto t = load(dir);
    t.nrow = 3;
    t.putcell(1, 2, str("more"));
    fsync_probe_start();
    t.flush();
    const auto calls = fsync_probe_stop();
    const std::string canon = fs::canonical(dir).string();
    auto first = [&](const std::string& path) {
        return std::find(calls.begin(), calls.end(), path) - calls.begin();
    };
    const auto lock_at = first(canon + "/table.lock");
    ASSERT_LT(lock_at, static_cast<std::ptrdiff_t>(calls.size())) << "the sync record was not written";
    // table.dat and the record that counts the rows are synced side by
    // side, in no set order, both after the cells they name.
    const auto dat_at = first(canon + "/table.dat");
    ASSERT_LT(dat_at, static_cast<std::ptrdiff_t>(calls.size())) << "table.dat was not synced";
    EXPECT_LT(first(canon + "/table.f0"), std::min(dat_at, lock_at));
    EXPECT_EQ(stored_column(dir, "s")[2], str("more"));
}

namespace {
// A column in each kind of data manager: StandardStMan "n", IncrementalStMan
// "m", TiledColumnStMan "a" (Float [2, 4]).
TableDesc three_managers() {
    return desc_of({scalar_col("n", DataType::Int), scalar_col("m", DataType::Int, "IncrementalStMan"),
                    array_col("a", DataType::Float, 2, std::vector<std::int64_t>{2, 4}, "TiledColumnStMan", 4)});
}

// That table with four rows flushed, its scalars holding their row number
// and, with `arrays`, each cell of "a" too.
void make_three_managers_table(const fs::path& dir, bool arrays) {
    auto t = WritableTable::create_with_lock(dir, three_managers(), auto_lock);
    t.nrow = 4;
    for (std::int32_t r = 0; r < 4; ++r) {
        t.putcell(0, r, i32(r));
        t.putcell(1, r, i32(r));
        if (arrays)
            t.putcell(2, r, RecordValue(arr<float>({4, 2}, std::vector<float>(8, static_cast<float>(r)))));
    }
    t.flush();
}
}  // namespace

// Each fsync costs a device flush: a flush makes durable what it changed
// (the file it wrote cells into, a directory entry it replaced) before the
// sync record, and leaves the other files and the directory alone. A record
// that names the rows and columns it named before (cells written) only
// tells live readers to read again: after a crash there are none, and it
// goes without an fsync of its own.
TEST(FlushDurability, SyncsWhatTheFlushChangedAndNothingElse) {
    struct Case {
        const char* what;
        std::function<void(WritableTable&)> edit;
        std::vector<std::string> synced;  // temporary files left out
    };
    const std::vector<Case> cases = {
        {"one cell written in place", [](WritableTable& t) { t.putcell(0, 2, i32(20)); }, {"table.f0"}},
        {"cells of two data managers",
         [](WritableTable& t) {
             t.putcell(0, 1, i32(10));
             t.putcell(1, 3, i32(30));
         },
         {"table.f0", "table.f1"}},
        // table.dat is replaced through a rename: its writer fsyncs the new
        // file, and the entry needs the directory's fsync; the record, with
        // its table change counter raised, comes last.
        {"a table keyword", [](WritableTable& t) { t.putkeyword("title", str("x")); }, {"", "table.lock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp / "t";
        make_three_managers_table(dir, false);
        auto t = load(dir);
        c.edit(t);
        fsync_probe_start();
        t.flush();
        const auto calls = fsync_probe_stop();
        const std::string canon = fs::canonical(dir).string();
        std::vector<std::string> seen;
        for (const std::string& p : calls) {
            if (p.find(".vornakel-tmp-") != std::string::npos) continue;
            seen.push_back(p == canon ? "" : p.substr(canon.size() + 1));
        }
        // The data files are synced side by side, in no set order; the
        // record comes after them all.
        const bool record_last = !seen.empty() && seen.back() == "table.lock";
        std::sort(seen.begin(), seen.end() - (record_last ? 1 : 0));
        EXPECT_EQ(seen, c.synced);
    }
}

// A new table is made without a single fsync (each costs a device flush):
// its first flush, with edits or without, makes every file and the
// directory durable, each once, before the sync record; the flush after
// that syncs what it changed alone again.
TEST(FlushDurability, ANewTableIsMadeDurableWholeByItsFirstFlush) {
    struct Case {
        const char* what;
        std::uint64_t rows;
        std::function<void(WritableTable&)> edit;
    };
    const std::vector<Case> cases = {
        {"no rows, nothing put", 0, [](WritableTable&) {}},
        {"rows at creation, nothing put", 4, [](WritableTable&) {}},
        {"rows at creation and puts", 4,
         [](WritableTable& t) {
             t.putcell(0, 1, i32(10));
             t.putcell(1, 3, i32(30));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp / "t";
        fsync_probe_start();
        auto t = SharedTable::create(dir, three_managers(), auto_lock, c.rows);
        EXPECT_EQ(fsync_probe_stop(), std::vector<std::string>{});
        EXPECT_EQ(Table::open(dir)->nrows(), c.rows);  // there for every reader at once

        t->edit(c.edit);
        fsync_probe_start();
        t->flush();
        const auto calls = fsync_probe_stop();
        const std::string canon = fs::canonical(dir).string();
        std::vector<std::string> seen;
        for (const std::string& p : calls) seen.push_back(p == canon ? "" : p.substr(canon.size() + 1));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "table.lock");
        seen.pop_back();
        std::vector<std::string> files{""};
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "table.lock") files.push_back(e.path().filename());
        std::sort(seen.begin(), seen.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(seen, files);

        if (c.rows == 0) continue;
        // A cell edit fsyncs the file it wrote, once; its record names the
        // rows and columns named before and needs no fsync of its own.
        t->edit([](WritableTable& e) { e.putcell(0, 2, i32(20)); });
        const TableSyncData before_edit = *sync_record(dir);
        fsync_probe_start();
        t->flush();
        EXPECT_EQ(fsync_probe_stop(), (std::vector<std::string>{canon + "/table.f0"}));
        const TableSyncData after_edit = *sync_record(dir);
        EXPECT_EQ(after_edit.modify_counter, before_edit.modify_counter + 1);
        EXPECT_NE(after_edit.dm_change_counters, before_edit.dm_change_counters);
    }
}

// Puts into a tiled column of a table made here and not flushed since go to
// their place at once, as the other processes may read it; its first flush
// makes them durable with the rest and counts its data manager as changed in
// the sync record, so that a reader that cached its tiles reads them again.
TEST(FlushDurability, ANewTablesTiledPutsArePublishedByItsFirstFlush) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto t = SharedTable::create(dir, three_managers(), auto_lock, 4);
    const TableSyncData made = *sync_record(dir);
    const auto tiles = read_file(dir / "table.f2_TSM0");
    std::vector<float> cells(4 * 8);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<float>(k) + 0.5f;
    const std::vector<std::uint32_t> shape{4, 2};
    ASSERT_TRUE(t->put_block(ColumnAt{t->layout(), 2}, 0, 4, DataType::Float, shape, true, cells.data()));
    EXPECT_NE(read_file(dir / "table.f2_TSM0"), tiles);
    EXPECT_EQ(sync_record(dir)->dm_change_counters, made.dm_change_counters);

    t->flush();
    const TableSyncData flushed = *sync_record(dir);
    const auto stored_table = Table::open(dir);
    const auto& dms = stored_table->table_dat().column_set.data_managers;
    ASSERT_EQ(flushed.dm_change_counters.size(), dms.size());
    for (std::size_t p = 0; p < dms.size(); ++p)
        EXPECT_EQ(flushed.dm_change_counters[p] != made.dm_change_counters[p], dms[p].seq == 2) << dms[p].seq;
    const auto stored = stored_column(dir, "a");
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ(stored[r], RecordValue(arr<float>({4, 2}, std::vector<float>(cells.begin() + 8 * r, cells.begin() + 8 * (r + 1)))));
}

// A put long enough to start its tile file's fsync at once: the flush takes
// that fsync's result, which alone may carry a device error, before it names
// the data in the sync record.
TEST(FlushDurability, AFailedEarlyFsyncFailsTheFlush) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    const std::uint64_t rows = 2048;
    const std::vector<std::int64_t> cell{64, 128};
    const std::vector<std::uint32_t> shape{128, 64};  // the block's order, fastest axis first
    ASSERT_GE(rows * 64 * 128 * sizeof(float), WritableTable::early_sync_bytes);
    auto t = SharedTable::create(
        dir, desc_of({array_col("a", DataType::Float, 2, cell, "TiledColumnStMan", 4), scalar_col("n", DataType::Int)}),
        auto_lock, rows);
    const TableSyncData made = *sync_record(dir);
    std::vector<float> cells(rows * 64 * 128);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<float>(k % 1000);

    fsync_probe_fail_once("_TSM0", EIO);
    fsync_probe_start();
    ASSERT_TRUE(t->put_block(ColumnAt{t->layout(), 0}, 0, rows, DataType::Float, shape, true, cells.data()));
    EXPECT_THROW(t->flush(), WriteTableError);
    const auto calls = fsync_probe_stop();
    // Which of the two fsyncs of the file came first (and so failed) is up to
    // the scheduler: the early one runs on a thread of its own, and on a busy
    // machine the flush's own may overtake it. Either way the flush failed and
    // named nothing.
    EXPECT_GE(std::count_if(calls.begin(), calls.end(), [](const std::string& p) { return p.ends_with("_TSM0"); }), 1);
    EXPECT_EQ(sync_record(dir)->dm_change_counters, made.dm_change_counters);

    // Nothing failing, the next flush publishes the cells.
    t->flush();
    EXPECT_NE(sync_record(dir)->dm_change_counters, made.dm_change_counters);
    const auto stored = stored_column(dir, "a");
    ASSERT_EQ(stored.size(), rows);
    EXPECT_EQ(stored[rows - 1], RecordValue(arr<float>(shape, std::vector<float>(cells.end() - 64 * 128, cells.end()))));
}

// Rows added to every kind of data manager: every file the new rows' data
// went into (the tiles included) is fsynced once before anything names the
// rows; then table.dat and the sync record, which were written before the
// headers and indexes that name the rows; last the files holding those
// (the tiled header alone among them). No temporary file is made and, with
// no entry made or replaced, the directory is left alone.
TEST(FlushDurability, GrowthSyncsTheGrownFilesThenTheRowCountsThenTheHeaders) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    const std::vector<std::uint32_t> cell{4, 2};
    make_three_managers_table(dir, true);
    auto t = load(dir);
    t.nrow = 7;
    for (std::int32_t r = 4; r < 7; ++r) {
        t.putcell(0, r, i32(r));
        t.putcell(1, r, i32(r / 2));
        t.putcell(2, r, RecordValue(arr<float>(cell, std::vector<float>(8, static_cast<float>(r)))));
    }
    fsync_probe_start();
    t.flush();
    const auto calls = fsync_probe_stop();
    const std::string canon = fs::canonical(dir).string();
    std::vector<std::string> names;
    for (const std::string& p : calls) {
        EXPECT_EQ(p.find(".vornakel-tmp-"), std::string::npos) << p;
        names.push_back(p == canon ? "" : p.substr(canon.size() + 1));
    }
    // table.dat and the record are synced side by side, in either order.
    const auto dat_at = std::find_if(names.begin(), names.end(),
                                     [](const std::string& n) { return n == "table.dat" || n == "table.lock"; });
    ASSERT_GE(names.end() - dat_at, 2);
    std::vector<std::string> counts(dat_at, dat_at + 2);
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::string>{"table.dat", "table.lock"}));
    std::vector<std::string> data_files(names.begin(), dat_at);
    std::vector<std::string> headers(dat_at + 2, names.end());
    std::sort(data_files.begin(), data_files.end());
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(data_files, (std::vector<std::string>{"table.f0", "table.f1", "table.f2_TSM0"}));
    EXPECT_EQ(headers, (std::vector<std::string>{"table.f0", "table.f1", "table.f2"}));
    const auto stored = stored_column(dir, "a");
    ASSERT_EQ(stored.size(), 7u);
    EXPECT_EQ(stored[6], RecordValue(arr<float>(cell, std::vector<float>(8, 6.0f))));
    EXPECT_EQ(stored_column(dir, "n")[5], i32(5));
}

// ---------------------------------------------------------------- processes

TEST(FlushProcesses, AnotherProcessSeesTheRowsOnItsNextOpen) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    ChildProcess child([&](ChildProcess& c) {
        for (int round = 0; round < 2; ++round) {
            if (c.recv() != 'O') return 2;
            auto t = Table::open_with_lock(dir, true, auto_lock);
            const auto n = stored_column(dir, "n");
            const auto s = stored_column(dir, "s");
            bool ok = n.size() == t->nrows() && s.size() == t->nrows();
            for (std::size_t r = 0; ok && r < n.size(); ++r)
                ok = n[r] == i32(static_cast<std::int32_t>(r * 10)) && s[r] == str("s" + std::to_string(r));
            c.send(ok ? static_cast<char>('0' + t->nrows()) : 'x');
        }
        return 0;
    });
    auto t = WritableTable::create_with_lock(
        dir, desc_of({scalar_col("n", DataType::Int), scalar_col("s", DataType::String)}), auto_lock);
    auto put_rows = [&](std::uint64_t from, std::uint64_t to) {
        t.nrow = to;
        for (std::uint64_t r = from; r < to; ++r) {
            t.putcell(0, r, i32(static_cast<std::int32_t>(r * 10)));
            t.putcell(1, r, str("s" + std::to_string(r)));
        }
        t.flush();
    };
    put_rows(0, 2);
    child.send('O');
    EXPECT_EQ(child.recv(), '2');
    put_rows(2, 5);
    EXPECT_EQ(sync_record(dir)->row_count, 5u);
    child.send('O');
    EXPECT_EQ(child.recv(), '5');
    EXPECT_EQ(child.wait(), 0);
}

// A reader that keeps a data manager's index, as the lock protocol lets it,
// reads it again only when the sync record shows that data manager (or the
// table) changed. Rows another process grows in place and cells it patches in
// place must raise that counter, or such a reader misses them.
TEST(FlushProcesses, ACachedIndexIsReadAgainWhenItsDataManagerChanged) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    constexpr int rounds = 12;
    {
        auto t = WritableTable::create_with_lock(
            dir, desc_of({scalar_col("n", DataType::Int), scalar_col("i", DataType::Int, "IncrementalStMan")}),
            auto_lock);
        t.nrow = 1;
        t.putcell(0, 0, i32(0));
        t.putcell(1, 0, i32(0));
        t.flush();
    }
    // The other process appends a row each round, and every third round
    // patches row 0 of both columns in place first.
    ChildProcess child([&](ChildProcess& c) {
        for (int round = 1; round <= rounds; ++round) {
            if (c.recv() != 'A') return 2;
            auto t = load(dir);
            if (round % 3 == 0) {
                t.putcell(0, 0, i32(round));
                t.putcell(1, 0, i32(round));
                t.flush();
            }
            const std::uint64_t row = t.nrow;
            t.nrow = row + 1;
            t.putcell(0, row, i32(static_cast<std::int32_t>(row * 10)));
            t.putcell(1, row, i32(static_cast<std::int32_t>(row)));
            t.flush();
            c.send('d');
        }
        return 0;
    });

    std::shared_ptr<const Table> cached = Table::open(dir);
    TableSyncData seen = *sync_record(dir);
    const auto position_of = [&](const Table& t, std::size_t column) {
        const auto& dms = t.table_dat().column_set.data_managers;
        const std::uint32_t seq = t.table_dat().column_set.columns[column].seq;
        for (std::size_t p = 0; p < dms.size(); ++p)
            if (dms[p].seq == seq) return p;
        return dms.size();
    };
    std::int32_t patched = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        child.send('A');
        ASSERT_EQ(child.recv(), 'd');
        if (round % 3 == 0) patched = round;
        auto lf = attach(dir, 5, LockMode::Auto, false);
        auto hold = lf->acquire(false, 0);
        const TableSyncData now = *lf->get_info();
        // The counters of the data managers this reader reads, as the record
        // has them now and as they were when its indexes were read.
        bool changed = now.table_change_counter != seen.table_change_counter;
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t p = position_of(*cached, c);
            ASSERT_LT(p, now.dm_change_counters.size());
            changed = changed || now.dm_change_counters[p] != seen.dm_change_counters[p];
        }
        EXPECT_TRUE(changed);
        if (changed) cached = Table::open(dir);
        seen = now;
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<RecordValue> got;
            ASSERT_NO_THROW(got = cached->getcol(c, 0, now.row_count));
            ASSERT_EQ(got.size(), static_cast<std::size_t>(round + 1));
            EXPECT_EQ(got[0], i32(patched));
            for (int r = 1; r <= round; ++r) EXPECT_EQ(got[r], i32(c == 0 ? r * 10 : r)) << c;
        }
    }
    EXPECT_EQ(child.wait(), 0);
}

// Rows another process added or removed after this buffer was loaded: the
// buffer follows the table as it is now, at the flush or when it takes the
// lock. Rows it added go after the others' rows; its edits and removals of
// stored rows, which might now name other rows (a row count does not say
// which rows went), are refused by name once the rest is written.
TEST(FlushProcesses, RowCountChangedElsewhereIsFollowed) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 3);
    auto run_elsewhere = [&](std::function<void(WritableTable&)> edit) {
        ChildProcess child([&](ChildProcess&) {
            auto other = load(dir);
            edit(other);
            other.flush();
            return 0;
        });
        ASSERT_EQ(child.wait(), 0);
    };
    auto refused = [](WritableTable& t, const std::string& rows) {
        try {
            t.flush();
            ADD_FAILURE() << "the edits of " << rows << " were not refused";
        } catch (const WriteTableError& e) {
            EXPECT_EQ(e.kind(), WriteTableErrorKind::RowsGone);
            EXPECT_NE(e.message().find("edits of " + rows + " were not written"), std::string::npos) << e.message();
        }
        EXPECT_TRUE(t.refused_rows().empty());
        t.flush();  // nothing left to report
    };

    auto t = load(dir);
    run_elsewhere([](WritableTable& o) {
        o.nrow = 5;
        o.putcell(0, 3, i32(30));
        o.putcell(0, 4, i32(40));
    });
    t.nrow = 4;
    t.putcell(0, 3, i32(-1));
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 30, 40, -1}));
    EXPECT_EQ(t.nrow, 6u);
    EXPECT_EQ(t.lock_file->held(), LockState::None);

    // Locking first: the appended rows join the buffer at once.
    auto u = load(dir);
    run_elsewhere([](WritableTable& o) {
        o.nrow = 7;
        o.putcell(0, 6, i32(50));
    });
    u.lock(true, 0);
    EXPECT_EQ(u.nrow, 7u);
    u.putcell(0, 1, i32(11));
    u.flush();
    u.unlock();
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 11, 2, 30, 40, -1, 50}));

    // A row removed elsewhere: neither edit is written, not even that of
    // row 1, which now holds what was row 2.
    auto v = load(dir);
    run_elsewhere([](WritableTable& o) { o.drop_rows({0}); });
    v.putcell(0, 6, i32(66));
    v.putcell(0, 1, i32(12));
    refused(v, "rows 1, 6");
    EXPECT_EQ(stored_column(dir, "n"), ints({11, 2, 30, 40, -1, 50}));

    // A removal of this buffer and rows appended elsewhere meanwhile: the
    // removal is refused, the row this buffer added goes after theirs.
    auto w = load(dir);
    w.drop_rows({1});
    w.nrow += 1;
    w.putcell(0, 5, i32(77));
    run_elsewhere([](WritableTable& o) {
        o.nrow += 1;
        o.putcell(0, 6, i32(60));
    });
    refused(w, "row 1");
    EXPECT_EQ(stored_column(dir, "n"), ints({11, 2, 30, 40, -1, 50, 60, 77}));
}

// ---------------------------------------------------------------- pieces for the patch and growth ways

TEST(FlushPieces, RewriteTableDatKeepsTheDataFiles) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 3);
    const auto data_before = read_file(dir / "table.f0");
    const auto snapshot = parse_table_dat(read_file(dir / "table.dat"));

    auto t = load(dir);
    EXPECT_FALSE(t.rewrite_table_dat(snapshot));  // nothing differs
    t.removecolkeyword(0, "absent");              // flagged although nothing differs
    EXPECT_TRUE(t.rewrite_table_dat(snapshot));
    EXPECT_FALSE(t.desc_changed);
    t.putkeyword("k", str("v"));
    t.desc.mut().columns[1].keywords.set("unit", str("Hz"));
    EXPECT_TRUE(t.rewrite_table_dat(snapshot));

    EXPECT_EQ(read_file(dir / "table.f0"), data_before);
    auto back = Table::open(dir);
    EXPECT_EQ(*back->desc().keywords.get("k"), str("v"));
    EXPECT_EQ(*back->desc().columns[1].keywords.get("unit"), str("Hz"));
    EXPECT_EQ(parse_table_dat(read_file(dir / "table.dat")).column_set, snapshot.column_set);
    EXPECT_EQ(stored_column(dir, "s"), (std::vector<RecordValue>{str("s0"), str("s1"), str("s2")}));
}

TEST(FlushPieces, BufferReadsForTheWays) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_counted_table(dir, 3);
    auto t = load(dir);
    t.putcell(0, 1, i32(-1));
    t.pending[0][2] = BufferedCell{i32(-2), false};
    EXPECT_EQ(t.materialize_col_from_disk(0, 3), ints({0, -1, 2}));
    EXPECT_EQ(t.row_range_values(0, 1, 4, i32(9)), ints({-1, -2, 9}));

    t.addcol(array_col("a", DataType::Float, 2));
    EXPECT_EQ(t.first_modified_array_shape(2), std::nullopt);
    t.pending[2][0] = BufferedCell{arr<float>({5, 2}, std::vector<float>(10)), false};
    t.putcell(2, 1, arr<float>({3, 2}, std::vector<float>(6)));
    EXPECT_EQ(t.first_modified_array_shape(2), (std::vector<std::int64_t>{2, 3}));
}

// Data-manager info chooses the storage managers of a new table and of added
// columns, and the tile shape of tiled ones.
TEST(FlushDmInfo, AppliedInfoLaysOutTheTable) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    TableDesc desc = desc_of({scalar_col("n", DataType::Int), array_col("data", DataType::Float, 2)});
    apply_dminfo(parse_json_record(R"({"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["n"]},
        "*2": {"TYPE": "TiledShapeStMan", "NAME": "tiles", "SPEC": {"DEFAULTTILESHAPE": [2, 8]},
               "COLUMNS": ["data"]}})"),
                 desc.columns);
    auto t = WritableTable::create_with_lock(dir, desc, auto_lock);
    t.nrow = 2;
    t.putcol(0, 0, ints({7, 7}));
    t.putcol(1, 0, {arr<float>({4, 2}, std::vector<float>(8, 1.0f)), arr<float>({4, 2}, std::vector<float>(8, 2.0f))});
    t.addcols({scalar_col("w", DataType::Double)},
              parse_json_record(R"({"TYPE": "IncrementalStMan", "NAME": "ism"})"));
    EXPECT_THROW(t.addcols({scalar_col("bad", DataType::Double)}, parse_json_record(R"({"TYPE": "LegacyStMan"})")),
                 DmInfoError);
    EXPECT_EQ(t.desc->columns.size(), 3u);
    t.flush();

    const auto dat = parse_table_dat(read_file(dir / "table.dat"));
    std::vector<std::string> types;
    for (const auto& dm : dat.column_set.data_managers) types.push_back(dm.type_name);
    EXPECT_EQ(types, (std::vector<std::string>{"IncrementalStMan", "TiledShapeStMan"}));
    EXPECT_EQ(dat.column_set.columns[0].seq, dat.column_set.columns[2].seq);
    auto back = Table::open(dir);
    const auto tile = back->desc().columns[1].default_tile_shape;  // the row axis follows the cell axes
    ASSERT_TRUE(tile && tile->size() >= 2);
    EXPECT_EQ(std::vector<std::int64_t>(tile->begin(), tile->begin() + 2), (std::vector<std::int64_t>{2, 8}));
    EXPECT_EQ(back->getcell(1, 1), RecordValue(arr<float>({4, 2}, std::vector<float>(8, 2.0f))));
    EXPECT_EQ(stored_column(dir, "w"), (std::vector<RecordValue>{0.0, 0.0}));
}

// ---------------------------------------------------------------- direct put

namespace {

// A cell of column `c` for row `row`, different for each `seed`.
RecordValue cell_for(const ColumnDesc& c, std::uint64_t row, int seed) {
    std::uint64_t count = 1;
    std::vector<std::uint32_t> shape;
    if (c.shape)
        for (auto it = c.shape->rbegin(); it != c.shape->rend(); ++it) {
            shape.push_back(static_cast<std::uint32_t>(*it));
            count *= static_cast<std::uint64_t>(*it);
        }
    auto make = [&]<class T>(auto f) -> RecordValue {
        std::vector<T> v;
        for (std::uint64_t k = 0; k < count; ++k) v.push_back(f(static_cast<double>(row * 31 + k * 7 + seed * 1000)));
        if (!c.kind.is_array()) return RecordValue(v[0]);
        return RecordValue(ArrayValue{shape, ArrayData(std::move(v))});
    };
    switch (element_type(c.data_type)) {
        case DataType::Bool: return make.template operator()<bool>([](double x) { return std::fmod(x, 3) == 1; });
        case DataType::Int: return make.template operator()<std::int32_t>([](double x) { return static_cast<std::int32_t>(x) - 5000; });
        case DataType::Short: return make.template operator()<std::int16_t>([](double x) { return static_cast<std::int16_t>(x); });
        case DataType::Int64: return make.template operator()<std::int64_t>([](double x) { return static_cast<std::int64_t>(x) << 20; });
        case DataType::Float: return make.template operator()<float>([](double x) { return static_cast<float>(x / 3); });
        case DataType::Double: return make.template operator()<double>([](double x) { return x / 7; });
        case DataType::Complex: return make.template operator()<Complex>([](double x) { return Complex(static_cast<float>(x), -0.5f); });
        case DataType::DComplex: return make.template operator()<DComplex>([](double x) { return DComplex(x / 9, x); });
        default: throw std::runtime_error("no test cell for " + c.name);
    }
}

// Every file of a table but its lock file.
std::map<std::string, std::vector<std::uint8_t>> table_files(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "table.lock") out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// A little-endian table of 3000 default rows: StandardStMan scalars, a
// direct and an indirect fixed-shape array in one data manager, tiled columns of 7 or 9 rows a tile.
void make_direct_table(const fs::path& dir) {
    ColumnDesc u = array_col("u", DataType::Double, 1, std::vector<std::int64_t>{3}, "StandardStMan", 5);
    auto tiled = [](std::string name, DataType type, std::vector<std::int64_t> shape, std::vector<std::int64_t> tile) {
        ColumnDesc c = array_col(name, type, static_cast<std::int32_t>(shape.size()), shape, "TiledColumnStMan", 4);
        c.data_manager_group = name + "_tiles";
        c.default_tile_shape = tile;
        return c;
    };
    auto t = WritableTable::create_with_lock(
        dir,
        desc_of({scalar_col("i", DataType::Int), scalar_col("d", DataType::Double), scalar_col("b", DataType::Bool),
                 u, scalar_col("s", DataType::String),
                 array_col("v", DataType::Float, 1, std::vector<std::int64_t>{4}, "StandardStMan", 4), tiled("c", DataType::Complex, {4, 3}, {4, 3, 7}),
                 tiled("f", DataType::Float, {4}, {4, 9}), tiled("g", DataType::Bool, {5, 3}, {5, 3, 7})}),
        auto_lock);
    t.nrow = 3000;
    t.flush();
}


// The block of rows start .. start + count - 1 holding cell_for(row, seed).
ColumnBlock block_for(const ColumnDesc& cd, std::uint64_t start, std::uint64_t count, int seed) {
    ColumnBlock b;
    b.start = start;
    b.n = count;
    b.type = element_type(cd.data_type);
    b.array = cd.kind.is_array();
    if (b.array)
        for (auto it = cd.shape->rbegin(); it != cd.shape->rend(); ++it) b.shape.push_back(static_cast<std::uint32_t>(*it));
    const std::vector<std::uint8_t> zeros(b.cell_bytes() * count);
    b.bytes.append(zeros.data(), zeros.size());
    for (std::uint64_t r = start; r < start + count; ++r) EXPECT_TRUE(b.set(r, cell_for(cd, r, seed)));
    return b;
}

bool put_block(WritableTable& t, std::size_t col, const ColumnBlock& b) {
    return t.put_block(col, b.start, b.n, b.type, b.shape, b.array, b.bytes.data());
}

}  // namespace

// Puts held as typed blocks leave the bytes that puts of cells leave, for
// whole columns, ranges that start and end inside a bucket or tile, blocks
// that overlap, cells put over a block and rows added since the last flush.
TEST(FlushBlocks, SameFilesAsCells) {
    TempDir tmp;
    struct Case {
        fs::path table;
        std::string column;
    };
    std::vector<Case> cases;
    make_direct_table(tmp / "le");
    for (const char* c : {"i", "d", "b", "u", "v", "c", "f", "g"}) cases.push_back({tmp / "le", c});
    if (const auto ref = reference_tables()) {
        for (const char* c : {"i16", "i64", "f32", "c128", "b"}) cases.push_back({*ref / "ssm_scalars_be.tab", c});
        for (const char* c : {"DATA", "WEIGHT"}) cases.push_back({*ref / "tiledcolumnstman_be.tab", c});
    }
    int n = 0;
    for (const Case& k : cases) {
        for (const bool grow : {false, true}) {
            SCOPED_TRACE(k.table.filename().string() + " " + k.column + (grow ? " with rows added" : ""));
            const fs::path blocks = tmp / ("blocks" + std::to_string(n)), cells = tmp / ("cells" + std::to_string(n));
            ++n;
            copy_tree(k.table, blocks);
            copy_tree(k.table, cells);
            auto a = load(blocks);
            auto b = load(cells);
            const std::size_t col = *Table::open(blocks)->column_index(k.column);
            const ColumnDesc cd = a.desc->columns[col];
            if (grow)
                for (WritableTable* t : {&a, &b}) t->nrow += 300;
            const std::uint64_t rows = a.nrow;
            const std::uint64_t mid = rows / 3 + 1, mid_n = rows / 3;
            // A cell put before the blocks, two blocks over each other, then
            // a cell put into a block.
            const std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> puts{{0, rows, 1}, {mid, mid_n, 2}};
            for (WritableTable* t : {&a, &b}) t->putcell(col, mid + 2, cell_for(cd, mid + 2, 9));
            for (const auto& [start, count, seed] : puts) {
                EXPECT_TRUE(put_block(a, col, block_for(cd, start, count, seed)));
                for (std::uint64_t r = start; r < start + count; ++r) b.putcell(col, r, cell_for(cd, r, seed));
            }
            for (WritableTable* t : {&a, &b}) t->putcell(col, mid + 5, cell_for(cd, mid + 5, 7));
            EXPECT_TRUE(a.pending[col].empty());
            a.flush();
            b.flush();
            EXPECT_EQ(table_files(blocks), table_files(cells));
            const auto stored = stored_column(blocks, k.column);
            ASSERT_EQ(stored.size(), rows);
            for (std::uint64_t r : {std::uint64_t{0}, mid - 1, mid, mid + 2, mid + mid_n - 1, mid + mid_n, rows - 1})
                if (r != mid + 5) {
                    EXPECT_EQ(stored[r], cell_for(cd, r, r >= mid && r < mid + mid_n ? 2 : 1)) << "row " << r;
                }
            EXPECT_EQ(stored[mid + 5], cell_for(cd, mid + 5, 7));
        }
    }
}

// Blocks of every StandardStMan column in one flush, two apart in each
// column, are written through the data manager's files opened once: they
// leave the bytes that the same cells put one by one leave, with rows added
// and without.
TEST(FlushBlocks, RunsOfOneDataManagerShareItsFiles) {
    TempDir tmp;
    make_direct_table(tmp / "le");
    for (const bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "with rows added" : "in place");
        const fs::path blocks = tmp / (grow ? "blocks_grown" : "blocks"), cells = tmp / (grow ? "cells_grown" : "cells");
        copy_tree(tmp / "le", blocks);
        copy_tree(tmp / "le", cells);
        auto a = load(blocks);
        auto b = load(cells);
        if (grow)
            for (WritableTable* t : {&a, &b}) t->nrow += 700;
        const std::uint64_t rows = a.nrow, mid = 1234;
        int seed = 0;
        for (const char* name : {"i", "d", "b", "u", "v"}) {
            const std::size_t col = *Table::open(blocks)->column_index(name);
            const ColumnDesc cd = a.desc->columns[col];
            ++seed;
            for (const auto& [start, count] : {std::pair{std::uint64_t{0}, mid}, std::pair{mid + 10, rows - mid - 10}}) {
                EXPECT_TRUE(put_block(a, col, block_for(cd, start, count, seed)));
                for (std::uint64_t r = start; r < start + count; ++r) b.putcell(col, r, cell_for(cd, r, seed));
            }
        }
        a.flush();
        b.flush();
        EXPECT_EQ(table_files(blocks), table_files(cells));
        const auto stored = stored_column(blocks, "v");
        ASSERT_EQ(stored.size(), rows);
        const ColumnDesc v = a.desc->columns[*Table::open(blocks)->column_index("v")];
        EXPECT_EQ(stored[rows - 1], cell_for(v, rows - 1, 5));
        EXPECT_EQ(stored[mid + 5], default_cell_value(v));
    }
}

// Cells a block cannot hold are refused, with nothing put: the caller puts
// them as cells. Rows removed since the last flush renumber rows cell by
// cell, so blocks wait for the next flush.
TEST(FlushBlocks, RefusesWhatABlockCannotHold) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_direct_table(dir);
    auto t = load(dir);
    const ColumnDesc d = t.desc->columns[1];
    const ColumnBlock ten = block_for(d, 0, 10, 1);
    const std::uint32_t wrong[] = {2};
    EXPECT_FALSE(t.put_block(4, 0, 10, DataType::String, {}, false, ten.bytes.data()));  // String cells
    EXPECT_FALSE(t.put_block(1, 2995, 10, DataType::Double, {}, false, ten.bytes.data()));  // past the last row
    EXPECT_FALSE(t.put_block(1, 0, 10, DataType::Float, {}, false, ten.bytes.data()));  // another element type
    EXPECT_FALSE(t.put_block(1, 0, 5, DataType::Double, wrong, true, ten.bytes.data()));  // cells of a scalar column
    EXPECT_FALSE(t.put_block(3, 0, 1, DataType::Double, wrong, true, ten.bytes.data()));  // another shape
    t.drop_rows({5});
    EXPECT_FALSE(put_block(t, 1, ten));
    EXPECT_EQ(t.pending_bytes(), 0u);
}

// Every reader of the buffer sees a block's cells, and a block turned into
// cells shows the same values.
TEST(FlushBlocks, ReadersSeeBlockCells) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_direct_table(dir);
    auto t = load(dir);
    const std::size_t col = 6;  // "c", tiled Complex
    const ColumnDesc cd = t.desc->columns[col];
    ASSERT_TRUE(put_block(t, col, block_for(cd, 100, 50, 3)));
    EXPECT_GT(t.pending_bytes(), 0u);
    const auto seen = t.column_as_seen(col, t.nrow);
    EXPECT_EQ(seen[99], default_cell_value(cd));
    EXPECT_EQ(seen[100], cell_for(cd, 100, 3));
    EXPECT_EQ(seen[149], cell_for(cd, 149, 3));
    EXPECT_EQ(seen[150], default_cell_value(cd));
    EXPECT_EQ(t.pending_cells(col).size(), 50u);
    EXPECT_EQ(t.blocks_of(col)->size(), 0u);
}

// Rows added and put as blocks in one flush reach the files once: growth
// writes the put cells where it would otherwise write defaults for the
// patch to read back and overwrite, so no byte past a file's old end is
// written twice.
TEST(FlushBlocks, NewRowsPutAsBlocksAreWrittenOnce) {
    TempDir tmp;
    make_direct_table(tmp / "le");
    const fs::path dir = tmp / "t";
    copy_tree(tmp / "le", dir);
    std::map<std::string, std::uint64_t> old_size;
    for (const auto& e : fs::directory_iterator(dir)) old_size[e.path().filename().string()] = fs::file_size(e.path());
    auto t = load(dir);
    const std::uint64_t first = t.nrow;
    t.nrow += 700;
    int seed = 0;
    for (const char* name : {"i", "d", "b", "u", "v", "c", "f", "g"}) {
        const std::size_t col = *Table::open(dir)->column_index(name);
        EXPECT_TRUE(put_block(t, col, block_for(t.desc->columns[col], first, 700, ++seed)));
    }
    // (file, first byte, end) of every write past the file's old end.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> fresh;
    grow::fault::observe_writes([&](const fs::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        const std::string name = path.filename().string();
        const std::uint64_t old = old_size.count(name) ? old_size[name] : 0;
        if (offset + bytes.size() > old) fresh.emplace_back(name, std::max(offset, old), offset + bytes.size());
    });
    t.flush();
    grow::fault::observe_writes({});
    std::sort(fresh.begin(), fresh.end());
    for (std::size_t k = 1; k < fresh.size(); ++k) {
        if (std::get<0>(fresh[k]) == std::get<0>(fresh[k - 1])) {
            EXPECT_LE(std::get<2>(fresh[k - 1]), std::get<1>(fresh[k]))
                << std::get<0>(fresh[k]) << " bytes " << std::get<1>(fresh[k]) << ".." << std::get<2>(fresh[k])
                << " written twice";
        }
    }
    EXPECT_FALSE(fresh.empty());
    const auto v = stored_column(dir, "v");
    const ColumnDesc vd = t.desc->columns[*Table::open(dir)->column_index("v")];
    ASSERT_EQ(v.size(), first + 700);
    EXPECT_EQ(v[first + 699], cell_for(vd, first + 699, 5));
}

// ---------------------------------------------------------------- turns of two processes

namespace {

// A reader in the manner of another program that shares the table: it keeps
// what it read of each data manager (here, the table as opened when that
// data manager's counter last moved) from one lock period to the next, and
// reads it again only when the sync record's counter of that data manager,
// or the table change counter, says so. A writer that changes a data
// manager's files without raising its counter leaves it reading stale
// indexes and rows.
class CountingReader {
public:
    explicit CountingReader(fs::path dir) : dir_(std::move(dir)) {}

    // Under the lock: follow what the counters say changed.
    void sync(const TableSyncData& now) {
        if (!seen_ || now.table_change_counter != seen_->table_change_counter ||
            now.dm_change_counters.size() != seen_->dm_change_counters.size()) {
            layout_ = Table::open(dir_);
            by_dm_.assign(layout_->table_dat().column_set.data_managers.size(), layout_);
        } else {
            for (std::size_t p = 0; p < by_dm_.size() && p < now.dm_change_counters.size(); ++p)
                if (now.dm_change_counters[p] != seen_->dm_change_counters[p]) by_dm_[p] = Table::open(dir_);
        }
        seen_ = now;
    }
    // Rows 0 .. rows - 1 of a column as this reader has them; fewer when its
    // cached data manager knows fewer rows.
    std::vector<RecordValue> column(std::size_t c, std::uint64_t rows) const {
        const auto& set = layout_->table_dat().column_set;
        std::size_t p = 0;
        while (p < set.data_managers.size() && set.data_managers[p].seq != set.columns[c].seq) ++p;
        const Table& t = *by_dm_.at(p);
        return t.getcol(c, 0, std::min(rows, t.nrows()));
    }
    std::size_t columns() const { return layout_->desc().columns.size(); }

private:
    fs::path dir_;
    std::optional<TableSyncData> seen_;
    std::shared_ptr<const Table> layout_;
    std::vector<std::shared_ptr<const Table>> by_dm_;
};

// The rows of the shared table by the row of the original each one holds.
struct TurnModel {
    std::vector<std::uint64_t> rows;
    std::uint64_t original = 0;

    // What turn `turn` does when it appends or removes: the original row
    // an appended row copies, or the row removed.
    std::uint64_t append_source(int turn) const { return (static_cast<std::uint64_t>(turn) * 7 + 3) % original; }
    std::uint64_t removed_row(int turn) const { return (static_cast<std::uint64_t>(turn) * 5 + 1) % rows.size(); }
};

ino_t file_inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the columns a process reads hold exactly the model's rows.
bool rows_exact(const TurnModel& model, const std::vector<std::vector<RecordValue>>& original,
                const std::function<std::vector<RecordValue>(std::size_t)>& column) {
    for (std::size_t c = 0; c < original.size(); ++c) {
        const std::vector<RecordValue> got = column(c);
        if (got.size() != model.rows.size()) return false;
        for (std::size_t r = 0; r < got.size(); ++r)
            if (!(got[r] == original[c][model.rows[r]])) return false;
    }
    return true;
}

}  // namespace

// Two processes take turns on a copy of a reference table under its write
// lock: one keeps a write state open from turn to turn (as a handle does),
// the other stands in for another program that keeps its data managers'
// indexes between lock periods and reads them again only when the sync
// record's counters move. One side removes a row each turn, the other
// appends one, in both orders; each checks every row when it takes the
// lock, and a fresh reader checks every row at the end. The other program
// also keeps its descriptors on the files: none of them is replaced.
TEST(FlushProcesses, TurnsOfRemovalsAndAppendsKeepEveryRow) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    constexpr int turns = 12;
    const LockOptions user_lock{5, 0, LockMode::User, true};
    TempDir made;
    {
        // An IncrementalStMan table as the other program makes one: an ID
        // and a value per row, both IncrementalStMan.
        auto t = WritableTable::create_with_lock(
            made / "ism.tab",
            desc_of({scalar_col("ID", DataType::Int, "IncrementalStMan"), scalar_col("V", DataType::Int, "IncrementalStMan")}),
            auto_lock);
        t.nrow = 10;
        for (std::int32_t r = 0; r < 10; ++r) {
            t.putcell(0, static_cast<std::uint64_t>(r), i32(r));
            t.putcell(1, static_cast<std::uint64_t>(r), i32(r / 3));
        }
        t.flush();
    }
    const std::vector<fs::path> sources{ref / "ssm_scalars.tab", made / "ism.tab", ref / "tiledcolumnstman.tab",
                                        ref / "small.ms"};
    for (const fs::path& from : sources) {
        for (const bool standin_removes : {true, false}) {
            SCOPED_TRACE(from.filename().string() +
                         (standin_removes ? ": the stand-in removes" : ": the stand-in appends"));
            TempDir tmp;
            const fs::path dir = tmp / "t";
            copy_tree(from, dir);
            const auto source = Table::open(from);
            std::vector<std::vector<RecordValue>> original;
            for (std::size_t c = 0; c < source->desc().columns.size(); ++c)
                original.push_back(source->getcol(c, 0, source->nrows()));
            TurnModel start;
            start.original = source->nrows();
            for (std::uint64_t r = 0; r < start.original; ++r) start.rows.push_back(r);
            auto play = [&](TurnModel& m, int turn) {
                const bool removes = (turn % 2 == 1) == standin_removes;
                if (removes) m.rows.erase(m.rows.begin() + static_cast<std::ptrdiff_t>(m.removed_row(turn)));
                else m.rows.push_back(m.append_source(turn));
            };

            // The stand-in: odd turns.
            ChildProcess child([&](ChildProcess& io) {
                CountingReader reader(dir);
                auto lf = attach(dir, 5, LockMode::User, false);
                std::map<fs::path, ino_t> inodes;
                for (const auto& e : fs::directory_iterator(dir))
                    if (e.path().filename().string().starts_with("table.f")) inodes[e.path()] = file_inode(e.path());
                reader.sync(*lf->get_info());
                io.send('r');
                TurnModel m = start;
                for (int turn = 0; turn < turns; ++turn) {
                    if (turn % 2 == 0) {
                        play(m, turn);
                        continue;
                    }
                    if (io.recv() != 'T') return 2;
                    auto hold = lf->acquire(true, 0);
                    reader.sync(*lf->get_info());
                    if (!rows_exact(m, original, [&](std::size_t c) { return reader.column(c, m.rows.size()); }))
                        return 10 + turn;
                    for (const auto& [path, ino] : inodes)
                        if (file_inode(path) != ino) return 40 + turn;
                    auto w = load(dir, user_lock);
                    if (w.nrow != m.rows.size()) return 60 + turn;
                    const std::uint64_t at = w.nrow;
                    const std::uint64_t removed = m.removed_row(turn);
                    play(m, turn);
                    if (m.rows.size() > at) {
                        w.nrow = at + 1;
                        for (std::size_t c = 0; c < original.size(); ++c) w.putcell(c, at, original[c][m.rows.back()]);
                    } else {
                        w.drop_rows({removed});
                    }
                    w.flush();
                    hold.reset();
                    io.send('d');
                }
                return 0;
            });

            // This process: even turns, through one write state kept open.
            ASSERT_EQ(child.recv(), 'r');
            auto st = SharedTable::open(dir, user_lock);
            TurnModel m = start;
            for (int turn = 0; turn < turns; ++turn) {
                SCOPED_TRACE(turn);
                if (turn % 2 == 1) {
                    child.send('T');
                    ASSERT_EQ(child.recv(), 'd') << "the stand-in ended with " << child.wait();
                    play(m, turn);
                    continue;
                }
                st->lock(true, 0);
                ASSERT_TRUE(rows_exact(m, original, [&](std::size_t c) {
                    return st->read_cells(c, 0, st->row_count());
                }));
                const std::uint64_t removed = m.removed_row(turn);
                play(m, turn);
                st->edit([&](WritableTable& e) {
                    if (m.rows.size() > e.nrow) {
                        const std::uint64_t at = e.nrow;
                        e.nrow = at + 1;
                        for (std::size_t c = 0; c < original.size(); ++c) e.putcell(c, at, original[c][m.rows.back()]);
                    } else {
                        e.drop_rows({removed});
                    }
                });
                st->unlock();
            }
            EXPECT_EQ(child.wait(), 0);
            st.reset();
            auto fresh = Table::open(dir);
            EXPECT_TRUE(rows_exact(m, original, [&](std::size_t c) { return fresh->getcol(c, 0, fresh->nrows()); }));
        }
    }
}

// Cells put as a block into a column added before the flush are
// written with the column; when the patch that follows fails, the next
// flush must still leave them in the table.
TEST(FlushFailure, AHeldBlockSurvivesAFailedPatchAfterColumnsAdded) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_three_managers_table(dir, true);
    auto t = load(dir);
    t.addcol(scalar_col("x", DataType::Double));
    const std::vector<double> xs{0.5, 1.5, 2.5, 3.5};
    ASSERT_TRUE(t.put_block(3, 0, 4, DataType::Double, {}, false, xs.data()));
    t.putcell(0, 3, str("not a number"));  // the StandardStMan encoder refuses it
    EXPECT_THROW(t.flush(), WriteTableError);
    EXPECT_EQ(stored_column(dir, "x")[1], RecordValue(1.5));  // written with the column

    t.putcell(0, 3, i32(33));
    t.flush();
    EXPECT_EQ(stored_column(dir, "n"), ints({0, 1, 2, 33}));
    EXPECT_EQ(stored_column(dir, "x")[1], RecordValue(1.5));
    EXPECT_EQ(stored_column(dir, "x")[3], RecordValue(3.5));
}
