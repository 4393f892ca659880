// The statements that create, change and drop tables, each over a fresh copy
// of the small table, its effect read back from the directory afterwards.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "core/table/writable.hpp"
#include "child_process.hpp"
#include "core/taql/edit.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/select.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;
namespace fs = std::filesystem;

namespace {

// Runs each test with a fresh temporary directory as the current one, so that bare names in
// statements, such as t or n1, are paths inside it. The current directory belongs to the whole
// process, which is why it is saved and put back.
class TaqlEdit : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_.path());
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time tmp_ goes.
    void TearDown() override { fs::current_path(old_cwd_); }

    // The statement's outcome over a fresh small table "t" as $1 ("ok" or the
    // message, a Created path as its debug form), then what `probe` shows of
    // the table opened again from disk.
    std::string after(const std::string& statement, const std::string& probe = "SELECT * FROM t") {
        // Does nothing when there is no "t" yet, as on a test's first call.
        fs::remove_all("t");
        make_small_table(tmp_.path() / "t");
        // Opened before the statement runs, so $1 is a handle on the table as it was, while the
        // probe names t by its path.
        const SourcePtr t = table_source(Table::open(tmp_.path() / "t"));
        std::string out = run(statement, {t});
        // An edit that succeeds renders as an empty text, so the expected text of a successful
        // UPDATE, DELETE, INSERT or ALTER begins with " ; ".
        return out + " ; " + outcome(probe, {});
    }
    std::string run(const std::string& statement, std::vector<SourcePtr> tables) {
        try {
            touched.clear();
            // touched is filled while the statement runs, so the entries made before a throw are
            // still there for the test to look at.
            const TaqlResult r = execute_into(statement, tables, touched);
            return r.is_created() ? debug(r) : render(std::get<TaqlResult::Query>(r.v).table);
        } catch (const TaqlError& e) {
            return e.message();
        }
    }

    vornakel::test::TempDir tmp_;
    fs::path old_cwd_;
    // The paths reported by the latest run() alone, since each run clears it first.
    std::vector<std::string> touched;
};

// Column x of the small table before any edit, as a probe renders it.
const std::string small_xs = "x=[2,1,2,3,1,5]";

}  // namespace

TEST_F(TaqlEdit, Create) {
    // In CREATE TABLE the LIMIT is the number of rows to make. Both rows start out as zeros, the
    // array cells in the declared shape.
    EXPECT_EQ(after("CREATE TABLE n1 [a INT, b R8 [NDIM=1, SHAPE=[3]]] LIMIT 2", "SELECT * FROM n1"),
              "Created(\"n1\") ; a=[0,0] | b=[{\"shape\":[3],\"array\":[0,0,0]},{\"shape\":[3],\"array\":[0,0,0]}]");
    // The path is reported as the statement wrote it, not made absolute.
    EXPECT_EQ(touched, std::vector<std::string>{"n1"});
    // The column list may be left out, and a quoted name may hold a blank.
    EXPECT_EQ(after("CREATE TABLE 'n 2'", "SHOW TABLE 'n 2'"),
              "Created(\"n 2\") ; name=[] | datatype=[] | ndim=[] | shape=[] | comment=[]");
    EXPECT_EQ(after("create table n3 keywords obs = 'x', n = 3", "COUNT FROM n3"), "Created(\"n3\") ; count=[0]");
    const auto kw = Table::open(tmp_.path() / "n3")->desc().keywords;
    ASSERT_EQ(kw.size(), 2u);
    EXPECT_EQ(*kw.get("obs"), RecordValue(std::string("x")));
    // CREATE stores a whole number keyword as a 32-bit integer, unlike ALTER ... SET, which stores
    // 64 bits.
    EXPECT_EQ(*kw.get("n"), RecordValue(std::int32_t{3}));
    EXPECT_EQ(after("CREATE TABLE n5 LIMIT 0", "COUNT FROM n5"), "Created(\"n5\") ; count=[0]");
    // What the probe says when n9 does not exist, up to the system's own reason, which is left out
    // of the comparison.
    const std::string none = " ; TaQL error: cannot open table " + (fs::current_path() / "n9").string() + ": ";
    // Every statement here must fail without leaving a directory behind. The shape in the last one
    // has 8e27 elements, more than a 64-bit count can hold.
    for (const Case& c : std::vector<Case>{
             {"CREATE TABLE n9 [a INT b INT]",
              "TaQL parse error: expected , or ] in column list, found Some(Ident(\"b\"))"},
             {"CREATE TABLE [a INT]", "TaQL parse error: expected table path"},
             {"CREATE TABLE n9 LIMIT -4", "TaQL parse error: expected integer LIMIT, found Some(Op(\"-\"))"},
             {"CREATE TABLE n9 LIMIT 2.5", "TaQL parse error: expected integer LIMIT, found Some(Float(2.5))"},
             {"CREATE n9", "TaQL parse error: expected TABLE"},
             {"CREATE TABLE n9 [a INT] garbage",
              "TaQL parse error: trailing tokens after query: [Ident(\"garbage\")]"},
             {"CREATE TABLE n9 [a R8 [NDIM=3, SHAPE=[2000000000, 2000000000, 2000000000]]] LIMIT 1",
              "TaQL error: array shape 2000000000x2000000000x2000000000 is too large"},
         }) {
        const std::string got = after(c.statement, "COUNT FROM n9");
        // Cuts off the probe's failure. If n9 had been made after all, find would give npos, the
        // whole text would stay and the comparison would fail.
        EXPECT_EQ(got.substr(0, got.find(none)), c.want) << c.statement;
        EXPECT_FALSE(fs::exists("n9")) << c.statement;
    }
    // A directory holding other files is never taken over.
    fs::create_directory("busy");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next one runs.
    std::ofstream("busy/notes.txt") << "mine";
    EXPECT_EQ(run("CREATE TABLE busy [a INT]", {}),
              "TaQL error: CREATE TABLE busy: the directory exists, is not empty and holds no table");
    // Reads the "t" that the last after() call left in the directory.
    EXPECT_EQ(run("SELECT x INTO busy FROM t", {}),
              "TaQL error: SELECT INTO busy: the directory exists, is not empty and holds no table");
    // The refused statements must neither remove the file nor add one of their own beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator("busy"), fs::directory_iterator()),
              std::vector<fs::path>{"busy/notes.txt"});
}

