#pragma once
// Typed blocks of the edit buffer: a put of many fixed-size cells of one
// column (a whole-column putcol, or a loop of putcols over a run of rows) is
// held as one contiguous run of the column's elements instead of a value
// object per cell, and goes into the data files from there at flush.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/types.hpp"

namespace vornakel {

// Bytes that grow at the end without moving what they hold through the CPU:
// anonymous pages remapped as they grow, so that a block built by thousands
// of appends costs one copy of each byte put.
class GrowingBytes {
public:
    GrowingBytes() = default;
    GrowingBytes(GrowingBytes&& other) noexcept;
    GrowingBytes& operator=(GrowingBytes&& other) noexcept;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;
    ~GrowingBytes();

    // Appends n bytes. Throws std::bad_alloc when no memory can be had.
    void append(const void* bytes, std::size_t n);
    // Keeps the first n bytes (n <= size()).
    void shrink(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    void reserve(std::size_t n);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Unmaps the maps that blocks which went left for later blocks. Their
// pages count as the process's own until the kernel needs them, so a
// program that has closed the table it put a large column into would keep
// that column's size resident.
void release_spare_block_maps() noexcept;

// Rows start .. start + n - 1 of one column: each cell's elements in the
// order of a C-ordered NumPy array of shape (n, *shape) (which is the order
// the data files keep them in), Bool one byte per element.
struct ColumnBlock {
    std::uint64_t start = 0;
    std::uint64_t n = 0;
    DataType type = DataType::Int;     // the element type
    std::vector<std::uint32_t> shape;  // a cell's shape, slowest axis first; empty for a scalar column
    bool array = false;
    GrowingBytes bytes;

    std::uint64_t end() const noexcept { return start + n; }
    std::size_t cell_elements() const noexcept;
    std::size_t cell_bytes() const noexcept;
    const std::uint8_t* row_bytes(std::uint64_t row) const noexcept {
        return bytes.data() + static_cast<std::size_t>(row - start) * cell_bytes();
    }
    // The cell of a row of the block as a value.
    RecordValue cell(std::uint64_t row) const;
    // Writes a value over a row of the block when it is a cell of the
    // block's type and shape; false (nothing changed) otherwise.
    bool set(std::uint64_t row, const RecordValue& value);
};

// Bytes per element of a type a block can hold; 0 for the others (String,
// Char, records).
std::size_t block_element_bytes(DataType type) noexcept;

// One scalar of a block type as a block holds it (block_element_bytes(type)
// native bytes, Bool one byte 0 or 1) and back. scalar_bytes is false, with
// nothing written, for a value that is not of that type.
RecordValue scalar_of_bytes(DataType type, const std::uint8_t* p);
bool scalar_bytes(DataType type, const RecordValue& value, std::uint8_t* out);

}  // namespace vornakel
