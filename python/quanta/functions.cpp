// The functions of vornakel.quanta that make, test and transform quantities.

#include "python/quanta/functions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/quanta/calendar.hpp"
#include "core/quanta/quantity_text.hpp"
#include "core/quanta/unicode_props.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/quanta/quantity_class.hpp"

namespace vornakel::py {

namespace {

[[noreturn]] void runtime_error(std::string message) { raise(PyExc_RuntimeError, std::move(message)); }

Ref bool_object(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref dimensionless(double value) { return wrap_quantity(Quantity{Unit{}, value}); }

// The value of an object Python converts to float (float(), __float__ or
// __index__), or none when it does not convert.
std::optional<double> float_value(PyObject* o) {
    // An exact float is read directly, with no call into Python. Subclasses go the long way, since
    // they may define their own __float__.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        // Only ordinary exceptions mean "not a number". KeyboardInterrupt and SystemExit do not
        // derive from Exception and are passed on, so an interrupt during __float__ is not
        // swallowed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

double float_arg(const Args& a, std::string_view name) {
    const auto v = float_value(a.get(name));
    // The dereference below relies on type_error not returning.
    if (!v) a.type_error(name, "float");
    return *v;
}

// The integer index n of pow and root, used as a signed 32-bit integer.
std::int32_t index_arg(const Args& a) {
    const std::int64_t n = a.i64("n");
    // The range is tested on the 64-bit value, before the cast: 2147483648 would otherwise wrap to
    // -2147483648 and turn a power into its inverse.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        raise_value_error("unit exponent out of range");
    return static_cast<std::int32_t>(n);
}

// Runs a core step whose exponent overflow is a bad argument (ValueError).
template <class F>
Quantity exponent_step(F&& f) {
    try {
        return f();
    } catch (const UnitError& e) {
        // Other unit errors keep their own type and go on to the caller; only the overflow is the
        // fault of the argument n.
        if (e.kind() != UnitErrorKind::ExponentRange) throw;
        raise_value_error(e.message());
    }
}

// ---------------------------------------------------------------- quantity

// "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by " ", "/" or "T" and
// "h:m" or "h:m:s": the MJD in days (the date in its own calendar, Julian
// before 1582-10-15), or none when the text is not such a date.
std::optional<double> date_mjd(std::string_view t) {
    // The helper does not check its index, so the size test must come first in the condition
    // below.
    auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    if (t.size() < 10 || !digit(0) || !digit(1) || !digit(2) || !digit(3)) return std::nullopt;
    // Both separators must be the same character: "2020-01/01" is not a date.
    if ((t[4] != '-' && t[4] != '/') || t[7] != t[4]) return std::nullopt;
    const auto month = parse_i64(t.substr(5, 2));
    const auto day = parse_i64(t.substr(8, 2));
    if (!month || !day) return std::nullopt;
    double fraction = 0;
    if (t.size() > 10) {
        if (t[10] != ' ' && t[10] != '/' && t[10] != 'T') return std::nullopt;
        std::string_view rest = t.substr(11);
        // The seconds stay 0 when they are left out.
        double hms[3] = {0, 0, 0};
        // Hours and minutes are required, the seconds may be left out; any
        // fields after the seconds are not read.
        for (double& field : hms) {
            const std::size_t colon = rest.find(':');
            // Comparing addresses singles out the first field. Hours with no colon after them are
            // refused, so "2020-01-01 12" fails while "2020-01-01 12:30" reads.
            if (colon == std::string_view::npos && &field == &hms[0]) return std::nullopt;
            // With no colon left, the count is npos and substr takes the whole rest, which makes
            // this the last field.
            const auto v = parse_f64(rest.substr(0, colon));
            if (!v) return std::nullopt;
            field = *v;
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
        // Each field may carry a fraction. For "12:30" the sum is 43200 + 1800 + 0 = 45000
        // seconds, or about 0.5208 of a day.
        fraction = (3600 * hms[0] + 60 * hms[1] + hms[2]) / 86400;
    }
    const std::int64_t year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    // The date gives whole days and the time is added to them: "2020-01-01 12:00" is 58849 + 0.5 =
    // 58849.5.
    return fraction + static_cast<double>(mjd_of_date(year, *month, *day));
}

// Whether the text begins as a date does ("2020-01-01", "2020/01/01"), so
// that a date that does not read is reported as one.
bool date_shaped(std::string_view t) {
    // Guards the fixed indexes used below. Indexes 4 and 7 are left out of the digit loop because
    // they hold the separators, and text after the tenth character plays no part.
    if (t.size() < 10) return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    return (t[4] == '-' || t[4] == '/') && t[7] == t[4];
}

inline constexpr FunctionDef quantity_def{
    "quantity", "value, unit=None",
    "Build a `Quantity` from a value and unit, or from a combined string\n(`quantity(\"1.5Jy\")`)."};
// There are two forms. With a unit the value must be a number; without one it must be text, which
// is tried as a date first and only then as a number followed by a unit.
Ref quantity(PyObject*, Args& a) {
    PyObject* value = a.get("value");
    PyObject* unit = a.get("unit");
    if (unit != Py_None) {
        // Text is not accepted along with a unit: quantity("1.5", "Jy") raises TypeError instead
        // of parsing the number.
        const auto v = PyUnicode_Check(value) ? std::nullopt : float_value(value);
        if (!v) raise_type_error("quantity: value must be a number or string");
        if (!PyUnicode_Check(unit)) raise_type_error("quantity: unit must be a string");
        return wrap_quantity(Quantity::make(utf8_view(unit), *v));
    }
    if (!PyUnicode_Check(value)) {
        // This asks whether a value exists, not whether it is nonzero, so 0.0 also gets the
        // message about the missing unit.
        if (float_value(value)) raise_type_error("quantity: a unit is required");
        raise_type_error("quantity: value must be a number or string");
    }
    const std::string_view text = utf8_view(value);
    const std::string_view trimmed = trim_white_space(text);
    if (const auto mjd = date_mjd(trimmed)) return wrap_quantity(Quantity::make("d", *mjd));
    // Must stay between the two parsers. Text such as "2020-01-01T12" is no valid date but starts
    // with a number, and without this test it would go on to split_quantity_string.
    if (date_shaped(trimmed)) raise_value_error(fmt::format("invalid date string {}", debug_quote(text)));
    const auto split = split_quantity_string(text);
    if (!split) raise_value_error(fmt::format("invalid quantity string {}", debug_quote(text)));
    // For "1.5Jy" the parts are the number 1.5 and the unit text "Jy".
    return wrap_quantity(Quantity::make(split->unit, split->number));
}

inline constexpr FunctionDef is_quantity_def{"is_quantity", "obj", "`is_quantity(x)`."};
Ref is_quantity(PyObject*, Args& a) { return bool_object(quantity_if(a.get("obj")) != nullptr); }

// ---------------------------------------------------------------- closeness

inline constexpr FunctionDef near_def{
    "near", "a, b, prec=None",
    "`near(q1, q2, prec=None)` — relative closeness (default tolerance\n1e-13, matching casacore `Quantum::near`)."};
Ref near(PyObject*, Args& a) {
    const double prec = a.is_none("prec") ? 1e-13 : float_arg(a, "prec");
    const Quantity& qa = quantity_arg(a.get("a"));
    const Quantity& qb = quantity_arg(a.get("b"));
    // Quantities of different dimensions are simply not near, so 1 m and 1 s give False and not an
    // error.
    if (!qa.unit.conforms(qb.unit)) return bool_object(false);
    const double sa = qa.value_si(), sb = qb.value_si();
    // The tolerance scales with the larger magnitude. At 1000 m and the default 1e-13 the allowed
    // difference is 1e-10 m. The 1e-300 floor keeps the scale above zero when both values are 0,
    // and a NaN on either side makes the comparison false.
    return bool_object(std::fabs(sa - sb) <= prec * std::max({std::fabs(sa), std::fabs(sb), 1e-300}));
}

inline constexpr FunctionDef nearabs_def{"nearabs", "a, b, prec", "`nearabs(q1, q2, prec)` — absolute closeness."};
Ref nearabs(PyObject*, Args& a) {
    const double prec = float_arg(a, "prec");
    const Quantity& qa = quantity_arg(a.get("a"));
    const Quantity& qb = quantity_arg(a.get("b"));
    // Here prec is on the scale of the canonical values and not of either argument's unit: 1 km
    // and 1001 m differ by 1, so they are near for prec 1 and not for 0.5.
    return bool_object(prec >= std::fabs(qa.value_si() - qb.value_si()));
}

// ---------------------------------------------------------------- from_dict

inline constexpr FunctionDef from_dict_def{"from_dict", "d", "`from_dict({\"value\": v, \"unit\": u})`."};
Ref from_dict(PyObject*, Args& a) {
    PyObject* d = a.dict("d");
    // Gives an empty Ref for a missing key and throws when the lookup itself fails, so each caller
    // can word its own message for the missing case.
    auto item = [&](const char* key) {
        PyObject* found = nullptr;
        Ref k = make_str(key);
        if (PyDict_GetItemRef(d, k.get(), &found) < 0) throw_python_error();
        return Ref::steal(found);
    };
    const Ref value = item("value");
    // Both keys are required, unlike in quantity_from_py, where the unit may be left out. The
    // value is checked completely before the unit is looked up, so its errors come first.
    if (!value) raise_value_error("from_dict: missing 'value'");
    const auto v = float_value(value.get());
    if (!v) raise_type_error("from_dict: 'value' must be a number");
    const Ref unit = item("unit");
    if (!unit) raise_value_error("from_dict: missing 'unit'");
    if (!PyUnicode_Check(unit.get())) raise_type_error("from_dict: 'unit' must be a string");
    return wrap_quantity(Quantity::make(utf8_view(unit.get()), *v));
}

// ---------------------------------------------------------------- powers and roots

inline constexpr FunctionDef pow_def{"pow", "q, n", "`pow(q, n)` — integer power."};
Ref pow_function(PyObject*, Args& a) {
    // Read before q, so an exponent out of range is reported even when q is not a quantity. Zero
    // and negative exponents are let through.
    const std::int32_t n = index_arg(a);
    const Quantity& q = quantity_arg(a.get("q"));
    // A scaled dimensionless unit (%, ppm) enters by its value: 50 % squared is 0.25.
    if (q.unit.dimensionless() && q.unit.factor != 1.0) return dimensionless(int_pow(q.value_si(), n));
    // The remaining units go through Quantity::pow, where the unit's own exponents are raised too
    // and may overflow; exponent_step turns that into ValueError.
    return wrap_quantity(exponent_step([&] { return q.pow(n); }));
}

Ref root_of(PyObject* q_object, std::int32_t n) {
    const Quantity& q = quantity_arg(q_object);
    return wrap_quantity(exponent_step([&] { return q.root(n); }));
}

inline constexpr FunctionDef root_def{"root", "q, n", "`root(q, n)` — integer root."};
Ref root(PyObject*, Args& a) {
    // Zero is tested apart from the range because index_arg, shared with pow, lets it through.
    if (a.i64("n") == 0) raise_value_error("root: zero index");
    // index_arg runs before the body of root_of, so a bad n is reported ahead of a q that is not a
    // quantity.
    return root_of(a.get("q"), index_arg(a));
}

inline constexpr FunctionDef sqrt_def{"sqrt", "q", "`sqrt(q)`."};
Ref sqrt_function(PyObject*, Args& a) { return root_of(a.get("q"), 2); }

inline constexpr FunctionDef abs_def{"abs", "q", "`abs(q)`."};
Ref abs_function(PyObject*, Args& a) {
    const Quantity& q = quantity_arg(a.get("q"));
    // Works on the stored value and keeps the unit: -5 deg gives 5 deg, with no conversion to
    // radians.
    return wrap_quantity(Quantity{q.unit, std::fabs(q.value)});
}

// ---------------------------------------------------------------- the function family

// The argument of a trigonometric function: the value in canonical units
// when dimensionless (100 % is 1), the value in radians for an angle.
double angle_argument(const Quantity& q, std::string_view function) {
    if (q.unit.dimensionless()) return q.value_si();
    // This only asks whether the unit has a radian part. A mixed unit such as rad/s gets past it
    // and is left to value_in, which converts 180 deg to 3.14159 and throws for a unit that does
    // not conform.
    if (q.unit.dims[rad_dim] != 0) return q.value_in("rad");
    runtime_error(fmt::format("Quantum::{} illegal unit type '{}'", function, q.unit.text));
}

// Stricter than angle_argument: an angle is refused here as well. A scaled dimensionless unit
// enters by its canonical value, so 50 % is passed on as 0.5.
double plain_argument(const Quantity& q, std::string_view function) {
    if (!q.unit.dimensionless())
        runtime_error(fmt::format("Quantum::{} illegal unit type '{}'", function, q.unit.text));
    return q.value_si();
}

using RealFunction = double (*)(double);
using ArgumentRule = double (*)(const Quantity&, std::string_view);

// One body serves the whole family: Rule checks the quantity and reduces it to a double, F
// computes, and the result is wrapped without a unit. D supplies the name used in the rule's error
// message, so it must be the definition the function is registered under.
template <const FunctionDef& D, RealFunction F, ArgumentRule Rule>
Ref unary(PyObject*, Args& a) {
    return dimensionless(F(Rule(quantity_arg(a.get("q")), D.name)));
}

// These wrappers give each overloaded std function one plain double signature, which can be used
// as a template argument. None of them checks the domain: the log of -1 or the arcsine of 2 comes
// out as NaN, not as a Python error.
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
double c_asin(double x) { return std::asin(x); }
double c_acos(double x) { return std::acos(x); }
double c_atan(double x) { return std::atan(x); }
double c_exp(double x) { return std::exp(x); }
double c_log(double x) { return std::log(x); }
double c_log10(double x) { return std::log10(x); }

inline constexpr FunctionDef sin_def{"sin", "q", "The sine of an angle, as a dimensionless quantity."};
inline constexpr FunctionDef cos_def{"cos", "q", "The cosine of an angle, as a dimensionless quantity."};
inline constexpr FunctionDef tan_def{"tan", "q", "The tangent of an angle, as a dimensionless quantity."};
inline constexpr FunctionDef asin_def{"asin", "q", "The arcsine of a dimensionless quantity, as an angle in rad."};
inline constexpr FunctionDef acos_def{"acos", "q", "The arccosine of a dimensionless quantity, as an angle in rad."};
inline constexpr FunctionDef atan_def{"atan", "q", "The arctangent of a dimensionless quantity, as an angle in rad."};
inline constexpr FunctionDef exp_def{"exp", "q", "`exp(q)` — dimensionless only."};
inline constexpr FunctionDef log_def{"log", "q", "`log(q)` — dimensionless only."};
inline constexpr FunctionDef log10_def{"log10", "q", "`log10(q)` — dimensionless only."};

inline constexpr FunctionDef atan2_def{"atan2", "a, b",
                                       "The angle in rad of the point (b, a), from two quantities of one dimension."};
Ref atan2_function(PyObject*, Args& a) {
    const Quantity& y = quantity_arg(a.get("a"));
    const Quantity& x = quantity_arg(a.get("b"));
    // Tested before either value is reduced, so both arguments then follow the same branch of
    // angle_argument and are on one scale: 90 deg and 1 rad are compared as 1.5708 and 1.
    if (!y.unit.conforms(x.unit)) runtime_error("atan2: quantities must conform");
    // Taken in its own statement so that a fault in the first argument is always the one reported;
    // the order in which call arguments are evaluated is not fixed.
    const double yv = angle_argument(y, "atan2");
    return dimensionless(std::atan2(yv, angle_argument(x, "atan2")));
}

template <RealFunction F>
Ref rounded(PyObject*, Args& a) {
    const Quantity& q = quantity_arg(a.get("q"));
    // Rounds the number as written in its own unit: ceil of 1.2 km is 2 km, not 1200 m. Negative
    // values follow the C++ functions, so -1.5 gives -1 for ceil and -2 for floor. The unit is
    // parsed again from its text instead of being copied.
    return wrap_quantity(Quantity{parse_unit(q.unit.text), F(q.value)});
}

double c_ceil(double x) { return std::ceil(x); }
double c_floor(double x) { return std::floor(x); }

inline constexpr FunctionDef ceil_def{"ceil", "q", "`ceil(q)` — ceiling of the value (same unit)."};
inline constexpr FunctionDef floor_def{"floor", "q", "`floor(q)` — floor of the value (same unit)."};

}  // namespace

// The argument rule is chosen here, function by function. The six from sin to atan use
// angle_argument and take angles as well as plain numbers, while exp, log and log10 use
// plain_argument, so an angle raises RuntimeError there. A new function of this kind needs its
// definition named twice, for registration and for its error message.
void add_quanta_functions(PyObject* m) {
    add_function<quantity_def, quantity>(m);
    add_function<is_quantity_def, is_quantity>(m);
    add_function<near_def, near>(m);
    add_function<nearabs_def, nearabs>(m);
    add_function<from_dict_def, from_dict>(m);
    add_function<pow_def, pow_function>(m);
    add_function<root_def, root>(m);
    add_function<sqrt_def, sqrt_function>(m);
    add_function<abs_def, abs_function>(m);
    add_function<sin_def, unary<sin_def, c_sin, angle_argument>>(m);
    add_function<cos_def, unary<cos_def, c_cos, angle_argument>>(m);
    add_function<tan_def, unary<tan_def, c_tan, angle_argument>>(m);
    add_function<asin_def, unary<asin_def, c_asin, angle_argument>>(m);
    add_function<acos_def, unary<acos_def, c_acos, angle_argument>>(m);
    add_function<atan_def, unary<atan_def, c_atan, angle_argument>>(m);
    add_function<atan2_def, atan2_function>(m);
    add_function<exp_def, unary<exp_def, c_exp, plain_argument>>(m);
    add_function<log_def, unary<log_def, c_log, plain_argument>>(m);
    add_function<log10_def, unary<log10_def, c_log10, plain_argument>>(m);
    add_function<ceil_def, rounded<c_ceil>>(m);
    add_function<floor_def, rounded<c_floor>>(m);
}

}  // namespace vornakel::py
