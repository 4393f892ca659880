#pragma once
// Cells of a fixed size handed to the whole-file writers as bytes rather than
// as one value per cell. A rewrite that moves rows about (rows removed, rows
// added) takes the cells it keeps from the stored files in bulk; building a
// value for each of millions of cells only to encode it again would cost many
// times the copy.

#include <cstdint>
#include <exception>

#include "core/storage/tabledesc.hpp"

namespace vornakel {

class CellRows {
public:
    virtual ~CellRows() = default;
    // The rows of the column.
    virtual std::uint64_t count() const noexcept = 0;
    // Writes the cells of rows first .. first + n - 1 (inside count()) to
    // `out`, cell_row_bytes(column) bytes each: the elements as a
    // little-endian data file holds them, Bool elements one byte each, 0 or
    // 1. Throws CellRowsUnavailable when it cannot serve them after all.
    virtual void fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const = 0;
    // Whether every byte fill() hands over is zero: a writer may then leave
    // the zeros of a file it would fill with them to the file system.
    virtual bool all_zero() const noexcept { return false; }
};

// Thrown through the writers (it is no vornakel::Error, so they do not report
// it as a fault of the column): the caller lays the table out again from
// values.
class CellRowsUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "cells unavailable as bytes"; }
};

// Whether the writer of the column's data manager takes its cells as
// CellRows: scalars of a fixed-size type (IncrementalStMan, StandardStMan)
// and arrays of such elements with a fixed shape (StandardStMan, tiled).
bool writer_takes_cell_rows(const ColumnDesc& column) noexcept;
// Bytes of one cell handed over: elements × element size, Bool one byte an
// element; 0 for a column writer_takes_cell_rows refuses.
std::uint64_t cell_row_bytes(const ColumnDesc& column) noexcept;
// Width of the units to byte-swap between the host's order and a file's (1:
// none, for one-byte elements).
std::uint32_t cell_row_swap_width(DataType type) noexcept;

// The value encoded as CellRows hands it into `out` (cell_row_bytes bytes),
// when the writers would store it without a conversion: a scalar of the
// column's own type, an array of its own element type and fixed shape. False
// (out left undefined) for any other value, which only the value path
// encodes (or refuses) as it should.
bool encode_cell_row(const ColumnDesc& column, const RecordValue& value, std::uint8_t* out);

}  // namespace vornakel
