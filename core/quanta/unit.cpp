/*
 * Turns unit text such as "km/h" into exponents of eight base dimensions and a factor to the base
 * units, and does arithmetic on quantities that carry such a unit. The parser reads the trimmed
 * text from left to right, looks each name up first whole and then with a prefix taken off, and
 * folds it into the product so far. The lookup indexes are built at compile time, so nothing has
 * to be set up before the first parse. Dimension exponents go through checked integer arithmetic,
 * and one that does not fit throws instead of wrapping.
 */
#include "core/quanta/unit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/quanta/unicode_props.hpp"

namespace vornakel {

namespace {

// The positions in a Dims are those of dim_symbols below; the two must change together. The angle
// has a place of its own, so a radian is not the same as no unit.
constexpr Dims none{};
constexpr Dims metre{1, 0, 0, 0, 0, 0, 0, 0};
constexpr Dims kilogram{0, 1, 0, 0, 0, 0, 0, 0};
constexpr Dims second{0, 0, 1, 0, 0, 0, 0, 0};
constexpr Dims radian{0, 0, 0, 0, 0, 0, 0, 1};

// Each row gives the exponents and the size of one unit in base units. Jy is W/m2/Hz: {2, 1, -3}
// less {2, 0, 0} less {0, 0, -1} leaves {0, 1, -2}, with the factor 1e-26. Names must be distinct
// and not empty, since the index below reads their first byte; the order of the rows is free.
constexpr UnitRow units[] = {
    {"pct", none, 0.01},
    {"%", none, 0.01},
    {"ppm", none, 1e-06},
    {"m", metre, 1},
    {"kg", kilogram, 1},
    {"s", second, 1},
    {"A", {0, 0, 0, 1, 0, 0, 0, 0}, 1},
    {"K", {0, 0, 0, 0, 1, 0, 0, 0}, 1},
    {"mol", {0, 0, 0, 0, 0, 1, 0, 0}, 1},
    {"cd", {0, 0, 0, 0, 0, 0, 1, 0}, 1},
    {"rad", radian, 1},
    {"km", metre, 1000},
    {"cm", metre, 0.01},
    {"mm", metre, 0.001},
    {"um", metre, 1e-06},
    {"\u00B5m", metre, 1e-06},
    {"nm", metre, 1e-09},
    {"pm", metre, 1e-12},
    {"inch", metre, 0.0254},
    {"ft", metre, 0.3048},
    {"mi", metre, 1609.344},
    {"au", metre, 149597870700},
    {"ly", metre, 9460730472580800},
    {"pc", metre, 3.085677581491367e+16},
    {"kpc", metre, 3.085677581491367e+19},
    {"Mpc", metre, 3.085677581491367e+22},
    {"g", kilogram, 0.001},
    {"mg", kilogram, 1e-06},
    {"ug", kilogram, 1e-09},
    {"\u00B5g", kilogram, 1e-09},
    {"t", kilogram, 1000},
    {"ms", second, 0.001},
    {"us", second, 1e-06},
    {"ns", second, 1e-09},
    {"min", second, 60},
    {"h", second, 3600},
    {"hr", second, 3600},
    {"d", second, 86400},
    {"day", second, 86400},
    {"yr", second, 31557600},
    {"Hz", {0, 0, -1, 0, 0, 0, 0, 0}, 1},
    {"N", {1, 1, -2, 0, 0, 0, 0, 0}, 1},
    {"J", {2, 1, -2, 0, 0, 0, 0, 0}, 1},
    {"W", {2, 1, -3, 0, 0, 0, 0, 0}, 1},
    {"Pa", {-1, 1, -2, 0, 0, 0, 0, 0}, 1},
    {"T", {0, 1, -2, -1, 0, 0, 0, 0}, 1},
    {"V", {2, 1, -3, -1, 0, 0, 0, 0}, 1},
    {"Wb", {2, 1, -2, -1, 0, 0, 0, 0}, 1},
    {"C", {0, 0, 1, 1, 0, 0, 0, 0}, 1},
    {"F", {-2, -1, 4, 2, 0, 0, 0, 0}, 1},
    {"Jy", {0, 1, -2, 0, 0, 0, 0, 0}, 1e-26},
    {"deg", radian, 0.017453292519943295},
    {"arcmin", radian, 0.0002908882086657216},
    {"arcsec", radian, 4.84813681109536e-06},
    {"mas", radian, 4.8481368110953594e-09},
};

constexpr PrefixRow prefixes[] = {
    {"da", "deca", 10},    {"Y", "yotta", 1e+24}, {"Z", "zetta", 1e+21}, {"E", "exa", 1e+18},
    {"P", "peta", 1e+15},  {"T", "tera", 1e+12},  {"G", "giga", 1e+09},  {"M", "mega", 1e+06},
    {"k", "kilo", 1000},   {"h", "hecto", 100},   {"d", "deci", 0.1},    {"c", "centi", 0.01},
    {"m", "milli", 0.001}, {"u", "micro", 1e-06}, {"\u00B5", "micro", 1e-06}, {"n", "nano", 1e-09},
    {"p", "pico", 1e-12},  {"f", "femto", 1e-15}, {"a", "atto", 1e-18},  {"z", "zepto", 1e-21},
    {"y", "yocto", 1e-24},
};

constexpr std::string_view dim_symbols[] = {"m", "kg", "s", "A", "K", "mol", "cd", "rad"};

// Names are a few bytes long: comparing them byte by byte in line beats a
// call to memcmp per comparison.
constexpr bool name_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // Bytes compare as unsigned, so the lead byte of the micro sign sorts after the ASCII letters.
    // first_byte_runs walks the bytes from 0 to 255 and relies on exactly this order; a signed
    // comparison would put that row first and stall the walk.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

constexpr bool name_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The rows in name order (the names are distinct, so the order of the search
// cannot change which row is found), and where each first byte's run of rows
// begins in it.
constexpr auto units_by_name = [] {
    std::array<const UnitRow*, std::size(units)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = &units[i];
    std::sort(rows.begin(), rows.end(), [](const UnitRow* a, const UnitRow* b) { return name_less(a->name, b->name); });
    return rows;
}();

// The rows for a byte are those from start[byte] up to, not including, start[byte + 1]; the 257th
// entry closes the run of byte 255. A byte that begins no name gets an empty run. Row numbers are
// held in eight bits, so the unit table must not grow past 255 rows.
constexpr auto first_byte_runs = [] {
    std::array<std::uint8_t, 257> start{};
    std::size_t row = 0;
    for (std::size_t byte = 0; byte < 256; ++byte) {
        start[byte] = static_cast<std::uint8_t>(row);
        while (row < units_by_name.size() && static_cast<unsigned char>(units_by_name[row]->name[0]) == byte) ++row;
    }
    start[256] = static_cast<std::uint8_t>(row);
    return start;
}();

const UnitRow* find_unit(std::string_view name) noexcept {
    if (name.empty()) return nullptr;
    const auto byte = static_cast<unsigned char>(name[0]);
    for (std::size_t i = first_byte_runs[byte]; i < first_byte_runs[byte + 1]; ++i)
        if (name_equal(units_by_name[i]->name, name)) return units_by_name[i];
    return nullptr;
}

// Trivial on purpose: the parser's frames are never initialised for nothing.
struct Term {
    Dims dims;
    double factor;
};

// The empty product, from which the whole text and each parenthesis start.
constexpr Term identity{Dims{}, 1.0};

// Adds the exponents for a positive sign and subtracts them otherwise; none as soon as one result
// does not fit.
std::optional<Dims> add_dims(const Dims& a, const Dims& b, int sign) noexcept {
    Dims out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto r = sign > 0 ? checked_add(a[i], b[i]) : checked_sub(a[i], b[i]);
        if (!r) return std::nullopt;
        out[i] = *r;
    }
    return out;
}

std::optional<Dims> scale_dims(const Dims& a, std::int32_t n) noexcept {
    Dims out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto r = checked_mul(a[i], n);
        if (!r) return std::nullopt;
        out[i] = *r;
    }
    return out;
}

// For the arithmetic on quantities, which has no text being parsed to quote; the parser throws its
// own message with the text.
[[noreturn]] void exponent_range() {
    throw UnitError(UnitErrorKind::ExponentRange, "unit exponent out of range");
}

// The unit grammar over one trimmed text. Parentheses are kept on a stack of
// our own (inline for the usual shallow nesting), so that no depth of
// nesting can exhaust the machine stack.
class UnitParser {
public:
    explicit UnitParser(std::string_view text) : t_(text) {}

