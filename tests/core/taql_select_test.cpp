// SELECT over rows and groups, ordering, subqueries and the row-number path.

#include "core/taql/ordering.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;

using TaqlSelectRun = SmallTableTest;

TEST_F(TaqlSelectRun, ProjectionNamesAndCells) {
    check({
        {"SELECT x, y+1, x*2 AS z, 3 FROM $1 LIMIT 2", "x=[2,1] | col0=[1.5,2.5] | z=[4,2] | col1=[3,3]"},
        {"SELECT x, y+1, x*2 AS z, 3 FROM $1 GROUPBY flag", "x=[2,1] | col0=[1.5,2.5] | z=[4,2] | col1=[3,3]"},
        {"SELECT rowid, ROWID() FROM $1 WHERE x = 1", "rowid=[1,4] | col0=[1,4]"},
        {"SELECT x, x FROM $1 LIMIT 1", "x=[2] | x=[2]"},
        // A condition that cannot be evaluated on a row's values drops the
        // row; a name that is no column fails, with rows or without.
        {"SELECT x FROM $1 WHERE nosuch > 0", "attribute `nosuch` of table does not exist"},
        {"SELECT nosuch FROM $1", "attribute `nosuch` of table does not exist"},
        {"SELECT nosuch FROM $1 WHERE x > 100", "attribute `nosuch` of table does not exist"},
        {"SELECT nosuch + 1 FROM $1 WHERE x > 100", "attribute `nosuch` of table does not exist"},
        {"SELECT x FROM $2", "table $N references an out-of-range table (got 2)"},
        {"SELECT 1/0 FROM $1", "TaQL error: division by zero"},
        {"SELECT x FROM $1 WHERE 1/(x-1) > 0", "TaQL error: division by zero"},
    }, tables());
    // Raw cells keep their stored type; computed ones are converted values.
    std::vector<std::string> touched;
    const auto r = execute_into("SELECT c, iif(x > 0, c, c), v, x, x+0 FROM $1 LIMIT 2", tables(), touched);
    const auto& t = std::get<TaqlResult::Query>(r.v).table;
    EXPECT_EQ(debug_value(t.columns[0][1]), "Complex(1.0, -1.0)");
    EXPECT_EQ(t.columns[1][1].kind(), RecordValue::Kind::Array);
    EXPECT_EQ(t.columns[2][1].as<ArrayValue>().shape, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(t.columns[3][1].kind(), RecordValue::Kind::Int);
    EXPECT_EQ(t.columns[4][1].kind(), RecordValue::Kind::Int64);
    EXPECT_TRUE(touched.empty());
}

TEST_F(TaqlSelectRun, OrderOffsetLimitUnique) {
    check({
        {"SELECT rowid FROM $1 ORDERBY x", "rowid=[1,4,0,2,3,5]"},
        {"SELECT rowid FROM $1 ORDERBY x DESC", "rowid=[5,3,2,0,4,1]"},
        // An equal DESC key hands on to the next key.
        {"SELECT rowid FROM $1 ORDERBY x DESC, y DESC", "rowid=[5,3,0,2,4,1]"},
        {"SELECT rowid FROM $1 ORDERBY x, y DESC", "rowid=[4,1,0,2,3,5]"},
        {"SELECT rowid FROM $1 ORDER BY s", "rowid=[5,1,4,0,2,3]"},
        {"SELECT rowid FROM $1 ORDERBY 1/(x-1)", "TaQL error: division by zero"},
        {"SELECT rowid FROM $1 OFFSET 2 LIMIT 3", "rowid=[2,3,4]"},
        {"SELECT rowid FROM $1 LIMIT 0", "rowid=[]"},
        {"SELECT rowid FROM $1 OFFSET 10", "rowid=[]"},
        // Duplicates go after the limit.
        {"SELECT UNIQUE x FROM $1 LIMIT 3", "x=[2,1]"},
        {"SELECT UNIQUE x, flag FROM $1", "x=[2,1,3,5] | flag=[true,false,false,true]"},
        {"SELECT UNIQUE s FROM $1 GROUPBY s", "s=[\"b\",\"a\",\"c\",\"B\"]"},
        {"SELECT x FROM $1 HAVING x > 2", "x=[2,1,2,3,1,5]"},
    }, tables());
}

TEST_F(TaqlSelectRun, BoolComparesWithNumbersByValue) {
    check({
        {"SELECT rowid FROM $1 WHERE flag = FALSE", "rowid=[1,3,4]"},
        {"SELECT rowid FROM $1 WHERE flag = 1", "rowid=[0,2,5]"},
        {"SELECT rowid FROM $1 WHERE flag IN (0)", "rowid=[1,3,4]"},
        {"SELECT rowid FROM $1 WHERE flag", "rowid=[0,2,5]"},
        {"SELECT rowid FROM $1 ORDERBY flag, x", "rowid=[1,4,3,0,2,5]"},
    }, tables());
}

TEST_F(TaqlSelectRun, GroupsHavingAndAggregates) {
    check({
        {"SELECT s, gcount() FROM $1 GROUPBY s", "s=[\"b\",\"a\",\"c\",\"B\"] | col0=[2,2,1,1]"},
        {"SELECT s FROM $1 GROUPBY s ORDERBY gcount() DESC", "s=[\"a\",\"b\",\"B\",\"c\"]"},
        {"SELECT s FROM $1 GROUPBY s ORDERBY gcount() DESC, s", "s=[\"a\",\"b\",\"B\",\"c\"]"},
        {"SELECT s FROM $1 GROUPBY s ORDERBY gcount(), s DESC", "s=[\"c\",\"B\",\"b\",\"a\"]"},
        {"SELECT s FROM $1 GROUPBY s HAVING gcount() > 1", "s=[\"b\",\"a\"]"},
        {"SELECT s FROM $1 GROUPBY s HAVING 1/(gcount()-1) > 0", "TaQL error: division by zero"},
        {"SELECT s FROM $1 GROUPBY s OFFSET 1 LIMIT 2", "s=[\"a\",\"c\"]"},
        {"SELECT x, gcount() FROM $1 WHERE x < 3 GROUPBY x", "x=[2,1] | col0=[2,2]"},
        {"SELECT flag, gsum(x), gavg(x), gmedian(x), gfractile(x, 1.0), gmin(y), growid(), gntrue(flag), "
         "gaggr(s), gfirst(s), glast(s), rowid() FROM $1 GROUPBY flag",
         "flag=[true,false] | col0=[9,5] | col1=[3,1.6666666666666667] | col2=[2,1] | col3=[5,3] | col4=[-2,1.5] | "
         "col5=[{\"shape\":[3],\"array\":[0,2,5]},{\"shape\":[3],\"array\":[1,3,4]}] | col6=[3,0] | "
         "col7=[{\"shape\":[3],\"array\":[\"b\",\"b\",\"B\"]},{\"shape\":[3],\"array\":[\"a\",\"c\",\"a\"]}] | "
         "col8=[\"b\",\"a\"] | col9=[\"B\",\"a\"] | col10=[0,1]"},
        {"SELECT gsum(v), gmax(v), gany(v), gntrue(v) FROM $1 GROUPBY flag",
         "col0=[77,88] | col1=[50,40] | col2=[true,true] | col3=[4,6]"},
        {"SELECT sqrt(gsum(x)) FROM $1 GROUPBY flag", "col0=[3,2.23606797749979]"},
        // A bare column over one row keeps its cell; over several it is a value.
        {"SELECT c FROM $1 GROUPBY s", "c=[{\"shape\":[2],\"array\":[0,0]},{\"shape\":[2],\"array\":[1,-1]},[3, -3],[5, -5]]"},
        {"SELECT rowid FROM $1 GROUPBY flag", "TaQL error: rowid is only available as rowid()"},
        {"SELECT gsum(s) FROM $1 GROUPBY flag", "TaQL error: GSUM on non-number Str(\"b\")"},
        {"SELECT gsum(x+1) FROM $1 GROUPBY flag",
         "TaQL error: GSUM expects a column name, got Binary(Add, Name(\"x\"), Int(1))"},
        {"SELECT gaggr(1) FROM $1 GROUPBY flag", "TaQL error: GAGGR expects a column name, got Int(1)"},
        {"SELECT gsum() FROM $1 GROUPBY flag", "TaQL error: GSUM expects a column name argument"},
        {"SELECT gfractile(x, 2) FROM $1 GROUPBY flag", "TaQL error: GFRACTILE fraction 2.0 lies past the last value"},
        {"SELECT gsum(x) FROM $1", "unknown column or function: GSUM"},
        {"SELECT s FROM $1 GROUPBY 1/(x-1)", "TaQL error: division by zero"},
    }, tables());
}

TEST_F(TaqlSelectRun, Subqueries) {
    check({
        // IN a subquery compares with its first column's values.
        {"SELECT rowid FROM $1 WHERE x IN ([SELECT x FROM $1 WHERE s = 'a'])", "rowid=[1,4]"},
        {"SELECT rowid FROM $1 WHERE x IN ([SELECT x FROM $1 WHERE s = 'c'])", "rowid=[3]"},
        {"SELECT rowid FROM $1 WHERE x NOT IN ([SELECT x FROM $1 WHERE x > 1])", "rowid=[1,4]"},
        {"SELECT [SELECT y FROM $1 ORDERBY y][0] FROM $1 LIMIT 1", "col0=[-2]"},
        {"SELECT [SELECT y FROM $1][9] FROM $1 LIMIT 1",
         "TaQL error: subquery row index 9 is out of range for a result of length 6"},
        {"SELECT [SELECT y FROM $1][-1] FROM $1 LIMIT 1",
         "TaQL error: subquery row index -1 is out of range for a result of length 6"},
        {"SELECT [SELECT y FROM $1 WHERE y > 100] = [SELECT x FROM $1 LIMIT 0] FROM $1 LIMIT 1", "col0=[true]"},
    }, tables());
}

TEST_F(TaqlSelectRun, SourceKeywordsResolveSubtables) {
    std::vector<std::string> touched;
    const auto r = execute_into("SELECT x FROM $1 LIMIT 0", tables(), touched);
    const auto& kw = std::get<TaqlResult::Query>(r.v).table.source_keywords;
    const std::string sub = (src_->dir() / "SUB").string();
    ASSERT_NE(kw.get("SUB"), nullptr);
    EXPECT_EQ(kw.get("SUB")->as<vornakel::TableRef>().path, sub);
    EXPECT_EQ(kw.get("rec")->as<TableRecord>().get("inner")->as<vornakel::TableRef>().path, sub);
    EXPECT_EQ(kw.get("k_int")->as<std::int32_t>(), 42);
}

TEST_F(TaqlSelectRun, FromPath) {
    const std::string path = "'" + src_->name() + "'";
    check({
        {"SELECT x FROM " + path + " LIMIT 2", "x=[2,1]"},
        {"SELECT x FROM " + path + " WHERE x IN ([SELECT x FROM " + path + " WHERE s = 'c'])", "x=[3]"},
    }, {});
    const std::string missing = outcome("SELECT x FROM /nonexistent/t", {});
    EXPECT_EQ(missing.rfind("TaQL error: cannot open table /nonexistent/t: ", 0), 0u) << missing;
}

// A reference table keeps its row list as long as it lives: a LIMIT or an
// OFFSET that keeps a few rows leaves no room for the whole table behind.
TEST_F(TaqlSelectRun, RowListsOfReferenceSelectionsHoldTheirOwnRows) {
    const std::uint64_t n = src_->nrows();
    ASSERT_GE(n, 4u);
    const std::string statements[] = {"SELECT * FROM $1 LIMIT 1", "SELECT * FROM $1 OFFSET " + std::to_string(n - 1),
                                      "SELECT * FROM $1 WHERE x >= 0 LIMIT 1"};
    for (const std::string& sql : statements) {
        SCOPED_TRACE(sql);
        EvalCtx ctx = row_ctx(src_, std::vector<SourcePtr>{src_});
        Parser p(tokenize(sql));
        const std::vector<std::uint64_t> rows = select_row_order(ctx, p.parse_select());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_LT(rows.capacity(), 2u);
    }
}

TEST_F(TaqlSelectRun, RowNumberPathOverAReferenceTable) {
    // Rows 5, 3, 1 of the table; the view numbers them 0, 1, 2.
    const SourcePtr view = table_source(reference_view(core_table_of(*src_), {5, 3, 1}));
    EvalCtx ctx = row_ctx(view, std::vector<SourcePtr>{view});
    Parser p(tokenize("SELECT * FROM $1 WHERE x > 1 ORDERBY x"));
    const Select sel = p.parse_select();
    EXPECT_EQ(execute_row_order(select_rows(ctx, sel)), (std::vector<std::uint64_t>{1, 0}));
    // Negative clauses clamp: OFFSET drops nothing, LIMIT keeps nothing.
    Select clamped = sel;
    clamped.offset = -3;
    EXPECT_EQ(select_rows(ctx, clamped), (RowList{1, 0}));
    clamped.limit = -1;
    EXPECT_TRUE(select_rows(ctx, clamped).empty());
    const std::vector<SourcePtr> one{view};
    check({
        {"SELECT rowid, x FROM $1", "rowid=[0,1,2] | x=[5,3,1]"},
        {"SELECT rowid(), x FROM $1 GROUPBY x", "col0=[0,1,2] | x=[5,3,1]"},
        {"COUNT FROM $1", "count=[3]"},
    }, one);
    // A view of a view reads through one row map over the first table.
    const auto twice = reference_view(core_table_of(*view), {2, 0});
    ASSERT_TRUE(twice->view());
    EXPECT_EQ(twice->view()->source, core_table_of(*src_));
    EXPECT_EQ(twice->view()->rows, (std::vector<std::uint64_t>{1, 5}));
}

TEST_F(TaqlSelectRun, IdentityProjection) {
    const auto& cols = src_->desc().columns;
    for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
             {"SELECT * FROM $1", true},
             {"SELECT x, y, s, flag, c, v FROM $1", true},
             {"SELECT x, y, s, flag, v, c FROM $1", false},
             {"SELECT x, y, s, flag, c FROM $1", false},
             {"SELECT x, y, s, flag, c, v AS v FROM $1", false},
             {"SELECT X, y, s, flag, c, v FROM $1", false},
         }) {
        Parser p(tokenize(text));
        EXPECT_EQ(identity_projection(p.parse_select(), cols), want) << text;
    }
}

