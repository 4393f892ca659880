// The generated character tables.

#include <gtest/gtest.h>

#include "core/base/unicode.hpp"

using namespace vornakel;

TEST(Unicode, LowerCase) {
    auto lower = [](std::u32string s) {
        std::u32string out;
        for (char32_t c : s) append_lower(out, c);
        return out;
    };
    EXPECT_EQ(lower(U"ABC xyz 09"), U"abc xyz 09");
    EXPECT_EQ(lower(U"\u00C9\u03A9\u0416"), U"\u00E9\u03C9\u0436");  // É Ω Ж
    EXPECT_EQ(lower(U"\u0130"), U"i\u0307");  // İ lowers to two characters
    EXPECT_EQ(lower(U"\u00DF\u212A"), U"\u00DFk");  // ß stays, the Kelvin sign is k
    EXPECT_EQ(lower(U"\U00010400"), U"\U00010428");  // Deseret
}

TEST(Unicode, DebugEscaped) {
    for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x85', U'\xA0', U'\xAD', U'\u0301', U'\u200D', U'\u2028',
                       U'\u3000', U'\uFEFF', U'\uE000', U'\U000E0001', U'\U0010FFFF'})
        EXPECT_TRUE(is_debug_escaped(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U' ', U'~', U'a', U'\xE9', U'\u4E2D', U'\U0001F600', U'\u0903'})
        EXPECT_FALSE(is_debug_escaped(c)) << std::hex << static_cast<unsigned>(c);
}