TEST_F(TaqlEdit, UpdateDeleteInsert) {
    // A failed statement leaves the table as it was.
    const std::string intact = " ; " + small_xs;
    // Of two assignments to one column the later wins, and 2.7 is cut to 2 in an integer column.
    // An INSERT that selects from its own table reads the rows it had at the start, so 3 and 5 are
    // added once. Named columns are matched with the selected values by position. Row 6 in the
    // message is the first new row, after rows 0 to 5.
    for (const Case& c : std::vector<Case>{
             {"UPDATE $1 SET x = 0 WHERE y > 1", " ; x=[2,0,2,0,0,0]"},
             {"UPDATE $1 SET x = x + 10 ORDERBY y LIMIT 2", " ; x=[12,1,12,3,1,5]"},
             {"UPDATE $1 SET x = 7, x = 8 WHERE s = 'a'", " ; x=[2,8,2,3,8,5]"},
             {"UPDATE t SET x = 2.7", " ; x=[2,2,2,2,2,2]"},
             {"UPDATE $1 SET nosuch = 1", "TaQL error: UPDATE: no column nosuch" + intact},
             {"UPDATE $1 SET x = 1 WHEER y > 1",
              "TaQL parse error: trailing tokens after query: [Ident(\"WHEER\"), Ident(\"y\"), Op(\">\"), Int(1)]" +
                  intact},
             {"UPDATE $1 x = 1", "TaQL parse error: expected SET" + intact},
             {"DELETE FROM $1 WHERE x = 2", " ; x=[1,3,1,5]"},
             {"DELETE FROM $1 ORDERBY y DESC LIMIT 2", " ; x=[2,1,2,3]"},
             {"DELETE FROM $1", " ; x=[]"},
             {"DELETE FROM $1 WEHRE x = 1",
              "TaQL parse error: trailing tokens after query: [Ident(\"WEHRE\"), Ident(\"x\"), Op(\"=\"), Int(1)]" +
                  intact},
             {"DELETE $1", "TaQL parse error: expected FROM after DELETE" + intact},
             {"INSERT INTO $1 SELECT * FROM $1 WHERE x > 2", " ; x=[2,1,2,3,1,5,3,5]"},
             {"INSERT INTO $1 (y, x) SELECT 1, 2.9 FROM $1 LIMIT 1", " ; x=[2,1,2,3,1,5,2]"},
             {"INSERT INTO $1 (x) SELECT 1, 2 FROM $1", "TaQL error: INSERT: result has more columns than names" + intact},
             {"INSERT INTO $1 (q) SELECT 1 FROM $1", "TaQL error: INSERT: no column q" + intact},
             {"INSERT INTO $1 (v) SELECT 1 FROM $1 LIMIT 1",
              "TaQL error: column v holds arrays, not scalar values (row 6)" + intact},
             {"INSERT INTO t VALUES (1)", "TaQL parse error: expected SELECT, found VALUES" + intact},
         })
        EXPECT_EQ(after(c.statement, "SELECT x FROM t"), c.want) << c.statement;
}

TEST_F(TaqlEdit, ValueConversions) {
    // Every other column of the row is read back too, so that a change
    // cannot spill into another column.
    const std::string row0 = "SELECT x, y, s, flag, c, v FROM t LIMIT 1";
    // Numbers lose their fraction toward zero in an integer column, so -2.7 gives -2, and 0.5 is
    // false in a bool column. A number put into a text column becomes its digits.
    for (const Case& c : std::vector<Case>{
             {"UPDATE $1 SET y = 2.5, s = 42, flag = 0.5, x = -2.7 WHERE rowid() = 0",
              " ; x=[-2] | y=[2.5] | s=[\"42\"] | flag=[false] | c=[[0, 0]] | v=[{\"shape\":[2],\"array\":[0,0]}]"},
             // The complex value keeps both parts; array values go element by element.
             {"UPDATE $1 SET c = complex(1, 2) WHERE rowid() = 0",
              " ; x=[2] | y=[0.5] | s=[\"b\"] | flag=[true] | c=[[1, 2]] | v=[{\"shape\":[2],\"array\":[0,0]}]"},
             {"UPDATE $1 SET v = 1 WHERE rowid() > 1", "TaQL error: column v holds arrays, not scalar values (row 2)"},
         }) {
        std::string got = after(c.statement, row0);
        // A refusal is compared by its message alone, so the probe's part is dropped. rfind with
        // position 0 asks whether the text begins with "TaQL".
        if (c.want.rfind("TaQL", 0) == 0) got = got.substr(0, got.find(" ; "));
        EXPECT_EQ(got, c.want) << c.statement;
    }
    // An array cell keeps its shape and takes the column's element type.
    EXPECT_EQ(after("UPDATE $1 SET v = c WHERE rowid() = 1", "SELECT v FROM t WHERE rowid() = 1"),
              " ; v=[{\"shape\":[2],\"array\":[1,-1]}]");
    // The inserted row is row 6, so OFFSET 6 skips the original rows and shows it alone.
    EXPECT_EQ(after("INSERT INTO $1 (v, x) SELECT v, 9 FROM $1 WHERE rowid() = 2", "SELECT v, x FROM t OFFSET 6"),
              " ; v=[{\"shape\":[2],\"array\":[2,20]}] | x=[9]");
}