    // Each turn of the outer loop expects a term. The inner loop runs once for a name and once
    // more for each parenthesis closed after it, because a closed group is itself a term that may
    // take an exponent. In "J/(m.s)2" the group m.s comes back as a term, is squared, and then
    // divides J.
    Term parse() {
        for (;;) {
            if (pos_ < t_.size() && t_[pos_] == '(') {
                ++pos_;
                save();
                continue;
            }
            Term term = name_term();
            for (;;) {
                exponent(term);
                join(term);
                if (pos_ < t_.size() && (t_[pos_] == '*' || t_[pos_] == '.' || t_[pos_] == '/')) {
                    // Set anew by each operator and valid for the next term only: "m/s.kg" is
                    // m.kg/s, not m/(s.kg).
                    cur_.divide = t_[pos_] == '/';
                    ++pos_;
                    break;  // a term follows
                }
                if (depth_ == 0) {
                    // Outside parentheses the text must be used up here, so a stray ")" or a blank
                    // between names is an error.
                    if (pos_ != t_.size()) fail(fmt::format("invalid unit string {}", debug_quote(t_)));
                    return cur_.acc;
                }
                if (pos_ >= t_.size() || t_[pos_] != ')') fail("unbalanced parentheses in unit");
                ++pos_;
                // The group's value has to be taken before restore() overwrites cur_ with the
                // enclosing expression.
                term = cur_.acc;
                restore();
            }
        }
    }

private:
    // The expression being parsed: its value so far and how the next term
    // joins it.
    struct Frame {
        Term acc;
        bool divide;
    };
    static constexpr std::size_t inline_frames = 4;

