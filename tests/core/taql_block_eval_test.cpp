// Conditions over array columns decided a window of rows at once, on typed
// arrays: the same rows and the same errors as the row evaluation, over
// Bool, Int, Float, Double and Complex cells of several shapes, undefined
// cells, NaN and signed zeros, and over windows that split the table.

#include <cmath>

#include <fmt/format.h>

#include "core/taql/block_eval.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;

namespace {

using vornakel::test::array_col;
using vornakel::test::scalar_col;

ArrayValue array_of(std::vector<std::uint32_t> shape, ArrayData data) {
    ArrayValue a;
    a.shape = std::move(shape);
    a.data = std::move(data);
    return a;
}

// 40 rows:
//   k Int, d Double, b Bool                    scalars
//   fb Bool [4, 2] (tiled)                     some rows all false, some all true
//   ib Int, no fixed shape                     shapes [3], [2, 2], [1]; every 7th row undefined
//   fa Float [3, 2]                            NaN in every 9th row, -0.0 and inf in others
//   da Double, no fixed shape                  undefined in every 11th row
//   ca Complex [2, 2]
std::filesystem::path make_table(const std::filesystem::path& dir) {
    const TableDesc desc = vornakel::test::desc_of({
        scalar_col("k", DataType::Int),
        scalar_col("d", DataType::Double),
        scalar_col("b", DataType::Bool),
        array_col("fb", DataType::Bool, std::vector<std::int64_t>{4, 2}, 4, "TiledShapeStMan", "TB"),
        array_col("ib", DataType::Int, std::nullopt, 0),
        array_col("fa", DataType::Float, std::vector<std::int64_t>{3, 2}, 4),
        array_col("da", DataType::Double, std::nullopt, 0),
        array_col("ca", DataType::Complex, std::vector<std::int64_t>{2, 2}, 4),
    });
    std::vector<std::vector<RecordValue>> values(8);
    for (int r = 0; r < 40; ++r) {
        values[0].emplace_back(std::int32_t{r % 5 - 1});
        values[1].emplace_back(r % 4 == 0 ? -0.0 : (r - 20) * 0.25);
        values[2].emplace_back(r % 3 == 0);
        std::vector<bool> fb(8);
        for (int k = 0; k < 8; ++k) fb[k] = r % 6 == 0 ? false : (r % 6 == 1 ? true : (r + k) % 4 == 0);
        values[3].emplace_back(array_of({2, 4}, std::move(fb)));
        if (r % 7 == 3) {
            values[4].emplace_back(array_of({}, std::vector<std::int32_t>{}));
        } else if (r % 3 == 0) {
            values[4].emplace_back(array_of({3}, std::vector<std::int32_t>{r - 20, 3, -r}));
        } else if (r % 3 == 1) {
            values[4].emplace_back(array_of({2, 2}, std::vector<std::int32_t>{1, r % 4, -2, r}));
        } else {
            values[4].emplace_back(array_of({1}, std::vector<std::int32_t>{r % 5}));
        }
        std::vector<float> fa(6);
        for (int k = 0; k < 6; ++k) fa[k] = static_cast<float>((r * 7 + k * 3) % 11) * 0.5f - 2.0f;
        if (r % 9 == 4) fa[2] = std::nanf("");
        if (r % 10 == 5) fa[0] = -0.0f;
        if (r % 13 == 6) fa[5] = INFINITY;
        values[5].emplace_back(array_of({2, 3}, std::move(fa)));
        if (r % 11 == 2) {
            values[6].emplace_back(array_of({}, std::vector<double>{}));
        } else {
            std::vector<double> da;
            for (int k = 0; k <= r % 4; ++k) da.push_back((r + k * k) * 0.375 - 4.0);
            const auto len = static_cast<std::uint32_t>(da.size());
            values[6].emplace_back(array_of({len}, std::move(da)));
        }
        std::vector<Complex> ca;
        for (int k = 0; k < 4; ++k)
            ca.emplace_back(static_cast<float>((r + k) % 7) * 0.75f - 1.0f, static_cast<float>((r * k) % 5) - 2.0f);
        values[7].emplace_back(array_of({2, 2}, std::move(ca)));
    }
    table::create_table(dir, desc, values);
    return dir;
}

}  // namespace

