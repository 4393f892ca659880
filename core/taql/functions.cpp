/*
 * Evaluates the built-in functions on values that are already computed and, apart from that, tells
 * the class of their results. `scalar_func` resolves a name as an element-wise reduction, a
 * running reduction, a table entry or a plain reduction, in that order, and hands the arguments to
 * the reductions, the date functions or the switch in `call`. `result_class` resolves names in the
 * same order but looks at argument classes alone, so a change to what a function returns has to be
 * made in both. The only lasting state is constant, such as the name table built on first use.
 * Every failure leaves as a TaqlError.
 */
#include "core/taql/functions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/taql/dates.hpp"
#include "core/taql/error.hpp"
#include "core/taql/name_table.hpp"
#include "core/taql/reductions.hpp"
#include "core/taql/strings.hpp"

namespace vornakel::taql {

namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// The order matters: `is_real_fn` tests a range, so Sqrt to Tanh must stay together with no other
// kind between them. The values are also stored in the one-byte `code` of a Target.
enum class Fn : std::uint8_t {
    // constants
    Pi, E, C,
    // real functions of one number
    Sqrt, Cbrt, Exp, Ln, Log10, Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh,
    // integers kept integral
    Int, Abs, Floor, Ceil, Round, Square, Cube, Sign, Norm,
    // tests
    IsNan, IsInf, IsFinite, IsNull, IsDefined,
    // two numbers
    Fmod, Pow, Atan2,
    // complex view
    Real, Imag, Arg, Ampl, Conj, Complex,
    // texts
    Upper, Lower, Capitalize, ReverseString, StrLength, Trim, LTrim, RTrim, Substr, Replace, Str, Iif,
    // arrays
    Array, Flatten, Shape, NDim, NElements, ReverseArray, Transpose,
    // pattern constructors
    Regex, Pattern, SqlPattern,
};

// Compares positions in the enum, so a new real function belongs between Sqrt and Tanh and also
// needs its own case in `real_fn`.
bool is_real_fn(Fn f) noexcept { return f >= Fn::Sqrt && f <= Fn::Tanh; }

// Expects an `f` for which `is_real_fn` holds, since any value without a case ends up at tanh.
// Arguments outside a function's domain follow the C math library and raise no error: SQRT of -1
// gives NaN, which ISNAN can then detect.
double real_fn(Fn f, double x) noexcept {
    switch (f) {
        case Fn::Sqrt: return std::sqrt(x);
        case Fn::Cbrt: return std::cbrt(x);
        case Fn::Exp: return std::exp(x);
        case Fn::Ln: return std::log(x);
        case Fn::Log10: return std::log10(x);
        case Fn::Sin: return std::sin(x);
        case Fn::Cos: return std::cos(x);
        case Fn::Tan: return std::tan(x);
        case Fn::Asin: return std::asin(x);
        case Fn::Acos: return std::acos(x);
        case Fn::Atan: return std::atan(x);
        case Fn::Sinh: return std::sinh(x);
        case Fn::Cosh: return std::cosh(x);
        default: return std::tanh(x);
    }
}

// What a name resolves to. `code` holds a value of one of two enums and means nothing until `date`
// has told which one to cast it back to.
struct Target {
    bool date = false;  // a DateFn, else an Fn
    std::uint8_t code = 0;
};
constexpr Target fn(Fn f) { return {false, static_cast<std::uint8_t>(f)}; }
constexpr Target date(DateFn f) { return {true, static_cast<std::uint8_t>(f)}; }

// Built once, on the first call, and shared by `scalar_func` and `result_class`. Several spellings
// may lead to one function, as LN and LOG do; error messages still show the spelling used, because
// the name is passed along beside the code. A name ending in S is reachable only while the rest is
// not a reduction: COS would be taken as element-wise if a reduction CO were added.
const NameTable<Target>& names() {
    static const NameTable<Target> table{
        {"PI", fn(Fn::Pi)}, {"E", fn(Fn::E)}, {"C", fn(Fn::C)},
        {"SQRT", fn(Fn::Sqrt)}, {"CBRT", fn(Fn::Cbrt)}, {"EXP", fn(Fn::Exp)},
        {"LN", fn(Fn::Ln)}, {"LOG", fn(Fn::Ln)}, {"LOG10", fn(Fn::Log10)},
        {"SIN", fn(Fn::Sin)}, {"COS", fn(Fn::Cos)}, {"TAN", fn(Fn::Tan)},
        {"ASIN", fn(Fn::Asin)}, {"ACOS", fn(Fn::Acos)}, {"ATAN", fn(Fn::Atan)},
        {"SINH", fn(Fn::Sinh)}, {"COSH", fn(Fn::Cosh)}, {"TANH", fn(Fn::Tanh)},
        {"INT", fn(Fn::Int)}, {"INTEGER", fn(Fn::Int)},
        {"ABS", fn(Fn::Abs)}, {"FLOOR", fn(Fn::Floor)}, {"CEIL", fn(Fn::Ceil)}, {"ROUND", fn(Fn::Round)},
        {"SQR", fn(Fn::Square)}, {"SQUARE", fn(Fn::Square)}, {"CUBE", fn(Fn::Cube)},
        {"SIGN", fn(Fn::Sign)}, {"NORM", fn(Fn::Norm)},
        {"ISNAN", fn(Fn::IsNan)}, {"ISINF", fn(Fn::IsInf)}, {"ISFINITE", fn(Fn::IsFinite)},
        {"ISNULL", fn(Fn::IsNull)}, {"ISDEFINED", fn(Fn::IsDefined)},
        {"FMOD", fn(Fn::Fmod)}, {"POW", fn(Fn::Pow)}, {"ATAN2", fn(Fn::Atan2)},
        {"REAL", fn(Fn::Real)}, {"IMAG", fn(Fn::Imag)}, {"ARG", fn(Fn::Arg)}, {"PHASE", fn(Fn::Arg)},
        {"AMPL", fn(Fn::Ampl)}, {"AMPLITUDE", fn(Fn::Ampl)}, {"CONJ", fn(Fn::Conj)},
        {"COMPLEX", fn(Fn::Complex)}, {"FORMCOMPLEX", fn(Fn::Complex)},
        {"UPCASE", fn(Fn::Upper)}, {"UPPER", fn(Fn::Upper)}, {"TOUPPER", fn(Fn::Upper)},
        {"TO_UPPER", fn(Fn::Upper)}, {"LOWER", fn(Fn::Lower)}, {"DOWNCASE", fn(Fn::Lower)},
        {"TOLOWER", fn(Fn::Lower)}, {"TO_LOWER", fn(Fn::Lower)}, {"CAPITALIZE", fn(Fn::Capitalize)},
        {"REVERSESTRING", fn(Fn::ReverseString)}, {"SREVERSE", fn(Fn::ReverseString)},
        {"STRLENGTH", fn(Fn::StrLength)}, {"LEN", fn(Fn::StrLength)},
        {"TRIM", fn(Fn::Trim)}, {"LTRIM", fn(Fn::LTrim)}, {"RTRIM", fn(Fn::RTrim)},
        {"SUBSTR", fn(Fn::Substr)}, {"SUBSTRING", fn(Fn::Substr)}, {"REPLACE", fn(Fn::Replace)},
        {"STR", fn(Fn::Str)}, {"STRING", fn(Fn::Str)}, {"IIF", fn(Fn::Iif)},
        {"ARRAY", fn(Fn::Array)}, {"FLATTEN", fn(Fn::Flatten)}, {"ARRAYFLATTEN", fn(Fn::Flatten)},
        {"SHAPE", fn(Fn::Shape)}, {"NDIM", fn(Fn::NDim)}, {"NELEMENTS", fn(Fn::NElements)},
        {"COUNT", fn(Fn::NElements)}, {"REVERSEARRAY", fn(Fn::ReverseArray)},
        {"AREVERSE", fn(Fn::ReverseArray)}, {"TRANSPOSE", fn(Fn::Transpose)},
        {"REGEX", fn(Fn::Regex)}, {"PATTERN", fn(Fn::Pattern)}, {"SQLPATTERN", fn(Fn::SqlPattern)},
        {"MJD", date(DateFn::Mjd)}, {"DATETIME", date(DateFn::Mjd)}, {"MJDTODATE", date(DateFn::Mjd)},
        {"DATE", date(DateFn::Date)}, {"TIME", date(DateFn::Time)}, {"YEAR", date(DateFn::Year)},
        {"MONTH", date(DateFn::Month)}, {"DAY", date(DateFn::Day)}, {"WEEK", date(DateFn::Week)},
        {"WEEKDAY", date(DateFn::Weekday)}, {"DOW", date(DateFn::Weekday)},
        {"CWEEKDAY", date(DateFn::CWeekday)}, {"CDOW", date(DateFn::CWeekday)},
        {"CMONTH", date(DateFn::CMonth)}, {"CDATE", date(DateFn::CDate)}, {"CTIME", date(DateFn::CTime)},
        {"CDATETIME", date(DateFn::CDateTime)}, {"CTOD", date(DateFn::CDateTime)},
        {"HMS", date(DateFn::Hms)}, {"DMS", date(DateFn::Dms)}, {"HDMS", date(DateFn::Hdms)},
    };
    return table;
}

[[noreturn]] void fail(std::string text) { throw TaqlError::eval(std::move(text)); }

// Kept out of line and marked cold, so that the inlined `arity` costs a call that succeeds no more
// than one comparison.
[[noreturn, gnu::cold, gnu::noinline]] void wrong_count(std::string_view name, std::size_t want, std::size_t got) {
    fail(fmt::format("{} expects {} argument(s), got {}", name, want, got));
}

[[noreturn, gnu::cold, gnu::noinline]] void non_number(std::string_view name, const TqValue& v) {
    fail(fmt::format("{} on non-number {}", name, debug(v)));
}

// Must run before any `a[i]` is read, because indexing a span does not check its bounds.
inline void arity(std::string_view name, std::span<const TqValue> a, std::size_t n) {
    if (a.size() != n) wrong_count(name, n, a.size());
}

// Either `lo` or `lo + 1` arguments.
void arity_range(std::string_view name, std::span<const TqValue> a, std::size_t lo) {
    // With `lo` 2, as SUBSTR uses it, 2 and 3 arguments pass while 1 and 4 throw.
    if (a.size() < lo || a.size() > lo + 1)
        fail(fmt::format("{} expects {} or {} arguments, got {}", name, lo, lo + 1, a.size()));
}

// Functions that use their first argument and ignore the rest.
const TqValue& first_used(std::string_view name, std::span<const TqValue> a) {
    // With no argument the count 0 differs from 1, so `arity` throws here and `a[0]` is never read
    // from an empty span.
    if (a.empty()) arity(name, a, 1);
    return a[0];
}

// Takes Bool, Int and Float through `as_f`, so true counts as 1.0. Texts, arrays and complex
// numbers throw with the name and the value in the message.
inline double number_arg(std::string_view name, const TqValue& v) {
    const auto x = as_f(v);
    if (!x) non_number(name, v);
    return *x;
}

// The reference points into the argument itself, so it holds only as long as the caller's
// arguments do.
const std::string& text_arg(std::string_view name, const TqValue& v) {
    if (!v.is_str()) fail(fmt::format("{} on non-string {}", name, debug(v)));
    return v.as_str();
}

// An argument that must be a Bool or an Int (fixed message otherwise).
std::optional<std::int64_t> integer_of(const TqValue& v) noexcept {
    // A Float is refused even when it is whole: 2.0 gives nothing, and SUBSTR then reports that
    // the position must be an integer.
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    return std::nullopt;
}

// |x| without overflow: the most negative integer stays itself.
std::int64_t wrapping_abs(std::int64_t x) noexcept {
    // Negating the signed value would be undefined for the most negative integer. Subtracting as
    // unsigned wraps instead: -5 becomes 5, and -2^63 becomes 2^63, which converts back to -2^63.
    return x < 0 ? static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(x)) : x;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
    if (const auto r = checked_mul(a, b)) return *r;
    // A product that overflows has no zero factor, so the signs of the factors alone decide which
    // end of the range stands for it.
    return (a < 0) != (b < 0) ? i64_min : i64_max;
}

