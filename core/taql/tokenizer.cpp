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

std::vector<Tok> tokenize(std::string_view text) {
    std::vector<Tok> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
    bool space = false;
    auto push = [&](Tok t) {
        t.space_before = space;
        space = false;
        out.push_back(std::move(t));
    };
    while (i < n) {
        const unsigned char c = at(i);
        if (is_space(c)) {
            space = true;
            ++i;
            continue;
        }
        if (c == '\'') {
            std::string lit;
            std::size_t k = i + 1;
            for (;;) {
                const std::size_t q = text.find('\'', k);
                if (q == std::string_view::npos) throw TaqlError::parse("unterminated string");
                lit.append(text.substr(k, q - k));
                if (q + 1 < n && text[q + 1] == '\'') {
                    lit.push_back('\'');
                    k = q + 2;
                    continue;
                }
                i = q + 1;
                break;
            }
            push(Tok::str(std::move(lit)));
            continue;
        }
        if (is_digit(c)) {
            const std::size_t start = i;
            while (is_digit(at(i))) ++i;
            bool is_float = false;
            if (at(i) == '.') {
                is_float = true;
                ++i;
                while (is_digit(at(i))) ++i;
            }
            if ((at(i) == 'e' || at(i) == 'E') && i + 1 < n) {
                const unsigned char s = at(i + 1);
                const bool digit_next = is_digit(s);
                const bool signed_digit = (s == '+' || s == '-') && is_digit(at(i + 2));
                if (digit_next || signed_digit) {
                    is_float = true;
                    i += signed_digit ? 2 : 1;
                    while (is_digit(at(i))) ++i;
                }
            }
            const std::string_view num = text.substr(start, i - start);
            if (is_float) {
                // Forms like "1." and overflow to infinity are handled there.
                push(Tok::real(*parse_f64(num)));
            } else {
                std::int64_t v = 0;
                const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
                if (res.ec != std::errc()) throw TaqlError::parse(fmt::format("invalid number {}", num));
                Tok t = Tok::integer(v);
                t.text = num;
                push(std::move(t));
            }
            continue;
        }
        if (starts_ident(c)) {
            const std::size_t start = i;
            while (in_ident(at(i))) ++i;
            push(Tok::ident(std::string(text.substr(start, i - start))));
            continue;
        }
        if (is_punct(c)) {
            if (i + 1 < n && is_two_char_op(text[i], text[i + 1])) {
                push(Tok::op(std::string(text.substr(i, 2))));
                i += 2;
            } else {
                push(Tok::op(std::string(1, text[i])));
                ++i;
            }
            continue;
        }
        const std::size_t len = std::max<std::size_t>(utf8_char_length(text, i), 1);
        throw TaqlError::parse(
            fmt::format("unexpected character {} at position {}", debug_char(text.substr(i, len)), i));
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
