/*
 * Checks, decodes and escapes UTF-8, and converts numbers to and from text. Multi-byte characters
 * are read through one strict decoder, decode_one, which reports a character's length or how many
 * bad bytes belong together; each caller decides what a bad sequence becomes. Number formatting
 * gets digits and the place of the decimal point from shortest_digits, and append_positional lays
 * them out for both the plain and the debug form. The number parsers answer nullopt unless the
 * whole text is consumed. No function keeps state between calls.
 */
#include "core/base/text.hpp"

#include "core/base/unicode.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string.h>

namespace vornakel {

namespace {

// Decode one UTF-8 character strictly. Returns its length, or 0 when the
// bytes at `i` do not start a valid character; `bad_len` receives the length
// of the maximal invalid subpart to skip (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    // This byte is read unchecked, so `i` must be below s.size(). When 0 is returned, cp may hold
    // a partial value.
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // A second byte below 0xA0 would be an overlong form of something under U+0800. After 0xED
        // the limit is 0x9F, because higher bytes spell the surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        // Below 0x90 the value would have fitted in three bytes; after 0xF4, a byte above 0x8F
        // would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return 0;
        cp = (cp << 6) | (b & 0x3F);
        // Counts the bytes accepted so far: E2 82 41 fails at k = 2 with bad_len 2, so E2 82 is
        // skipped as one unit and 41 is decoded afresh. ED A0 fails at k = 1 with bad_len still 1.
        bad_len = k + 1;
    }
    return need;
}

// Digits and decimal exponent of the shortest round-trip form:
// value = 0.d1d2d3... * 10^(exp10) with d1 != 0.
template <class F>
void shortest_digits(F v, std::string& digits, int& point) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    // s looks like "d.ddde+XX" or "de-XX"
    const auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp = 0;
    // from_chars reads a minus but not a plus, so the plus of "e+03" is stepped over first.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    digits.clear();
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // 1234.5 prints as 1.2345e+03, giving digits 12345 and point 4; 0.05 prints as 5e-02, giving
    // digit 5 and point -1.
    point = exp + 1;  // number of digits before the decimal point
}

}  // namespace

// The length of the bad subpart is dropped here, so a caller that gets 0 must choose for itself
// how far to move on.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    std::size_t bad = 1;
    return decode_one(text, i, cp, bad);
}

// Does no checking: the caller must pass a code point that is no surrogate and not above U+10FFFF.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {
// The characters of `text` with the escapes of a debug form; `quote` is the
// delimiter that gets a backslash (the other quote character does not).
void append_escaped(std::string& out, std::string_view text, char quote) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 1;
        const std::size_t n = decode_one(text, i, cp, bad);
        if (n == 0) {
            // Not UTF-8: show the raw byte value.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            // Moves on by one byte, not by the whole bad subpart, so that every broken byte is
            // shown: E2 82 before an A comes out as \xe2\x82A.
            ++i;
            continue;
        }
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp == static_cast<char32_t>(quote)) {
                    out.push_back('\\');
                    out.push_back(quote);
                } else if (is_debug_escaped(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the original bytes, which spares encoding cp again.
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
}
}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, '"');
    out.push_back('"');
    return out;
}

std::string debug_char(std::string_view ch) {
    std::string out;
    out.push_back('\'');
    append_escaped(out, ch, '\'');
    out.push_back('\'');
    return out;
}

std::size_t utf8_char_length(std::string_view text, std::size_t pos) noexcept {
    char32_t cp;
    std::size_t bad;
    // decode_one reads its first byte unchecked, so the bounds test has to come first.
    return pos < text.size() ? decode_one(text, pos, cp, bad) : 0;
}

void decode_utf8_lossy(std::string_view text, std::u32string& out) {
    out.clear();
    // One slot per byte is enough, since each character or replacement uses up at least one byte.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(text, i, cp, bad);
        if (n == 0) {
            out.push_back(0xFFFD);
            i += bad;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD, so the string may
    // still reallocate.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_ascii(std::string_view bytes) noexcept {
    // Eight bytes at a time: short cells are the common case, long ones scan fast.
    std::size_t i = 0;
    // Collects the bits of all bytes, tested once at the end. Only the top bit of each byte
    // counts, so the byte order of the words does not matter.
    std::uint64_t any = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        // memcpy reads a word from any alignment.
        std::memcpy(&w, bytes.data() + i, 8);
        any |= w;
    }
    for (; i < bytes.size(); ++i) any |= static_cast<unsigned char>(bytes[i]);
    return (any & 0x8080808080808080ULL) == 0;
}

bool append_lossy_utf8(std::string& out, std::string_view bytes) {
    const bool ascii = is_ascii(bytes);
    // Only text that fails both checks pays for the temporary string of lossy_utf8.
    if (ascii || is_valid_utf8(bytes))
        out.append(bytes);
    else
        out += lossy_utf8(bytes);
    return ascii;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(text, i, cp, bad);
        if (n == 0) n = 1;  // keep invalid bytes as single units
        // A character that would cross the limit is left out whole: "aé" with max_bytes 2 gives 1,
        // as the é needs bytes 2 and 3.
        if (i + n > max_bytes) break;
        i += n;
    }
    return i;
}