TEST(TaqlBlockCondition, SameRowsAndErrorsAsTheRowEvaluation) {
    vornakel::test::TempDir tmp;
    const std::vector<SourcePtr> tables{table_source(Table::open(make_table(tmp / "t")))};
    const char* kept[] = {
        // Reductions of each kind of cell.
        "any(fb)", "all(fb)", "ntrue(fb) > 3", "nfalse(fb) = 8", "NOT any(fb)",
        "sum(ib) > 4", "min(ib) < 0", "max(ib) >= 3", "product(ib) != 0", "mean(ib) > 0.5",
        "max(fa) > 1", "min(fa) <= -0.0", "mean(fa) > 0.25", "stddev(fa) < 1.5", "sumsqr(fa) > 20",
        "median(da) >= 1", "variance(da) > 0.1", "rms(da) > 2", "avdev(da) > 0.3", "samplestddev(da) > 0.2",
        "any(ib)", "ntrue(fa) = 6", "any(ca)", "nfalse(da) > 0",
        // Element functions of complex and real cells.
        "mean(amplitude(ca)) > 1.26", "max(real(ca)) > 3", "min(imag(ca)) < -1", "any(norm(ca) > 2)",
        "sum(arg(ca)) > 0", "any(phase(fa) != 0)", "sum(abs(ib)) > 20", "any(isnan(fa))", "all(isfinite(fa))",
        "ntrue(isinf(fa)) = 1", "max(norm(ib)) = 2", "max(ampl(da)) > 3",
        // Arithmetic and comparison, array with scalar and with array.
        "any(fa > d)", "any(ib + k > 3)", "ntrue(fb AND fb) = ntrue(fb)", "any(ib * 2 = ib + ib)",
        "any(ib % 2 = 1)", "sum(ib / 2) > 1", "any(fa - fa != 0)", "sum(-fa) < -3", "any(fb OR b)",
        "max(ib % -3) = 0", "sum(da * 2.5) > 10",
        // The sign of a zero extreme shows through a division.
        "1 / min(fa * 0) < 0", "1 / max(fa * 0) > 0", "1 / max(-(fa * 0)) > 0",
        // Scalars alone, and joined with reductions.
        "k = 3 AND b", "k > 1 OR d < 0", "k = 1 AND d <= 0 OR b", "NOT (k = 0) AND NOT b",
        "mean(fa) > 0 AND ntrue(fb) > 1", "any(fb) OR max(da) > 5", "-max(fa) < 0", "abs(sum(ib)) > 2",
        "sum(ib) > 2.5", "k + 0.5 > 1", "d = -0.0", "1", "0", "FALSE", "2.5 AND any(fb)", "ntrue(fb) > 2 OR 0",
        // Scalar rows in one pass: NaN and infinities from a division, ints
        // against reals, the truth of a real.
        "d / 0 != 1", "d / 0 < 1", "d / 0 >= -1", "d / 0 = d / 0", "k * 2 - 1 > d + 0.5", "k - 3 * k <= -2",
        "d OR b", "d AND NOT b", "k AND d", "(k = 1) = b", "d * d >= k",
    };
    for (const char* where : kept) {
        const std::string q = std::string("SELECT rowid FROM $1 WHERE ") + where;
        const std::string got = both_ways(q, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << q << ": " << got;
    }
    // The errors of the row evaluation, from the row that raises them.
    check({
        {"SELECT rowid FROM $1 WHERE any(ib / (k - 1) > 0)", "TaQL error: division by zero"},
        {"SELECT rowid FROM $1 WHERE any(fa = ca)", "TaQL error: =: array shapes [2, 3] and [2, 2] differ"},
        {"SELECT rowid FROM $1 WHERE fa > 1",
         "TaQL error: WHERE gives an array of shape [2, 3], not one truth value; any() or all() make one of it"},
    }, tables);
    for (const char* q : {"SELECT rowid FROM $1 WHERE any(ib / (k - 1) > 0)", "SELECT rowid FROM $1 WHERE any(fa = ca)",
                          "SELECT rowid FROM $1 WHERE sum(ca) > 1", "SELECT rowid FROM $1 WHERE fa > 1",
                          "SELECT rowid FROM $1 WHERE -fb"})
        both_ways(q, tables);
}

TEST(TaqlBlockCondition, WindowsSplitTheTable) {
    // Cells of 4 KiB: a window holds some tens of rows, so 2,500 rows take
    // many windows, the last one short.
    vornakel::test::TempDir tmp;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("k", DataType::Int),
         array_col("data", DataType::Complex, std::vector<std::int64_t>{64, 8}, 0, "TiledShapeStMan", "TD"),
         // More elements than a count of bytes goes through at once, and
         // not a whole number of words.
         array_col("flag", DataType::Bool, std::vector<std::int64_t>{67, 67}, 0, "TiledShapeStMan", "TF")});
    std::vector<std::vector<RecordValue>> values(3);
    for (int r = 0; r < 2500; ++r) {
        values[0].emplace_back(std::int32_t{r % 4});
        std::vector<bool> flag(67 * 67);
        for (std::size_t e = 0; e < flag.size(); ++e)
            flag[e] = r % 5 == 0 ? false : (r % 5 == 1 || (e * 13 + static_cast<std::size_t>(r)) % 7 < 3);
        values[2].emplace_back(array_of({67, 67}, std::move(flag)));
        std::vector<Complex> c(512);
        for (int e = 0; e < 512; ++e)
            c[e] = Complex(static_cast<float>((r * 31 + e) % 97) * 0.03f, static_cast<float>((r + e * 7) % 13) * 0.1f);
        values[1].emplace_back(array_of({8, 64}, std::move(c)));
    }
    table::create_table(tmp / "t", desc, values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    EvalCtx ctx = row_ctx(tables[0], tables);
    const Expr e{Expr::Name{"data"}};
    const Expr* exprs[1] = {&e};
    const std::uint64_t step = ctx.window_rows(exprs);
    EXPECT_GT(step, 10u);
    EXPECT_LT(step, 2500u / 2);
    EXPECT_NE(2500u % step, 0u);
    // A window holds its own rows of an array column, and no more.
    ctx.window(step, 10);
    EXPECT_EQ(ctx.column("data").size(), 10u);
    EXPECT_EQ(ctx.column("data").rows().front(), static_cast<std::int64_t>(step));
    EXPECT_EQ(ctx.column("k").size(), 2500u);
    ctx.end_window();
    for (const char* where : {"mean(amplitude(data)) > 1.55", "max(real(data)) > 2.85 AND k = 1",
                              "ntrue(imag(data) > 1) > 30", "any(amplitude(data) > 3.05)", "ntrue(flag) = 1924",
                              "ntrue(flag) > 1923 AND nfalse(flag) < 2566", "NOT any(flag)", "all(flag)"}) {
        const std::string q = std::string("SELECT rowid FROM $1 WHERE ") + where;
        const std::string got = both_ways(q, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << got;
        EXPECT_NE(got, "rowid=[]") << q;
    }
}

TEST(TaqlBlockCondition, ReductionsAtTheirOwnValueDecideAsTheRowEvaluation) {
    // A mean, sum or median compared with a constant is decided from an
    // estimate where the constant is clearly apart from it. Compared here
    // with each row's exact value and the doubles either side of it, so an
    // estimate one unit off, or a bound too narrow, shows as another row.
    //   v  Double, no fixed shape: sums that depend on the order of the
    //      additions, ties, odd and even counts, NaN, signed zeros,
    //      infinities, an overflow in one order only
    //   c  Complex [5]: amplitudes of random floats, a NaN, signed zeros
    //   dc DComplex [2]: squares that overflow, or underflow to zero
    vornakel::test::TempDir tmp;
    const TableDesc desc = vornakel::test::desc_of({
        array_col("v", DataType::Double, std::nullopt, 0),
        array_col("c", DataType::Complex, std::vector<std::int64_t>{5}, 0, "TiledShapeStMan", "TC"),
        array_col("dc", DataType::DComplex, std::vector<std::int64_t>{2}, 0),
    });
    const double inf = INFINITY, nan = NAN;
    const std::vector<std::vector<double>> v = {
        {1e16, 1, -1e16, 1}, {2, 1, 2}, {3, 1, 4, 1}, {1, nan, 3}, {0.1, 0.2, 0.3},
        {-0.0, 0.0}, {1e308, 1e308, -1e308}, {inf, -inf}, {-2.5}, {0.7, -0.2, 0.1, 0.4, 0.3},
    };
    const std::vector<std::vector<DComplex>> dc = {
        {{1e200, 1e200}, {3e200, -1e200}}, {{1e-200, 1e-200}, {-3e-200, 2e-200}}, {{nan, 1}, {1, 1}},
        {{0.3, 0.4}, {1.5, -2.25}}, {{-0.0, 0.0}, {0.0, -0.0}}, {{inf, 1}, {2, 2}},
        {{1e-310, 0}, {5e-324, 0}}, {{1.1, 2.2}, {3.3, 4.4}}, {{-7, 24}, {7, -24}}, {{0.1, 0.1}, {0.2, 0.2}},
    };
    std::vector<std::vector<RecordValue>> values(3);
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 21);
    };
    for (std::size_t r = 0; r < v.size(); ++r) {
        values[0].emplace_back(array_of({static_cast<std::uint32_t>(v[r].size())}, v[r]));
        std::vector<Complex> c(5);
        for (auto& e : c) e = Complex(next(), next());
        if (r == 3) c[2] = Complex(std::nanf(""), 1.0f);
        if (r == 5) c = {Complex(-0.0f, 0.0f), Complex(0.0f, -0.0f), Complex(0, 0), Complex(-0.0f, -0.0f), Complex(0, 1)};
        values[1].emplace_back(array_of({5}, std::move(c)));
        values[2].emplace_back(array_of({2}, dc[r]));
    }
    table::create_table(tmp / "t", desc, values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    for (const char* f : {"mean(v)", "sum(v)", "median(v)", "mean(amplitude(c))", "sum(amplitude(c))",
                          "median(amplitude(c))", "mean(norm(c))", "median(real(c))", "median(imag(c))",
                          "min(imag(c))", "max(real(dc))", "mean(amplitude(dc))", "sum(amplitude(dc))",
                          "median(amplitude(dc))"}) {
        std::vector<std::string> touched;
        const TaqlResult exact = execute_into(fmt::format("SELECT {} AS x FROM $1", f), tables, touched);
        const auto& cells = std::get<TaqlResult::Query>(exact.v).table.columns.at(0);
        ASSERT_EQ(cells.size(), v.size()) << f;
        for (std::size_t r = 0; r < cells.size(); ++r) {
            const auto* x = std::get_if<double>(&cells[r].v);
            if (!x || !std::isfinite(*x)) continue;
            for (const double limit : {std::nextafter(*x, -inf), *x, std::nextafter(*x, inf)}) {
                const std::string lit = fmt::format("{}", limit);
                for (const char* op : {"=", ">", "<="}) both_ways(fmt::format("SELECT rowid FROM $1 WHERE {} {} {}", f, op, lit), tables);
                both_ways(fmt::format("SELECT rowid FROM $1 WHERE {} < {}", lit, f), tables);
            }
            const std::string hit = both_ways(fmt::format("SELECT rowid FROM $1 WHERE {} = {}", f, fmt::format("{}", *x)), tables);
            EXPECT_NE(hit.find(std::to_string(r)), std::string::npos) << f << " row " << r << ": " << hit;
        }
    }
    // Amplitudes are placed against the constant by their squares: constants
    // whose squares are zero, subnormal or beyond the doubles, and constants
    // no amplitude can be below.
    for (const char* f : {"median(amplitude(c))", "median(amplitude(dc))"})
        for (const char* lit : {"0", "-0.0", "-1", "1e-310", "1e-160", "1e154", "1.3407807929942596e154", "1e300"})
            for (const char* op : {">", "<", ">=", "<="})
                both_ways(fmt::format("SELECT rowid FROM $1 WHERE {} {} {}", f, op, lit), tables);
}

