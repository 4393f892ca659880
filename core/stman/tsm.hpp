#pragma once
// Tiled storage-manager files (TiledColumnStMan, TiledShapeStMan,
// TiledCellStMan): the header "table.f{N}", the tile data files
// "table.f{N}_TSM{M}", the reader that places a row's cell in its tiles, and
// the primitives that move a cell's bytes or bits between tiles and buffers.
//
// The layout of what this system writes (default tile shapes, header bytes,
// cell encoding) lives in tsm_layout.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

// Whether a data manager type is one of the tiled storage managers.
inline bool is_tiled_type(std::string_view type) noexcept {
    return type == "TiledColumnStMan" || type == "TiledShapeStMan" || type == "TiledCellStMan";
}

// The first nine kinds carry the messages every storage manager shares and
// those of tiled geometry; `Message` carries a complete text for corrupt
// headers and for sizes the tiled formats cannot represent.
enum class TsmErrorKind {
    AipsIo,
    Io,
    FileIo,
    UnexpectedType,
    RowOutside,
    BadGeometry,
    BadTileShape,
    ElementType,
    BadDataType,
    Message,
};

class TsmError : public KindError<TsmErrorKind> {
public:
    using Kind = TsmErrorKind;
    static TsmError aips_io(const AipsIoError& inner);
    static TsmError io(const Error& inner);
    static TsmError file_io(const std::filesystem::path& path, int err);
    static TsmError file_io(const FileIoError& inner);
    static TsmError unexpected_type(std::string_view found, std::string_view expected);
    static TsmError row_outside(std::uint64_t row, std::uint64_t nrrow);
    static TsmError bad_geometry(std::span<const std::int64_t> cube, std::span<const std::int64_t> tile);
    static TsmError bad_tile_shape(std::span<const std::int64_t> requested, std::span<const std::int64_t> cell);
    static TsmError element_type(DataType type);
    static TsmError bad_data_type(const RecordError& inner);
    static TsmError message(std::string text);

private:
    TsmError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// "[4, 100]": the list form used in tiled messages.
std::string shape_text(std::span<const std::int64_t> shape);

struct TsmTileFile {
    std::uint64_t length = 0;
    std::uint32_t seqnr = 0;
};

struct TsmCube {
    std::vector<std::int64_t> cube_shape;  // first axis fastest; rows last for column/shape kinds
    std::vector<std::int64_t> tile_shape;
    bool extensible = false;
    std::int32_t ndim = 0;
    std::int32_t file_seqnr = -1;  // -1: no tile file
    std::uint64_t offset = 0;      // byte position of the cube's first tile
};

struct TsmHeader {
    std::string kind;  // "TiledColumnStMan", "TiledShapeStMan" or "TiledCellStMan"
    std::vector<std::int64_t> default_tile_shape;
    std::uint32_t version = 0;  // of the "TiledStMan" object
    std::uint32_t seqnr = 0;
    std::uint64_t nrrow = 0;
    std::vector<DataType> data_types;
    std::string hypercolumn_name;
    std::uint32_t max_cache_size = 0;
    std::int32_t nrdim = 0;
    std::vector<TsmTileFile> files;  // present entries only
    std::vector<TsmCube> cubes;
    std::vector<std::uint32_t> row_map, cube_map, pos_map;

    bool is_cell_kind() const noexcept { return kind == "TiledCellStMan"; }
    bool is_shape_kind() const noexcept { return kind == "TiledShapeStMan"; }
};

// One stretch of a cell that lies contiguously in one tile (in elements).
struct TileRun {
    std::uint64_t tile = 0;  // among the tiles covering one cell, first axis fastest
    std::uint64_t offset_in_tile = 0;
    std::uint64_t offset_in_cell = 0;
    std::uint64_t length = 0;
    friend bool operator==(const TileRun&, const TileRun&) = default;
};

// Derived once per cube when a file is opened.
struct CubeGeom {
    bool has_file = false;
    std::size_t file_index = 0;  // into TsmFile::tile_files() when has_file
    std::uint64_t tiles_per_cell = 0;
    std::uint64_t cell_part_elements = 0;  // of one tile's cell part
    bool spread = false;

    // Checked facts about the cube, used when placing cells.
    bool usable = false;  // shapes complete, tile lengths >= 1, products fit 64 bits
    bool fits = false;    // every tile of the cube lies inside its mapped file
    std::uint32_t cell_ndim = 0;
    std::uint64_t cell_elements = 0;  // product of the cell's cube lengths
    std::uint64_t tile_elements = 0;  // product of all tile lengths
    std::uint64_t rows = 0;           // row extent (last axis) for column/shape kinds