// ABS, FLOOR, CEIL and ROUND look at the variant: an Int stays an Int.
TqValue integral_keeping(Fn f, std::string_view what, const TqValue& v) {
    // An Int never passes through a double here, so large integers keep all their digits; FLOOR,
    // CEIL and ROUND return it as it is.
    if (v.is_int()) return f == Fn::Abs ? TqValue::integer(wrapping_abs(v.as_int())) : v;
    // A Bool is refused here too, unlike in `power` and `norm_of`. `result_class` reflects that by
    // passing `bools` as false for these four functions.
    if (!v.is_float()) fail(fmt::format("{}({})", what, debug(v)));
    const double x = v.as_float();
    switch (f) {
        case Fn::Abs: return TqValue::real(std::fabs(x));
        case Fn::Floor: return TqValue::real(std::floor(x));
        case Fn::Ceil: return TqValue::real(std::ceil(x));
        // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
        default: return TqValue::real(std::round(x));
    }
}

// SQUARE and CUBE. An Int stays an Int and stops at the ends of the range, while a Float or a Bool
// gives a Float, so the square of true is 1.0.
TqValue power(Fn f, const TqValue& v) {
    const bool cube = f == Fn::Cube;
    if (v.is_int()) {
        const std::int64_t x = v.as_int();
        const std::int64_t sq = saturating_mul(x, x);
        // The cube starts from the square, which may already be at its limit, and still gets the
        // right sign. For x = -4000000000 the square 1.6e19 is capped at the largest integer, and
        // multiplying that by the negative x overflows again to the smallest.
        return TqValue::integer(cube ? saturating_mul(sq, x) : sq);
    }
    if (!v.is_float() && !v.is_bool()) fail(fmt::format("{}({})", cube ? "cube" : "square", debug(v)));
    const double x = *as_f(v);
    return TqValue::real(cube ? x * (x * x) : x * x);
}

