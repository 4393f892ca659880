#pragma once
// The raw column fill: fixed-size cells copied straight from the mapped
// storage-manager files into a NumPy array, without a value per cell.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/table/raw_fill.hpp"
#include "python/binding/numpy.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

enum class RawOutcome { Filled, NotServed };

// The NumPy type number the raw fill writes for a column (none for a column
// it never serves: no fixed shape, or an element type without a dtype).
std::optional<int> raw_typenum(const ColumnDesc& column);
// The NumPy shape of `count` cells: the row axis, then the fixed shape
// reversed into NumPy's order.
std::vector<npy_intp> raw_shape(const ColumnDesc& column, std::uint64_t count);

// Copies rows start, start + incr, ... (count of them) of `column` into
// `destination` where the handle serves them raw. Not served (nothing
// written) unless the destination is a NumPy array of the column's dtype,
// C- or Fortran-contiguous, with count × cell elements elements. The copy
// runs without the interpreter lock (the caller holds it). Errors of the
// table are raised as RuntimeError; a destination that cannot be claimed
// for writing raises ValueError. Cells that hold no array are zeroed.
RawOutcome fill_numpy_raw(Table& h, const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                          std::uint64_t incr, PyObject* destination);

}  // namespace vornakel::py::tables