namespace {

// 5000 rows, two windows of the block evaluation, the second short:
//   k Int, d Double                     scalars
//   w Bool [4, 64], tiles of 8 rows    cells of whole words, whole in a tile
//   cut Bool [5, 7], tiles [2, 3, 16]  each cell cut over several tiles
//   odd Bool [3, 5], tiles of 37 rows  15 bits a cell: cells start inside
//                                      bytes, runs of rows cross tile ends
//   var Bool, no fixed shape           shapes [3] and [2, 2]; every 9th row
//                                      undefined
// Densities vary by row, from no true element to all of them.
std::filesystem::path make_bool_table(const std::filesystem::path& dir, std::uint64_t rows) {
    auto tiled = [](std::string name, std::vector<std::int64_t> shape, std::vector<std::int64_t> tile) {
        ColumnDesc c = array_col(std::move(name), DataType::Bool, std::move(shape), 4, "TiledShapeStMan", "");
        c.data_manager_group = "G" + c.name;
        c.default_tile_shape = std::move(tile);
        return c;
    };
    const TableDesc desc = vornakel::test::desc_of({
        scalar_col("k", DataType::Int),
        scalar_col("d", DataType::Double),
        tiled("w", {4, 64}, {4, 64, 8}),
        tiled("cut", {5, 7}, {2, 3, 16}),
        tiled("odd", {3, 5}, {3, 5, 37}),
        array_col("var", DataType::Bool, std::nullopt, 0),
    });
    std::vector<std::vector<RecordValue>> values(6);
    std::uint64_t seed = 7;
    const auto bit = [&seed](std::uint64_t r) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Every 10th row none, every 10th all; else a density from the row.
        const std::uint64_t pick = r % 10;
        return pick == 0 ? false : (pick == 1 ? true : (seed >> 33) % 100 < pick * 11);
    };
    const auto cell = [&](std::uint64_t r, std::vector<std::uint32_t> shape) {
        std::uint64_t n = 1;
        for (const auto e : shape) n *= e;
        std::vector<bool> b(n);
        for (std::size_t e = 0; e < b.size(); ++e) b[e] = bit(r);
        return array_of(std::move(shape), std::move(b));
    };
    for (std::uint64_t r = 0; r < rows; ++r) {
        values[0].emplace_back(static_cast<std::int32_t>(r % 7));
        values[1].emplace_back(r % 13 == 0 ? NAN : static_cast<double>(r % 11) - 5.0);
        values[2].emplace_back(cell(r, {64, 4}));
        values[3].emplace_back(cell(r, {7, 5}));
        values[4].emplace_back(cell(r, {5, 3}));
        if (r % 9 == 4) values[5].emplace_back(array_of({}, std::vector<bool>{}));
        else values[5].emplace_back(cell(r, r % 2 ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{2, 2}));
    }
    table::create_table(dir, desc, values);
    return dir;
}

}  // namespace

