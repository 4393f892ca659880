// The handle over either kind of table: the same reads and refusals through
// a read-only table and through a shared table, and what close leaves.

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/table/table_handle.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

constexpr LockOptions no_lock{5, 0, LockMode::NoLock, false};

// A one-column table of four Int rows, all 0, and a handle on its shared table.
SharedTablePtr int_table(const fs::path& dir) {
    return SharedTable::create(dir, desc_of({scalar_col("a", DataType::Int)}), no_lock, 4);
}

void put(const SharedTablePtr& t, std::int32_t value) {
    t->edit([&](WritableTable& e) { e.putcell(0, 0, RecordValue(value)); });
}

// Three rows of columns a and b (Int) and c of type `c`.
SharedTablePtr abc_table(const fs::path& dir, DataType c) {
    return SharedTable::create(
        dir, desc_of({scalar_col("a", DataType::Int), scalar_col("b", DataType::Int), scalar_col("c", c)}), no_lock, 3);
}

std::int32_t on_disk(const fs::path& dir) { return Table::open(dir)->getcell(0, 0).as<std::int32_t>(); }

// Replaces a table directory by a file: every later write into it fails.
void make_unwritable(const fs::path& dir) {
    fs::remove_all(dir);
    std::ofstream(dir).put('x');
}

std::string warning_for(const fs::path& dir) {
    return "vornakel: warning: pending edits of table " + dir.string() + " were not written: ";
}

}  // namespace

TEST(TableHandle, BothKindsReadAndRefuseAlike) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto shared = SharedTable::create(dir, desc_of({scalar_col("a", DataType::Int)}), no_lock, 4);
    shared->edit([](WritableTable& e) {
        for (std::uint64_t r = 0; r < 4; ++r) e.putcell(0, r, RecordValue(static_cast<std::int32_t>(10 * r)));
    });
    shared->flush();
    TableHandle rw(dir, shared, no_lock, false);
    TableHandle ro(dir, Table::open(dir), no_lock, false);
    TableHandle view(dir, Table::reference(Table::open(dir), {3, 1}), no_lock, true);

    for (TableHandle* h : {&rw, &ro}) {
        EXPECT_EQ(h->row_count(), 4u);
        EXPECT_EQ(h->column_index("a"), 0u);
        const ColumnSnapshot a = h->column("a");
        EXPECT_EQ(a.rows(), 4u);
        const auto cells = h->read_cells(a, 1, 2, 2);
        ASSERT_EQ(cells.size(), 2u);
        EXPECT_EQ(cells[1].as<std::int32_t>(), 30);
        EXPECT_EQ(h->read_cell(a, 2).as<std::int32_t>(), 20);
        EXPECT_EQ(message_of([&] { h->read_cell(a, 4); }), "row 4 is out of range (table has 4 rows)");
        EXPECT_EQ(message_of([&] { h->read_cells(a, 0, 3, 2); }), "row range 0..5 is outside the table (4 rows)");
        EXPECT_EQ(message_of([&] { h->read_cells_sliced(a, 3, 2, 1, {}, {}, {}); }),
                  "row range 3..5 is outside the table (4 rows)");
        EXPECT_EQ(message_of([&] { h->column_index("b"); }), "no such column: b");
        EXPECT_EQ(message_of([&] { h->column("b"); }), "no such column: b");
    }
    EXPECT_EQ(view.read_cells(view.column("a"), 0, 2)[0].as<std::int32_t>(), 30);
    EXPECT_EQ(rw.writable(), shared);
    EXPECT_EQ(message_of([&] { ro.writable(); }), "table " + dir.string() + " is not writable: it was opened read-only");
    EXPECT_NE(message_of([&] { view.writable(); }).find("this is a reference table"), std::string::npos);

    // A closed handle refuses everything; its shared table lives on for others.
    rw.close();
    rw.close();
    EXPECT_EQ(message_of([&] { rw.row_count(); }), "table is closed");
    EXPECT_EQ(SharedTable::find(dir), shared);
    SharedTable::forget(dir, shared.get());
}