TEST(TaqlCoerce, EveryColumnType) {
    // Two plain numbers, which the complex types take as the real and the imaginary part.
    const ArrayValue pair{{2}, std::vector<double>{1.5, -2.0}};
    struct Row {
        DataType type;
        RecordValue in;
        RecordValue want;
    };
    // The plain conversion refuses nothing. Integers wrap to the width of the type: 300 - 256 = 44
    // as UChar and 40000 - 65536 = -25536 as Short. Floating values are cut toward zero and
    // saturate, so 1e300 becomes the largest Int64, and NaN becomes 0. A text turns into 0 or
    // false whatever it says, and a Record target hands the value back unchanged.
    for (const Row& r : std::vector<Row>{
             {DataType::Bool, 0.7, false},
             {DataType::Bool, std::string("yes"), false},
             {DataType::Bool, std::int64_t{-3}, true},
             {DataType::UChar, std::int64_t{300}, std::uint8_t{44}},
             {DataType::Short, std::int64_t{40000}, std::int16_t{-25536}},
             {DataType::UShort, std::int64_t{-1}, std::uint16_t{65535}},
             {DataType::Int, 2.7, std::int32_t{2}},
             {DataType::Int, -2.7, std::int32_t{-2}},
             {DataType::UInt, true, std::uint32_t{1}},
             {DataType::Int64, 1e300, std::int64_t{INT64_MAX}},
             {DataType::Int64, std::nan(""), std::int64_t{0}},
             {DataType::Float, 2.7, 2.7f},
             {DataType::Double, std::uint32_t{4000000000u}, 4e9},
             {DataType::Double, std::string("1"), 0.0},
             {DataType::Complex, RecordValue(pair), Complex(1.5f, -2.0f)},
             {DataType::Complex, DComplex(1, 2), Complex(1, 2)},
             {DataType::Complex, std::int64_t{3}, Complex(3, 0)},
             {DataType::DComplex, RecordValue(pair), DComplex(1.5, -2.0)},
             {DataType::DComplex, Complex(1, 2), DComplex(1, 2)},
             {DataType::String, std::int64_t{42}, std::string("42")},
             {DataType::String, 2.5, std::string("2.5")},
             {DataType::String, true, std::string("true")},
             {DataType::String, std::string("t"), std::string("t")},
             {DataType::Record, std::int64_t{1}, std::int64_t{1}},
         })
        EXPECT_EQ(coerce_to(r.type, r.in), r.want) << data_type_name(r.type) << " " << to_json_string_ctx(r.in, std::nullopt);
}

