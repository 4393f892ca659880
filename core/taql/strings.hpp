#pragma once
// Text operations of the TaQL function library. Positions and lengths count
// characters (Unicode scalar values), not bytes; case changes touch the ASCII
// letters only. A byte that does not start a valid UTF-8 character counts as
// one character of its own and is kept as it is, so nothing is lost from a
// text that is not valid UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornakel::taql {

// The Unicode White_Space characters.
bool is_white_space(char32_t cp) noexcept;

// Number of characters.
std::int64_t char_count(std::string_view text) noexcept;

enum class TrimMode { Both, Left, Right };

// Removes characters of `set` from the start (Both, Left) and then from the
// end (Both, Right). An empty `set` stands for the White_Space characters;
// otherwise a character is removed when it occurs anywhere in `set`.
std::string str_trim(std::string_view text, TrimMode mode, std::string_view set);

// Characters `start` to `end` of `text`, both included, counted from 0. A
// negative position counts from the end (n is added once), then positions
// are clamped into the text; no end means the last character. A start past
// the end gives the empty text.
std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end);

// Every occurrence of `from`, left to right without overlap, replaced by
// `to`. An empty `from` matches before every character and at the end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
// The first character upper-cased and every other one lower-cased (ASCII).
std::string ascii_capitalize(std::string_view text);
// The characters in reverse order.
std::string reverse_chars(std::string_view text);

}  // namespace vornakel::taql
