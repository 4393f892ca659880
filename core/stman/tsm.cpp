/*
 * Reads tiled column data: it parses the header file into cubes and row maps, maps a row to a
 * position in a cube, and turns that position into byte ranges of a tile file. Opening derives one
 * geometry per cube, and later calls lean on the products checked there, so some of their
 * arithmetic is plain. A cell with the same extents as its tile is one contiguous stretch; other
 * cells are cut into runs. From there a cell leaves as a location, as raw bytes in file order, as
 * a box of such bytes, or decoded into host order.
 */
#include "core/stman/tsm.hpp"

#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>


#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/streaming.hpp"
#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

namespace vornakel {

// ---------------------------------------------------------------- errors

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Only the text of the inner error survives the wrapping; its own kind and fields do not.
TsmError TsmError::aips_io(const AipsIoError& inner) { return TsmError(Kind::AipsIo, inner.message()); }

TsmError TsmError::io(const Error& inner) { return TsmError(Kind::Io, inner.message()); }

TsmError TsmError::file_io(const std::filesystem::path& path, int err) {
    return TsmError(Kind::FileIo, fmt::format("{}: {}", path.string(), os_error_text(err)));
}

TsmError TsmError::file_io(const FileIoError& inner) { return TsmError(Kind::FileIo, inner.message()); }

TsmError TsmError::unexpected_type(std::string_view found, std::string_view expected) {
    return TsmError(Kind::UnexpectedType,
                    fmt::format("unexpected object type {}, expected {}", debug_quote(found), debug_quote(expected)));
}

TsmError TsmError::row_outside(std::uint64_t row, std::uint64_t nrrow) {
    return TsmError(Kind::RowOutside, fmt::format("row {} outside the {} rows of the tiled data", row, nrrow));
}

TsmError TsmError::bad_geometry(std::span<const std::int64_t> cube, std::span<const std::int64_t> tile) {
    return TsmError(Kind::BadGeometry,
                    fmt::format("invalid hypercube geometry (cube {}, tile {})", shape_text(cube), shape_text(tile)));
}

TsmError TsmError::bad_tile_shape(std::span<const std::int64_t> requested, std::span<const std::int64_t> cell) {
    return TsmError(Kind::BadTileShape,
                    fmt::format("unsupported tile shape {} for cells of shape {}: tiles need the cell's "
                                "dimensionality with a positive row count and positive dimensions",
                                shape_text(requested), shape_text(cell)));
}

TsmError TsmError::element_type(DataType type) {
    return TsmError(Kind::ElementType, fmt::format("unsupported tiled element type {}", data_type_name(type)));
}

TsmError TsmError::bad_data_type(const RecordError& inner) { return TsmError(Kind::BadDataType, inner.what()); }

TsmError TsmError::message(std::string text) { return TsmError(Kind::Message, std::move(text)); }

namespace tsm {

// ---------------------------------------------------------------- element sizes

std::uint64_t element_size(DataType t) noexcept { return fixed_element_bytes(t); }

// Counted in bits because Bool elements are packed in tiles, eight to a byte. A result of 0 marks
// a type without a fixed size, which cell_place refuses before it multiplies.
std::uint64_t element_bits(DataType t) noexcept { return fixed_element_bits(t); }

// ---------------------------------------------------------------- header

namespace {

// Headers of version 3 and later keep these counts in 8 bytes, older ones in 4. Reading the wrong
// width would shift every field after it.
std::uint64_t read_count(Reader& r, bool wide) { return wide ? r.read_u64() : r.read_u32(); }

// A count of items of at least `min_bytes` each that the rest of the stream
// cannot hold is short data, reported before anything is reserved for it.
void require_room(const Reader& r, std::uint64_t count, std::uint64_t min_bytes) {
    // Dividing the room avoids a product that could wrap for a 64-bit count. With 10 bytes left
    // and items of 4 bytes, a count of 2 passes and 3 throws. min_bytes must not be 0.
    if (count > r.remaining() / min_bytes) {
        const auto needed = checked_mul(count, min_bytes).value_or(UINT64_MAX);
        throw AipsIoError::truncated(needed, r.pos(), r.len());
    }
}

// Keeps the first n values but reads all that are stored, so the reader ends up past the block
// whatever n is. A block shorter than n gives fewer entries without an error; parse_header_impl
// compares the sizes of its three blocks afterwards.
std::vector<std::uint32_t> read_block_impl(Reader& r, std::uint64_t n) {
    const ObjectHeader b = r.read_object_start(false);
    if (b.type_name != "Block") throw TsmError::unexpected_type(b.type_name, "Block");
    const std::uint32_t count = r.read_u32();
    require_room(r, count, 4);
    std::vector<std::uint32_t> out;
    const std::uint64_t keep = std::min<std::uint64_t>(n, count);
    out.reserve(static_cast<std::size_t>(keep));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = r.read_u32();
        if (i < keep) out.push_back(v);
    }
    return out;
}

TsmCube read_cube(Reader& r) {
    TsmCube c;
    const std::uint32_t version = r.read_u32();
    // The cube's record (its coordinate values) is skipped by its stored length.
    const std::size_t at = r.pos();
    const ObjectHeader rec = r.read_object_start(false);
    // The stored length includes the record's own framing, 12 fixed bytes plus the type name,
    // which has already been read. For a name of 6 characters the framing is 18, so a length of 50
    // leaves 32 bytes to skip, and a length below 18 would make the subtraction wrap.
    const std::uint64_t framing = 12 + static_cast<std::uint64_t>(rec.type_name.size());
    if (rec.length < framing)
        throw TsmError::message(fmt::format("corrupt tiled header: hypercube record at offset {} has length {}, "
                                            "shorter than its own framing of {} bytes",
                                            at, rec.length, framing));
    r.skip(rec.length - framing);
    // Only the lowest bit of the flag byte carries the value.
    c.extensible = (r.read_u8() & 1) != 0;
    c.ndim = r.read_i32();
    c.cube_shape = r.read_iposition();
    c.tile_shape = r.read_iposition();
    c.file_seqnr = r.read_i32();
    // The cube's own version word, not the header's, decides the width of the offset.
    c.offset = version == 1 ? r.read_u32() : r.read_u64();
    return c;
}

// The fields have no tags, so they must be read in exactly this order, and each version test below
// decides how many bytes are taken. Stream errors leave here as AipsIoError; parse_header turns
// them into TsmError.
TsmHeader parse_header_impl(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    TsmHeader h;
    const ObjectHeader kind = r.read_object_start(true);
    if (kind.type_name != "TiledColumnStMan" && kind.type_name != "TiledShapeStMan" &&
        kind.type_name != "TiledCellStMan")
        throw TsmError::unexpected_type(kind.type_name, "TiledColumnStMan");
    h.kind = kind.type_name;
    // The shape kind keeps its default tile shape after the cubes, the other two kinds right here
    // ahead of the base object.
    if (!h.is_shape_kind()) h.default_tile_shape = r.read_iposition();

    const ObjectHeader base = r.read_object_start(false);
    if (base.type_name != "TiledStMan") throw TsmError::unexpected_type(base.type_name, "TiledStMan");
    h.version = base.version;
    const bool wide = h.version >= 3;
    if (h.version >= 2) r.read_u8();  // data byte order: the table's own flag decides
    h.seqnr = r.read_u32();
    h.nrrow = read_count(r, wide);
    const std::uint32_t ncolumns = r.read_u32();
    require_room(r, ncolumns, 4);
    h.data_types.reserve(ncolumns);
    for (std::uint32_t i = 0; i < ncolumns; ++i) {
        const std::int32_t code = r.read_i32();
        try {
            h.data_types.push_back(data_type_from_i32(code));
        } catch (const RecordError& e) {
            // Rewrapped here because parse_header converts AipsIoError only; a RecordError would
            // otherwise pass through it under its own type.
            throw TsmError::bad_data_type(e);
        }
    }
    h.hypercolumn_name = r.read_string();
    h.max_cache_size = r.read_u32();
    h.nrdim = r.read_i32();

    const std::uint64_t nfiles = read_count(r, wide);
    require_room(r, nfiles, 1);
    for (std::uint64_t i = 0; i < nfiles; ++i) {
        // Each slot begins with a flag byte, which is why one byte per slot is the least room
        // asked for above. A slot with the bit clear has nothing after the flag and leaves no
        // entry, so an index into h.files is not a slot number; a file is known by its seqnr.
        if ((r.read_u8() & 1) == 0) continue;
        TsmTileFile f;
        const std::uint32_t version = r.read_u32();
        f.seqnr = r.read_u32();
        f.length = version < 2 ? r.read_u32() : r.read_u64();
        h.files.push_back(f);
    }

    const std::uint64_t ncubes = read_count(r, wide);
    // A cube entry takes well over 64 bytes (two IPosition objects alone take 50).
    require_room(r, ncubes, 64);
    h.cubes.reserve(static_cast<std::size_t>(ncubes));
    for (std::uint64_t i = 0; i < ncubes; ++i) h.cubes.push_back(read_cube(r));

    if (h.is_shape_kind()) {
        h.default_tile_shape = r.read_iposition();
        // The stored blocks may be longer than the part in use, so this count limits how many
        // entries of each are kept.
        const std::uint32_t n_used = r.read_u32();
        h.row_map = read_block_impl(r, n_used);
        h.cube_map = read_block_impl(r, n_used);
        h.pos_map = read_block_impl(r, n_used);
        // Equal sizes let find_cube search the row map alone and use the index it finds in the
        // other two maps without a further check.
        if (h.row_map.size() != h.cube_map.size() || h.row_map.size() != h.pos_map.size())
            throw TsmError::message(fmt::format(
                "corrupt tiled header: the row map, cube map and position map hold {}, {} and {} entries",
                h.row_map.size(), h.cube_map.size(), h.pos_map.size()));
    }
    return h;
}

}  // namespace


std::vector<std::uint32_t> read_block(Reader& r, std::uint64_t n) {
    try {
        return read_block_impl(r, n);
    } catch (const AipsIoError& e) {
        throw TsmError::aips_io(e);
    }
}

// Runs the parser with stream errors turned into TsmError; those the parser raises as TsmError
// itself pass through unchanged.
TsmHeader parse_header(std::span<const std::uint8_t> bytes) {
    try {
        return parse_header_impl(bytes);
    } catch (const AipsIoError& e) {
        throw TsmError::aips_io(e);
    }
}

// ---------------------------------------------------------------- tile runs

namespace {

// Steps an index over axes from..n-1 of extents `ext`, the first fastest;
// false when it ran past the last position (it is back at zero then).
template <class Index, class Extents>
bool step_index(Index& pos, const Extents& ext, std::size_t from, std::size_t n) noexcept {
    // With extents {2, 3} and from 0, {1, 0} carries over to {0, 1}, while {1, 2} returns to {0,
    // 0} and gives false. When from is n or more the loop does not run and the answer is false,
    // which is how a cell of one axis ends after its single row.
    for (std::size_t k = from; k < n; ++k) {
        if (++pos[k] < ext[k]) return true;
        pos[k] = 0;
    }
    return false;
}

// Hands the runs of a cell of shape `cell` cut by tiles of shape `tile` to
// `emit` one by one, in tile order and within a tile in order of position
// (so in file order), each the longest stretch contiguous in both the tile
// and the cell. The shapes have been checked: equal lengths, extents >= 0,
// tile lengths >= 1.
template <class Emit>
void for_each_run(std::span<const std::int64_t> cell, std::span<const std::int64_t> tile, Emit&& emit) {
    const std::size_t n = cell.size();
    // A cell without axes is a single element, so it yields one run of length 1 in tile 0.
    if (n == 0) {
        emit(TileRun{0, 0, 0, 1});
        return;
    }
    std::vector<std::uint64_t> c(n), t(n), ntiles(n), cstride(n), tstride(n);
    std::uint64_t total = 1, cs = 1, ts = 1;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k) {
        c[k] = static_cast<std::uint64_t>(cell[k]);
        t[k] = static_cast<std::uint64_t>(tile[k]);
        // Rounds up without forming a sum that could overflow: 5 elements in tiles of 2 make 2 + 1
        // = 3 tiles.
        ntiles[k] = c[k] / t[k] + (c[k] % t[k] != 0);
        cstride[k] = cs;
        tstride[k] = ts;
        auto tot = checked_mul(total, ntiles[k]);
        auto ncs = checked_mul(cs, c[k]);
        auto nts = checked_mul(ts, t[k]);
        // An overflow is only noted here, and the products go on from 0 until the loop ends. The
        // throw after the loop comes before any of these numbers is used.
        if (!tot || !ncs || !nts) ok = false;
        total = tot.value_or(0);
        cs = ncs.value_or(0);
        ts = nts.value_or(0);
    }
    if (!ok)
        throw TsmError::message(fmt::format("tiles of shape {} over cells of shape {} exceed 64-bit sizes",
                                            shape_text(tile), shape_text(cell)));
    std::vector<std::uint64_t> coord(n, 0), ext(n), pos(n, 0);
    std::optional<TileRun> last;
    for (std::uint64_t ti = 0; ti < total; ++ti) {
        // Clips a tile at the edge of the cell: for 5 elements in tiles of 2, the tile at
        // coordinate 2 has min(2, 5 - 4) = 1 element. Its strides stay those of a full tile, since
        // edge tiles are stored at full size.
        for (std::size_t k = 0; k < n; ++k) ext[k] = std::min(t[k], c[k] - coord[k] * t[k]);
        std::fill(pos.begin(), pos.end(), 0);
        for (;;) {
            // Axis 0 has stride 1 and pos[0] stays 0, because a whole row along it is taken at
            // once; only the tile's own start along that axis counts.
            std::uint64_t in_tile = 0, in_cell = coord[0] * t[0];
            for (std::size_t k = 1; k < n; ++k) {
                in_tile += pos[k] * tstride[k];
                in_cell += (pos[k] + coord[k] * t[k]) * cstride[k];
            }
            // A row joins the pending run only if it follows on in the tile and in the cell. A
            // cell {4, 4} in tiles {4, 2} gives rows at 0 and 4 on both sides, so each tile is one
            // run of 8. In tiles {2, 2} the rows are at 0 and 2 in the tile but 0 and 4 in the
            // cell, so they stay two runs of 2. Runs never cross a tile border, even where the
            // next tile would continue them.
            if (last && last->tile == ti && last->offset_in_tile + last->length == in_tile &&
                last->offset_in_cell + last->length == in_cell) {
                last->length += ext[0];
            } else {
                if (last) emit(*last);
                last = TileRun{ti, in_tile, in_cell, ext[0]};
            }
            if (!step_index(pos, ext, 1, n)) break;
        }
        step_index(coord, ntiles, 0, n);
    }
    // The latest run is held back until the next row shows whether it grows, so the final one is
    // still pending here. With an extent of 0 there were no tiles and nothing is handed out.
    if (last) emit(*last);
}

}  // namespace

