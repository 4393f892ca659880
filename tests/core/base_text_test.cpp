/*
 * Pins exact results of the text and byte helpers: number formatting and parsing, UTF-8 checks and
 * repair, quoting for debug output, and byte-order loads, stores and casts. Each test feeds
 * literal input to free functions and compares with an expected value written beside the call. The
 * tests share no state, so they can run in any order. Non-ASCII input is spelled as hex byte
 * escapes, so the bytes under test do not depend on the source encoding.
 */
#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

using namespace vornakel;

TEST(NumberText, PositionalShortestForm) {
    struct Case { double v; const char* text; };
    // The plain form has no exponent at either end of the range, and the sign of negative zero
    // survives. Widening 0.1f to double exposes the float's rounding error, so 17 digits are
    // needed to read the same double back.
    const Case cases[] = {
        {1.0, "1"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "-0"},
        {0.1, "0.1"}, {1.5, "1.5"}, {-2.0, "-2"}, {123.456, "123.456"},
        {static_cast<double>(0.1f), "0.10000000149011612"}, 
        {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : cases) {
        if (!c.text) continue;
        EXPECT_EQ(format_f64(c.v), c.text) << c.v;
    }
    // The smallest positive double has its single digit in decimal place 324, hence 323 zeros
    // before the 5.
    EXPECT_EQ(format_f64(5e-324), "0." + std::string(323, '0') + "5");
    // The largest double is about 1.8 * 10^308, so it takes 309 digits with no point or fraction.
    EXPECT_EQ(format_f64(1.7976931348623157e308).size(), 309u);
    // A float keeps its own shortest digits, not those of its double value.
    EXPECT_EQ(format_f32(0.1f), "0.1");
    // The float nearest 1e20 is really 100000002004087734272; the shortest digits that identify it
    // are just "1", padded with zeros.
    EXPECT_EQ(format_f32(1e20f), "100000000000000000000");
    EXPECT_EQ(format_f32(-1.5e-5f), "-0.000015");
    EXPECT_EQ(format_f32(-0.0f), "-0");
}

TEST(NumberText, DebugForm) {
    EXPECT_EQ(format_f64_debug(1.0), "1.0");
    EXPECT_EQ(format_f64_debug(0.1), "0.1");
    // Unlike the plain form, the debug form changes to an exponent for very large and very small
    // values, and an exponent form gets no ".0".
    EXPECT_EQ(format_f64_debug(1e21), "1e21");
    EXPECT_EQ(format_f64_debug(1e-7), "1e-7");
    EXPECT_EQ(format_f64_debug(-0.0), "-0.0");
    EXPECT_EQ(format_f32_debug(0.1f), "0.1");
    EXPECT_EQ(format_f64_debug(123.5), "123.5");
    EXPECT_EQ(format_f64_debug(1e15), "1000000000000000.0");
    EXPECT_EQ(format_f64_debug(1.5e-5), "0.000015");
}

TEST(NumberText, Parsing) {
    EXPECT_EQ(parse_i64("007"), 7);
    EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
    // One more than INT64_MAX: integer overflow is refused, neither wrapped nor clamped.
    EXPECT_FALSE(parse_i64("9223372036854775808"));
    EXPECT_FALSE(parse_i64("-"));
    EXPECT_FALSE(parse_i64("1+2"));
    EXPECT_EQ(parse_f64("1."), 1.0);
    EXPECT_EQ(parse_f64("-.5"), -0.5);
    EXPECT_EQ(parse_f64("1e5"), 1e5);
    // Range errors in floats are not refused: too large gives infinity and too small gives zero.
    EXPECT_EQ(parse_f64("1e400"), HUGE_VAL);
    EXPECT_EQ(parse_f64("1e-400"), 0.0);
    EXPECT_FALSE(parse_f64("1.2.3"));
    EXPECT_FALSE(parse_f64("1e"));
    EXPECT_FALSE(parse_f64(""));
}

TEST(Utf8, StrictAndLossy) {
    EXPECT_TRUE(is_valid_utf8("abc\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong NUL
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
    // The two bytes of the cut-short sequence become one U+FFFD and the "z" after them is kept,
    // while FF and FE below can start no sequence and get one replacement each.
    EXPECT_EQ(lossy_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lossy_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Cutting "é" (2 bytes) at 2 bytes of "aé" keeps only "a".
    EXPECT_EQ(utf8_prefix_length("a\xC3\xA9", 2), 1u);
    EXPECT_EQ(utf8_prefix_length("a\xC3\xA9", 3), 3u);
}

TEST(DebugQuote, Escapes) {
    EXPECT_EQ(debug_quote("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(debug_quote("\t\r\n"), "\"\\t\\r\\n\"");
    // The explicit length is needed because a plain C string would end at the NUL and quote as
    // empty.
    EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
    EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
    EXPECT_EQ(debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(Bytes, OrderAndChecks) {
    std::uint8_t b[4];
    store_be<std::uint32_t>(b, 5);
    EXPECT_EQ(b[3], 5);
    EXPECT_EQ(load_be<std::uint32_t>(b), 5u);
    // The stored bytes are 0, 0, 0, 5; read in little-endian order the 5 is the top byte.
    EXPECT_EQ(load_le<std::uint32_t>(b), 5u << 24);
    // 2^40 * 2^40 is 2^80, which does not fit in 64 bits, so there is no result.
    EXPECT_FALSE(checked_mul<std::uint64_t>(1ull << 40, 1ull << 40));
    EXPECT_EQ(checked_mul<std::uint64_t>(3, 4), 12u);
    EXPECT_EQ(saturating_cast<std::int32_t>(1e20), INT32_MAX);
    EXPECT_EQ(saturating_cast<std::uint8_t>(-5), 0);
    EXPECT_FALSE((checked_cast<std::uint32_t>(std::int64_t{-1})));
    std::uint32_t words[3] = {1, 2, 3};
    // Arguments are the element count, then the width in bytes: 00000003 becomes 03000000 whatever
    // the host's byte order.
    swap_elements(words, 3, 4);
    EXPECT_EQ(words[2], 3u << 24);
}

TEST(Bytes, CopySwappedLeavesSource) {
    const std::uint8_t from[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        std::size_t width;
        std::array<std::uint8_t, 8> want;
    };
    for (const Case& c : {Case{1, {1, 2, 3, 4, 5, 6, 7, 8}}, Case{2, {2, 1, 4, 3, 6, 5, 8, 7}},
                          Case{4, {4, 3, 2, 1, 8, 7, 6, 5}}, Case{8, {8, 7, 6, 5, 4, 3, 2, 1}}}) {
        std::array<std::uint8_t, 8> to{};
        // The count is in elements, so 8 / width covers all eight bytes for each width; width 1 is
        // a plain copy.
        copy_swapped_elements(from, to.data(), 8 / c.width, c.width);
        EXPECT_EQ(to, c.want) << "width " << c.width;
        // For widths above 1, swapping in the source as well would leave something other than 1
        // here.
        EXPECT_EQ(from[0], 1);
    }
}

TEST(OsError, Rendering) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

TEST(DebugQuote, UnicodeEscapes) {
    // No-break space, a combining acute accent, a private-use and an
    // unassigned code point are escaped; printable letters are not.
    EXPECT_EQ(debug_quote("a\xC2\xA0" "b"), "\"a\\u{a0}b\"");
    EXPECT_EQ(debug_quote("e\xCC\x81"), "\"e\\u{301}\"");
    EXPECT_EQ(debug_quote("\xEE\x80\x80"), "\"\\u{e000}\"");
    EXPECT_EQ(debug_quote("\xF0\xB0\x80\x80" "x"), "\"\xF0\xB0\x80\x80x\"");  // U+30000, assigned in 13.0
    EXPECT_EQ(debug_quote("\xCD\xB8"), "\"\\u{378}\"");
    EXPECT_EQ(debug_quote("\xE2\x80\xA8"), "\"\\u{2028}\"");
    // Inside double quotes a single quote needs no escape, and the plain space stays too.
    EXPECT_EQ(debug_quote("\xE4\xB8\xAD \xCF\x89'"), "\"\xE4\xB8\xAD \xCF\x89'\"");
    // One character between single quotes: the single quote is escaped, the double is not.
    EXPECT_EQ(debug_char("'"), "'\\''");
    EXPECT_EQ(debug_char("\""), "'\"'");
    EXPECT_EQ(debug_char("\xC2\xA0"), "'\\u{a0}'");
    EXPECT_EQ(debug_char("\xE2\x82\xAC"), "'\xE2\x82\xAC'");
    EXPECT_EQ(debug_char("\x7F"), "'\\u{7f}'");
}

TEST(NumberText, DebugFormWithOwnThreshold) {
    // The second argument is the lowest decimal exponent still written positionally. 1e-4 has
    // exponent -4 and stays; 9.9e-5 has -5 and changes form, as does 1.5e-5, which the default
    // threshold leaves positional.
    EXPECT_EQ(format_f64_debug(1e-4, -4), "0.0001");
    EXPECT_EQ(format_f64_debug(9.9e-5, -4), "9.9e-5");
    EXPECT_EQ(format_f64_debug(1.5e-5, -4), "1.5e-5");
    EXPECT_EQ(format_f64_debug(1e16, -4), "1e16");
}

TEST(Utf8, DecodeLossy) {
    // The old content must be replaced, not appended to, so the string starts out non-empty.
    std::u32string out = U"stale";
    decode_utf8_lossy("a\xC3\xA9\xFF\xF0\x9F\x98\x80", out);
    EXPECT_EQ(out, (std::u32string{U'a', 0xE9, 0xFFFD, 0x1F600}));
    EXPECT_EQ(utf8_char_length("\xE2\x82\xAC", 0), 3u);
    // Zero means no whole character starts at that index, either because the sequence is cut short
    // or, as below, because the index is at the end.
    EXPECT_EQ(utf8_char_length("\xE2\x82", 0), 0u);
    EXPECT_EQ(utf8_char_length("a", 1), 0u);
}

TEST(QuotePath, EscapesLikeDebugQuoteAndShowsStrayBytesInHex) {
    EXPECT_EQ(quote_path("/tmp/t"), "\"/tmp/t\"");
    // The length of 7 counts the trailing NUL, which must reach quote_path to be escaped.
    EXPECT_EQ(quote_path(std::string("a\"b\\c\n\0", 7)), "\"a\\\"b\\\\c\\n\\0\"");
    // The lone FF and the unfinished C3 keep their values as hex, where lossy_utf8 would turn both
    // into the same replacement character.
    EXPECT_EQ(quote_path("\xC3\xA9\xFF\xC3"), "\"\xC3\xA9\\xFF\\xC3\"");
}
