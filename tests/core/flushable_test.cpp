// Whether an edit can ever be flushed, on copies of the reference tables that
// hold data managers written only in part here: ism_scalars.tab (one
// IncrementalStMan data manager with a String column) and tiledcellstman.tab
// (a TiledCellStMan column of cells of shapes [3, 5] and [4, 5] in turn). An
// edit judged unflushable is refused as it is made, with nothing buffered
// and the files untouched; every edit taken is written by the next flush.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/table/table.hpp"
#include "core/table/writable.hpp"
#include "flush_ways_support.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

ArrayValue floats(std::vector<std::uint32_t> shape, float value) {
    std::size_t n = 1;
    for (const std::uint32_t e : shape) n *= e;
    return arr(std::move(shape), std::vector<float>(n, value));
}

void add_rows(WritableTable& t, std::uint64_t n) {
    t.check_flushable(PlannedEdit::add_rows());
    t.nrow += n;
}

struct Case {
    std::string name;
    std::string fixture;
    std::function<void(WritableTable&)> before;  // edits taken, flushed or not
    std::function<void(WritableTable&)> edit;
    std::vector<std::string> refusal;  // words of the refusal; empty: the edit is taken
};

std::vector<Case> cases() {
    const std::string ism = "ism_scalars.tab", cell = "tiledcellstman.tab";
    const auto none = [](WritableTable&) {};
    const auto own_column = [](WritableTable& t) { t.addcol(scalar_col("x", DataType::Int)); };
    const std::vector<std::string> pinned_ism = {"IncrementalStMan data manager GIncrementalStMan",
                                                 "String column s"};
    auto words = [](std::vector<std::string> first, const std::vector<std::string>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    return {
        // Every cell of the IncrementalStMan data manager, and every change
        // that rewrites it, needs its String cells.
        {"ism cell", ism, none, [](WritableTable& t) { t.putcell(column_of(t, "i32"), 0, RecordValue(std::int32_t{5})); },
         words({"cannot put cells into column i32"}, pinned_ism)},
        {"ism string cell", ism, none, [](WritableTable& t) { t.putcell(column_of(t, "s"), 0, RecordValue(std::string("x"))); },
         words({"cannot put cells into column s"}, pinned_ism)},
        {"ism block", ism, none,
         [](WritableTable& t) {
             const std::vector<std::int32_t> v(10, 7);
             t.put_block(column_of(t, "i32"), 0, 10, DataType::Int, {}, false, v.data());
         },
         words({"cannot put cells into column i32"}, pinned_ism)},
        {"ism add rows", ism, none, [](WritableTable& t) { add_rows(t, 1); }, words({"cannot add rows"}, pinned_ism)},
        {"ism remove rows", ism, none, [](WritableTable& t) { t.drop_rows({1}); }, words({"cannot remove rows"}, pinned_ism)},
        {"ism remove a column", ism, none, [](WritableTable& t) { t.removecol(column_of(t, "i32")); },
         words({"cannot remove column i32"}, pinned_ism)},
        // A rename changes table.dat alone: the cells stay where they are.
        {"ism rename a column", ism, none, [](WritableTable& t) { t.renamecol("i32", "j32"); }, {}},
        {"ism column joining it", ism, none,
         [](WritableTable& t) { t.addcol(scalar_col("x", DataType::Int, "IncrementalStMan", "GIncrementalStMan")); },
         words({"cannot add column x"}, pinned_ism)},
        {"ism rows after an own column", ism, [=](WritableTable& t) {
             own_column(t);
             t.putcell(column_of(t, "x"), 3, RecordValue(std::int32_t{9}));
         },
         [](WritableTable& t) { add_rows(t, 1); }, words({"cannot add rows"}, pinned_ism)},
        // A data manager of its own, keywords and removals that leave no
        // String column write nothing into it, or lay out what it still holds.
        {"ism own column and its cells", ism, none,
         [=](WritableTable& t) {
             own_column(t);
             t.putcell(column_of(t, "x"), 3, RecordValue(std::int32_t{9}));
         },
         {}},
        {"ism own column removed again", ism, [=](WritableTable& t) {
             own_column(t);
             t.flush();
         },
         [](WritableTable& t) { t.removecol(column_of(t, "x")); }, {}},
        {"ism keyword", ism, none, [](WritableTable& t) { t.putkeyword("k", RecordValue(std::int32_t{1})); }, {}},
        {"ism string column removed first", ism, none,
         [](WritableTable& t) {
             t.removecol(column_of(t, "s"));
             t.putcell(column_of(t, "i32"), 0, RecordValue(std::int32_t{77}));
             add_rows(t, 2);
         },
         {}},
        {"ism string column removed with another", ism, none,
         [](WritableTable& t) { t.removecols({column_of(t, "i32"), column_of(t, "s")}); }, {}},

        // TiledCellStMan cells go in place at their row's shape, and nowhere else.
        {"cell of the row's shape", cell, none,
         [](WritableTable& t) {
             t.putcell(0, 0, floats({3, 5}, 7));
             t.putcell(0, 1, floats({4, 5}, 8));
         },
         {}},
        {"cell of another shape", cell, none, [](WritableTable& t) { t.putcell(0, 0, floats({4, 5}, 7)); },
         {"cannot put a cell of shape [4, 5] into row 0 of column DATA", "the row holds a cell of shape [3, 5]",
          "TiledCellStMan cells only in place"}},
        {"undefined cell", cell, none, [](WritableTable& t) { t.putcell(0, 0, floats({}, 0)); },
         {"cannot put a cell that holds no array into row 0"}},
        {"cells of one shape into rows of two", cell, none,
         [](WritableTable& t) { t.putcol(0, 0, {floats({3, 5}, 7), floats({3, 5}, 7)}); },
         {"into row 1 of column DATA", "[4, 5]"}},
        {"cell add rows", cell, none, [](WritableTable& t) { add_rows(t, 1); },
         {"cannot add rows", "rewrite TiledCellStMan data manager TSM (column DATA)"}},
        {"cell remove rows", cell, none, [](WritableTable& t) { t.drop_rows({0}); }, {"cannot remove rows"}},
        {"cell rename", cell, none, [](WritableTable& t) { t.renamecol("DATA", "D"); }, {}},
        {"column after a cell", cell, [](WritableTable& t) { t.putcell(0, 0, floats({3, 5}, 7)); }, own_column,
         {"cannot add column x", "cells put into column DATA since the last flush", "flush them first"}},
        {"cell after a column", cell, own_column, [](WritableTable& t) { t.putcell(0, 0, floats({3, 5}, 7)); },
         {"cannot put cells into column DATA", "columns were added or removed", "flush those changes first"}},
        {"cell after a flushed column", cell, [=](WritableTable& t) {
             own_column(t);
             t.flush();
         },
         [](WritableTable& t) { t.putcell(0, 0, floats({3, 5}, 7)); }, {}},
        {"column beside it", cell, none, own_column, {}},
        // Bound to another data manager, the column's cells are read from
        // the TiledCellStMan one and written there, of any shape.
        {"cells moved to another data manager", cell, none,
         [](WritableTable& t) {
             t.desc.mut().columns[0].data_manager_type = "TiledShapeStMan";
             t.desc.mut().columns[0].data_manager_group = "T";
             t.putcell(0, 0, floats({2, 5}, 7));
         },
         {}},
        {"rows once it is gone", cell, own_column,
         [](WritableTable& t) {
             t.removecol(0);
             add_rows(t, 2);
         },
         {}},
    };
}

}  // namespace