// Checks the preconditions of for_each_run before collecting its runs. An extent of 0 is accepted
// and gives an empty list; a tile length of 0 is refused, since the walk divides by it.
std::vector<TileRun> tile_runs(std::span<const std::int64_t> cell, std::span<const std::int64_t> tile) {
    const std::size_t n = cell.size();
    if (tile.size() != n) throw TsmError::bad_geometry(cell, tile);
    for (std::size_t k = 0; k < n; ++k)
        if (cell[k] < 0 || tile[k] < 1) throw TsmError::bad_geometry(cell, tile);
    std::vector<TileRun> runs;
    for_each_run(cell, tile, [&](const TileRun& run) { runs.push_back(run); });
    return runs;
}

// ---------------------------------------------------------------- bits and decoding

namespace {

[[noreturn]] void bits_out_of_range(std::string_view what) {
    throw TsmError::message(fmt::format("tiled bit transfer outside its buffer ({})", what));
}

// first_bit + count bits must lie inside `size` bytes.
bool bits_inside(std::uint64_t first_bit, std::uint64_t count, std::size_t size) {
    // Both the end and the capacity are formed with overflow checks, so a huge first_bit cannot
    // wrap round to a small end and pass.
    const auto end = checked_add(first_bit, count);
    const auto cap = checked_mul<std::uint64_t>(size, 8);
    return end && cap && *end <= *cap;
}

}  // namespace

void decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t first_bit, std::vector<bool>& out,
                      std::size_t out_pos, std::uint64_t count) {
    if (!bits_inside(first_bit, count, bytes.size())) bits_out_of_range("source");
    // The position is tested first so that the subtraction cannot wrap. Both tests come before the
    // transfer because bits_into_vector gets a bare pointer for the source and no size.
    if (out_pos > out.size() || count > out.size() - out_pos) bits_out_of_range("destination");
    bits_into_vector(bytes.data(), first_bit, count, out, out_pos);
}

void decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t first_bit, std::span<std::uint8_t> out,
                      std::uint64_t count) {
    if (!bits_inside(first_bit, count, bytes.size())) bits_out_of_range("source");
    // This overload has one output byte per element, so count is compared with the byte length of
    // out directly.
    if (count > out.size()) bits_out_of_range("destination");
    unpack_bits(bytes.data(), first_bit, count, out.data());
}

// Bits are merged by OR, so the target range must hold zeros beforehand: a bit already set there
// stays set. In return, runs that share a byte can be put in one after another without disturbing
// each other.
void or_bits_from(std::span<std::uint8_t> dst, std::uint64_t dst_bit, std::span<const std::uint8_t> src,
                  std::uint64_t src_bit, std::uint64_t count) {
    if (!bits_inside(src_bit, count, src.size())) bits_out_of_range("source");
    if (!bits_inside(dst_bit, count, dst.size())) bits_out_of_range("destination");
    or_bits(src.data(), src_bit, dst.data(), dst_bit, count);
}

void or_bytes_at(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint64_t dst_bit) {
    const std::uint64_t db = dst_bit >> 3;
    if (db > dst.size() || src.size() > dst.size() - db) bits_out_of_range("destination");
    // The last source byte may reach past `dst` by the shift, as long as
    // the bits that would land there are 0.
    const std::uint64_t bits = std::uint64_t{src.size()} * 8;
    const std::uint64_t room = std::uint64_t{dst.size()} * 8 - dst_bit;
    const std::uint64_t kept = std::min(bits, room);
    // Two source bytes at bit 3 of a two-byte target have 16 bits for 13 places, so the top 3 bits
    // of the last byte, src.back() >> 5, must be 0. The size check above limits the excess to 7
    // bits, so only the last byte can be affected; an empty source never reaches back().
    if (kept < bits && (src.back() >> (8 - (bits - kept))) != 0) bits_out_of_range("destination");
    or_bits(src.data(), 0, dst.data(), dst_bit, kept);
}

namespace {

// The width is the unit of byte swapping, not the size of T: a Complex takes 8 bytes but is
// swapped as two 4-byte parts. The caller has already checked that count elements are present in
// bytes.
template <class T>
std::vector<T> decode_plain(std::span<const std::uint8_t> bytes, std::uint64_t count, std::size_t width,
                            bool big_endian) {
    std::vector<T> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    // Copied rather than read through a cast pointer, because the bytes of a tile need not be
    // aligned for T.
    std::memcpy(out.data(), bytes.data(), static_cast<std::size_t>(count) * sizeof(T));
    // The two flags are equal exactly when the orders differ: big-endian data on a little-endian
    // host, or little-endian data on a big-endian one.
    if (big_endian == host_little_endian && width > 1)
        swap_elements(out.data(), static_cast<std::size_t>(count) * sizeof(T) / width, width);
    return out;
}

}  // namespace

// Decodes count elements from the front of bytes into a vector in host order. Input longer than
// needed is accepted and its rest ignored; shorter input is reported as truncated before any
// vector is made.
ArrayData decode_tile_data(std::span<const std::uint8_t> bytes, DataType element, std::uint64_t count,
                           bool big_endian) {
    if (element == DataType::Bool) {
        // Ten Bools need 10 / 8 + 1 = 2 bytes; the division form cannot overflow as adding 7 first
        // could.
        const std::uint64_t needed = count / 8 + (count % 8 != 0);
        if (needed > bytes.size()) throw TsmError::aips_io(AipsIoError::truncated(needed, 0, bytes.size()));
        std::vector<bool> out(static_cast<std::size_t>(count));
        decode_bits_into(bytes, 0, out, 0, count);
        return out;
    }
    const std::uint64_t size = element_size(element);
    if (size == 0) throw TsmError::element_type(element);
    const auto needed = checked_mul(count, size);
    if (!needed || *needed > bytes.size())
        throw TsmError::aips_io(AipsIoError::truncated(needed.value_or(UINT64_MAX), 0, bytes.size()));
    switch (element) {
        case DataType::Char:
        // Char data comes back in the unsigned vector too, so the alternative held does not tell
        // the two types apart.
        case DataType::UChar: return decode_plain<std::uint8_t>(bytes, count, 1, big_endian);
        case DataType::Short: return decode_plain<std::int16_t>(bytes, count, 2, big_endian);
        case DataType::UShort: return decode_plain<std::uint16_t>(bytes, count, 2, big_endian);
        case DataType::Int: return decode_plain<std::int32_t>(bytes, count, 4, big_endian);
        case DataType::UInt: return decode_plain<std::uint32_t>(bytes, count, 4, big_endian);
        case DataType::Float: return decode_plain<float>(bytes, count, 4, big_endian);
        case DataType::Double: return decode_plain<double>(bytes, count, 8, big_endian);
        case DataType::Int64: return decode_plain<std::int64_t>(bytes, count, 8, big_endian);
        case DataType::Complex: return decode_plain<Complex>(bytes, count, 4, big_endian);
        case DataType::DComplex: return decode_plain<DComplex>(bytes, count, 8, big_endian);
        default: throw TsmError::element_type(element);
    }
}

}  // namespace tsm

// ---------------------------------------------------------------- TiledCell

void TiledCell::gather_bytes(std::vector<std::uint8_t>& out) const {
    const auto total = checked_mul(elements, element_size);
    if (!total) throw TsmError::message("tiled cell size exceeds 64 bits");
    out.assign(static_cast<std::size_t>(*total), 0);
    gather_bytes_into(out);
}

// Copies the runs to their places in the cell without changing the byte order; decode_tile_data
// does that afterwards. It fills only what the runs cover, and gather_bytes therefore zeroes its
// buffer first.
void TiledCell::gather_bytes_into(std::span<std::uint8_t> out) const {
    const std::uint64_t size = element_size;
    for (const TileRun& run : runs) {
        // The place was checked when the cell was placed; the checks here keep a
        // hand-built cell from reaching outside either buffer.
        const auto src = checked_add(start, checked_mul(tile_bytes, run.tile).value_or(UINT64_MAX));
        const auto src_off = src ? checked_add(*src, size * (row_offset + run.offset_in_tile)) : std::nullopt;
        const std::uint64_t len = size * run.length;
        const std::uint64_t dst_off = size * run.offset_in_cell;
        // In each pair of tests the offset is compared first, so the subtraction after it cannot
        // wrap. An overflow in the tile product became UINT64_MAX above, which either fails the
        // next addition or lies past the data, and so ends here too.
        if (!src_off || *src_off > data.size() || len > data.size() - *src_off || dst_off > out.size() ||
            len > out.size() - dst_off)
            throw TsmError::message("tiled cell run outside its tile data or output buffer");
        std::memcpy(out.data() + dst_off, data.data() + *src_off, static_cast<std::size_t>(len));
    }
}

// Packs the cell's Bools so that element i is bit i % 8 of byte i / 8, whatever the bit position
// in the tile. The buffer is zeroed first because the runs are merged into it by OR.
void TiledCell::gather_bits(std::vector<std::uint8_t>& out) const {
    out.assign(static_cast<std::size_t>(elements / 8 + (elements % 8 != 0)), 0);
    for (const TileRun& run : runs) {
        const std::uint64_t u = row_offset + run.offset_in_tile;
        const auto at = checked_add(start, checked_mul(tile_bytes, run.tile).value_or(UINT64_MAX));
        const auto byte = at ? checked_add(*at, u / 8) : std::nullopt;
        if (!byte || *byte > data.size()) throw TsmError::message("tiled cell run outside its tile data");
        // The source starts at the byte that holds the first bit, with the rest as a shift:
        // element 19 of the tile is byte 2, bit 3.
        tsm::or_bits_from(out, run.offset_in_cell, data.subspan(static_cast<std::size_t>(*byte)), u % 8,
                          run.length);
    }
}

// Gives the position just past the cell's last byte in the tile file, or 0 for a cell without
// runs. Runs are in file order, so the last one suffices. For Bools at u = 19 and length 10, the
// run starts at byte 2 and takes (10 + 3 + 7) / 8 = 2 bytes, so the end is 4 bytes into the tile.
// The sums are unchecked and count on a cell that cell_place has bounded.
std::uint64_t TiledCell::end() const noexcept {
    if (runs.empty()) return 0;
    const TileRun& last = runs.back();
    const std::uint64_t u = row_offset + last.offset_in_tile;
    if (is_bool) return start + tile_bytes * last.tile + u / 8 + (last.length + u % 8 + 7) / 8;
    return start + tile_bytes * last.tile + element_size * u + element_size * last.length;
}

// ---------------------------------------------------------------- TsmFile

