// Reads through a write state: the snapshot of the directory with the cells
// pending in its edit buffer laid over it.

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/to_python.hpp"
#include "python/tables/column_array.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/rawfill.hpp"
#include "python/tables/reads_impl.hpp"

namespace vornakel::py::tables {

namespace {

using Cells = std::vector<RecordValue>;

// The end in the message is exclusive: start 8 with count 4 and incr 1 reads as "8..12".
[[noreturn]] void range_outside(const RowRange& r, std::uint64_t rows) {
    raise_value_error(fmt::format("row range {}..{} is outside the table ({} rows)", r.start, range_end(r), rows));
}

[[noreturn]] void row_outside(std::uint64_t row, std::uint64_t rows) {
    raise_value_error(fmt::format("row {} is out of range (table has {} rows)", row, rows));
}

// The pending list can be shorter than the column list, so a null here means that nothing is
// buffered for the column. The pointer leads into the edit buffer and holds only while the state's
// mutex is held.
const PendingColumn* pending_of(const WriteData& d, std::size_t column) {
    return column < d.edit->pending.size() ? &d.edit->pending[column] : nullptr;
}

// Once rows were removed, the snapshot's numbering no longer matches the
// edit buffer's: the column is read as the buffer sees it.
Cells renumbered_column(const WriteData& d, std::size_t column, const RowRange& range) {
    // The whole column is built even when one row is wanted, and the wanted cells are then moved
    // out of it. The rows from start to end are taken without gaps, so the range must have incr 1
    // and must already be checked against the row count.
    Cells all = d.edit->column_as_seen(column, d.edit->nrow);
    const std::uint64_t end = range_end(range);
    return Cells(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(range.start)),
                 std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
}

// The merged cells of a range; the caller holds the state's mutex and has
// checked the range against the row count.
Cells merged_range(const WriteData& d, std::size_t column, const RowRange& range) {
    // This test comes first because everything below indexes the snapshot and the pending cells by
    // the same row number, which no longer works once rows were dropped.
    if (d.edit->rows_dropped()) return renumbered_column(d, column, range);
    const std::uint64_t end = range_end(range);
    const std::uint64_t disk_rows = d.snapshot->nrows();
    const auto dc = disk_col_index(d, column);
    const PendingColumn* pending = pending_of(d, column);
    Cells out;
    const std::uint64_t disk_end = std::min(end, disk_rows);
    // With 10 stored rows and a range of start 8, count 5, end is 13 and disk_end is 10: two cells
    // come from the snapshot and rows 10 to 12 are filled in below. A column without a stored
    // counterpart, or a range that starts past the stored rows, leaves out empty.
    if (dc && range.start < disk_end) out = d.snapshot->getcol(*dc, range.start, disk_end - range.start);
    // Counting from out.size() makes the fill start at the right row in every case: at 10 in the
    // example above, or at range.start when nothing was read from the snapshot.
    std::uint64_t row = range.start + out.size();
    if (row < end) {
        const RecordValue fallback = default_cell_value(d.edit->desc.columns[column]);
        for (; row < end; ++row) {
            const BufferedCell* cell = nullptr;
            if (pending)
                if (auto it = pending->find(row); it != pending->end()) cell = &it->second;
            // No stored value competes for these rows, so a buffered cell is used whether or not
            // it is marked modified.
            out.push_back(cell ? cell->value : fallback);
        }
    }
    // Over stored rows only modified cells replace what the snapshot gave. The index is relative
    // to the range: with start 8, a put in row 9 lands in out[1].
    if (pending)
        for (auto it = pending->lower_bound(range.start); it != pending->end() && it->first < end; ++it)
            if (it->second.modified) out[it->first - range.start] = it->second.value;
    return out;
}

// One merged cell; the caller holds the state's mutex and has checked the row.
RecordValue merged_cell(const WriteData& d, std::size_t column, std::uint64_t row) {
    // The sources are tried in a fixed order: a modified buffered cell, the renumbered column if
    // rows were dropped, the stored cell, an unmodified buffered cell, and last the column's
    // default. This must agree with merged_range, since read_col_write picks one or the other by
    // the row increment.
    const PendingColumn* pending = pending_of(d, column);
    const BufferedCell* cell = nullptr;
    if (pending)
        if (auto it = pending->find(row); it != pending->end()) cell = &it->second;
    if (cell && cell->modified) return cell->value;
    if (d.edit->rows_dropped()) return std::move(renumbered_column(d, column, {row, 1}).front());
    const auto dc = disk_col_index(d, column);
    if (dc && row < d.snapshot->nrows()) return d.snapshot->getcell(*dc, row);
    if (cell) return cell->value;
    return default_cell_value(d.edit->desc.columns[column]);
}

}  // namespace

Cells read_col_write(WriteState& state, std::size_t column, const RowRange& range) {
    std::lock_guard lock(state.mutex);
    const WriteData& d = state.data;
    // Checking the end covers every row, as the last row is the highest. An empty range ends at
    // its start, so with 10 rows a start of 10 passes and a start of 11 is refused.
    if (range_end(range) > d.edit->nrow) range_outside(range, d.edit->nrow);
    // merged_range handles only adjacent rows, so any other increment is read cell by cell.
    if (range.incr == 1) return merged_range(d, column, range);
    Cells out;
    out.reserve(static_cast<std::size_t>(range.count));
    for (std::uint64_t k = 0; k < range.count; ++k) out.push_back(merged_cell(d, column, range.row(k)));
    return out;
}

// One lock spans the whole loop, so all the slices show the same state of the table. Without
// corners the cell goes out whole, and a cell that holds no array goes out as it is.
Cells read_colslice_write(WriteState& state, std::size_t column, const std::vector<std::int64_t>& blc,
                          const std::vector<std::int64_t>& trc, const std::vector<std::int64_t>& inc,
                          const RowRange& range) {
    std::lock_guard lock(state.mutex);
    const WriteData& d = state.data;
    if (range_end(range) > d.edit->nrow) range_outside(range, d.edit->nrow);
    Cells out;
    for (std::uint64_t k = 0; k < range.count; ++k) {
        const RecordValue cell = merged_cell(d, column, range.row(k));
        if (blc.empty() && trc.empty()) {
            out.push_back(cell);
        } else if (const auto* a = cell.if_<ArrayValue>()) {
            out.push_back(RecordValue(table::slice_array_value_inc(*a, blc, trc, inc)));
        } else {
            out.push_back(cell);
        }
    }
    return out;
}

// The caller holds the interpreter lock, so the mutex is taken through lock_holding_gil; simply
// blocking on it here would stop the other Python threads meanwhile.
RecordValue read_cell_write(WriteState& state, std::size_t column, std::uint64_t row) {
    auto lock = lock_holding_gil(state.mutex);
    const WriteData& d = state.data;
    if (row >= d.edit->nrow) row_outside(row, d.edit->nrow);
    return merged_cell(d, column, row);
}

RecordValue read_cellslice_write(WriteState& state, std::size_t column, std::uint64_t row,
                                 const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
    // The mutex is already released when the slicing starts; it works on the returned cell alone.
    const RecordValue cell = read_cell_write(state, column, row);
    if ((blc.empty() && trc.empty()) || !cell.is<ArrayValue>()) return cell;
    return RecordValue(table::slice_array_value_inc(cell.as<ArrayValue>(), blc, trc, {}));
}

namespace {

// The dtype the cell path gives a column of this type: the scalar form is
// typed by its cells, arrays by their element type.
int cell_path_typenum(const ColumnDesc& column, int raw) {
    // For scalars the type is found by converting a single zero cell the way the cell path does
    // and reading the dtype of the result. If that gives no NumPy array, the raw type stands.
    if (column.kind.is_array()) return raw;
    const std::vector<RecordValue> one{zero_value(column.data_type)};
    Ref probe = scalars_cells_to_array(one);
    if (!is_ndarray(probe.get())) return raw;
    return PyArray_TYPE(reinterpret_cast<PyArrayObject*>(probe.get()));
}

// Whether stored cells of this column read through the cell path exactly as
// the raw fill gives them; the caller holds the state's mutex.
bool snapshot_serves(const WriteData& d, std::size_t column, std::size_t disk_column, const RowRange& range) {
    // Refusing an empty range here also guarantees that range.start is a real row when its cell is
    // read further down.
    if (d.edit->rows_dropped() || range.count == 0) return false;
    if (range_end(range) > d.snapshot->nrows() || range_end(range) > d.edit->nrow) return false;
    if (!d.snapshot->raw_column_supported(disk_column)) return false;
    const ColumnDesc& stored = d.snapshot->desc().columns[disk_column];
    const ColumnDesc& edited = d.edit->desc.columns[column];
    if (stored.data_type != edited.data_type || stored.kind.is_array() != edited.kind.is_array() ||
        stored.shape != edited.shape)
        return false;
    // Any buffered cell in the range rules out the raw fill, modified or not. With pending rows 3
    // and 12 and a range 5..10, lower_bound finds 12, which is past the end, so the snapshot can
    // still serve.
    if (const PendingColumn* p = pending_of(d, column)) {
        auto it = p->lower_bound(range.start);
        if (it != p->end() && it->first < range_end(range)) return false;
    }
    const ColumnDesc& cd = d.edit->desc.columns[column];
    if (cd.kind.is_array()) {
        // The cell path shapes the result by its first cell.
        const RecordValue first = d.snapshot->getcell(disk_column, range.start);
        const auto* a = first.if_<ArrayValue>();
        const auto want = raw_shape(cd, 1);
        // The wanted shape has the row axis in front, hence the offset of one: a cell of shape {4,
        // 2} must meet {1, 4, 2}.
        if (!a || a->shape.size() + 1 != want.size()) return false;
        for (std::size_t i = 0; i < a->shape.size(); ++i)
            if (static_cast<npy_intp>(a->shape[i]) != want[i + 1]) return false;
        if (a->data_type() != array_type_of(cd.data_type)) return false;
    }
    return true;
}

}  // namespace

// An empty Ref means that the raw fill does not apply, and is not a Python error. The column is
// looked up under a first lock, the array is allocated with the mutex free, and the fill runs
// under a second lock. The fill receives only start and count, so the range must have incr 1.
Ref getcol_write_raw(WriteState& state, std::size_t column, const RowRange& range) {
    std::optional<ColumnDesc> desc;
    std::optional<std::size_t> dc;
    {
        auto lock = lock_holding_gil(state.mutex);
        const WriteData& d = state.data;
        if (column >= d.edit->desc.columns.size()) return Ref();
        dc = disk_col_index(d, column);
        if (!dc) return Ref();
        desc = d.edit->desc.columns[column];
    }
    const auto raw = raw_typenum(*desc);
    if (!raw || range.count == 0) return Ref();
    const auto shape = raw_shape(*desc, range.count);
    // The element count is checked for overflow before the allocation, as a large count times a
    // large cell may not fit NumPy's index type.
    const auto total = checked_mul(range.count, raw_cell_elements(*desc));
    if (!total || *total > static_cast<std::uint64_t>(NPY_MAX_INTP)) return Ref();
    Ref array = new_column_array(*raw, shape);
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    const bool served = without_gil([&] {
        // Puts wait while the fill runs, as for any read of a writable handle.
        std::lock_guard lock(state.mutex);
        const WriteData& d = state.data;
        const auto now = disk_col_index(d, column);
        // The mutex was free during the allocation, so another thread may have put cells or
        // changed columns. The lookup and the conditions are therefore tested under the same lock
        // as the fill.
        if (now != dc || !snapshot_serves(d, column, *dc, range)) return false;
        fill_raw_bytes(*d.snapshot, *dc, range.start, range.count, out, true);
        return true;
    });
    if (!served) return Ref();
    // The dtype is matched to the cell path's, so that a caller cannot tell from the result which
    // path answered.
    const int want = cell_path_typenum(*desc, *raw);
    if (want == *raw) return array;
    return Ref::check(PyArray_Cast(a, want));
}

}  // namespace vornakel::py::tables