namespace {
// The digits with the decimal point `point` places in, zeros added on
// either side as needed; an integral value gets no point.
void append_positional(std::string& out, const std::string& digits, int point) {
    const int nd = static_cast<int>(digits.size());
    // Digit 5 with point -1 gives 0.05, digit 1 with point 3 gives 100, and 12345 with point 4
    // gives 1234.5.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

template <class F>
std::string format_positional_impl(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also sees the sign of -0.0, which a comparison with zero would miss.
    if (std::signbit(value)) out.push_back('-');
    const F a = std::fabs(value);
    // Zero has no nonzero leading digit, which the form of shortest_digits calls for, so it is
    // written directly.
    if (a == 0) {
        out.push_back('0');
        return out;
    }
    std::string digits;
    int point = 0;
    shortest_digits(a, digits, point);
    append_positional(out, digits, point);
    return out;
}
}  // namespace

std::string format_f64(double value) { return format_positional_impl(value); }
// The value stays a float down to to_chars; widened to double first, 0.1f would print as
// 0.10000000149011612.
std::string format_f32(float value) { return format_positional_impl(value); }

namespace {
template <class F>
std::string format_debug_impl(F value, int lowest_positional_exp) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    const F a = std::fabs(value);
    if (a == 0) return out + "0.0";
    std::string digits;
    int point = 0;
    shortest_digits(a, digits, point);
    // The power of ten of the first digit. With a lowest exponent of -5, 0.00001 has exp -5 and
    // stays positional, while 0.000001 becomes 1e-6; 1e16 has exp 16 and is written as 1e16.
    const int exp = point - 1;
    const int nd = static_cast<int>(digits.size());
    // Positional from 10^lowest_positional_exp up to 1e16, scientific outside.
    if (exp < lowest_positional_exp || exp >= 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out += fmt::format("e{}", exp);
        return out;
    }
    append_positional(out, digits, point);
    // No digit lies behind the point, so append_positional wrote a bare integer: 100 becomes
    // 100.0.
    if (point >= nd) out += ".0";
    return out;
}
}  // namespace

std::string format_f64_debug(double value) { return format_debug_impl(value, -5); }
std::string format_f32_debug(float value) { return format_debug_impl(value, -5); }
std::string format_f64_debug(double value, int lowest_positional_exp) {
    return format_debug_impl(value, lowest_positional_exp);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+') ? 1 : 0;
    // from_chars would accept the minus in "+-5" and return -5, so that pair is turned away here,
    // as is a lone plus.
    if (start == 1 && (text.size() == 1 || text[1] == '-')) return std::nullopt;
    std::int64_t v = 0;
    // A leading minus is left to from_chars, so the smallest int64 parses without negating a value
    // that does not fit. Overflow gives nullopt, unlike in parse_f64, which saturates.
    auto res = std::from_chars(text.data() + start, text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+') ? 1 : 0;
    // The first test catches a lone plus before text[start] is read past the end.
    if (start >= text.size() || text[start] == '-' || text[start] == '+') return std::nullopt;
    std::uint64_t v = 0;
    auto res = std::from_chars(text.data() + start, text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_f64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool neg = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    std::string_view body = text.substr(i);
    // The sign is already taken off, and from_chars would accept a second minus, so "--1" must
    // stop here.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    auto lower = [](std::string_view s) {
        std::string r(s);
        for (auto& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return r;
    };
    const std::string lb = lower(body);
    if (lb == "inf" || lb == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
    if (lb == "nan") return neg ? -std::nan("") : std::nan("");
    // from_chars rejects "1." and ".5" forms? It accepts both; it rejects
    // hex and leading '+', which were handled above.
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // Tested before the error code: an out-of-range number still sets ptr behind its last
    // character, so "1e400x" is refused rather than saturated.
    if (res.ptr != body.data() + body.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the exponent's sign.
        const auto e = lb.find('e');
        const bool tiny = e != std::string::npos && e + 1 < lb.size() && lb[e + 1] == '-';
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    // The sign goes on last, so that "-0" and "-1e-400" both give negative zero.
    return neg ? -v : v;
}

std::string os_error_text(int err) {
    char buf[256];
    // This is the GNU form of strerror_r: the text is at the returned pointer, which need not be
    // buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < path.size()) {
        // The shortest valid slice at i is one whole character.
        std::size_t n = 1;
        while (n <= 4 && i + n <= path.size() && !is_valid_utf8(path.substr(i, n))) ++n;
        // The loop ends with n at 5 or past the end of the path when no slice was valid; then only
        // the byte at i is written as hex, and the search starts again behind it.
        if (n <= 4 && i + n <= path.size()) {
            const std::string quoted = debug_quote(path.substr(i, n));
            // Strips the quotes debug_quote put around the character. It doubles a real backslash,
            // so a path that contains the text \xFF stays distinct from one with the raw byte.
            out.append(quoted, 1, quoted.size() - 2);
            i += n;
        } else {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(path[i]));
            ++i;
        }
    }
    out += '"';
    return out;
}

}  // namespace vornakel
