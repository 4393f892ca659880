#pragma once
// The StandardStMan data manager's blob inside table.dat: where each column
// lies in a bucket and which index serves it. Always big-endian.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/aipsio.hpp"
#include "core/table/tabledat_error.hpp"

namespace vornakel {

// The parsed "SSM" object.
struct StandardStMan {
    std::string name;
    std::vector<std::uint32_t> column_offsets;    // per column of the manager: offset inside a bucket
    std::vector<std::uint32_t> column_index_map;  // per column: number of the index that serves it
    friend bool operator==(const StandardStMan&, const StandardStMan&) = default;
};

namespace columnset {

// Parses the blob of a data manager of type `dm_type`; throws the column-set
// errors of TableDatError.
StandardStMan parse_standard_stman(std::span<const std::uint8_t> blob, std::string_view dm_type);

// A "Block" object without magic word: count, then count u32 values. Throws
// TableDatError (column-set group).
std::vector<std::uint32_t> read_block_u32(Reader& reader);

std::vector<std::uint8_t> write_standard_stman(const StandardStMan& blob);

}  // namespace columnset
}  // namespace vornakel