    // Entering parentheses: the enclosing expression waits on the stack.
    void save() {
        // The saved frame keeps its divide flag, so that a group after "/" still divides once it
        // is closed. The first four levels go to saved_ and the fifth onwards to deep_; restore()
        // lowers depth_ first and thus picks the same store.
        if (depth_ < inline_frames) saved_[depth_] = cur_;
        else deep_.push_back(cur_);
        ++depth_;
        cur_ = Frame{identity, false};
    }
    void restore() {
        --depth_;
        if (depth_ < inline_frames) {
            cur_ = saved_[depth_];
        } else {
            cur_ = deep_.back();
            deep_.pop_back();
        }
    }

    [[noreturn]] static void fail(std::string message) {
        throw UnitError(UnitErrorKind::Parse, std::move(message));
    }
    [[noreturn]] void out_of_range() const {
        throw UnitError(UnitErrorKind::ExponentRange, fmt::format("unit exponent out of range in {}", debug_quote(t_)));
    }

    void join(const Term& term) {
        Frame& f = cur_;
        const auto dims = add_dims(f.acc.dims, term.dims, f.divide ? -1 : 1);
        if (!dims) out_of_range();
        f.acc.dims = *dims;
        f.acc.factor = f.divide ? f.acc.factor / term.factor : f.acc.factor * term.factor;
    }

    // Length of the name character at pos_, or 0.
    std::size_t name_char() const {
        const auto c = static_cast<unsigned char>(t_[pos_]);
        // Setting bit 0x20 folds upper case onto lower case. Digits are not name characters, which
        // is what lets "s2" split into the name s and the exponent 2.
        if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '%' ? 1 : 0;
        char32_t cp = 0;
        const std::size_t n = decode_utf8(t_, pos_, cp);
        return n != 0 && is_alphabetic_from_aa(cp) ? n : 0;
    }

    Term name_term() {
        const std::size_t start = pos_;
        while (pos_ < t_.size()) {
            const std::size_t n = name_char();
            if (n == 0) break;
            pos_ += n;
        }
        if (pos_ == start) {
            if (pos_ == t_.size()) fail(fmt::format("expected a unit name, found {}", debug_quote("")));
            char32_t cp = 0;
            std::size_t n = decode_utf8(t_, pos_, cp);
            // A byte that does not decode is quoted by itself, so the message still shows where
            // parsing stopped.
            if (n == 0) n = 1;
            fail(fmt::format("expected a unit name, found {}", debug_quote(t_.substr(pos_, n))));
        }
        return resolve(t_.substr(start, pos_ - start));
    }

