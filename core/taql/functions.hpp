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

#include <span>
#include <string_view>

#include "core/taql/value.hpp"

namespace vornakel::taql {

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

// The complex view: a two-element list gives its two numbers, any other value
// (its number, 0); a missing numeric view counts as 0. Never fails.
ComplexParts complex_parts(const TqValue& v) noexcept;

// The flat elements of a value: a list's own elements (one level), or the
// value itself as the only element.
inline std::span<const TqValue> flat_elements(const TqValue& v) noexcept {
    if (v.is_arr()) return v.as_arr();
    return {&v, 1};
}

}  // namespace vornakel::taql
