// Statements over the tables casacore wrote, each with the rows it gives or
// its exact error: misspelt columns, texts against numbers, array cells and
// their shapes, complex arrays, group counts of flags, long chains of terms
// and table paths as scripts write them.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/taql/parser.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;
namespace fs = std::filesystem;

namespace {

// $1 ssm_scalars.tab (10 rows: b, u8, i16, i32, ..., c64, c128, s),
// $2 ssm_arrays.tab (fixf32 [3,4] holding r .. r+11, fixc64 [2,3] holding
// k + r i, vari32 of 1 .. 5 elements, fixbool [5]), $3 tiledshapestman.tab
// (DATA and FLAG [4,16] in rows 0-29 and [4,8] in rows 30-49, DATA's
// imaginary parts the row number), $4 small.ms (TIME 4800000000 + 10 r).
class TaqlOverCasacoreTables : public ::testing::Test {
protected:
    void SetUp() override {
        auto root = vornakel::test::reference_tables();
        if (!root) GTEST_SKIP() << "shared fixtures are absent";
        root_ = *root;
        for (const char* name : {"ssm_scalars.tab", "ssm_arrays.tab", "tiledshapestman.tab", "small.ms"})
            tables_.push_back(table_source(Table::open(root_ / name)));
    }

    fs::path root_;
    std::vector<SourcePtr> tables_;
};

const std::string nosuch = "attribute `NOSUCH` of table does not exist";

}  // namespace

TEST_F(TaqlOverCasacoreTables, AColumnTheTableLacksIsAnErrorWhereverItStands) {
    check({
        {"SELECT i32 FROM $1 WHERE NOSUCH > 1", nosuch},
        {"SELECT i32 FROM $1 WHERE i16 > 0 AND NOSUCH", nosuch},
        {"SELECT i32 FROM $1 ORDERBY NOSUCH", nosuch},
        // Also where no row is ever evaluated.
        {"SELECT i32 FROM $1 WHERE i16 > 1000 ORDERBY NOSUCH DESC", nosuch},
        {"SELECT NOSUCH FROM $1 WHERE FALSE", nosuch},
        {"SELECT gcount() FROM $1 GROUPBY NOSUCH", nosuch},
        {"SELECT gcount() FROM $1 GROUPBY b HAVING gmax(NOSUCH) > 0", nosuch},
        {"SELECT gcount() FROM $1 WHERE FALSE GROUPBY b HAVING NOSUCH", nosuch},
        {"SELECT gcount() FROM $1 GROUPBY b ORDERBY NOSUCH", nosuch},
        {"COUNT FROM $1 WHERE NOSUCH = 0", nosuch},
        {"CALC NOSUCH FROM $1", nosuch},
        {"SELECT i32 FROM $1 WHERE i16 IN ([SELECT NOSUCH FROM $2])", nosuch},
        {"SELECT i32 FROM $1 WHERE foo(i16) > 0", "unknown column or function: FOO"},
        // Names that are no columns by design.
        {"SELECT rowid() FROM $1 WHERE NOT iscolumn(NOSUCH) AND rowid < 2", "col0=[0,1]"},
        {"SELECT gcount(), growid()[0] FROM $1 GROUPBY b HAVING gcount() > 4", "col0=[6] | col1=[1]"},
        // A condition that fails on one row's values fails the statement.
        {"SELECT rowid() FROM $1 WHERE 74 / (u8 - 37) = 2", "TaQL error: division by zero"},
    }, tables_);

    // Statements that change a table fail before they change anything, also
    // where no row would be touched.
    vornakel::test::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    vornakel::test::copy_tree(root_ / "ssm_scalars.tab", dir);
    const std::string t = dir.string();
    check({
        {"UPDATE " + t + " SET i16 = NOSUCH", nosuch},
        {"UPDATE " + t + " SET i16 = 1 WHERE NOSUCH > 0", nosuch},
        {"UPDATE " + t + " SET i16 = NOSUCH + 1 WHERE FALSE", nosuch},
        {"UPDATE " + t + " SET i16 = 1 ORDERBY NOSUCH LIMIT 1", nosuch},
        {"DELETE FROM " + t + " WHERE NOSUCH", nosuch},
        {"DELETE FROM " + t + " WHERE i16 > 1000 AND NOSUCH = 1", nosuch},
        {"INSERT INTO " + t + " SELECT * FROM $1 WHERE NOSUCH", nosuch},
        {"SELECT i16 FROM " + t + " WHERE rowid() < 2", "i16=[-300,-229]"},
    }, tables_);
    EXPECT_EQ(vornakel::test::read_file(dir / "table.f0"), vornakel::test::read_file(root_ / "ssm_scalars.tab" / "table.f0"));
    EXPECT_EQ(Table::open(dir)->nrows(), 10u);
}

