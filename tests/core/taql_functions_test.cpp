// The TaQL function library: name matching, arity, numbers, tests, the
// complex view, arrays and pattern constructors.

#include <cmath>
#include <limits>
#include <numbers>

#include "taql_call_support.hpp"

using namespace taql_test;

namespace {

// Calls TaQL functions by name and compares what comes back with expected text. Each table row
// holds a function name, its arguments, and either the printed result or the error message. The
// printed form carries the type, so Int(3) and Float(3.0) are different outcomes, and many rows
// exist to pin that type. A complex number made by cx prints exactly like an array of two floats,
// so expected text alone does not tell them apart. The last test skips the tables and calls
// scalar_func directly, accepting a result or a TaqlError.
TqValue cx(double re, double im) { return TqValue::complex(re, im); }

}  // namespace

// RUNNING and BOXED are prefixes and a final S is a suffix on reduction names, but the
// combinations are limited: RUNNINGSUMS joins prefix and suffix and is unknown, as are
// RUNNINGFRACTILE and BOXEDFRACTILE. ABS and HMS must resolve as whole names before any S is
// stripped.
TEST(TaqlFunctions, NameMatching) {
    // The SUM rows tell the forms apart on the same input 1, 2: SUM gives the scalar 3, SUMS a
    // one-element array holding 3, and RUNNINGSUM the partial sums 1 and 3. HMS takes radians, so
    // pi is half a turn and prints as 12 hours.
    check_calls({
        {"FOO", {I(1)}, "unknown column or function: FOO"},
        {"RUNNINGFOO", {I(1)}, "unknown column or function: RUNNINGFOO"},
        {"SUMS2", {I(1)}, "unknown column or function: SUMS2"},
        {"RUNNINGFRACTILE", {I(1)}, "unknown column or function: RUNNINGFRACTILE"},
        {"BOXEDFRACTILE", {I(1)}, "unknown column or function: BOXEDFRACTILE"},
        {"RUNNINGSUMS", {I(1)}, "unknown column or function: RUNNINGSUMS"},
        {"", {}, "unknown column or function: "},
        {"SQRTSQRTSQRTSQRTSQRT", {I(1)}, "unknown column or function: SQRTSQRTSQRTSQRTSQRT"},
        {"sqrt", {I(4)}, "unknown column or function: sqrt"},  // the caller upper-cases
        // Names ending in S that are not element-wise reductions.
        {"ABS", {I(-1)}, "Int(1)"},
        {"HMS", {F(std::numbers::pi)}, "Str(\"12h00m00.000\")"},
        // Each family is reached.
        {"SUM", {I(1), I(2)}, "Int(3)"},
        {"SUMS", {I(1), I(2)}, "Arr([Int(3)])"},
        {"RUNNINGSUM", {I(1), I(2)}, "Arr([Int(1), Int(3)])"},
        {"BOXEDSUM", {I(1), I(2)}, "Arr([Int(1), Int(3)])"},
        {"CTOD", {I(0)}, "Str(\"1858/11/17/00:00:00.000\")"},
    });
}

// The argument count is checked before the argument types: ABS with two strings complains about
// the count, not about the strings. Functions with an optional argument use a different wording,
// "1 or 2 arguments", so both message forms are fixed here.
TEST(TaqlFunctions, ArityMessages) {
    // UPPER is looser than its message suggests. With no argument it says it expects 1, yet a
    // surplus argument is ignored rather than refused.
    check_calls({
        {"SQRT", {I(4), I(1)}, "TaQL error: SQRT expects 1 argument(s), got 2"},
        {"SQRT", {}, "TaQL error: SQRT expects 1 argument(s), got 0"},
        {"ABS", {S("x"), S("y")}, "TaQL error: ABS expects 1 argument(s), got 2"},
        {"POW", {I(1)}, "TaQL error: POW expects 2 argument(s), got 1"},
        {"IIF", {I(1), I(2)}, "TaQL error: IIF expects 3 argument(s), got 2"},
        {"TRIM", {S("a"), S("b"), S("c")}, "TaQL error: TRIM expects 1 or 2 arguments, got 3"},
        {"SUBSTR", {S("a")}, "TaQL error: SUBSTR expects 2 or 3 arguments, got 1"},
        {"UPPER", {}, "TaQL error: UPPER expects 1 argument(s), got 0"},
        {"UPPER", {S("a"), I(1)}, "Str(\"A\")"},
        {"REGEX", {}, "TaQL error: REGEX expects 1 argument(s), got 0"},
    });
}