    static Term resolve(std::string_view name) {
        // The whole name goes first, so "cd" is the candela and not a hundredth of a day, and "ft"
        // the foot and not a femtotonne.
        if (const UnitRow* row = find_unit(name)) return {row->dims, row->factor};
        for (const PrefixRow& prefix : prefixes) {
            if (prefix.symbol.size() > name.size() || !name_equal(name.substr(0, prefix.symbol.size()), prefix.symbol))
                continue;
            // A remainder that is no unit moves on to the next prefix: "dau" fails as da + u and
            // then succeeds as d + au. A prefix alone leaves an empty remainder, which find_unit
            // rejects.
            if (const UnitRow* row = find_unit(name.substr(prefix.symbol.size())))
                return {row->dims, prefix.factor * row->factor};
        }
        fail(fmt::format("unknown unit {}", debug_quote(name)));
    }

    void exponent(Term& term) {
        if (pos_ < t_.size() && t_[pos_] == '^') ++pos_;
        bool negative = false;
        if (pos_ < t_.size() && t_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return;  // exponent 1
        std::int32_t n = 0;
        // The range is checked at each digit, so a long run of digits throws instead of wrapping.
        // The result is never below zero, which makes the negation after the loop fit as well.
        for (; pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9'; ++pos_) {
            const auto scaled = checked_mul(n, std::int32_t{10});
            const auto next = scaled ? checked_add(*scaled, static_cast<std::int32_t>(t_[pos_] - '0')) : scaled;
            if (!next) out_of_range();
            n = *next;
        }
        if (negative) n = -n;
        const auto dims = scale_dims(term.dims, n);
        if (!dims) out_of_range();
        term.dims = *dims;
        // The prefix is already part of the factor and is raised with it: "km2" gives 1000^2 =
        // 1e6, a square kilometre. An exponent of 0 leaves no dimensions and the factor 1.
        term.factor = int_pow(term.factor, n);
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    Frame cur_{identity, false};
    // Not initialised: only the entries below depth_ hold a frame.
    std::array<Frame, inline_frames> saved_;  // the first enclosing frames
    std::vector<Frame> deep_;                 // and any deeper ones
    std::size_t depth_ = 0;
};

}  // namespace

// Views of constant tables that live as long as the program, in the order written above, not in
// name order.
std::span<const UnitRow> unit_table() noexcept { return units; }
std::span<const PrefixRow> prefix_table() noexcept { return prefixes; }

// Squares the base once per binary digit of |n| and multiplies in the squares whose bit is set.
// For 10 and -3 the bits are 11, so 10 * 100 = 1000, and the reciprocal gives 0.001.
double int_pow(double base, std::int64_t n) noexcept {
    // |n| without overflow, also for the most negative n.
    std::uint64_t bits = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    double result = 1.0;
    while (bits != 0) {
        if (bits & 1) result *= base;
        bits >>= 1;
        if (bits != 0) base *= base;
    }
    return n < 0 ? 1.0 / result : result;
}

// Looks at the exponents only, not at the factor: km and inch are both exactly the metre, while m2
// and m/s are not.
bool Unit::is_exactly(std::size_t dim) const noexcept {
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (dims[i] != (i == dim ? 1 : 0)) return false;
    return true;
}

// Exponents {1, 0, -2} give "m.s-2", and no dimensions give an empty string. The text follows the
// unit grammar, so parse_unit can read a result that is not empty back with the same exponents.
std::string Unit::canonical_string(const Dims& dims) {
    std::string out;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] == 0) continue;
        if (!out.empty()) out.push_back('.');
        out += dim_symbols[i];
        if (dims[i] != 1) out += fmt::format("{}", dims[i]);
    }
    return out;
}

std::string Unit::canonical_string() const { return canonical_string(dims); }

Unit parse_unit(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return Unit{};
    const Term term = UnitParser(trimmed).parse();
    // The unit keeps its own copy of the trimmed text as it was written, not its canonical form.
    return Unit{std::string(trimmed), term.dims, term.factor};
}