TEST(TaqlBlockCondition, TiledBoolCellsAsTheirStoredBits) {
    vornakel::test::TempDir tmp;
    constexpr std::uint64_t rows = 5000;
    const std::vector<SourcePtr> tables{table_source(Table::open(make_bool_table(tmp / "t", rows)))};
    const TableSource& src = *tables[0];
    // The bits of any stretch of rows are those of the cells as read one by
    // one: stretches that start and end inside tiles and inside bytes.
    for (const char* name : {"w", "cut", "odd"}) {
        const std::size_t c = *src.column_index(name);
        for (const auto& [first, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                 {0, rows}, {0, 1}, {5, 3}, {36, 2}, {37, 75}, {4095, 905}, {rows - 1, 1}}) {
            SCOPED_TRACE(fmt::format("{} rows {} + {}", name, first, count));
            std::uint64_t elements = 0;
            std::vector<std::vector<bool>> want;
            for (std::uint64_t r = first; r < first + count; ++r) {
                const RecordValue v = src.getcell(c, r);
                want.push_back(std::get<std::vector<bool>>(v.if_<ArrayValue>()->data));
                elements = want.back().size();
            }
            // Room for one more cell, all ones: no cell's bits may reach it.
            std::vector<std::uint8_t> bits(((count + 1) * elements + 7) / 8, 0xff);
            ASSERT_TRUE(src.fill_bits(c, first, count, bits));
            for (std::uint64_t k = 0; k < count; ++k)
                for (std::uint64_t e = 0; e < elements; ++e) {
                    const std::uint64_t b = k * elements + e;
                    ASSERT_EQ(((bits[b / 8] >> (b % 8)) & 1) != 0, want[k][e]) << "row " << first + k << " element " << e;
                }
            for (std::uint64_t b = count * elements; b < bits.size() * 8; ++b)
                ASSERT_EQ((bits[b / 8] >> (b % 8)) & 1, 1) << "bit " << b << " past the last cell";
        }
    }
    // Cells of no fixed shape, and rows past the end, are not had as bits.
    std::vector<std::uint8_t> room(rows);
    EXPECT_FALSE(src.fill_bits(*src.column_index("var"), 0, 10, room));
    EXPECT_FALSE(src.fill_bits(*src.column_index("k"), 0, 10, room));
    EXPECT_FALSE(src.fill_bits(*src.column_index("w"), rows - 1, 2, room));

    // The conditions over them, and over scalars joined by AND and OR, give
    // the rows of the row evaluation, which reads each cell as a value.
    const char* kept[] = {
        "any(w)", "all(w)", "ntrue(w) > 128", "nfalse(w) = 256", "NOT any(w)",
        "any(cut)", "all(cut)", "ntrue(cut) >= 20", "nfalse(cut) < 3",
        "any(odd)", "all(odd)", "ntrue(odd) = 7", "nfalse(odd) > ntrue(odd)",
        "any(var)", "all(var)", "ntrue(var) = 2", "nfalse(var) > 0",
        // One column through its bits and its bytes in one condition.
        "ntrue(w OR w) = ntrue(w)", "any(w) AND ntrue(cut AND cut) > 10", "ntrue(odd) + ntrue(w) > 140",
        "any(w) OR all(cut)", "all(odd) AND NOT all(w)", "ntrue(var) < ntrue(odd) AND any(cut)",
        // Scalar conditions joined, with NaN in d.
        "k = 3 AND d > 0", "k = 3 AND d < 0 AND k != 2", "(k = 1 OR k = 2) AND NOT (d > 2)",
        "k >= 2 AND d = d", "d != d OR k = 6", "k = 4 AND ntrue(w) > 100",
    };
    for (const char* where : kept) {
        const std::string q = std::string("SELECT rowid FROM $1 WHERE ") + where;
        const std::string got = both_ways(q, tables);
        EXPECT_TRUE(got.starts_with("rowid=[")) << q << ": " << got;
        EXPECT_NE(got, "rowid=[]") << q;
    }
}