struct CubeGeom::LazyRuns {
    std::once_flag once;
    // Own copies of the shapes, so the runs can be derived later without reaching back to the
    // header's cube.
    std::vector<std::int64_t> cell, tile;
    std::vector<TileRun> runs;
};

// The runs are made on first use, and call_once lets several threads ask at the same time while
// one derives them and the others wait. If the derivation throws, the flag stays unset and the
// next call tries again. Copies of a geometry share the same list. A cube without lazy runs
// answers an empty list.
const std::vector<TileRun>& CubeGeom::runs() const {
    static const std::vector<TileRun> none;
    if (!lazy_runs) return none;
    LazyRuns& lazy = *lazy_runs;
    std::call_once(lazy.once, [&lazy] { lazy.runs = tsm::tile_runs(lazy.cell, lazy.tile); });
    return lazy.runs;
}

namespace {

// Geometry of one cube; `file_len` is the length of its mapped tile file (0
// without one) and `min_bits` the smallest element size the header's columns
// use, the lower bound of what the cube's tiles occupy.
CubeGeom derive_geom(const TsmCube& cube, bool cell_kind, bool has_file, std::size_t file_index,
                     std::uint64_t file_len, std::uint64_t min_bits) {
    // An early return below leaves usable unset. Opening still succeeds then, and the trouble
    // shows only when a row of that cube is asked for: cell_place throws, while read_cell_into and
    // box_plan decline.
    CubeGeom g;
    g.has_file = has_file;
    g.file_index = file_index;
    const auto ndim = static_cast<std::size_t>(std::max<std::int32_t>(cube.ndim, 0));
    if (cube.ndim <= 0 || cube.cube_shape.size() != ndim || cube.tile_shape.size() != ndim) return g;
    // In the cell kind every axis belongs to the cell; in the others the last axis counts rows. A
    // cube {5, 10, 100} in tiles {4, 5, 8} then has 50 elements per cell, 20 per cell part, 160
    // per tile, 2 x 2 = 4 tiles per cell and 4 x 13 = 52 tiles in all.
    const std::size_t n = cell_kind ? ndim : ndim - 1;
    std::uint64_t cell_elems = 1, part_elems = 1, tile_elems = 1, tiles_per_cell = 1, cube_tiles = 1;
    bool spread = false;
    for (std::size_t k = 0; k < ndim; ++k) {
        const std::int64_t c = cube.cube_shape[k], t = cube.tile_shape[k];
        if (c < 0 || t < 1) return g;
        const auto uc = static_cast<std::uint64_t>(c), ut = static_cast<std::uint64_t>(t);
        const std::uint64_t ntiles = uc / ut + (uc % ut != 0);
        auto te = checked_mul(tile_elems, ut);
        auto ct = checked_mul(cube_tiles, ntiles);
        if (!te || !ct) return g;
        tile_elems = *te;
        cube_tiles = *ct;
        if (k < n) {
            auto ce = checked_mul(cell_elems, uc);
            auto pe = checked_mul(part_elems, ut);
            auto tp = checked_mul(tiles_per_cell, ntiles);
            if (!ce || !pe || !tp) return g;
            cell_elems = *ce;
            part_elems = *pe;
            tiles_per_cell = *tp;
            // Any difference counts, even a tile larger than the cell, because the cell's rows
            // then have gaps between them in the tile. With all extents equal, a cell part is the
            // whole cell and lies in one piece.
            if (uc != ut) spread = true;
        }
    }
    // Room for the widest element (16 bytes) keeps every later tile-size product exact.
    if (!checked_mul(tile_elems, std::uint64_t{128})) return g;
    g.usable = true;
    g.cell_ndim = static_cast<std::uint32_t>(n);
    g.cell_elements = cell_elems;
    g.tile_elements = tile_elems;
    g.cell_part_elements = part_elems;
    g.tiles_per_cell = tiles_per_cell;
    g.rows = cell_kind ? 1 : static_cast<std::uint64_t>(cube.cube_shape[ndim - 1]);
    g.spread = spread;

    // A tile is padded to whole bytes: 160 elements of 1 bit take 20 bytes. This is a lower bound,
    // so a column of wider elements can still run past the file, and the row calls check that for
    // themselves.
    const std::uint64_t min_tile_bytes = (tile_elems * min_bits + 7) / 8;
    const auto cube_bytes = checked_mul(cube_tiles, min_tile_bytes);
    const auto cube_end = cube_bytes ? checked_add(cube.offset, *cube_bytes) : std::nullopt;
    // A cube without tiles fits even when it has no file.
    g.fits = cube_tiles == 0 || (has_file && cube_end && *cube_end <= file_len);
    // Deriving runs costs time and memory in proportion to the cell's size,
    // which only tiles that really lie in the file can bound.
    if (spread && g.fits) {
        g.lazy_runs = std::make_shared<CubeGeom::LazyRuns>();
        g.lazy_runs->cell.assign(cube.cube_shape.begin(), cube.cube_shape.begin() + static_cast<std::ptrdiff_t>(n));
        g.lazy_runs->tile.assign(cube.tile_shape.begin(), cube.tile_shape.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return g;
}

// Looks at the last axis alone. In the cell kind that axis belongs to the cell, and the test then
// says whether the cell has any extent along it.
bool cube_holds_rows(const TsmCube& c) { return !c.cube_shape.empty() && c.cube_shape.back() >= 1; }

}  // namespace

TsmFile TsmFile::open(const std::filesystem::path& dir, std::uint32_t seqnr, bool big_endian) {
    const auto path = dir / fmt::format("table.f{}", seqnr);
    // Read, not mapped: the header is small, and unmapping it costs every
    // thread of the process a flush of its address translations.
    std::vector<std::uint8_t> hb;
    try {
        hb = read_whole_file(path);
    } catch (const OsError& e) {
        throw TsmError::file_io(FileIoError(path, e.code()));
    }
    return open_with_header(dir, seqnr, big_endian, hb);
}

// The steps depend on each other: the header names the tile files, the length of each mapped file
// goes into its cubes' geometry, and the row walk comes last. A tile file is opened once however
// many cubes lie in it.
TsmFile TsmFile::open_with_header(const std::filesystem::path& dir, std::uint32_t seqnr, bool big_endian,
                                  std::span<const std::uint8_t> header_bytes) {
    TsmFile f;
    f.big_endian_ = big_endian;
    f.header_ = tsm::parse_header(header_bytes);
    const TsmHeader& h = f.header_;

    std::vector<std::int32_t> tried;
    for (const TsmCube& cube : h.cubes) {
        const std::int32_t fs = cube.file_seqnr;
        // A negative number stands for a cube without a file. Numbers that failed to open are
        // remembered along with the others, so a missing file is not tried again for each cube.
        if (fs < 0 || std::find(tried.begin(), tried.end(), fs) != tried.end()) continue;
        tried.push_back(fs);
        const auto path = dir / fmt::format("table.f{}_TSM{}", seqnr, fs);
        try {
            f.files_.emplace_back(fs, Buffer::open(path));
        } catch (const FileIoError& e) {
            // A file that does not exist is tolerated only when no cube with rows refers to it.
            // Any other failure, such as a refused permission, is reported even if the cubes are
            // empty.
            const bool needed = std::any_of(h.cubes.begin(), h.cubes.end(), [&](const TsmCube& c) {
                return c.file_seqnr == fs && cube_holds_rows(c);
            });
            if (e.code() == ENOENT && !needed) continue;
            throw TsmError::file_io(e);
        }
    }

    std::uint64_t min_bits = 0;
    for (DataType t : h.data_types) {
        const std::uint64_t b = tsm::element_bits(t);
        // Types without a fixed size are passed over. With Float and Bool columns the result is 1,
        // the weakest demand on the file length; if no type has a size, the fallback below uses 1
        // as well.
        if (b != 0 && (min_bits == 0 || b < min_bits)) min_bits = b;
    }
    if (min_bits == 0) min_bits = 1;

    f.geom_.reserve(h.cubes.size());
    for (const TsmCube& cube : h.cubes) {
        std::size_t index = 0;
        bool has_file = false;
        for (std::size_t i = 0; i < f.files_.size(); ++i)
            if (f.files_[i].first == cube.file_seqnr) {
                index = i;
                has_file = true;
            }
        const std::uint64_t len = has_file ? f.files_[index].second.size() : 0;
        f.geom_.push_back(derive_geom(cube, h.is_cell_kind(), has_file, index, len, min_bits));
    }

    // Where neither cubes nor a row map tie rows to cubes directly, the cubes take the rows one
    // after another. Each entry holds the first row past a cube and the cube's index: cubes of 10,
    // 0 and 5 rows give {10, 0} and {15, 2}. Empty cubes are left out, so each entry covers at
    // least one row.
    if (!h.is_cell_kind() && !(h.is_shape_kind() && !h.row_map.empty())) {
        std::uint64_t end = 0;
        for (std::size_t i = 0; i < h.cubes.size(); ++i) {
            const TsmCube& c = h.cubes[i];
            if (!cube_holds_rows(c)) continue;
            const auto next = checked_add(end, static_cast<std::uint64_t>(c.cube_shape.back()));
            if (!next) break;  // rows beyond 2^64 cannot be asked for
            end = *next;
            f.walk_.emplace_back(end, i);
        }
    }
    return f;
}

// Maps a row to its cube, the position in it, and the number of rows from this one on that follow
// in the same cube. It answers nothing for a row without a value. The position is not compared
// with the cube's extent here; the callers do that before they use it.
std::optional<TsmFile::CubeRow> TsmFile::find_cube(std::uint64_t row) const {
    const TsmHeader& h = header_;
    if (h.is_cell_kind()) {
        // In the cell kind each row has a cube of its own, and one with an empty shape means the
        // cell was never given a value.
        if (row >= h.cubes.size() || h.cubes[row].cube_shape.empty()) return std::nullopt;
        return CubeRow{static_cast<std::size_t>(row), 0, 1};
    }
    if (h.is_shape_kind() && !h.row_map.empty()) {
        // First interval whose last row is at or above the row.
        std::size_t lo = 0, hi = h.row_map.size();
        // The row map holds the last row of each interval in ascending order, which the halving
        // relies on. For {4, 9}, row 6 ends at index 1, and row 10 runs off the end and has no
        // value.
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (h.row_map[mid] < row) lo = mid + 1;
            else hi = mid;
        }
        if (lo == h.row_map.size()) return std::nullopt;
        // An overflowing sum is a position no cube has; placing reports it.
        const std::uint64_t sum = checked_add(row, std::uint64_t{h.pos_map[lo]}).value_or(UINT64_MAX);
        if (sum < h.row_map[lo]) return std::nullopt;
        // The position map gives the place of the interval's last row, and earlier rows count back
        // from it. With last row 9 at position 7, row 6 is at 6 + 7 - 9 = 4, and 9 - 6 + 1 = 4
        // rows follow alike. The test before this keeps the subtraction from going below 0.
        const std::uint64_t p = sum - h.row_map[lo];
        const std::uint32_t cube = h.cube_map[lo];
        if (cube >= h.cubes.size() || !cube_holds_rows(h.cubes[cube])) return std::nullopt;
        return CubeRow{static_cast<std::size_t>(cube), p, h.row_map[lo] - row + 1};
    }
    // Finds the first cube whose end lies past the row. With entries {10, 0} and {15, 2}, row 10
    // belongs to the second: it begins at 10, so the position is 0 and 5 rows remain.
    auto it = std::upper_bound(walk_.begin(), walk_.end(), row,
                               [](std::uint64_t r, const auto& e) { return r < e.first; });
    if (it == walk_.end()) return std::nullopt;
    const std::uint64_t begin = it == walk_.begin() ? 0 : std::prev(it)->first;
    return CubeRow{it->second, row - begin, it->first - row};
}

// Tells how many rows from this one on lie back to back in one tile. With 8 rows per tile,
// position 13 of 100 has 8 - 5 = 3 rows left, unless the interval or the cube ends sooner. The
// answer is at least 1 even for a row without a place, so a loop that advances by it makes
// progress.
std::uint64_t TsmFile::tile_rows_from(std::uint64_t row) const {
    const auto found = find_cube(row);
    if (!found) return 1;
    const CubeGeom& g = geom_[found->cube];
    const TsmCube& cube = header_.cubes[found->cube];
    const std::uint64_t p = found->position;
    if (!g.usable || g.spread || p >= g.rows || cube.tile_shape.empty() || cube.tile_shape.back() <= 0) return 1;
    const auto w = static_cast<std::uint64_t>(cube.tile_shape.back());
    return std::max<std::uint64_t>(1, std::min({found->rows_alike, w - p % w, g.rows - p}));
}

// Finds a cell without reading it. Nothing comes back for a row that has no value, while a row
// past the table, a broken geometry or a place outside the file throws. The result points into
// this object's header and file mapping, so it must not outlive the object.
std::optional<CellPlace> TsmFile::cell_place(DataType element, std::uint64_t row) const {
    const TsmHeader& h = header_;
    if (row >= h.nrrow) throw TsmError::row_outside(row, h.nrrow);
    const auto found = find_cube(row);
    if (!found) return std::nullopt;
    const std::size_t ci = found->cube;
    const std::uint64_t p = found->position;
    const TsmCube& cube = h.cubes[ci];
    const CubeGeom& g = geom_[ci];
    if (!g.usable) throw TsmError::bad_geometry(cube.cube_shape, cube.tile_shape);
    const std::uint64_t bits = tsm::element_bits(element);
    if (bits == 0) throw TsmError::element_type(element);
    // A position map can name a position the cube does not have, and nothing up to here has
    // compared the two.
    if (p >= g.rows)
        throw TsmError::message(fmt::format("corrupt tiled header: row {} maps to position {} of a hypercube of {} rows",
                                            row, p, g.rows));

    // Position 13 with 8 rows per tile is row 5 of tile group 1. A cube of the cell kind has
    // position 0, so both numbers are 0 there, although its last axis does not count rows.
    const auto w = static_cast<std::uint64_t>(cube.tile_shape.back());
    const std::uint64_t r = p % w, grp = p / w;
    const std::uint64_t tile_bytes = (g.tile_elements * bits + 7) / 8;  // exact: see derive_geom
    const std::span<const std::uint8_t> data =
        g.has_file ? files_[g.file_index].second.bytes() : std::span<const std::uint8_t>();

    if (!g.spread) {
        const std::uint64_t b = g.cell_elements * bits;  // within one tile
        // Bool cells need not begin on a byte. For 10 elements per cell, row 3 of the tile starts
        // at bit 30: byte 3, bit 6, and (6 + 10 + 7) / 8 = 2 bytes cover it.
        const std::uint64_t bitpos = r * b;
        const auto base = checked_mul(tile_bytes, grp);
        const auto off = base ? checked_add(cube.offset, *base) : std::nullopt;
        const auto offset = off ? checked_add(*off, bitpos / 8) : std::nullopt;
        const std::uint64_t length = (bitpos % 8 + b + 7) / 8;
        // Tested for this cell alone and not through g.fits, so a cell inside a file that ends
        // early can still be placed if its own bytes are present.
        if (!offset || *offset > data.size() || length > data.size() - *offset) throw TsmError::row_outside(row, h.nrrow);
        TileLocation loc;
        loc.cube = &cube;
        loc.offset = *offset;
        loc.length = length;
        loc.bit_offset = static_cast<std::uint8_t>(bitpos % 8);
        loc.elements = g.cell_elements;
        loc.file_seqnr = cube.file_seqnr;
        return CellPlace(loc);
    }

    // Runs are kept only for cubes that fit their file. Without this test the run list would be
    // empty and the cell would look as if it had no data.
    if (!g.fits) throw TsmError::row_outside(row, h.nrrow);
    // A group of rows takes as many tiles as one cell is spread over, so with 4 tiles per cell
    // group 1 starts at tile 4.
    const auto groups = checked_mul(grp, g.tiles_per_cell);
    const auto base = groups ? checked_mul(*groups, tile_bytes) : std::nullopt;
    const auto start = base ? checked_add(cube.offset, *base) : std::nullopt;
    if (!start) throw TsmError::row_outside(row, h.nrrow);
    TiledCell cell;
    cell.runs = g.runs();
    cell.data = data;
    cell.elements = g.cell_elements;
    cell.element_size = element == DataType::Bool ? 1 : tsm::element_size(element);
    cell.start = *start;
    cell.tile_bytes = tile_bytes;
    // The row's part begins at the same element in each tile of the group, so one offset serves
    // all runs: row 5 with 20 elements per part starts at element 100.
    cell.row_offset = r * g.cell_part_elements;
    cell.file_seqnr = cube.file_seqnr;
    cell.is_bool = element == DataType::Bool;
    cell.cube = &cube;
    if (!cell.runs.empty()) {
        // The last run ends last; its end, computed with checks, bounds every run.
        const TileRun& last = cell.runs.back();
        const std::uint64_t u = cell.row_offset + last.offset_in_tile;
        std::optional<std::uint64_t> end = checked_mul(tile_bytes, last.tile);
        if (end) end = checked_add(*end, *start);
        if (end) {
            if (cell.is_bool) end = checked_add(*end, u / 8 + (last.length + u % 8 + 7) / 8);
            else end = checked_add(*end, cell.element_size * (u + last.length));
        }
        if (!end || *end > data.size()) throw TsmError::row_outside(row, h.nrrow);
    }
    return CellPlace(cell);
}

// Gives null both for a row past the table and for a row without a value. The pointer leads into
// this object's header.
const TsmCube* TsmFile::cube_of(std::uint64_t row) const {
    if (row >= header_.nrrow) return nullptr;
    const auto found = find_cube(row);
    return found ? &header_.cubes[found->cube] : nullptr;
}

namespace {

// Cells from this size on go through the staging buffer; smaller ones stay
// in the cache for their reader, as the kernel's copy leaves them.
constexpr std::uint64_t stream_threshold = std::uint64_t{1} << 20;
// Pieces from this length on are left to the kernel's scatter.
constexpr std::uint64_t long_piece = 16384;

// Sets the size of the fixed arrays, so placing a band allocates no memory. Cells with more axes
// are left to the run path of read_cell_into.
constexpr std::size_t band_max_axes = 32;

// The geometry of a cell whose tiles hold one cell part each, back to back
// from `start` (tile_bytes apiece); see read_bands.
struct BandPlan {
    std::size_t n = 0;
    // Unlike in for_each_run, both strides are in bytes here.
    std::array<std::uint64_t, band_max_axes> c{}, t{}, ntiles{}, cstride{}, tstride{};
    std::uint64_t start = 0, tile_bytes = 0, esize = 0, total_tiles = 0, per_band = 0, bands = 0;
    bool whole_rows = false;  // rows of a tile lie back to back in the cell too
};

// Reads band `band` (tiles band x per_band on) into `buffer` and streams
// each row of every tile of it (axis 0, clipped at the cell's edge) to its
// place in `out`.
bool place_band(const Buffer& file, const BandPlan& p, std::uint64_t band, std::uint8_t* buffer,
                std::span<std::uint8_t> out, StreamingCopy copy_streaming) {
    const std::size_t n = p.n;
    const std::uint64_t first = band * p.per_band;
    // The last band may be short: 10 tiles at 4 per band leave 2 for band 2.
    const std::uint64_t count = std::min(p.per_band, p.total_tiles - first);
    if (!file.read_at(p.start + first * p.tile_bytes, buffer, count * p.tile_bytes)) return false;
    std::array<std::uint64_t, band_max_axes> coord{}, pos{}, ext{};
    // Splits the tile number into one coordinate per axis, axis 0 fastest: with {2, 2} tiles, tile
    // 3 is {1, 1}. Each band thus finds its own start and does not depend on the one before, so
    // bands can be read in any order.
    for (std::uint64_t k = 0, rest = first; k < n; ++k) {
        coord[k] = rest % p.ntiles[k];
        rest /= p.ntiles[k];
    }
    const std::uint64_t src_step = n >= 2 ? p.tstride[1] : 0, dst_step = n >= 2 ? p.cstride[1] : 0;
    for (std::uint64_t b = 0; b < count; ++b) {
        const std::uint8_t* src_tile = buffer + b * p.tile_bytes;
        std::uint64_t dst_tile = 0;
        for (std::size_t k = 0; k < n; ++k) {
            ext[k] = std::min(p.t[k], p.c[k] - coord[k] * p.t[k]);
            dst_tile += coord[k] * p.t[k] * p.cstride[k];
        }
        // Rows along axis 1 are the inner loop; the axes above it step like
        // an odometer.
        const std::uint64_t row_bytes = ext[0] * p.esize;
        const std::uint64_t rows = n >= 2 ? ext[1] : 1;
        std::fill(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(n), 0);
        for (;;) {
            std::uint64_t src = 0, dst = dst_tile;
            for (std::size_t k = 2; k < n; ++k) {
                src += pos[k] * p.tstride[k];
                dst += pos[k] * p.cstride[k];
            }
            // A tile as long as the cell along axis 0 has its rows back to back on both sides, so
            // one copy takes all rows of axis 1 at once.
            if (p.whole_rows) {
                const std::uint64_t bytes = rows * row_bytes;
                if (dst > out.size() || bytes > out.size() - dst) return false;
                copy_streaming(out.data() + dst, src_tile + src, bytes);
            } else {
                // The last row begins (rows - 1) * dst_step past the first, so this single test
                // covers all copies of the loop. rows is at least 1, because a tile that exists
                // has an extent of at least 1 on each axis.
                if (dst > out.size() || (rows - 1) * dst_step + row_bytes > out.size() - dst) return false;
                for (std::uint64_t r = 0; r < rows; ++r)
                    copy_streaming(out.data() + dst + r * dst_step, src_tile + src + r * src_step, row_bytes);
            }
            // Axes 0 and 1 are done by the copies above, so a cell of one or two axes stops after
            // one turn.
            if (!tsm::step_index(pos, ext, 2, n)) break;
        }
        tsm::step_index(coord, p.ntiles, 0, n);
    }
    return true;
}

// The cell of a cube whose tiles hold one cell part each, back to back
// from `start` (tile_bytes apiece), read band by band: as many whole tiles
// as a staging buffer holds in one positioned read, then each row of every
// tile of the band streamed to its place. One read of adjacent tiles costs
// the kernel one copy, where a scatter list costs it as much again per row
// of a kilobyte; rows are placed by stepping through each tile, not by a
// list of runs, which took a tenth of the time of a large read. Large
// cells are shared out band by band between this thread and a helper. The
// caller has checked that every tile lies inside the file, that a band of
// at least one tile fits a staging buffer, and that the cell has 1 to
// band_max_axes axes.
bool read_bands(const Buffer& file, std::uint8_t* buffer, std::uint64_t start, std::uint64_t tile_bytes,
                std::uint64_t esize, std::span<const std::int64_t> cell, std::span<const std::int64_t> tile,
                std::span<std::uint8_t> out) {
    BandPlan p;
    p.n = cell.size();
    p.start = start;
    p.tile_bytes = tile_bytes;
    p.esize = esize;
    std::uint64_t total = 1, cs = 1, ts = 1;
    for (std::size_t k = 0; k < p.n; ++k) {
        p.c[k] = static_cast<std::uint64_t>(cell[k]);
        p.t[k] = static_cast<std::uint64_t>(tile[k]);
        p.ntiles[k] = p.c[k] / p.t[k] + (p.c[k] % p.t[k] != 0);
        p.cstride[k] = cs * esize;
        p.tstride[k] = ts * esize;
        total *= p.ntiles[k];  // bounded by the cube's tiles, which fit the file
        cs *= p.c[k];
        ts *= p.t[k];
    }
    // An extent of 0 leaves no tiles, and a cell without bytes counts as read.
    if (total == 0) return true;
    p.total_tiles = total;
    p.whole_rows = p.n >= 2 && p.t[0] == p.c[0];
    // At least 1, since the caller has checked that a tile fits the staging buffer; a 0 here would
    // break the division below.
    p.per_band = staging_bytes / tile_bytes;
    p.bands = total / p.per_band + (total % p.per_band != 0);
    const StreamingCopy copy_streaming = streaming_copy();

    if (out.size() < parallel_from) {
        for (std::uint64_t band = 0; band < p.bands; ++band)
            if (!place_band(file, p, band, buffer, out, copy_streaming)) {
                // Earlier bands have already been streamed when one fails, so the stores are
                // finished off on this way out too.
                streaming_done();
                return false;
            }
        streaming_done();
        return true;
    }
    // Bands write to separate places of the cell and the plan is only read, so they can run side
    // by side; each call gets the staging buffer it is to use.
    return share_bands(p.bands, buffer, [&](std::uint64_t band, std::uint8_t* staging) {
        return place_band(file, p, band, staging, out, copy_streaming);
    });
}

}  // namespace

// Reads a cell's bytes in file order with positioned reads. False means it was not read this way,
// be it an unsuitable type, a row without a value or a failed read; out may then be partly
// written, and read_cell turns to gather_bytes. Bools are declined because their cells need not
// start on a byte.
bool TsmFile::read_cell_into(DataType element, std::uint64_t row, std::span<std::uint8_t> out) const {
    const std::uint64_t esize = element == DataType::Bool ? 0 : tsm::element_size(element);
    if (esize == 0 || row >= header_.nrrow) return false;
    const auto found = find_cube(row);
    if (!found) return false;
    const TsmCube& cube = header_.cubes[found->cube];
    const CubeGeom& g = geom_[found->cube];
    const std::uint64_t p = found->position;
    if (!g.usable || !g.has_file || p >= g.rows || cube.tile_shape.empty()) return false;
    const Buffer& file = files_[g.file_index].second;
    const auto cell_bytes = checked_mul(g.cell_elements, esize);
    // The buffer must have exactly the size of the cell; a larger one is refused as well.
    if (!cell_bytes || *cell_bytes != out.size()) return false;
    const auto w = static_cast<std::uint64_t>(cube.tile_shape.back());
    const std::uint64_t r = p % w, grp = p / w;
    const std::uint64_t tile_bytes = g.tile_elements * esize;  // exact: see derive_geom

    if (!g.spread) {
        const auto base = checked_mul(tile_bytes, grp);
        const auto at = base ? checked_add(cube.offset, *base) : std::nullopt;
        const auto offset = at ? checked_add(*at, r * *cell_bytes) : std::nullopt;
        return offset && file.read_at(*offset, out.data(), out.size());
    }
    if (!g.fits) return false;
    const auto groups = checked_mul(grp, g.tiles_per_cell);
    const auto base = groups ? checked_mul(*groups, tile_bytes) : std::nullopt;
    const auto start = base ? checked_add(cube.offset, *base) : std::nullopt;
    if (!start) return false;
    const std::uint64_t row_offset = r * g.cell_part_elements;
    const std::size_t n = g.cell_ndim;
    const std::span<const std::int64_t> cs(cube.cube_shape.data(), n), ts(cube.tile_shape.data(), n);

    // Pieces that follow one another in the file are read together. Long
    // pieces are scattered by the kernel straight to their places in the
    // cell (one call for up to IOV_MAX of them). Short ones, rows of tiles
    // narrower than a large cell, are read into a staging buffer that stays
    // in the cache and go on to their places with streaming stores: the
    // kernel pays for every place in its scatter list, as much again as
    // the copy for pieces of a kilobyte. Mapping the file in instead costs
    // a page-table entry per page on every open.
    const bool stage = out.size() >= stream_threshold;
    // Bands need tiles that hold one cell's part and nothing else, since whole tiles are read. The
    // last condition estimates the shortest run: a tile 64 floats wide in a wider cell gives 256
    // bytes and is staged. If the tile spans axis 0, its rows join along axis 1, and 64 x 128
    // floats make 32768 bytes, which goes to the scatter path below.
    if (stage && row_offset == 0 && g.cell_part_elements == g.tile_elements && tile_bytes <= staging_bytes &&
        n >= 1 && n <= band_max_axes &&
        esize * static_cast<std::uint64_t>(n >= 2 && ts[0] == cs[0] ? ts[0] * ts[1] : ts[0]) < long_piece) {
        // Without a staging buffer the call goes on to the scatter path, which needs none.
        if (std::uint8_t* buffer = staging_buffer()) {
            return read_bands(file, buffer, *start, tile_bytes, esize, cs, ts, out);
        }
    }
    std::array<iovec, 1024> parts;
    std::size_t count = 0;
    std::uint64_t batch_start = 0, batch_end = 0;
    bool ok = true;
    bool streamed = false;
    auto read_batch = [&] {
        // After a failure the collected pieces are dropped unread.
        if (count == 0 || !ok) {
            count = 0;
            return;
        }
        const std::uint64_t bytes = batch_end - batch_start;
        std::uint8_t* buffer = nullptr;
        // Comparing with count * long_piece asks whether the pieces are shorter than 16384 bytes
        // on average. The buffer is fetched only when the sizes allow it, and a null one leads to
        // the scatter read.
        if (stage && bytes <= staging_bytes && bytes < count * long_piece && (buffer = staging_buffer())) {
            ok = file.read_at(batch_start, buffer, bytes);
            const std::uint8_t* from = buffer;
            const StreamingCopy copy_streaming = streaming_copy();
            for (std::size_t i = 0; ok && i < count; ++i) {
                // The pieces were collected in file order without gaps, so stepping through the
                // buffer by their lengths finds each one.
                copy_streaming(static_cast<std::uint8_t*>(parts[i].iov_base), from, parts[i].iov_len);
                from += parts[i].iov_len;
            }
            streamed = true;
        } else {
            ok = file.read_scattered_at(batch_start, std::span(parts.data(), count));
        }
        count = 0;
    };
    // Every tile of the cube lies inside the file (g.fits), and a run lies
    // inside its tile, so no position below can overflow; the one check
    // left per run keeps a piece inside the file and the cell.
    const std::uint64_t file_size = file.size();
    tsm::for_each_run(cs, ts, [&](const TileRun& run) {
        // The walk over the runs cannot be broken off, so after a failure the remaining ones pass
        // through here without effect.
        if (!ok) return;
        const std::uint64_t offset = *start + tile_bytes * run.tile + esize * (row_offset + run.offset_in_tile);
        const std::uint64_t to = esize * run.offset_in_cell, length = esize * run.length;  // within the cell's bytes
        if (offset > file_size || length > file_size - offset || to > out.size() || length > out.size() - to) {
            ok = false;
            return;
        }
        // A batch is read when the list is full, when the next run does not follow on in the file,
        // or when it would outgrow the staging buffer. A single run larger than that buffer still
        // forms a batch of its own and is scattered directly.
        if (count == parts.size() || (count > 0 && offset != batch_end) ||
            (stage && count > 0 && batch_end - batch_start + length > staging_bytes))
            read_batch();
        if (count == 0) batch_start = batch_end = offset;
        parts[count++] = iovec{out.data() + to, static_cast<std::size_t>(length)};
        batch_end += length;
    });
    // The last batch has no following run to set it off.
    read_batch();
    if (streamed) streaming_done();
    return ok;
}

// Works out which tiles and elements a box of a cell needs, without reading anything. An empty
// answer means the box cannot be had this way, as with Bools, a cube that does not fit its file or
// an axis outside the cell; only a row past the table throws.
std::optional<TsmBox> TsmFile::box_plan(DataType element, std::uint64_t row, std::span<const BoxAxis> box) const {
    const std::uint64_t esize = element == DataType::Bool ? 0 : tsm::element_size(element);
    if (esize == 0) return std::nullopt;
    if (row >= header_.nrrow) throw TsmError::row_outside(row, header_.nrrow);
    const auto found = find_cube(row);
    if (!found) return std::nullopt;
    const TsmCube& cube = header_.cubes[found->cube];
    const CubeGeom& g = geom_[found->cube];
    const std::uint64_t p = found->position;
    if (!g.usable || !g.has_file || !g.fits || p >= g.rows || cube.tile_shape.empty()) return std::nullopt;
    const std::size_t n = g.cell_ndim;
    if (n == 0 || box.size() != n) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(cube.tile_shape.back());
    const std::uint64_t r = header_.is_cell_kind() ? 0 : p % w, grp = header_.is_cell_kind() ? 0 : p / w;
    const std::uint64_t tile_bytes = g.tile_elements * esize;  // exact: see derive_geom
    const auto groups = checked_mul(grp, g.tiles_per_cell);
    const auto base = groups ? checked_mul(*groups, tile_bytes) : std::nullopt;
    const auto start = base ? checked_add(cube.offset, *base) : std::nullopt;
    if (!start) return std::nullopt;

    TsmBox plan;
    plan.start_ = *start;
    plan.tile_bytes_ = tile_bytes;
    plan.row_offset_ = r * g.cell_part_elements;
    plan.esize_ = esize;
    plan.inc0_ = box[0].inc;
    plan.file_seqnr_ = cube.file_seqnr;
    plan.file_index_ = g.file_index;
    plan.axes_.resize(n);
    plan.t_.resize(n);
    plan.tstride_.resize(n);
    plan.bstride_.resize(n);
    plan.ntstride_.resize(n);
    plan.inc_.resize(n);
    // Every product below is bounded by the cube's elements, which fit a
    // file the tiles lie inside.
    std::uint64_t ts = 1, bs = 1, nts = 1, tiles = 1;
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = static_cast<std::uint64_t>(cube.cube_shape[k]);
        const auto t = static_cast<std::uint64_t>(cube.tile_shape[k]);
        const BoxAxis& b = box[k];
        // Each axis must step by at least 1 and lie inside the cell, last included. The tile
        // arithmetic below counts on it.
        if (b.inc < 1 || b.first > b.last || b.last >= c) return std::nullopt;
        plan.t_[k] = t;
        plan.tstride_[k] = ts;
        // Three strides run side by side: elements within a tile, elements within the finished
        // box, and tile numbers within the cell.
        plan.bstride_[k] = bs;
        plan.ntstride_[k] = nts;
        plan.inc_[k] = b.inc;
        // First 3, last 12 and step 4 take positions 3, 7 and 11: 9 / 4 + 1 = 3. The last position
        // named need not be one of them.
        const std::uint64_t count = (b.last - b.first) / b.inc + 1;
        auto& list = plan.axes_[k];
        // The tiles along the axis that hold one of the box's positions.
        for (std::uint64_t j = b.first / t; j <= b.last / t; ++j) {
            const std::uint64_t from = std::max(j * t, b.first);
            const std::uint64_t to = std::min(j * t + t - 1, b.last);
            const std::uint64_t m_lo = (from - b.first + b.inc - 1) / b.inc;
            // A step longer than a tile can pass over it entirely. With first 0 and step 12, the
            // tile of positions 5 to 9 gets index 1, which is position 12, and is left out.
            if (m_lo >= count || b.first + m_lo * b.inc > to) continue;
            const std::uint64_t m_hi = std::min(count - 1, (to - b.first) / b.inc);
            // Stores the first and last box index in the tile, the place in the tile and the
            // tile's coordinate. For positions 3, 7 and 11 in tiles of 5, tile 1 holds index 1
            // alone, at place 7 - 5 = 2.
            list.push_back({m_lo, m_hi, b.first + m_lo * b.inc - j * t, j});
        }
        ts *= t;
        bs *= count;
        nts *= c / t + (c % t != 0);
        tiles *= list.size();
    }
    plan.box_bytes_ = bs * esize;
    plan.tiles_ = tiles;
    // The longest stretch is known only after a walk over the tiles, which needs the axes filled
    // in above.
    plan.for_each_tile([&](const TsmBox::Tile& tile) { plan.longest_ = std::max(plan.longest_, tile.length); });
    return plan;
}

