#pragma once
// Array columns whose cells are records of a StandardStMan's array file
// ("table.f{N}i"), read in bulk: every record of a row range is located in
// one pass over the bucket references first, then the records are read
// from the file in long runs with positioned reads, their elements going
// straight to the destination (Bool bits unpacked a word at a time). Each
// record's shape is checked against the one the caller expects.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/table/table.hpp"

namespace vornakel {

// Whether the column (of a table that holds its data, not a view) is such a
// column with a fixed-size element type: the reads below serve it.
bool indirect_fill_serves(const Table& table, std::size_t column);

// The shape (slowest axis first) of the first of rows start .. start +
// count - 1 that holds an array; none when no row does, the column is not
// served or anything in the files looks wrong. Takes the flush gate shared.
std::optional<std::vector<std::uint32_t>> indirect_first_shape(const Table& table, std::size_t column,
                                                               std::uint64_t start, std::uint64_t count);

// What a bulk read of records found.
struct IndirectFilled {
    // Position (0 for row start) of the first row that holds no array.
    std::optional<std::uint64_t> first_missing;
};

// Copies rows start .. start + count - 1 into `out`, each a cell of `shape`
// (slowest axis first): elements in stored order and the machine's byte
// order, Bool one byte per element. Rows that hold no array are zeroed
// unless `fresh` (zero-filled memory). None, with `out` in any state, when
// the column is not served, a record has another shape, or anything in the
// files looks wrong: the cell path then reads the rows and says what is
// wrong. Takes the flush gate shared.
std::optional<IndirectFilled> fill_indirect(const Table& table, std::size_t column, std::uint64_t start,
                                            std::uint64_t count, std::span<const std::uint32_t> shape,
                                            std::span<std::uint8_t> out, bool fresh);

// The same for rows of the table in any order, repeats allowed (position i
// of `out` gets row rows[i]); also none when the rows lie too far apart.
std::optional<IndirectFilled> fill_indirect_rows(const Table& table, std::size_t column,
                                                 std::span<const std::uint64_t> rows,
                                                 std::span<const std::uint32_t> shape, std::span<std::uint8_t> out,
                                                 bool fresh);

// A box of every cell: the elements of each record at `from` (cell
// elements, stored order) go to `to` (box elements), `length` at a time.
struct BoxStretch {
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t length;
};

// The same for a box of each cell: `box_elements` elements per row, laid
// out by `stretches`. Rows that hold no array, and records of another
// shape, make the read decline (none).
std::optional<IndirectFilled> fill_indirect_box(const Table& table, std::size_t column, std::uint64_t start,
                                                std::uint64_t count, std::span<const std::uint32_t> shape,
                                                std::span<const BoxStretch> stretches, std::uint64_t box_elements,
                                                std::span<std::uint8_t> out);

}  // namespace vornakel
