// TaQL reductions: typing, sorted-order arithmetic, fractiles, logical
// counts, element-wise and running forms.

#include <bit>
#include <cmath>
#include <limits>

#include "core/taql/reductions.hpp"
#include "taql_call_support.hpp"

using namespace taql_test;

// Arguments and the elements of an array are pooled into one list, but an array inside an array is
// an error. The result stays Int as long as no float is among the values, with booleans counting
// as 0 and 1, while means, medians and variances are Float in any case. With no values a sum is 0
// and a product 1.
TEST(TaqlReductions, TypingAndEmptyInput) {
    // Results are compared in printed form, so Int(6) and Float(6.0) differ. 2^53 + 1 has no
    // double of its own and rounds to 2^53, which is why MAX of that one value comes back smaller
    // by one.
    check_calls({
        {"SUM", {A({I(1), I(2), I(3)})}, "Int(6)"},
        {"SUM", {I(1), F(2.5)}, "Float(3.5)"},
        {"SUM", {B(true), B(true)}, "Int(2)"},
        {"SUM", {}, "Int(0)"},
        {"SUM", {A({F(1.0)})}, "Float(1.0)"},
        {"SUMSQR", {A({I(-2), I(3)})}, "Int(13)"},
        {"PRODUCT", {}, "Int(1)"},
        {"PRODUCT", {A({I(2), F(-1.5)})}, "Float(-3.0)"},
        {"MIN", {}, "Int(0)"},
        {"MAX", {}, "Int(0)"},
        {"MAX", {A({I(1), F(2.5)})}, "Float(2.5)"},
        {"MIN", {I(3), A({I(-1), I(2)})}, "Int(-1)"},
        {"MEAN", {}, "Float(0.0)"},
        {"AVG", {I(1), I(2)}, "Float(1.5)"},
        {"MEDIAN", {}, "Float(0.0)"},
        {"VARIANCE", {}, "Float(0.0)"},
        // Integral results are computed in doubles and saturate.
        {"MAX", {I((std::int64_t{1} << 53) + 1)}, "Int(9007199254740992)"},
        {"SUM", {I(kMax), I(kMax)}, "Int(9223372036854775807)"},
        {"PRODUCT", {I(kMin), I(2)}, "Int(-9223372036854775808)"},
        {"SUM", {I(1), F(kInf)}, "Float(inf)"},
        {"SUM", {S("a")}, "TaQL error: SUM on non-number Str(\"a\")"},
        {"MEAN", {A({I(1), A({I(2)})})}, "TaQL error: MEAN on non-number Arr([Int(2)])"},
        {"SUM", {A({A({I(1), I(2)}), I(3)})}, "TaQL error: SUM on non-number Arr([Int(1), Int(2)])"},
    });
}