// The batch WHERE, the number-only keys and groupings give what the general
// evaluation gives, NaN, negative zero and mixed literals included.
TEST(TaqlFastPaths, AgreeWithGeneralEvaluation) {
    vornakel::test::TempDir tmp;
    using vornakel::test::scalar_col;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("i", DataType::Int), scalar_col("d", DataType::Double), scalar_col("b", DataType::Bool),
         scalar_col("u", DataType::UChar), scalar_col("f", DataType::Float)});
    std::vector<std::vector<RecordValue>> values(5);
    std::uint64_t seed = 12345;
    for (int r = 0; r < 9000; ++r) {  // over two stretches of the batch evaluation
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto k = static_cast<std::int32_t>((seed >> 33) % 11) - 5;
        const double d = k == 4 ? std::nan("") : (k == -5 ? -0.0 : k * 0.5);
        values[0].emplace_back(k);
        values[1].emplace_back(d);
        values[2].emplace_back(k > 0);
        values[3].emplace_back(static_cast<std::uint8_t>(k + 5));
        values[4].emplace_back(static_cast<float>(d));
    }
    table::create_table(tmp / "t", desc, values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    for (const char* q : {
             "SELECT rowid FROM $1 WHERE i = 2",      "SELECT rowid FROM $1 WHERE i < -1.5",
             "SELECT rowid FROM $1 WHERE 2 > i",      "SELECT rowid FROM $1 WHERE i != -3",
             "SELECT rowid FROM $1 WHERE d = 0",      "SELECT rowid FROM $1 WHERE d >= 1",
             "SELECT rowid FROM $1 WHERE d <= -0.0",  "SELECT rowid FROM $1 WHERE d != 1.5",
             "SELECT rowid FROM $1 WHERE b = 0",      "SELECT rowid FROM $1 WHERE u > 7",
             "SELECT rowid FROM $1 WHERE f < 1",      "SELECT rowid FROM $1 WHERE i = 9223372036854775807",
             "SELECT rowid FROM $1 WHERE rowid() % 100 = 7",
             "SELECT rowid FROM $1 WHERE rownr() * 3 - i >= 20",
             "SELECT rowid FROM $1 WHERE i % -3 = -1",  "SELECT rowid FROM $1 WHERE (i + 5) % 4 != 0",
             "SELECT rowid FROM $1 WHERE i % -1 = 0",   "SELECT rowid FROM $1 WHERE 10 - i * i < 2",
             "SELECT rowid FROM $1 WHERE i * 4611686018427387904 = 0",
             "SELECT rowid FROM $1 WHERE rowid() % 7 = 1.0",
             // Remainders of values that fit 32 bits by a multiplication: the
             // divisor's sign and size, values near and past 2^32.
             "SELECT rowid FROM $1 WHERE (i + 5) % -3 = 1", "SELECT rowid FROM $1 WHERE rowid() % 1 = 0",
             "SELECT rowid FROM $1 WHERE rowid() * 1431655 % 4294967295 < 2000000000",
             "SELECT rowid FROM $1 WHERE (rowid() + 4294964296) % 4294967291 < 1000",
             "SELECT rowid FROM $1 WHERE rowid() % 4294967296 = 7",
             "SELECT rowid FROM $1 WHERE rowid() % -7 = 3", "SELECT rowid FROM $1 WHERE rowid() % 9223372036854775807 < 9",
             // Rows counted out: a remainder past the divisor, a negative one,
             // the last row of the table, a divisor past the row count.
             "SELECT rowid FROM $1 WHERE rowid() % 7 = 7", "SELECT rowid FROM $1 WHERE rowid() % 7 = -1",
             "SELECT rowid FROM $1 WHERE rowid() % 1000 = 999", "SELECT rowid FROM $1 WHERE rownr() % -4 = 0",
             "SELECT rowid FROM $1 WHERE rowid() % 9223372036854775807 = 8999",
             "SELECT rowid FROM $1 WHERE rowid() % 4099 + i = 1","SELECT rowid FROM $1 WHERE rowid() % 1 != 0",
             "SELECT rowid FROM $1 WHERE (rowid() + 4294966296) % 65537 < 30000",
             "SELECT rowid FROM $1 ORDERBY i",        "SELECT rowid FROM $1 ORDERBY d DESC",
             "SELECT rowid FROM $1 ORDERBY f, i DESC", "SELECT rowid FROM $1 WHERE i > 0 ORDERBY d",
             "SELECT i, gcount(), gsum(d), gmin(u) FROM $1 GROUPBY i",
             "SELECT d, gcount(), growid() FROM $1 GROUPBY d",
             "SELECT b, gmedian(f) FROM $1 GROUPBY b ORDERBY gcount() DESC",
             // Several keys, ascending and descending, with ties, NaN and
             // -0; keys that take more than 64 bits together; computed keys
             // of Ints, of Ints and Floats, and of Ints too wide for a double.
             "SELECT rowid FROM $1 ORDERBY i, d DESC, b", "SELECT rowid FROM $1 ORDERBY b DESC, u, f",
             "SELECT rowid FROM $1 ORDERBY d, f",     "SELECT rowid FROM $1 ORDERBY u DESC, b DESC",
             "SELECT rowid FROM $1 ORDERBY i * 4611686018427387904, d, rowid() * 1000000007 DESC",
             "SELECT rowid FROM $1 ORDERBY iif(i > 0, i, d) DESC, b",
             "SELECT rowid FROM $1 ORDERBY iif(i > 0, i + 9007199254740993, d), u",
             "SELECT rowid FROM $1 WHERE i > 3 ORDERBY b, f DESC LIMIT 50 OFFSET 7",
             "SELECT i, gcount() FROM $1 GROUPBY i ORDERBY gsum(d), i DESC",
             // IN over a column of numbers, with literals and subqueries.
             "SELECT rowid FROM $1 WHERE i IN [1, 3, -5]", "SELECT rowid FROM $1 WHERE i NOT IN [1, 2.0, 3.5]",
             "SELECT rowid FROM $1 WHERE d IN [-0.0, 2, 1.5]", "SELECT rowid FROM $1 WHERE b IN [1]",
             "SELECT rowid FROM $1 WHERE f IN [0.5, 1]", "SELECT rowid FROM $1 WHERE u IN ([SELECT i FROM $1 WHERE i > 2])",
             "SELECT rowid FROM $1 WHERE i IN ([SELECT d FROM $1 WHERE d > 1])",
             "SELECT rowid FROM $1 WHERE d NOT IN ([SELECT i FROM $1 WHERE b])",
             "SELECT rowid FROM $1 WHERE i IN [9223372036854775807, -9223372036854775807]",
             "SELECT rowid FROM $1 WHERE rowid() IN ([SELECT rowid FROM $1 WHERE i = 2])",
         }) {
        const std::string fast = outcome(q, tables);
        std::string slow;
        {
            FastPathsOff off;
            slow = outcome(q, tables);
        }
        EXPECT_EQ(fast, slow) << q;
        EXPECT_EQ(fast.find("error"), std::string::npos) << q;
    }
    // A number against a text in the set is refused, both ways.
    const std::string mixed = "SELECT rowid FROM $1 WHERE i IN [1, 'a']";
    const std::string refused = outcome(mixed, tables);
    EXPECT_FALSE(refused.starts_with("rowid=")) << refused;
    {
        FastPathsOff off;
        EXPECT_EQ(outcome(mixed, tables), refused);
    }
    // A remainder by 0 fails on every row, both ways.
    const std::string by_zero = "SELECT rowid FROM $1 WHERE i % 0 = 0";
    EXPECT_EQ(outcome(by_zero, tables), "TaQL error: division by zero");
    FastPathsOff off;
    EXPECT_EQ(outcome(by_zero, tables), "TaQL error: division by zero");
}

