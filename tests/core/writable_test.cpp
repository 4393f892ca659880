// The edit buffer: edits and their checks, default cell values, subtable
// paths in keywords, and locking through the buffer.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/writable.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

// Drives WritableTable mostly in memory: two_columns describes an Int column at index 0 and a
// String column at index 1 and sets nrow directly, so a test can put cells with no table on disk.
// The edit tests then look straight at the state the methods share: pending, which maps rows to
// buffered cells for each column, dirty, with a flag for each column, and the description behind
// desc. The helper tests call free functions on plain values. The lock tests that use a lock file
// create the directory first, and the last one runs a second process that trades single letters
// with the first.
WritableTable two_columns(const fs::path& dir, std::uint64_t rows) {
    auto t = WritableTable::create(dir, desc_of({scalar_col("a", DataType::Int), scalar_col("b", DataType::String)}));
    t.nrow = rows;
    return t;
}
}  // namespace

TEST(WritableEdits, PutcellChecksColumnThenRow) {
    TempDir tmp;
    auto t = two_columns(tmp / "t", 5);
    // Rows count from 0, so row 5 is the first one past a table of 5 rows; the bound is nrow
    // itself.
    EXPECT_EQ(message_of([&] { t.putcell(0, 5, std::int32_t{1}); }), "row 5 is out of range (table has 5 rows)");
    // Both indices are bad here, and the column is the one reported. An index without a column has
    // no name to print, which leaves two spaces in the message.
    EXPECT_EQ(message_of([&] { t.putcell(2, 9, std::int32_t{1}); }), "column  does not exist");
    // The same refusal seen through its type: callers can read the kind, the row and the row count
    // without parsing the text.
    try {
        t.putcell(0, 7, std::int32_t{1});
        FAIL();
    } catch (const WriteTableError& e) {
        EXPECT_EQ(e.kind(), WriteTableErrorKind::RowOutOfRange);
        EXPECT_EQ(e.row, 7u);
        EXPECT_EQ(e.nrow, 5u);
    }
    // Three refused puts on column 0 have gone before; a refused put must not mark the column as
    // changed.
    EXPECT_FALSE(t.dirty[0]);

    t.putcell(0, 4, std::int32_t{1});
    t.putcell(0, 4, std::int32_t{2});  // the second put wins
    // Writes the buffer directly with modified false, which stands for a value copied from storage
    // rather than an edit.
    t.pending[1][3] = BufferedCell{std::string("stored"), false};
    EXPECT_TRUE(t.pending_cells(1).empty());  // mirrored values are not written
    // Putting over a mirrored cell replaces it and turns modified on, so the cell now counts as
    // one to write.
    t.putcell(1, 3, std::string("put"));
    ASSERT_EQ(t.pending_cells(0).size(), 1u);
    EXPECT_EQ(*t.pending_cells(0)[0].second, RecordValue(std::int32_t{2}));
    ASSERT_EQ(t.pending_cells(1).size(), 1u);
    EXPECT_TRUE(t.pending[1][3].modified);
    EXPECT_TRUE(t.dirty[0] && t.dirty[1]);
    // Asking for the pending cells of a column that does not exist gives an empty list, unlike
    // putcell, which throws.
    EXPECT_TRUE(t.pending_cells(7).empty());
}

TEST(WritableEdits, PutcolStopsAtFirstBadRowKeepingEarlierCells) {
    TempDir tmp;
    auto t = two_columns(tmp / "t", 6);
    // Five values from row 3 on reach past the end of six rows: 10, 11 and 12 land in rows 3, 4
    // and 5, row 6 is refused, and 13 and 14 are not stored. There is no rollback of the first
    // three.
    std::vector<RecordValue> v{std::int32_t{10}, std::int32_t{11}, std::int32_t{12}, std::int32_t{13},
                               std::int32_t{14}};
    EXPECT_EQ(message_of([&] { t.putcol(0, 3, v); }), "row 6 is out of range (table has 6 rows)");
    ASSERT_EQ(t.pending[0].size(), 3u);
    EXPECT_EQ(t.pending[0].at(3).value, RecordValue(std::int32_t{10}));
    EXPECT_EQ(t.pending[0].at(5).value, RecordValue(std::int32_t{12}));
}

