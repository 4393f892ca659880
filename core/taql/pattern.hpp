#pragma once
// TaQL's three pattern matchers, on characters (Unicode scalar values), with
// no outside pattern library: SQL LIKE patterns, file-name patterns and
// regular expressions.
//
// LIKE and file-name patterns match the whole text through a table of
// prefix matches kept two rows at a time (time text x pattern, memory
// pattern). Regular expressions are searched by a backtracking matcher whose
// groups and alternatives commit to their first match; every (place in
// pattern, text position) it settles is remembered, so no pattern takes more
// than time proportional to text x pattern, and it keeps its own stack, so
// no pattern or text can exhaust the machine's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornakel::taql {

// ---------------------------------------------------------------- LIKE and file-name patterns

class LikePattern {
public:
    // '%' any run, '_' any one character, '\' makes the next character
    // literal (a final '\' is itself). With `case_insensitive` pattern and
    // text are compared in full Unicode lower case.
    static LikePattern sql(std::string_view pattern, bool case_insensitive);
    // '*' any run, '?' any one character, everything else literal.
    static LikePattern file(std::string_view pattern);

    // Whether the whole text matches.
    bool matches(std::string_view text) const;

    struct Item {
        enum class Kind : std::uint8_t { AnyRun, AnyOne, Literal };
        Kind kind;
        char32_t ch;
    };

private:
    void find_required();

    std::vector<Item> items_;
    bool case_insensitive_ = false;
    // The longest literal run of the pattern in UTF-8: a text without it
    // cannot match, which one substring search tells.
    std::string required_;
};

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive);
bool file_pattern_match(std::string_view text, std::string_view pattern);

// ---------------------------------------------------------------- regular expressions

// One item of a parsed regular expression. Sequences live in the program and
// are named by number; nested items (Group, Alt, the item of a quantifier)
// refer to them, so that a parsed pattern is flat.
struct RNode {
    enum class Kind : std::uint8_t { Char, Any, Start, End, Class, Star, Plus, Opt, Group, Alt };
    Kind kind = Kind::Char;
    bool negated = false;  // Class
    char32_t ch = 0;       // Char
    // Class: class number; Group: sequence; Alt: left sequence;
    // Star, Plus, Opt: the repeated item's number in RProgram::repeated.
    std::uint32_t a = 0;
    std::uint32_t b = 0;   // Alt: right sequence
};

struct RProgram {
    std::vector<std::vector<RNode>> seqs;
    std::vector<RNode> repeated;
    std::vector<std::vector<std::pair<char32_t, char32_t>>> classes;  // inclusive ranges
    std::uint32_t top = 0;  // the whole pattern's sequence
};

// Group nesting past this depth makes a pattern unparsable.
inline constexpr std::size_t max_regex_depth = 200;

// The parser state: the pattern's characters and a position.
class RParse {
public:
    explicit RParse(std::string_view pattern);

    // Alternatives separated by '|' (nested to the left); stops at the end
    // or in front of a ')' it does not own. Returns the sequence's number.
    // Throws TaqlError::Eval with the parse message.
    std::uint32_t parse_alt();
    // One alternative; stops in front of '|' or ')' or at the end.
    std::uint32_t parse_seq();

    bool at_end() const noexcept { return pos_ >= chars_.size(); }
    RProgram take_program() { return std::move(prog_); }

private:
    std::u32string chars_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    RProgram prog_;
};

class RegexProgram {
public:
    // The whole pattern parsed; throws TaqlError::Eval ("regex: missing ')'",
    // "regex: trailing \", "regex: unterminated [...]", "invalid regex
    // pattern {}", or the nesting bound).
    static RegexProgram parse(std::string_view pattern);
    // nullopt where parse throws.
    static std::optional<RegexProgram> try_parse(std::string_view pattern);

    // Whether the pattern matches somewhere in the text (at 0 only when it
    // starts with '^').
    bool search(std::string_view text) const;

    const RProgram& program() const noexcept { return prog_; }

private:
    RProgram prog_;
    // The longest run of plain characters in the top sequence: every match
    // contains it.
    std::string required_;
};

// Where `seq` of the program matches from `pos` of the text (characters),
// and where the match ends; nullopt when it does not.
std::optional<std::size_t> rmatch_seq(const RProgram& prog, std::uint32_t seq, std::u32string_view text,
                                      std::size_t pos);
// The same for one item alone (a Group by its sequence's first match).
std::optional<std::size_t> rmatch_node(const RProgram& prog, const RNode& node, std::u32string_view text,
                                       std::size_t pos);

// Parse and search; a pattern that cannot be parsed matches no text.
bool regex_search(std::string_view text, std::string_view pattern);

}  // namespace vornakel::taql
