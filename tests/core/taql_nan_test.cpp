// Comparisons with NaN follow IEEE: =, <, <=, >, >=, IN and what any() and
// all() make of them are false with a NaN on either side, != is true; an
// order keeps the numbers in order around NaN, and GROUPBY and UNIQUE keep
// NaN keys together. Each statement runs with the batch paths and without.

#include <cmath>
#include <limits>
#include <optional>

#include "core/table/table.hpp"
#include "core/taql/eval.hpp"
#include "taql_table_support.hpp"

using namespace taql_test;
namespace fs = std::filesystem;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nine rows:      0     1      2     3      4      5     6     7      8
//   D Double     NaN  -NaN   inf  -inf   -0.0    0.0   1.0  1000  2000
//   I Int          0     1     2     3      4      5     6     7      8
//   A Double [2] [D, 1.0]
fs::path make_nan_table(const fs::path& dir) {
    using vornakel::test::array_col;
    using vornakel::test::scalar_col;
    const double ds[] = {kNan, std::copysign(kNan, -1.0), kInf, -kInf, -0.0, 0.0, 1.0, 1000.0, 2000.0};
    std::vector<std::vector<RecordValue>> values(3);
    for (int r = 0; r < 9; ++r) {
        values[0].emplace_back(ds[r]);
        values[1].emplace_back(std::int32_t{r});
        values[2].emplace_back(ArrayValue{{2}, std::vector<double>{ds[r], 1.0}});
    }
    table::create_table(dir,
                        vornakel::test::desc_of({scalar_col("D", DataType::Double), scalar_col("I", DataType::Int),
                                                 array_col("A", DataType::Double, std::vector<std::int64_t>{2}, 4)}),
                        values);
    return dir;
}

class TaqlNan : public ::testing::Test {
protected:
    void SetUp() override { tables_ = {table_source(Table::open(make_nan_table(tmp_ / "n")))}; }

    // Both ways: the batch WHERE and number-only keys, and the general
    // evaluation.
    void check_both(const std::vector<Case>& cases) {
        check(cases, tables_);
        FastPathsOff off;
        check(cases, tables_);
    }

    vornakel::test::TempDir tmp_;
    std::vector<SourcePtr> tables_;
};

}  // namespace

TEST_F(TaqlNan, ComparisonsWithNanAreFalseAndInequalityTrue) {
    check_both({
        {"SELECT I FROM $1 WHERE D >= 1000", "I=[2,7,8]"},
        {"SELECT I FROM $1 WHERE 1000 <= D", "I=[2,7,8]"},
        {"SELECT I FROM $1 WHERE D + 0 >= 1000", "I=[2,7,8]"},
        {"SELECT I FROM $1 WHERE D < 1", "I=[3,4,5]"},
        {"SELECT I FROM $1 WHERE D <= 0", "I=[3,4,5]"},
        {"SELECT I FROM $1 WHERE D > -1e308", "I=[2,4,5,6,7,8]"},
        {"SELECT I FROM $1 WHERE D = 0", "I=[4,5]"},
        {"SELECT I FROM $1 WHERE D = -0.0", "I=[4,5]"},
        {"SELECT I FROM $1 WHERE D = D", "I=[2,3,4,5,6,7,8]"},
        {"SELECT I FROM $1 WHERE D != D", "I=[0,1]"},
        {"SELECT I FROM $1 WHERE D != 1", "I=[0,1,2,3,4,5,7,8]"},
        {"SELECT I FROM $1 WHERE D <> 1 AND I < 2", "I=[0,1]"},
        {"SELECT I FROM $1 WHERE NOT (D < 1)", "I=[0,1,2,6,7,8]"},
        {"SELECT I FROM $1 WHERE I < D", "I=[2,7,8]"},
        {"SELECT I FROM $1 WHERE isnan(D)", "I=[0,1]"},
        // IN and NOT IN: a NaN is in no set, a set's NaN matches nothing.
        {"SELECT I FROM $1 WHERE D IN [1, 1000, -0.0]", "I=[4,5,6,7]"},
        {"SELECT I FROM $1 WHERE D NOT IN [1, 1000]", "I=[0,1,2,3,4,5,8]"},
        {"SELECT I FROM $1 WHERE D IN [1, 0/0.0, I]", "I=[6]"},
        {"SELECT I FROM $1 WHERE D IN ([SELECT D FROM $1])", "I=[2,3,4,5,6,7,8]"},
        {"SELECT I FROM $1 WHERE D NOT IN ([SELECT D FROM $1 WHERE I < 3])", "I=[0,1,3,4,5,6,7,8]"},
        // Over arrays, element by element.
        {"SELECT I FROM $1 WHERE any(A >= 1000)", "I=[2,7,8]"},
        {"SELECT I FROM $1 WHERE all(A >= 1)", "I=[2,6,7,8]"},
        {"SELECT I FROM $1 WHERE any(A != A)", "I=[0,1]"},
        {"CALC D = D, D != D, D < D, D >= D, D IN [D] FROM $1", "col0=[false] | col1=[true] | col2=[false] | "
                                                             "col3=[false] | col4=[false]"},
    });
}

