#pragma once
// The TaQL function library: every built-in function that maps evaluated
// argument values to a value. No table is read and no state is kept, so a
// call depends on its name and its arguments alone.
//
// The evaluators call `scalar_func` with the name upper-cased (ASCII) and the
// arguments in call order; it resolves the name (reductions with their
// element-wise "…S" and "RUNNING…"/"BOXED…" forms, the date and angle
// functions, and everything else), checks the arity and argument kinds and
// returns the result or throws TaqlError. The row and group functions that
// need the table (ROWID, GCOUNT, …) are the evaluators' own and never get
// here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/value.hpp"

namespace vornakel::taql {

// What an expression gives, as far as it tells before it is evaluated: a
// scalar of one of these classes; Unknown for arrays, complex numbers and
// what the expression does not tell.
enum class ValueClass : std::uint8_t { Unknown, Bool, Int, Float, Str };

// An argument's class, and for an argument known to be an array the class
// of its elements.
struct ArgClass {
    ValueClass scalar = ValueClass::Unknown;
    ValueClass element = ValueClass::Unknown;
};

// The class of what the built-in function `name` (upper case) gives for
// arguments of these classes, where its result is a scalar the classes
// decide; Unknown otherwise (arrays, complex numbers, unknown names).
ValueClass result_class(std::string_view name, std::span<const ArgClass> args);

// Calls the built-in function `name` (upper case) on `args`. Throws
// TaqlError: UnknownName (message "unknown column or function: NAME") for a
// name that matches nothing, Eval for a wrong argument count or kind.
TqValue scalar_func(std::string_view name, std::span<const TqValue> args);

// The numeric view of a value: Bool as 1.0 or 0.0, Int as the nearest
// double, Float itself; nothing for any other kind.
inline std::optional<double> as_f(const TqValue& v) noexcept {
    switch (v.kind()) {
        case TqValue::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
        case TqValue::Kind::Int: return static_cast<double>(v.as_int());
        case TqValue::Kind::Float: return v.as_float();
        default: return std::nullopt;
    }
}

struct ComplexParts {
    double re = 0;
    double im = 0;
};

// The complex view: a complex number or a two-element list gives its two
// numbers, any other value (its number, 0); a missing numeric view counts as
// 0. Never fails.
ComplexParts complex_parts(const TqValue& v) noexcept;

// The flat elements of a value: a list's own elements (one level), or the
// value itself as the only element.
inline std::span<const TqValue> flat_elements(const TqValue& v) noexcept {
    if (v.is_arr()) return v.as_arr();
    return {&v, 1};
}

// "[4, 2]"
std::string shape_text(const std::vector<std::uint32_t>& shape);

// `f` of every element of an array (an array inside it element by element
// too), in an array of the same shape; of any other value, a complex number
// included, `f` of the value itself.
template <class F>
TqValue map_elements(const TqValue& v, F&& f) {
    if (!v.is_array()) return f(v);
    TqValue::Arr out;
    out.reserve(v.as_arr().size());
    for (const auto& e : v.as_arr()) out.push_back(map_elements(e, f));
    return TqValue::arr(std::move(out), v.arr_shape());
}

// Throws the TaqlError "{what}: array shapes {} and {} differ".
[[noreturn]] void shapes_differ(std::string_view what, const TqValue& a, const TqValue& b);

// `f` of pairs of elements: an array and another value pair each element
// with that value; two arrays of one shape pair element by element, and
// arrays of different shapes are refused (shapes_differ). Two values that
// are not arrays are `f`'s alone.
template <class F>
TqValue map_pairs(std::string_view what, const TqValue& a, const TqValue& b, F&& f) {
    const bool left = a.is_array(), right = b.is_array();
    if (!left && !right) return f(a, b);
    if (left && right && a.arr_shape() != b.arr_shape()) shapes_differ(what, a, b);
    const TqValue& shaped = left ? a : b;
    const std::size_t n = shaped.as_arr().size();
    TqValue::Arr out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(map_pairs(what, left ? a.as_arr()[i] : a, right ? b.as_arr()[i] : b, f));
    return TqValue::arr(std::move(out), shaped.arr_shape());
}

}  // namespace vornakel::taql