    // The template of a spread cell whose tiles lie in the file (empty
    // otherwise), worked out on first use: a large cell has many runs, and
    // most opens of a file never place one. Throws TsmError when the shapes'
    // products overflow.
    const std::vector<TileRun>& runs() const;

    struct LazyRuns;
    std::shared_ptr<LazyRuns> lazy_runs;  // set for spread cubes that fit their file
};

// A cell spread over several tiles. Borrows from its TsmFile.
struct TiledCell {
    std::span<const TileRun> runs;
    std::span<const std::uint8_t> data;  // the whole mapped tile data file
    std::uint64_t elements = 0;
    std::uint64_t element_size = 0;  // bytes per element; 1 for Bool
    std::uint64_t start = 0;         // byte position of the first tile of the row group
    std::uint64_t tile_bytes = 0;
    std::uint64_t row_offset = 0;  // element offset of the row's slice in each tile
    std::int32_t file_seqnr = -1;
    bool is_bool = false;
    const TsmCube* cube = nullptr;

    // Cell bytes in cell order, resized to elements x element size (zeroed first).
    void gather_bytes(std::vector<std::uint8_t>& out) const;
    // The same into caller storage of at least elements x element size bytes;
    // the runs cover the whole cell, so nothing is zeroed.
    void gather_bytes_into(std::span<std::uint8_t> out) const;
    // Bool cells: ceil(elements / 8) bytes, element i in bit i mod 8 of byte i div 8.
    void gather_bits(std::vector<std::uint8_t>& out) const;
    // Exclusive end byte of the cell's last run in the tile data file (0: no runs).
    std::uint64_t end() const noexcept;
};

// A cell inside one tile.
struct TileLocation {
    const TsmCube* cube = nullptr;
    std::uint64_t offset = 0;  // in the tile data file
    std::uint64_t length = 0;  // bytes
    std::uint8_t bit_offset = 0;  // Bool only
    std::uint64_t elements = 0;
    std::int32_t file_seqnr = -1;
};

using CellPlace = std::variant<TileLocation, TiledCell>;

// One axis of a box of a cell: the elements first, first + inc, ... up to
// last (inclusive, last >= first, inc >= 1).
struct BoxAxis {
    std::uint64_t first = 0, last = 0, inc = 1;
};

// Where the elements of a box of one row's cell lie in its tile data file:
// the tiles the box touches, each with the stretch of its bytes that holds
// the box's elements in that tile, and the way from those bytes to the
// box's elements (first axis fastest, packed). Made by TsmFile::box_plan,
// which has checked that every tile lies inside the file.
class TsmBox {
public:
    // The touched tiles along one axis, in order.
    struct AxisTile {
        std::uint64_t m_lo = 0, m_hi = 0;  // box indices on the axis that fall in the tile
        std::uint64_t p_lo = 0;            // the tile-local position of index m_lo
        std::uint64_t tile = 0;            // the tile's index along the axis
    };
    // A touched tile: the stretch [offset, offset + length) of the tile
    // data file from the box's first element in it to its last.
    struct Tile {
        std::uint64_t offset = 0, length = 0;
        // Every element of the stretch belongs to the box.
        bool covered = false;
        std::span<const std::size_t> at;  // per axis, into axes()[k]
    };

    std::int32_t file_seqnr() const noexcept { return file_seqnr_; }
    std::size_t file_index() const noexcept { return file_index_; }
    std::uint64_t element_size() const noexcept { return esize_; }
    // Bytes of the box's elements, packed.
    std::uint64_t box_bytes() const noexcept { return box_bytes_; }
    // The longest stretch of any touched tile.
    std::uint64_t longest() const noexcept { return longest_; }
    std::uint64_t tile_count() const noexcept { return tiles_; }
    // Where the cube's tiles start in the file, and the bytes of each.
    std::uint64_t tiles_start() const noexcept { return start_; }
    std::uint64_t tile_bytes() const noexcept { return tile_bytes_; }
    const std::vector<std::vector<AxisTile>>& axes() const noexcept { return axes_; }

