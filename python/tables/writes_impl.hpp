#pragma once
// What the write methods of the class share: Python values turned into cells
// of one column, one cell checked against its column and buffered in the
// handle's write state, and the writable check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/thread_exit.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/type_words.hpp"
#include "core/storage/types.hpp"
#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/convert/order.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

// What the conversions and checks read of one column of a handle's
// description.
struct ColumnFacts {
    std::string name;
    DataType type = DataType::Int;
    bool array = false;
    bool record = false;
    std::int32_t ndim = -1;  // axes of every cell of an array column, when it says
    std::optional<std::vector<std::int64_t>> shape;  // casacore order
};
ColumnFacts column_facts(const ColumnDesc& column);

// The write state of a writable handle. TableNotWritableError "table {dir}
// is not writable: ...", or the reference-table text for a query result.
WriteStatePtr writable_state(Table& h);

// A value that cannot be stored in a column's cells: its Python type
// (TypeError, ValueError or OverflowError), why (may be empty), and the row
// of the cell when one cell is at fault. at_cell_place raises it again with
// the method, the column, the rows, the value given and what the column
// holds. Touches no Python object: it may be thrown without the
// interpreter lock.
class CellValueError : public PyException {
public:
    CellValueError(PyObject* type, std::string reason, std::optional<std::uint64_t> row = std::nullopt)
        : PyException(type, std::move(reason)), row(row) {}
    std::optional<std::uint64_t> row;
};

// Where a write puts a value: the method, the column and its rows.
struct CellPlace {
    std::string_view method;
    const ColumnFacts& column;
    std::uint64_t first;
    std::uint64_t count;
};

// Raises the exception being handled again. When it is an error of the
// value (a CellValueError, or a TypeError, ValueError, OverflowError or
// AttributeError raised while converting it), its text then reads
// "{method}: cannot store {value} in row(s) ... of column {name}, which
// holds {what}: {why}" (an AttributeError becomes a TypeError). Needs the
// interpreter lock.
[[noreturn]] void raise_at_cell_place(const CellPlace& place, PyObject* value);

// Runs `f` (which converts, checks or stores `value`); its errors of the
// value are raised as raise_at_cell_place raises them.
template <class F>
decltype(auto) at_cell_place(const CellPlace& place, PyObject* value, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        raise_at_cell_place(place, value);
    }
}

// ---- with the interpreter lock held

// One Python value as the cells of a column: for an array column a NumPy
// array is split along its leading axis (single_cell false) into at most
// `rows` cells, or taken whole as one cell (single_cell true); for a scalar
// or record column every element or item is one cell.
std::vector<RecordValue> value_to_cells(const ColumnFacts& column, PyObject* value, std::uint64_t rows,
                                        bool single_cell);

// A NumPy array or scalar that NumPy's cast to the column's type would
// change: complex for a column that is not complex (TypeError), an integer
// or a real number outside the column's integer range (OverflowError), NaN
// for an integer column (ValueError). Throws CellValueError.
void refuse_lossy_numpy_cast(PyObject* value, const ColumnFacts& column);

// A value for a keyword or a cell: another table object becomes a reference
// to its table, as does a text that begins with "Table:".
RecordValue keyword_value(PyObject* self, PyObject* value, ArrayOrder order);

// A value that gives no cell (a scalar for an array column, an empty list
// for a scalar one) is refused: no row is ever written with a value nobody
// gave; an empty array is a cell of its shape. Throws CellValueError.
[[noreturn]] void no_cell();

// The writes below take the column as the caller found it (the snapshot
// its value was converted by) and store into the column of that name as the
// table holds it when they store, resolved under the table's mutex
// (write_position): NoSuchColumnError when another thread removed it
// meanwhile, never a write into a column that took its place.

// Checks and buffers one cell (none: nothing is stored). Takes the handle's
// inner state and then its write state.
void put_cell(Table& h, const ColumnSnapshot& column, std::uint64_t row, std::optional<RecordValue> cell);

// Buffers cells at their rows, all or none: every row is checked against the
// row count (RowOutOfRangeError "row {} is out of range (table has {} rows)")
// and every cell against its column before the first one is stored.
// With WriteTo::AsFound, only into the column as `column` holds it
// (SharedTableError Changed once the table's description is another).
void put_cells_all_or_none(Table& h, const ColumnSnapshot& column,
                           std::vector<std::pair<std::uint64_t, RecordValue>> cells, WriteTo to = WriteTo::Named);

// ---- usable without the interpreter lock (no Python object is touched)

// CellValueError (with `row`): a TypeError for a cell of another type, a
// ValueError for an array cell of another shape than the column's fixed one,
// with another number of axes than the column gives its cells, or that the
// column's storage can never hold (an axis of length 0 in a tiled column).
// Leading axes of extent 1 past the column's axes (getvarcol's form) are
// dropped from the cell.
void check_cell_fits(const ColumnDesc& column, RecordValue& cell, std::uint64_t row);

// The name of a cell's kind in the refusal message ("int", "array", ...).
std::string_view cell_kind_name(const RecordValue& cell);
// [2, 3]
std::string shape_text(std::span<const std::uint32_t> shape);
// Why an array of `have` elements does not fill `shape`, which takes
// `want`: "it holds 3 strings, more than its shape [2] takes".
std::string element_count_text(std::uint64_t have, std::uint64_t want, bool texts,
                               std::span<const std::uint32_t> shape);
// A column's fixed shape in NumPy order, negative lengths as 0.
std::vector<std::uint32_t> numpy_shape(const std::vector<std::int64_t>& casacore_shape);

}  // namespace vornakel::py::tables