TEST_F(TaqlOverCasacoreTables, TextsAreNeitherComparedWithNorAddedToNumbers) {
    check({
        {"SELECT rowid() FROM $1 WHERE s > 3", "TaQL error: cannot apply > to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE 3 <= s", "TaQL error: cannot apply <= to Int and Str"},
        {"SELECT rowid() FROM $1 WHERE s >= 2.5", "TaQL error: cannot apply >= to Str and Float"},
        {"SELECT rowid() FROM $1 WHERE b < s", "TaQL error: cannot apply < to Bool and Str"},
        {"SELECT s + 1 FROM $1", "TaQL error: cannot apply + to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE f64 * s > 0", "TaQL error: cannot apply * to Float and Str"},
        {"SELECT rowid() FROM $1 ORDERBY s - 1", "TaQL error: cannot apply - to Str and Int"},
        {"COUNT FROM $1 WHERE s < 1", "TaQL error: cannot apply < to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE c64 > 1", "TaQL error: cannot apply > to Complex and Int"},
        // Equality too: no rows for = and every row for != would say
        // nothing of the values.
        {"SELECT rowid() FROM $1 WHERE s = 4", "TaQL error: cannot apply = to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE s != 4 AND rowid < 3", "TaQL error: cannot apply != to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE i32 IN ('1', '2')", "TaQL error: cannot apply IN to Int and Str"},
        {"SELECT rowid() FROM $1 WHERE s IN (1, 'x5')", "TaQL error: cannot apply IN to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE s IN ([SELECT i32 FROM $1])", "TaQL error: cannot apply IN to Str and Int"},
        {"SELECT rowid() FROM $1 WHERE s = '4' OR s > 'x5'", "col0=[2,4,6,9]"},
        // Complex numbers are equal part by part.
        {"SELECT rowid() FROM $1 WHERE c64 = complex(2, -4) OR c128 = c64", "col0=[2]"},
    }, tables_);
}

