#pragma once
// The header file "table.f{N}" of a tiled data manager with every field it
// stores, whoever wrote it, so that a header can be changed (rows added to
// a hypercube, a hypercube added, the row map extended) and written back with
// all other bytes as they were. The reader's TsmHeader (tsm.hpp) keeps only
// what placing cells needs.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/stman/tsm.hpp"

namespace vornakel {

class Writer;

struct StoredTsmFile {
    bool exists = false;
    std::uint32_t version = 1;  // below 2: a 32-bit length
    std::uint32_t seqnr = 0;
    std::uint64_t length = 0;
};

struct StoredTsmCube {
    std::uint32_t version = 1;          // 1: a 32-bit offset
    std::vector<std::uint8_t> record;   // the cube's value record, object length word first
    bool extensible = false;
    std::int32_t ndim = 0;
    std::vector<std::int64_t> cube_shape;  // first axis fastest
    std::vector<std::int64_t> tile_shape;
    std::int32_t file_seqnr = -1;
    std::uint64_t offset = 0;
};

struct StoredTsmHeader {
    std::string kind;  // "TiledColumnStMan", "TiledShapeStMan" or "TiledCellStMan"
    std::uint32_t kind_version = 1;
    // Before "TiledStMan" for the column and cell kinds, after it for the
    // shape kind.
    std::vector<std::int64_t> default_tile_shape;
    std::uint32_t version = 2;  // of "TiledStMan"; 3 and up: 64-bit counts
    std::uint8_t endian_flag = 0;  // present from version 2 on
    std::uint32_t seqnr = 0;
    std::uint64_t nrrow = 0;
    std::vector<std::int32_t> data_types;  // casacore type codes
    std::string hypercolumn_name;
    std::uint32_t max_cache_size = 0;
    std::int32_t nrdim = 0;
    std::vector<StoredTsmFile> files;  // every entry, absent ones too; entry i has file number i
    std::vector<StoredTsmCube> cubes;
    // The shape kind's row intervals: n_used of them; the blocks may hold
    // more entries than are used.
    std::uint32_t n_used = 0;
    std::vector<std::uint32_t> row_map, cube_map, pos_map;

    bool is_shape_kind() const noexcept { return kind == "TiledShapeStMan"; }
};

namespace tsm {

// Parses header bytes. Throws TsmError (as TsmFile::open does for the same
// faults) and TsmError Message for bytes after the header's end.
StoredTsmHeader parse_stored_header(std::span<const std::uint8_t> bytes);

// The header bytes; those of a parsed header that was not changed are the
// bytes it was parsed from. Throws TsmError Message when a count or value
// does not fit the width its version gives it.
std::vector<std::uint8_t> encode_stored_header(const StoredTsmHeader& header);

// The value record of a hypercube made by this system: a record without fields.
std::vector<std::uint8_t> empty_cube_record();

// The pieces of a header that every writer of one puts the same way: that
// record without fields, and a Block of 32-bit values.
void put_empty_record(Writer& w);
void put_block(Writer& w, std::span<const std::uint32_t> values);

}  // namespace tsm
}  // namespace vornakel