TqValue sign_of(const TqValue& v) {
    if (v.is_int()) return TqValue::integer((v.as_int() > 0) - (v.as_int() < 0));
    // A value without a numeric view counts as 0, so a text gives 0 rather than an error. NaN
    // gives 0 as well, since both comparisons are false for it.
    const double x = as_f(v).value_or(0.0);
    return TqValue::integer((x > 0) - (x < 0));
}

TqValue two_numbers(Fn f, std::span<const TqValue> a, std::string_view name) {
    arity(name, a, 2);
    // The message is this fixed text, without the offending value.
    const std::string_view text = f == Fn::Fmod ? "fmod(a,b)" : f == Fn::Pow ? "pow(a,b)" : "atan2(a,b)";
    // `map_pairs` calls the lambda on pairs that hold no array, so one number can be combined with
    // each element of an array, and two arrays must have the same shape.
    return map_pairs(name, a[0], a[1], [&](const TqValue& l, const TqValue& r) {
        const auto x = as_f(l);
        if (!x) fail(std::string(text));
        const auto y = as_f(r);
        if (!y) fail(std::string(text));
        switch (f) {
            case Fn::Fmod: return TqValue::real(std::fmod(*x, *y));
            case Fn::Pow: return TqValue::real(std::pow(*x, *y));
            default: return TqValue::real(std::atan2(*x, *y));
        }
    });
}