TEST_F(TaqlOverCasacoreTables, ArrayValuesKeepTheirCellsShape) {
    check({
        {"SELECT shape(DATA), ndim(DATA), nelements(DATA) FROM $3 WHERE rowid() IN [0, 30]",
         "col0=[{\"shape\":[2],\"array\":[4,16]},{\"shape\":[2],\"array\":[4,8]}] | col1=[2,2] | col2=[64,32]"},
        {"SELECT shape(vari32), ndim(fixf32), shape(fixf32) FROM $2 LIMIT 2",
         "col0=[{\"shape\":[1],\"array\":[1]},{\"shape\":[1],\"array\":[2]}] | col1=[2,2] | "
         "col2=[{\"shape\":[2],\"array\":[3,4]},{\"shape\":[2],\"array\":[3,4]}]"},
        // A complex number is one value, no array of two.
        {"CALC shape(i32), ndim(i32), ndim(c64), nelements(c64) FROM $1",
         "col0=[{\"shape\":[0],\"array\":[]}] | col1=[0] | col2=[0] | col3=[1]"},
        // Element-wise operations and functions keep the shape.
        {"CALC fixf32 * 2 - 1 FROM $2",
         "col0=[{\"shape\":[3,4],\"array\":[-1,1,3,5,7,9,11,13,15,17,19,21]}]"},
        {"CALC shape(sqrt(fixf32)), shape(-fixf32), shape(fixf32 > 5), shape(sums(fixf32, 1)) FROM $2",
         "col0=[{\"shape\":[2],\"array\":[3,4]}] | col1=[{\"shape\":[2],\"array\":[3,4]}] | "
         "col2=[{\"shape\":[2],\"array\":[3,4]}] | col3=[{\"shape\":[2],\"array\":[3,4]}]"},
        {"CALC ntrue(fixf32 > 5), transpose(fixf32), flatten(areverse(fixf32))[0] FROM $2",
         "col0=[6] | col1=[{\"shape\":[4,3],\"array\":[0,4,8,1,5,9,2,6,10,3,7,11]}] | col2=[11]"},
        {"CALC fixf32 + vari32 FROM $2", "TaQL error: +: array shapes [3, 4] and [1] differ"},
        {"SELECT vari32, vari32 + 0 FROM $2 LIMIT 3",
         "vari32=[{\"shape\":[1],\"array\":[0]},{\"shape\":[2],\"array\":[0,2]},{\"shape\":[3],\"array\":[0,3,6]}] | "
         "col0=[{\"shape\":[1],\"array\":[0]},{\"shape\":[2],\"array\":[0,2]},{\"shape\":[3],\"array\":[0,3,6]}]"},
        // Complex arrays come out as pairs on a last axis of 2.
        {"SELECT conj(fixc64) FROM $2 WHERE rowid() = 1",
         "col0=[{\"shape\":[2,3,2],\"array\":[0,-1,1,-1,2,-1,3,-1,4,-1,5,-1]}]"},
    }, tables_);
}

TEST_F(TaqlOverCasacoreTables, ComplexViewsGoElementByElement) {
    check({
        {"COUNT FROM $3 WHERE any(amplitude(DATA) > 2.5)", "count=[49]"},
        // A condition holds for a row or not; an array of truths is refused.
        {"COUNT FROM $3 WHERE amplitude(DATA) > 2.5",
         "TaQL error: WHERE gives an array of shape [4, 16], not one truth value; any() or all() make one of it"},
        {"SELECT gcount() FROM $3 GROUPBY nelements(FLAG) HAVING NOT FLAG",
         "TaQL error: HAVING gives an array of shape [4, 16], not one truth value; any() or all() make one of it"},
        {"COUNT FROM $2 WHERE all(fixbool OR NOT fixbool) AND any(fixbool AND fixbool[0])", "count=[5]"},
        {"SELECT max(amplitude(DATA)), shape(ampl(DATA)), max(imag(DATA)), min(phase(DATA)) FROM $3 WHERE rowid() = 0",
         "col0=[2.011321544647217] | col1=[{\"shape\":[2],\"array\":[4,16]}] | col2=[0] | col3=[0]"},
        {"SELECT flatten(real(DATA))[0], flatten(imag(DATA))[0], flatten(norm(DATA))[0], "
         "flatten(arg(conj(DATA)))[0], shape(real(DATA)) FROM $3 "
         "WHERE rowid() = 30",
         "col0=[-1.2721574306488037] | col1=[30] | col2=[30.026960960582656] | col3=[-1.6131761840952543] | "
         "col4=[{\"shape\":[2],\"array\":[4,8]}]"},
        {"SELECT amplitude(fixc64) FROM $2 WHERE rowid() = 1",
         "col0=[{\"shape\":[2,3],\"array\":[1,1.4142135623730951,2.23606797749979,3.1622776601683795,"
         "4.123105625617661,5.0990195135927845]}]"},
        {"SELECT amplitude(c64), real(c128) FROM $1 WHERE rowid() = 1", "col0=[2.23606797749979] | col1=[0.001]"},
        {"CALC flatten(imag(fixf32))[11], flatten(real(fixf32))[11] FROM $2", "col0=[0] | col1=[11]"},
    }, tables_);
}

