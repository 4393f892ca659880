#pragma once
// The whole-file writer of the tiled storage managers: header and tile data
// of one new data manager of one array column.
// Inputs: the row count, the table description, one value list per
// description column (each exactly row-count long) and the selection: the
// description positions of the data manager's columns, in the order the data
// manager holds them. The file made is little-endian; nothing is written to
// disk (the caller names and writes the bytes). Failures are TableCreateError.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/stman/cell_rows.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

struct TsmData {
    std::vector<std::uint8_t> header;  // "table.f{N}"
    std::vector<std::uint8_t> tiles;   // "table.f{N}_TSM{tile_file}"
    // When not 0, every cell is zero: `tiles` stays empty and the tile data
    // file is this many zero bytes, which need not be written one by one.
    std::uint64_t zero_length = 0;
    std::uint32_t tile_file = 0;       // 1 for TiledShapeStMan, 0 for TiledColumnStMan
    bool has_tile_file = true;         // false: the header names no tile file (no row holds a cell)
    // Set for cells given as bytes: `tiles` stays empty and the tile file is
    // `groups` row groups of `group_bytes` bytes each, made on demand, so
    // that it can be written a few groups at a time. produce(first, n, out)
    // writes groups first .. first + n - 1 into `out`, which holds zeros.
    // It reads the CellRows, which must outlive it, and throws what they throw.
    std::function<void(std::uint64_t first, std::uint64_t n, std::uint8_t* out)> produce;
    std::uint64_t groups = 0;
    std::uint64_t group_bytes = 0;
};

// `dm_type` is "TiledColumnStMan" or "TiledShapeStMan"; `seq` the data
// manager's sequence number, recorded in the header.
// `rows`: empty, or one entry per description column; a column with one
// takes its cells from it (see CellRows) and its value list is not read.
TsmData build_tsm_data(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection,
                       std::span<const CellRows* const> rows = {});

}  // namespace vornakel
