#pragma once
// SELECT without INTO, and the services every statement runner shares:
// opening a statement's table, the evaluation context of a table, and the
// selection of row numbers alone, with which a plain selection of one table
// becomes a reference table instead of a result table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"
#include "core/taql/source.hpp"

namespace vornakel::taql {

// The table a statement reads: one of the caller's tables ($N), or a table
// opened by path and held in `slot` for the statement. Throws
// TaqlError::BadTableIndex, or Eval "cannot open table {path}: {message}"
// (the absolute path when the directory or its table.dat is missing).
const SourcePtr& resolve_table(const TableRef& ref, std::span<const SourcePtr> tables, SourcePtr& slot);

// A literal number, possibly negated, valued as the row evaluation values
// it: the literal side of "column op literal".
std::optional<TqValue> literal_number(const Expr& e);
// The comparison with its operands swapped: a < c is c > a.
BinOp::Kind mirrored(BinOp::Kind k) noexcept;
bool is_comparison(BinOp::Kind k) noexcept;

// The evaluation context of a table with the caller's tables.
EvalCtx row_ctx(SourcePtr table, std::span<const SourcePtr> tables);

TaqlTable run_select(const Select& select, std::span<const SourcePtr> tables);
// Output columns of a SELECT that its caller copies from the source table's
// files as bytes instead of having them read as values.
struct StoredCells {
    // In: whether output column i, the source column described by `column`
    // as it stands, is to be taken so.
    std::function<bool(std::size_t i, const ColumnDesc& column)> take;
    // In: the directory being written, when there is one. A source that is
    // that table takes none: its files change under the reads.
    std::optional<std::filesystem::path> target;
    // Out, when any column is taken: the source table, per output column the
    // source column it takes (none: its cells are in the result as values),
    // and the source row of each result row. Taken columns' value lists are
    // empty. Left empty where the selection is not one of stored rows (a
    // reference table, GROUPBY, DISTINCT) or the source is `target`.
    std::shared_ptr<const Table> table;
    std::vector<std::optional<std::size_t>> columns;
    std::vector<std::uint64_t> rows;
};

// The same, also giving per output column the description of the source
// column it is as it stands (a bare column name, not a record column), with
// table references in its keywords resolved against the source's directory;
// none for a computed column. With `as_bytes`, the columns it takes are left
// to the caller (see StoredCells).
TaqlTable run_select(const Select& select, std::span<const SourcePtr> tables,
                     std::vector<std::optional<ColumnDesc>>& stored, StoredCells* as_bytes = nullptr);

// WHERE, ORDERBY, OFFSET and LIMIT of `select` over the context's table:
// the kept rows in result order. A condition that fails to evaluate on a
// row throws its error.
RowList select_rows(EvalCtx& ctx, const Select& select);
// The same clauses given one by one (UPDATE and DELETE have them in a tail).
RowList select_rows(EvalCtx& ctx, const std::optional<Expr>& where, std::span<const OrderKey> orderby,
                    std::optional<std::int64_t> offset, std::optional<std::int64_t> limit);

// The values of an integer expression (integer literals, rowid, integer
// columns, and +, -, * of them and % by a literal) at the rows, worked out
// in stretches of rows as the row evaluation would give them: `take(i,
// values)` gets the values of rows i, i + 1, ... of `rows`, a stretch at a
// time, in order. The caller sorts the rows ascending; they are not checked
// again. False, with nothing taken, for another expression, or with the
// batch paths off.
bool batch_int_values(EvalCtx& ctx, const Expr& expr, std::span<const std::int64_t> rows,
                      const std::function<void(std::size_t, std::span<const std::int64_t>)>& take);

// Whether the projection is * or exactly the table's columns, in table
// order, by bare name and without aliases.
bool identity_projection(const Select& select, std::span<const ColumnDesc> columns);

// select_rows as the row order of a reference table.
std::vector<std::uint64_t> select_row_order(EvalCtx& ctx, const Select& select);

std::vector<std::uint64_t> execute_row_order(const RowList& rows);
// The same from a list no longer needed: its room is kept for the next
// selection of the thread, whose pages are then set up already.
std::vector<std::uint64_t> execute_row_order(RowList&& rows);

// A keyword value with every table reference inside it (records searched at
// every depth) resolved against the directory `table_dir`.
RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view table_dir);

// The rows 0 .. n - 1 of the context's table for which `where` is truthy.
// A failure to evaluate it on any row is thrown. With `enough`, it may stop
// once that many rows are found (it goes on to the end of a window of rows):
// the rows after them are neither kept nor evaluated.
RowList filter_rows(EvalCtx& ctx, const std::optional<Expr>& where, std::uint64_t enough = UINT64_MAX);

}  // namespace vornakel::taql
