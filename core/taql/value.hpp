#pragma once
// TqValue, the value every TaQL expression evaluates to, with its conversions
// from and to cells, its truth test, its key equality and hash (grouping), its
// text form (stringify) and its debug form (messages).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/storage/types.hpp"
#include "core/taql/result.hpp"

namespace vornakel::taql {

// What a pattern value is waiting to be applied as by the ~ operator: a
// regular expression, a file-name pattern or a LIKE pattern.
enum class RegexKind : std::uint8_t { Regex, Pattern, SqlPattern };

struct TqValue {
    enum class Kind : std::uint8_t { Bool, Int, Float, Str, Arr, Subtable, Regex };
    using Arr = std::vector<TqValue>;
    // An array: its elements in row-major order (last axis fastest) and its
    // shape, slowest axis first, as a cell's ArrayValue holds them. Shared and
    // never changed once made, so that copying a value out of a column cache
    // costs no more than a count. A complex number is the two-element array
    // [real, imaginary] marked `complex`: one value, not an array of two.
    struct ArrData {
        Arr elements;
        std::vector<std::uint32_t> shape;
        bool complex = false;
    };
    using ArrPtr = std::shared_ptr<const ArrData>;
    // A subquery's result: shared, never changed after it is made.
    using Subtable = std::shared_ptr<const TaqlTable>;
    struct RegexValue {
        RegexKind kind = RegexKind::Regex;
        std::string text;
    };
    // Alternatives in Kind order.
    std::variant<bool, std::int64_t, double, std::string, ArrPtr, Subtable, RegexValue> v;

    TqValue() : v(false) {}
    static TqValue boolean(bool b) { return TqValue(std::in_place_index<0>, b); }
    static TqValue integer(std::int64_t i) { return TqValue(std::in_place_index<1>, i); }
    static TqValue real(double f) { return TqValue(std::in_place_index<2>, f); }
    static TqValue str(std::string s) { return TqValue(std::in_place_index<3>, std::move(s)); }
    // A one-dimensional array of the elements.
    static TqValue arr(Arr elements);
    // An array of the given shape; a shape whose element count is not the
    // number of elements gives one axis instead.
    static TqValue arr(Arr elements, std::vector<std::uint32_t> shape);
    static TqValue subtable(Subtable table) { return TqValue(std::in_place_index<5>, std::move(table)); }
    static TqValue regex(RegexKind kind, std::string text) {
        return TqValue(std::in_place_index<6>, RegexValue{kind, std::move(text)});
    }
    static TqValue complex(double re, double im);

    Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
    bool is_bool() const noexcept { return v.index() == 0; }
    bool is_int() const noexcept { return v.index() == 1; }
    bool is_float() const noexcept { return v.index() == 2; }
    bool is_str() const noexcept { return v.index() == 3; }
    bool is_arr() const noexcept { return v.index() == 4; }
    bool is_subtable() const noexcept { return v.index() == 5; }
    bool is_regex() const noexcept { return v.index() == 6; }
    // A complex number (an Arr of its two parts).
    bool is_complex() const noexcept { return is_arr() && std::get<4>(v)->complex; }
    // An array of values, complex numbers aside: what element-wise
    // operations go through.
    bool is_array() const noexcept { return is_arr() && !std::get<4>(v)->complex; }

    // The payload; another kind throws std::bad_variant_access (test first).
    bool as_bool() const { return std::get<0>(v); }
    std::int64_t as_int() const { return std::get<1>(v); }
    double as_float() const { return std::get<2>(v); }
    const std::string& as_str() const { return std::get<3>(v); }
    const Arr& as_arr() const { return std::get<4>(v)->elements; }
    const std::vector<std::uint32_t>& arr_shape() const { return std::get<4>(v)->shape; }
    const Subtable& as_subtable() const { return std::get<5>(v); }
    const RegexValue& as_regex() const { return std::get<6>(v); }

    // The cell this value is stored as: Bool, Int64, Double, String, an
    // Array of the value's shape (complex numbers and lists of equal-shaped
    // numeric lists gain one axis per level), and Int64 0 for Subtable and
    // Regex. Never fails.
    RecordValue to_record() const;
    // Bool: itself; Int: not 0; Float: not equal to 0.0 (NaN is true); every
    // other value is true.
    bool truthy() const noexcept;
    // Key equality (grouping): same kind and same payload; floats by bit
    // pattern, every NaN one key; arrays also by shape; a Subtable equals
    // nothing, not even itself.
    bool eq(const TqValue& other) const noexcept;

    friend bool operator==(const TqValue& a, const TqValue& b) noexcept { return a.eq(b); }

private:
    template <std::size_t I, class... A>
    explicit TqValue(std::in_place_index_t<I> i, A&&... a) : v(i, std::forward<A>(a)...) {}
};

// The value of a table cell. Never fails.
TqValue cell_value(const RecordValue& cell);

// The text form used by LIKE, ~, the string functions and type coercion.
std::string stringify(const TqValue& value);

// Bool(true), Int(-5), Float(1e-5), Str("a"), Arr([Int(1)]), Regex(Pattern, "*.ms"),
// Subtable(TaqlTable { ... }).
std::string debug(const TqValue& value);
std::string_view kind_name(TqValue::Kind kind) noexcept;
std::string_view regex_kind_name(RegexKind kind) noexcept;

// The float debug form of TaQL messages and tokens: shortest round-trip
// digits, always a point or an exponent; exponent form below 1e-4 and from
// 1e16 in magnitude ("1.0", "0.0001", "1e-5", "1e16", "NaN", "inf", "-inf").
std::string float_debug(double value);

// A float converted to a signed 64-bit integer, truncated toward zero and
// saturating at the integer range; NaN gives 0.
std::int64_t saturating_i64(double value) noexcept;

// The bits a float is a grouping key by: its own, one pattern for every NaN
// (so that NaN keys stay together whatever their sign and payload; 0.0 and
// -0.0 stay apart).
std::uint64_t key_bits(double value) noexcept;

// A hash consistent with TqValue::eq.
std::size_t hash_value(const TqValue& value) noexcept;

// Hash and equality of grouping keys (lists of values).
struct TqKeyHash {
    std::size_t operator()(const std::vector<TqValue>& key) const noexcept;
};
struct TqKeyEq {
    bool operator()(const std::vector<TqValue>& a, const std::vector<TqValue>& b) const noexcept;
};

}  // namespace vornakel::taql
