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
    // The tile files of the hypercubes after the first, for a
    // TiledShapeStMan column of cells of several shapes:
    // "table.f{N}_TSM{number}", each `bytes`, or `zero_length` zero bytes.
    struct TileFile {
        std::uint32_t number = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t zero_length = 0;
    };
    std::vector<TileFile> further;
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

// The layout of a tiled data manager of one fixed-shape array column of one
// row, as build_tsm_data lays it out for that column, worked out without
// the cell: a large cell (an image's raster) is written straight from its
// elements by write_cell_tiles instead of being encoded in memory first.
// A TiledShapeStMan header proposes the tile's cell part, without a row
// axis, as its default tile shape: the tile shape an image table carries.
struct OneCellTiles {
    std::vector<std::uint8_t> header;      // "table.f{N}"
    std::vector<std::int64_t> cell_shape;  // first axis fastest
    std::vector<std::int64_t> tile_shape;  // the tile's cell part, first axis fastest
    std::uint64_t tile_bytes = 0;
    std::uint64_t file_length = 0;  // of "table.f{N}_TSM{tile_file}"
    std::uint32_t tile_file = 0;
};
// `column` must have a fixed shape and a numeric element type (not Bool).
// Throws TableCreateError, as build_tsm_data does.
OneCellTiles one_cell_tiles(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name,
                            const TableDesc& desc, const ColumnDesc& column);

// Writes the tile data file of a OneCellTiles layout into the empty file
// `fd` from the cell's elements (`cell`: little-endian, first axis fastest,
// which is a row-major NumPy array's memory on a little-endian machine):
// the kernel gathers each stretch from its place in the cell, tile after
// tile, and the parts of edge tiles past the cell are zeros. Throws OsError.
void write_cell_tiles(int fd, const OneCellTiles& layout, std::uint64_t element_size,
                      std::span<const std::uint8_t> cell);

}  // namespace vornakel