// Values kept as the stored conversion keeps them, and values a type cannot
// hold refused where the plain conversion would wrap or saturate.
TEST(TaqlCoerce, StoredValuesTheTypeCannotHoldAreRefused) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The largest float held as a double, the last value that must still be accepted.
    const double float_max = std::numeric_limits<float>::max();
    struct Row {
        DataType type;
        RecordValue in;
        std::string want;  // the stored value's JSON text, or the message
    };
    // The range is checked after the fraction is cut off, so 2147483647.9 fits an Int and -0.5
    // fits a UChar as 0. As a double 9223372036854775807.0 is really 2^63, one past the largest
    // Int64, and is refused, while -2^63 is exact and fits. NaN is refused by the integer types
    // but kept by Float.
    for (const Row& r : std::vector<Row>{
             {DataType::Int, 2147483647.9, "2147483647"},
             {DataType::Int, -2147483648.9, "-2147483648"},
             {DataType::Int, 4.8e9, "TaQL error: Int cannot hold 4800000000.0: it holds -2147483648 to 2147483647"},
             {DataType::Int, -4.8e9, "TaQL error: Int cannot hold -4800000000.0: it holds -2147483648 to 2147483647"},
             {DataType::Int, 1e300, "TaQL error: Int cannot hold 1e300: it holds -2147483648 to 2147483647"},
             {DataType::Int, nan, "TaQL error: Int cannot hold NaN"},
             {DataType::Int, -inf, "TaQL error: Int cannot hold -inf"},
             {DataType::Int, std::int64_t{2147483648}, "TaQL error: Int cannot hold 2147483648: it holds -2147483648 to 2147483647"},
             {DataType::UChar, std::int64_t{255}, "255"},
             {DataType::UChar, -0.5, "0"},
             {DataType::UChar, std::int64_t{-1}, "TaQL error: UChar cannot hold -1: it holds 0 to 255"},
             {DataType::Short, std::int64_t{-32769}, "TaQL error: Short cannot hold -32769: it holds -32768 to 32767"},
             {DataType::UShort, 65536.0, "TaQL error: UShort cannot hold 65536.0: it holds 0 to 65535"},
             {DataType::UInt, std::int64_t{4294967295}, "4294967295"},
             {DataType::UInt, std::int32_t{-1}, "TaQL error: UInt cannot hold -1: it holds 0 to 4294967295"},
             {DataType::Int64, 9223372036854775807.0,
              "TaQL error: Int64 cannot hold 9.223372036854776e18: it holds -9223372036854775808 to 9223372036854775807"},
             {DataType::Int64, -9223372036854775808.0, "-9223372036854775808"},
             {DataType::Int64, nan, "TaQL error: Int64 cannot hold NaN"},
             {DataType::Float, float_max, "340282346638528860000000000000000000000"},
             {DataType::Float, nan, "NaN"},
             {DataType::Float, -1e300, "TaQL error: Float cannot hold -1e300: past the range of a 32-bit float"},
             {DataType::Complex, DComplex(1, 1e39),
              "TaQL error: Complex cannot hold 1e39: past the range of a 32-bit float"},
             {DataType::Double, 4.8e9, "4800000000"},
             {DataType::Bool, 1e300, "true"},
             // Kinds the type has no conversion for are refused, not made zero.
             {DataType::Int, std::string("12"), "TaQL error: Int cannot hold Str(\"12\"): a text is not a number"},
             {DataType::Bool, std::string("true"), "TaQL error: Bool cannot hold Str(\"true\"): a text is not a number"},
             {DataType::Double, TableRecord{}, "TaQL error: Double cannot hold a record"},
             {DataType::Double, DComplex(1.5, -2),
              "TaQL error: Double cannot hold the complex number (1.5, -2.0): a complex number has no value of this type"},
             {DataType::String, Complex(0, 1),
              "TaQL error: String cannot hold the complex number (0.0, 1.0): a complex number has no value of this type"},
             {DataType::String, ArrayValue{{1}, std::vector<std::string>{"a"}},
              "TaQL error: String cannot hold an array of 1 value: it holds one value a row"},
             {DataType::DComplex, ArrayValue{{2}, std::vector<double>{1, 2}}, "[1, 2]"},
             {DataType::String, std::int64_t{5}, "\"5\""},
         }) {
        std::string got;
        try {
            // The JSON text of the value and the message of a refusal share one string, so one
            // comparison covers both outcomes.
            got = to_json_string_ctx(coerce_stored(r.type, r.in), std::nullopt);
        } catch (const TaqlError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, r.want) << data_type_name(r.type) << " " << to_json_string_ctx(r.in, std::nullopt);
    }
}

TEST_F(TaqlEdit, Alter) {
    // Left without its closing bracket, so that a case can go on with an added column or close the
    // list.
    const std::string cols = " ; name=[\"x\",\"y\",\"s\",\"flag\",\"c\",\"v\"";
    // The alterations take effect one after the other: when the DROP of a missing column fails,
    // the column a added before it stays. A syntax error is found before the first alteration, so
    // there the table keeps its columns. Column names are case-sensitive, hence the refusal of X.
    for (const Case& c : std::vector<Case>{
             {"ALTER TABLE $1 ADD COLUMN a I4 ADD b R8", " ; name=[\"x\",\"y\",\"s\",\"flag\",\"c\",\"v\",\"a\",\"b\"]"},
             {"ALTER TABLE $1 ADD COLUMN x INT", "TaQL error: ALTER ADD: column x already exists" + cols + "]"},
             {"ALTER TABLE $1 DROP X", "TaQL error: ALTER DROP: no column X" + cols + "]"},
             {"ALTER TABLE t DROP COLUMN y DROP s", " ; name=[\"x\",\"flag\",\"c\",\"v\"]"},
             {"ALTER TABLE $1 RENAME COLUMN x TO z", " ; name=[\"z\",\"y\",\"s\",\"flag\",\"c\",\"v\"]"},
             {"ALTER TABLE $1 RENAME x = z", " ; name=[\"z\",\"y\",\"s\",\"flag\",\"c\",\"v\"]"},
             {"ALTER TABLE $1 ADD COLUMN a INT DROP COLUMN nothere",
              "TaQL error: ALTER DROP: no column nothere" + cols + ",\"a\"]"},
             {"ALTER TABLE $1 ADD COLUMN a INT, DROP COLUMN x",
              "TaQL parse error: trailing tokens after query: [Op(\",\"), Ident(\"DROP\"), Ident(\"COLUMN\"), "
              "Ident(\"x\")]" + cols + "]"},
             {"ALTER TABLE $1", "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands" + cols + "]"},
             {"ALTER $1 ADD a INT", "TaQL parse error: expected TABLE after ALTER" + cols + "]"},
             {"ALTER TABLE $1 SET k = -5", "TaQL error: expected a literal value in SET keyword" + cols + "]"},
         }) {
        std::string got = after(c.statement, "SHOW TABLE t");
        // Keeps the list of names and drops the other columns of SHOW TABLE. A message with no
        // such part would stay whole, since npos keeps everything.
        got = got.substr(0, got.find(" | datatype"));
        EXPECT_EQ(got, c.want) << c.statement;
    }
    // One touched entry per alteration, also for the one that failed.
    (void)after("ALTER TABLE $1 ADD COLUMN a INT DROP COLUMN nothere");
    // The table came in as $1, so it is reported by the path it was opened with and not by a name
    // from the statement.
    EXPECT_EQ(touched, std::vector<std::string>(2, (tmp_.path() / "t").string()));

    (void)after("ALTER TABLE $1 SET k = 5 SET k2 = 'v' REMOVE KEYWORD k_int DELETE nothere");
    const auto kw = Table::open(tmp_.path() / "t")->desc().keywords;
    // The whole number is stored with 64 bits here, so comparing with a 32-bit value would fail.
    EXPECT_EQ(*kw.get("k"), RecordValue(std::int64_t{5}));
    EXPECT_EQ(*kw.get("k2"), RecordValue(std::string("v")));
    // get answers with a null pointer for a keyword that is not there.
    EXPECT_EQ(kw.get("k_int"), nullptr);
    // The data stays with the columns that keep it.
    EXPECT_EQ(after("ALTER TABLE $1 DROP y ADD a INT", "SELECT x, a FROM t"), " ; x=[2,1,2,3,1,5] | a=[0,0,0,0,0,0]");
}

