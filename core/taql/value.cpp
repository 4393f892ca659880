/*
 * Values cross from table cells into TaQL through cell_value and go back through
 * TqValue::to_record, which hands arrays to list_to_record to settle on one element type for the
 * whole list. The same file decides when a value counts as true, when two values are the same
 * grouping key, and how a value reads as text. Equality and hashing form a pair: TqValue::eq and
 * Hasher::value both reduce floats with key_bits, so values that compare equal feed the same
 * bytes. A change to one of them has to be matched in the other, or equal keys would land in
 * different groups. Arrays are handled by recursion throughout.
 */
#include "core/taql/value.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/json.hpp"

namespace vornakel::taql {

namespace {

// Sends each element through cell_value, so array elements widen exactly as scalar cells do: an
// int16 element becomes an Int, and a complex element becomes a complex value nested in the array.
template <class T>
TqValue arr_of(const std::vector<T>& elems, const std::vector<std::uint32_t>& shape) {
    TqValue::Arr out;
    out.reserve(elems.size());
    for (const auto& e : elems) out.push_back(cell_value(RecordValue(e)));
    return TqValue::arr(std::move(out), shape);
}

// std::vector<bool> packs its bits and may hand out proxy objects instead of bool references, so
// its elements are read by value as plain bool.
TqValue arr_of_bools(const std::vector<bool>& elems, const std::vector<std::uint32_t>& shape) {
    TqValue::Arr out;
    out.reserve(elems.size());
    for (bool b : elems) out.push_back(TqValue::boolean(b));
    return TqValue::arr(std::move(out), shape);
}

std::uint64_t element_count(const std::vector<std::uint32_t>& shape) noexcept {
    std::uint64_t n = 1;
    for (auto d : shape) {
        // The test comes before the multiplication, because n * d would wrap silently. For four
        // axes of 65536, n is 2^48 at the last axis and the limit is 2^48 - 1, so the result
        // saturates. A zero axis skips the division and makes the product 0.
        if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) return std::numeric_limits<std::uint64_t>::max();
        n *= d;
    }
    return n;
}

// Only the widths that to_record produces are tested; bool counts as a number because number_of
// maps it to 1 or 0.
bool is_number(const RecordValue& r) noexcept { return r.is<std::int64_t>() || r.is<double>() || r.is<bool>(); }

// Anything that is not a number gives 0.0, which list_to_record relies on to keep one output per
// element. Integers beyond 2^53 in magnitude may be rounded.
double number_of(const RecordValue& r) noexcept {
    if (const auto* b = r.if_<bool>()) return *b ? 1.0 : 0.0;
    if (const auto* i = r.if_<std::int64_t>()) return static_cast<double>(*i);
    if (const auto* d = r.if_<double>()) return *d;
    return 0.0;
}

// The shape (slowest axis first) of a converted list element when it is a
// number (no axes) or an array of numbers; nullopt for anything else.
std::optional<std::vector<std::uint32_t>> numeric_shape(const RecordValue& r) {
    if (is_number(r)) return std::vector<std::uint32_t>{};
    const auto* a = r.if_<ArrayValue>();
    if (!a) return std::nullopt;
    // These are the element types that append_numbers can copy; an array of strings gives nullopt
    // and so prevents stacking.
    if (!std::holds_alternative<std::vector<double>>(a->data) &&
        !std::holds_alternative<std::vector<std::int64_t>>(a->data) &&
        !std::holds_alternative<std::vector<bool>>(a->data))
        return std::nullopt;
    return a->shape;
}

// An array with another element type would append nothing, leaving fewer numbers than the shape
// calls for. The caller therefore checks numeric_shape on every element first.
void append_numbers(std::vector<double>& out, const RecordValue& r) {
    if (const auto* a = r.if_<ArrayValue>()) {
        std::visit(
            [&](const auto& elems) {
                using E = typename std::decay_t<decltype(elems)>::value_type;
                if constexpr (std::is_same_v<E, bool>) {
                    for (bool b : elems) out.push_back(b ? 1.0 : 0.0);
                } else if constexpr (std::is_same_v<E, double> || std::is_same_v<E, std::int64_t>) {
                    for (auto x : elems) out.push_back(static_cast<double>(x));
                }
            },
            a->data);
        return;
    }
    out.push_back(number_of(r));
}

// The elements are converted first, so nested lists arrive here already flattened into
// ArrayValues. Then come three attempts in order: one common scalar type, stacking of equal-shaped
// numeric arrays, and finally one double per element.
RecordValue list_to_record(const TqValue::Arr& elems, const std::vector<std::uint32_t>& shape) {
    std::vector<RecordValue> conv;
    conv.reserve(elems.size());
    for (const auto& e : elems) conv.push_back(e.to_record());

    auto all = [&](auto pred) {
        for (const auto& c : conv)
            if (!pred(c)) return false;
        return true;
    };
    // Call this only after `all` has confirmed that every element holds T. It moves the elements
    // out of conv, so its result must be returned at once.
    auto gather = [&](auto tag) {
        using T = decltype(tag);
        std::vector<T> out;
        out.reserve(conv.size());
        for (auto& c : conv) out.push_back(std::move(c.as<T>()));
        return ArrayValue{shape, std::move(out)};
    };
    // An empty list passes this test without any element being looked at, so it is stored as an
    // empty Int64 array; reordering these tests would change that type.
    if (all([](const RecordValue& c) { return c.is<std::int64_t>(); })) return gather(std::int64_t{});
    if (all([](const RecordValue& c) { return c.is<double>(); })) return gather(double{});
    if (all([](const RecordValue& c) { return c.is<std::string>(); })) return gather(std::string{});
    if (all([](const RecordValue& c) { return c.is<bool>(); })) {
        std::vector<bool> out;
        out.reserve(conv.size());
        for (const auto& c : conv) out.push_back(c.as<bool>());
        return ArrayValue{shape, std::move(out)};
    }

    // Equal-shaped numeric arrays (complex numbers, lists of them) stack into
    // one array with an extra leading axis, so no number is lost.
    std::optional<std::vector<std::uint32_t>> inner;
    bool stack = !conv.empty();
    for (const auto& c : conv) {
        if (!stack) break;
        const auto s = numeric_shape(c);
        // Scalars have an empty shape and do not stack, so a list mixing numbers and arrays fails
        // here. The first element sets the inner shape and the later ones must match it.
        if (!s || s->empty() || (inner && *s != *inner)) stack = false;
        else if (!inner) inner = s;
    }
    std::vector<double> out;
    if (stack) {
        // For a list of three complex numbers, inner is {2}, so per is 2 and six doubles are
        // reserved.
        std::uint64_t per = 1;
        for (auto d : *inner) per *= d;
        out.reserve(static_cast<std::size_t>(per) * conv.size());
        for (const auto& c : conv) append_numbers(out, c);
        // The outer axes go first because shapes run from the slowest axis. Appending whole
        // elements one after another then gives row-major order: shape {3} with inner {2} becomes
        // {3, 2}.
        std::vector<std::uint32_t> stacked = shape;
        stacked.insert(stacked.end(), inner->begin(), inner->end());
        return ArrayValue{std::move(stacked), std::move(out)};
    }
    // Nothing has been appended yet when stacking was ruled out. One double per element keeps the
    // count in step with the shape: [1, 2.5, true] becomes {1.0, 2.5, 1.0}.
    out.reserve(conv.size());
    for (const auto& c : conv) out.push_back(number_of(c));
    return ArrayValue{shape, std::move(out)};
}

// FNV-1a over the bytes fed, finished with a mixer.
struct Hasher {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void byte(std::uint8_t b) noexcept {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    // Feeds the low byte first by shifting, so the result does not depend on the byte order of the
    // machine.
    void u64(std::uint64_t x) noexcept {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    void bytes(std::string_view s) noexcept {
        for (char c : s) byte(static_cast<std::uint8_t>(c));
    }
    // The kind goes in first, which separates Bool true from Int 1. An array's shape and complex
    // flag are left out: arrays differing only in those share a hash, and eq tells them apart.
    void value(const TqValue& v) noexcept {
        byte(static_cast<std::uint8_t>(v.v.index()));
        switch (v.kind()) {
            case TqValue::Kind::Bool: byte(v.as_bool() ? 1 : 0); break;
            case TqValue::Kind::Int: u64(static_cast<std::uint64_t>(v.as_int())); break;
            case TqValue::Kind::Float: u64(key_bits(v.as_float())); break;
            case TqValue::Kind::Str:
                bytes(v.as_str());
                // Marks the end of the text, so that what follows is not taken for more of it;
                // this byte does not occur in UTF-8.
                byte(0xFF);
                break;
            case TqValue::Kind::Arr:
                // The count fixes where a nested array ends: [[1], 2] and [[1, 2]] hold the same
                // numbers but feed different counts.
                u64(v.as_arr().size());
                for (const auto& e : v.as_arr()) value(e);
                break;
            case TqValue::Kind::Regex:
                byte(static_cast<std::uint8_t>(v.as_regex().kind));
                bytes(v.as_regex().text);
                byte(0xFF);
                break;
            // Only the kind is hashed. A Subtable equals nothing, so no equal value exists whose
            // hash would have to match.
            case TqValue::Kind::Subtable: break;
        }
    }
    std::size_t finish() const noexcept {
        std::uint64_t x = h;
        // Folds the high bits into the low ones, which hash tables commonly use to choose a
        // bucket. It works on a copy, so the running state is unchanged.
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

}  // namespace

TqValue TqValue::arr(Arr elements) {
    // The size must be read before elements is moved from on the next line.
    const auto n = static_cast<std::uint32_t>(elements.size());
    return TqValue(std::in_place_index<4>, std::make_shared<const ArrData>(ArrData{std::move(elements), {n}, false}));
}

TqValue TqValue::arr(Arr elements, std::vector<std::uint32_t> shape) {
    // The product over an empty shape is 1, so without the first test a single element could
    // become an array with no axes. Six elements keep the shape {2, 3}, but with {4, 2} they get
    // {6}.
    if (shape.empty() || element_count(shape) != elements.size()) return arr(std::move(elements));
    return TqValue(std::in_place_index<4>,
                   std::make_shared<const ArrData>(ArrData{std::move(elements), std::move(shape), false}));
}

// The flag is what separates this from an ordinary array [re, im]. to_record does not carry it
// over, so the stored cell is a plain two-element Double array.
TqValue TqValue::complex(double re, double im) {
    return TqValue(std::in_place_index<4>, std::make_shared<const ArrData>(ArrData{{real(re), real(im)}, {2}, true}));
}

TqValue cell_value(const RecordValue& cell) {
    return std::visit(
        [](const auto& x) -> TqValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return TqValue::boolean(x);
            } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
                                 std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int32_t> ||
                                 std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t>) {
                return TqValue::integer(static_cast<std::int64_t>(x));
            } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                return TqValue::real(static_cast<double>(x));
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                return TqValue::complex(static_cast<double>(x.real()), static_cast<double>(x.imag()));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return TqValue::str(x);
            } else if constexpr (std::is_same_v<T, TableRecord>) {
                // A nested record becomes its JSON text, and a table reference below becomes its
                // path; to_record then gives a String for both, not the original cell type.
                return TqValue::str(to_json_string_ctx(x, std::nullopt));
            } else if constexpr (std::is_same_v<T, TableRef>) {
                return TqValue::str(x.path);
            } else {
                // Stops compilation if RecordValue gains an alternative that no branch above
                // handles.
                static_assert(std::is_same_v<T, ArrayValue>);
                return std::visit(
                    [&](const auto& elems) -> TqValue {
                        using E = typename std::decay_t<decltype(elems)>::value_type;
                        if constexpr (std::is_same_v<E, bool>) return arr_of_bools(elems, x.shape);
                        else return arr_of(elems, x.shape);
                    },
                    x.data);
            }
        },
        cell.v);
}