// Constants ignore whatever arguments they get. Real functions take a Bool as 0 or 1 but refuse a
// string even when it spells a number, and a value outside the domain gives NaN or an infinity
// instead of an error.
TEST(TaqlFunctions, ConstantsAndRealFunctions) {
    // INT drops the fraction toward zero, so -2.7 becomes -2, not -3. Casting an out-of-range
    // double to an integer is undefined in C++, so those inputs have fixed results: 1e300 gives
    // the largest Int, minus infinity the smallest, and NaN gives 0.
    check_calls({
        {"PI", {}, "Float(3.141592653589793)"},
        {"E", {I(1), S("x")}, "Float(2.718281828459045)"},
        {"C", {}, "Float(299792458.0)"},
        {"SQRT", {I(-1)}, "Float(NaN)"},
        {"SQRT", {S("4")}, "TaQL error: SQRT on non-number Str(\"4\")"},
        {"SQRT", {B(true)}, "Float(1.0)"},
        {"SQRT", {I(16)}, "Float(4.0)"},
        {"CBRT", {F(-8)}, "Float(-2.0)"},
        {"LOG", {I(0)}, "Float(-inf)"},
        {"LN", {F(std::numbers::e)}, "Float(1.0)"},
        {"LOG10", {I(1000)}, "Float(3.0)"},
        {"EXP", {I(0)}, "Float(1.0)"},
        {"ACOS", {I(2)}, "Float(NaN)"},
        {"TANH", {F(kInf)}, "Float(1.0)"},
        {"INT", {F(-2.7)}, "Int(-2)"},
        {"INT", {B(true)}, "Int(1)"},
        {"INTEGER", {F(1e300)}, "Int(9223372036854775807)"},
        {"INT", {F(-kInf)}, "Int(-9223372036854775808)"},
        {"INT", {F(kNan)}, "Int(0)"},
        {"INTEGER", {S("7")}, "TaQL error: INTEGER on non-number Str(\"7\")"},
    });
}

// An Int argument must come back as Int, without a detour through double that would lose digits
// above 2^53. Bools are treated unevenly: ABS and CEIL refuse them, while SQR turns true into
// Float(1.0).
TEST(TaqlFunctions, IntegersStayIntegral) {
    // Overflow has two policies. ABS and NORM return kMin unchanged, because its magnitude 2^63
    // does not fit in an Int. SQR and CUBE clamp: 2^32 squared is 2^64 and becomes the maximum,
    // and -3000000 cubed is -2.7e19, beyond -9.2e18, so it becomes the minimum. ROUND takes halves
    // away from zero, and NORM of 3+4i is the modulus 5, not 25.
    check_calls({
        {"ABS", {I(-3)}, "Int(3)"},
        {"ABS", {F(-3.5)}, "Float(3.5)"},
        {"ABS", {B(true)}, "TaQL error: abs(Bool(true))"},
        {"ABS", {I(kMin)}, "Int(-9223372036854775808)"},
        {"NORM", {I(kMin)}, "Int(-9223372036854775808)"},
        {"NORM", {I(-4)}, "Int(4)"},
        {"NORM", {F(-4)}, "Float(4.0)"},
        {"NORM", {cx(3, 4)}, "Float(5.0)"},
        {"NORM", {S("x")}, "Float(0.0)"},
        {"ROUND", {F(2.5)}, "Float(3.0)"},
        {"ROUND", {F(-2.5)}, "Float(-3.0)"},
        {"ROUND", {I(7)}, "Int(7)"},
        {"FLOOR", {F(-1.5)}, "Float(-2.0)"},
        {"FLOOR", {S("x")}, "TaQL error: floor(Str(\"x\"))"},
        {"CEIL", {F(1.2)}, "Float(2.0)"},
        {"CEIL", {B(false)}, "TaQL error: ceil(Bool(false))"},
        {"ROUND", {cx(1, 2)}, "TaQL error: round(Arr([Float(1.0), Float(2.0)]))"},
        {"SQR", {I(std::int64_t{1} << 32)}, "Int(9223372036854775807)"},
        {"SQUARE", {I(kMin)}, "Int(9223372036854775807)"},
        {"SQR", {I(-3)}, "Int(9)"},
        {"SQR", {F(1.5)}, "Float(2.25)"},
        {"SQR", {B(true)}, "Float(1.0)"},
        {"SQR", {S("a")}, "TaQL error: square(Str(\"a\"))"},
        {"CUBE", {I(-3000000)}, "Int(-9223372036854775808)"},
        {"CUBE", {I(3000000)}, "Int(9223372036854775807)"},
        {"CUBE", {I(kMin)}, "Int(-9223372036854775808)"},
        {"CUBE", {I(-2)}, "Int(-8)"},
        {"CUBE", {F(1e300)}, "Float(inf)"},
        {"CUBE", {cx(1, 1)}, "TaQL error: cube(Arr([Float(1.0), Float(1.0)]))"},
        {"SIGN", {F(-0.0)}, "Int(0)"},
        {"SIGN", {F(kNan)}, "Int(0)"},
        {"SIGN", {S("abc")}, "Int(0)"},
        {"SIGN", {I(-7)}, "Int(-1)"},
        {"SIGN", {I(kMin)}, "Int(-1)"},
        {"SIGN", {F(2.5)}, "Int(1)"},
        {"SIGN", {B(true)}, "Int(1)"},
    });
}