TEST(TaqlOrdering, MergeSortIsStableForAnyComparator) {
    // A comparator that is not a strict weak order (a text and an array are
    // unordered against numbers).
    std::vector<TqValue> keys;
    for (double v : {3.0, 1.0, 2.0, 1.0, 0.0}) keys.push_back(TqValue::real(v));
    keys.insert(keys.begin() + 2, TqValue::arr({}));
    std::vector<SortKey> sk(1);
    sk[0].values = keys;
    const auto order = order_positions(sk, keys.size());
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(compare(TqValue::str("a"), TqValue::integer(1)), Cmp::Less);
    EXPECT_EQ(compare(TqValue::boolean(true), TqValue::integer(1)), Cmp::Equal);
    EXPECT_EQ(compare(TqValue::boolean(true), TqValue::integer(0)), Cmp::Greater);
    EXPECT_EQ(compare(TqValue::real(std::nan("")), TqValue::integer(1)), Cmp::Greater);
    EXPECT_EQ(compare(TqValue::integer((1LL << 53) + 1), TqValue::real(9007199254740992.0)), Cmp::Equal);
}

// Keys of plain numbers are sorted as their values would be: extreme
// integers, infinities, NaN and -0, ties, and every mix of directions.
TEST(TaqlOrdering, NumberKeysSortAsTheirValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> floats{-inf, -1e300, -2.5, -0.0, 0.0, 1e-310, 3.0, 1e300, inf, std::nan("")};
    const std::vector<std::int64_t> ints{std::numeric_limits<std::int64_t>::min(), -7, 0, 1, 2, 40,
                                         std::numeric_limits<std::int64_t>::max()};
    std::uint64_t seed = 99;
    auto next = [&seed](std::size_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((seed >> 33) % n);
    };
    constexpr std::size_t n = 3000;
    for (int directions = 0; directions < 8; ++directions) {
        std::vector<SortKey> typed(3), general(3);
        for (std::size_t k = 0; k < 3; ++k) {
            typed[k].desc = general[k].desc = (directions >> k) & 1;
            typed[k].kind = k == 1 ? SortKey::Kind::Floats : SortKey::Kind::Ints;
            for (std::size_t p = 0; p < n; ++p) {
                if (k == 1) {
                    const double v = floats[next(floats.size())];
                    typed[k].floats.push_back(v);
                    general[k].values.push_back(TqValue::real(v));
                } else {
                    const std::int64_t v = ints[next(ints.size())];
                    typed[k].ints.push_back(v);
                    general[k].values.push_back(TqValue::integer(v));
                }
            }
        }
        EXPECT_EQ(order_positions(typed, n), order_positions(general, n)) << directions;
        // The values, narrowed, sort the same way as well.
        for (auto& k : general) k.narrow();
        EXPECT_EQ(general[1].kind, SortKey::Kind::Floats);
        EXPECT_EQ(order_positions(general, n), order_positions(typed, n)) << directions;
    }
}