TEST_F(TaqlEdit, SelectInto) {
    // The expression without a name is called col0 although it stands second. The columns of out
    // are therefore x, col0, s, c and v, which the indexes 0 to 4 below rely on.
    EXPECT_EQ(after("SELECT x, x*2, s, c, v INTO out FROM $1 WHERE x > 1", "SELECT * FROM out"),
              "Created(\"out\") ; x=[2,2,3,5] | col0=[4,4,6,10] | s=[\"b\",\"b\",\"c\",\"B\"] | "
              "c=[[0, 0],[2, -2],[3, -3],[5, -5]] | "
              "v=[{\"shape\":[2],\"array\":[0,0]},{\"shape\":[2],\"array\":[2,20]},"
              "{\"shape\":[2],\"array\":[3,30]},{\"shape\":[2],\"array\":[5,50]}]");
    EXPECT_EQ(touched, std::vector<std::string>{"out"});
    const TableDesc d = Table::open(tmp_.path() / "out")->desc();
    // The source's keywords come along; its subtables stay where they are,
    // named by their full paths (at every depth of a record).
    const RecordValue sub(vornakel::TableRef{(fs::absolute(tmp_.path()) / "t" / "SUB").lexically_normal().string()});
    EXPECT_EQ(*d.keywords.get("k_int"), RecordValue(std::int32_t{42}));
    EXPECT_EQ(*d.keywords.get("SUB"), sub);
    EXPECT_EQ(*d.keywords.get("rec")->as<TableRecord>().get("inner"), sub);
    EXPECT_EQ(d.columns[0].data_type, DataType::Int);
    // The computed x*2 is stored with 64 bits, while the plain column x keeps the 32-bit type of
    // its source.
    EXPECT_EQ(d.columns[1].data_type, DataType::Int64);
    EXPECT_EQ(d.columns[4].data_type, DataType::Double);
    EXPECT_EQ(d.columns[4].ndim, 1);
    EXPECT_TRUE(d.columns[4].kind.is_array());
    EXPECT_EQ(d.columns[0].data_manager_type, "StandardStMan");
    // A column as it stands keeps its fixed shape and options.
    const ColumnDesc v = *Table::open(tmp_.path() / "t")->desc().column("v");
    EXPECT_EQ(d.columns[4].shape, v.shape);
    EXPECT_EQ(d.columns[4].option, v.option);
    // No row selected: the columns keep their source columns' types.
    EXPECT_EQ(after("SELECT x, s INTO none FROM $1 WHERE x > 100", "SHOW TABLE none"),
              "Created(\"none\") ; name=[\"x\",\"s\"] | datatype=[\"int\",\"string\"] | ndim=[-1,-1] | "
              "shape=[\"scalar\",\"scalar\"] | comment=[\"\",\"\"]");
    // The INTO comes before the faulty part of the statement, yet the whole text must parse before
    // a table is made. The probe then fails on the missing table, and its message is cut off.
    std::string got = after("SELECT x INTO junk FROM $1 WHERE", "COUNT FROM junk");
    EXPECT_EQ(got.substr(0, got.find(" ; ")), "TaQL parse error: unexpected token in expression: None") << got;
    EXPECT_FALSE(fs::exists("junk"));
    got = after("SELECT x INTO junk FROM $1 garbage", "COUNT FROM junk");
    EXPECT_EQ(got.substr(0, got.find(" ; ")), "TaQL parse error: trailing tokens after query: [Ident(\"garbage\")]");
    EXPECT_FALSE(fs::exists("junk"));
}

