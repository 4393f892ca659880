/*
 * Works on text by stepping from character to character with char_len, which moves at least one
 * byte, so the walks end even on invalid UTF-8. Trimming compares whole characters during that
 * walk, while substring and reversal first list the character offsets and then copy byte ranges
 * between them. Case changes and the search for a non-empty pattern work on bytes directly.
 */
#include "core/taql/strings.hpp"

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"

namespace vornakel::taql {

namespace {

// Bytes of the character at `pos`: a valid UTF-8 sequence, or one byte.
std::size_t char_len(std::string_view text, std::size_t pos) noexcept {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return 1;
    const std::size_t n = utf8_char_length(text, pos);
    // A length of 0 marks an invalid sequence; turning it into 1 keeps the callers' loops moving.
    return n == 0 ? 1 : n;
}

// The code point of the character at `pos` with `len` bytes; a lone invalid
// byte gives a value no Unicode character has, so it only matches itself
// through byte comparison.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t len) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    switch (len) {
        // A lone byte 0x85 becomes 0x110085, so it isn't mistaken for the white space character
        // U+0085.
        case 1: return b(0) < 0x80 ? b(0) : 0x110000 + b(0);
        // The lead byte gives the high bits and each following byte six more: C3 A9 gives (3 << 6)
        // | 0x29 = 0xE9.
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Byte offsets of every character start, plus the text's end.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) starts.push_back(i);
    // With this last entry character k spans starts[k] to starts[k + 1], the final one included.
    // "aé" gives 0, 1, 3, and empty text gives just 0.
    starts.push_back(text.size());
    return starts;
}

struct TrimSet {
    std::string_view chars;  // empty: White_Space
    bool contains(std::string_view text, std::size_t pos, std::size_t len) const noexcept {
        if (chars.empty()) return is_white_space(code_point(text, pos, len));
        // Comparing whole characters keeps a lone byte C3 from matching the first half of an "é"
        // in the set.
        const std::string_view ch = text.substr(pos, len);
        for (std::size_t i = 0; i < chars.size();) {
            const std::size_t n = char_len(chars, i);
            if (chars.substr(i, n) == ch) return true;
            i += n;
        }
        return false;
    }
};

}  // namespace

// U+200B, the zero width space, lies just outside the range ending at 0x200A, so trimming keeps
// it.
bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::int64_t char_count(std::string_view text) noexcept {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) ++n;
    return n;
}

std::string str_trim(std::string_view text, TrimMode mode, std::string_view set) {
    const TrimSet trim{set};
    std::size_t begin = 0;
    if (mode != TrimMode::Right) {
        while (begin < text.size()) {
            const std::size_t n = char_len(text, begin);
            if (!trim.contains(text, begin, n)) break;
            begin += n;
        }
    }
    std::size_t end = text.size();
    if (mode != TrimMode::Left) {
        // Walk forward from the start point, keeping the end of the last
        // character outside the set: no backward step through UTF-8 needed.
        end = begin;
        // For " a b " begin is 1; end moves to 2 after "a", stays there over the blank, and
        // reaches 4 after "b", giving "a b". If every character is in the set, end stays at begin
        // and the result is empty.
        for (std::size_t i = begin; i < text.size();) {
            const std::size_t n = char_len(text, i);
            i += n;
            if (!trim.contains(text, i - n, n)) end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end) {
    // Empty text must leave here, since the clamp below would get an upper bound of -1, under its
    // lower bound.
    if (text.empty()) return {};
    const std::vector<std::size_t> starts = char_starts(text);
    const auto n = static_cast<std::int64_t>(starts.size() - 1);
    // With n = 5, -2 becomes 3, -9 becomes -4 and then 0, and 12 becomes 4.
    const auto place = [n](std::int64_t pos) {
        if (pos < 0) pos += n;
        return std::clamp<std::int64_t>(pos, 0, n - 1);
    };
    const std::int64_t first = place(start);
    const std::int64_t last = end ? place(*end) : n - 1;
    // Both places are already clamped, so a start of 9 in "hello" with no end gives "o"; only a
    // start placed after the end gives nothing.
    if (first > last) return {};
    const std::size_t from = starts[static_cast<std::size_t>(first)];
    const std::size_t to = starts[static_cast<std::size_t>(last) + 1];
    return std::string(text.substr(from, to - from));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // Enough for one insertion per byte plus the final one; multi-byte characters need fewer.
        // "ab" with "-" gives "-a-b-".
        out.reserve(text.size() + (text.size() + 1) * to.size());
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t n = char_len(text, i);
            out += to;
            out += text.substr(i, n);
            i += n;
        }
        out += to;
        return out;
    }
    std::size_t at = 0;
    // The search resumes after the match and never looks at inserted text: "aaa" with "aa"
    // replaced by "b" gives "ba".
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out += text.substr(at, hit - at);
        out += to;
    }
    out += text.substr(at);
    return out;
}

// Bytes of multi-byte characters lie outside a to z, so they pass through unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lower-casing comes first, so "hELLO" gives "Hello"; a first character that is no ASCII letter
// stays, as in "1ABC" to "1abc".
std::string ascii_capitalize(std::string_view text) {
    std::string out = ascii_lower(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string reverse_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t end = text.size();
    const std::vector<std::size_t> starts = char_starts(text);
    // The count starts at the end entry and is lowered before use, so the first pass copies the
    // last character. "aé" copies bytes 1 to 3, then 0 to 1; empty text skips the loop.
    for (std::size_t k = starts.size() - 1; k-- > 0;) {
        out += text.substr(starts[k], end - starts[k]);
        end = starts[k];
    }
    return out;
}

}  // namespace vornakel::taql