TqValue norm_of(const TqValue& v) {
    // Only an Int stays integral. Any other value goes through its complex view and gives a Float:
    // 3+4i gives 5.0, true gives 1.0 and a text gives 0.0.
    if (v.is_int()) return TqValue::integer(wrapping_abs(v.as_int()));
    const ComplexParts c = complex_parts(v);
    return TqValue::real(std::hypot(c.re, c.im));
}

// Sees one element at a time, as `map_elements` has already taken arrays apart. A plain number has
// imaginary part 0, so ARG of -1.0 is pi and CONJ of a number is a complex value.
TqValue complex_view(Fn f, const TqValue& v) {
    const ComplexParts c = complex_parts(v);
    switch (f) {
        case Fn::Real: return TqValue::real(c.re);
        case Fn::Imag: return TqValue::real(c.im);
        case Fn::Arg: return TqValue::real(std::atan2(c.im, c.re));
        case Fn::Ampl: return TqValue::real(std::hypot(c.re, c.im));
        default: return TqValue::complex(c.re, -c.im);
    }
}

// The axes of an array in reverse order, each element moved with them.
TqValue transposed(const TqValue& v) {
    const auto& shape = v.arr_shape();
    const auto& in = v.as_arr();
    // With fewer than two axes the reversed shape equals the old one, so the value can be returned
    // unchanged.
    if (shape.size() < 2) return v;
    const std::size_t nd = shape.size();
    std::vector<std::uint32_t> out_shape(shape.rbegin(), shape.rend());
    // Strides of the input, last axis fastest.
    std::vector<std::size_t> stride(nd, 1);
    // Runs from the last axis to the first, because each stride needs the one after it. Shape [2,
    // 3] gives strides [3, 1].
    for (std::size_t k = nd - 1; k > 0; --k) stride[k - 1] = stride[k] * shape[k];
    TqValue::Arr out;
    out.reserve(in.size());
    std::vector<std::uint32_t> index(nd, 0);  // over the output's axes
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::size_t from = 0;
        // Output axis k is input axis nd - 1 - k, hence the mirrored stride. For shape [2, 3] with
        // elements 0 to 5, the output shape is [3, 2] and the positions read are 0, 3, 1, 4, 2, 5.
        for (std::size_t k = 0; k < nd; ++k) from += index[k] * stride[nd - 1 - k];
        out.push_back(in[from]);
        // Counts up like an odometer with the last output axis fastest: an axis that reaches its
        // length returns to 0 and carries into the one before it. After the last element all axes
        // are back at 0, which no longer matters as the outer loop ends.
        for (std::size_t k = nd; k-- > 0;) {
            if (++index[k] < out_shape[k]) break;
            index[k] = 0;
        }
    }
    return TqValue::arr(std::move(out), std::move(out_shape));
}