// The squared deviations of 1, 2, 3, 4 add up to 5: VARIANCE divides by 4 and gives 1.25,
// SAMPLEVARIANCE divides by 3. For a single value the sample forms give 0.0, where n - 1 would be
// a division by zero.
TEST(TaqlReductions, SpreadsMediansAndNanOrder) {
    // A NaN is left out of the count as well as of the sum: the mean of 1, 2 and NaN is 3 / 2. A
    // running form gives NaN until its first number arrives. Of the two zeros, -0.0 is the
    // smaller.
    check_calls({
        {"MEDIAN", {A({I(3), I(1), I(2)})}, "Float(2.0)"},
        {"MEDIAN", {A({I(4), I(1), I(3), I(2)})}, "Float(2.5)"},
        {"VARIANCE", {A({I(1), I(2), I(3), I(4)})}, "Float(1.25)"},
        {"SAMPLEVARIANCE", {A({I(1), I(2), I(3), I(4)})}, "Float(1.6666666666666667)"},
        {"SAMPLEVARIANCE", {I(5)}, "Float(0.0)"},
        {"SAMPLESTDDEV", {I(5)}, "Float(0.0)"},
        {"STDDEV", {A({I(2), I(4)})}, "Float(1.0)"},
        {"AVDEV", {A({I(1), I(2), I(3)})}, "Float(0.6666666666666666)"},
        {"RMS", {A({I(3), I(4)})}, "Float(3.5355339059327378)"},
        // A NaN of either sign is passed over; NaNs alone give NaN.
        {"MIN", {F(1.0), F(kNan)}, "Float(1.0)"},
        {"MAX", {F(1.0), F(kNan)}, "Float(1.0)"},
        {"MAX", {F(kInf), F(-kNan)}, "Float(inf)"},
        {"MIN", {F(-kNan), F(-kInf)}, "Float(-inf)"},
        {"MEDIAN", {A({F(kNan), F(3.0), F(-kNan), F(1.0)})}, "Float(2.0)"},
        {"SUM", {A({F(kNan), F(3.0), F(1.0)})}, "Float(4.0)"},
        {"MEAN", {A({I(1), I(2), F(kNan)})}, "Float(1.5)"},
        {"FRACTILE", {A({F(kNan), F(0.0), F(1.5)}), F(1.0)}, "Float(1.5)"},
        {"MAX", {A({F(kNan), F(-kNan)})}, "Float(NaN)"},
        {"MEAN", {F(kNan)}, "Float(NaN)"},
        {"MAXS", {A({F(kNan), F(2.0)}), A({F(1.0), F(kNan)})}, "Arr([Float(1.0), Float(2.0)])"},
        {"RUNNINGMAX", {A({F(kNan), F(2.0), F(kNan), F(1.0)})},
         "Arr([Float(NaN), Float(2.0), Float(2.0), Float(2.0)])"},
        {"MIN", {F(0.0), F(-0.0)}, "Float(-0.0)"},
        {"MAX", {F(-0.0), F(0.0)}, "Float(0.0)"},
    });
}

// Sums add from the smallest value up, so the result does not depend on the
// order of the input; here adding in input order would lose both ones.
TEST(TaqlReductions, SumsAreExactInSortedOrder) {
    // Doubles near 1e16 are 2 apart, so 1e16 + 1.0 is a tie that rounds back to 1e16, both times.
    // Added first, the two ones make 2.0, which does count.
    const double naive = (1e16 + 1.0) + 1.0;
    // If this did not hold, the rows below could not tell sorted order from input order.
    ASSERT_EQ(naive, 1e16);
    // The mean divides 10000000000000002 by 4, hence the .5. In the running sum the second prefix
    // has a single 1.0, which is lost; the third has both, and they are added before 1e16.
    check_calls({
        {"SUM", {A({F(1e16), F(1.0), F(1.0)})}, "Float(1.0000000000000002e16)"},
        {"SUM", {F(1.0), A({F(1e16), F(1.0)})}, "Float(1.0000000000000002e16)"},
        {"MEAN", {A({F(1e16), F(1.0), F(1.0), F(0.0)})}, "Float(2500000000000000.5)"},
        {"RUNNINGSUM", {A({F(1e16), F(1.0), F(1.0)})}, "Arr([Float(1e16), Float(1e16), Float(1.0000000000000002e16)])"},
        // -0.0 is the start of every sum: a sum of -0.0 alone stays -0.0.
        {"SUM", {F(-0.0)}, "Float(-0.0)"},
    });
}