TEST_F(TaqlNan, OrdersAndGroupsKeepNanTogether) {
    check_both({
        // NaN after every number, the numbers in their order (-0.0 and 0.0
        // are equal and keep theirs).
        {"SELECT I FROM $1 ORDERBY D", "I=[3,4,5,6,7,8,2,0,1]"},
        {"SELECT I FROM $1 ORDERBY D DESC", "I=[1,0,2,8,7,6,5,4,3]"},
        {"SELECT I FROM $1 ORDERBY D * 1, I DESC", "I=[3,5,4,6,7,8,2,1,0]"},
        {"SELECT I FROM $1 WHERE I > 2 ORDERBY D LIMIT 3", "I=[3,4,5]"},
        // Both NaNs, whatever their sign bits, are one group; -0.0 and 0.0
        // are two.
        {"SELECT gcount() AS n, gmin(I) AS i FROM $1 GROUPBY D", "n=[2,1,1,1,1,1,1,1] | i=[0,2,3,4,5,6,7,8]"},
        {"SELECT gcount() AS n FROM $1 GROUPBY D * 1, I < 5", "n=[2,1,1,1,1,1,1,1]"},
        {"SELECT gcount() AS n FROM $1 GROUPBY D ORDERBY D DESC LIMIT 2", "n=[2,1]"},
        {"SELECT UNIQUE isnan(D) AS x, D != D AS y FROM $1", "x=[true,false] | y=[true,false]"},
        {"COUNT FROM $1 WHERE D IN ([SELECT UNIQUE D FROM $1])", "count=[7]"},
    });
}

// The DELETE: acos of a value outside [-1, 1] is NaN, and I >= NaN
// holds on no row, so only the rows of -0.0, 0.0 and 1 go.
TEST_F(TaqlNan, ADeleteByAComparisonWithNanTakesOnlyTheComparableRows) {
    for (const bool fast : {true, false}) {
        std::optional<FastPathsOff> off;
        if (!fast) off.emplace();
        const fs::path copy = tmp_ / (fast ? "fast" : "slow");
        make_nan_table(copy);
        const std::vector<SourcePtr> t{table_source(Table::open(copy))};
        EXPECT_EQ(outcome("DELETE FROM $1 WHERE I >= acos(D)", t), "");
        EXPECT_EQ(outcome("SELECT I FROM " + copy.string(), {}), "I=[0,1,2,3,7,8]");
    }
}

TEST_F(TaqlNan, TimeAndAngleTextsNameNanAndInfinities) {
    check({
        {"CALC hms(1/0.0), hms(0/0.0), dms(-1/0.0), hdms(0/0.0), cdatetime(0/0.0), ctime(-1/0.0), cdate(D) FROM $1",
         "col0=[\"inf\"] | col1=[\"nan\"] | col2=[\"-inf\"] | col3=[{\"shape\":[1],\"array\":[\"nan\"]}] | "
         "col4=[\"nan\"] | col5=[\"-inf\"] | col6=[\"nan\"]"},
        {"SELECT hms(D) AS h, cmonth(D) AS m FROM $1 WHERE I < 4",
         "h=[\"nan\",\"nan\",\"inf\",\"-inf\"] | m=[\"nan\",\"nan\",\"inf\",\"-inf\"]"},
    }, tables_);
}

// A NaN is no value to a reduction: the group and plain extremes, sums and
// medians are those of the other values, and agree with each other.
TEST_F(TaqlNan, ReductionsPassOverNan) {
    check_both({
        // Rows 0, 5 and 6: NaN, 0.0 and 1.0 (and -NaN with row 1).
        {"SELECT gmax(D) AS hi, gmin(D) AS lo, gsum(D) AS s, gmedian(D) AS m FROM $1 WHERE I IN [0, 5, 6] "
         "GROUPBY I < 100",
         "hi=[1] | lo=[0] | s=[1] | m=[0.5]"},
        {"SELECT gmax(D) AS hi, gmin(D) AS lo, gmean(D) AS m FROM $1 GROUPBY I < 2 OR I IN [5, 6]",
         "hi=[1,inf] | lo=[0,-inf] | m=[0.5,NaN]"},
        {"SELECT gmax(D) AS hi, gmin(D) AS lo FROM $1 WHERE I < 2 GROUPBY I < 100", "hi=[NaN] | lo=[NaN]"},
        {"SELECT max(A) AS hi, min(A) AS lo, sum(A) AS s FROM $1 WHERE I IN [0, 1, 4]",
         "hi=[1,1,1] | lo=[1,1,-0] | s=[1,1,1]"},
    });
}