// A read resolves its column and rows from one snapshot; a change of the
// table between that and the cells is refused, never read as another
// column's cells or rows that are gone. What does not move the column
// (cells put, a comment set) reads on.
TEST(TableHandle, AReadOfAColumnThatMovedSinceItsSnapshotIsRefused) {
    TempDir tmp;
    using Edit = std::function<void(WritableTable&)>;
    // Each change is made after the snapshot; `reads` says whether column b
    // of the snapshot still reads (the cells as they are now).
    const struct {
        const char* what;
        Edit change;
        bool reads;
    } cases[] = {
        {"cells put", [](WritableTable& e) { e.putcell(1, 2, RecordValue(std::int32_t{8})); }, true},
        {"a comment set", [](WritableTable& e) { e.desc.mut().columns[1].comment = "x"; }, true},
        {"a column after it removed", [](WritableTable& e) { e.removecol(2); }, true},
        {"a column before it removed", [](WritableTable& e) { e.removecol(0); }, false},
        {"it removed and added again",
         [](WritableTable& e) {
             e.removecol(1);
             e.addcol(scalar_col("b", DataType::Double));
         },
         false},
        {"a row added", [](WritableTable& e) { e.nrow += 1; }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / std::to_string(n++);
        auto shared = abc_table(dir, DataType::Double);
        shared->edit([](WritableTable& e) {
            for (std::uint64_t r = 0; r < 3; ++r) e.putcell(1, r, RecordValue(std::int32_t{7}));
        });
        TableHandle h(dir, shared, no_lock, false);
        const ColumnSnapshot b = h.column("b");
        shared->edit(c.change);
        if (c.reads) {
            EXPECT_EQ(h.read_cells(b, 0, 3), shared->read_cells(b.index(), 0, 3));
        } else {
            const std::vector<std::function<void()>> reads = {
                [&] { h.read_cell(b, 0); },
                [&] { h.read_cells(b, 0, 3); },
                [&] { h.read_cells_sliced(b, 0, 3, 1, {}, {}, {}); },
                [&] {
                    std::vector<std::uint8_t> out(3 * 4);
                    h.fill_raw(b, 0, 3, 1, false, out);
                },
            };
            for (const auto& read : reads)
                EXPECT_EQ(message_of(read), "column b or the row count changed while it was read");
        }
        // A new snapshot reads the table as it is now.
        const ColumnSnapshot again = h.column("b");
        EXPECT_EQ(h.read_cells(again, 0, again.rows()).size(), again.rows());
        h.close();
        SharedTable::forget(dir, shared.get());
    }
}

// A write takes its column from a snapshot and resolves it again under the
// shared table's mutex as it stores: after columns were removed or added
// meanwhile it goes to the column of that name wherever it stands now, or
// fails as missing, never into the column that took the position found.
TEST(TableHandle, AWriteOfAColumnThatMovedSinceItsSnapshotGoesToThatColumn) {
    TempDir tmp;
    using Edit = std::function<void(WritableTable&)>;
    const struct {
        const char* what;
        Edit change;
        bool stays;  // column b is still there to be written
    } cases[] = {
        {"a comment set", [](WritableTable& e) { e.desc.mut().columns[1].comment = "x"; }, true},
        {"a column before it removed", [](WritableTable& e) { e.removecol(0); }, true},
        {"it removed and added again",
         [](WritableTable& e) {
             e.removecol(1);
             e.addcol(scalar_col("b", DataType::Int));
         },
         true},
        {"it removed and another added", [](WritableTable& e) {
             e.removecol(1);
             e.addcol(scalar_col("d", DataType::Int));
         },
         false},
    };
    const std::vector<std::int32_t> values{5, 6, 7};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / std::to_string(n++);
        // c of b's type: a write into its place would be taken.
        auto shared = abc_table(dir, DataType::Int);
        TableHandle h(dir, shared, no_lock, false);
        const ColumnSnapshot b = h.column("b");
        shared->edit(c.change);
        const std::vector<std::function<void()>> writes = {
            [&] { shared->put_block(b.at, 0, 3, DataType::Int, {}, false, values.data()); },
            [&] {
                shared->edit([&](WritableTable& e) { e.putcell(write_position(e, b.at), 2, RecordValue(values[2])); });
            },
        };
        for (const auto& write : writes) {
            if (!c.stays) {
                EXPECT_EQ(message_of(write), "no such column: b");
                continue;
            }
            write();
            const ColumnSnapshot now = h.column("b");
            EXPECT_EQ(h.read_cells(now, 0, 3)[2].as<std::int32_t>(), 7);
        }
        // No other column took a cell.
        const TableSnapshot after = h.snapshot();
        for (std::size_t k = 0; k < after.desc().columns.size(); ++k) {
            if (after.desc().columns[k].name == "b") continue;
            for (const RecordValue& v : h.read_cells(after.column(k), 0, 3))
                EXPECT_EQ(v.as<std::int32_t>(), 0) << after.desc().columns[k].name;
        }
        h.close();
        SharedTable::forget(dir, shared.get());
    }
}

