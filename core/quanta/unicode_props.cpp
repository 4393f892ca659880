/*
 * Answers two Unicode questions about a code point by binary search in range tables, and uses the
 * white-space one to trim UTF-8 text. White space below 0x80 is decided by plain comparison,
 * without a table. Trimming only narrows the view it is given, first from the front and then from
 * the back, and stops at bytes that do not decode.
 */
#include "core/quanta/unicode_props.hpp"

#include <algorithm>
#include <iterator>

#include "core/base/text.hpp"

namespace vornakel {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "core/quanta/unicode_tables.inc"

// The ranges must be sorted and must not overlap. With 10-20 and 30-40, a cp of 25 finds 30-40,
// which starts after it, so the answer is no.
template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t cp) noexcept {
    // The first range that ends at or after cp.
    const auto it = std::lower_bound(std::begin(ranges), std::end(ranges), cp,
                                     [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it != std::end(ranges) && it->first <= cp;
}

bool ascii_white_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool white_space_at(std::string_view text, std::size_t i, std::size_t& length) noexcept {
    char32_t cp = 0;
    length = decode_utf8(text, i, cp);
    return length != 0 && is_white_space(cp);
}

}  // namespace

bool is_alphabetic_from_aa(char32_t cp) noexcept { return cp >= 0xAA && in_ranges(alphabetic_ranges, cp); }

bool is_white_space(char32_t cp) noexcept {
    if (cp < 0x80) return ascii_white_space(static_cast<unsigned char>(cp));
    return in_ranges(white_space_ranges, cp);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t length = 0;
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        if (c < 0x80 ? !ascii_white_space(c) : !white_space_at(text, 0, length)) break;
        text.remove_prefix(c < 0x80 ? 1 : length);
    }
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        if (c < 0x80) {
            if (!ascii_white_space(c)) break;
            text.remove_suffix(1);
            continue;
        }
        // Back up to the first byte of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        // The character must also end exactly where the text does: a stray continuation byte after
        // a three-byte space leaves start + length one short, and trimming stops.
        if (!white_space_at(text, start, length) || start + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace vornakel
