#pragma once
// The two Unicode properties the unit grammar needs, from tables generated
// out of the Unicode Character Database (tools/gen_unicode_tables.py).

#include <string_view>

namespace vornakel {

// The Alphabetic property; answered for every code point, though the
// tables hold it only from U+00AA on (below that, callers decide).
bool is_alphabetic_from_aa(char32_t cp) noexcept;
// The White_Space property.
bool is_white_space(char32_t cp) noexcept;

// `text` without the White_Space characters at both ends (UTF-8; bytes that
// are not valid UTF-8 are not white space and stay).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vornakel
