/*
 * Reads and writes the "SSM" object in one field order: name, column offsets, index map. The two
 * lists go through a shared "Block" helper on each side, so a layout change must be made in both
 * the parser and the writer. Both public readers turn AipsIoError into a TableDatError.
 */
#include "core/stman/columnset.hpp"

#include <algorithm>

namespace vornakel::columnset {

namespace {

// Lets AipsIoError through untranslated; the public callers catch it.
std::vector<std::uint32_t> read_block_body(Reader& r) {
    const ObjectHeader h = r.read_object_start(false);
    if (h.type_name != "Block") throw TableDatError::column_set_unexpected_type(h.type_name, "Block");
    const std::uint32_t count = r.read_u32();
    std::vector<std::uint32_t> out;
    // The count comes from the blob, so the reservation is capped by the bytes left: a count of
    // 1000000 with 40 bytes remaining reserves room for 10 values.
    out.reserve(std::min<std::size_t>(count, r.remaining() / 4));
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(r.read_u32());
    return out;
}

void put_block(Writer& w, const std::vector<std::uint32_t>& values) {
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(values.size()));
    for (auto v : values) w.put_u32(v);
    w.put_object_end();
}

}  // namespace

std::vector<std::uint32_t> read_block_u32(Reader& reader) {
    try {
        return read_block_body(reader);
    } catch (const AipsIoError& e) {
        throw TableDatError::column_set_aips_io(e);
    }
}

StandardStMan parse_standard_stman(std::span<const std::uint8_t> blob, std::string_view dm_type) {
    Reader r(blob, 0, false);
    try {
        // The magic word stands only before this outer object; the nested blocks are read without
        // one, matching the single put_magic in the writer.
        const ObjectHeader h = r.read_object_start(true);
        if (h.type_name != "SSM") throw TableDatError::column_set_blob_type(h.type_name, dm_type);
        StandardStMan out;
        out.name = r.read_string();
        out.column_offsets = read_block_body(r);
        out.column_index_map = read_block_body(r);
        return out;
    } catch (const AipsIoError& e) {
        throw TableDatError::column_set_aips_io(e);
    }
}

std::vector<std::uint8_t> write_standard_stman(const StandardStMan& blob) {
    Writer w(false);
    w.put_magic();
    w.put_object_start("SSM", 2);
    w.put_string(blob.name);
    put_block(w, blob.column_offsets);
    put_block(w, blob.column_index_map);
    w.put_object_end();
    return w.take();
}

}  // namespace vornakel::columnset