Quantity Quantity::make(std::string_view unit_text, double value) { return {parse_unit(unit_text), value}; }

double Quantity::value_in(std::string_view unit_text) const {
    const Unit target = parse_unit(unit_text);
    if (!target.conforms(unit))
        throw UnitError(UnitErrorKind::NotConforming,
                        fmt::format("unit {} is not conforming to {}", target.text, unit.text));
    // Goes through the base units: 90 min in "h" is 90 * 60 / 3600 = 1.5.
    return (value * unit.factor) / target.factor;
}

Quantity Quantity::root(std::int32_t n) const {
    if (n == 0) throw UnitError(UnitErrorKind::ExponentRange, "root: zero index");
    Dims dims{};
    for (std::size_t i = 0; i < dims.size(); ++i) {
        // Widened to 64 bits so that the most negative exponent divided by -1 can be computed; the
        // narrowing below then reports that it does not fit.
        const std::int64_t e = unit.dims[i];
        // A root of m or Hz has no unit: rounding its exponents would give
        // the value a unit it does not have.
        if (e % n != 0)
            throw UnitError(UnitErrorKind::RootDimensions,
                            fmt::format("Illegal unit dimensions for root: {} ({}) has an exponent that {} does not "
                                        "divide",
                                        unit.text.empty() ? "\"\"" : unit.text, unit.canonical_string(), n));
        const std::int64_t q = e / n;
        const auto narrow = checked_cast<std::int32_t>(q);
        if (!narrow) exponent_range();
        dims[i] = *narrow;
    }
    const double inverse = 1.0 / static_cast<double>(n);
    Quantity out;
    out.unit.text = Unit::canonical_string(dims);
    out.unit.dims = dims;
    // The result is written in base units, so the old unit's scale moves into the value: the
    // square root of 4 km2 is 2 * 1000, shown with the unit "m".
    out.value = std::pow(value, inverse) * std::pow(unit.factor, inverse);
    return out;
}

Quantity Quantity::pow(std::int32_t n) const {
    const auto dims = scale_dims(unit.dims, n);
    if (!dims) exponent_range();
    Quantity out;
    // The parentheses make the exponent cover the whole unit: "(m/s)2", where "m/s2" would square
    // only the second.
    out.unit.text = fmt::format("({}){}", unit.text, n);
    out.unit.dims = *dims;
    out.unit.factor = int_pow(unit.factor, n);
    out.value = int_pow(value, n);
    return out;
}

Quantity Quantity::times(const Quantity& other) const {
    const auto dims = add_dims(unit.dims, other.unit.dims, 1);
    if (!dims) exponent_range();
    Quantity out;
    // An empty text is left out, as the grammar allows no leading or trailing dot. No parentheses
    // are needed, because reading from left to right makes "m.kg/s" the same as m times kg/s.
    if (unit.text.empty()) out.unit.text = other.unit.text;
    else if (other.unit.text.empty()) out.unit.text = unit.text;
    else out.unit.text = fmt::format("{}.{}", unit.text, other.unit.text);
    out.unit.dims = *dims;
    out.unit.factor = unit.factor * other.unit.factor;
    out.value = value * other.value;
    return out;
}

Quantity Quantity::over(const Quantity& other) const {
    const auto dims = add_dims(unit.dims, other.unit.dims, -1);
    if (!dims) exponent_range();
    Quantity out;
    // The divisor needs parentheses: m over s.kg without them would read "m/s.kg", which
    // multiplies by kg.
    out.unit.text = other.unit.text.empty() ? unit.text : fmt::format("{}/({})", unit.text, other.unit.text);
    out.unit.dims = *dims;
    out.unit.factor = unit.factor / other.unit.factor;
    out.value = value / other.value;
    return out;
}

bool Quantity::equals(const Quantity& other) const noexcept {
    if (!unit.conforms(other.unit)) return false;
    // The other value is first expressed in this unit, so 1 km and 1000 m compare as 1 and 1.
    const double a = value, b = (other.value * other.unit.factor) / unit.factor;
    // An infinity equals only itself: its tolerance would be infinite too.
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b)) return false;
    // The tolerance is relative to the larger value, so zero equals only zero. A NaN fails this
    // comparison too and equals nothing, not even itself.
    return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

}  // namespace vornakel