TqValue substr(std::string_view name, std::span<const TqValue> a) {
    arity_range(name, a, 2);
    const std::string& text = text_arg(name, a[0]);
    const auto start = integer_of(a[1]);
    if (!start) fail(fmt::format("{}: start must be an integer", name));
    // Stays empty with two arguments, which `substr_of` can tell apart from any position given.
    std::optional<std::int64_t> end;
    if (a.size() > 2) {
        end = integer_of(a[2]);
        if (!end) fail(fmt::format("{}: end must be an integer", name));
    }
    return TqValue::str(substr_of(text, *start, end));
}

TqValue trim(Fn f, std::string_view name, std::span<const TqValue> a) {
    arity_range(name, a, 1);
    const std::string& text = text_arg(name, a[0]);
    // The view refers to the argument's own text and copies nothing; without a second argument the
    // set is empty.
    const std::string_view set = a.size() > 1 ? std::string_view(text_arg(name, a[1])) : std::string_view();
    const TrimMode mode = f == Fn::Trim ? TrimMode::Both : f == Fn::LTrim ? TrimMode::Left : TrimMode::Right;
    return TqValue::str(str_trim(text, mode, set));
}

// Joins the elements of all arguments in call order into one list. Only one level is opened: an
// array stored as an element of another array is appended whole. No arguments give an empty list.
TqValue flatten(std::span<const TqValue> a) {
    TqValue::Arr out;
    for (const auto& v : a)
        for (const auto& e : flat_elements(v)) out.push_back(e);
    return TqValue::arr(std::move(out));
}

// Makes a pattern value from the text and a kind that tells how the text is to be read. The text
// is not examined here.
TqValue pattern(Fn f, std::string_view name, std::span<const TqValue> a) {
    arity(name, a, 1);
    if (!a[0].is_str()) fail(fmt::format("{} expects a string pattern, got {}", name, debug(a[0])));
    const RegexKind kind = f == Fn::Regex ? RegexKind::Regex : f == Fn::Pattern ? RegexKind::Pattern : RegexKind::SqlPattern;
    return TqValue::regex(kind, a[0].as_str());
}

