// Statement entry, COUNT, CALC and SHOW, and row evaluation through CALC.

#include "core/taql/execute.hpp"
#include "core/taql/statements.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;

using TaqlStatements = SmallTableTest;

// Checks what the entry point does before any statement runs. Text that does not begin with a
// word, such as "(SELECT" or "1 + 2", is reported as an empty query, while an unknown first word
// is answered with "expected SELECT". One closing semicolon is accepted and a second is a trailing
// token. GROUP BY written as two words is left over after the query too; the grammar's word is
// GROUPBY, as used in QueriesOverRealFiles.
TEST_F(TaqlStatements, Entry) {
    check({
        {"", "TaQL parse error: empty query"},
        {"   ", "TaQL parse error: empty query"},
        {"(SELECT * FROM $1)", "TaQL parse error: empty query"},
        {"1 + 2", "TaQL parse error: empty query"},
        {"select x from $1 limit 1", "x=[2]"},
        {"SELECT x FROM $1 LIMIT 1;", "x=[2]"},
        {"SELECT x FROM $1;;", "TaQL parse error: trailing tokens after query: [Op(\";\")]"},
        {"SELECT * FROM $1 GROUP BY a",
         "TaQL parse error: trailing tokens after query: [Ident(\"GROUP\"), Ident(\"BY\"), Ident(\"a\")]"},
        {"UPDATEX a", "TaQL parse error: expected SELECT, found UPDATEX"},
        {"FOO bar", "TaQL parse error: expected SELECT, found FOO"},
        {"DROP TABLE x", "TaQL parse error: expected SELECT, found DROP"},
        {"Count x FROM $1", "count=[6]"},
        {"SELECT x FROM $2", "table $N references an out-of-range table (got 2)"},
    }, tables());
    // With an empty table list even $1 is out of range, and the message carries the number as
    // written in the statement.
    EXPECT_EQ(outcome("SELECT x FROM $1 LIMIT 1", {}), "table $N references an out-of-range table (got 1)");
    // The single-table entry knows only $1.
    try {
        (void)execute("CALC x FROM $2", src_);
        // Without this line a call that returned normally would pass unnoticed, because the only
        // expectation sits in the catch block.
        ADD_FAILURE() << "no error";
    } catch (const TaqlError& e) {
        EXPECT_EQ(e.message(), "table $N references an out-of-range table (got 2)");
    }
}

// Pins the list of paths read from the statement text alone; no table is made for this test. Paths
// come in the order they are written, without their quotes, and include the INTO target and tables
// inside subqueries: the DELETE case gives "a/b.tab" and then "c d". $N references are left out,
// so "one, 'two', $1" yields two entries. Text that is incomplete or has an unclosed quote yields
// an empty list instead of an exception.
TEST(TaqlStatementTables, PathsNamedWhereverATableStands) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"UPDATE '/d/t.ms' SET x = 1", {"/d/t.ms"}},
        {"DELETE FROM a/b.tab/ WHERE x IN [SELECT x FROM 'c d' WHERE y]", {"a/b.tab", "c d"}},
        {"SELECT x INTO out FROM $1 WHERE x > 1", {"out"}},
        {"ALTER TABLE t ADD COLUMN e INT", {"t"}},
        {"DROPTABLE one, 'two', $1", {"one", "two"}},
        {"INSERT INTO $2 SELECT * FROM $1", {}},
        {"SELECT FROM", {}},
        {"UPDATE 'unclosed", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(table_paths_named(text), want) << text;
}