// Carries out a plan made by this object's box_plan; its offsets and file index mean nothing for
// another one. The bytes keep the file's order. On failure the tiles read so far remain in out.
bool TsmFile::read_box_into(const TsmBox& plan, std::span<std::uint8_t> out) const {
    if (out.size() != plan.box_bytes() || plan.file_index() >= files_.size()) return false;
    const Buffer& file = files_[plan.file_index()].second;
    const std::uint64_t esize = plan.element_size();
    const std::uint64_t step = plan.inc0() * esize;
    std::vector<std::uint8_t> stretch;
    bool ok = true;
    plan.for_each_tile([&](const TsmBox::Tile& tile) {
        if (!ok) return;
        // A stretch that is all box is one run: it goes straight to its place.
        if (tile.covered) {
            std::optional<std::uint64_t> at;
            std::uint64_t next = 0;
            bool together = true;
            plan.for_each_run(tile, [&](std::uint64_t, std::uint64_t dst, std::uint64_t count) {
                // The first run sets the start, and each later one must begin where the one before
                // ended. Only then can the whole stretch be read into out with one call; otherwise
                // it takes the way over the buffer below.
                if (!at) at = dst;
                else together = together && dst == next;
                next = dst + count * esize;
            });
            if (together && at) {
                ok = *at <= out.size() && tile.length <= out.size() - *at &&
                     file.read_at(tile.offset, out.data() + *at, tile.length);
                return;
            }
        }
        // One buffer serves all tiles and only grows, so a shorter stretch leaves old bytes behind
        // its own, which the runs do not reach.
        if (stretch.size() < tile.length) stretch.resize(tile.length);
        if (!file.read_at(tile.offset, stretch.data(), tile.length)) {
            ok = false;
            return;
        }
        plan.for_each_run(tile, [&](std::uint64_t src, std::uint64_t dst, std::uint64_t count) {
            // With a step of 1 a run is one block. With step 3 and 4-byte elements, the sources
            // lie 12 bytes apart and the targets 4.
            if (step == esize) {
                std::memcpy(out.data() + dst, stretch.data() + src, count * esize);
            } else {
                for (std::uint64_t i = 0; i < count; ++i)
                    std::memcpy(out.data() + dst + i * esize, stretch.data() + src + i * step, esize);
            }
        });
    });
    return ok;
}