// Evaluates everything in Fn but the real functions. Each case checks its own argument count, and
// several are lenient on purpose of their result: the constants ignore whatever they are given,
// and the test and array functions have an answer for no arguments at all.
TqValue call(Fn f, std::string_view name, std::span<const TqValue> a) {
    switch (f) {
        case Fn::Pi: return TqValue::real(std::numbers::pi);
        case Fn::E: return TqValue::real(std::numbers::e);
        case Fn::C: return TqValue::real(299792458.0);

        case Fn::Int:
            arity(name, a, 1);
            return map_elements(a[0], [&](const TqValue& e) {
                // The element goes through its numeric view, so true gives 1, and a text throws
                // with the function's name.
                return TqValue::integer(saturating_i64(number_arg(name, e)));
            });
        case Fn::Abs:
        case Fn::Floor:
        case Fn::Ceil:
        case Fn::Round: {
            arity(name, a, 1);
            const std::string_view what = f == Fn::Abs ? "abs" : f == Fn::Floor ? "floor" : f == Fn::Ceil ? "ceil" : "round";
            return map_elements(a[0], [&](const TqValue& e) { return integral_keeping(f, what, e); });
        }
        case Fn::Square:
        case Fn::Cube: arity(name, a, 1); return map_elements(a[0], [&](const TqValue& e) { return power(f, e); });
        case Fn::Sign: arity(name, a, 1); return map_elements(a[0], sign_of);
        case Fn::Norm: arity(name, a, 1); return map_elements(a[0], norm_of);

        case Fn::IsNan:
            if (a.empty()) return TqValue::boolean(false);
            return map_elements(a[0], [](const TqValue& e) {
                // Only a Float can be NaN here. Other kinds answer false rather than throw, and
                // ISFINITE below answers true for them by the same reasoning.
                return TqValue::boolean(e.is_float() && std::isnan(e.as_float()));
            });
        case Fn::IsInf:
            if (a.empty()) return TqValue::boolean(false);
            return map_elements(a[0], [](const TqValue& e) {
                return TqValue::boolean(e.is_float() && std::isinf(e.as_float()));
            });
        case Fn::IsFinite:
            if (a.empty()) return TqValue::boolean(true);
            return map_elements(a[0], [](const TqValue& e) {
                return TqValue::boolean(!e.is_float() || std::isfinite(e.as_float()));
            });
        // Depends on no argument, not even on there being one: whatever reaches this function has
        // already been evaluated to a value.
        case Fn::IsNull: return TqValue::boolean(false);
        case Fn::IsDefined: return TqValue::boolean(true);

        case Fn::Fmod: case Fn::Pow: case Fn::Atan2: return two_numbers(f, a, name);

        case Fn::Real: case Fn::Imag: case Fn::Arg: case Fn::Ampl: case Fn::Conj:
            arity(name, a, 1);
            return map_elements(a[0], [&](const TqValue& e) { return complex_view(f, e); });
        case Fn::Complex:
            arity(name, a, 2);
            // The left number is checked before the right one, so when both are wrong the message
            // shows the left.
            return map_pairs(name, a[0], a[1], [&](const TqValue& l, const TqValue& r) {
                const auto x = as_f(l);
                if (!x) fail(fmt::format("{}(a,b): non-number {}", name, debug(l)));
                const auto y = as_f(r);
                if (!y) fail(fmt::format("{}(a,b): non-number {}", name, debug(r)));
                return TqValue::complex(*x, *y);
            });

        case Fn::Upper: return TqValue::str(ascii_upper(text_arg(name, first_used(name, a))));
        case Fn::Lower: return TqValue::str(ascii_lower(text_arg(name, first_used(name, a))));
        case Fn::Capitalize: return TqValue::str(ascii_capitalize(text_arg(name, first_used(name, a))));
        case Fn::ReverseString: return TqValue::str(reverse_chars(text_arg(name, first_used(name, a))));
        case Fn::StrLength: return TqValue::integer(char_count(text_arg(name, first_used(name, a))));
        case Fn::Trim: case Fn::LTrim: case Fn::RTrim: return trim(f, name, a);
        case Fn::Substr: return substr(name, a);
        case Fn::Replace: {
            arity(name, a, 3);
            // Checked left to right: the message names the first non-text.
            const std::string& text = text_arg(name, a[0]);
            const std::string& from = text_arg(name, a[1]);
            return TqValue::str(replace_all(text, from, text_arg(name, a[2])));
        }
        case Fn::Str: arity(name, a, 1); return TqValue::str(stringify(a[0]));
        // Both branches were evaluated before the call, so an error in the branch not chosen still
        // surfaces. The condition is tested once as a whole, not per element.
        case Fn::Iif: arity(name, a, 3); return a[0].truthy() ? a[1] : a[2];

        case Fn::Array: return TqValue::arr(TqValue::Arr(a.begin(), a.end()));
        case Fn::Flatten: return flatten(a);
        case Fn::Shape: {
            // The axes slowest first, as the cell's array shows them.
            TqValue::Arr out;
            // A value that is not an array has no axes and gives an empty list, in line with NDIM
            // giving 0 for it.
            if (!a.empty() && a[0].is_array())
                for (const auto d : a[0].arr_shape()) out.push_back(TqValue::integer(d));
            return TqValue::arr(std::move(out));
        }
        case Fn::NDim:
            return TqValue::integer(!a.empty() && a[0].is_array() ? static_cast<std::int64_t>(a[0].arr_shape().size()) : 0);
        // Counts the elements over all axes, so shape [4, 2] gives 8. A text counts its characters
        // and any other single value counts as 1.
        case Fn::NElements:
            if (a.empty()) return TqValue::integer(0);
            if (a[0].is_array()) return TqValue::integer(static_cast<std::int64_t>(a[0].as_arr().size()));
            if (a[0].is_str()) return TqValue::integer(char_count(a[0].as_str()));
            return TqValue::integer(1);
        case Fn::ReverseArray: {
            if (a.empty()) return TqValue::integer(0);
            if (!a[0].is_array()) return a[0];
            // Every axis reversed is the element order reversed, in the same shape.
            const auto& e = a[0].as_arr();
            // With shape [2, 2] the elements 1, 2, 3, 4 become 4, 3, 2, 1, which turns round both
            // the rows and the columns.
            return TqValue::arr(TqValue::Arr(e.rbegin(), e.rend()), a[0].arr_shape());
        }
        case Fn::Transpose:
            if (a.empty()) return TqValue::integer(0);
            return a[0].is_array() ? transposed(a[0]) : a[0];

        case Fn::Regex: case Fn::Pattern: case Fn::SqlPattern: return pattern(f, name, a);

        case Fn::Sqrt: case Fn::Cbrt: case Fn::Exp: case Fn::Ln: case Fn::Log10: case Fn::Sin: case Fn::Cos:
        case Fn::Tan: case Fn::Asin: case Fn::Acos: case Fn::Atan: case Fn::Sinh: case Fn::Cosh: case Fn::Tanh:
            // Reached only if `call` is used without going through `scalar_func`; it then ends in
            // the unknown name error below. The cases are listed, with no default, so a compiler
            // can warn about an Fn nobody handles.
            break;  // scalar_func calls these itself
    }
    throw TaqlError::unknown_name(std::string(name));
}

