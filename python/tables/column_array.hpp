#pragma once
// Result arrays of column reads: large ones take their storage from the
// core's cache of page blocks (first touch of fresh memory dominates a large
// read), small ones from NumPy.

#include <cstdint>
#include <span>

#include "python/binding/numpy.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py::tables {

// A new C-ordered array of the type and shape whose elements are NOT
// initialised: the caller writes every byte (or zeroes what it skips).
// Small arrays come from NumPy's own allocator.
Ref new_column_array(int typenum, std::span<const npy_intp> shape);

// Gives every cached block back to the system.
void trim_column_arrays() noexcept;

}  // namespace vornakel::py::tables