TEST(Flushable, EditsOfDataManagersWrittenInPart) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / fmt_dir(n++);
        copy_writable(fixtures / c.fixture, dir);
        auto t = load(dir);
        c.before(t);
        const Files before = files_of(dir);
        const TableDesc desc = t.desc;
        const std::uint64_t nrow = t.nrow;
        std::vector<bool> pending;
        for (std::size_t i = 0; i < t.desc->columns.size(); ++i) pending.push_back(t.has_pending(i));

        if (c.refusal.empty()) {
            ASSERT_NO_THROW(c.edit(t));
            // What was judged writable is written.
            ASSERT_NO_THROW(t.flush());
            const auto stored = Table::open(dir);
            EXPECT_EQ(stored->desc().columns.size(), t.desc->columns.size());
            EXPECT_EQ(stored->nrows(), t.nrow);
            continue;
        }
        try {
            c.edit(t);
            ADD_FAILURE() << "the edit was taken";
        } catch (const WriteTableError& e) {
            EXPECT_EQ(e.kind(), WriteTableErrorKind::Unflushable);
            const std::string text = e.message();
            EXPECT_TRUE(text.starts_with(dir.string() + ": ")) << text;
            EXPECT_TRUE(text.ends_with("; nothing was changed")) << text;
            for (const std::string& w : c.refusal) EXPECT_NE(text.find(w), std::string::npos) << w << " in " << text;
        }
        // Nothing of the edit was buffered, and the files are as they were.
        EXPECT_TRUE(t.desc == desc);
        EXPECT_EQ(t.nrow, nrow);
        EXPECT_FALSE(t.rows_dropped());
        for (std::size_t i = 0; i < pending.size(); ++i) EXPECT_EQ(t.has_pending(i), pending[i]) << "column " << i;
        const Files after = files_of(dir);
        for (const auto& [name, f] : before) {
            if (name == "table.lock") continue;
            EXPECT_TRUE(after.at(name).bytes == f.bytes) << name;
        }
        // What was taken before it is still written.
        EXPECT_NO_THROW(t.flush());
    }
}

// The limits follow the table: once a flush has removed the String column,
// the IncrementalStMan data manager is written as any other.
TEST(Flushable, LimitsFollowTheStoredLayout) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const fs::path dir = tmp / "ism";
    copy_writable(fixtures / "ism_scalars.tab", dir);
    auto t = load(dir);
    const std::size_t i32 = column_of(t, "i32");
    EXPECT_THROW(t.putcell(i32, 0, RecordValue(std::int32_t{5})), WriteTableError);
    t.removecol(column_of(t, "s"));
    t.flush();
    t.putcell(column_of(t, "i32"), 0, RecordValue(std::int32_t{5}));
    add_rows(t, 1);
    t.drop_rows({2});
    t.flush();
    const auto stored = Table::open(dir);
    EXPECT_EQ(stored->nrows(), 10u);
    EXPECT_EQ(stored->getcell(*stored->column_index("i32"), 0), RecordValue(std::int32_t{5}));
}
