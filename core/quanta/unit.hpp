#pragma once
// Units and quantities: the unit grammar over the unit and prefix tables,
// conversion between conforming units, the canonical SI text of a unit and
// integer powers and roots. Pure computation; no state.
//
// Exponents are signed 32-bit integers and every step that makes one is
// checked: a result outside that range is an error, never a wrapped value.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vornakel {

enum class UnitErrorKind {
    Parse,          // the unit text does not parse (the grammar's messages)
    NotConforming,  // "unit {} is not conforming to {}"
    ExponentRange,  // an exponent would leave the signed 32-bit range
    RootDimensions,  // "Illegal unit dimensions for root: ..."
};

// Unit parsing, conversion and exponent arithmetic errors: plain messages.
class UnitError : public KindError<UnitErrorKind> {
public:
    using KindError::KindError;
};

// Exponents over m, kg, s, A, K, mol, cd, rad, in that order.
using Dims = std::array<std::int32_t, 8>;
inline constexpr std::size_t second_dim = 2;
inline constexpr std::size_t rad_dim = 7;

struct Unit {
    std::string text;  // as written, white space at both ends removed
    Dims dims{};
    double factor = 1.0;  // SI value of one of this unit

    bool conforms(const Unit& other) const noexcept { return dims == other.dims; }
    bool dimensionless() const noexcept { return dims == Dims{}; }
    // Exactly one base dimension to the power 1 ("s", "rad").
    bool is_exactly(std::size_t dim) const noexcept;

    // "m.kg.s-2": the exponents only, empty for a dimensionless unit.
    std::string canonical_string() const;
    static std::string canonical_string(const Dims& dims);
};

// Throws UnitError (Parse, or ExponentRange with "unit exponent out of
// range in {}").
Unit parse_unit(std::string_view text);

// base^n by repeated squaring (multiply for each set bit from the lowest,
// square between bits, reciprocal at the end for a negative n).
double int_pow(double base, std::int64_t n) noexcept;

struct Quantity {
    Unit unit;
    double value = 0;

    // The quantity of `value` in the parsed unit text; throws UnitError.
    static Quantity make(std::string_view unit_text, double value);

    double value_si() const noexcept { return value * unit.factor; }
    // The value in the given unit; throws UnitError (Parse, NotConforming).
    double value_in(std::string_view unit_text) const;
    // The n-th root (n != 0): exponents divided by n (Euclidean quotient),
    // canonical unit text, factor 1. Throws UnitError (ExponentRange).
    Quantity root(std::int32_t n) const;
    // The n-th power: unit text "({}){}", exponents times n, factor and value
    // raised to n. Throws UnitError (ExponentRange).
    Quantity pow(std::int32_t n) const;

    // Products and quotients of quantities: unit texts "{}.{}" and "{}/({})"
    // (an empty side left out), exponents added or subtracted. Throw
    // UnitError (ExponentRange, "unit exponent out of range").
    Quantity times(const Quantity& other) const;
    Quantity over(const Quantity& other) const;

    // Equal within a relative tolerance of 1e-12: `other` is expressed in
    // this quantity's unit and |a - b| <= 1e-12 max(|a|, |b|), so 0 equals
    // only 0 and 1 km equals 1000 m. Units of other dimensions, and NaN,
    // are never equal.
    bool equals(const Quantity& other) const noexcept;
};

struct UnitRow {
    std::string_view name;
    Dims dims;
    double factor;
};

struct PrefixRow {
    std::string_view symbol;
    std::string_view name;
    double factor;
};

// The unit table (55 rows) and the prefix table (21 rows), in search order.
std::span<const UnitRow> unit_table() noexcept;
std::span<const PrefixRow> prefix_table() noexcept;

}  // namespace vornakel
