/*
 * Runs one TaQL statement from its text and reports which tables it wrote. The first word picks
 * the runner; anything not recognised is parsed here as a SELECT, which either returns rows or,
 * with INTO, creates a table. Paths of tables created or changed are collected in a list owned by
 * the caller, and running out of memory becomes an ordinary statement error. Separately, the text
 * can be scanned for the table paths it names without running it, which tolerates text that does
 * not parse.
 */
#include "core/taql/execute.hpp"

#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/taql/edit.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/statements.hpp"

namespace vornakel::taql {

// A word that is not in the table counts as Select, so a misspelt statement is reported by the
// SELECT parser.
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

namespace {

TaqlResult query(TaqlTable table) { return TaqlResult{TaqlResult::Query{std::move(table)}}; }
TaqlResult created(std::string path) { return TaqlResult{TaqlResult::Created{std::move(path)}}; }

}  // namespace

static TaqlResult run_statement(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched,
                                std::vector<CellsWritten>* cells_written, Statement* kind) {
    // The tokens serve to choose the runner and to parse a SELECT; the other runners are given the
    // text itself.
    std::vector<Tok> toks = tokenize(text);
    if (toks.empty() || toks.front().kind != Tok::Kind::Ident) throw TaqlError::parse("empty query");
    const Statement statement = statement_of(toks.front());
    // Set before anything runs, so the caller knows the kind even when the statement then throws.
    if (kind) *kind = statement;
    switch (statement) {
        case Statement::Count: return query(run_count(text, tables));
        case Statement::Show: return query(run_show(text, tables));
        case Statement::Calc: return query(run_calc(text, tables));
        // The statements that create, change and drop tables.
        case Statement::Create: {
            std::string path = create_table(text);
            // Recorded only once the table has been created, and copied here because the next line
            // moves the path away.
            touched.push_back(path);
            return created(std::move(path));
        }
        case Statement::Alter: return query(run_alter(text, tables, touched));
        case Statement::Update: return query(run_update(text, tables, touched, cells_written));
        case Statement::Delete: return query(run_delete(text, tables, touched));
        case Statement::Insert: return query(run_insert(text, tables, touched));
        case Statement::DropTable: return query(run_droptable(text, touched));
        case Statement::Select: break;
    }
    // The tokens are given up here, which is possible because the statement kind was taken from
    // them earlier.
    Parser p(std::move(toks));
    Select select = p.parse_select();
    // Has to come before either run: leftover text must fail the statement before INTO creates a
    // table.
    expect_statement_end(p);
    if (select.into) {
        std::string path = run_select_into(*select.into, select, tables);
        touched.push_back(path);
        return created(std::move(path));
    }
    return query(run_select(select, tables));
}

TaqlResult execute_into(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched,
                        std::vector<CellsWritten>* cells_written, Statement* kind) {
    // Memory runs out for values too large, not for faults of the program:
    // the statement fails as it does on an array shape too large, and the
    // tables stay as they were (nothing reaches the disk before a flush).
    try {
        return run_statement(text, tables, touched, cells_written, kind);
    } catch (const std::bad_alloc&) {
        throw TaqlError::eval("the statement's values are too large to hold in memory");
    } catch (const std::length_error&) {
        throw TaqlError::eval("the statement's values are too large to hold in memory");
    }
}

std::vector<std::string> table_paths_named(std::string_view text) {
    std::vector<Tok> toks;
    try {
        toks = tokenize(text);
    } catch (const Error&) {
        // Text that cannot be split into tokens names no tables; the error itself is left for the
        // run of the statement to report.
        return {};
    }
    return table_paths_named(std::move(toks));
}

// Looks for the words that introduce a table anywhere in the tokens, without following the
// grammar, so a FROM inside a subquery is found as well. Paths come in text order, and one named
// twice is listed twice.
std::vector<std::string> table_paths_named(std::vector<Tok> toks) {
    std::vector<std::string> out;
    Parser p(std::move(toks));
    const std::size_t n = p.tokens().size();
    // Written as i + 1 < n so that an empty list does not wrap below zero, and a keyword at the
    // very end, with nothing after it, is passed over.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Tok& t = p.tokens()[i];
        const bool list = t.is_word("DROPTABLE");
        if (!list && !t.is_word("FROM") && !t.is_word("UPDATE") && !t.is_word("INTO") && !t.is_word("TABLE")) continue;
        p.seek(i + 1);
        try {
            for (;;) {
                const TableRef ref = p.parse_table_ref();
                // References of other forms carry no path and are skipped.
                if (const auto* path = std::get_if<TableRef::Path>(&ref.v); path && !path->path.empty())
                    out.push_back(path->path);
                const Tok* sep = p.peek();
                // Only DROPTABLE goes on past a comma: "DROPTABLE a, b" yields both paths. If a
                // later entry fails to parse, those already found stay in the list.
                if (!list || !sep || !sep->is_op(",")) break;
                p.next();
            }
        } catch (const Error&) {
            // Not a table where the word stands (a column named FROM, a
            // fault the statement itself reports).
        }
    }
    return out;
}

TaqlResult execute(std::string_view text, const SourcePtr& table) {
    std::vector<std::string> touched;
    // The one table becomes $1 of the statement. The list of touched paths is dropped on return,
    // so callers that need it use execute_into.
    const SourcePtr tables[1] = {table};
    return execute_into(text, tables, touched);
}

}  // namespace vornakel::taql
