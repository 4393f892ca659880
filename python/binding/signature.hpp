#pragma once
// Text signatures, parsed at compile time. A function's text signature is
// written once; the docstring line, __text_signature__ and the argument
// parser are all derived from it, so they cannot drift apart.
//
// Grammar (a subset of Python's): parameters separated by commas; an optional
// leading "$self" (or any "$name") for the bound object; "/" ends the
// positional-only parameters; "*" or "*name" starts the keyword-only ones;
// "**name" last; defaults are None, True, False, integers, floats and
// single- or double-quoted strings. An Ellipsis default is refused: help()
// and inspect.signature would show it as "Ellipsis", which says nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornakel::py {

enum class ParamKind : std::uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly };

struct Param {
    std::string_view name;
    std::string_view default_text;  // empty when the parameter is required
    ParamKind kind = ParamKind::PositionalOrKeyword;
    bool has_default = false;
};

inline constexpr std::size_t max_params = 16;

struct Signature {
    std::array<Param, max_params> params{};
    std::size_t count = 0;       // named parameters, without *args and **kwargs
    std::size_t positional = 0;  // the first `positional` parameters may be given by position
    bool bound = false;          // begins with a "$name" parameter
    std::string_view var_positional;  // name of *args, empty when none
    std::string_view var_keyword;     // name of **kwargs, empty when none

    constexpr std::optional<std::size_t> index_of(std::string_view name) const {
        for (std::size_t i = 0; i < count; ++i)
            if (params[i].name == name) return i;
        return std::nullopt;
    }
    constexpr bool takes_no_arguments() const {
        return count == 0 && var_positional.empty() && var_keyword.empty();
    }
};

namespace signature_detail {

// Reached only when a signature is malformed: in a constant expression the
// call is ill-formed, so the build fails at the faulty declaration.
inline void bad_signature(const char*) {}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

constexpr bool is_identifier(std::string_view s) {
    if (s.empty() || !is_ident_start(s[0])) return false;
    for (char c : s)
        if (!is_ident(c)) return false;
    return true;
}

// The end of a quoted string that starts at s[0], or npos when unterminated.
constexpr std::size_t quoted_end(std::string_view s) {
    const char q = s[0];
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == q) {
            return i;
        }
    }
    return std::string_view::npos;
}

constexpr bool is_number(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool digits = false, dot = false;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) {
            digits = true;
        } else if (s[i] == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digits) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!is_digit(s[i])) return false;
    return true;
}

constexpr bool is_default_literal(std::string_view s) {
    if (s == "None" || s == "True" || s == "False") return true;
    if (!s.empty() && (s[0] == '"' || s[0] == '\'')) return quoted_end(s) == s.size() - 1;
    return is_number(s);
}

}  // namespace signature_detail

constexpr Signature parse_signature(std::string_view text) {
    using namespace signature_detail;
    Signature sig;
    bool keyword_only = false, seen_default = false, first = true;
    text = trim(text);
    while (!text.empty()) {
        // Split off one parameter at the first comma outside quotes.
        std::size_t end = 0;
        while (end < text.size() && text[end] != ',') {
            if (text[end] == '"' || text[end] == '\'') {
                const std::size_t q = quoted_end(text.substr(end));
                if (q == std::string_view::npos) bad_signature("unterminated string");
                end += q;
            }
            ++end;
        }
        const std::string_view item = trim(text.substr(0, end));
        text = end < text.size() ? trim(text.substr(end + 1)) : std::string_view{};
        if (item.empty()) bad_signature("empty parameter");
        if (!sig.var_keyword.empty()) bad_signature("parameter after **kwargs");

        if (item[0] == '$') {
            if (!first || !is_identifier(item.substr(1))) bad_signature("misplaced bound parameter");
            sig.bound = true;
        } else if (item == "/") {
            if (keyword_only) bad_signature("/ after *");
            for (std::size_t i = 0; i < sig.count; ++i) sig.params[i].kind = ParamKind::PositionalOnly;
        } else if (item.starts_with("**")) {
            if (!is_identifier(item.substr(2))) bad_signature("bad **kwargs name");
            sig.var_keyword = item.substr(2);
        } else if (item[0] == '*') {
            if (keyword_only) bad_signature("second *");
            keyword_only = true;
            if (item.size() > 1) {
                if (!is_identifier(item.substr(1))) bad_signature("bad *args name");
                sig.var_positional = item.substr(1);
            }
        } else {
            Param p;
            const std::size_t eq = item.find('=');
            p.name = trim(item.substr(0, eq));
            if (!is_identifier(p.name)) bad_signature("bad parameter name");
            if (eq != std::string_view::npos) {
                p.default_text = trim(item.substr(eq + 1));
                if (!is_default_literal(p.default_text)) bad_signature("unsupported default");
                p.has_default = true;
            }
            if (keyword_only) {
                p.kind = ParamKind::KeywordOnly;
            } else {
                if (p.has_default) {
                    seen_default = true;
                } else if (seen_default) {
                    bad_signature("required parameter after a default");
                }
                sig.positional = sig.count + 1;
            }
            if (sig.index_of(p.name) || p.name == sig.var_positional || p.name == sig.var_keyword)
                bad_signature("duplicate parameter");
            if (sig.count == max_params) bad_signature("too many parameters");
            sig.params[sig.count++] = p;
        }
        first = false;
    }
    return sig;
}

}  // namespace vornakel::py
