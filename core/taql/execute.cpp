#include "core/taql/execute.hpp"

#include <fmt/format.h>

#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/statements.hpp"

namespace vornakel::taql {

namespace {

enum class Statement { Count, Create, Show, Calc, Alter, Update, Delete, Insert, DropTable, Select };

Statement statement_of(const Tok& first) noexcept {
    struct Word {
        std::string_view word;
        Statement kind;
    };
    static constexpr Word words[] = {
        {"COUNT", Statement::Count},   {"CREATE", Statement::Create}, {"SHOW", Statement::Show},
        {"HELP", Statement::Show},     {"CALC", Statement::Calc},     {"ALTER", Statement::Alter},
        {"UPDATE", Statement::Update}, {"DELETE", Statement::Delete}, {"INSERT", Statement::Insert},
        {"DROPTABLE", Statement::DropTable},
    };
    for (const auto& w : words)
        if (first.is_word(w.word)) return w.kind;
    return Statement::Select;
}

[[noreturn]] void not_offered(std::string_view what) {
    throw TaqlError::eval(fmt::format("{} is not supported yet", what));
}

TaqlResult query(TaqlTable table) { return TaqlResult{TaqlResult::Query{std::move(table)}}; }

}  // namespace

TaqlResult execute_into(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>&) {
    std::vector<Tok> toks = tokenize(text);
    if (toks.empty() || toks.front().kind != Tok::Kind::Ident) throw TaqlError::parse("empty query");
    switch (statement_of(toks.front())) {
        case Statement::Count: return query(run_count(text, tables));
        case Statement::Show: return query(run_show(text, tables));
        case Statement::Calc: return query(run_calc(text, tables));
        // The statements that create, change and drop tables.
        case Statement::Create: not_offered("CREATE TABLE");
        case Statement::Alter: not_offered("ALTER TABLE");
        case Statement::Update: not_offered("UPDATE");
        case Statement::Delete: not_offered("DELETE");
        case Statement::Insert: not_offered("INSERT");
        case Statement::DropTable: not_offered("DROPTABLE");
        case Statement::Select: break;
    }
    Parser p(std::move(toks));
    Select select = p.parse_select();
    if (select.into) not_offered("SELECT ... INTO");
    if (const Tok* t = p.peek(); t && t->is_op(";")) p.next();
    if (!p.at_end()) {
        const auto& all = p.tokens();
        const std::span<const Tok> rest(all.data() + p.pos(), all.size() - p.pos());
        throw TaqlError::parse(fmt::format("trailing tokens after query: {}", debug(rest)));
    }
    return query(run_select(select, tables));
}

TaqlResult execute(std::string_view text, const SourcePtr& table) {
    std::vector<std::string> touched;
    const SourcePtr tables[1] = {table};
    return execute_into(text, tables, touched);
}

}  // namespace vornakel::taql
