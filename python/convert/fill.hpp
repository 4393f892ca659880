#pragma once
// Copies decoded cells into a caller's NumPy array, converting to the array's
// element type, with the interpreter lock released for the copy.

#include <cstdint>
#include <span>

#include "core/storage/types.hpp"
#include "python/binding/python.hpp"

namespace vornakel::py {

// Writes the cells into `buffer` (a writeable, C- or Fortran-contiguous NumPy
// array of one of twelve element types), addressed by flat index in memory:
// with per_cell > 0, Array cell j fills elements j*per_cell onwards with at
// most per_cell of its elements and a scalar cell j fills element j; with
// per_cell == 0, scalar cell i fills element i and Array cells are passed
// over. Nothing is written at or beyond the buffer's size.
void fill_buffer_by_dtype(PyObject* buffer, std::span<const RecordValue> cells, std::uint64_t per_cell);

}  // namespace vornakel::py
