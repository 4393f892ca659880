#pragma once
// The entry of every TaQL statement: the first word picks the runner.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sync_record.hpp"
#include "core/taql/result.hpp"
#include "core/taql/source.hpp"
#include "core/taql/token.hpp"

namespace vornakel::taql {

// The kind of a statement, told by its first word (a SELECT has none).
enum class Statement { Count, Create, Show, Calc, Alter, Update, Delete, Insert, DropTable, Select };
Statement statement_of(const Tok& first) noexcept;

// The statements that change the cells or rows of a table and answer with
// an empty table.
constexpr bool edits_rows_or_cells(Statement s) noexcept {
    return s == Statement::Update || s == Statement::Delete || s == Statement::Insert;
}

// Runs one statement with `tables` standing for $1, $2, ... (only read).
// The directories of tables the statement creates, changes or drops are
// appended to `touched` (never cleared), also when it fails after touching
// them. Throws TaqlError.
//
// A table whose statement changed cells alone, in place (no row, column or
// layout changed), is named in `cells_written` as well, with the sync record
// its flush found and the one it wrote: a holder of the table that had seen
// the first may take the second as seen and read the table again when it
// next reads it, rather than at once.
//
// `kind`, when given, is set to the statement's kind once its first word is
// read, before it runs.
struct CellsWritten {
    std::string path;
    TableSyncData found;
    TableSyncData written;
};
TaqlResult execute_into(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched,
                        std::vector<CellsWritten>* cells_written = nullptr, Statement* kind = nullptr);

// The tables a statement names by their path (not as $n), as written, in
// the order named; a statement that does not parse names what was found
// before the fault. Reads the words that take a table (FROM, UPDATE, INTO,
// TABLE, DROPTABLE) wherever they stand, subqueries included.
std::vector<std::string> table_paths_named(std::string_view text);
// The same over the statement's tokens, for a caller that has them already.
std::vector<std::string> table_paths_named(std::vector<Tok> toks);

// The same with one table as $1; what it touched is not reported.
TaqlResult execute(std::string_view text, const SourcePtr& table);

}  // namespace vornakel::taql