TEST_F(TaqlOverCasacoreTables, GroupCountsOfFlagsCountTheFlags) {
    check({
        {"SELECT nelements(FLAG), gcount(), gntrue(FLAG), gnfalse(FLAG), gany(FLAG), gall(FLAG) FROM $3 "
         "GROUPBY nelements(FLAG)",
         "col0=[64,32] | col1=[30,20] | col2=[589,202] | col3=[1331,438] | col4=[true,true] | col5=[false,false]"},
        {"SELECT gntrue(fixbool), gnfalse(fixbool) FROM $2 GROUPBY rowid() < 3", "col0=[8,17] | col1=[7,18]"},
        {"SELECT gntrue(b), gnfalse(b), gall(b) FROM $1 GROUPBY 1", "col0=[4] | col1=[6] | col2=[false]"},
    }, tables_);
}

TEST_F(TaqlOverCasacoreTables, AChainOfTenThousandTermsIsNoNesting) {
    // Programs write a list of times as one OR term per time. The even rows
    // of small.ms are among the 10,000 times.
    std::string where;
    for (int k = 0; k < 10000; ++k) where += fmt::format("{}TIME == {}", k ? " || " : "", 4800000000LL + 20LL * k);
    check({
        {"COUNT FROM $4 WHERE " + where, "count=[15]"},
        {"SELECT gcount() FROM $4 GROUPBY TIME > 0 HAVING " + where, "col0=[30]"},
        {"CALC " + where + " FROM $4", "col0=[true]"},
    }, tables_);
    // Real nesting keeps its bound.
    const std::string deep = std::string(1001, '(') + "1" + std::string(1001, ')');
    check({{"CALC " + deep + " FROM $4", "TaQL parse error: expression nested deeper than 1000 levels"}}, tables_);
}

// Paths after FROM, INTO, UPDATE, DELETE FROM, INSERT INTO, CREATE TABLE,
// ALTER TABLE, SHOW TABLE and DROPTABLE are taken as written, digits, dots,
// dashes and clause words inside them included.
TEST_F(TaqlOverCasacoreTables, TablePathsAreTakenAsWritten) {
    vornakel::test::TempDir tmp;
    const std::string base = tmp.path().string();
    for (const char* dir : {"run-007.tab", "where/t.ms", "obs/vis-0.tab", "2.5/x-1.0e3"}) {
        fs::create_directories((tmp.path() / dir).parent_path());
        vornakel::test::copy_tree(root_ / "ssm_scalars.tab", tmp.path() / dir);
    }
    const std::string run = base + "/run-007.tab";
    check({
        {"SELECT i16 FROM " + run + " LIMIT 2", "i16=[-300,-229]"},
        {"SELECT i16 FROM " + base + "/where/t.ms WHERE i16 > 300", "i16=[339]"},
        {"COUNT FROM " + base + "/2.5/x-1.0e3", "count=[10]"},
        {"SELECT i16 FROM '" + run + "' LIMIT 1", "i16=[-300]"},
        {"SELECT i16 FROM $1 WHERE i16 IN ([SELECT i16 FROM " + run + " WHERE i16 > 300])", "i16=[339]"},
        {"SHOW TABLE " + run + ";", outcome("SHOW TABLE $1", tables_)},
        {"UPDATE " + base + "/obs/vis-0.tab SET i16 = 7 WHERE rowid() = 0", ""},
        {"DELETE FROM " + base + "/obs/vis-0.tab WHERE rowid() > 1", ""},
        {"INSERT INTO " + base + "/obs/vis-0.tab SELECT * FROM " + run + " LIMIT 1", ""},
        {"SELECT i16 FROM " + base + "/obs/vis-0.tab", "i16=[7,-229,-300]"},
        {"SELECT i16 INTO " + base + "/out-1.5 FROM " + run + " LIMIT 1", "Created(\"" + base + "/out-1.5\")"},
        {"CREATE TABLE " + base + "/new/select-2 [a INT] LIMIT 1", "Created(\"" + base + "/new/select-2\")"},
        {"ALTER TABLE " + base + "/new/select-2 ADD COLUMN b INT", ""},
        {"SELECT * FROM " + base + "/new/select-2", "a=[0] | b=[0]"},
        {"DROPTABLE " + base + "/new/select-2, " + base + "/out-1.5", ""},
    }, tables_);
    EXPECT_FALSE(fs::exists(tmp.path() / "new" / "select-2"));
    EXPECT_FALSE(fs::exists(tmp.path() / "out-1.5"));
}

