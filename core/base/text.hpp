#pragma once
// Text helpers shared by every layer: the quoted debug rendering of strings,
// UTF-8 checks, locale-independent number text and operating-system errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vornakel {

// "a\"b" form: quotes, backslash escapes for \t \r \n \0 \" \\, other
// non-printable characters as \u{hex}.
std::string debug_quote(std::string_view text);
// The same escapes for one character between single quotes ('\'' for a
// single quote, '"' as itself): the character's bytes are `ch`.
std::string debug_char(std::string_view ch);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// Whether every byte is below 0x80.
bool is_ascii(std::string_view bytes) noexcept;
// Appends lossy_utf8(bytes) to `out`, copying valid text as it is; true
// when `bytes` was ASCII.
bool append_lossy_utf8(std::string& out, std::string_view bytes);
// Append one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Decode the character that starts at byte `i` (< text.size()) strictly:
// its length in bytes, with the code point in `cp`, or 0 when the bytes there
// are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);
// Length of the longest prefix of `text` (at most `max_bytes` long) that ends
// on a character boundary of valid UTF-8 text.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);
// Bytes of the valid UTF-8 character that starts at `pos` (0 when none does).
std::size_t utf8_char_length(std::string_view text, std::size_t pos) noexcept;
// The characters of `text` into `out` (replacing its contents); invalid
// sequences become U+FFFD, one per maximal invalid subpart.
void decode_utf8_lossy(std::string_view text, std::u32string& out);

// Shortest round-trip decimal text of a double, written positionally (never
// with an exponent): 1.0 -> "1", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", inf -> "inf"/"-inf".
std::string format_f64(double value);
// The same for a float: its own shortest digits (0.1f -> "0.1").
std::string format_f32(float value);
// Shortest round-trip text in the debug form: always a decimal point or an
// exponent ("1.0", "1e21", "1e-7", "0.1", "NaN", "inf").
std::string format_f64_debug(double value);
std::string format_f32_debug(float value);
// The debug form with its own lower threshold: values of magnitude below
// 10^lowest_positional_exp (and from 1e16) are written with an exponent.
std::string format_f64_debug(double value, int lowest_positional_exp);

// Locale-independent parsing. Whole text must be consumed.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Accepts an optional sign, "1.", ".5", exponents, "inf"/"nan" (any case);
// out-of-range values saturate to infinity or zero as IEEE rounding gives.
std::optional<double> parse_f64(std::string_view text);

// "{strerror text} (os error {n})"
std::string os_error_text(int err);

// A path in double quotes for messages: the debug escapes for its valid
// UTF-8 characters, and each byte that is not UTF-8 as \xHH, so that any
// path can be shown and told apart from every other.
std::string quote_path(std::string_view path);

}  // namespace vornakel
