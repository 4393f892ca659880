#pragma once
// Scalar String columns read into one flat buffer: the text of every cell
// back to back with an offset per cell, instead of a value object per cell.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/table.hpp"

namespace vornakel {

// Cell i is bytes[offsets[i], offsets[i + 1]); the text is what a cell read
// gives (valid UTF-8, invalid sequences replaced). `ascii` says every byte
// is below 0x80.
struct StringColumn {
    std::vector<std::uint64_t> offsets{0};
    std::string bytes;
    bool ascii = true;

    std::size_t size() const noexcept { return offsets.size() - 1; }
    std::string_view at(std::size_t i) const noexcept {
        return std::string_view(bytes).substr(offsets[i], offsets[i + 1] - offsets[i]);
    }
};

// Whether fill_strings serves the column: a scalar String column whose
// cells lie in a StandardStMan (through any row views).
bool string_fill_serves(const Table& table, std::size_t column);

// Rows start, start + incr, ... (count of them) of the column. Takes the
// data table's flush gate shared. Throws TableReadError.
StringColumn fill_strings(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                          std::uint64_t incr);

}  // namespace vornakel