// Both prefixes lead to the same running form. `scalar_func` and `result_class` share the list, so
// a prefix added here is recognised by both.
constexpr std::string_view running_prefixes[] = {"RUNNING", "BOXED"};

}  // namespace

std::string shape_text(const std::vector<std::uint32_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

void shapes_differ(std::string_view what, const TqValue& a, const TqValue& b) {
    throw TaqlError::eval(fmt::format("{}: array shapes {} and {} differ", what, shape_text(a.arr_shape()),
                                      shape_text(b.arr_shape())));
}

ComplexParts complex_parts(const TqValue& v) noexcept {
    // Exactly two elements are needed. A list of three has no numeric view either and gives (0,
    // 0), and an element that is not a number counts as 0.
    if (v.is_arr() && v.as_arr().size() == 2)
        return {as_f(v.as_arr()[0]).value_or(0.0), as_f(v.as_arr()[1]).value_or(0.0)};
    return {as_f(v).value_or(0.0), 0.0};
}

namespace {

// The classes whose values have a numeric view in `as_f`.
bool is_number(ValueClass c) noexcept { return c == ValueClass::Bool || c == ValueClass::Int || c == ValueClass::Float; }

// A reduction's values: Float when any argument holds a Float, Int when all
// hold integers or Bools, Unknown when some argument does not tell.
ValueClass values_class(std::span<const ArgClass> args) noexcept {
    ValueClass out = ValueClass::Int;
    for (const ArgClass& a : args) {
        // The scalar class wins when known; otherwise the argument may be an array whose element
        // class is known. An Int beside an array of Floats gives Float, and an Int beside a text
        // gives Unknown.
        const ValueClass c = a.scalar != ValueClass::Unknown ? a.scalar : a.element;
        if (!is_number(c)) return ValueClass::Unknown;
        if (c == ValueClass::Float) out = ValueClass::Float;
    }
    // Without arguments the loop leaves Int untouched, which nothing supports, so the answer is
    // Unknown.
    return args.empty() ? ValueClass::Unknown : out;
}

ValueClass reduction_class(Reduction r, std::span<const ArgClass> args) noexcept {
    switch (r) {
        case Reduction::Any:
        case Reduction::All: return ValueClass::Bool;
        case Reduction::NTrue:
        case Reduction::NFalse: return ValueClass::Int;
        case Reduction::Sum:
        case Reduction::Product:
        case Reduction::SumSqr:
        case Reduction::Min:
        case Reduction::Max: return values_class(args);
        // Only the first argument's class counts, so an unknown second argument does not spoil the
        // answer. The `min` keeps `first` within an empty span when there are no arguments.
        case Reduction::Fractile: return values_class(args.first(std::min<std::size_t>(args.size(), 1))) == ValueClass::Unknown ? ValueClass::Unknown : ValueClass::Float;
        default: return values_class(args) == ValueClass::Unknown ? ValueClass::Unknown : ValueClass::Float;
    }
}

// Has to agree with the kinds `date_func` returns. A DateFn added without a case here is taken to
// give a text.
ValueClass date_class(DateFn f) noexcept {
    switch (f) {
        case DateFn::Mjd:
        case DateFn::Date:
        case DateFn::Time: return ValueClass::Float;
        case DateFn::Year:
        case DateFn::Month:
        case DateFn::Day:
        case DateFn::Week:
        case DateFn::Weekday: return ValueClass::Int;
        default: return ValueClass::Str;
    }
}

// The class of a function that keeps integers integral: Int of an Int,
// Float of a Float (and, where `bools` says so, of a Bool).
ValueClass integral_keeping_class(ValueClass a, bool bools) noexcept {
    if (a == ValueClass::Int) return ValueClass::Int;
    if (a == ValueClass::Float || (bools && a == ValueClass::Bool)) return ValueClass::Float;
    return ValueClass::Unknown;
}

}  // namespace

// Foresees the class of what `scalar_func` would return, not whether the call succeeds: FMOD of
// two texts is classed Float although evaluating it throws. Unknown is the answer to give whenever
// the result may be an array or depends on more than the classes.
ValueClass result_class(std::string_view name, std::span<const ArgClass> args) {
    // Must come first, as `back()` on an empty name is undefined.
    if (name.empty()) return ValueClass::Unknown;
    // The element-wise and running forms give arrays.
    if (name.back() == 'S' && reduction_named(name.substr(0, name.size() - 1))) return ValueClass::Unknown;
    for (const std::string_view prefix : running_prefixes)
        if (name.starts_with(prefix) && reduction_named(name.substr(prefix.size()))) return ValueClass::Unknown;
    const Target* t = names().find(name);
    if (!t) {
        const auto r = reduction_named(name);
        return r ? reduction_class(*r, args) : ValueClass::Unknown;
    }
    if (t->date) return date_class(static_cast<DateFn>(t->code));
    const ValueClass a = args.empty() ? ValueClass::Unknown : args[0].scalar;
    // True for no arguments too, which is why its use below also tests the count.
    const bool all_scalars = std::all_of(args.begin(), args.end(), [](const ArgClass& x) { return x.scalar != ValueClass::Unknown; });
    switch (static_cast<Fn>(t->code)) {
        case Fn::Pi: case Fn::E: case Fn::C: return ValueClass::Float;
        case Fn::Sqrt: case Fn::Cbrt: case Fn::Exp: case Fn::Ln: case Fn::Log10: case Fn::Sin: case Fn::Cos:
        case Fn::Tan: case Fn::Asin: case Fn::Acos: case Fn::Atan: case Fn::Sinh: case Fn::Cosh: case Fn::Tanh:
            return is_number(a) ? ValueClass::Float : ValueClass::Unknown;
        case Fn::Int: return is_number(a) ? ValueClass::Int : ValueClass::Unknown;
        case Fn::Abs: case Fn::Floor: case Fn::Ceil: case Fn::Round: return integral_keeping_class(a, false);
        case Fn::Square: case Fn::Cube: case Fn::Norm: return integral_keeping_class(a, true);
        case Fn::Sign: return a != ValueClass::Unknown ? ValueClass::Int : ValueClass::Unknown;
        case Fn::IsNan: case Fn::IsInf: case Fn::IsFinite:
            // An Unknown argument may be an array, and these tests then give an array of Bools
            // instead of one Bool.
            return args.empty() || a != ValueClass::Unknown ? ValueClass::Bool : ValueClass::Unknown;
        case Fn::IsNull: case Fn::IsDefined: return ValueClass::Bool;
        case Fn::Fmod: case Fn::Pow: case Fn::Atan2:
            return args.size() == 2 && all_scalars ? ValueClass::Float : ValueClass::Unknown;
        case Fn::Real: case Fn::Imag: case Fn::Arg: case Fn::Ampl:
            return is_number(a) ? ValueClass::Float : ValueClass::Unknown;
        // These either return a text or throw, whatever the arguments are, so no class needs to be
        // looked at.
        case Fn::Upper: case Fn::Lower: case Fn::Capitalize: case Fn::ReverseString: case Fn::Trim: case Fn::LTrim:
        case Fn::RTrim: case Fn::Substr: case Fn::Replace: case Fn::Str: return ValueClass::Str;
        case Fn::StrLength: case Fn::NDim: case Fn::NElements: return ValueClass::Int;
        // Covers COMPLEX and CONJ, the array and pattern functions, and IIF, whose class depends
        // on the branch chosen.
        default: return ValueClass::Unknown;
    }
}

// The order of the lookups decides what a name means. Reductions with a trailing S or a running
// prefix come first, then the name table, and plain reductions last, so a table entry hides a
// reduction of the same name.
TqValue scalar_func(std::string_view name, std::span<const TqValue> args) {
    if (name.empty()) throw TaqlError::unknown_name({});
    if (name.back() == 'S') {
        const std::string_view plain = name.substr(0, name.size() - 1);
        // SUMS is looked up as SUM. When the rest is no reduction, as with COS, the name goes on
        // unchanged to the lookups below.
        if (const auto r = reduction_named(plain)) return stats_elementwise(*r, name, plain, args);
    }
    for (const std::string_view prefix : running_prefixes) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view plain = name.substr(prefix.size());
        const auto r = reduction_named(plain);
        // Fractile is left out of the running forms, so such a name falls through and, unless it
        // matches something below, ends as an unknown name.
        if (r && *r != Reduction::Fractile) return stats_running(*r, plain, args);
        // No name can start with both prefixes, so there is no point in trying the other.
        break;
    }
    if (const Target* t = names().find(name)) {
        if (t->date) return date_func(static_cast<DateFn>(t->code), name, args);
        const auto f = static_cast<Fn>(t->code);
        // The real functions are the ones called per row over large columns:
        // kept out of the big switch.
        if (is_real_fn(f)) {
            arity(name, args, 1);
            // A single value goes straight to the function without the pass through
            // `map_elements`; the result is the same.
            if (!args[0].is_array()) return TqValue::real(real_fn(f, number_arg(name, args[0])));
            return map_elements(args[0], [&](const TqValue& e) { return TqValue::real(real_fn(f, number_arg(name, e))); });
        }
        return call(f, name, args);
    }
    if (const auto r = reduction_named(name)) return stats(*r, name, args);
    throw TaqlError::unknown_name(std::string(name));
}

}  // namespace vornakel::taql