// Cells that differ in their number of axes keep every axis: the column
// says that its ndim varies, and a process that opens the table afresh reads
// (1, 5, 1) as (1, 5, 1), not as (5, 1) to fit the first cell's one axis.
TEST_F(TaqlEdit, SelectIntoKeepsEachCellsWholeShape) {
    using vornakel::test::array_col;
    // One, two and three axes are mixed, with axes of length 1 in front and behind, which would be
    // the first to get lost if a cell were fitted to another's number of axes.
    const std::vector<std::vector<std::uint32_t>> shapes{{3}, {1, 5, 1}, {1, 3}, {1, 1, 5}, {2, 1}};
    std::vector<std::vector<RecordValue>> values(1);
    for (const auto& shape : shapes) {
        std::size_t n = 1;
        for (auto e : shape) n *= e;
        std::vector<double> elements(n);
        // values[0].size() is the number of the row being built. No cell has more than 5 elements,
        // so counting from row * 10 makes every element of the column different, and a mixed-up
        // cell shows.
        for (std::size_t k = 0; k < n; ++k) elements[k] = static_cast<double>(values[0].size() * 10 + k);
        values[0].emplace_back(ArrayValue{shape, std::move(elements)});
    }
    table::create_table(tmp_.path() / "v", vornakel::test::desc_of({array_col("v", DataType::Double, std::nullopt, 0)}),
                        values);
    const SourcePtr v = table_source(Table::open(tmp_.path() / "v"));
    EXPECT_EQ(run("SELECT v, v * 2 AS w INTO out FROM $1", {v}), "Created(\"out\")");
    // Keeps the cells of shape {1, 3} and {2, 1}: different shapes, but two axes each. The + 0
    // makes v a computed value instead of a plain copy of the column.
    EXPECT_EQ(run("SELECT v + 0 AS v INTO same FROM $1 WHERE ndim(v) = 2", {v}), "Created(\"same\")");
    // Each failed check returns its own number, so the value compared at the end tells which one
    // it was: 1 for the column's ndim, 2 for a shape, 3 for the elements and 4 for the second
    // table.
    vornakel::test::ChildProcess child([&](vornakel::test::ChildProcess&) {
        const auto out = Table::open(tmp_.path() / "out");
        for (std::size_t c = 0; c < 2; ++c) {
            if (out->desc().columns[c].ndim != -1) return 1;
            for (std::uint64_t r = 0; r < shapes.size(); ++r) {
                const RecordValue cell = out->getcell(c, r);
                if (cell.as<ArrayValue>().shape != shapes[r]) return 2;
                // Only the copied column can be compared with the source values; the other one
                // holds them doubled.
                if (c == 0 && cell != values[0][r]) return 3;
            }
        }
        // Computed cells of one number of axes give it to the column.
        return Table::open(tmp_.path() / "same")->desc().columns[0].ndim == 2 ? 0 : 4;
    });
    EXPECT_EQ(child.wait(60000), 0);
}

