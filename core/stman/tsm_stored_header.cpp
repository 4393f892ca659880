/*
 * Reads a tiled storage manager header into a StoredTsmHeader and writes such a struct back to
 * bytes. parse and encode_stored_header walk the same fields in the same order, and the version
 * numbers kept in the struct decide which fields are present and how wide they are, so the two
 * must be changed together. Hypercube records are carried as raw bytes and not interpreted. The
 * small writers for blocks and empty records also serve the header builder in tsm_layout.cpp.
 */
#include "core/stman/tsm_stored_header.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/storage/aipsio.hpp"

namespace vornakel::tsm {

namespace {

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t read_count(Reader& r, bool wide) { return wide ? r.read_u64() : r.read_u32(); }

// A count of items of at least `min_bytes` each that the rest of the bytes
// cannot hold is short data, reported before anything is reserved for it.
void require_room(const Reader& r, std::uint64_t count, std::uint64_t min_bytes) {
    // With 10 bytes left and items of at least 4 bytes, a count of 2 passes and 3 is reported as
    // truncated.
    if (count > r.remaining() / min_bytes) throw AipsIoError::truncated(count * min_bytes, r.pos(), r.len());
}

// Counterpart of put_block: a framed object of type Block holding a 32-bit count and that many
// 32-bit values.
std::vector<std::uint32_t> read_block(Reader& r) {
    const ObjectHeader b = r.read_object_start(false);
    if (b.type_name != "Block") throw TsmError::unexpected_type(b.type_name, "Block");
    const std::uint32_t count = r.read_u32();
    require_room(r, count, 4);
    std::vector<std::uint32_t> out(count);
    for (auto& v : out) v = r.read_u32();
    return out;
}

// Reads one hypercube entry, keeping its record as an opaque run of bytes so that it can be
// written back unchanged whatever fields it holds.
StoredTsmCube read_cube(Reader& r) {
    StoredTsmCube c;
    c.version = r.read_u32();
    const std::size_t at = r.pos();
    const ObjectHeader rec = r.read_object_start(false);
    // The record's length includes its own framing, which is 18 bytes for the type name "Record".
    // A smaller length would make the subtraction in the skip below wrap around.
    const std::uint64_t framing = 12 + static_cast<std::uint64_t>(rec.type_name.size());
    if (rec.length < framing)
        throw TsmError::message(fmt::format("corrupt tiled header: hypercube record at offset {} has length {}, "
                                            "shorter than its own framing of {} bytes",
                                            at, rec.length, framing));
    r.skip(rec.length - framing);
    // The copy starts at the record's first framing byte, not at its contents, because
    // encode_stored_header writes these bytes without opening an object around them.
    const auto bytes = r.data().subspan(at, rec.length);
    c.record.assign(bytes.begin(), bytes.end());
    c.extensible = (r.read_u8() & 1) != 0;
    c.ndim = r.read_i32();
    c.cube_shape = r.read_iposition();
    c.tile_shape = r.read_iposition();
    c.file_seqnr = r.read_i32();
    // Only version 1 stores the offset in 4 bytes; every other version is read as 8.
    c.offset = c.version == 1 ? r.read_u32() : r.read_u64();
    return c;
}

StoredTsmHeader parse(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    StoredTsmHeader h;
    const ObjectHeader kind = r.read_object_start(true);
    if (kind.type_name != "TiledColumnStMan" && kind.type_name != "TiledShapeStMan" &&
        kind.type_name != "TiledCellStMan")
        throw TsmError::unexpected_type(kind.type_name, "TiledColumnStMan");
    h.kind = kind.type_name;
    h.kind_version = kind.version;
    // The default tile shape comes before the TiledStMan object in the column and cell kinds, but
    // after it in the shape kind, where it is read near the end.
    if (!h.is_shape_kind()) h.default_tile_shape = r.read_iposition();

    const ObjectHeader base = r.read_object_start(false);
    if (base.type_name != "TiledStMan") throw TsmError::unexpected_type(base.type_name, "TiledStMan");
    h.version = base.version;
    // From version 3 on, the counts of rows, files and hypercubes take 8 bytes. The column count
    // stays at 4 bytes in every version.
    const bool wide = h.version >= 3;
    if (h.version >= 2) h.endian_flag = r.read_u8();
    h.seqnr = r.read_u32();
    h.nrrow = read_count(r, wide);
    const std::uint32_t ncolumns = r.read_u32();
    require_room(r, ncolumns, 4);
    for (std::uint32_t i = 0; i < ncolumns; ++i) h.data_types.push_back(r.read_i32());
    h.hypercolumn_name = r.read_string();
    h.max_cache_size = r.read_u32();
    h.nrdim = r.read_i32();

    const std::uint64_t nfiles = read_count(r, wide);
    require_room(r, nfiles, 1);
    for (std::uint64_t i = 0; i < nfiles; ++i) {
        StoredTsmFile f;
        // An absent file is just this one byte. The slot is still added to the list, so positions
        // and the file count survive a rewrite.
        f.exists = (r.read_u8() & 1) != 0;
        if (f.exists) {
            f.version = r.read_u32();
            f.seqnr = r.read_u32();
            f.length = f.version < 2 ? r.read_u32() : r.read_u64();
        }
        h.files.push_back(f);
    }
    const std::uint64_t ncubes = read_count(r, wide);
    require_room(r, ncubes, 64);
    for (std::uint64_t i = 0; i < ncubes; ++i) h.cubes.push_back(read_cube(r));

    if (h.is_shape_kind()) {
        h.default_tile_shape = r.read_iposition();
        h.n_used = r.read_u32();
        h.row_map = read_block(r);
        h.cube_map = read_block(r);
        h.pos_map = read_block(r);
    }
    // Leftover bytes are an error: the struct has no place for them, and a rewrite would silently
    // drop them.
    if (r.remaining() != 0)
        throw TsmError::message(fmt::format("tiled header of {} bytes ends at byte {}", bytes.size(), r.pos()));
    return h;
}

// A count too large for its field throws instead of being cut: 4294967296 rows are refused in
// version 2 and written in version 3.
void put_count(Writer& w, std::uint64_t v, bool wide, std::string_view what) {
    if (wide) return w.put_u64(v);
    if (v > u32_max) throw TsmError::message(fmt::format("tiled header cannot hold {} {} in a 32-bit field", v, what));
    w.put_u32(static_cast<std::uint32_t>(v));
}

}  // namespace

// Stream errors are converted so that callers get a TsmError for short or malformed bytes, the
// same type parse throws for an unexpected structure.
StoredTsmHeader parse_stored_header(std::span<const std::uint8_t> bytes) {
    try {
        return parse(bytes);
    } catch (const AipsIoError& e) {
        throw TsmError::aips_io(e);
    }
}

// The versions are taken from the struct and never raised to suit the values, so content that has
// outgrown a 32-bit count, file length or offset throws.
std::vector<std::uint8_t> encode_stored_header(const StoredTsmHeader& h) {
    const bool wide = h.version >= 3;
    Writer w(false);
    w.put_magic();
    w.put_object_start(h.kind, h.kind_version);
    if (!h.is_shape_kind()) w.put_iposition(h.default_tile_shape);
    w.put_object_start("TiledStMan", h.version);
    if (h.version >= 2) w.put_u8(h.endian_flag);
    w.put_u32(h.seqnr);
    put_count(w, h.nrrow, wide, "rows");
    w.put_u32(static_cast<std::uint32_t>(h.data_types.size()));
    for (const std::int32_t t : h.data_types) w.put_i32(t);
    w.put_string(h.hypercolumn_name);
    w.put_u32(h.max_cache_size);
    w.put_i32(h.nrdim);
    put_count(w, h.files.size(), wide, "files");
    for (const StoredTsmFile& f : h.files) {
        w.put_u8(f.exists ? 1 : 0);
        if (!f.exists) continue;
        w.put_u32(f.version);
        w.put_u32(f.seqnr);
        if (f.version >= 2) w.put_u64(f.length);
        else put_count(w, f.length, false, "bytes of a tile file");
    }
    put_count(w, h.cubes.size(), wide, "hypercubes");
    for (const StoredTsmCube& c : h.cubes) {
        w.put_u32(c.version);
        // The bytes already include the record's framing, so no object is started for them.
        w.put_bytes(c.record);
        w.put_u8(c.extensible ? 1 : 0);
        w.put_i32(c.ndim);
        w.put_iposition(c.cube_shape);
        w.put_iposition(c.tile_shape);
        w.put_i32(c.file_seqnr);
        if (c.version == 1) put_count(w, c.offset, false, "bytes of a hypercube offset");
        else w.put_u64(c.offset);
    }
    w.put_object_end();  // TiledStMan
    if (h.is_shape_kind()) {
        w.put_iposition(h.default_tile_shape);
        w.put_u32(h.n_used);
        put_block(w, h.row_map);
        put_block(w, h.cube_map);
        put_block(w, h.pos_map);
    }
    w.put_object_end();  // kind
    return w.take();
}

// The inner RecordDesc is closed before the last integer is written, which makes that integer part
// of the outer Record.
void put_empty_record(Writer& w) {
    w.put_object_start("Record", 1);
    w.put_object_start("RecordDesc", 2);
    w.put_i32(0);
    w.put_object_end();
    w.put_i32(1);
    w.put_object_end();
}

// An empty span is valid and yields a block with only its count of 0, as used for headers whose
// rows hold no cell.
void put_block(Writer& w, std::span<const std::uint32_t> values) {
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(values.size()));
    for (const std::uint32_t v : values) w.put_u32(v);
    w.put_object_end();
}

// No magic is written, because the result is a bare object to be embedded in a header, in the same
// form as StoredTsmCube::record.
std::vector<std::uint8_t> empty_cube_record() {
    Writer w(false);
    put_empty_record(w);
    return w.take();
}

}  // namespace vornakel::tsm
