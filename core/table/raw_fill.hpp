#pragma once
// The raw column fill into caller memory: fixed-size cells copied straight
// from the mapped storage-manager files, without a value per cell.

#include <cstdint>
#include <optional>
#include <span>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/table.hpp"

namespace vornakel {

// How the raw fill lays out one element of a data type.
struct RawElement {
    std::uint32_t size;        // bytes per element in the destination
    std::uint32_t swap_width;  // unit of byte reversal for data of the other byte order
};
// None for a type without a fixed-size element.
std::optional<RawElement> raw_element(DataType type) noexcept;

// Whether the column has a fixed cell size the raw fill can serve: a scalar,
// or an array of fixed shape, of a type with a fixed-size element.
bool raw_fill_serves(const ColumnDesc& column) noexcept;
// Elements per cell: 1 for a scalar column, the product of the fixed shape
// (negative extents counted as 0) for an array column.
std::uint64_t raw_cell_elements(const ColumnDesc& column);

// Copies rows start .. start + count - 1 of `column` into `out` (count ×
// cell elements × element size bytes; Bool one byte per element). With
// `fresh` (zero-filled memory), cells that hold no array are left; without,
// they are zeroed. Answers the position (0 for the first row copied) of the
// first cell that holds no array, if any. Takes the flush gate shared.
// Throws TableReadError.
std::optional<std::uint64_t> fill_raw_bytes(const Table& table, std::size_t column, std::uint64_t start,
                                            std::uint64_t count, std::span<std::uint8_t> out, bool fresh);

// Rows start .. start + count - 1 of a tiled Bool array column of fixed
// shape as the packed bits they are stored as: cell k at bits k × elements
// .. (k + 1) × elements - 1 of `out`, which holds at least that many bits.
// False, `out` then undefined, when the column is not one of those or a
// cell holds no array or too few bits. Takes the flush gate shared. Throws
// TableReadError.
bool fill_raw_bits(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                   std::span<std::uint8_t> out);

// The same for rows start, start + incr, ... (count of them), read as the
// rows of a row view over the table when incr is not 1.
std::optional<std::uint64_t> fill_raw_strided(const std::shared_ptr<const Table>& table, std::size_t column,
                                              std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                                              std::span<std::uint8_t> out, bool fresh);

}  // namespace vornakel
