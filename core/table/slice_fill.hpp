#pragma once
// Slices of a fixed-shape tiled column copied straight out of the tiles into
// caller memory: per row only the stretches of the tiles that hold the
// box, never the whole cell.

#include <cstdint>
#include <span>

#include "core/table/table.hpp"

namespace vornakel {

// The box blc..trc by inc (axes slowest first, as the cell path takes them)
// when every bound lies in the fixed cell shape of the column: its element
// count per row; none otherwise (the cell path then raises its own error).
std::optional<std::uint64_t> slice_box_elements(const ColumnDesc& column, std::span<const std::int64_t> blc,
                                                std::span<const std::int64_t> trc,
                                                std::span<const std::int64_t> inc);

// The element count of the box blc..trc by inc whatever the cell shape
// (which the fill checks); none for bounds out of order.
std::optional<std::uint64_t> box_elements(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                                          std::span<const std::int64_t> inc);

// Whether fill_slice_bytes serves the column: a fixed-shape tiled array
// column of a type with a fixed-size element.
bool slice_fill_serves(const Table& table, std::size_t column);

// Copies the box of rows start, start + incr, ... (count of them) into
// `out` (count × box elements × element size bytes; rows no hypercube
// holds read as zeros), element order as the cell path lays out a
// sliced cell, in the machine's byte order (Bool elements as bytes 0 or
// 1). The caller checked
// slice_fill_serves and slice_box_elements. Takes the flush gate shared.
// Throws TableReadError.
void fill_slice_bytes(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                      std::uint64_t incr, std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                      std::span<const std::int64_t> inc, std::span<std::uint8_t> out);

// The box of rows start .. start + count - 1 of a column whose cells are
// records of a StandardStMan's array file (indirect_fill.hpp), in the
// layout of fill_slice_bytes: false (`out` in any state) when the column is
// not stored so, the rows are strided, a row holds no array, a record's
// shape differs from the first one's or the box does not fit it (the cell
// path then reads the cells and says what is wrong). Takes the flush gate
// shared.
bool fill_slice_of_records(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                           std::uint64_t incr, std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                           std::span<const std::int64_t> inc, std::span<std::uint8_t> out);

}  // namespace vornakel
