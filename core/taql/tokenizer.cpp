#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/taql/error.hpp"
#include "core/taql/token.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

namespace {

bool is_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool starts_ident(unsigned char c) noexcept { return is_alpha(c) || c == '_' || c == '$'; }
bool in_ident(unsigned char c) noexcept { return starts_ident(c) || is_digit(c) || c == '.'; }
bool is_punct(unsigned char c) noexcept {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
bool is_two_char_op(char a, char b) noexcept {
    switch (a) {
        case '=': return b == '=';
        case '!': return b == '=' || b == '~';
        case '<': return b == '=' || b == '>';
        case '>': return b == '=';
        case '&': return b == '&';
        case '|': return b == '|';
        default: return false;
    }
}
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool Tok::is_word(std::string_view word) const noexcept { return kind == Kind::Ident && equals_ci(text, word); }

bool operator==(const Tok& a, const Tok& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Tok::Kind::Int: return a.i == b.i;
        case Tok::Kind::Float: return a.f == b.f || (a.f != a.f && b.f != b.f);
        default: return a.text == b.text;
    }
}

namespace {

// Where one token lies in the statement text, found without building it.
struct Span {
    Tok::Kind kind;
    std::size_t begin, end;  // Str: the quotes included
    bool space_before;
    bool path = false;  // an unquoted table path, taken as written
};

bool ends_path(std::string_view text, std::size_t i) noexcept {
    const char c = text[i];
    if (is_space(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == '[' || c == ']')
        return true;
    // A semicolon ends the statement, not the path, when nothing follows it.
    if (c != ';') return false;
    for (std::size_t k = i + 1; k < text.size(); ++k)
        if (!is_space(static_cast<unsigned char>(text[k]))) return false;
    return true;
}

// Which tokens are table paths: the one after FROM and INTO (so also DELETE
// FROM and INSERT INTO), after CREATE, ALTER, SHOW or HELP TABLE, after a
// statement's first word UPDATE, and the ones of a DROPTABLE list.
class PathWatch {
public:
    bool path_next() const noexcept { return next_; }
    void see(std::string_view text, const Span& s) noexcept {
        const std::string_view body = text.substr(s.begin, s.end - s.begin);
        const bool word = s.kind == Tok::Kind::Ident && !s.path;
        next_ = false;
        if (word && first_ && (equals_ci(body, "UPDATE") || equals_ci(body, "DROPTABLE"))) {
            drop_ = equals_ci(body, "DROPTABLE");
            next_ = true;
        } else if (word && (equals_ci(body, "FROM") || equals_ci(body, "INTO"))) {
            next_ = true;
        } else if (word && equals_ci(body, "TABLE") && after_table_verb_) {
            next_ = true;
        } else if (drop_ && s.kind == Tok::Kind::Op && body == ",") {
            next_ = true;
        }
        after_table_verb_ = word && (equals_ci(body, "CREATE") || equals_ci(body, "ALTER") ||
                                     equals_ci(body, "SHOW") || equals_ci(body, "HELP"));
        first_ = false;
    }

private:
    bool first_ = true;
    bool drop_ = false;
    bool next_ = false;
    bool after_table_verb_ = false;
};

// The next token from byte `i` on, or false at the end. Every failure of
// the tokenizer is found here, in text order. Where a table path may stand
// (`path`), a run of characters up to a blank, a comma or a bracket that
// starts with neither a quote nor $ is that path, whatever it holds:
// /data/run-007.tab and /data/where/t.ms are paths, not expressions.
bool next_span(std::string_view text, std::size_t& i, Span& out, bool path) {
    const std::size_t n = text.size();
    auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
    bool space = false;
    while (i < n && is_space(at(i))) {
        space = true;
        ++i;
    }
    if (i >= n) return false;
    const std::size_t start = i;
    const unsigned char c = at(i);
    if (path && c != '\'' && c != '$' && !ends_path(text, i)) {
        while (i < n && !ends_path(text, i)) ++i;
        out = Span{Tok::Kind::Ident, start, i, space, true};
        return true;
    }
    Tok::Kind kind;
    if (c == '\'') {
        kind = Tok::Kind::Str;
        std::size_t k = i + 1;
        for (;;) {
            const std::size_t q = text.find('\'', k);
            if (q == std::string_view::npos) throw TaqlError::parse("unterminated string");
            if (q + 1 < n && text[q + 1] == '\'') {
                k = q + 2;
                continue;
            }
            i = q + 1;
            break;
        }
    } else if (is_digit(c)) {
        kind = Tok::Kind::Int;
        while (is_digit(at(i))) ++i;
        if (at(i) == '.') {
            kind = Tok::Kind::Float;
            ++i;
            while (is_digit(at(i))) ++i;
        }
        if ((at(i) == 'e' || at(i) == 'E') && i + 1 < n) {
            const unsigned char s = at(i + 1);
            const bool signed_digit = (s == '+' || s == '-') && is_digit(at(i + 2));
            if (is_digit(s) || signed_digit) {
                kind = Tok::Kind::Float;
                i += signed_digit ? 2 : 1;
                while (is_digit(at(i))) ++i;
            }
        }
        if (kind == Tok::Kind::Int) {
            std::int64_t v = 0;
            const auto res = std::from_chars(text.data() + start, text.data() + i, v);
            if (res.ec != std::errc())
                throw TaqlError::parse(fmt::format("invalid number {}", text.substr(start, i - start)));
        }
    } else if (starts_ident(c)) {
        kind = Tok::Kind::Ident;
        while (in_ident(at(i))) ++i;
    } else if (is_punct(c)) {
        kind = Tok::Kind::Op;
        i += (i + 1 < n && is_two_char_op(text[i], text[i + 1])) ? 2 : 1;
    } else {
        const std::size_t len = std::max<std::size_t>(utf8_char_length(text, i), 1);
        throw TaqlError::parse(
            fmt::format("unexpected character {} at position {}", debug_char(text.substr(i, len)), i));
    }
    out = Span{kind, start, i, space, false};
    return true;
}

Tok make_tok(std::string_view text, const Span& s) {
    const std::string_view body = text.substr(s.begin, s.end - s.begin);
    Tok t;
    switch (s.kind) {
        case Tok::Kind::Str: {
            // Between the quotes, each doubled quote stands for one.
            t = Tok::str({});
            const std::string_view inner = body.substr(1, body.size() - 2);
            t.text.reserve(inner.size());
            for (std::size_t k = 0; k < inner.size(); ++k) {
                t.text.push_back(inner[k]);
                if (inner[k] == '\'') ++k;
            }
            break;
        }
        case Tok::Kind::Int: {
            std::int64_t v = 0;
            std::from_chars(body.data(), body.data() + body.size(), v);  // checked by next_span
            t = Tok::integer(v);
            t.text = body;
            break;
        }
        case Tok::Kind::Float:
            // "1." and overflow to infinity are handled there.
            t = Tok::real(*parse_f64(body));
            break;
        case Tok::Kind::Ident: t = Tok::ident(std::string(body)); break;
        case Tok::Kind::Op: t = Tok::op(std::string(body)); break;
    }
    t.space_before = s.space_before;
    return t;
}

}  // namespace

std::vector<Tok> tokenize(std::string_view text) {
    // Count first, so that the list is allocated once at its size: a long
    // statement then costs one block of memory instead of a chain of them.
    Span s;
    std::size_t count = 0;
    PathWatch watch;
    for (std::size_t i = 0; next_span(text, i, s, watch.path_next());) {
        watch.see(text, s);
        ++count;
    }
    std::vector<Tok> out;
    out.reserve(count);
    watch = PathWatch();
    for (std::size_t i = 0; next_span(text, i, s, watch.path_next());) {
        watch.see(text, s);
        out.push_back(make_tok(text, s));
    }
    return out;
}

std::string debug(const Tok& tok) {
    switch (tok.kind) {
        case Tok::Kind::Ident: return "Ident(" + debug_quote(tok.text) + ")";
        case Tok::Kind::Int: return fmt::format("Int({})", tok.i);
        case Tok::Kind::Float: return "Float(" + float_debug(tok.f) + ")";
        case Tok::Kind::Str: return "Str(" + debug_quote(tok.text) + ")";
        case Tok::Kind::Op: return "Op(" + debug_quote(tok.text) + ")";
    }
    return {};
}

std::string debug(const Tok* tok) { return tok ? "Some(" + debug(*tok) + ")" : std::string("None"); }

std::string debug(std::span<const Tok> toks) {
    std::string out = "[";
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (i) out += ", ";
        out += debug(toks[i]);
    }
    return out + "]";
}

}  // namespace vornakel::taql
