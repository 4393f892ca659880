#pragma once
// How this system lays out the tiled data it writes: one column, one tile data
// file and one data hypercube at offset 0, in TiledColumnStMan or
// TiledShapeStMan form. Default and requested tile shapes, tile counts and
// sizes, the header bytes, the encoding of one cell, and the recognition of
// headers in this simple layout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stman/tsm.hpp"

namespace vornakel {

struct TileLayout {
    std::uint64_t rows_per_tile = 0;
    std::uint64_t n_tiles = 0;
    std::uint64_t tile_bytes = 0;
    // n_tiles x tile_bytes, checked when the layout is made.
    std::uint64_t file_length() const noexcept { return n_tiles * tile_bytes; }
    friend bool operator==(const TileLayout&, const TileLayout&) = default;
};

struct TsmHeaderSpec {
    std::optional<std::vector<std::int64_t>> tile_cell_part;  // absent: the cell shape
    std::string kind;  // "TiledColumnStMan" or "TiledShapeStMan"
    std::string hypercolumn_name;
    std::vector<std::int64_t> cell_shape;  // first axis fastest
    std::uint64_t row_count = 0;
    std::uint64_t tile_file_length = 0;
    TileLayout layout;  // rows_per_tile is used
    std::uint32_t seqnr = 0;
    DataType element = DataType::Float;
    bool big_endian = false;
    // TiledShapeStMan only: no row holds a cell, so there is no hypercube
    // and no tile data file; the header records cell_ndim cell axes and the
    // row count alone (cell_shape, tile_cell_part, tile_file_length and
    // layout are not used).
    bool without_cells = false;
    std::uint32_t cell_ndim = 0;
    // TiledShapeStMan only: the data cube holds the first cube_rows rows;
    // the rows after them hold no cell (none: every row is in the cube).
    std::optional<std::uint64_t> cube_rows;
    // TiledShapeStMan only: the tile shape the header proposes for cells of
    // new shapes, stored as it was asked for (an image's spans the cell's
    // axes alone, which is what readers that tile a copy of its cell take);
    // none: the data cube's tile shape, rows per tile included.
    std::optional<std::vector<std::int64_t>> default_tile_shape;
};

// Tile cell part and rows per tile taken from a requested tile shape.
struct RequestedTile {
    std::vector<std::int64_t> cell_part;
    std::uint64_t rows_per_tile = 1;
    friend bool operator==(const RequestedTile&, const RequestedTile&) = default;
};

struct GrownHeader {
    std::vector<std::uint8_t> header;
    bool shape_kind = false;  // TiledShapeStMan: the tile file is "_TSM1", else "_TSM0"
    std::uint64_t tile_file_length = 0;
};

namespace tsm {

// Each tile holds at most this many bytes of cell data in the default layout.
inline constexpr std::uint64_t default_tile_budget = 524288;

// Default layout: the tile holds whole cells, as many rows as fit the budget.
// Throws TsmError (ElementType; Message for cells with an empty axis or sizes
// beyond 64 bits).
TileLayout tsm_layout(std::span<const std::int64_t> cell_shape, DataType element, std::uint64_t row_count);
TileLayout tsm_layout_with_rows(std::span<const std::int64_t> cell_shape, std::span<const std::int64_t> tile_cell_part,
                                DataType element, std::uint64_t row_count, std::uint64_t rows_per_tile);
// Throws TsmError BadTileShape for an empty request or an entry below 1.
RequestedTile requested_tile_shape(std::span<const std::int64_t> cell_shape, std::span<const std::int64_t> requested);
// Product over the paired axes of ceil(shape / tile). Throws TsmError on a
// tile length below 1, a negative extent or overflow.
std::uint64_t tile_count(std::span<const std::int64_t> shape, std::span<const std::int64_t> tile);

// The header file bytes. Throws TsmError (Message) when a value does not fit
// the header's 4-byte fields (row count, shape values, dimensionality).
std::vector<std::uint8_t> tsm_header(const TsmHeaderSpec& spec);

// The bytes of one cell's values, encoded as held (no conversion to `element`).
std::vector<std::uint8_t> tsm_encode_cell(bool big_endian, DataType element, const ArrayData& data);

// ORs element i (a byte 0 or 1) into bit dst_bit + i of `dst`.
void or_bits_at(std::span<std::uint8_t> dst, std::span<const std::uint8_t> bools, std::uint64_t dst_bit);

GrownHeader tsm_grown_header(const std::string& kind, bool big_endian, std::uint32_t seqnr,
                             const std::string& hypercolumn_name, DataType element,
                             std::span<const std::int64_t> cell_shape, std::uint64_t row_count,
                             const std::optional<std::vector<std::int64_t>>& stored_tile_shape);

// The data cube's tile shape (rows per tile last) when the header has the
// simple layout this system writes; nullopt otherwise. A TiledShapeStMan
// header that proposes the tile's cell part alone, one row a tile (an
// image's), gives that proposal, which asks for the same layout.
std::optional<std::vector<std::int64_t>> stored_vornakel_tile(const TsmHeader& header);

}  // namespace tsm
}  // namespace vornakel