// Answers an empty span when the tile file is not open or the location runs past its end, so a
// length differing from loc.length means failure.
std::span<const std::uint8_t> TsmFile::location_bytes(const TileLocation& loc) const noexcept {
    for (const auto& [fs, buf] : files_) {
        if (fs != loc.file_seqnr) continue;
        const auto bytes = buf.bytes();
        if (loc.offset > bytes.size() || loc.length > bytes.size() - loc.offset) return {};
        return bytes.subspan(static_cast<std::size_t>(loc.offset), static_cast<std::size_t>(loc.length));
    }
    return {};
}

// Reads and decodes one cell, or answers nothing for a row without a value. cell_place comes
// first, so errors about the row, the type or the geometry are raised before any data is read.
std::optional<ArrayValue> TsmFile::read_cell(DataType element, std::uint64_t row) const {
    auto place = cell_place(element, row);
    if (!place) return std::nullopt;
    const TsmCube* cube = nullptr;
    std::uint64_t count = 0;
    ArrayValue out;
    // A cell is read with a positioned read, not through the mapping: the
    // page cache keeps the tiles, and the process holds no more of them than
    // the cell. Reading cells at random through the mapping made every
    // tile touched (and the readahead around it) resident in the process.
    std::vector<std::uint8_t> copy;
    if (const auto* loc = std::get_if<TileLocation>(&*place)) {
        cube = loc->cube;
        count = loc->elements;
        std::span<const std::uint8_t> bytes;
        for (const auto& [number, buffer] : files_) {
            if (number != loc->file_seqnr) continue;
            copy.resize(static_cast<std::size_t>(loc->length));
            if (buffer.read_at(loc->offset, copy.data(), loc->length)) bytes = copy;
        }
        // If the positioned read did not deliver, the same bytes are taken from the mapping.
        if (bytes.size() != loc->length) bytes = location_bytes(*loc);
        if (element == DataType::Bool) {
            std::vector<bool> bits(static_cast<std::size_t>(count));
            tsm::decode_bits_into(bytes, loc->bit_offset, bits, 0, count);
            out.data = std::move(bits);
        } else {
            out.data = tsm::decode_tile_data(bytes, element, count, big_endian_);
        }
    } else {
        const auto& cell = std::get<TiledCell>(*place);
        cube = cell.cube;
        count = cell.elements;
        if (cell.is_bool) {
            std::vector<bool> bits(static_cast<std::size_t>(count));
            for (const TileRun& run : cell.runs) {
                const std::uint64_t u = cell.row_offset + run.offset_in_tile;
                // Bool runs are decoded from the mapping one by one, because each may begin at a
                // different bit. The position needs no check here: cell_place has bounded the last
                // run, and the others end before it.
                const std::uint64_t at = cell.start + cell.tile_bytes * run.tile + u / 8;
                tsm::decode_bits_into(cell.data.subspan(static_cast<std::size_t>(at)), u % 8, bits,
                                      static_cast<std::size_t>(run.offset_in_cell), run.length);
            }
            out.data = std::move(bits);
        } else {
            const auto total = checked_mul(count, cell.element_size);
            if (!total) throw TsmError::message("tiled cell size exceeds 64 bits");
            copy.resize(static_cast<std::size_t>(*total));
            // If the cell cannot be read directly, gather_bytes clears the buffer again and fills
            // it from the mapping, so nothing of a half-finished read is left.
            if (!read_cell_into(element, row, copy)) cell.gather_bytes(copy);
            out.data = tsm::decode_tile_data(copy, element, count, big_endian_);
        }
    }
    // The last axis counts rows and is dropped from the cell's shape, except in the cell kind,
    // where all axes are the cell's own.
    const std::size_t n = header_.is_cell_kind() ? cube->cube_shape.size() : cube->cube_shape.size() - 1;
    out.shape.reserve(n);
    // The header lists the fastest axis first and the result lists it last: a cube {5, 10, 100}
    // gives cells of shape {10, 5}. The elements keep their order.
    for (std::size_t k = n; k-- > 0;) {
        const auto v = checked_cast<std::uint32_t>(cube->cube_shape[k]);
        if (!v)
            throw TsmError::message(
                fmt::format("hypercube shape {} has an axis too long for a cell", shape_text(cube->cube_shape)));
        out.shape.push_back(*v);
    }
    return out;
}

// Concerns the mapped tile files only; the header was parsed into memory of its own and is
// unaffected.
void TsmFile::drop_pages() const noexcept {
    for (const auto& f : files_) f.second.drop_pages();
}

}  // namespace vornakel