// The tests never fail on odd input: a string counts as finite, and with no argument ISNAN is
// false and ISFINITE true. The two-number functions do raise an error for a string on either side.
TEST(TaqlFunctions, TestsAndTwoNumberFunctions) {
    // FMOD keeps the sign of the dividend, so -7 by 3 gives -1, and a zero divisor gives NaN. A
    // scalar is paired with each array element, as in [2, 3] to the power 2 giving [4, 9], whereas
    // two arrays must have equal shapes. ATAN2 takes y first, hence pi/2 for (1, 0).
    check_calls({
        {"ISNAN", {}, "Bool(false)"},
        {"ISNAN", {F(kNan), I(1)}, "Bool(true)"},
        {"ISNAN", {A({F(kNan), I(1)})}, "Arr([Bool(true), Bool(false)])"},
        {"ISINF", {F(-kInf)}, "Bool(true)"},
        {"ISINF", {I(kMax)}, "Bool(false)"},
        {"ISFINITE", {}, "Bool(true)"},
        {"ISFINITE", {I(5)}, "Bool(true)"},
        {"ISFINITE", {S("x")}, "Bool(true)"},
        {"ISFINITE", {F(kNan)}, "Bool(false)"},
        {"ISNULL", {S("x")}, "Bool(false)"},
        {"ISDEFINED", {}, "Bool(true)"},
        {"FMOD", {I(7), S("a")}, "TaQL error: fmod(a,b)"},
        {"FMOD", {S("a"), I(7)}, "TaQL error: fmod(a,b)"},
        {"FMOD", {I(-7), I(3)}, "Float(-1.0)"},
        {"FMOD", {I(1), I(0)}, "Float(NaN)"},
        {"POW", {I(2), I(10)}, "Float(1024.0)"},
        {"POW", {S("x"), I(1)}, "TaQL error: pow(a,b)"},
        {"POW", {A({I(2), I(3)}), I(2)}, "Arr([Float(4.0), Float(9.0)])"},
        {"ATAN2", {A({I(1), I(2)}), A({I(1)})}, "TaQL error: ATAN2: array shapes [2] and [1] differ"},
        {"ATAN2", {I(1), I(0)}, "Float(1.5707963267948966)"},
        {"ATAN2", {I(1), B(false)}, "Float(1.5707963267948966)"},
        {"ATAN2", {S("y"), I(0)}, "TaQL error: atan2(a,b)"},
    });
}