TEST_F(TaqlEdit, DropTable) {
    make_small_table(tmp_.path() / "a");
    make_small_table(tmp_.path() / "b");
    EXPECT_EQ(run("DROPTABLE a, b", {}), "");
    EXPECT_EQ(touched, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_FALSE(fs::exists("b"));

    // Refusals, each with the tables it names left in place.
    make_small_table(tmp_.path() / "keep");
    // A link to a real table, which must be refused rather than followed or removed.
    fs::create_directory_symlink(tmp_.path() / "keep", "link");
    fs::create_directories("plain/sub");
    // The name merely begins with table.dat, so it does not make the directory a table.
    std::ofstream("plain/table.dat.txt") << "x";
    // Here table.dat exists but is a directory, so a check for the name alone would be deceived.
    fs::create_directories("fake/table.dat");
    make_small_table(tmp_.path() / "keep" / "inner");
    const SourcePtr keep = table_source(Table::open(tmp_.path() / "keep"));
    // Most lists begin with keep, a table that could be dropped. It must survive because of the
    // bad name after it, which shows that all names are checked before the first removal.
    for (const Case& c : std::vector<Case>{
             {"DROPTABLE $1", "TaQL error: DROPTABLE requires an on-disk table path"},
             {"DROPTABLE keep, missing", "TaQL error: DROPTABLE missing: No such file or directory"},
             {"DROPTABLE keep, link", "TaQL error: DROPTABLE link: not a table directory"},
             {"DROPTABLE keep, plain", "TaQL error: DROPTABLE plain: not a table directory"},
             {"DROPTABLE keep, fake", "TaQL error: DROPTABLE fake: not a table directory"},
             {"DROPTABLE keep, '/'", "TaQL error: DROPTABLE /: not a table directory"},
             {"DROPTABLE keep garbage", "TaQL parse error: trailing tokens after query: [Ident(\"garbage\")]"},
         }) {
        EXPECT_EQ(run(c.statement, {keep}), c.want) << c.statement;
        EXPECT_TRUE(fs::exists("keep/table.dat")) << c.statement;
        EXPECT_TRUE(touched.empty()) << c.statement;
    }
    // The current directory and its parents, even when they hold a table.
    const fs::path cwd = fs::current_path();
    // From here '.' is keep/inner and '..' is keep. Both hold a table, so the check for a table
    // directory would let them pass and only the rule on the current directory protects them.
    fs::current_path("keep/inner");
    EXPECT_EQ(run("DROPTABLE '.'", {}),
              "TaQL error: DROPTABLE .: refusing to remove the current directory or one of its parents");
    EXPECT_EQ(run("DROPTABLE '..'", {}),
              "TaQL error: DROPTABLE ..: refusing to remove the current directory or one of its parents");
    // Goes back first, because the paths checked next are relative to the test's directory.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists("keep/inner/table.dat"));
    // exists follows the link, so this also shows that its target is still there.
    EXPECT_TRUE(fs::exists("link"));
}

// Another process holding the write lock holds the edit off until it lets go.
TEST_F(TaqlEdit, WaitsForTheWriteLock) {
    make_small_table(tmp_.path() / "w");
    // Carries one byte from the child to the parent, sent once the child holds the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child plays the other writer: it takes the lock, changes the last of the six rows,
    // reports, and keeps the lock for a while before it writes out and lets go.
    if (child == 0) {
        WritableTable other =
            WritableTable::create_with_lock(tmp_.path() / "w", Table::open(tmp_.path() / "w")->desc(),
                                            LockOptions{5, 0, LockMode::User, false});
        other.lock(true, 0);
        other.set_loaded_nrow(6);
        other.putcell(0, 5, RecordValue(std::int32_t{50}));
        (void)!write(ready[1], "x", 1);
        // Keeps the lock for 300 ms after the report, so the parent's UPDATE starts while it is
        // held.
        usleep(300000);
        // Written out before the lock is released, so that whoever gets the lock next finds the 50
        // on disk.
        other.flush();
        other.unlock();
        // Leaves at once, without the exit handlers and the fixture's teardown, which belong to
        // the parent.
        _exit(0);
    }
    char c;
    // Blocks until the child reports. Without this the UPDATE could run before the lock is taken,
    // and the waiting time below would mean nothing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("UPDATE w SET x = x + 1 WHERE rowid() = 5", {}), "");
    // Well below the 300 ms of the child, which leaves room for the parent to be scheduled late
    // after the report.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    int status = 0;
    waitpid(child, &status, 0);
    // Zero means that the child reached its _exit(0) and was not ended by a signal.
    EXPECT_EQ(status, 0);
    // Both changes are there: the edit read the row after the other writer.
    EXPECT_EQ(outcome("SELECT x FROM w", {}), "x=[2,1,2,3,1,51]");
    close(ready[0]);
    close(ready[1]);
}

// An UPDATE of a few rows of many reads its columns at those rows alone;
// its outcome is that of the evaluation over whole columns, whatever the
// assignments read: the assigned column, other columns of each data
// manager, arrays, texts, rowid(), a subquery, rows chosen by ORDERBY.
TEST_F(TaqlEdit, UpdateOfAFewRowsReadsAsWholeColumns) {
    using vornakel::test::array_col;
    using vornakel::test::scalar_col;
    constexpr int rows = 400;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("i", DataType::Int), scalar_col("d", DataType::Double, "IncrementalStMan", "I"),
         scalar_col("s", DataType::String), array_col("v", DataType::Float, std::nullopt, 0)});
    std::vector<std::vector<RecordValue>> values(4);
    // i runs through 0 to 12 in a cycle of 13 rows, as 7 and 13 have no common factor. d uses
    // integer division, so it stays the same for 50 rows and then grows by 0.5, which gives the
    // incremental manager long runs of equal values.
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(std::int32_t{r * 7 % 13});
        values[1].emplace_back(static_cast<double>(r / 50) * 0.5);
        values[2].emplace_back(fmt::format("s{}", r % 5));
        values[3].emplace_back(ArrayValue{{2}, std::vector<float>{static_cast<float>(r), -1.0f}});
    }
    // Shows each twentieth row from row 3 on, where several of the statements write, and also rows
    // picked by their value of i.
    const std::string probe = "SELECT i, d, s, v FROM t WHERE rowid() % 20 = 3 OR i = 4";
    for (const char* statement : {
             "UPDATE $1 SET i = i + 100 WHERE rowid() % 20 = 3",
             "UPDATE $1 SET i = rowid() * 2 + d, d = i - 1 WHERE rowid() % 40 = 3",
             "UPDATE $1 SET s = upcase(s), v = v * 2 WHERE rowid() % 20 = 3",
             "UPDATE $1 SET d = i IN ([SELECT i FROM $1 WHERE s = 's1']) WHERE rowid() % 25 = 3",
             "UPDATE $1 SET d = d + 1 ORDERBY i DESC, rowid() LIMIT 7",
             "UPDATE $1 SET i = i + 1 WHERE i = 4 AND rowid() < 100",
         }) {
        SCOPED_TRACE(statement);
        std::string whole, focused;
        // The first pass runs with the fast paths off and gives the reference, the second with
        // them on. The table is made anew for each, so both start from the same data.
        for (const bool fast : {false, true}) {
            fs::remove_all("t");
            table::create_table(tmp_.path() / "t", desc, values);
            std::optional<FastPathsOff> off;
            if (!fast) off.emplace();
            const SourcePtr t = table_source(Table::open(tmp_.path() / "t"));
            EXPECT_EQ(run(statement, {t}), "");
            // Ends the guard before the probe, so that both tables are read back in the same way
            // and only the statement differs.
            off.reset();
            (fast ? focused : whole) = outcome(probe, {});
        }
        EXPECT_EQ(focused, whole);
    }
    // Only the rows kept change.
    EXPECT_EQ(outcome("SELECT i FROM t WHERE rowid() IN [3, 4, 23]", {}), "i=[8,2,5]");
}