RecordValue TqValue::to_record() const {
    switch (kind()) {
        case Kind::Bool: return RecordValue(as_bool());
        case Kind::Int: return RecordValue(as_int());
        case Kind::Float: return RecordValue(as_float());
        case Kind::Str: return RecordValue(as_str());
        case Kind::Arr: return list_to_record(as_arr(), arr_shape());
        case Kind::Subtable:
        case Kind::Regex: return RecordValue(std::int64_t{0});
    }
    return RecordValue(std::int64_t{0});
}

bool TqValue::truthy() const noexcept {
    switch (kind()) {
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        // NaN compares unequal to everything, so the negated test makes it true, while -0.0 equals
        // 0.0 and is false.
        case Kind::Float: return !(as_float() == 0.0);
        default: return true;
    }
}

bool TqValue::eq(const TqValue& o) const noexcept {
    // Makes Int 1 and Float 1.0 different keys. It also protects the accessors below: reading o as
    // the wrong kind would throw, and in a noexcept function that ends the program.
    if (v.index() != o.v.index()) return false;
    switch (kind()) {
        case Kind::Bool: return as_bool() == o.as_bool();
        case Kind::Int: return as_int() == o.as_int();
        case Kind::Float: return key_bits(as_float()) == key_bits(o.as_float());
        case Kind::Str: return as_str() == o.as_str();
        case Kind::Arr: {
            const auto& a = as_arr();
            const auto& b = o.as_arr();
            // The complex number 1+2i and the array [1.0, 2.0] have the same shape and elements,
            // so only the flag keeps them apart.
            if (is_complex() != o.is_complex() || arr_shape() != o.arr_shape() || a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!a[i].eq(b[i])) return false;
            return true;
        }
        case Kind::Regex: return as_regex().kind == o.as_regex().kind && as_regex().text == o.as_regex().text;
        case Kind::Subtable: return false;
    }
    return false;
}

