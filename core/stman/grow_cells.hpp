#pragma once
// The encoded default cell of a scalar column, as new rows get it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/tabledesc.hpp"

namespace vornakel::grow {

// The cell bytes of the column's default value in the given byte order, or
// nullopt when the default cannot be stored in a fixed-size cell.
std::optional<std::vector<std::uint8_t>> encode_default_cell(bool big_endian, const ColumnDesc& column);

}  // namespace vornakel::grow