TEST(TableHandle, AStatementHoldsEachSharedTableOnce) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto shared = SharedTable::create(dir, desc_of({scalar_col("a", DataType::Int)}), no_lock, 2);
    const TablePtr ro = Table::open(dir);
    // The same shared table named twice takes its mutex once (a second lock
    // of it would deadlock), and each entry reads the table it names.
    HeldTables held = hold_tables({shared, ro, shared});
    EXPECT_EQ(held.locks.size(), 1u);
    ASSERT_EQ(held.tables.size(), 3u);
    EXPECT_EQ(held.tables[1], ro);
    EXPECT_EQ(held.tables[0], held.tables[2]);
    EXPECT_EQ(held.tables[0]->nrows(), 2u);
    held = HeldTables{};
    SharedTable::forget(dir, shared.get());
}

TEST(TableHandle, TheLastHandleToGoWritesWhatIsPending) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto shared = int_table(dir);
    auto first = std::make_unique<TableHandle>(dir, shared, no_lock, false);
    auto second = std::make_unique<TableHandle>(dir, shared, no_lock, false);
    put(shared, 7);
    first.reset();
    EXPECT_EQ(on_disk(dir), 0);  // another handle still holds the edit
    second->close();             // close writes it, and counts as the handle going
    EXPECT_EQ(on_disk(dir), 7);
    second.reset();
    auto third = std::make_unique<TableHandle>(dir, shared, no_lock, false);
    put(shared, 8);
    testing::internal::CaptureStderr();
    third.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(on_disk(dir), 8);
    // At the process's end every registered table is written, handle or not.
    put(shared, 9);
    SharedTable::flush_all_unattended();
    EXPECT_EQ(on_disk(dir), 9);
    EXPECT_EQ(SharedTable::find(dir), shared);
    SharedTable::forget(dir, shared.get());
}

TEST(TableHandle, AFailedWriteNobodyWaitsForIsReportedOnce) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto shared = int_table(dir);
    auto handle = std::make_unique<TableHandle>(dir, shared, no_lock, false);
    put(shared, 7);
    make_unwritable(dir);
    testing::internal::CaptureStderr();
    handle.reset();
    SharedTable::flush_all_unattended();  // given up: not tried, nor reported, again
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(warning_for(dir), 0), 0u) << err;
    EXPECT_EQ(err.find(warning_for(dir), 1), std::string::npos) << err;
    EXPECT_EQ(SharedTable::find(dir), nullptr);

    // Without waiting: a table another thread holds is reported, not waited for.
    const fs::path other = tmp / "u";
    auto busy = int_table(other);
    auto waiting = std::make_unique<TableHandle>(other, busy, no_lock, false);
    put(busy, 5);
    std::promise<void> held, done;
    std::thread holder([&] {
        SharedTable::Held h = busy->hold();
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    testing::internal::CaptureStderr();
    waiting->release(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning_for(other) + "another thread holds the table\n");
    done.set_value();
    holder.join();
    waiting.reset();  // released already: nothing more
    EXPECT_EQ(on_disk(other), 0);
}
