/*
 * Answers both lookups from generated tables kept in order for binary search (ranges by lo, pairs
 * by from), whose include must follow the three structs because its rows are of those types.
 */
#include "core/base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vornakel {

namespace {

struct CodeRange {
    char32_t lo, hi;
};
struct CasePair {
    char32_t from, to;
};
struct CaseMulti {
    char32_t from;
    char32_t to[3];
};

#include "core/base/unicode_tables.inc"

}  // namespace

bool is_debug_escaped(char32_t cp) noexcept {
    if (cp >= 0x20 && cp < 0x7F) return false;
    const auto* end = std::end(kDebugEscaped);
    const auto* it =
        std::upper_bound(std::begin(kDebugEscaped), end, cp, [](char32_t c, const CodeRange& r) { return c < r.lo; });
    // upper_bound gives the first range that starts after cp, so only the range before it can hold
    // cp; at the beginning there is none.
    if (it == std::begin(kDebugEscaped)) return false;
    --it;
    return cp <= it->hi;
}

void append_lower(std::u32string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back((cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp);
        return;
    }
    const auto* send = std::end(kLowerSingle);
    const auto* s = std::lower_bound(std::begin(kLowerSingle), send, cp,
                                     [](const CasePair& p, char32_t c) { return p.from < c; });
    if (s != send && s->from == cp) {
        out.push_back(s->to);
        return;
    }
    // Places left over in the three-character array are 0 and are skipped. A character in neither
    // table maps to itself.
    for (const auto& m : kLowerMulti) {
        if (m.from != cp) continue;
        for (char32_t c : m.to)
            if (c != 0) out.push_back(c);
        return;
    }
    out.push_back(cp);
}

}  // namespace vornakel
