#pragma once
// TaQL tokens and the tokenizer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornakel::taql {

struct Tok {
    enum class Kind : std::uint8_t { Ident, Int, Float, Str, Op };
    Kind kind = Kind::Op;
    // Whitespace stands between this token and the one before it.
    bool space_before = false;
    union {
        std::int64_t i = 0;  // Int
        double f;            // Float
    };
    std::string text;  // Ident, Str, Op (one or two characters); Int: its digits as written

    static Tok ident(std::string s) { return make(Kind::Ident, std::move(s)); }
    static Tok integer(std::int64_t v) {
        Tok t;
        t.kind = Kind::Int;
        t.i = v;
        return t;
    }
    static Tok real(double v) {
        Tok t;
        t.kind = Kind::Float;
        t.f = v;
        return t;
    }
    static Tok str(std::string s) { return make(Kind::Str, std::move(s)); }
    static Tok op(std::string s) { return make(Kind::Op, std::move(s)); }

    // An identifier equal to `word` without regard to ASCII case.
    bool is_word(std::string_view word) const noexcept;
    // The operator `o` exactly.
    bool is_op(std::string_view o) const noexcept { return kind == Kind::Op && text == o; }

    // Same kind and payload (spacing and an integer's digit text aside).
    friend bool operator==(const Tok& a, const Tok& b) noexcept;

private:
    static Tok make(Kind kind, std::string text) {
        Tok t;
        t.kind = kind;
        t.text = std::move(text);
        return t;
    }
};

// ASCII case-insensitive equality.
bool equals_ci(std::string_view a, std::string_view b) noexcept;

// The tokens of one statement. Throws TaqlError::Parse ("unterminated
// string", "invalid number {}", "unexpected character {} at position {}").
// Where a table path stands (after FROM, INTO, UPDATE, CREATE/ALTER/SHOW
// TABLE and in a DROPTABLE list), an unquoted path is one Ident token holding
// the characters as written, up to the first blank, comma or bracket.
std::vector<Tok> tokenize(std::string_view text);

// Ident("x"), Int(42), Float(1.5), Str("it's"), Op("<=").
std::string debug(const Tok& tok);
// Some(<token>) or None.
std::string debug(const Tok* tok);
// [<token>, <token>]
std::string debug(std::span<const Tok> toks);

}  // namespace vornakel::taql
