#include "core/quanta/quantity_text.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/quanta/calendar.hpp"
#include "core/quanta/unicode_props.hpp"

namespace vornakel {

namespace {

bool number_run_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'E' || c == 'e' || c == 'x'; }

// Digits with at most one point and at least one digit, then optionally "e"
// or "E", a sign and digits: the only numbers a run can spell.
bool plain_decimal(std::string_view s) {
    std::size_t i = 0, digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    if (++i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The value of a text that plain_decimal accepted, when it can be had
// exactly the quick way: at most 15 significant digits (so the integer they
// spell is exact in a double) and a power of ten up to 10^22 (exact too), so
// that one correctly rounded multiplication or division gives the nearest
// double. Otherwise none, and the general reader takes over.
std::optional<double> quick_decimal(std::string_view s) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            point = true;
            continue;
        }
        if (mantissa == 0 && s[i] == '0') {
            if (point) --scale;
            continue;
        }
        if (++digits > 15) return std::nullopt;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (point) --scale;
    }
    if (i < s.size()) {
        ++i;
        const bool negative = s[i] == '-';
        if (s[i] == '+' || s[i] == '-') ++i;
        if (s.size() - i > 3) return std::nullopt;
        int exponent = 0;
        for (; i < s.size(); ++i) exponent = exponent * 10 + (s[i] - '0');
        scale += negative ? -exponent : exponent;
    }
    if (mantissa == 0) return 0.0;
    const double m = static_cast<double>(mantissa);
    if (scale >= 0 && scale <= 22) return m * powers[scale];
    if (scale < 0 && scale >= -22) return m / powers[-scale];
    return std::nullopt;
}

// `x` in fixed notation with `precision` digits after the point, correctly
// rounded, trailing zeros and then a trailing point removed.
std::string fixed_trimmed(double x, int precision) {
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, precision);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    if (s.find('.') != std::string_view::npos) {
        while (s.back() == '0') s.remove_suffix(1);
        if (s.back() == '.') s.remove_suffix(1);
    }
    return std::string(s);
}

// Minutes (the floor of `minutes`) and rounded seconds of what is left of
// `seconds`, a rounded 60 carried into the minutes and 60 minutes into a
// whole hour or degree.
struct Sexagesimal {
    std::int64_t minutes;
    std::int64_t seconds;
    bool carry;  // the minutes reached 60: one more whole unit
};

Sexagesimal minutes_seconds(double minutes, double seconds) {
    std::int64_t m = saturating_floor(minutes);
    std::int64_t s = saturating_cast<std::int64_t>(std::round(seconds - 60 * static_cast<double>(m)));
    if (s >= 60) {
        s -= 60;
        ++m;
    }
    bool carry = false;
    if (m >= 60) {
        m -= 60;
        carry = true;
    }
    return {m, s, carry};
}

}  // namespace

std::optional<SplitQuantity> split_quantity_string(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    const std::size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::size_t end = sign;
    while (end < t.size()) {
        if (number_run_char(t[end])) {
            ++end;
        } else if (end > sign && (t[end] == '+' || t[end] == '-') && (t[end - 1] == 'e' || t[end - 1] == 'E') &&
                   end + 1 < t.size() && t[end + 1] >= '0' && t[end + 1] <= '9') {
            // The sign of an exponent ("1e-3"); a sign after any other
            // character ends the number.
            ++end;
        } else {
            break;
        }
    }
    if (end == sign || !plain_decimal(t.substr(sign, end - sign))) return std::nullopt;
    const std::string_view digits = t.substr(sign, end - sign);
    double number = 0;
    if (const auto quick = quick_decimal(digits)) {
        number = *quick;
    } else {
        // Long digit runs, large exponents and values beyond the range of a
        // double (which the general reader saturates).
        const auto general = parse_f64(digits);
        if (!general) return std::nullopt;
        number = *general;
    }
    if (sign == 1 && t[0] == '-') number = -number;
    return SplitQuantity{number, trim_white_space(t.substr(end))};
}

std::string format_g(std::int64_t sig, double x) {
    if (x == 0) return "0";
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    sig = std::clamp<std::int64_t>(sig, 1, 17);
    const double a = std::fabs(x);
    const double s = int_pow(10.0, sig - 1);
    std::int64_t e = 0;
    double m = 0;
    if (a < DBL_MIN) {
        // A subnormal value: 10^e would overflow on the way to its
        // reciprocal, and the value holds fewer digits than a normal one.
        // Its shortest round-trip text carries exactly the digits it holds
        // (5e-320 rather than the 4.99994e-320 of its exact binary value);
        // those are rounded like any mantissa.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
        const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
        const std::size_t exp_at = text.find('e');
        double mantissa = 0;
        int exponent = 0;
        std::from_chars(buf, buf + exp_at, mantissa);
        std::from_chars(buf + exp_at + 1, res.ptr, exponent);
        m = std::round(s * mantissa) / s;
        e = exponent;
    } else {
        e = saturating_floor(std::log10(a));
        m = std::round(s * (a / int_pow(10.0, e))) / s;
    }
    if (m >= 10) {
        m /= 10;
        e += 1;
    }
    std::string out = x < 0 ? "-" : "";
    if (-sig <= e && e < sig) {
        out += fixed_trimmed(int_pow(10.0, e) * m, static_cast<int>(sig - 1 - e));
        return out;
    }
    out += fixed_trimmed(m, static_cast<int>(sig - 1));
    out += fmt::format("e{}{:02}", e < 0 ? '-' : '+', e < 0 ? -e : e);
    return out;
}

std::string time_of_day_text(double days) {
    if (std::isnan(days)) return "nan";
    if (std::isinf(days)) return days < 0 ? "-inf" : "inf";
    double f = days - std::trunc(days);
    if (f < 0) f += 1;
    const double t = 86400 * f;
    std::int64_t h = saturating_floor(t / 3600);
    const double rest = t - 3600 * static_cast<double>(h);
    const Sexagesimal ms = minutes_seconds(rest / 60, rest);
    if (ms.carry) ++h;
    // A time that rounds up to the full day (or a fraction a hair below 0
    // that became 1 when wrapped) is the start of the next one.
    if (h >= 24) h -= 24;
    return fmt::format("{:02}:{:02}:{:02}", h, ms.minutes, ms.seconds);
}

std::string angle_text(double radians) {
    const double deg = (radians * 180) / 3.141592653589793;
    const char sign = deg < 0 ? '-' : '+';
    const double a = std::fabs(deg);
    if (!std::isfinite(a)) return fmt::format("{}{}", sign, std::isnan(a) ? "nan" : "inf");
    double whole = std::floor(a);
    const double f = a - whole;
    const Sexagesimal ms = minutes_seconds(60 * f, 3600 * f);
    if (ms.carry) whole += 1;
    // Whole degrees as digits of the float, so that no size of angle can
    // overflow an integer.
    std::string digits = fixed_trimmed(whole, 0);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return fmt::format("{}{}.{:02}.{:02}", sign, digits, ms.minutes, ms.seconds);
}

std::string plain_text(const Quantity& q) { return format_g(5, q.value) + " " + q.unit.text; }

std::string display_text(const Quantity& q) {
    if (q.unit.is_exactly(second_dim)) return time_of_day_text(q.value * q.unit.factor / 86400);
    if (q.unit.is_exactly(rad_dim)) return angle_text(q.value * q.unit.factor);
    return format_g(6, q.value) + " " + q.unit.text;
}

}  // namespace vornakel