// A real number is treated as complex with imaginary part 0.0, which is why CONJ of 3 ends in
// -0.0. Building a complex number from a non-number is an error that names the first bad argument,
// while REAL of a string is simply 0.0.
TEST(TaqlFunctions, ComplexView) {
    // cx(3, 4) is one scalar, but A({cx(3, 4)}) is an array holding one complex number, so CONJ
    // returns a bare pair for the first and a nested one for the second. Nesting is preserved:
    // AMPL descends into an inner array and returns its result at the same depth.
    check_calls({
        {"COMPLEX", {I(1), I(2)}, "Arr([Float(1.0), Float(2.0)])"},
        {"FORMCOMPLEX", {B(true), F(0.5)}, "Arr([Float(1.0), Float(0.5)])"},
        {"COMPLEX", {I(1), S("x")}, "TaQL error: COMPLEX(a,b): non-number Str(\"x\")"},
        {"FORMCOMPLEX", {cx(1, 2), S("x")}, "TaQL error: FORMCOMPLEX(a,b): non-number Arr([Float(1.0), Float(2.0)])"},
        {"COMPLEX", {A({I(1), I(2)}), I(0)}, "Arr([Arr([Float(1.0), Float(0.0)]), Arr([Float(2.0), Float(0.0)])])"},
        {"COMPLEX", {A({I(1), S("x")}), I(0)}, "TaQL error: COMPLEX(a,b): non-number Str(\"x\")"},
        {"CONJ", {cx(1, 2)}, "Arr([Float(1.0), Float(-2.0)])"},
        {"CONJ", {I(3)}, "Arr([Float(3.0), Float(-0.0)])"},
        {"AMPL", {cx(3, 4)}, "Float(5.0)"},
        {"AMPLITUDE", {F(-2)}, "Float(2.0)"},
        {"ARG", {I(-1)}, "Float(3.141592653589793)"},
        {"PHASE", {cx(0, 1)}, "Float(1.5707963267948966)"},
        {"REAL", {S("x")}, "Float(0.0)"},
        // Arrays go element by element, complex ones and real ones alike.
        {"REAL", {A({I(7)})}, "Arr([Float(7.0)])"},
        {"REAL", {A({I(7), S("x")})}, "Arr([Float(7.0), Float(0.0)])"},
        {"IMAG", {A({cx(7, 1), B(true)})}, "Arr([Float(1.0), Float(0.0)])"},
        {"AMPL", {A({cx(3, 4), F(-2), A({cx(0, 1)})})}, "Arr([Float(5.0), Float(2.0), Arr([Float(1.0)])])"},
        {"CONJ", {A({cx(3, 4)})}, "Arr([Arr([Float(3.0), Float(-4.0)])])"},
        {"NORM", {A({I(-3), cx(3, 4)})}, "Arr([Int(3), Float(5.0)])"},
        {"ARG", {A({})}, "Arr([])"},
        {"IMAG", {}, "TaQL error: IMAG expects 1 argument(s), got 0"},
    });
}

// Flattening opens just the outer level of each argument, so [[1, 2], 3] keeps its inner array,
// while [1, 2], [3] and "x" join into four elements. NELEMENTS counts characters in a string, not
// bytes: the accented sample has 5 bytes and 3 characters.
TEST(TaqlFunctions, ArraysAndPassThrough) {
    // A shaped array prints as a flat list, so separate SHAPE and NDIM rows check its dimensions.
    // TRANSPOSE of the 2 by 3 array with rows 1 2 3 and 4 5 6 reads down the columns, giving 1 4 2
    // 5 3 6, and leaves a plain vector alone. In IIF a NaN condition counts as true.
    check_calls({
        {"ARRAY", {}, "Arr([])"},
        {"ARRAY", {I(1), A({I(2), I(3)})}, "Arr([Int(1), Arr([Int(2), Int(3)])])"},
        {"FLATTEN", {A({A({I(1), I(2)}), I(3)})}, "Arr([Arr([Int(1), Int(2)]), Int(3)])"},
        {"ARRAYFLATTEN", {A({I(1), I(2)}), A({I(3)}), S("x")}, "Arr([Int(1), Int(2), Int(3), Str(\"x\")])"},
        {"SHAPE", {A({I(1), I(2), I(3)})}, "Arr([Int(3)])"},
        {"SHAPE", {I(5)}, "Arr([])"},
        {"SHAPE", {}, "Arr([])"},
        {"NDIM", {A({})}, "Int(1)"},
        {"NDIM", {I(5)}, "Int(0)"},
        {"NDIM", {}, "Int(0)"},
        {"NELEMENTS", {S("abc")}, "Int(3)"},
        {"NELEMENTS", {S("\xc3\xa9t\xc3\xa9")}, "Int(3)"},
        {"NELEMENTS", {I(5)}, "Int(1)"},
        {"COUNT", {A({I(1), I(2)}), I(9)}, "Int(2)"},
        {"COUNT", {}, "Int(0)"},
        {"AREVERSE", {A({I(1), I(2)})}, "Arr([Int(2), Int(1)])"},
        {"REVERSEARRAY", {S("ab")}, "Str(\"ab\")"},
        {"AREVERSE", {}, "Int(0)"},
        {"TRANSPOSE", {A({I(1), I(2)})}, "Arr([Int(1), Int(2)])"},
        {"TRANSPOSE", {TqValue::arr({I(1), I(2), I(3), I(4), I(5), I(6)}, {2, 3})},
         "Arr([Int(1), Int(4), Int(2), Int(5), Int(3), Int(6)])"},
        {"SHAPE", {TqValue::arr({I(1), I(2), I(3), I(4), I(5), I(6)}, {2, 3})}, "Arr([Int(2), Int(3)])"},
        {"NDIM", {TqValue::arr({I(1), I(2), I(3), I(4), I(5), I(6)}, {3, 1, 2})}, "Int(3)"},
        // A complex number is a scalar.
        {"SHAPE", {cx(1, 2)}, "Arr([])"},
        {"NDIM", {cx(1, 2)}, "Int(0)"},
        {"NELEMENTS", {cx(1, 2)}, "Int(1)"},
        {"TRANSPOSE", {}, "Int(0)"},
        {"STR", {F(2.0)}, "Str(\"2\")"},
        {"STRING", {B(true)}, "Str(\"true\")"},
        {"STR", {A({})}, "Str(\"[array]\")"},
        {"IIF", {I(0), S("a"), S("b")}, "Str(\"b\")"},
        {"IIF", {S(""), A({I(1)}), I(2)}, "Arr([Int(1)])"},
        {"IIF", {F(kNan), I(1), I(2)}, "Int(1)"},
    });
}