    // Calls f(tile) for every touched tile, in file order.
    template <class F>
    void for_each_tile(F&& f) const;
    // Calls f(stretch byte offset, box byte offset, count) for each run of
    // the tile's elements along the first axis: `count` elements that lie
    // inc(0) x element_size() bytes apart in the stretch and element_size()
    // apart in the packed box.
    template <class F>
    void for_each_run(const Tile& tile, F&& f) const;
    std::uint64_t inc0() const noexcept { return inc0_; }

private:
    friend class TsmFile;
    std::vector<std::vector<AxisTile>> axes_;
    std::vector<std::uint64_t> t_, tstride_, bstride_, ntstride_, inc_;
    std::uint64_t start_ = 0, tile_bytes_ = 0, row_offset_ = 0, esize_ = 0, inc0_ = 1;
    std::uint64_t box_bytes_ = 0, longest_ = 0, tiles_ = 0;
    std::int32_t file_seqnr_ = -1;
    std::size_t file_index_ = 0;
};

class TsmFile {
public:
    // Reads and parses "table.f{seqnr}" in `dir`, opens the tile data files the
    // cubes need and derives the cube geometry. Throws TsmError.
    static TsmFile open(const std::filesystem::path& dir, std::uint32_t seqnr, bool big_endian);
    // The same with the header given as bytes (one about to be written),
    // the tile data files taken from `dir`.
    static TsmFile open_with_header(const std::filesystem::path& dir, std::uint32_t seqnr, bool big_endian,
                                    std::span<const std::uint8_t> header_bytes);

    TsmFile(TsmFile&&) noexcept = default;
    TsmFile& operator=(TsmFile&&) noexcept = default;

    const TsmHeader& header() const noexcept { return header_; }
    bool big_endian() const noexcept { return big_endian_; }
    const std::vector<std::pair<std::int32_t, Buffer>>& tile_files() const noexcept { return files_; }
    const std::vector<CubeGeom>& geometry() const noexcept { return geom_; }

    // Where the row's cell lies; nullopt when no hypercube holds the row.
    // Throws TsmError (RowOutside, BadGeometry, ElementType, Message).
    std::optional<CellPlace> cell_place(DataType element, std::uint64_t row) const;
    // How many rows from `row` on (at least 1) have their cells back to back
    // in the tile that holds the row's cell: 1 when no hypercube holds the
    // row or its cells spread over tiles.
    std::uint64_t tile_rows_from(std::uint64_t row) const;
    // The bytes of a location in its mapped file (empty when the file is not mapped).
    std::span<const std::uint8_t> location_bytes(const TileLocation& loc) const noexcept;
    // The hypercube that holds the row; null when none does.
    const TsmCube* cube_of(std::uint64_t row) const;
    // Reads the row's cell (elements of `element`, not Bool) into `out`,
    // which holds exactly the cell's bytes, in cell order and the file's
    // byte order. The pieces go from the tile data file to their places
    // with positioned reads, each stretch of the file in one system call
    // (short pieces of a large cell through a staging buffer): no page of
    // the file is mapped in. False, `out` then undefined,
    // when no hypercube holds the row, the sizes differ, or the file comes
    // up short or is no longer the mapped one.
    bool read_cell_into(DataType element, std::uint64_t row, std::span<std::uint8_t> out) const;
    // The row's cell decoded, shape slowest axis first; nullopt when no
    // hypercube holds the row.
    std::optional<ArrayValue> read_cell(DataType element, std::uint64_t row) const;

    // The tiles a box of the row's cell touches (casacore order, first axis
    // fastest, one entry per cell axis), for elements of a fixed size (not
    // Bool). None when no hypercube holds the row, the box does not fit the
    // cell, or the cube's tiles are not all inside the file. Throws
    // TsmError when the row is outside the data.
    std::optional<TsmBox> box_plan(DataType element, std::uint64_t row, std::span<const BoxAxis> box) const;
    // Reads the box's elements (packed, first axis fastest, the file's byte
    // order) into `out` of exactly box_bytes(), each touched tile once and
    // only the stretch of it that holds the box. False, `out` then
    // undefined, when the file comes up short or is no longer the mapped one.
    bool read_box_into(const TsmBox& plan, std::span<std::uint8_t> out) const;

    // Release the cached pages of every mapped tile file.
    void drop_pages() const noexcept;

private:
    TsmFile() = default;
    // The cube that holds the row, the row's position in it, and how many
    // rows from the row on take the positions after it in the same cube.
    struct CubeRow {
        std::size_t cube;
        std::uint64_t position;
        std::uint64_t rows_alike;
    };
    std::optional<CubeRow> find_cube(std::uint64_t row) const;

