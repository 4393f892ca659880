/*
 * Checks the alphabetic and white space predicates for code points, and the trimming of strings,
 * including bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "core/quanta/unicode_props.hpp"

using namespace vornakel;

TEST(UnicodeProps, AlphabeticAndWhiteSpace) {
    for (const char32_t cp : {U'\u00AA', U'\u00B5', U'\u00C0', U'\u03A9', U'\u4E00', U'\U00020000'})
        EXPECT_TRUE(is_alphabetic_from_aa(cp)) << static_cast<unsigned>(cp);
    // 'a' is a letter but lies below U+00AA, where this predicate's range begins, so callers must
    // handle ASCII letters themselves.
    for (const char32_t cp : {U'a', U'\u00A9', U'\u00D7', U'\u00B0', U'\u2032', U'\u0660', U'\U0010FFFF'})
        EXPECT_FALSE(is_alphabetic_from_aa(cp)) << static_cast<unsigned>(cp);
    for (const char32_t cp : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2003', U'\u2029', U'\u3000'})
        EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
    // U+200B and U+FEFF have "space" in their Unicode names but not the White_Space property.
    for (const char32_t cp : {U'a', U'\u200B', U'\uFEFF', U'\u180E'})
        EXPECT_FALSE(is_white_space(cp)) << static_cast<unsigned>(cp);
}

TEST(UnicodeProps, Trim) {
    EXPECT_EQ(trim_white_space(" \t km \u3000\u2029"), "km");
    EXPECT_EQ(trim_white_space("\u00A0\u00A0"), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_EQ(trim_white_space("\u00B5m"), "\u00B5m");
    // Bytes that are not UTF-8 are kept.
    EXPECT_EQ(trim_white_space(" \xA0 "), "\xA0");
    // These are the first two bytes of U+3000, cut short. Only the plain space after them may go.
    EXPECT_EQ(trim_white_space("\xE3\x80 "), "\xE3\x80");
}
