#pragma once
// The operations behind the read methods, shared with the other parts of
// the class.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/storage/types.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table_handle.hpp"
#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

// Rows start, start + incr, ... (count of them).
struct RowRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::uint64_t incr = 1;

    // The table row of the k-th cell (saturated).
    std::uint64_t row(std::uint64_t k) const;
    // The rows one by one.
    std::vector<std::uint64_t> rows() const;
};
// getcol's rule: a negative start row counts from the end; a negative row
// count means every row from the start row on (every incr-th).
RowRange from_end_rule(std::int64_t startrow, std::int64_t nrow, std::uint64_t n, std::uint64_t incr = 1);
// The slice and getvarcol rule: a negative start row means row 0.
RowRange clamp_rule(std::int64_t startrow, std::int64_t nrow, std::uint64_t n, std::uint64_t incr = 1);
// One past the last row of the range (its start when it is empty), saturated.
std::uint64_t range_end(const RowRange& r);

// A row increment from Python: ValueError below 1.
std::uint64_t rowincr_arg(const Args& a, std::string_view name);

// ---- arguments

// A non-negative integer within 64 bits (OverflowError otherwise).
std::uint64_t u64_arg(const Args& a, std::string_view name);
// A row argument as a Python int: TypeError naming the argument when it is
// not an integer.
Ref row_index_arg(const Args& a, std::string_view name);
// The row a Python int names. A negative row, or one at or past `rows`,
// raises RowOutOfRangeError "row {} is out of range (table has {} rows)".
std::uint64_t checked_row(PyObject* index, std::uint64_t rows);

// ---- with the interpreter lock held

// Cells of a column read as a NumPy array, a list of str or a dict. Array
// cells must share one shape (cells that hold no array read as zeros):
// ValueError naming the first row of `range` whose cell differs.
Ref column_to_python(const std::vector<RecordValue>& cells, const RowRange& range, std::string_view column);
// Elements per cell for filling a caller's buffer from cells.
std::uint64_t cell_elements_of(const std::vector<RecordValue>& cells);
// One cell; RowOutOfRangeError "row {} is out of range (table has {} rows)".
RecordValue read_cell(Table& h, const ColumnSnapshot& column, std::uint64_t row);

// Answers read(), run again while it fails because the table changed
// under it: another thread removed or added columns or rows, or replaced
// the table, between the snapshot a run took and the cells it read
// (SharedTableError Changed). Each run takes a snapshot of its own, so the
// answer shows the table as it stood before such a change or after it,
// never parts of both; a column gone by then is refused as missing. A
// table changed under every one of many runs gives the error.
template <class F>
auto read_whole(F&& read) -> decltype(read()) {
    constexpr int tries = 100;
    for (int i = 1;; ++i) {
        try {
            return read();
        } catch (const SharedTableError& e) {
            if (e.kind() != SharedTableErrorKind::Changed || i == tries) throw;
        }
    }
}

// ---- without the interpreter lock

std::vector<RecordValue> read_col(Table& h, const ColumnSnapshot& column, const RowRange& range);
std::vector<RecordValue> read_colslice(Table& h, const ColumnSnapshot& column, const std::vector<std::int64_t>& blc,
                                       const std::vector<std::int64_t>& trc, const std::vector<std::int64_t>& inc,
                                       const RowRange& range);

}  // namespace vornakel::py::tables
