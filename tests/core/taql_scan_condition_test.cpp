// Conditions of comparisons with literals, IN sets of numbers and Bool
// columns joined by AND, OR and NOT, decided on the stored values a window
// at a time: the same rows as the row evaluation over every scalar type,
// literals outside a type's range, NaN and signed zeros, sets whose values
// move from window to window or spread wide, empty and mixed sets, a
// reference table and an IncrementalStMan column; and the forms it leaves
// to the other evaluations.

#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/bits.hpp"
#include "core/table/ssm_fill.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/scan_condition.hpp"
#include "core/taql/select.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;

namespace {

using vornakel::test::scalar_col;

// Two windows and a short third.
const int nrows = static_cast<int>(ScanCondition::window_rows) * 2 + 300;

// b Bool, u UChar, s Short, us UShort, i Int (a range that moves by window),
// ui UInt (spread over all 32 bits), l Int64 (near both ends), f Float and
// d Double (NaN, -0.0), all in a StandardStMan; m Int in an
// IncrementalStMan (runs of equal values).
std::filesystem::path make_table(const std::filesystem::path& dir) {
    const TableDesc desc = vornakel::test::desc_of({
        scalar_col("b", DataType::Bool), scalar_col("u", DataType::UChar), scalar_col("s", DataType::Short),
        scalar_col("us", DataType::UShort), scalar_col("i", DataType::Int), scalar_col("ui", DataType::UInt),
        scalar_col("l", DataType::Int64), scalar_col("f", DataType::Float), scalar_col("d", DataType::Double),
        scalar_col("m", DataType::Int, "IncrementalStMan", "IM"),
    });
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    std::vector<std::vector<RecordValue>> values(10);
    for (int r = 0; r < nrows; ++r) {
        values[0].emplace_back(r % 3 == 0);
        values[1].emplace_back(static_cast<std::uint8_t>(r % 251));
        values[2].emplace_back(static_cast<std::int16_t>(r % 17 - 8));
        values[3].emplace_back(static_cast<std::uint16_t>(r * 37 % 65536));
        values[4].emplace_back(static_cast<std::int32_t>(r % 11 - 3 + r / 3000 * 5));
        values[5].emplace_back(static_cast<std::uint32_t>(static_cast<std::uint32_t>(r) * 2654435761u));
        values[6].emplace_back(r % 5 == 0 ? lo + r : (r % 5 == 1 ? hi - r : std::int64_t{r} * 1000003));
        values[7].emplace_back(r % 13 == 0 ? std::nanf("") : (r % 29 == 1 ? -0.0f : static_cast<float>(r % 9) * 0.5f - 2));
        values[8].emplace_back(r % 7 == 0 ? NAN : (r % 31 == 2 ? -0.0 : (r % 23) * 0.25 - 3.0));
        values[9].emplace_back(static_cast<std::int32_t>(r / 500));
    }
    table::create_table(dir, desc, values);
    return dir;
}

bool scanned(const std::string& where, const SourcePtr& table) {
    Parser p(tokenize(where));
    const Expr e = p.parse_or();
    EvalCtx ctx = row_ctx(table, std::vector<SourcePtr>{table});
    return ScanCondition::of(ctx, e).has_value();
}

// Conditions the scan takes, each with a few rows kept and a few left.
const char* const taken[] = {
    // Each stored type against integer and real literals, both ways round.
    "i = 3 AND s = 0", "b AND u > 200", "NOT b AND us < 1000", "i < 2.5 AND ui >= 4000000000",
    "3 < i AND 0 = s", "-2 > s AND i != -1", "-2 >= s AND 5 <= i", "1 != b AND 2 > u", "0.5 = f OR 2.25 <= d", "l > 1e18 OR l < -9.2e18", "l = 1000003 OR l < -9223372036854775000",
    "f = 0.5 AND i >= 4", "f <= -0.0 OR d > 2", "d = 0 AND b", "d != 1.5 AND f != 0.5", "NOT (f < 1) AND b",
    // Literals outside the stored type's range, and at its ends.
    "u >= 256 OR u < 0", "u <= 255 AND s > -32769 AND s < -7", "us > -1 AND us < 65536 AND i = 1",
    "ui < 0 OR ui > 4294967295", "ui <= 4294967295 AND ui > 4294000000", "s = 40000 OR i = 40000",
    "l >= 9223372036854775800 OR l <= -9223372036854775800",
    // NaN: every ordering fails, != holds.
    "f > -100 OR d > -100", "NOT (f >= 0) AND NOT (f < 0) OR i = 9", "f != 100 AND d != 100 AND s = 3",
    // Bool columns alone and compared as numbers.
    "b", "NOT b", "NOT NOT b", "b = 1 AND i > 30", "b < 0.5 AND s = -8", "b OR f > 1",
    // IN: a range of values that moves from window to window, one spread
    // over 32 bits, integers against reals, NOT IN, sets of one kind of
    // number against columns of the other, an empty set.
    "i IN [1, 3, 5, 30, 31]", "i NOT IN [1, 3, 5] AND b", "ui IN [0, 2654435761, 1013904226, 7]",
    "us IN [1, 2.0, 37.5, 74, 70000]", "f IN [0.5, -2, 1]", "d IN [0, -3, -1.75] OR i IN [40]",
    "b IN [1]", "b NOT IN [0, 5]", "l IN [9223372036854775807, 1000003, -3]",
    "s IN [-8, 8] AND NOT (i IN [2, 3, 4])", "i IN []", "i NOT IN []",
    "i IN ([SELECT i FROM $1 WHERE b AND i < 4])", "i IN ([SELECT s FROM $1 WHERE s > 100])",
    "i NOT IN ([SELECT d FROM $1 WHERE d < -2.5]) AND b",
    // Sets of integers looked up in a table over their own span: reals
    // alone (no integer in the set), a span at the table's limit, and reals
    // too large to stand for one integer each (left to the lookup per
    // window).
    "i IN [0.5, 2.5] OR i NOT IN [1.5] AND b", "us IN [0, 65535] AND NOT b", "s IN [-32768, 32767, 4.0] OR b",
    "l IN [9223372036854775807.0, 3000009] AND NOT b", "i IN [4.0, 1e300, -7] AND NOT b",
    // An IncrementalStMan column beside StandardStMan ones.
    "m = 3 AND i > 2", "m IN [0, 7, 17] OR b",
};

}  // namespace

