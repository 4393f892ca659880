#pragma once
// What the write methods of the class share: Python values turned into cells
// of one column, one cell checked against its column and buffered in the
// handle's write state, and the writable check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/type_words.hpp"
#include "core/storage/types.hpp"
#include "python/binding/args.hpp"
#include "python/convert/order.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

// What the conversions and checks read of one column of a handle's
// description.
struct ColumnFacts {
    bool known = false;  // the index lies inside the description
    std::string name;
    DataType type = DataType::Int;
    bool array = false;
    bool record = false;
    std::optional<std::vector<std::int64_t>> shape;  // casacore order
};
ColumnFacts column_facts(const TableDesc& desc, std::size_t column);
ColumnFacts column_facts(Table& h, std::size_t column);

// The write state of a writable handle. ValueError "table is not writable",
// or the reference-table text for a query result.
WriteStatePtr writable_state(Table& h);

// ---- with the interpreter lock held

// One Python value as the cells of a column: for an array column a NumPy
// array is split along its leading axis (single_cell false) into at most
// `rows` cells, or taken whole as one cell (single_cell true); for a scalar
// or record column every element or item is one cell.
std::vector<RecordValue> value_to_cells(const ColumnFacts& column, PyObject* value, std::uint64_t rows,
                                        bool single_cell);

// A value for a keyword or a cell: another table object becomes a reference
// to its table, as does a text that begins with "Table:".
RecordValue keyword_value(PyObject* self, PyObject* value, ArrayOrder order);

// A value that gives no cell (a scalar for an array column, an empty list
// for a scalar one) is refused: no row is ever written with a value nobody
// gave. An empty array is a cell, of its shape.
[[noreturn]] void no_cell(const ColumnFacts& column, PyObject* value);

// Checks and buffers one cell (none: nothing is stored). Takes the handle's
// inner state and then its write state.
void put_cell(Table& h, std::size_t column, std::uint64_t row, std::optional<RecordValue> cell);

// Buffers cells at their rows, all or none: every row is checked against the
// row count (RuntimeError "row {} is out of range (table has {} rows)") and
// every cell against its column before the first one is stored.
void put_cells_all_or_none(Table& h, std::size_t column, std::vector<std::pair<std::uint64_t, RecordValue>> cells);

// ---- usable without the interpreter lock (no Python object is touched)

// A cell that can never be stored in the column at `row` is refused:
// ValueError "putcol/putcell: {kind} cannot be stored in column {} (valueType
// {}), row {}" for a value of another kind or element type, "putcol/putcell:
// row {} of column {} cannot be stored: {why}" for a shape that contradicts
// the column's fixed shape or number of axes, or that its tiled data
// manager cannot hold (thrown as PyException).
void check_cell_fits(const ColumnDesc& column, const RecordValue& cell, std::uint64_t row);

// The name of a cell's kind in the refusal message ("int", "array", ...).
std::string_view cell_kind_name(const RecordValue& cell);
// [2, 3]
std::string shape_text(std::span<const std::uint32_t> shape);
// A column's fixed shape in NumPy order, negative lengths as 0.
std::vector<std::uint32_t> numpy_shape(const std::vector<std::int64_t>& casacore_shape);

}  // namespace vornakel::py::tables
