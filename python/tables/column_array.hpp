#pragma once
// Result arrays of column reads. A large column read is dominated not by
// the copy but by the first touch of fresh memory (one page fault per page),
// so the storage of large result arrays comes from a small process-wide
// cache of blocks that earlier results gave back, and fresh blocks are
// mapped with their pages already in place.

#include <cstdint>
#include <span>

#include "python/binding/numpy.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py::tables {

// A new C-ordered array of the type and shape whose elements are NOT
// initialised: the caller writes every byte (or zeroes what it skips).
// Small arrays come from NumPy's own allocator (zero-filled).
Ref new_column_array(int typenum, std::span<const npy_intp> shape);

// Gives every cached block back to the system.
void trim_column_arrays() noexcept;

}  // namespace vornakel::py::tables
