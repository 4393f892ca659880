// Reads through a write state: the snapshot of the directory with the cells
// pending in its edit buffer laid over it.

#include <fmt/format.h>

#include "python/binding/errors.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/reads_impl.hpp"

namespace vornakel::py::tables {

namespace {

[[noreturn]] void range_outside(const RowRange& r, std::uint64_t rows) {
    raise_value_error(fmt::format("row range {}..{} is outside the table ({} rows)", r.start, range_end(r), rows));
}

}  // namespace

std::vector<RecordValue> read_col_write(WriteState& state, std::size_t column, const RowRange& range) {
    std::lock_guard lock(state.mutex);
    const CoreTable& snap = *state.data.snapshot;
    if (range_end(range) > snap.nrows()) range_outside(range, snap.nrows());
    return snap.getcol(column, range.start, range.count);
}

std::vector<RecordValue> read_colslice_write(WriteState& state, std::size_t column,
                                             const std::vector<std::int64_t>& blc,
                                             const std::vector<std::int64_t>& trc,
                                             const std::vector<std::int64_t>& inc, const RowRange& range) {
    std::lock_guard lock(state.mutex);
    const CoreTable& snap = *state.data.snapshot;
    if (range_end(range) > snap.nrows()) range_outside(range, snap.nrows());
    std::vector<RecordValue> out;
    for (std::uint64_t row = range.start; row < range_end(range); ++row)
        out.push_back(table::slice_stored_cell(snap.getcell(column, row), blc, trc, inc));
    return out;
}

RecordValue read_cell_write(WriteState& state, std::size_t column, std::uint64_t row) {
    auto lock = lock_holding_gil(state.mutex);
    const CoreTable& snap = *state.data.snapshot;
    if (row >= snap.nrows())
        raise_value_error(fmt::format("row {} is out of range (table has {} rows)", row, snap.nrows()));
    return snap.getcell(column, row);
}

RecordValue read_cellslice_write(WriteState& state, std::size_t column, std::uint64_t row,
                                 const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
    return table::slice_stored_cell(read_cell_write(state, column, row), blc, trc, {});
}

Ref getcol_write_raw(WriteState& state, std::size_t column, const RowRange& range) {
    (void)state;
    (void)column;
    (void)range;
    return Ref();
}

}  // namespace vornakel::py::tables
