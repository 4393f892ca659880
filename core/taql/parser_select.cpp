/*
 * Turns the tokens of a SELECT statement into a Select by recursive descent. The methods share one
 * cursor, pos_: peek looks at the current token without accepting it, and a method advances pos_
 * once it has recognised the token as its own. The head of the statement has a fixed order, while
 * the clauses behind the table are taken in a loop, in whatever order they come. Expressions are
 * left to parse_or, and unexpected input ends the parse with a TaqlError. parse_tail runs the
 * shared clause step alone, for statements that have no HAVING or GROUPBY.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"

namespace vornakel::taql {

namespace {

// The size test comes first so that text[0] is read only when there is a character, and so that
// longer operators starting with one of these do not count.
bool is_path_op(const Tok& t) noexcept {
    return t.kind == Tok::Kind::Op && t.text.size() == 1 &&
           (t.text[0] == '-' || t.text[0] == '.' || t.text[0] == '/' || t.text[0] == ':');
}

}  // namespace

// Decides where an unquoted table path stops, ignoring case. The first piece of a path is not
// checked against this list, only the names glued on behind it.
bool is_clause_word(std::string_view word) noexcept {
    static constexpr std::array<std::string_view, 41> words = {
        "as",     "or",     "asc",    "and",    "not",    "set",     "add",     "desc",    "from",
        "into",   "drop",   "calc",   "show",   "help",   "ndim",    "where",   "limit",   "count",
        "alter",  "table",  "shape",  "having", "offset", "unique",  "rename",  "remove",  "insert",
        "update", "delete", "select", "create", "values", "column",  "option",  "maxlen",  "orderby",
        "groupby", "keyword", "comment", "keywords", "droptable",
    };
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equals_ci(w, word); });
}

Select Parser::parse_select() {
    DepthGuard guard(*this);
    guard.add();
    Select s;
    {
        std::string word = expect_ident();
        if (!equals_ci(word, "SELECT")) throw TaqlError::parse(fmt::format("expected SELECT, found {}", word));
    }
    if (const Tok* t = peek(); t && t->is_word("UNIQUE")) {
        ++pos_;
        s.unique = true;
    }
    // A star leaves columns empty. parse_column_list returns at least one entry, so an empty list
    // in the result means that the star was written.
    if (const Tok* t = peek(); t && t->is_op("*")) {
        ++pos_;
    } else {
        s.columns = parse_column_list();
    }
    if (const Tok* t = peek(); t && t->is_word("INTO")) {
        ++pos_;
        s.into = parse_table_path();
    }
    {
        std::string word = expect_ident();
        if (!equals_ci(word, "FROM")) throw TaqlError::parse(fmt::format("expected FROM, found {}", word));
    }
    s.table = parse_table_ref();
    // A repeated HAVING replaces the earlier one, while a repeated GROUPBY adds to the list. The
    // first token that starts no clause ends the loop and stays under the cursor for the caller.
    while (const Tok* t = peek()) {
        // When this returns false the cursor has not moved, so t is still the current token for
        // the tests below.
        if (parse_shared_clause(s.where_, s.orderby, s.limit, s.offset)) continue;
        if (t->is_word("HAVING")) {
            ++pos_;
            s.having = parse_or();
        } else if (t->is_word("GROUPBY")) {
            ++pos_;
            for (;;) {
                s.groupby.push_back(parse_or());
                const Tok* sep = peek();
                if (!sep || !sep->is_op(",")) break;
                ++pos_;
            }
        } else {
            break;
        }
    }
    return s;
}

std::vector<Projection> Parser::parse_column_list() {
    std::vector<Projection> out;
    for (;;) {
        Expr e = parse_or();
        std::optional<std::string> alias;
        if (const Tok* t = peek(); t && t->is_word("AS")) {
            ++pos_;
            alias = expect_ident();
        }
        out.emplace_back(std::move(e), std::move(alias));
        const Tok* sep = peek();
        if (!sep || !sep->is_op(",")) break;
        // A comma commits to another column, so after a trailing comma parse_or is called again on
        // whatever follows.
        ++pos_;
    }
    return out;
}

// At ORDERBY or ORDER: takes the clause word, an optional BY after ORDER, and
// the keys.
std::vector<OrderKey> Parser::parse_order_keys() {
    // The caller must already have seen the clause word, since peek is dereferenced unchecked.
    // Which word it was is noted before stepping over it, so that BY is accepted after ORDER but
    // not after ORDERBY.
    const bool order = peek()->is_word("ORDER");
    ++pos_;
    if (const Tok* by = peek(); order && by && by->is_word("BY")) ++pos_;
    std::vector<OrderKey> keys;
    for (;;) {
        // Keys sort ascending unless DESC follows; an explicit ASC is only stepped over. The
        // direction belongs to its own key: in "a DESC, b" only a is descending.
        OrderKey k{parse_or(), false};
        if (const Tok* d = peek(); d && (d->is_word("ASC") || d->is_word("DESC"))) {
            k.desc = d->is_word("DESC");
            ++pos_;
        }
        keys.push_back(std::move(k));
        const Tok* sep = peek();
        if (!sep || !sep->is_op(",")) break;
        ++pos_;
    }
    return keys;
}

std::int64_t Parser::parse_clause_int(std::string_view clause) {
    // Takes a single integer token, not an expression: for "LIMIT 5 + 5" the limit is 5 and the
    // plus sign is left for the caller.
    const Tok* t = take();
    if (t && t->kind == Tok::Kind::Int) return t->i;
    throw TaqlError::parse(fmt::format("expected integer {}, found {}", clause, debug(t)));
}

TableRef Parser::parse_table_ref() {
    // A name starting with $ refers to a table by number; anything else is read as a path.
    if (const Tok* t = peek(); t && t->kind == Tok::Kind::Ident && t->text.front() == '$') {
        ++pos_;
        const std::string_view digits = std::string_view(t->text).substr(1);
        // The digits are checked here first, so a lone $ or a name such as $x1 gets the same error
        // as a number parse_u64 cannot convert.
        const bool all_digits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto n = all_digits ? parse_u64(digits) : std::nullopt;
        if (!n) throw TaqlError::parse(fmt::format("invalid table reference {}", t->text));
        if (*n == 0) throw TaqlError::parse("table references are 1-based");
        // The number is kept as written, still counted from 1: $2 gives Table{2}, so whoever
        // resolves it has to allow for that.
        return TableRef{TableRef::Table{*n}};
    }
    return TableRef{TableRef::Path{parse_table_path()}};
}

std::string Parser::parse_table_path() {
    const Tok* t = take();
    // A quoted path is complete in one token and is returned unchanged, with nothing glued on.
    if (t && t->kind == Tok::Kind::Str) return t->text;
    if (!t || !(t->kind == Tok::Kind::Ident || is_path_op(*t)))
        throw TaqlError::parse(fmt::format("expected table path, found {}", debug(t)));
    std::string path = t->text;
    parse_table_path_rest(path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Glues the pieces that follow the first one without a blank between them:
// names that are not clause words, integers with their digits as written, and
// the characters - . / :. A blank, like any other token, ends the path, so
// that the path is exactly the text the statement wrote.
void Parser::parse_table_path_rest(std::string& path) {
    while (const Tok* t = peek()) {
        if (t->space_before) break;
        const bool piece = (t->kind == Tok::Kind::Ident && !is_clause_word(t->text)) ||
                           t->kind == Tok::Kind::Int || is_path_op(*t);
        if (!piece) break;
        // Tokens made by hand rather than by the tokenizer carry no digit text.
        if (t->kind == Tok::Kind::Int && t->text.empty()) path += fmt::format("{}", t->i);
        else path += t->text;
        ++pos_;
    }
}

// WHERE (replaces), ORDERBY or ORDER [BY] (appends), LIMIT and OFFSET
// (replace): the clauses SELECT shares with UPDATE and DELETE. Takes one
// when the cursor is on one and says whether it did.
bool Parser::parse_shared_clause(std::optional<Expr>& where, std::vector<OrderKey>& orderby,
                                 std::optional<std::int64_t>& limit, std::optional<std::int64_t>& offset) {
    const Tok* t = peek();
    if (!t) return false;
    if (t->is_word("WHERE")) {
        ++pos_;
        where = parse_or();
    } else if (t->is_word("ORDERBY") || t->is_word("ORDER")) {
        // No step over the clause word here, unlike the other branches: parse_order_keys does that
        // itself because it needs to know which word it was.
        auto keys = parse_order_keys();
        // Appending keeps earlier keys in front: "ORDERBY a ORDERBY b" sorts like "ORDERBY a, b".
        std::move(keys.begin(), keys.end(), std::back_inserter(orderby));
    } else if (t->is_word("LIMIT")) {
        ++pos_;
        limit = parse_clause_int("LIMIT");
    } else if (t->is_word("OFFSET")) {
        ++pos_;
        offset = parse_clause_int("OFFSET");
    } else {
        return false;
    }
    return true;
}

Tail Parser::parse_tail() {
    Tail tail;
    // The condition does all the work. Each true result has moved the cursor past a clause, so the
    // loop ends at the latest when the tokens run out.
    while (parse_shared_clause(tail.where_, tail.orderby, tail.limit, tail.offset)) {
    }
    return tail;
}

}  // namespace vornakel::taql