TEST(WritableEdits, DropRowsRenumbersBufferedCells) {
    TempDir tmp;
    auto t = two_columns(tmp / "t", 5);
    for (std::uint64_t r = 0; r < 5; ++r) t.putcell(0, r, static_cast<std::int32_t>(r));
    // A mirrored cell in the other column, to show that renumbering covers every column's buffer
    // and not just the edited one.
    t.pending[1][4] = BufferedCell{std::string("four"), false};
    // The list may hold duplicates and rows past the end: 1 counts once and 9 is ignored, so rows
    // 1 and 3 go. Old rows 0, 2 and 4 become 0, 1 and 2, and nrow falls from 5 to 3.
    t.drop_rows({1, 1, 3, 9});
    EXPECT_EQ(t.nrow, 3u);
    ASSERT_EQ(t.pending[0].size(), 3u);
    EXPECT_EQ(t.pending[0].at(0).value, RecordValue(std::int32_t{0}));
    EXPECT_EQ(t.pending[0].at(1).value, RecordValue(std::int32_t{2}));
    EXPECT_EQ(t.pending[0].at(2).value, RecordValue(std::int32_t{4}));
    ASSERT_EQ(t.pending[1].size(), 1u);
    EXPECT_FALSE(t.pending[1].at(2).modified);  // flag kept with the cell
    EXPECT_TRUE(t.rows_dropped());

    auto u = two_columns(tmp / "u", 5);
    // An empty list is no drop at all: rows_dropped must stay false.
    u.drop_rows({});
    EXPECT_EQ(u.nrow, 5u);
    EXPECT_FALSE(u.rows_dropped());
    // With no columns there are no buffered cells to renumber, yet the row count must still fall,
    // from 4 to 2.
    auto none = WritableTable::create(tmp / "n", TableDesc{});
    none.nrow = 4;
    none.drop_rows({0, 3});
    EXPECT_EQ(none.nrow, 2u);
}

TEST(WritableEdits, ColumnsAndKeywords) {
    TempDir tmp;
    auto t = two_columns(tmp / "t", 2);
    t.putcell(1, 0, std::string("x"));

    EXPECT_EQ(message_of([&] { t.renamecol("nope", "c"); }), "column nope does not exist");
    // Only the name in the description changes. disk_name goes on giving "b", so the column can
    // still be matched to what is stored under its former name.
    t.renamecol("b", "a");  // a duplicate name is accepted
    EXPECT_EQ(t.desc->columns[1].name, "a");
    EXPECT_EQ(t.disk_name(1), std::optional<std::string>("b"));

    // pending and dirty run parallel to the columns, so adding a column has to lengthen both. The
    // new column has no name on disk, which disk_name reports as nullopt.
    t.addcol(scalar_col("c", DataType::Double));
    EXPECT_EQ(t.pending.size(), 3u);
    EXPECT_EQ(t.dirty.size(), 3u);
    EXPECT_EQ(t.disk_name(2), std::nullopt);

    // An index past the end is silently ignored by removecol; removecolkeyword below throws for
    // the same mistake.
    t.removecol(7);
    EXPECT_EQ(t.desc->columns.size(), 3u);
    // Removing index 0 shifts the later columns down by one. Buffered cells and disk names have to
    // shift with them, or the cell put into "b" would end up under another column.
    t.removecol(0);
    ASSERT_EQ(t.desc->columns.size(), 2u);
    EXPECT_EQ(t.pending.size(), 2u);
    EXPECT_EQ(t.pending[0].size(), 1u);  // the renamed column's cell moved with it
    EXPECT_EQ(t.disk_name(0), std::optional<std::string>("b"));

    EXPECT_EQ(message_of([&] { t.removecolkeyword(5, "k"); }), "column  does not exist");
    // Cleared by hand so that the next check sees the effect of this one call. Removing a keyword
    // that is not there still marks the description as changed.
    t.desc_changed = false;
    t.removecolkeyword(0, "absent");
    EXPECT_TRUE(t.desc_changed);

    // The absolute path is rewritten on the way in: a subtable inside the table's own directory is
    // kept as "././" plus its name.
    t.putkeyword("ANTENNA", TableRef{(t.dir / "ANTENNA").string()});
    t.putkeyword("n", std::int32_t{3});
    // A second put under the same name replaces the value, so two keywords remain, not three.
    t.putkeyword("n", std::int32_t{4});
    ASSERT_EQ(t.desc->keywords.size(), 2u);
    EXPECT_EQ(*t.desc->keywords.get("ANTENNA"), RecordValue(TableRef{"././ANTENNA"}));
    EXPECT_EQ(*t.desc->keywords.get("n"), RecordValue(std::int32_t{4}));
}