TEST_F(TaqlStatements, CountCalcShow) {
    // COUNT counts the rows that pass WHERE: x holds 2, 1, 2, 3, 1, 5, so x > 2 leaves 2 rows.
    // LIMIT 3 does not lower the count from 6. An error while testing a row ends the statement
    // rather than dropping the row: 1/(x-1) divides by zero where x is 1. CALC takes its column
    // values from row 0, hence x=2 and s="b". SHOW and HELP fall back to the general help text for
    // words they do not act on, such as "me" or FUNCTIONS.
    check({
        {"COUNT FROM $1", "count=[6]"},
        {"COUNT * FROM $1", "count=[6]"},
        {"COUNT x, y FROM $1", "count=[6]"},
        {"count from $1 where x > 2", "count=[2]"},
        {"COUNT FROM $1 WHERE nosuch > 0", "attribute `nosuch` of table does not exist"},
        {"COUNT FROM $1 WHERE 1/(x-1) >= 0", "TaQL error: division by zero"},
        {"COUNT FROM $1 LIMIT 3", "count=[6]"},
        {"COUNT", "TaQL parse error: expected FROM after COUNT"},
        {"COUNT * $1", "TaQL parse error: expected FROM, found $1"},
        {"CALC 1+2, pi() FROM $1", "col0=[3] | col1=[3.141592653589793]"},
        {"CALC 1+2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
        {"CALC 1+2 WHERE", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
        {"CALC x, c, s FROM $1", "col0=[2] | col1=[{\"shape\":[2],\"array\":[0,0]}] | col2=[\"b\"]"},
        {"CALC x FROM $3", "table $N references an out-of-range table (got 3)"},
        {"SHOW", std::string("help=[\"") + std::string(help_text) + "\"]"},
        {"HELP me", std::string("help=[\"") + std::string(help_text) + "\"]"},
        {"SHOW FUNCTIONS", std::string("help=[\"") + std::string(help_text) + "\"]"},
        {"HELP TABLE $1",
         "name=[\"x\",\"y\",\"s\",\"flag\",\"c\",\"v\"] | "
         "datatype=[\"int\",\"double\",\"string\",\"boolean\",\"complex\",\"double\"] | ndim=[-1,-1,-1,-1,-1,1] | "
         "shape=[\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"[2]\"] | comment=[\"\",\"\",\"\",\"\",\"\",\"\"]"},
    }, tables());
    // The SHOW cases above build their expected text from help_text itself, so they would still
    // pass if it were edited. This length makes such an edit visible, and has to be updated along
    // with the text.
    EXPECT_EQ(help_text.size(), 167u);
}

// Operators and functions are tried on constants and on row 0 of the small table, where x=2,
// s="b", flag is true and v=[0,0]. Error texts are compared in full, including the debug form of
// the offending value, so a change to either the wording or that form shows up here.
TEST_F(TaqlStatements, RowEvaluation) {
    // Integer division rounds down but % takes the sign of the left operand, so the two do not
    // recombine: -7/2 is -4 and -7%2 is -1. AND evaluates its right side even after a false left
    // one, so 0 AND 1/0 fails. A malformed regex matches nothing, making ~ false and !~ true. For
    // the two-element v, indexes from -2 to 1 are accepted and 2 and -3 are errors. The smallest
    // integer is written as -9223372036854775807-1 because the tokenizer rejects the digits
    // 9223372036854775808.
    check({
        {"CALC 7/2, -7/2, -7%2, 7%-2, 7/2.0, 5.5%2, true+1 FROM $1",
         "col0=[3] | col1=[-4] | col2=[-1] | col3=[1] | col4=[3.5] | col5=[1.5] | col6=[2]"},
        {"CALC 1/0 FROM $1", "TaQL error: division by zero"},
        {"CALC 5%0 FROM $1", "TaQL error: division by zero"},
        {"CALC 1/0.0 FROM $1", "col0=[inf]"},
        // The one quotient that does not fit wraps, and so do + - *.
        {"CALC (-9223372036854775807-1)/-1, (-9223372036854775807-1)%-1, 9223372036854775807+1, "
         "-(-9223372036854775807-1), 4611686018427387904*4 FROM $1",
         "col0=[-9223372036854775808] | col1=[0] | col2=[-9223372036854775808] | col3=[-9223372036854775808] | "
         "col4=[0]"},
        {"CALC 'a' + 'b' FROM $1", "TaQL error: not numeric: Str(\"a\")"},
        {"CALC 1 + 'b' FROM $1", "TaQL error: cannot apply + to Int and Str"},
        {"CALC 0 AND 1/0 FROM $1", "TaQL error: division by zero"},
        {"CALC -flag FROM $1", "TaQL error: cannot negate Bool(true)"},
        {"CALC 5 LIKE '5', 'abc' ~ 'b', 'abc' ~ '(', 'abc' !~ '(', 'ABC' ILIKE 'a%', s NOT LIKE 'b' FROM $1",
         "col0=[true] | col1=[true] | col2=[false] | col3=[true] | col4=[true] | col5=[false]"},
        {"CALC 'abc' LIKE 1 FROM $1", "TaQL error: LIKE pattern must be a string, got Int(1)"},
        {"CALC 'abc' ~ 1 FROM $1", "TaQL error: ~ needs a regex/pattern/sqlpattern on the right, got Int(1)"},
        {"CALC 2 IN (1, 2.0), 2.5 IN (1, 2), 2 IN (), 2 NOT IN () FROM $1",
         "col0=[true] | col1=[false] | col2=[false] | col3=[true]"},
        {"CALC x IN (1, 2), flag = FALSE, flag = TRUE, flag IN (1), flag = 2 FROM $1",
         "col0=[true] | col1=[false] | col2=[true] | col3=[true] | col4=[false]"},
        {"CALC v[0], v[-1], v[1.9], v[-2] FROM $1 ", "col0=[0] | col1=[0] | col2=[0] | col3=[0]"},
        {"CALC v[2] FROM $1", "TaQL error: array index 2 is out of range for an array of length 2"},
        {"CALC v[-3] FROM $1", "TaQL error: array index -3 is out of range for an array of length 2"},
        {"CALC s[0] FROM $1", "TaQL error: cannot index Str(\"b\") with [0]"},
        {"CALC v['a'] FROM $1", "TaQL error: array index must be an integer, found Str(\"a\")"},
        {"CALC rowid, ROWID(), ROWNR(), ROWNUMBER() FROM $1", "col0=[0] | col1=[0] | col2=[0] | col3=[0]"},
        {"CALC ISCOLUMN(x), ISCOLUMN('x'), ISCOLUMN(X), ISKEYWORD(k_int), ISKEYWORD('nope') FROM $1",
         "col0=[true] | col1=[true] | col2=[false] | col3=[true] | col4=[false]"},
        {"CALC ISCOLUMN(lower('x')) FROM $1", "TaQL error: ISCOLUMN expects a name argument"},
        {"CALC iscolumn() FROM $1", "TaQL error: iscolumn expects a name argument"},
        {"CALC GSUM(x) FROM $1", "unknown column or function: GSUM"},
        {"CALC X FROM $1", "attribute `X` of table does not exist"},
    }, tables());
}

// Reference tables written by another implementation.
TEST(TaqlReferenceTables, QueriesOverRealFiles) {
    VORNAKEL_REQUIRE_FIXTURES(fx);
    const std::vector<SourcePtr> scalars{table_source(Table::open(fx / "ssm_scalars.tab"))};
    // ORDERBY runs before LIMIT, and rowid stays the row's number in the table: the three smallest
    // u32 values sit in rows 9, 8 and 7. Scalar columns report ndim 0 here, whereas those of the
    // table made by make_small_table report -1.
    check({
        {"SELECT i16, s FROM $1 WHERE i16 < -100", "i16=[-300,-229,-158] | s=[\"0\",\"x1\",\"ωmega2\"]"},
        {"COUNT FROM $1 WHERE b", "count=[4]"},
        {"SELECT rowid FROM $1 ORDERBY u32 LIMIT 3", "rowid=[9,8,7]"},
        {"CALC c64 FROM $1 ", "col0=[{\"shape\":[2],\"array\":[0,0]}]"},
        {"SHOW TABLE $1",
         "name=[\"b\",\"u8\",\"i16\",\"i32\",\"u32\",\"i64\",\"f32\",\"f64\",\"c64\",\"c128\",\"s\"] | "
         "datatype=[\"boolean\",\"uchar\",\"short\",\"int\",\"uint\",\"int64\",\"float\",\"double\",\"complex\","
         "\"dcomplex\",\"string\"] | ndim=[0,0,0,0,0,0,0,0,0,0,0] | "
         "shape=[\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\",\"scalar\","
         "\"scalar\",\"scalar\"] | comment=[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"]"},
    }, scalars);
    std::vector<std::string> touched;
    // Calls execute_into directly because outcome returns only text, and the checks below need the
    // typed cell and the keywords of the result table.
    const auto r = execute_into("SELECT c64 FROM $1 LIMIT 2", scalars, touched);
    const auto& t = std::get<TaqlResult::Query>(r.v).table;
    EXPECT_EQ(debug_value(t.columns[0][1]), "Complex(1.0, -2.0)");
    // The table reference must come out as the full path below the source table's directory, not
    // as a bare "SUB".
    EXPECT_EQ(t.source_keywords.get("SUB")->as<vornakel::TableRef>().path, (fx / "ssm_scalars.tab" / "SUB").string());

    const std::vector<SourcePtr> ms{table_source(Table::open(fx / "small.ms"))};
    // The gcount() column is named col0 although it stands second, so the generated number does
    // not follow the position in the select list. Filtering and sorting leave rowid as the source
    // row number, here 29 and 26.
    check({
        {"SELECT ANTENNA1, gcount() FROM $1 GROUPBY ANTENNA1", "ANTENNA1=[0,1,2] | col0=[10,10,10]"},
        {"COUNT FROM $1 WHERE ANTENNA1 = 1", "count=[10]"},
        {"SELECT rowid FROM $1 WHERE ANTENNA1 = 2 ORDERBY TIME DESC LIMIT 2", "rowid=[29,26]"},
    }, ms);

    // A saved reference table numbers its own rows.
    vornakel::test::TempDir tmp;
    // Both trees keep their names and stay side by side, so a relative path from one to the other
    // leads to the copy.
    vornakel::test::copy_tree(fx / "ref_sorted.tab", tmp / "ref_sorted.tab");
    vornakel::test::copy_tree(fx / "ssm_scalars.tab", tmp / "ssm_scalars.tab");
    const auto ref = Table::open(tmp / "ref_sorted.tab");
    const std::vector<SourcePtr> refs{table_source(ref)};
    const std::string all = outcome("SELECT rowid FROM $1", refs);
    std::string want = "rowid=[";
    // Builds the plain sequence from 0 to nrows-1, for example "0,1,2" for three rows. Row numbers
    // taken from the table behind the reference would not be expected to match it.
    for (std::uint64_t i = 0; i < ref->nrows(); ++i) want += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(all, want + "]");
}

// Projected columns keep every stored cell as the table reads it, through
// whichever storage manager and byte order, in any row order.
TEST(TaqlReferenceTables, ProjectionKeepsStoredCells) {
    VORNAKEL_REQUIRE_FIXTURES(fx);
    for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab", "ism_scalars.tab", "tiledcolumnstman.tab"}) {
        // Adds the table's name to a failure, since the column name printed by the check below
        // does not tell which table it came from.
        SCOPED_TRACE(name);
        const auto table = Table::open(fx / name);
        const std::vector<SourcePtr> tables{table_source(table)};
        const std::uint64_t n = table->nrows();
        for (std::size_t c = 0; c < table->desc().columns.size(); ++c) {
            const std::string& col = table->desc().columns[c].name;
            std::vector<RecordValue> want;
            try {
                // Reads the cells from the last row to the first, so want[0] is row n-1, the order
                // that ORDERBY rowid DESC gives. The two must change together.
                for (std::uint64_t i = 0; i < n; ++i) want.push_back(table->getcell(c, n - 1 - i));
            } catch (const Error&) {
                // One unreadable cell skips the whole column. Only getcell is inside the try, so
                // an error thrown by the query itself still fails the test.
                continue;  // cells the table cannot give
            }
            std::vector<std::string> touched;
            const auto r = execute_into("SELECT " + col + " FROM $1 ORDERBY rowid DESC", tables, touched);
            // Compares the cell values themselves, not their JSON text as check does.
            EXPECT_EQ(std::get<TaqlResult::Query>(r.v).table.columns.at(0), want) << col;
        }
    }
}