// The fraction is scaled by n - 1 to a position in the sorted values, and a position between two
// of them is interpolated: 0.5 of four values is position 1.5, half-way between 2 and 3. A
// negative fraction or a NaN gives the smallest value, and true counts as 1.
TEST(TaqlReductions, Fractile) {
    // A fraction such as 1e300 has to be limited before it becomes an index, since converting a
    // double that is out of range to an integer is undefined in C++. The values are checked before
    // the fraction: with texts in both places, the error names the one in the array.
    check_calls({
        {"FRACTILE", {A({I(1), I(2), I(3), I(4)}), F(0.5)}, "Float(2.5)"},
        {"FRACTILE", {A({I(10), I(20)}), F(0.25)}, "Float(12.5)"},
        {"FRACTILE", {A({I(3), I(1), I(2)}), I(-1)}, "Float(1.0)"},
        {"FRACTILE", {A({I(3), I(1), I(2)}), F(kNan)}, "Float(1.0)"},
        {"FRACTILE", {A({I(3), I(1), I(2)}), B(true)}, "Float(3.0)"},
        // Above 1 gives the largest value.
        {"FRACTILE", {A({I(3), I(1), I(2)}), F(1.5)}, "Float(3.0)"},
        {"FRACTILE", {A({I(3), I(1), I(2)}), F(1e300)}, "Float(3.0)"},
        {"FRACTILE", {A({I(3), I(1), I(2)}), F(kInf)}, "Float(3.0)"},
        {"FRACTILE", {I(7), F(kInf)}, "Float(7.0)"},
        {"FRACTILE", {A({}), F(0.5)}, "Float(0.0)"},
        {"FRACTILE", {A({I(1), I(2)}), S("x")}, "TaQL error: fractile fraction must be numeric"},
        {"FRACTILE", {A({S("a")}), S("x")}, "TaQL error: FRACTILE on non-number Str(\"a\")"},
        {"FRACTILE", {A({I(1), I(2)})}, "TaQL error: fractile expects (array, fraction)"},
        {"FRACTILE", {A({I(1), I(2)}), F(0.5), F(0.5)}, "TaQL error: fractile expects (array, fraction)"},
    });
}

// A number is true unless it is a zero of either sign, so NaN is true. Texts are true even when
// empty, and so are arrays: NTRUE counts both [] and [0]. ALL of nothing is false, unlike the
// usual convention.
TEST(TaqlReductions, LogicalReductions) {
    check_calls({
        {"ANY", {}, "Bool(false)"},
        {"ALL", {}, "Bool(false)"},
        {"ALL", {A({I(1), S("x")})}, "Bool(true)"},
        {"ANY", {I(0), S("")}, "Bool(true)"},
        {"ALL", {A({I(1), F(-0.0)})}, "Bool(false)"},
        {"NTRUE", {A({I(0), I(1), F(2.0), F(kNan)})}, "Int(3)"},
        {"NFALSE", {A({B(false), I(0), F(-0.0)})}, "Int(3)"},
        {"NTRUE", {A({A({}), A({I(0)})})}, "Int(2)"},
    });
}

// Element k of the result reduces element k of each array argument, and a single value is repeated
// for every k: [1, 2, 3] with 10 gives 11, 12, 13. Without an array the result has one element. An
// element that is itself an array is pooled, so [[1, 2], [3, 4]] gives 3 and 7.
TEST(TaqlReductions, ElementwiseForms) {
    // The longest array sets the expected length, and the error counts arguments from 1. Errors
    // from within the reduction carry the plain name, SUM and not SUMS. FRACTILES uses its last
    // argument as the fraction for every element.
    check_calls({
        {"SUMS", {A({I(1), I(2), I(3)}), A({I(10), I(20), I(30)})}, "Arr([Int(11), Int(22), Int(33)])"},
        {"SUMS", {A({I(1), I(2), I(3)}), I(10)}, "Arr([Int(11), Int(12), Int(13)])"},
        {"SUMS", {I(1), I(2)}, "Arr([Int(3)])"},
        {"SUMS", {}, "Arr([])"},
        {"MEANS", {A({I(1), I(2), I(3)})}, "Arr([Float(1.0), Float(2.0), Float(3.0)])"},
        {"SUMS", {A({A({I(1), I(2)}), A({I(3), I(4)})})}, "Arr([Int(3), Int(7)])"},
        {"MAXS", {A({I(1), F(5.0)}), A({I(2), I(3)})}, "Arr([Int(2), Float(5.0)])"},
        {"FRACTILES", {A({I(1), I(2)}), F(0.5)}, "Arr([Float(1.0), Float(2.0)])"},
        {"FRACTILES", {A({I(1), I(2)})}, "TaQL error: fractile expects (array, fraction)"},
        {"ALLS", {A({I(1), I(0)}), B(true)}, "Arr([Bool(true), Bool(false)])"},
        {"SUMS", {A({I(1), I(2)}), A({I(1), I(2), I(3)})}, "TaQL error: SUMS: argument 1 has 2 elements, expected 3"},
        {"RMSS", {A({I(1), I(2)}), I(1), A({})}, "TaQL error: RMSS: argument 3 has 0 elements, expected 2"},
        {"SUMS", {A({S("a")})}, "TaQL error: SUM on non-number Str(\"a\")"},
        {"AVGS", {A({I(1), S("a")})}, "TaQL error: AVG on non-number Str(\"a\")"},
    });
}

