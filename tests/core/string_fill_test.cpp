// The flat read of scalar String columns equals the cells read one by one:
// every reference table and byte order, row increments, unsorted row views
// with repeats, and text that is empty, long, non-ASCII or not UTF-8.

#include <gtest/gtest.h>

#include <set>

#include "core/table/create.hpp"
#include "core/table/string_fill.hpp"
#include "create_support.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

// The flat column against the cells of the same rows, and its ASCII flag.
void expect_cells(const StringColumn& got, const std::vector<RecordValue>& cells) {
    ASSERT_EQ(got.size(), cells.size());
    bool ascii = true;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        ASSERT_TRUE(cells[i].is<std::string>());
        EXPECT_EQ(got.at(i), cells[i].as<std::string>()) << "cell " << i;
        for (unsigned char ch : cells[i].as<std::string>()) ascii = ascii && ch < 0x80;
    }
    EXPECT_EQ(got.ascii, ascii);
}

// Every row; every third row from row 1; a view of its own order with repeats.
void expect_cell_path(const std::shared_ptr<const Table>& t, std::size_t c) {
    const std::uint64_t n = t->nrows();
    expect_cells(fill_strings(*t, c, 0, n, 1), t->getcol(c, 0, n));
    std::vector<std::uint64_t> every_third;
    for (std::uint64_t r = 1; r < n; r += 3) every_third.push_back(r);
    expect_cells(fill_strings(*t, c, 1, every_third.size(), 3), t->gather_cells(c, every_third));
    std::vector<std::uint64_t> shuffled;
    for (std::uint64_t k = 0; k < 2 * n; ++k) shuffled.push_back((k * 7 + 5) % n);
    const auto view = Table::reference(t, shuffled);
    ASSERT_TRUE(string_fill_serves(*view, c));
    expect_cells(fill_strings(*view, c, 0, shuffled.size(), 1), t->gather_cells(c, shuffled));
}

using StringFill = ReferenceTableCopies;

}  // namespace

TEST_F(StringFill, EqualsTheCellsOfEveryReferenceTable) {
    std::set<std::string> checked;
    for (const std::string& rel : all_reference_tables(root_)) {
        SCOPED_TRACE(rel);
        const auto t = Table::open(root_ / rel);
        if (t->nrows() == 0) continue;
        for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
            const ColumnDesc& cd = t->desc().columns[c];
            const bool scalar_string = cd.data_type == DataType::String && !cd.kind.is_array();
            const bool ssm = cd.data_manager_type == "StandardStMan";
            EXPECT_EQ(string_fill_serves(*t, c), scalar_string && ssm) << cd.name;
            if (!string_fill_serves(*t, c)) continue;
            SCOPED_TRACE(cd.name);
            expect_cell_path(t, c);
            checked.insert(rel);
        }
    }
    // Both byte orders, and a saved reference table, took part.
    EXPECT_TRUE(checked.count("ssm_scalars.tab") && checked.count("ssm_scalars_be.tab") &&
                checked.count("ref_sorted.tab"));
}

TEST(StringFillText, EmptyLongNonAsciiAndInvalidCells) {
    TempDir tmp;
    ColumnDesc fixed = scalar_col("F", DataType::String);
    fixed.maxlen = 6;
    const std::vector<std::string> texts = {
        "",         "ant007",       "12345678",  "123456789",  std::string(300, 'x'), "\xcf\x89mega",
        "a\xff" "b", "\xe2\x82",    "ok\xc3",    "\xf0\x9f\x98\x80 long enough to live in string buckets \xfe"};
    // Enough rows for many buckets, each read as one piece of the file.
    std::vector<std::vector<RecordValue>> values(2);
    for (int copy = 0; copy < 70; ++copy)
        for (const std::string& s : texts) {
            values[0].emplace_back(s);
            values[1].emplace_back(s.substr(0, 6));
        }
    table::create_table(tmp / "t", desc_of({scalar_col("S", DataType::String), fixed}), values);
    const auto t = Table::open(tmp / "t");
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        ASSERT_TRUE(string_fill_serves(*t, c));
        expect_cell_path(t, c);
    }
    // Invalid sequences read as U+FFFD, as in a cell read.
    const StringColumn s = fill_strings(*t, 0, 0, t->nrows(), 1);
    EXPECT_EQ(s.at(0), "");
    EXPECT_EQ(s.at(6), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(s.at(4), std::string(300, 'x'));
    EXPECT_EQ(s.at(694), std::string(300, 'x'));
    // Ranges that start and end inside buckets.
    for (const auto& [start, count] : {std::pair<std::uint64_t, std::uint64_t>{37, 1}, {37, 600}, {1, 698}})
        expect_cells(fill_strings(*t, 0, start, count, 1), t->getcol(0, start, count));
}
