#pragma once
// The TaQL parser: one token list and a cursor shared by the expression, the
// SELECT and the column-specification grammars. Every failure throws
// TaqlError::Parse (an unknown column type word throws TaqlError::Eval).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/token.hpp"

namespace vornakel::taql {

// Nesting bound of the parser: brackets, calls, indexes, subqueries and unary
// operators count toward it; a chain of binary operators is no nesting and
// may be of any length (trees walk their left sides in a loop). Deeper text
// is a Parse error, never a stack overflow.
inline constexpr std::size_t max_expr_depth = 1000;

class Parser {
public:
    explicit Parser(std::vector<Tok> toks) : toks_(std::move(toks)) {}

    const std::vector<Tok>& tokens() const noexcept { return toks_; }
    std::size_t pos() const noexcept { return pos_; }
    // Puts the cursor on token `pos` (the end when past it).
    void seek(std::size_t pos) noexcept { pos_ = std::min(pos, toks_.size()); }
    bool at_end() const noexcept { return pos_ >= toks_.size(); }
    // The token under the cursor, or null at the end.
    const Tok* peek() const noexcept { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
    // A copy of the token under the cursor (none at the end); advances.
    std::optional<Tok> next();

    // Consume one token (also a wrong one): its text when it is an identifier,
    // else "expected identifier, found {}".
    std::string expect_ident();
    // Consume one token: it must be the operator `op`, else
    // "expected `{op}`, found {}".
    void expect_op(std::string_view op);

    // One complete expression; the cursor stays on the first token after it.
    Expr parse_or();

    // One SELECT statement; trailing tokens are left for the caller.
    Select parse_select();
    std::vector<Projection> parse_column_list();
    TableRef parse_table_ref();
    std::string parse_table_path();
    // WHERE, ORDERBY/ORDER [BY], LIMIT and OFFSET, for UPDATE and DELETE.
    Tail parse_tail();

    // name type [settings]: a column description for CREATE TABLE and ADD COLUMN.
    ColumnDesc parse_column_spec();
    // One constant token: Int (32-bit), Double, String or Bool.
    RecordValue parse_ddl_literal();

private:
    friend class DepthGuard;

    template <class OpOf>
    Expr parse_chain(Expr (Parser::*next)(), OpOf op_of);
    Expr parse_and();
    Expr parse_cmp();
    Expr parse_add();
    Expr parse_mul();
    Expr parse_unary();
    Expr parse_postfix();
    Expr parse_primary();
    void take_literal_run(std::vector<Expr>& out);
    std::vector<OrderKey> parse_order_keys();
    bool parse_shared_clause(std::optional<Expr>& where, std::vector<OrderKey>& orderby,
                             std::optional<std::int64_t>& limit, std::optional<std::int64_t>& offset);
    std::int64_t parse_clause_int(std::string_view clause);
    // The path pieces after the first one.
    void parse_table_path_rest(std::string& path);
    const Tok* take() noexcept { return pos_ < toks_.size() ? &toks_[pos_++] : nullptr; }

    std::vector<Tok> toks_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Counts nesting on a parser for as long as it lives; `add` is called once
// per level and throws the Parse error past the bound.
class DepthGuard {
public:
    explicit DepthGuard(Parser& p) noexcept : p_(p) {}
    ~DepthGuard() { p_.depth_ -= n_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    void add();

private:
    Parser& p_;
    std::size_t n_ = 0;
};

// Whether a bare word ends a table path (a clause or statement word).
bool is_clause_word(std::string_view word) noexcept;

// The keyword value a literal stands for: Int64, Double or String; anything
// else throws TaqlError::Eval "expected a literal value in SET keyword".
RecordValue literal_value(const Expr& expr);

}  // namespace vornakel::taql