    TsmHeader header_;
    std::vector<std::pair<std::int32_t, Buffer>> files_;
    std::vector<CubeGeom> geom_;
    bool big_endian_ = false;
    // Cumulative row ends of the cubes that hold rows, for the cube walk.
    std::vector<std::pair<std::uint64_t, std::size_t>> walk_;
};

template <class F>
void TsmBox::for_each_tile(F&& f) const {
    const std::size_t n = axes_.size();
    std::vector<std::size_t> at(n, 0);
    for (const auto& a : axes_)
        if (a.empty()) return;
    for (;;) {
        std::uint64_t tile = 0, lo = row_offset_, hi = row_offset_;
        // The stretch is all box when the axes below some axis are whole
        // tile lengths, that axis is a run with step 1 (or one position),
        // and every axis above it is one position.
        bool covered = true, partial_below = false;
        for (std::size_t k = 0; k < n; ++k) {
            const AxisTile& a = axes_[k][at[k]];
            tile += a.tile * ntstride_[k];
            const std::uint64_t p_hi = a.p_lo + (a.m_hi - a.m_lo) * inc_[k];
            lo += a.p_lo * tstride_[k];
            hi += p_hi * tstride_[k];
            const bool single = a.m_lo == a.m_hi;
            const bool whole = inc_[k] == 1 && a.p_lo == 0 && p_hi + 1 == t_[k];
            if (partial_below && !single) covered = false;
            if (!whole) {
                if (!single && inc_[k] != 1) covered = false;
                partial_below = true;
            }
        }
        Tile t;
        t.offset = start_ + tile * tile_bytes_ + lo * esize_;
        t.length = (hi + 1 - lo) * esize_;
        t.covered = covered;
        t.at = at;
        f(t);
        std::size_t k = 0;
        // Tiles in file order: the first axis steps fastest.
        for (; k < n; ++k) {
            if (++at[k] < axes_[k].size()) break;
            at[k] = 0;
        }
        if (k == n) return;
    }
}

template <class F>
void TsmBox::for_each_run(const Tile& tile, F&& f) const {
    const std::size_t n = axes_.size();
    const AxisTile& a0 = axes_[0][tile.at[0]];
    const std::uint64_t count = a0.m_hi - a0.m_lo + 1;
    std::uint64_t lo = row_offset_;
    for (std::size_t k = 0; k < n; ++k) lo += axes_[k][tile.at[k]].p_lo * tstride_[k];
    // Odometer over the axes above the first, within the tile.
    std::vector<std::uint64_t> m(n);
    for (std::size_t k = 0; k < n; ++k) m[k] = axes_[k][tile.at[k]].m_lo;
    for (;;) {
        std::uint64_t src = row_offset_, dst = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const AxisTile& a = axes_[k][tile.at[k]];
            src += (a.p_lo + (m[k] - a.m_lo) * inc_[k]) * tstride_[k];
            dst += m[k] * bstride_[k];
        }
        f((src - lo) * esize_, dst * esize_, count);
        std::size_t k = 1;
        for (; k < n; ++k) {
            if (++m[k] <= axes_[k][tile.at[k]].m_hi) break;
            m[k] = axes_[k][tile.at[k]].m_lo;
        }
        if (k >= n) return;
    }
}

namespace tsm {

// Parses the bytes of a header file. Throws TsmError.
TsmHeader parse_header(std::span<const std::uint8_t> bytes);

// Bytes per element for tiled data; 0 for types tiles cannot hold. Bool is 1
// (its tiles are packed bits: see element_bits).
std::uint64_t element_size(DataType t) noexcept;
// Bits per element: 1 for Bool, 8 x size for the other tiled types, 0 otherwise.
std::uint64_t element_bits(DataType t) noexcept;

// Runs of a cell of shape `cell` that starts at tile boundaries, cut by tiles
// of shape `tile` (same length, tile lengths >= 1). Throws TsmError when the
// shapes are unusable or their products overflow.
std::vector<TileRun> tile_runs(std::span<const std::int64_t> cell, std::span<const std::int64_t> tile);

// Decodes `count` elements of tile bytes. Char and UChar give UChar values;
// Bool reads bits from bit 0 of the first byte.
ArrayData decode_tile_data(std::span<const std::uint8_t> bytes, DataType element, std::uint64_t count,
                           bool big_endian);

// Unpacks `count` bits starting at bit `first_bit` of `bytes`.
void decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t first_bit, std::vector<bool>& out,
                      std::size_t out_pos, std::uint64_t count);
// The same as bytes 0 or 1 (the in-memory form of NumPy booleans).
void decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t first_bit, std::span<std::uint8_t> out,
                      std::uint64_t count);

// ORs `count` bits from `src` at bit `src_bit` into `dst` at bit `dst_bit`,
// lowest bit first.
void or_bits_from(std::span<std::uint8_t> dst, std::uint64_t dst_bit, std::span<const std::uint8_t> src,
                  std::uint64_t src_bit, std::uint64_t count);
// ORs all of `src` into `dst` starting at bit `dst_bit`.
void or_bytes_at(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint64_t dst_bit);

// One "Block" object of u32 values; keeps the first min(n, count).
std::vector<std::uint32_t> read_block(Reader& reader, std::uint64_t n);

}  // namespace tsm
}  // namespace vornakel