namespace {

// Every file of a table directory but its lock file, by name, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> table_files(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "table.lock")
            out[fs::relative(e.path(), dir).string()] = vornakel::test::read_file(e.path());
    return out;
}

// The process's address space now, in bytes.
std::uint64_t address_space() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Under a limit of one more gibibyte of address space, statements whose
// values do not fit fail with a TaQL error and leave the table as it was.
TEST_F(TaqlOverCasacoreTables, RunningOutOfMemoryIsATaqlErrorAndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#endif
    vornakel::test::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    vornakel::test::copy_tree(root_ / "ssm_scalars.tab", dir);
    const auto before = table_files(dir);
    const std::vector<Case> cases{
        // The cells of a new column are asked for before anything is written...
        {"ALTER TABLE $1 ADD COLUMN NA DOUBLE [NDIM=2, SHAPE=[100000,100000]]",
         "TaQL error: array shape 100000x100000 is too large"},
        {"CREATE TABLE " + (tmp.path() / "c").string() + " [a R8 [NDIM=2, SHAPE=[100000,100000]]] LIMIT 1",
         "TaQL error: array shape 100000x100000 is too large"},
        // ... and a cell of 512 MB, which fits once but not as value and
        // bytes together, fails on the way to the disk (cells that fit are
        // written a few at a time, whatever their number).
        {"ALTER TABLE $1 ADD COLUMN NB DOUBLE [NDIM=2, SHAPE=[8000,8000]]",
         "TaQL error: the statement's values are too large to hold in memory"},
    };
    const fs::path report = tmp.path() / "report";
    vornakel::test::ChildProcess child([&](vornakel::test::ChildProcess&) {
        const rlim_t limit = address_space() + (rlim_t{1} << 30);
        struct rlimit rl {limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
        std::ofstream out(report);
        for (const Case& c : cases) {
            const std::vector<SourcePtr> t{table_source(Table::open(dir))};
            out << outcome(c.statement, t) << '\n';
        }
        return out ? 0 : 3;
    });
    ASSERT_EQ(child.wait(120000), 0);
    std::ifstream in(report);
    for (const Case& c : cases) {
        std::string got;
        std::getline(in, got);
        EXPECT_EQ(got, c.want) << c.statement;
    }
    EXPECT_TRUE(table_files(dir) == before);
    EXPECT_EQ(Table::open(dir)->colnames(), Table::open(root_ / "ssm_scalars.tab")->colnames());
    EXPECT_FALSE(fs::exists(tmp.path() / "c" / "table.dat"));
}

// An expression that cannot be evaluated on a row fails the statement with
// its error, wherever it stands, and a statement that changes a table
// changes nothing then.
TEST_F(TaqlOverCasacoreTables, AnExpressionThatFailsOnARowFailsTheStatement) {
    const std::string sqrt_s = "TaQL error: SQRT on non-number Str(\"0\")";
    check({
        // abs and arithmetic of complex numbers are refused in this dialect.
        {"SELECT rowid() FROM $4 WHERE max(abs(DATA)) > 0",
         "TaQL error: abs(Arr([Float(0.4532230496406555), Float(1.0)]))"},
        {"SELECT rowid() FROM $4 WHERE flatten(DATA)[0] * 2 > 0",
         "TaQL error: not numeric: Arr([Float(0.4532230496406555), Float(1.0)])"},
        {"SELECT rowid() FROM $1 WHERE sqrt('x') > 0", "TaQL error: SQRT on non-number Str(\"x\")"},
        {"SELECT rowid() FROM $4 WHERE TIME = max([SELECT TIME FROM $4])",
         "TaQL error: MAX on non-number Subtable(colnames: [\"TIME\"], nrows: 30)"},
        // Only row 3 divides by zero.
        {"SELECT i16 FROM $1 WHERE i16 = 1 / (rowid() - 3)", "TaQL error: division by zero"},
        {"COUNT FROM $1 WHERE 74 / (u8 - 37) = 2", "TaQL error: division by zero"},
        {"SELECT i32 FROM $1 WHERE i32 IN ([SELECT i32 FROM $1 WHERE sqrt(s) > 0])", sqrt_s},
        {"SELECT gcount() FROM $1 GROUPBY b HAVING sqrt(gfirst(s)) > 0", sqrt_s},
        {"SELECT i32 FROM $1 ORDERBY sqrt(s)", sqrt_s},
        {"SELECT gcount() FROM $1 GROUPBY sqrt(s)", sqrt_s},
        {"SELECT gcount() FROM $1 GROUPBY b ORDERBY sqrt(gfirst(s))", sqrt_s},
        {"SELECT sqrt(s) FROM $1", sqrt_s},
        {"SELECT gcount(), sqrt(gfirst(s)) FROM $1 GROUPBY b", sqrt_s},
        // A condition that no row needs evaluated does not fail.
        {"SELECT i16 FROM $1 WHERE i16 > 1000 ORDERBY sqrt(s)", "i16=[]"},
    }, tables_);

    vornakel::test::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    vornakel::test::copy_tree(root_ / "ssm_scalars.tab", dir);
    const auto before = table_files(dir);
    const std::string t = dir.string();
    check({
        {"UPDATE " + t + " SET i16 = 1 WHERE 74 / (u8 - 37) = 2", "TaQL error: division by zero"},
        {"UPDATE " + t + " SET i16 = 1 / (rowid() - 9)", "TaQL error: division by zero"},
        {"UPDATE " + t + " SET i16 = 1 ORDERBY sqrt(s) LIMIT 1", sqrt_s},
        {"DELETE FROM " + t + " WHERE sqrt(s) > 0", sqrt_s},
        {"DELETE FROM " + t + " WHERE i16 = 1 / (rowid() - 3)", "TaQL error: division by zero"},
        {"INSERT INTO " + t + " SELECT * FROM $1 WHERE sqrt(s) > 0", sqrt_s},
    }, tables_);
    EXPECT_TRUE(table_files(dir) == before);
}

namespace {

// The cell types of each column of a statement's result ("x: Double Double").
std::string cell_types(const std::string& statement, std::span<const SourcePtr> tables) {
    try {
        std::vector<std::string> touched;
        const TaqlResult r = execute_into(statement, tables, touched);
        const TaqlTable& t = std::get<TaqlResult::Query>(r.v).table;
        std::string out;
        for (std::size_t c = 0; c < t.colnames.size(); ++c) {
            out += (c ? " | " : "") + t.colnames[c] + ":";
            for (const auto& cell : t.columns[c]) out += fmt::format(" {}", data_type_name(cell.data_type()));
        }
        return out;
    } catch (const TaqlError& e) {
        return e.message();
    }
}

}  // namespace

// A result column's type comes from its expression and from all its rows,
// not from its first row: i32 is positive in rows 0, 2, 4, ... and negative
// in the others, so each IIF below gives its Int branch first in one order and
// its Double branch first in the other.
TEST_F(TaqlOverCasacoreTables, AResultColumnIsTypedByItsExpressionNotItsFirstRow) {
    const struct {
        std::string statement, want;
    } cases[] = {
        {"SELECT iif(i32 > 0, 2.5, 1) AS x FROM $1 LIMIT 3", "x: Double Double Double"},
        {"SELECT iif(i32 < 0, 2.5, 1) AS x FROM $1 LIMIT 3", "x: Double Double Double"},
        // Rows that only take the Int branch still give the expression's type.
        {"SELECT iif(i32 < 0, 2.5, 1) AS x FROM $1 WHERE i32 > 0 LIMIT 2", "x: Double Double"},
        {"SELECT iif(i32 > 0, i16, f32) AS x FROM $1 LIMIT 2", "x: Double Double"},
        {"SELECT iif(i32 > 0, b, 3) AS x FROM $1 LIMIT 2", "x: Int64 Int64"},
        {"SELECT iif(i32 > 0, i16, 3) AS x, f32 AS y FROM $1 LIMIT 2", "x: Int64 Int64 | y: Float Float"},
        {"SELECT iif(gcount() > 5, 2.5, 1) AS x FROM $1 GROUPBY b", "x: Double Double"},
        // Functions give their library's types (abs keeps its argument's).
        {"SELECT iif(i32 > 0, abs(i16), abs(f64)) AS x FROM $1 LIMIT 2", "x: Double Double"},
        {"SELECT iif(i32 > 0, array(1, 2), array(0.5, 1)) AS x FROM $1 LIMIT 2", "x: ArrayDouble ArrayDouble"},
        // Texts and numbers do not share a column, in either order.
        {"SELECT iif(i32 > 0, 'a', 1) AS x FROM $1", "TaQL error: result column x mixes String and Int64 values"},
        {"SELECT iif(i32 > 0, f64, s) FROM $1 WHERE FALSE",
         "TaQL error: result column col0 mixes Double and String values"},
        {"SELECT iif(i32 > 0, s, abs(i16)) AS x FROM $1", "TaQL error: result column x mixes String and Int64 values"},
        {"SELECT iif(i32 < 0, s, abs(i16)) AS x FROM $1", "TaQL error: result column x mixes String and Int64 values"},
        // Whatever branch the rows take: the expression tells.
        {"SELECT iif(i32 > 0, s, abs(i16)) AS x FROM $1 WHERE i32 > 0 LIMIT 2",
         "TaQL error: result column x mixes String and Int64 values"},
        // Where only the rows tell (an element of a subquery's result), they do.
        {"SELECT iif(i32 > 0, s, [SELECT i16 FROM $1][0]) AS x FROM $1 WHERE i32 > 0 LIMIT 2", "x: String String"},
        {"SELECT iif(i32 < 0, s, [SELECT i16 FROM $1][0]) AS x FROM $1",
         "TaQL error: result column x mixes Int64 and String values"},
        {"CALC iif(TRUE, 1, 2.5) FROM $1", "col0: Double"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_types(c.statement, tables_), c.want) << c.statement;

    // SELECT INTO writes them in either order; a refusal writes nothing.
    vornakel::test::TempDir tmp;
    for (const char* cmp : {">", "<"}) {
        const fs::path out = tmp.path() / fmt::format("out{}", cmp[0] == '>' ? "gt" : "lt");
        check({{fmt::format("SELECT iif(i32 {} 0, 2.5, 1) AS x INTO {} FROM $1 LIMIT 2", cmp, out.string()),
                fmt::format("Created(\"{}\")", out.string())}},
              tables_);
        const auto t = Table::open(out);
        EXPECT_EQ(t->desc().columns[0].data_type, DataType::Double);
        EXPECT_EQ(outcome("SELECT x FROM " + out.string(), tables_), cmp[0] == '>' ? "x=[2.5,1]" : "x=[1,2.5]");
    }
    check({{"SELECT iif(i32 > 0, s, abs(i16)) AS x INTO " + (tmp.path() / "no").string() + " FROM $1",
            "TaQL error: result column x mixes String and Int64 values"}},
          tables_);
    EXPECT_FALSE(fs::exists(tmp.path() / "no"));

    // With no row to type them by, columns take their source column's type
    // and axes, or their expression's.
    const fs::path none = tmp.path() / "none";
    check({{"SELECT iif(i32 > 0, 2.5, 1) AS x, f32, s, i32 + 1 AS y, b, i16 < 0 AS z, abs(i16) AS w INTO " +
                none.string() + " FROM $1 WHERE FALSE",
            fmt::format("Created(\"{}\")", none.string())}},
          tables_);
    const auto t = Table::open(none);
    ASSERT_EQ(t->nrows(), 0u);
    std::string types;
    for (const auto& c : t->desc().columns) types += fmt::format(" {}={}", c.name, data_type_name(c.data_type));
    EXPECT_EQ(types, " x=Double f32=Float s=String y=Int64 b=Bool z=Bool w=Int64");
    const fs::path arrays = tmp.path() / "arrays";
    check({{"SELECT vari32 INTO " + arrays.string() + " FROM $2 WHERE FALSE",
            fmt::format("Created(\"{}\")", arrays.string())}},
          tables_);
    const auto copied = Table::open(arrays);
    const ColumnDesc& vari32 = copied->desc().columns.at(0);
    EXPECT_TRUE(vari32.kind.is_array());
    EXPECT_EQ(vari32.data_type, DataType::Int);
}

// A nested subquery runs once per statement and gives what its result
// written out as a literal set gives; a subquery over an empty subtable
// matches nothing.
TEST_F(TaqlOverCasacoreTables, SubqueriesGiveWhatTheirResultsAsLiteralsGive) {
    const std::string ms = (root_ / "small.ms").string();
    check({
        {"SELECT i16 FROM $1 WHERE i16 IN ([SELECT i16 FROM $1 WHERE i16 IN ([SELECT i16 FROM $1 WHERE u8 > 100])])",
         "i16=[-87,-16,55,126]"},
        {"SELECT i16 FROM $1 WHERE i16 IN [-87, -16, 55, 126]", "i16=[-87,-16,55,126]"},
        {"SELECT rowid() FROM $4 WHERE ANTENNA1 IN ([SELECT ANTENNA1 FROM $4 WHERE ANTENNA2 = 3]) LIMIT 4",
         "col0=[2,5,8,11]"},
        {"COUNT FROM $4 WHERE FIELD_ID IN ([SELECT rowid() FROM " + ms + "/FIELD WHERE NAME = '3C286'])", "count=[0]"},
        {"COUNT FROM $4 WHERE FIELD_ID NOT IN ([SELECT rowid() FROM " + ms + "/FIELD])", "count=[30]"},
        {"COUNT FROM $4 WHERE TIME IN ([SELECT TIME FROM $4 WHERE ANTENNA1 = 0], 4800000010)", "count=[11]"},
    }, tables_);
    // A set of constants is looked up, any other set gone through: the two
    // agree for every kind of value against every kind of element (a complex
    // number or an array equals any number, as compare has it).
    for (const char* x : {"i16", "u8", "f32", "f64", "s", "b", "c64", "vari32"})
        for (const char* set : {"-300, 2.75, 'x1', 37", "TRUE, 1e300", "'ωmega2', -0.0", "[SELECT f32 FROM $1]"}) {
            const std::string from = std::string(x) == "vari32" ? "$2" : "$1";
            const std::string a = fmt::format("SELECT rowid() FROM {} WHERE {} IN ({})", from, x, set);
            const std::string b = fmt::format("SELECT rowid() FROM {} WHERE {} IN ({}, rowid() + 0.5)", from, x, set);
            EXPECT_EQ(outcome(a, tables_), outcome(b, tables_)) << a;
        }
}