std::uint64_t key_bits(double value) noexcept {
    return std::bit_cast<std::uint64_t>(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
}

// Casting NaN or an out-of-range double to an integer is undefined behaviour, so every such value
// must be caught before the final cast. For example, 1e300 gives the maximum and -2.7 gives -2.
std::int64_t saturating_i64(double value) noexcept {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it fits after truncation.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::string stringify(const TqValue& value) {
    switch (value.kind()) {
        case TqValue::Kind::Bool: return value.as_bool() ? "true" : "false";
        case TqValue::Kind::Int: return fmt::format("{}", value.as_int());
        case TqValue::Kind::Float: {
            const double f = value.as_float();
            // Whole floats print without a point, so 3.0 gives "3" and -0.0 gives "0". Infinity
            // also equals its own truncation, so without the isfinite test it would print as an
            // integer limit.
            if (std::isfinite(f) && f == std::trunc(f)) return fmt::format("{}", saturating_i64(f));
            return format_f64(f);
        }
        case TqValue::Kind::Str: return value.as_str();
        // Elements are not spelled out, and a complex number gives this text too, being an Arr.
        case TqValue::Kind::Arr: return "[array]";
        case TqValue::Kind::Subtable: return "[query]";
        case TqValue::Kind::Regex: return "[regex]";
    }
    return {};
}

std::string float_debug(double value) { return format_f64_debug(value, -4); }

std::string_view kind_name(TqValue::Kind kind) noexcept {
    switch (kind) {
        case TqValue::Kind::Bool: return "Bool";
        case TqValue::Kind::Int: return "Int";
        case TqValue::Kind::Float: return "Float";
        case TqValue::Kind::Str: return "Str";
        case TqValue::Kind::Arr: return "Arr";
        case TqValue::Kind::Subtable: return "Subtable";
        case TqValue::Kind::Regex: return "Regex";
    }
    return "?";
}

std::string_view regex_kind_name(RegexKind kind) noexcept {
    switch (kind) {
        case RegexKind::Regex: return "Regex";
        case RegexKind::Pattern: return "Pattern";
        case RegexKind::SqlPattern: return "SqlPattern";
    }
    return "?";
}

// Recurses into arrays without showing their shape or complex flag: the complex number 1+2i prints
// as Arr([Float(1.0), Float(2.0)]).
std::string debug(const TqValue& value) {
    switch (value.kind()) {
        case TqValue::Kind::Bool: return value.as_bool() ? "Bool(true)" : "Bool(false)";
        case TqValue::Kind::Int: return fmt::format("Int({})", value.as_int());
        case TqValue::Kind::Float: return "Float(" + float_debug(value.as_float()) + ")";
        case TqValue::Kind::Str: return "Str(" + debug_quote(value.as_str()) + ")";
        case TqValue::Kind::Arr: {
            std::string out = "Arr([";
            bool first = true;
            for (const auto& e : value.as_arr()) {
                if (!first) out += ", ";
                first = false;
                out += debug(e);
            }
            return out + "])";
        }
        case TqValue::Kind::Subtable: {
            // Its names and size, not its cells: a message about a subquery
            // of a million rows would otherwise hold all of them.
            const auto& t = value.as_subtable();
            // The shared pointer can be empty, so it is tested before the table is read.
            if (!t) return "Subtable(None)";
            std::string names;
            for (const auto& n : t->colnames) names += (names.empty() ? "" : ", ") + debug_quote(n);
            return fmt::format("Subtable(colnames: [{}], nrows: {})", names, t->nrows());
        }
        case TqValue::Kind::Regex:
            return fmt::format("Regex({}, {})", regex_kind_name(value.as_regex().kind), debug_quote(value.as_regex().text));
    }
    return {};
}

std::size_t hash_value(const TqValue& value) noexcept {
    Hasher h;
    h.value(value);
    return h.finish();
}

std::size_t TqKeyHash::operator()(const std::vector<TqValue>& key) const noexcept {
    Hasher h;
    // With the length fed first, a one-value key generally hashes differently from hash_value of
    // that value; the two hashes are not interchangeable.
    h.u64(key.size());
    for (const auto& v : key) h.value(v);
    return h.finish();
}

// Order matters, and two empty keys are equal. A key holding a Subtable matches no key, itself
// included.
bool TqKeyEq::operator()(const std::vector<TqValue>& a, const std::vector<TqValue>& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].eq(b[i])) return false;
    return true;
}

}  // namespace vornakel::taql