// The constructors keep the pattern text as written and record which syntax it uses. The printed
// form escapes backslashes, so the single one before d appears doubled. Unlike UPPER, a surplus
// argument is an error.
TEST(TaqlFunctions, PatternConstructors) {
    check_calls({
        {"REGEX", {I(5)}, "TaQL error: REGEX expects a string pattern, got Int(5)"},
        {"PATTERN", {S("a*")}, "Regex(Pattern, \"a*\")"},
        {"REGEX", {S("^a\\d$")}, "Regex(Regex, \"^a\\\\d$\")"},
        {"SQLPATTERN", {S("a%")}, "Regex(SqlPattern, \"a%\")"},
        {"SQLPATTERN", {S("a"), S("b")}, "TaQL error: SQLPATTERN expects 1 argument(s), got 2"},
    });
}

// Every function over the values where a careless conversion or integer
// operation would be undefined: the sanitizer build runs this.
TEST(TaqlFunctions, ExtremeArgumentsAreDefined) {
    // Add new functions here by hand; nothing derives this list from the library.
    const char* const names[] = {
        "PI", "SQRT", "EXP", "LOG10", "ASIN", "COSH", "INT", "ABS", "FLOOR", "CEIL", "ROUND", "SQR", "CUBE",
        "SIGN", "NORM", "ISNAN", "ISINF", "ISFINITE", "FMOD", "POW", "ATAN2", "REAL", "ARG", "AMPL", "CONJ",
        "COMPLEX", "UPPER", "CAPITALIZE", "SREVERSE", "LEN", "TRIM", "LTRIM", "SUBSTR", "REPLACE", "STR", "IIF",
        "ARRAY", "FLATTEN", "SHAPE", "NELEMENTS", "AREVERSE", "REGEX", "MJD", "DATE", "TIME", "YEAR", "MONTH",
        "DAY", "WEEK", "DOW", "CDOW", "CMONTH", "CDATE", "CTIME", "CDATETIME", "HMS", "DMS", "HDMS", "SUM",
        "PRODUCT", "SUMSQR", "MIN", "MAX", "MEAN", "VARIANCE", "SAMPLESTDDEV", "AVDEV", "RMS", "MEDIAN",
        "FRACTILE", "ANY", "ALL", "NTRUE", "SUMS", "FRACTILES", "RUNNINGSUM", "BOXEDVARIANCE",
    };
    // kMin has no positive counterpart, 5e-324 is the smallest subnormal double, the two-byte
    // string is not valid UTF-8, and the date string carries a year equal to the Int maximum, so
    // calendar arithmetic on it could overflow.
    const std::vector<TqValue> extremes = {
        I(kMin), I(kMax), F(kInf), F(-kInf), F(kNan), F(-kNan), F(1e300), F(-1e300), F(-0.0), F(5e-324),
        S("\xff\xfe"), S("9223372036854775807-12-31 23:59:59.9999"), A({I(kMin), F(kNan), F(1e300)}),
    };
    for (const char* name : names) {
        for (const auto& x : extremes) {
            for (const auto& y : {I(kMin), F(1e300), F(kNan)}) {
                for (std::size_t n = 1; n <= 3; ++n) {
                    // Cutting the list to n gives (x), (x, y) and (x, y, x), so the same values
                    // also reach functions whose arity rejects some of these lengths.
                    std::vector<TqValue> args{x, y, x};
                    args.resize(n);
                    // The value is not checked. A TaqlError is an accepted outcome; an exception
                    // of another type escapes and fails the test.
                    try {
                        (void)vornakel::taql::scalar_func(name, args);
                    } catch (const vornakel::taql::TaqlError&) {
                    }
                }
            }
        }
    }
}