// An UPDATE of many rows values its integer expressions over stretches of
// rows, reading the columns they name a stretch at a time unless a WHERE
// read them already; its outcome, refusals included, is that of the
// general evaluation for each integer type a column is stored as, across
// stretches and in either data manager.
TEST_F(TaqlEdit, UpdateOfManyRowsValuesStoredIntegersAsTheGeneralEvaluation) {
    using vornakel::test::scalar_col;
    constexpr int rows = 10000;
    const TableDesc desc = vornakel::test::desc_of(
        {scalar_col("i", DataType::Int), scalar_col("s", DataType::Short), scalar_col("u", DataType::UInt),
         scalar_col("c", DataType::UChar), scalar_col("l", DataType::Int64),
         scalar_col("k", DataType::Int, "IncrementalStMan", "I")});
    std::vector<std::vector<RecordValue>> values(6);
    // The columns differ in width, sign and range: i lies in -1000 to 1000, s in -150 to 149 and c
    // in 0 to 199, while l starts at -5000000000, beyond 32 bits. k changes every 100 rows, in
    // runs for the incremental manager.
    for (int r = 0; r < rows; ++r) {
        values[0].emplace_back(std::int32_t{r * 7919 % 2001 - 1000});
        values[1].emplace_back(static_cast<std::int16_t>(r % 300 - 150));
        values[2].emplace_back(static_cast<std::uint32_t>(r * 3));
        values[3].emplace_back(static_cast<std::uint8_t>(r % 200));
        values[4].emplace_back(std::int64_t{r} * 1000003 - 5000000000);
        values[5].emplace_back(std::int32_t{r / 100});
    }
    // Two of the statements leave the range of their column: c + 60 reaches 199 + 60 = 259 in a
    // UChar, and u - 1 gives -1 at row 0 in a UInt. The fast way has to treat them exactly as the
    // general one does. The WHERE i > 3 reads the column that the same statement assigns.
    for (const char* statement : {
             "UPDATE $1 SET i = i + s * 3 - u WHERE rowid() % 2 = 1",
             "UPDATE $1 SET l = l * 5 + c - k WHERE rowid() % 3 = 0",
             "UPDATE $1 SET s = s - 1, c = c + 1 WHERE rowid() >= 4000",
             "UPDATE $1 SET i = i + k WHERE i > 3",
             "UPDATE $1 SET c = c + 60 WHERE rowid() % 2 = 1",
             "UPDATE $1 SET u = u - 1 WHERE rowid() % 2 = 0",
         }) {
        SCOPED_TRACE(statement);
        std::string general, fast;
        for (const bool on : {false, true}) {
            fs::remove_all("t");
            table::create_table(tmp_.path() / "t", desc, values);
            std::optional<FastPathsOff> off;
            if (!on) off.emplace();
            const SourcePtr t = table_source(Table::open(tmp_.path() / "t"));
            // The statement's own outcome is kept in front of the table's contents, so a differing
            // message fails the test as much as a differing cell.
            const std::string ran = run(statement, {t});
            off.reset();
            (on ? fast : general) = ran + " ; " + outcome("SELECT i, s, u, c, l, k FROM t", {});
        }
        EXPECT_EQ(fast, general);
    }
}

// A context focused on some rows still gives every other row its value:
// the column is read whole for it.
TEST(TaqlEvalFocus, RowsOutsideTheFocusReadTheWholeColumn) {
    vornakel::test::TempDir tmp;
    const fs::path dir = make_small_table(tmp / "t");
    EvalCtx ctx = row_ctx(table_source(Table::open(dir)), {});
    const Expr x{Expr::Name{"x"}}, s{Expr::Name{"s"}};
    // The rows may come unsorted and with repeats; values are still asked for by their row number
    // in the table, not by their place in this list.
    ctx.focus(std::vector<std::int64_t>{4, 1, 4});
    EXPECT_EQ(ctx.eval_row(x, 4).as_int(), 1);
    EXPECT_EQ(ctx.column("x").kind(), CachedColumn::Kind::Rows);
    // Row 3 is not in the focus, so this call makes the context replace the partial column with
    // the whole one, as the changed kind on the next line shows.
    EXPECT_EQ(ctx.eval_row(x, 3).as_int(), 3);
    EXPECT_NE(ctx.column("x").kind(), CachedColumn::Kind::Rows);
    // A focused row still gives its value from the whole column, now found by row number.
    EXPECT_EQ(ctx.eval_row(x, 1).as_int(), 1);
    // Later columns are still read at the focused rows alone.
    EXPECT_EQ(ctx.eval_row(s, 1).as_str(), "a");
    EXPECT_EQ(ctx.column("s").kind(), CachedColumn::Kind::Rows);
    // Row 5 is outside the focus too, so s goes the same way as x did, on its own and after x.
    EXPECT_EQ(ctx.eval_row(s, 5).as_str(), "B");
}

// A statement given a table that changed since it was opened (its
// description, or only cells another writer put) edits the table as it is
// now; one that did not change is read as given.
TEST_F(TaqlEdit, UpdateOfATableChangedSinceItWasOpened) {
    make_small_table(tmp_.path() / "t");
    const SourcePtr stale = table_source(Table::open(tmp_.path() / "t"));
    EXPECT_EQ(run("ALTER TABLE t ADD COLUMN z INT", {}), "");
    // The handle was opened before z existed, so the statement succeeds only if it notices the
    // change and works on the present columns. Row 2 is outside the WHERE and keeps the 0 it got
    // when z was added.
    EXPECT_EQ(run("UPDATE $1 SET z = x + 1 WHERE rowid() < 2", {stale}), "");
    EXPECT_EQ(outcome("SELECT x, z FROM t LIMIT 3", {}), "x=[2,1,2] | z=[3,2,0]");

    // The second half changes a cell and leaves the description alone, so comparing descriptions
    // would not be enough to see that the handle is out of date.
    const std::shared_ptr<const Table> before = Table::open(tmp_.path() / "t");
    EXPECT_TRUE(before->unchanged_since_open());
    EXPECT_EQ(run("UPDATE t SET x = 40 WHERE rowid() = 0", {}), "");
    EXPECT_FALSE(before->unchanged_since_open());
    EXPECT_EQ(run("UPDATE $1 SET z = x + 1 WHERE rowid() = 0", {table_source(before)}), "");
    // 41 is the present 40 plus 1; a value computed from the old handle's cell would have been 3.
    EXPECT_EQ(outcome("SELECT x, z FROM t LIMIT 1", {}), "x=[40] | z=[41]");
}