// An edit buffer shares the description of the table it was opened from:
// every change of its own goes to a copy, never into the table's, which other
// handles and the snapshot still read.
TEST(WritableEdits, DescriptionChangesLeaveASharedDescriptionAlone) {
    TempDir tmp;
    TableDesc original = desc_of({scalar_col("a", DataType::Int), scalar_col("b", DataType::String)});
    original.keywords.set("k", std::int32_t{1});
    original.columns[0].keywords.set("unit", std::string("m"));
    // Pairs one kind of description change with a predicate that is true once the change has taken
    // effect, so that a change which did nothing cannot pass as one that left the shared
    // description alone.
    struct Case {
        const char* name;
        std::function<void(WritableTable&)> change;
        std::function<bool(const TableDesc&)> changed;
    };
    const std::vector<Case> cases = {
        {"putkeyword", [](WritableTable& t) { t.putkeyword("k", std::int32_t{2}); },
         [](const TableDesc& d) { return *d.keywords.get("k") == RecordValue(std::int32_t{2}); }},
        {"removecolkeyword", [](WritableTable& t) { t.removecolkeyword(0, "unit"); },
         [](const TableDesc& d) { return d.columns[0].keywords.empty(); }},
        {"addcol", [](WritableTable& t) { t.addcol(scalar_col("c", DataType::Double)); },
         [](const TableDesc& d) { return d.columns.size() == 3; }},
        {"removecol", [](WritableTable& t) { t.removecol(0); },
         [](const TableDesc& d) { return d.columns.size() == 1; }},
        {"renamecol", [](WritableTable& t) { t.renamecol("b", "c"); },
         [](const TableDesc& d) { return d.columns[1].name == "c"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shared description for each case keeps the cases independent of one another.
        auto shared = std::make_shared<const TableDesc>(original);
        auto t = WritableTable::create(tmp / c.name, SharedTableDesc(shared));
        // Compares addresses, not contents: an equal copy made too early would fail here.
        EXPECT_EQ(&*t.desc, shared.get());  // no copy before a change
        c.change(t);
        EXPECT_TRUE(c.changed(*t.desc));
        EXPECT_EQ(*shared, original);
        // The buffer's own copy is changed in place from then on.
        const TableDesc* own = &*t.desc;
        // A second change must find the buffer already owning its description. The address stays
        // the same, so pointers taken after the first change remain valid and no further copy is
        // made.
        t.putkeyword("again", std::int32_t{3});
        EXPECT_EQ(&*t.desc, own);
        EXPECT_EQ(*shared, original);
    }
}

TEST(WritableHelpers, CellShapesAColumnCanNeverStore) {
    // Descriptions list the fastest axis first and cells the slowest first, so this column's [3,
    // 2] accepts a cell of {2, 3}. The refusal texts print both in cell order.
    const ColumnDesc fixed = array_col("f", DataType::Float, 2, std::vector<std::int64_t>{3, 2});
    const ColumnDesc two_axes = array_col("v", DataType::Float, 2);
    // An ndim of -1 leaves the number of axes open, so cells of one, two or three axes all fit.
    const ColumnDesc open = array_col("o", DataType::Float, -1);
    const ColumnDesc tiled = array_col("t", DataType::Float, 1, std::nullopt, "TiledShapeStMan");
    struct Case {
        const ColumnDesc* column;
        std::vector<std::uint32_t> shape;  // slowest axis first
        const char* why;                   // empty: storable
    };
    const Case cases[] = {
        {&fixed, {2, 3}, ""},
        {&fixed, {3, 2}, "cell shape [3, 2] does not match the column's fixed shape [2, 3]"},
        {&fixed, {6}, "cell shape [6] does not match the column's fixed shape [2, 3]"},
        {&two_axes, {4, 0}, ""},
        {&two_axes, {4}, "cell shape [4] does not match the column's 2 axes"},
        {&open, {1, 2, 3}, ""},
        {&open, {0}, ""},
        {&tiled, {5}, ""},
        {&tiled, {0}, "cell shape [0] has an axis of length 0, which the column's tiled data manager "
                      "(TiledShapeStMan) cannot hold"},
        {&tiled, {2, 2}, "cell shape [2, 2] does not match the column's 1 axes"},
        // The cell that holds no array fits every column.
        {&fixed, {}, ""},
        {&tiled, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column->name);
        // No refusal comes back as an empty optional; value_or turns it into the empty text used
        // for storable shapes.
        EXPECT_EQ(cell_shape_refusal(*c.column, c.shape).value_or(""), c.why);
    }
}

TEST(WritableHelpers, RelativizeSubtables) {
    const fs::path dir("/data/t");
    struct Case {
        std::string in, out;
    };
    // Paths below the table become "././name" and paths below its parent "./name". The match goes
    // by whole path components: "/data/tx/y" is a sibling and not something inside "/data/t".
    // "/data/t/.." folds to the parent itself and stays as given.
    const Case cases[] = {
        {"/data/t/ANTENNA", "././ANTENNA"},
        {"/data/other", "./other"},
        {"/data/t", "./t"},
        {"/elsewhere/x", "/elsewhere/x"},
        {"ANTENNA", "ANTENNA"},
        {"", ""},
        // Folded before the comparison: never a relative path that climbs out.
        {"/data/t/../../etc", "/data/t/../../etc"},
        {"/data/t/./sub/../ANTENNA", "././ANTENNA"},
        {"/data/t/..", "/data/t/.."},
        {"/data/tx/y", "./tx/y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relativize_subtables(TableRef{c.in}, dir), RecordValue(TableRef{c.out})) << c.in;

    // The rewrite descends into nested records but touches table references alone: a string array
    // holding the same path text must come back unchanged.
    TableRecord inner;
    inner.set("sub", TableRef{"/data/t/X"});
    TableRecord outer;
    outer.set("deep", inner);
    outer.set("names", arr<std::string>({1}, {"/data/t/X"}));
    const RecordValue got = relativize_subtables(outer, dir);
    const auto& rec = got.as<TableRecord>();
    EXPECT_EQ(*rec.get("deep")->as<TableRecord>().get("sub"), RecordValue(TableRef{"././X"}));
    EXPECT_EQ(*rec.get("names"), RecordValue(arr<std::string>({1}, {"/data/t/X"})));
    EXPECT_EQ(rec.desc, outer.desc);
}

TEST(WritableHelpers, DefaultCellValue) {
    // A shape of [4, 2] in the description gives a cell of {2, 4} with 8 zeros.
    EXPECT_EQ(default_cell_value(array_col("f", DataType::Float, 2, std::vector<std::int64_t>{4, 2})),
              RecordValue(arr<float>({2, 4}, std::vector<float>(8, 0.0f))));
    // An extent below zero in the description counts as 0, so [4, -1] gives {0, 4} without
    // elements.
    EXPECT_EQ(default_cell_value(array_col("f", DataType::Float, 2, std::vector<std::int64_t>{4, -1})),
              RecordValue(arr<float>({0, 4}, {})));
    EXPECT_EQ(default_cell_value(array_col("f", DataType::Double, 2)), RecordValue(arr<double>({}, {})));
    EXPECT_EQ(default_cell_value(array_col("s", DataType::String, 1, std::vector<std::int64_t>{2})),
              RecordValue(arr<std::string>({2}, {"", ""})));
    EXPECT_EQ(default_cell_value(array_col("b", DataType::Bool, 1, std::vector<std::int64_t>{3})),
              RecordValue(arr<bool>({3}, {false, false, false})));
    EXPECT_EQ(default_cell_value(array_col("c", DataType::DComplex, 1, std::vector<std::int64_t>{1})),
              RecordValue(arr<DComplex>({1}, {DComplex{}})));
    // For the Table element type the extents stay, but the value carries an empty list of doubles.
    EXPECT_EQ(default_cell_value(array_col("o", DataType::Table, 1, std::vector<std::int64_t>{2})),
              RecordValue(arr<double>({2}, {})));
    // Extents whose product overflows give no elements instead of an allocation.
    EXPECT_EQ(default_cell_value(array_col("h", DataType::Int, 3, std::vector<std::int64_t>{1LL << 31, 1LL << 31, 1LL << 31}))
                  .as<ArrayValue>()
                  .size(),
              0u);
    EXPECT_EQ(default_cell_value(record_col("r")), RecordValue(TableRecord{}));
    // A scalar's default is the value stored in its column description, here 2.5, and not a zero
    // of its type.
    ColumnDesc s = scalar_col("x", DataType::Double);
    s.kind.v = ColumnKind::Scalar{2.5};
    EXPECT_EQ(default_cell_value(s), RecordValue(2.5));
}

// ---------------------------------------------------------------- locking

TEST(WritableLock, WithoutLockFileOnlyRecordsTheRequest) {
    TempDir tmp;
    auto t = two_columns(tmp / "t", 0);
    EXPECT_FALSE(t.lock_file);
    // With no lock file the request succeeds at once and is merely remembered; asking for a read
    // lock afterwards replaces the remembered write lock.
    t.lock(true, 1);
    EXPECT_TRUE(t.holds_write_lock());
    t.lock(false, 1);
    EXPECT_FALSE(t.holds_write_lock());
    EXPECT_FALSE(fs::exists(tmp / "t"));
}

TEST(WritableLock, CreateWithLockMapsTheMode) {
    TempDir tmp;
    fs::create_directories(tmp / "t");
    // The requested mode decides both the stored mode and read_locking: Default becomes Auto with
    // read locking, while the NoRead modes become the plain mode without it. The final false is
    // the same in every call here and does not settle the result.
    auto d = WritableTable::create_with_lock(tmp / "t", TableDesc{}, LockOptions{7, 3, LockMode::Default, false});
    EXPECT_EQ(d.lock_options.mode, LockMode::Auto);
    EXPECT_TRUE(d.lock_options.read_locking);
    EXPECT_EQ(d.lock_options.interval, 7u);
    EXPECT_EQ(d.lock_options.maxwait, 3u);
    ASSERT_TRUE(d.lock_file);
    EXPECT_FALSE(d.holds_write_lock());
    auto a = WritableTable::create_with_lock(tmp / "t", TableDesc{}, LockOptions{5, 0, LockMode::AutoNoRead, false});
    EXPECT_EQ(a.lock_options.mode, LockMode::Auto);
    EXPECT_FALSE(a.lock_options.read_locking);
    auto u = WritableTable::create_with_lock(tmp / "t", TableDesc{}, LockOptions{5, 0, LockMode::UserNoRead, false});
    EXPECT_EQ(u.lock_options.mode, LockMode::User);
    // NoLock opens no lock file, so such a buffer behaves like the one in the test above.
    auto n = WritableTable::create_with_lock(tmp / "t", TableDesc{}, LockOptions{5, 0, LockMode::NoLock, false});
    EXPECT_FALSE(n.lock_file);
    // Permanent holds the write lock as soon as create_with_lock returns, with no call to lock.
    auto p = WritableTable::create_with_lock(tmp / "t", TableDesc{}, LockOptions{5, 0, LockMode::Permanent, false});
    EXPECT_TRUE(p.holds_write_lock());
    EXPECT_TRUE(p.lock_options.read_locking);
}

// Another process's write lock: a one-try request fails with the exact
// text, and once the holding buffer is dropped the lock can be had at once.
TEST(WritableLock, WriteLockHeldElsewhere) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    fs::create_directories(dir);
    // The letters keep the two processes in step: L says the lock is held, D asks for its release,
    // R confirms it and Q lets the child end. Exit codes 2 and 3 tell which of the child's two
    // waits went wrong.
    ChildProcess child([&](ChildProcess& c) {
        auto t = WritableTable::create_with_lock(dir, TableDesc{}, LockOptions{5, 0, LockMode::User, false});
        t.lock(true, 1);
        c.send(t.holds_write_lock() ? 'L' : 'x');
        if (c.recv() != 'D') return 2;
        {
            // Moving hands the lock to gone, whose destructor runs at the closing brace. R is sent
            // after that, so the parent cannot retry too early.
            auto gone = std::move(t);  // dropped: releases the lock
        }
        c.send('R');
        return c.recv() == 'Q' ? 0 : 3;
    });
    ASSERT_EQ(child.recv(), 'L');
    auto t = WritableTable::create_with_lock(dir, TableDesc{}, LockOptions{5, 0, LockMode::User, false});
    try {
        t.lock(true, 1);
        FAIL() << "lock granted while another process writes";
    } catch (const WriteTableError& e) {
        EXPECT_EQ(e.kind(), WriteTableErrorKind::Storage);
        EXPECT_EQ(e.message(), "storage error: Error (gave up acquiring the lock) when acquiring write-lock on " +
                                   absolute_dir(dir).string());
    }
    // A failed request must not be recorded as held, or later writes would go ahead without the
    // lock.
    EXPECT_FALSE(t.holds_write_lock());
    child.send('D');
    ASSERT_EQ(child.recv(), 'R');
    // The same buffer that was refused tries again, which shows that the failure left it usable.
    t.lock(true, 1);
    EXPECT_TRUE(t.holds_write_lock());
    t.unlock();
    EXPECT_FALSE(t.holds_write_lock());
    child.send('Q');
    EXPECT_EQ(child.wait(), 0);
}
