#pragma once
// The statements that create, change and drop tables, and what they share:
// the edit of one table under its write lock, the conversion of a value to a
// column's type, and the empty result they answer with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/writable.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/result.hpp"
#include "core/taql/source.hpp"

namespace vornakel::taql {

TaqlTable empty_table();

// The position of the column named exactly so (case kept).
std::optional<std::size_t> column_position(const TableDesc& desc, std::string_view name);

// An edit of one table: the buffer, holding the table's write lock from
// before the table is read until it is dropped, and the table as it is on
// disk under that lock. Evaluate against `table`, store into `buffer`.
struct TableEdit {
    WritableTable buffer;
    SourcePtr table;
};
// Throws TaqlError: Eval "cannot modify {}: it is a reference table ..." for
// a row view, "cannot edit table {}: {}" when the table cannot be opened or
// locked.
TableEdit writable_edit(const TableSource& table);

// A value converted to a column's data type (the element type for an array
// column). Never fails; a value the type cannot hold becomes its zero.
RecordValue coerce_to(DataType type, const RecordValue& value);

// The values an integer type holds; none for the other types.
struct IntRange {
    std::int64_t lo, hi;
};
std::optional<IntRange> integer_range(DataType type) noexcept;

// The same conversion for a value to be stored: a number an integer type
// cannot hold (past its range once truncated toward zero, NaN, an infinity)
// and a finite number past the range of Float are refused with TaqlError
// (Eval) "{type} cannot hold {value} ..." rather than wrapped or saturated;
// so are values of a kind the type has no conversion for (a text, record or
// array for a number, a complex number for a real one or a text, an array
// for a text), which the plain conversion would store as zero.
RecordValue coerce_stored(DataType type, const RecordValue& value);

// An array of `type` with the given extents (negative ones as 0), every
// element zero. Throws TaqlError::Eval "array shape {} is too large" when
// the element count overflows or the memory is not there.
RecordValue zero_array(DataType type, std::span<const std::int64_t> shape);
// The same refusal for an array that would not fit in memory, found by
// asking for its bytes without touching them.
void probe_array(DataType type, std::span<const std::int64_t> shape);

// CREATE TABLE: the path of the new table as the statement wrote it.
std::string create_table(std::string_view text);
// ALTER TABLE: each alteration flushed on its own; the table's path appended
// to `touched` once per alteration.
TaqlTable run_alter(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched);
// SELECT ... INTO path: the path as written.
std::string run_select_into(const std::string& path, const Select& select, std::span<const SourcePtr> tables);

struct CellsWritten;
TaqlTable run_update(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched,
                     std::vector<CellsWritten>* cells_written = nullptr);
TaqlTable run_delete(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched);
TaqlTable run_insert(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched);
TaqlTable run_droptable(std::string_view text, std::vector<std::string>& touched);

// Throws Parse "trailing tokens after query: {}" unless the parser stands at
// the end (one ";" allowed).
class Parser;
void expect_statement_end(Parser& p);

}  // namespace vornakel::taql