TEST(TaqlScanCondition, SameRowsAsTheRowEvaluation) {
    vornakel::test::TempDir tmp;
    const std::vector<SourcePtr> tables{table_source(Table::open(make_table(tmp / "t")))};
    for (const char* where : taken) {
        EXPECT_TRUE(scanned(where, tables[0])) << where;
        const std::string got = both_ways(std::string("SELECT rowid FROM $1 WHERE ") + where, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << where << ": " << got;
    }
    // LIMIT stops the scan after a window; OFFSET counts into the next.
    for (const char* q : {"SELECT rowid FROM $1 WHERE i IN [1, 2] AND b LIMIT 5",
                          "SELECT rowid FROM $1 WHERE i IN [1, 2] AND b LIMIT 3 OFFSET 1400",
                          "SELECT count(*) AS n FROM $1 WHERE d > 0 OR f > 0 GROUPBY b"})
        both_ways(q, tables);
}

// A Bool column's cells are handed over as the bits where they lie: from
// within a byte of a bucket's bits and across buckets, beside an Int.
TEST(TaqlScanCondition, BoolBitsVisitedFromWithinAByte) {
    vornakel::test::TempDir tmp;
    const auto t = table_source(Table::open(make_table(tmp / "t")));
    struct Bits final : vornakel::SsmRowsVisitor {
        std::vector<std::uint8_t> got;
        std::vector<std::int32_t> ints;
        bool rows(std::uint64_t i, std::uint64_t n, const std::uint8_t* const* cells) override {
            got.resize(static_cast<std::size_t>(i + n));
            ints.resize(static_cast<std::size_t>(i + n));
            vornakel::unpack_bits(cells[0], first_bit, n, got.data() + i);
            std::memcpy(ints.data() + i, cells[1], static_cast<std::size_t>(n) * 4);
            return true;
        }
    };
    const std::size_t columns[] = {0, 4};  // b, i
    for (const std::uint64_t start : {0, 5, 13, 37, 4099}) {
        Bits v;
        ASSERT_TRUE(t->visit_stored(columns, start, 150, v)) << start;
        ASSERT_EQ(v.got.size(), 150u);
        for (std::uint64_t k = 0; k < 150; ++k) {
            const auto r = static_cast<int>(start + k);
            EXPECT_EQ(v.got[k], r % 3 == 0 ? 1 : 0) << start << " " << k;
            EXPECT_EQ(v.ints[k], r % 11 - 3 + r / 3000 * 5) << start << " " << k;
        }
    }
}

TEST(TaqlScanCondition, AReferenceTableIsScannedThroughItsRows) {
    vornakel::test::TempDir tmp;
    const auto core = Table::open(make_table(tmp / "t"));
    std::vector<std::uint64_t> rows;
    for (int r = nrows - 1; r >= 0; r -= 3) rows.push_back(static_cast<std::uint64_t>(r));
    const std::vector<SourcePtr> tables{table_source(reference_view(core, rows))};
    for (const char* where : {"i = 3 AND s = 0", "i IN [1, 3, 5, 30]", "NOT b OR d < -2", "m = 3 AND u > 100"})
        both_ways(std::string("SELECT rowid FROM $1 WHERE ") + where, tables);
}

TEST(TaqlScanCondition, LeavesOtherFormsToTheOtherEvaluations) {
    vornakel::test::TempDir tmp;
    const std::vector<SourcePtr> tables{table_source(Table::open(make_table(tmp / "t")))};
    for (const char* where : {
             "i = 3",                    // a lone comparison: the column scan
             "i = s AND b",              // two columns
             "i + 1 = 3 AND b",          // arithmetic
             "i AND b",                  // an Int as a truth
             "rowid() < 5 AND b",        // not a column
             "i IN [1, 'a'] AND b",      // a text in the set: refused on every row
             "i IN [s] AND b",           // a set that is not constant
             "f = f OR b",               // a column on both sides
         }) {
        EXPECT_FALSE(scanned(where, tables[0])) << where;
        both_ways(std::string("SELECT rowid FROM $1 WHERE ") + where, tables);
    }
    check({{"SELECT rowid FROM $1 WHERE i IN [1, 'a'] AND b", "TaQL error: cannot apply IN to Int and Str"}},
          tables);
}

// A set's member table made for one window must not be taken as covering,
// or be grown past, a later window's values at the ends of the 64-bit
// range: l holds the lowest value, then the lowest and the highest (their
// distance is the whole range); h holds the top ten values, then values
// below them.
TEST(TaqlScanCondition, SetsOverTheWholeRangeOfInt64) {
    vornakel::test::TempDir tmp;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    const int w = static_cast<int>(ScanCondition::window_rows);
    std::vector<std::vector<RecordValue>> values(3);
    for (int r = 0; r < 2 * w; ++r) {
        values[0].emplace_back(r > w && r % 2 == 1 ? hi : lo);
        values[1].emplace_back(r < w ? hi - r % 10 : (r % 2 == 1 ? hi : hi - 300));
        values[2].emplace_back(false);
    }
    table::create_table(tmp / "t",
                        vornakel::test::desc_of({scalar_col("l", DataType::Int64), scalar_col("h", DataType::Int64),
                                                 scalar_col("b", DataType::Bool)}),
                        values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    for (const char* where : {"l NOT IN [1, 2]", "l NOT IN [1, 2] OR b", "l IN [9223372036854775807] OR b",
                              "l IN [-9223372036854775807, 9223372036854775807] AND NOT b",
                              "h IN [9223372036854775807] OR b", "h NOT IN [9223372036854775800] AND NOT b"}) {
        EXPECT_TRUE(scanned(where, tables[0])) << where;
        both_ways(std::string("SELECT rowid FROM $1 WHERE ") + where, tables);
    }
}

namespace {

bool fused(const std::string& where, std::span<const SourcePtr> tables) {
    Parser p(tokenize(where));
    const Expr e = p.parse_or();
    EvalCtx ctx = row_ctx(tables[0], tables);
    return InSubqueryScan::of(ctx, e).has_value();
}

}  // namespace

// An IN of a subquery over the same table, decided in one pass over the
// buckets: the rows of the general evaluation for Int, Int64 and Double
// columns on either side, a subquery that keeps no row or every row, NOT
// IN; and the forms that keep both passes (another table, even one with
// the same rows, clauses past WHERE, an expression, a column of another
// data manager, a reference table).
TEST(TaqlScanCondition, InSubqueryOfTheSameTableInOnePass) {
    vornakel::test::TempDir tmp;
    const auto t = table_source(Table::open(make_table(tmp / "t")));
    const auto copy = table_source(Table::open(tmp / "t"));
    const std::vector<SourcePtr> tables{t, copy};
    const struct {
        const char* where;
        bool fused;
    } cases[] = {
        {"i IN ([SELECT i FROM $1 WHERE b AND i < 4])", true},
        {"i NOT IN ([SELECT i FROM $1 WHERE b AND i < 4])", true},
        {"l IN ([SELECT i FROM $1 WHERE b OR i > 40])", true},
        {"i IN ([SELECT l FROM $1 WHERE l > -5 AND l < 3000000])", true},
        {"l NOT IN ([SELECT l FROM $1 WHERE NOT b AND i > 30])", true},
        {"d IN ([SELECT d FROM $1 WHERE b AND i > 20])", true},
        {"i IN ([SELECT d FROM $1 WHERE d > -1 AND b])", true},
        {"d NOT IN ([SELECT i FROM $1 WHERE i < 0 AND b])", true},
        {"i IN ([SELECT i AS x FROM $2 WHERE b AND i < 4])", false},
        {"i IN ([SELECT i FROM $2 WHERE b AND i < 4])", false},
        {"i IN ([SELECT i FROM $1 WHERE b AND i < 4 LIMIT 3])", false},
        {"i IN ([SELECT i FROM $1 WHERE b AND i < 4 ORDERBY d])", false},
        {"i IN ([SELECT UNIQUE i FROM $1 WHERE b AND i < 4])", false},
        {"i IN ([SELECT i + 1 FROM $1 WHERE b AND i < 4])", false},
        {"i IN ([SELECT i FROM $1 WHERE b AND i < 4], 7)", false},
        {"i IN ([SELECT i FROM $1 WHERE i < 4])", false},
        {"i IN ([SELECT i FROM $1])", false},
        {"i IN ([SELECT s FROM $1 WHERE b AND s > 5])", false},
        {"m IN ([SELECT i FROM $1 WHERE b AND i < 4])", false},
        {"i IN ([SELECT m FROM $1 WHERE b AND i < 4])", false},
        // Nothing kept, everything kept.
        {"i IN ([SELECT i FROM $1 WHERE i > 1000 AND b])", true},
        {"d NOT IN ([SELECT l FROM $1 WHERE b AND NOT b])", true},
        {"i IN ([SELECT i FROM $1 WHERE i > -100 OR b])", true},
        {"d IN ([SELECT d FROM $1 WHERE d > -100 OR NOT (d > -100)])", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fused(c.where, tables), c.fused) << c.where;
        const std::string got = both_ways(std::string("SELECT rowid FROM $1 WHERE ") + c.where, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << c.where << ": " << got;
    }
    // The set made in the pass serves the rest of the statement as well.
    both_ways("SELECT rowid, i IN ([SELECT i FROM $1 WHERE b AND i < 4]) AS k FROM $1 "
              "WHERE i IN ([SELECT i FROM $1 WHERE b AND i < 4])",
              tables);
    // A reference table is read through its rows.
    std::vector<std::uint64_t> rows;
    for (int r = nrows - 1; r >= 0; r -= 3) rows.push_back(static_cast<std::uint64_t>(r));
    const std::vector<SourcePtr> view{table_source(reference_view(Table::open(tmp / "t"), rows))};
    both_ways("SELECT rowid FROM $1 WHERE i IN ([SELECT i FROM $1 WHERE b AND i < 4])", view);
}

// A subquery's set of Ints spanning up to 64 integers is decided through
// a bitmap of it, in two halves of 32: cells below the least member and
// past the span (kept by NOT IN), members in either half, a span of one,
// of exactly 64 and of 65 (the byte table instead), and a span that ends
// at the largest Int.
TEST(TaqlScanCondition, InSubqueryOverAShortSpanOfInts) {
    vornakel::test::TempDir tmp;
    constexpr int top = std::numeric_limits<std::int32_t>::max();
    const int rows = 2 * static_cast<int>(ScanCondition::window_rows) + 5;
    std::vector<std::vector<RecordValue>> values(3);
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(static_cast<std::int32_t>(r % 100 - 10));
        values[1].emplace_back(static_cast<std::int32_t>(top - r % 50));
        values[2].emplace_back(r % 7 == 0);
    }
    table::create_table(tmp / "t",
                        vornakel::test::desc_of({scalar_col("x", DataType::Int), scalar_col("y", DataType::Int),
                                                 scalar_col("b", DataType::Bool)}),
                        values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    for (const char* where : {"x IN ([SELECT x FROM $1 WHERE b AND x >= 0 AND x < 40])",
                              "x NOT IN ([SELECT x FROM $1 WHERE b AND x > 30 AND x < 60])",
                              "x IN ([SELECT x FROM $1 WHERE b AND x > 30 AND x < 60 AND x != 45])",
                              "x IN ([SELECT x FROM $1 WHERE b AND x = 7])",
                              "x NOT IN ([SELECT x FROM $1 WHERE b AND x < 54])",
                              "x IN ([SELECT x FROM $1 WHERE b AND x < 55])",
                              "y IN ([SELECT y FROM $1 WHERE b AND y > 2147483620])",
                              "y NOT IN ([SELECT y FROM $1 WHERE b AND y > 2147483640])"}) {
        EXPECT_TRUE(fused(where, tables)) << where;
        const std::string got = both_ways(std::string("SELECT rowid FROM $1 WHERE ") + where, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << where << ": " << got;
    }
}

// A set of integers spanning at most 64 is decided through a bitmap of it
// in the lanes the cells widen to; a span reaching past a lane's range
// takes the byte table. Every integer type at both ends of its range and
// around 0: spans of 64 and 65, spans that end at the type's largest
// value or just past it, that start below an unsigned type's 0, that lie
// wholly outside the type, with IN and NOT IN.
TEST(TaqlScanCondition, InSetsOverAShortSpanAtTheEndsOfEachType) {
    vornakel::test::TempDir tmp;
    const int rows = static_cast<int>(ScanCondition::window_rows) + 700;
    std::vector<std::vector<RecordValue>> values(6);
    // A third of the rows near the least value, a third near the largest,
    // a third around 0 (above it for the unsigned types).
    const auto near = [](auto lo, auto hi, int r) {
        using T = decltype(lo);
        const int d = r % 70;
        return r % 3 == 0 ? static_cast<T>(lo + d) : r % 3 == 1 ? static_cast<T>(hi - d) : static_cast<T>(lo < 0 ? d - 30 : d);
    };
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(near(std::uint8_t{0}, std::uint8_t{255}, r));
        values[1].emplace_back(near(std::int16_t{-32768}, std::int16_t{32767}, r));
        values[2].emplace_back(near(std::uint16_t{0}, std::uint16_t{65535}, r));
        values[3].emplace_back(near(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), r));
        values[4].emplace_back(near(std::uint32_t{0}, std::numeric_limits<std::uint32_t>::max(), r));
        values[5].emplace_back(near(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), r));
    }
    table::create_table(tmp / "t",
                        vornakel::test::desc_of({scalar_col("u", DataType::UChar), scalar_col("s", DataType::Short),
                                                 scalar_col("us", DataType::UShort), scalar_col("i", DataType::Int),
                                                 scalar_col("ui", DataType::UInt), scalar_col("l", DataType::Int64)}),
                        values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    const struct {
        const char* column;
        std::int64_t lo, hi;
    } columns[] = {
        {"u", 0, 255},
        {"s", -32768, 32767},
        {"us", 0, 65535},
        {"i", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
        {"ui", 0, std::numeric_limits<std::uint32_t>::max()},
        // The least Int64 has no literal: the sets start one above it.
        {"l", std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : columns) {
        const auto n = [](std::int64_t x) { return std::to_string(x); };
        std::vector<std::string> sets = {
            n(c.lo) + ", " + n(c.lo + 5) + ", " + n(c.lo + 32) + ", " + n(c.lo + 63),  // span 64
            n(c.lo) + ", " + n(c.lo + 40) + ", " + n(c.lo + 64),                       // span 65
            n(c.hi - 63) + ", " + n(c.hi - 31) + ", " + n(c.hi),                       // ends at the largest
            n(c.hi) + ", " + n(c.hi - 1),                                                // a span of 2
            "-30, -1, 0, 7, 33",                                                         // around 0
            "-3, 2, 4",                                                                  // below 0 for unsigned
        };
        if (c.hi < std::numeric_limits<std::int64_t>::max()) {
            sets.push_back(n(c.hi - 2) + ", " + n(c.hi) + ", " + n(c.hi + 1));  // just past the largest
            sets.push_back(n(c.hi + 1) + ", " + n(c.hi + 9));                   // wholly outside
        }
        for (const auto& set : sets)
            for (const char* op : {" IN [", " NOT IN ["}) {
                const std::string where = c.column + std::string(op) + set + "]";
                EXPECT_TRUE(scanned(where, tables[0])) << where;
                const std::string got = both_ways("SELECT rowid FROM $1 WHERE " + where, tables);
                EXPECT_TRUE(got.starts_with("rowid=[")) << where << ": " << got;
            }
    }
}
