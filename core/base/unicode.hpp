#pragma once
// Character properties from generated Unicode tables (tools/unicode_tables.pl):
// which characters a debug form escapes, and the full lower-case mapping.

#include <string>

namespace vornakel {

// True for characters that a debug form writes as \u{...}: controls, format
// characters, separators other than the blank, surrogates, private use,
// unassigned code points, and combining marks (grapheme extenders).
bool is_debug_escaped(char32_t cp) noexcept;

// Appends the full lower-case mapping of `cp` (one character, or several for
// the few characters whose lower case is longer).
void append_lower(std::u32string& out, char32_t cp);

}  // namespace vornakel
