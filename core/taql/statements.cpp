/*
 * Runs the COUNT, CALC and SHOW or HELP statements, with no state kept between calls. Each runner
 * walks its tokens through a Parser, resolves the table reference against the sources passed in,
 * and builds a TaqlTable column by column. COUNT and CALC go on through a row context that filters
 * or evaluates, while SHOW TABLE reads only the table's description.
 */
#include "core/taql/statements.hpp"

#include <fmt/format.h>

#include "core/storage/type_words.hpp"
#include "core/taql/column_types.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"

namespace vornakel::taql {

namespace {

// An absent and an empty shape both read "scalar"; a shape of 4 and 128 reads "[4, 128]".
std::string shape_text(const ColumnDesc& c) {
    if (!c.shape || c.shape->empty()) return "scalar";
    std::string out = "[";
    for (std::size_t i = 0; i < c.shape->size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", (*c.shape)[i]);
    }
    return out + "]";
}

// Names and cells pair up by position, each cell becoming a column of length one.
TaqlTable one_row(std::vector<std::string> names, std::vector<RecordValue> cells) {
    TaqlTable t;
    t.colnames = std::move(names);
    for (auto& c : cells) t.columns.push_back({std::move(c)});
    return t;
}

}  // namespace

TaqlTable run_count(std::string_view text, std::span<const SourcePtr> tables) {
    Parser p(tokenize(text));
    if (!equals_ci(p.expect_ident(), "COUNT")) throw TaqlError::parse("expected COUNT");
    if (p.at_end()) throw TaqlError::parse("expected FROM after COUNT");
    // The end check above guarantees a token here, so peek() can be dereferenced without a null
    // test.
    if (p.peek()->is_op("*")) p.next();
    else if (!p.peek()->is_word("FROM")) (void)p.parse_column_list();  // the columns play no part in the count
    if (std::string word = p.expect_ident(); !equals_ci(word, "FROM"))
        throw TaqlError::parse(fmt::format("expected FROM, found {}", word));
    const TableRef ref = p.parse_table_ref();
    std::optional<Expr> where;
    if (const Tok* t = p.peek(); t && t->is_word("WHERE")) {
        p.next();
        where = p.parse_or();
    }
    SourcePtr slot;
    EvalCtx ctx = row_ctx(resolve_table(ref, tables, slot), tables);
    // Without WHERE the condition stays empty; either way the count is the length of the row list
    // filter_rows returns.
    const auto count = static_cast<std::int64_t>(filter_rows(ctx, where).size());
    return one_row({"count"}, {RecordValue(count)});
}

TaqlTable run_calc(std::string_view text, std::span<const SourcePtr> tables) {
    Parser p(tokenize(text));
    if (!equals_ci(p.expect_ident(), "CALC")) throw TaqlError::parse("expected CALC");
    std::vector<Expr> exprs;
    for (;;) {
        exprs.push_back(p.parse_or());
        const Tok* sep = p.peek();
        // Only a comma continues the list, so "CALC 1, 2 FROM t" leaves FROM as the next token.
        if (!sep || !sep->is_op(",")) break;
        p.next();
    }
    if (const Tok* t = p.peek(); !t || !t->is_word("FROM"))
        throw TaqlError::eval("CALC requires FROM <table> to evaluate in a row context");
    p.next();
    const TableRef ref = p.parse_table_ref();
    SourcePtr slot;
    EvalCtx ctx = row_ctx(resolve_table(ref, tables, slot), tables);
    // Names in all expressions are checked before any is evaluated, so a bad name in the last one
    // stops the statement early.
    for (const auto& e : exprs) ctx.check_names(e, false);
    std::vector<std::string> names;
    std::vector<RecordValue> cells;
    for (std::size_t i = 0; i < exprs.size(); ++i) {
        names.push_back(fmt::format("col{}", i));
        const ExprType type = expression_type(ctx, exprs[i]);
        refuse_clash(names.back(), type);
        // The value is wrapped as a one-cell column for settle_column, and moved out only after
        // that call.
        std::vector<RecordValue> one{ctx.eval_row(exprs[i], 0).to_record()};
        settle_column(names.back(), type, one);
        cells.push_back(std::move(one.front()));
    }
    return one_row(std::move(names), std::move(cells));
}

TaqlTable run_show(std::string_view text, std::span<const SourcePtr> tables) {
    Parser p(tokenize(text));
    p.next();
    const Tok* t = p.peek();
    // Anything other than TABLE after the verb, or nothing at all, gives the help text.
    if (!t || !t->is_word("TABLE")) return one_row({"help"}, {RecordValue(std::string(help_text))});
    p.next();
    const TableRef ref = p.parse_table_ref();
    SourcePtr slot;
    const SourcePtr& table = resolve_table(ref, tables, slot);
    TaqlTable out;
    out.colnames = {"name", "datatype", "ndim", "shape", "comment"};
    // The indexes below follow the order of colnames, so both must change together.
    out.columns.resize(5);
    for (const auto& c : table->desc().columns) {
        out.columns[0].emplace_back(c.name);
        out.columns[1].emplace_back(std::string(value_type_word(c.data_type)));
        out.columns[2].emplace_back(static_cast<std::int64_t>(c.ndim));
        out.columns[3].emplace_back(shape_text(c));
        out.columns[4].emplace_back(c.comment);
    }
    return out;
}

}  // namespace vornakel::taql
