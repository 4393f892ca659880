/*
 * Works out how a column's cells are cut into tiles and writes the header that describes the
 * result. A requested shape is first split into a cell part and rows per tile, the layout
 * functions turn those into tile counts and byte sizes, and tsm_header serialises a filled spec.
 * tsm_grown_header chains these steps for a given row count. In the other direction,
 * stored_vornakel_tile draws from a parsed header a shape that can serve again as the stored tile
 * shape. Layout sizes use checked arithmetic, so an oversized request throws instead of wrapping.
 */
#include "core/stman/tsm_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/stman/tsm_stored_header.hpp"
#include "core/storage/aipsio.hpp"

namespace vornakel::tsm {

namespace {

// Bytes per element for the types this system lays out; throws ElementType
// for the others. Bool reports 1 and is laid out as bits by the callers.
std::uint64_t laid_out_size(DataType element) {
    // A size of 0 means the type has no layout here. Letting it through would produce tiles of
    // zero bytes, so it becomes an error before a caller multiplies by it.
    const std::uint64_t size = element_size(element);
    if (size == 0) throw TsmError::element_type(element);
    return size;
}

// A shape without axes passes, and product then counts it as one element. A zero-length axis must
// be refused here, because product and tile_count both accept it.
void require_positive_cell(std::span<const std::int64_t> cell) {
    for (std::int64_t v : cell)
        if (v < 1)
            throw TsmError::message(fmt::format(
                "cells of shape {} cannot be tiled: every axis needs a length of at least 1", shape_text(cell)));
}

// Since this never returns, callers can dereference their optionals right after the check that
// leads here.
[[noreturn]] void too_large(std::span<const std::int64_t> cell, std::span<const std::int64_t> part,
                            std::uint64_t rows_per_tile, std::uint64_t row_count) {
    throw TsmError::message(fmt::format(
        "tiled layout of {} cells of shape {} in tiles of {} with {} rows per tile exceeds 64-bit sizes", row_count,
        shape_text(cell), shape_text(part), rows_per_tile));
}

// Gives nullopt both for a negative entry and for overflow, so callers report the two alike. An
// empty list gives 1, which makes a cell without axes one element.
std::optional<std::uint64_t> product(std::span<const std::int64_t> values) {
    std::uint64_t p = 1;
    for (std::int64_t v : values) {
        if (v < 0) return std::nullopt;
        auto next = checked_mul(p, static_cast<std::uint64_t>(v));
        if (!next) return std::nullopt;
        p = *next;
    }
    return p;
}

// Rounds up without forming a + b - 1, which could wrap for a large a: 9 over 4 gives 2 plus 1 for
// the remainder. The divisor must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The header's shape values are 4-byte fields.
void require_i32(std::span<const std::int64_t> values, std::string_view what, std::span<const std::int64_t> shown) {
    for (std::int64_t v : values)
        if (v < 0 || v > std::numeric_limits<std::int32_t>::max())
            throw TsmError::message(fmt::format("tiled header cannot hold the {} {}: values must lie in 0 .. {}",
                                                what, shape_text(shown), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The cell shape doubles as the tile's cell part, so a tile never splits a cell. The budget only
// decides the number of rows.
TileLayout tsm_layout(std::span<const std::int64_t> cell_shape, DataType element, std::uint64_t row_count) {
    const std::uint64_t size = laid_out_size(element);
    require_positive_cell(cell_shape);
    const auto elems = product(cell_shape);
    std::optional<std::uint64_t> cell_bytes;
    if (elems) cell_bytes = element == DataType::Bool ? std::optional(ceil_div(*elems, 8)) : checked_mul(*elems, size);
    if (!cell_bytes) too_large(cell_shape, cell_shape, 1, row_count);
    // A cell of 100000 bytes gives 524288 / 100000 = 5 rows per tile. A cell larger than the
    // budget gives 0, which is raised to 1, so such a tile exceeds the budget. A Bool cell counts
    // in whole bytes here: 3 elements count as 1 byte, giving 524288 rows.
    const std::uint64_t rows_per_tile = std::max<std::uint64_t>(1, default_tile_budget / std::max<std::uint64_t>(1, *cell_bytes));
    return tsm_layout_with_rows(cell_shape, cell_shape, element, row_count, rows_per_tile);
}

// For cells of {10, 7}, a part of {4, 7}, 25 rows and 10 rows per tile, a cell spans 3 x 1 tiles
// and the rows form 3 groups, so there are 9 tiles. Each has 4 x 7 x 10 = 280 elements, or 1120
// bytes at 4 bytes each. Tiles at the edges count at full size.
TileLayout tsm_layout_with_rows(std::span<const std::int64_t> cell_shape, std::span<const std::int64_t> tile_cell_part,
                                DataType element, std::uint64_t row_count, std::uint64_t rows_per_tile) {
    const std::uint64_t size = laid_out_size(element);
    require_positive_cell(cell_shape);
    for (std::int64_t v : tile_cell_part)
        if (v < 1) throw TsmError::bad_tile_shape(tile_cell_part, cell_shape);
    TileLayout l;
    l.rows_per_tile = std::max<std::uint64_t>(1, rows_per_tile);
    const std::size_t paired = std::min(cell_shape.size(), tile_cell_part.size());
    const auto per_cell = tile_count(cell_shape.first(paired), tile_cell_part.first(paired));
    // Zero rows still get one group, so the layout of an empty column has the tiles of its first
    // group rather than none.
    const std::uint64_t groups = std::max<std::uint64_t>(1, ceil_div(row_count, l.rows_per_tile));
    const auto n_tiles = checked_mul(per_cell, groups);
    const auto part = product(tile_cell_part);
    const auto tile_elems = part ? checked_mul(*part, l.rows_per_tile) : std::nullopt;
    // Bool elements are rounded to bytes once per tile, not per cell: 3 elements by 10 rows is 30
    // bits, hence 4 bytes.
    std::optional<std::uint64_t> tile_bytes;
    if (tile_elems)
        tile_bytes = element == DataType::Bool ? std::optional(ceil_div(*tile_elems, 8)) : checked_mul(*tile_elems, size);
    // The last product is tested and dropped on purpose: TileLayout::file_length multiplies the
    // same two values without a check and relies on this one.
    if (!n_tiles || !tile_bytes || !checked_mul(*n_tiles, *tile_bytes))
        too_large(cell_shape, tile_cell_part, l.rows_per_tile, row_count);
    l.n_tiles = *n_tiles;
    l.tile_bytes = *tile_bytes;
    return l;
}

// The request lists cell axes first and rows per tile after them. For a two-axis cell, {32}
// becomes part {32, 1} with 1 row, and {32, 32, 8} becomes part {32, 32} with 8 rows. Entries
// after the rows entry are ignored.
RequestedTile requested_tile_shape(std::span<const std::int64_t> cell_shape, std::span<const std::int64_t> requested) {
    if (requested.empty() || std::any_of(requested.begin(), requested.end(), [](std::int64_t v) { return v < 1; }))
        throw TsmError::bad_tile_shape(requested, cell_shape);
    RequestedTile t;
    const std::size_t n = cell_shape.size();
    t.cell_part.reserve(n);
    for (std::size_t k = 0; k < n; ++k) t.cell_part.push_back(k < requested.size() ? requested[k] : 1);
    t.rows_per_tile = requested.size() > n ? static_cast<std::uint64_t>(requested[n]) : 1;
    return t;
}

// Shape {10, 7} in tiles of {4, 3} gives 3 x 3 = 9. Axes that only one of the lists has are left
// out, and an extent of 0 makes the count 0.
std::uint64_t tile_count(std::span<const std::int64_t> shape, std::span<const std::int64_t> tile) {
    const std::size_t n = std::min(shape.size(), tile.size());
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < n; ++k) {
        if (shape[k] < 0 || tile[k] < 1) throw TsmError::bad_tile_shape(tile, shape);
        auto next = checked_mul(count, ceil_div(static_cast<std::uint64_t>(shape[k]), static_cast<std::uint64_t>(tile[k])));
        if (!next)
            throw TsmError::message(
                fmt::format("tiles of {} over shape {} exceed 64-bit counts", shape_text(tile), shape_text(shape)));
        count = *next;
    }
    return count;
}

namespace {

// A TiledShapeStMan header of rows none of which holds a cell: the file list
// names no file, the only hypercube is the unused first one, and the row map
// is empty.
std::vector<std::uint8_t> header_without_cells(const TsmHeaderSpec& spec, bool shape_kind) {
    if (!shape_kind)
        throw TsmError::message("only TiledShapeStMan headers can hold rows without cells");
    // The field written below is cell_ndim + 1, because the row axis counts too. The largest value
    // accepted is therefore 2147483646, which still fits a signed 32-bit field after the addition.
    if (spec.cell_ndim >= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw TsmError::message(fmt::format("tiled header cannot hold {} cell axes", spec.cell_ndim));
    Writer w(false);
    w.put_magic();
    w.put_object_start(spec.kind, 1);
    w.put_object_start("TiledStMan", spec.big_endian ? 1 : 2);
    if (!spec.big_endian) w.put_u8(0);
    w.put_u32(spec.seqnr);
    // The cast keeps the value because tsm_header refuses larger row counts before it calls this
    // function.
    w.put_u32(static_cast<std::uint32_t>(spec.row_count));
    w.put_u32(1);
    w.put_i32(data_type_code(spec.element));
    w.put_string(spec.hypercolumn_name);
    w.put_u32(0);
    w.put_i32(static_cast<std::int32_t>(spec.cell_ndim + 1));
    w.put_u32(1);  // one file slot, empty
    w.put_u8(0);
    w.put_u32(1);  // the unused first hypercube
    w.put_u32(1);
    put_empty_record(w);
    w.put_u8(0);
    w.put_i32(0);
    w.put_iposition({});
    w.put_iposition({});
    // The unused cube refers to no file, hence -1 in place of a file number.
    w.put_i32(-1);
    w.put_u32(0);
    w.put_object_end();  // TiledStMan
    w.put_iposition({});  // no default tile shape
    w.put_u32(0);
    put_block(w, {});
    put_block(w, {});
    put_block(w, {});
    w.put_object_end();  // kind
    return w.take();
}

}  // namespace

// Fields go out in the order that parse in tsm_stored_header.cpp reads them, so a change of order
// or width here has to be matched there. Every range check comes before the first write.
std::vector<std::uint8_t> tsm_header(const TsmHeaderSpec& spec) {
    const bool shape_kind = spec.kind == "TiledShapeStMan";
    if (!shape_kind && spec.kind != "TiledColumnStMan")
        throw TsmError::message(fmt::format("tiled headers are written for TiledColumnStMan and TiledShapeStMan, not {}",
                                            debug_quote(spec.kind)));
    if (spec.row_count > std::numeric_limits<std::uint32_t>::max())
        throw TsmError::message(fmt::format("tiled header cannot hold a row count of {}: at most {} rows",
                                            spec.row_count, std::numeric_limits<std::uint32_t>::max()));
    if (spec.hypercolumn_name.size() > std::numeric_limits<std::uint32_t>::max())
        throw TsmError::message("tiled header cannot hold a hypercolumn name of 4 GiB or more");
    if (spec.without_cells) return header_without_cells(spec, shape_kind);
    // Only the shape kind may leave trailing rows without a cell. With 10 rows and cube_rows 6,
    // the cube's last axis is 6, the row map ends at row 5, and rows 6 to 9 belong to no cube.
    const std::uint64_t in_cube = spec.cube_rows.value_or(spec.row_count);
    if (in_cube > spec.row_count || (in_cube != spec.row_count && !shape_kind))
        throw TsmError::message(fmt::format("a {} cube cannot hold {} of {} rows", spec.kind, in_cube, spec.row_count));
    const std::vector<std::int64_t>& part = spec.tile_cell_part ? *spec.tile_cell_part : spec.cell_shape;
    std::vector<std::int64_t> cube(spec.cell_shape);
    cube.push_back(static_cast<std::int64_t>(in_cube));
    std::vector<std::int64_t> tile(part);
    // Clamped to the largest signed value so that a huge row count cannot turn negative in the
    // conversion. require_i32 then rejects whatever exceeds the 4-byte field.
    tile.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(spec.layout.rows_per_tile, UINT64_MAX >> 1)));
    require_i32(cube, "cube shape", cube);
    require_i32(tile, "tile shape", tile);
    if (spec.default_tile_shape) require_i32(*spec.default_tile_shape, "default tile shape", *spec.default_tile_shape);
    const auto ndim = static_cast<std::int32_t>(cube.size());  // cell axes fit: each was checked above

    // The shape kind keeps slot 0 of both the file list and the cube list for an unused entry, so
    // its data sits in file 1 and cube 1. The column kind starts at 0.
    const std::int32_t file_seqnr = shape_kind ? 1 : 0;
    // A length of 4294967296 bytes or more needs a version 2 file entry, whose length takes 8
    // bytes. Version and width must change together, since readers choose the width by the
    // version.
    const bool wide_length = spec.tile_file_length > std::numeric_limits<std::uint32_t>::max();

    Writer w(false);
    w.put_magic();
    w.put_object_start(spec.kind, 1);
    if (!shape_kind) w.put_iposition({});
    // Version 1 has no byte-order flag and is used for big-endian data. Version 2 adds the flag
    // byte, written as 0 for little-endian data.
    w.put_object_start("TiledStMan", spec.big_endian ? 1 : 2);
    if (!spec.big_endian) w.put_u8(0);
    w.put_u32(spec.seqnr);
    w.put_u32(static_cast<std::uint32_t>(spec.row_count));
    w.put_u32(1);
    w.put_i32(data_type_code(spec.element));
    w.put_string(spec.hypercolumn_name);
    w.put_u32(0);
    w.put_i32(ndim);

    w.put_u32(shape_kind ? 2 : 1);
    if (shape_kind) w.put_u8(0);
    w.put_u8(1);
    w.put_u32(wide_length ? 2 : 1);
    w.put_u32(static_cast<std::uint32_t>(file_seqnr));
    if (wide_length) w.put_u64(spec.tile_file_length);
    else w.put_u32(static_cast<std::uint32_t>(spec.tile_file_length));

    w.put_u32(shape_kind ? 2 : 1);
    if (shape_kind) {
        w.put_u32(1);
        put_empty_record(w);
        w.put_u8(0);
        w.put_i32(0);
        w.put_iposition({});
        w.put_iposition({});
        w.put_i32(-1);
        w.put_u32(0);
    }
    w.put_u32(1);
    put_empty_record(w);
    w.put_u8(1);
    w.put_i32(ndim);
    w.put_iposition(cube);
    w.put_iposition(tile);
    w.put_i32(file_seqnr);
    w.put_u32(0);
    w.put_object_end();  // TiledStMan

    if (shape_kind) {
        // Without a proposal of its own, the header proposes the data cube's tile shape, whose
        // last entry is the rows per tile.
        w.put_iposition(spec.default_tile_shape ? *spec.default_tile_shape : tile);
        if (in_cube == 0) {
            w.put_u32(0);
            put_block(w, {});
            put_block(w, {});
            put_block(w, {});
        } else {
            // Rows past the last interval are in no cube: they hold no cell.
            const auto last = static_cast<std::uint32_t>(in_cube - 1);
            const std::uint32_t one = 1;
            // One interval covers the whole cube: its last row, its cube number 1 and its last
            // position in that cube. For 6 rows the blocks hold 5, 1 and 5.
            w.put_u32(1);
            put_block(w, {&last, 1});
            put_block(w, {&one, 1});
            put_block(w, {&last, 1});
        }
    }
    w.put_object_end();  // kind
    return w.take();
}

// For types other than Bool, the bytes follow the type held in the data, and `element` only has to
// be one that can be laid out. Bool needs a vector<bool>, which is packed to bits and involves no
// byte order.
std::vector<std::uint8_t> tsm_encode_cell(bool big_endian, DataType element, const ArrayData& data) {
    if (element == DataType::Bool) {
        const auto* bits = std::get_if<std::vector<bool>>(&data);
        if (!bits) throw TsmError::element_type(DataType::Bool);
        return packed_bits(*bits);
    }
    // Called only for its exception; the size is not needed.
    laid_out_size(element);
    const bool little = !big_endian;
    return std::visit(
        [&](const auto& v) -> std::vector<std::uint8_t> {
            using T = typename std::decay_t<decltype(v)>::value_type;
            std::vector<std::uint8_t> out;
            if constexpr (std::is_same_v<T, std::string>) {
                throw TsmError::element_type(element);
            } else if constexpr (std::is_same_v<T, bool>) {
                out = packed_bits(v);
            } else {
                // One copy into a fresh buffer, without zero-filling it first.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
                reserve_large(out, v.size() * sizeof(T));
                out.assign(bytes, bytes + v.size() * sizeof(T));
                if constexpr (sizeof(T) > 1) {
                    // A complex value is swapped as two separate parts. Reversing all 8 bytes of a
                    // Complex at once would also exchange its real and imaginary halves.
                    const std::size_t width = std::is_same_v<T, Complex> ? 4 : std::is_same_v<T, DComplex> ? 8 : sizeof(T);
                    if (little != host_little_endian) swap_elements(out.data(), out.size() / width, width);
                }
            }
            return out;
        },
        data);
}

// The range is checked in bits before anything is written: a 2-byte buffer takes 6 elements at bit
// 10, ending at 16, but not 7. Bits already set in the buffer stay set, so neighbouring cells that
// share a byte do not erase each other.
void or_bits_at(std::span<std::uint8_t> dst, std::span<const std::uint8_t> bools, std::uint64_t dst_bit) {
    const auto end = checked_add(dst_bit, static_cast<std::uint64_t>(bools.size()));
    if (!end || *end > static_cast<std::uint64_t>(dst.size()) * 8)
        throw TsmError::message("tiled bit transfer outside its buffer (destination)");
    // Packed a block at a time into a small buffer, then ORed in.
    std::uint8_t block[64] = {};
    // Each round handles up to 512 elements, the number of bits in the 64-byte block.
    for (std::size_t i = 0; i < bools.size(); i += 8 * sizeof block) {
        const std::size_t n = std::min(bools.size() - i, 8 * sizeof block);
        pack_bools(bools.data() + i, n, block, 0);
        or_bits(block, 0, dst.data(), dst_bit + i, n);
    }
}

GrownHeader tsm_grown_header(const std::string& kind, bool big_endian, std::uint32_t seqnr,
                             const std::string& hypercolumn_name, DataType element,
                             std::span<const std::int64_t> cell_shape, std::uint64_t row_count,
                             const std::optional<std::vector<std::int64_t>>& stored_tile_shape) {
    TsmHeaderSpec spec;
    spec.kind = kind;
    spec.hypercolumn_name = hypercolumn_name;
    spec.cell_shape.assign(cell_shape.begin(), cell_shape.end());
    spec.row_count = row_count;
    spec.seqnr = seqnr;
    spec.element = element;
    spec.big_endian = big_endian;
    if (stored_tile_shape) {
        RequestedTile req = requested_tile_shape(cell_shape, *stored_tile_shape);
        // The layout reads req.cell_part, so it has to be made before the next line moves that
        // vector away.
        spec.layout = tsm_layout_with_rows(cell_shape, req.cell_part, element, row_count, req.rows_per_tile);
        spec.tile_cell_part = std::move(req.cell_part);
        spec.default_tile_shape = stored_tile_shape;
    } else {
        spec.layout = tsm_layout(cell_shape, element, row_count);
    }
    // tsm_header writes this length as given and does not derive it from the layout, so it must be
    // set before the call.
    spec.tile_file_length = spec.layout.file_length();
    GrownHeader g;
    g.header = tsm_header(spec);
    g.shape_kind = kind == "TiledShapeStMan";
    g.tile_file_length = spec.tile_file_length;
    return g;
}

// Accepts only headers whose files, cubes and row map agree with what tsm_header writes for a cube
// that holds every row. Anything else gives nullopt, not an error.
std::optional<std::vector<std::int64_t>> stored_vornakel_tile(const TsmHeader& h) {
    std::size_t data_cube;
    std::uint32_t file_seqnr;
    if (h.kind == "TiledColumnStMan") {
        data_cube = 0;
        file_seqnr = 0;
    } else if (h.kind == "TiledShapeStMan") {
        data_cube = 1;
        file_seqnr = 1;
    } else {
        return std::nullopt;
    }
    if (h.data_types.size() != 1 || h.files.size() != 1 || h.files[0].seqnr != file_seqnr) return std::nullopt;
    if (h.cubes.size() != data_cube + 1) return std::nullopt;
    const TsmCube& c = h.cubes[data_cube];
    if (c.ndim == 0 || static_cast<std::size_t>(c.ndim) != c.cube_shape.size() || c.cube_shape.size() != c.tile_shape.size())
        return std::nullopt;
    if (std::any_of(c.cube_shape.begin(), c.cube_shape.end(), [](std::int64_t v) { return v < 0; }) ||
        std::any_of(c.tile_shape.begin(), c.tile_shape.end(), [](std::int64_t v) { return v < 1; }))
        return std::nullopt;
    if (c.file_seqnr != static_cast<std::int32_t>(file_seqnr) || c.offset != 0) return std::nullopt;
    if (h.kind == "TiledShapeStMan") {
        const bool empty = h.nrrow == 0 && h.row_map.empty();
        // The single interval must end at the last row. A header with 10 rows and a cube of 6 has
        // row map 5 instead of 9 and is not recognised. Testing nrrow > 0 first keeps nrrow - 1
        // from wrapping.
        const bool one = h.nrrow > 0 && h.row_map.size() == 1 && h.cube_map.size() == 1 && h.pos_map.size() == 1 &&
                         h.row_map[0] == h.nrrow - 1 && h.cube_map[0] == 1 && h.pos_map[0] == h.nrrow - 1;
        if (!empty && !one) return std::nullopt;
        const auto& d = h.default_tile_shape;
        // With a cube tile of {32, 32, 1} and a proposal of {32, 32}, the proposal is returned.
        // requested_tile_shape reads both as one row per tile, but only the shorter form lets
        // tsm_grown_header write the same proposal again.
        if (d.size() + 1 == c.tile_shape.size() && c.tile_shape.back() == 1 &&
            std::equal(d.begin(), d.end(), c.tile_shape.begin()))
            return d;
    }
    return c.tile_shape;
}

}  // namespace vornakel::tsm