// ORDERBY over columns of numbers gives the rows in the order the general
// comparison of values gives them, whichever way the keys are packed:
// keys that fit one counting pass, several radix passes, more than the
// bits beside the row position, and more than 64 bits together; trailing
// keys that already ascend in the order of ties (left out of the sort),
// nearly ascend, descend, or are constant; ties, NaN, -0 and infinities;
// texts among the keys; keys of expressions; doubles whose steps are the
// least there are; a selection of the rows first, or all of them, or
// the first ones; a key that ascends in each stretch of the column's read
// but falls where one stretch meets the next.
TEST(TaqlOrdering, ColumnKeysSortAsTheGeneralComparison) {
    vornakel::test::TempDir tmp;
    using vornakel::test::scalar_col;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("a1", DataType::Int), scalar_col("a2", DataType::Int), scalar_col("t", DataType::Double),
         scalar_col("td", DataType::Double), scalar_col("w", DataType::Int64), scalar_col("g", DataType::Double),
         scalar_col("s", DataType::String), scalar_col("c", DataType::Int), scalar_col("m", DataType::Int),
         scalar_col("u", DataType::UChar), scalar_col("b", DataType::Bool), scalar_col("f", DataType::Float),
         scalar_col("k", DataType::Int), scalar_col("z", DataType::Double)});
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> specials{-inf, -1.5, -0.0, 0.0, 2.25, inf, std::nan(""), 1e300};
    const std::vector<std::string> texts{"b", "a", "B", "ab"};
    const double step = std::numeric_limits<double>::denorm_min();
    const std::vector<double> tiny{-3 * step, -step, -0.0, 0.0, step, 2 * step};
    constexpr int rows = 5000;
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    std::uint64_t seed = 777;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 11;
    };
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(static_cast<std::int32_t>(next() % 27));
        values[1].emplace_back(static_cast<std::int32_t>(next() % 28));
        values[2].emplace_back(4.9e9 + (r / 2) * 0.1);  // ascends, in pairs of ties
        values[3].emplace_back(-static_cast<double>(r / 3));
        values[4].emplace_back(static_cast<std::int64_t>(next() << 11 ^ next()));
        values[5].emplace_back(specials[next() % specials.size()]);
        values[6].emplace_back(texts[next() % texts.size()]);
        values[7].emplace_back(std::int32_t{7});
        values[8].emplace_back(static_cast<std::int32_t>(r == rows - 1 ? 3 : r));  // ascends but for the last row
        values[9].emplace_back(static_cast<std::uint8_t>(next() % 4));
        values[10].emplace_back(next() % 3 == 0);
        values[11].emplace_back(static_cast<float>(specials[next() % specials.size()]));
        values[12].emplace_back(static_cast<std::int32_t>(r % 4096));
        // Doubles a few steps either side of zero: keys of one counting
        // pass made of doubles, -0 among them.
        values[13].emplace_back(tiny[next() % tiny.size()]);
    }
    table::create_table(tmp / "t", desc, values);
    const std::vector<SourcePtr> tables{table_source(Table::open(tmp / "t"))};
    for (const char* keys : {
             "a1, a2, t", "a1, a2, t DESC", "a1 DESC, a2, t", "a1, a2 DESC, td", "a1, a2, td DESC",
             "t", "t DESC", "td", "td DESC", "c", "c DESC", "c, t", "a1, c, t", "a1, m", "m", "m DESC",
             "u, b DESC", "b, u, a1", "a1, a2, u, b, m",
             "w", "w DESC", "a1, w", "w, a1", "a1, w, a2, t", "w, w DESC, a1, t",
             "g", "g DESC", "g, a1", "a1, g DESC, t", "f, g, u", "f DESC, t DESC",
             "s, a1, t", "a1, s DESC", "g, s, t", "c, k", "k DESC, c", "c, k DESC",
             "z, a1", "a1, z, t", "z DESC, a2", "a1 + 1, z", "a2 * 2.0, a1",
         }) {
        for (const std::string where : {"", " WHERE a1 > 3", " WHERE u = 2 AND b", " WHERE rowid() < 4000"}) {
            const std::string q = "SELECT rowid FROM $1" + where + " ORDERBY " + keys;
            const std::string fast = outcome(q, tables);
            std::string general;
            {
                FastPathsOff off;
                general = outcome(q, tables);
            }
            EXPECT_EQ(fast, general) << q;
            EXPECT_TRUE(fast.starts_with("rowid=[")) << q << ": " << fast;
        }
    }
}