// Element k reduces the pooled values up to and including k; the BOXED names give the same
// prefixes. The type is settled for each prefix: 1, 2.5, 3 gives Int(1) and then floats.
TEST(TaqlReductions, RunningForms) {
    // A bad value fails the whole call, even if earlier prefixes are good. RUNNINGANY refuses a
    // text, although ANY takes one. The medians of 3, 1, 2, 0 are those of 3, of 1 3, of 1 2 3 and
    // of 0 1 2 3.
    check_calls({
        {"RUNNINGSUM", {A({I(1), I(2), I(3)}), I(4)}, "Arr([Int(1), Int(3), Int(6), Int(10)])"},
        {"RUNNINGSUM", {A({I(1), F(2.5), I(3)})}, "Arr([Int(1), Float(3.5), Float(6.5)])"},
        {"RUNNINGMAX", {A({I(3), I(1), I(4)})}, "Arr([Int(3), Int(3), Int(4)])"},
        {"RUNNINGMIN", {A({I(3), I(1), I(4)})}, "Arr([Int(3), Int(1), Int(1)])"},
        {"BOXEDMEAN", {A({I(1), I(3)})}, "Arr([Float(1.0), Float(2.0)])"},
        {"RUNNINGMEDIAN", {A({I(3), I(1), I(2), I(0)})}, "Arr([Float(3.0), Float(2.0), Float(2.0), Float(1.5)])"},
        {"RUNNINGSAMPLEVARIANCE", {A({I(1), I(3)})}, "Arr([Float(0.0), Float(2.0)])"},
        {"BOXEDPRODUCT", {A({I(2), I(-3)})}, "Arr([Int(2), Int(-6)])"},
        {"RUNNINGANY", {A({I(0), I(0), F(0.5)})}, "Arr([Bool(false), Bool(false), Bool(true)])"},
        {"RUNNINGALL", {A({B(true), I(0)})}, "Arr([Bool(true), Bool(false)])"},
        {"BOXEDNFALSE", {A({I(0), I(1), I(0)})}, "Arr([Int(1), Int(1), Int(2)])"},
        {"RUNNINGSUM", {}, "Arr([])"},
        {"RUNNINGSUM", {A({I(1), S("a")})}, "TaQL error: SUM on non-number Str(\"a\")"},
        {"RUNNINGANY", {A({S("x")})}, "TaQL error: ANY on non-number Str(\"x\")"},
        {"RUNNINGFRACTILE", {I(1)}, "unknown column or function: RUNNINGFRACTILE"},
    });
}

