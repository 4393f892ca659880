#pragma once
// A row range of a StandardStMan column whose cells all have one size in the
// buckets (fixed-width scalars, direct fixed-shape arrays), read with pread
// straight from the data file: a long piece goes into the destination, short
// ones (a column's part of a small bucket) are copied out of a window of the
// file read into a reused buffer. No page of the mapping is touched, so no
// page faults and nothing to hand back afterwards.

#include <cstdint>
#include <span>

#include "core/table/table.hpp"

namespace vornakel {

// Copies rows start .. start + count - 1 of `column` of `table` (not a
// reference table) into `out`, `cell_bytes` per row, byte-swapping units of
// `swap_width` bytes (0 or 1: none). False, with `out` in any state, when
// the column is not such a column or anything in the file looks wrong: the
// general path then reads it and reports what is wrong. Takes the flush gate
// shared.
bool fill_ssm_fixed(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out, std::uint64_t cell_bytes, std::uint32_t swap_width);

}  // namespace vornakel