// Scalar columns of numbers read side by side, a stretch of rows of each in
// turn or a bucket of all of them at a time, hold what each read alone
// holds: columns of two StandardStMan files and of an IncrementalStMan,
// every stored width, a stretch cut short at the end (fewer rows than a
// read from the file takes); columns that are not of numbers are left out.
TEST(TaqlSource, NumericColumnsReadTogetherAsEachAlone) {
    vornakel::test::TempDir tmp;
    using vornakel::test::scalar_col;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("s16", DataType::Short), scalar_col("u16", DataType::UShort, "StandardStMan", "B"),
         scalar_col("u32", DataType::UInt), scalar_col("i64", DataType::Int64, "StandardStMan", "B"),
         scalar_col("d", DataType::Double), scalar_col("f", DataType::Float, "StandardStMan", "B"),
         scalar_col("ism", DataType::Int, "IncrementalStMan"), scalar_col("b", DataType::Bool),
         scalar_col("u8", DataType::UChar), scalar_col("s", DataType::String)});
    constexpr int rows = 16385;  // stretches of either read, and one row
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    std::uint64_t seed = 4242;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 11;
    };
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(static_cast<std::int16_t>(next()));
        values[1].emplace_back(static_cast<std::uint16_t>(next()));
        values[2].emplace_back(static_cast<std::uint32_t>(next()));
        values[3].emplace_back(static_cast<std::int64_t>(next() << 11 ^ next()));
        values[4].emplace_back(static_cast<double>(next() % 1000) / 8 - 60);
        values[5].emplace_back(static_cast<float>(next() % 1000) / 4);
        values[6].emplace_back(static_cast<std::int32_t>(r / 700));
        values[7].emplace_back(next() % 3 == 0);
        values[8].emplace_back(static_cast<std::uint8_t>(next()));
        values[9].emplace_back(std::to_string(next() % 9));
    }
    table::create_table(tmp / "t", desc, values);
    const SourcePtr source = table_source(Table::open(tmp / "t"));
    std::vector<std::size_t> columns(desc.columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = c;
    const auto together = source->numeric_columns(columns);
    ASSERT_EQ(together.size(), columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto alone = source->numeric_column(c);
        ASSERT_EQ(together[c].has_value(), alone.has_value()) << desc.columns[c].name;
        if (!alone) continue;
        EXPECT_EQ(together[c]->kind, alone->kind) << desc.columns[c].name;
        EXPECT_EQ(together[c]->ints, alone->ints) << desc.columns[c].name;
        EXPECT_EQ(together[c]->floats, alone->floats) << desc.columns[c].name;
        EXPECT_EQ(std::max(alone->ints.size(), alone->floats.size()), std::size_t{rows}) << desc.columns[c].name;
    }
    EXPECT_FALSE(together[9]);
    // Those of each StandardStMan alone, taken a bucket at a time.
    for (const auto& one : {std::vector<std::size_t>{0, 2, 4, 8}, std::vector<std::size_t>{1, 3, 5}}) {
        const auto bucketwise = source->numeric_columns(one);
        for (std::size_t j = 0; j < one.size(); ++j) {
            const auto alone = source->numeric_column(one[j]);
            ASSERT_TRUE(bucketwise[j] && alone) << desc.columns[one[j]].name;
            EXPECT_EQ(bucketwise[j]->ints, alone->ints) << desc.columns[one[j]].name;
            EXPECT_EQ(bucketwise[j]->floats, alone->floats) << desc.columns[one[j]].name;
            ASSERT_TRUE(bucketwise[j]->order) << desc.columns[one[j]].name;
            NumberOrder whole;
            if (alone->kind == NumericColumn::Kind::Float) whole.add(std::span<const double>(alone->floats));
            else whole.add(std::span<const std::int64_t>(alone->ints));
            EXPECT_EQ(bucketwise[j]->order->least, whole.least) << desc.columns[one[j]].name;
            EXPECT_EQ(bucketwise[j]->order->greatest, whole.greatest) << desc.columns[one[j]].name;
            EXPECT_EQ(bucketwise[j]->order->rising, whole.rising) << desc.columns[one[j]].name;
            EXPECT_EQ(bucketwise[j]->order->falling, whole.falling) << desc.columns[one[j]].name;
        }
    }
    // A sort over them, with a WHERE on one, as the general evaluation sorts.
    const std::vector<SourcePtr> tables{source};
    for (const char* q : {"SELECT rowid FROM $1 WHERE ism > 3 ORDERBY u16, s16 DESC, f",
                          "SELECT rowid FROM $1 WHERE 2 < d ORDERBY b, u8, i64",
                          "SELECT rowid FROM $1 WHERE u8 IN [1, 2, 3] ORDERBY s, ism DESC, d"}) {
        const std::string fast = outcome(q, tables);
        std::string general;
        {
            FastPathsOff off;
            general = outcome(q, tables);
        }
        EXPECT_EQ(fast, general) << q;
        EXPECT_TRUE(fast.starts_with("rowid=[")) << q << ": " << fast;
    }
}

TEST(TaqlPatternCache, ParsesEachPatternOnce) {
    PatternCache cache;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = "row" + std::to_string(i);
        EXPECT_EQ(cache.like(text, "row1%", false), text.starts_with("row1"));
        EXPECT_EQ(cache.regex(text, "^row[0-4]"), text[3] <= '4');
        EXPECT_FALSE(cache.regex(text, "("));
        EXPECT_EQ(cache.file(text, "row?"), text.size() == 4);
    }
    EXPECT_EQ(cache.size(), 4u);
    // Patterns made per row stay bounded and keep answering.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(cache.like("x" + std::to_string(i), "x" + std::to_string(i), true));
    EXPECT_LE(cache.size(), 4096u + 3u);
}