// The running forms keep each prefix sorted instead of sorting it afresh: the
// results must be those of the plain reduction on every prefix, to the bit.
TEST(TaqlReductions, RunningFormsMatchEachPrefix) {
    using namespace vornakel::taql;
    TqValue::Arr values;
    // The seed is fixed, so each run tests the same forty values.
    std::uint64_t seed = 12345;
    for (int k = 0; k < 40; ++k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits become a number from -1000 to 999. The cast to a signed type comes
        // before the subtraction, which would wrap around in unsigned arithmetic.
        const auto r = static_cast<std::int64_t>(seed >> 40) % 2000 - 1000;
        // The first value is an integer and the second a float, so the result type changes after
        // one element. The default case gives values up to about 1e13 with a fraction, whose sums
        // depend on the order of adding.
        switch (k % 7) {
            case 0: values.push_back(I(r)); break;
            case 1: values.push_back(F(static_cast<double>(r) / 7.0)); break;
            case 2: values.push_back(B(r > 0)); break;
            // Element 3 is -0.0 and element 10 a NaN; elements 17, 24, 31 and 38 take the last
            // branch.
            case 3: values.push_back(F(k == 3 ? -0.0 : k == 10 ? kNan : 0.1 * static_cast<double>(r))); break;
            default: values.push_back(F(static_cast<double>(r) * 1e10 + 0.3)); break;
        }
    }
    // FRACTILE is left out because it has no running form.
    const char* const names[] = {"SUM", "PRODUCT", "SUMSQR", "MIN", "MAX", "AVG", "VARIANCE", "SAMPLEVARIANCE",
                                 "STDDEV", "SAMPLESTDDEV", "AVDEV", "RMS", "MEDIAN", "ANY", "ALL", "NTRUE", "NFALSE"};
    for (const char* name : names) {
        const TqValue running = scalar_func(std::string("RUNNING") + name, std::vector<TqValue>{A(values)});
        // ASSERT, because the loop below reads one element for each prefix.
        ASSERT_EQ(running.as_arr().size(), values.size()) << name;
        // k is the length of the prefix, so its result stands at k - 1. The empty prefix has no
        // element in a running form.
        for (std::size_t k = 1; k <= values.size(); ++k) {
            const TqValue prefix = A(TqValue::Arr(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k)));
            const TqValue want = stats(name, std::vector<TqValue>{prefix});
            EXPECT_TRUE(running.as_arr()[k - 1].eq(want))
                << name << " prefix " << k << ": " << debug(running.as_arr()[k - 1]) << " vs " << debug(want);
        }
    }
}

// The services of the group aggregates.
TEST(TaqlReductions, StatInputSortedMedian) {
    using namespace vornakel::taql;
    // Values keep the order of the arguments, with arrays opened in place and true read as 1.0.
    const std::vector<TqValue> args = {B(true), I(2), A({F(3.5), I(-1)})};
    const StatInput in = stat_input("GSUM", args);
    EXPECT_EQ(in.values, (std::vector<double>{1.0, 2.0, 3.5, -1.0}));
    // The single float 3.5 is enough to clear integral. Booleans and integers leave it set, and so
    // does an empty input, in line with SUM of nothing being Int(0).
    EXPECT_FALSE(in.integral);
    EXPECT_TRUE(stat_input("GSUM", std::vector<TqValue>{B(false), I(1)}).integral);
    EXPECT_TRUE(stat_input("GSUM", {}).integral);
    try {
        (void)stat_input("GMEAN", std::vector<TqValue>{I(1), S("x")});
        // Reached only when nothing was thrown; FAIL also leaves the test, so the checks below do
        // not run then.
        FAIL();
    } catch (const TaqlError& e) {
        EXPECT_EQ(e.message(), "TaQL error: GMEAN on non-number Str(\"x\")");
    }

    // The order must place every double: a NaN with its sign bit set before -inf, the other NaN
    // after inf, and -0.0 before 0.0.
    const double v[] = {kNan, -kNan, kInf, -0.0, 0.0, -kInf, 1.0, -1.0};
    const std::vector<double> s = sorted(std::vector<double>(std::begin(v), std::end(v)));
    const double want[] = {-kNan, -kInf, -1.0, -0.0, 0.0, 1.0, kInf, kNan};
    ASSERT_EQ(s.size(), std::size(want));
    // The bits are compared because NaN is not equal even to itself, and because -0.0 == 0.0 would
    // hide swapped zeros.
    for (std::size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(s[i]), std::bit_cast<std::uint64_t>(want[i])) << i;

    // An empty list gives 0.0, as MEDIAN does, and an even count gives the mean of the middle two.
    EXPECT_EQ(median_of({}), 0.0);
    EXPECT_EQ(median_of(std::vector<double>{1.0}), 1.0);
    EXPECT_EQ(median_of(std::vector<double>{1.0, 2.0}), 1.5);
}
