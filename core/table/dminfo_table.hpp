#pragma once
// The data managers of a stored table as python-casacore's getdminfo reports
// them: which data managers there are, the columns each one holds and the
// parameters read from each one's header file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/table/tabledat.hpp"

namespace vornakel {

class Table;

// One hypercube of a TiledShapeStMan header.
struct TsmHypercube {
    std::vector<std::int64_t> cube_shape;  // as in the header: fastest axis first, rows last
    std::vector<std::int64_t> tile_shape;
    std::vector<std::int64_t> cell_shape;  // the cube shape without its row axis
    std::uint64_t bucket_size = 0;         // bytes of one tile
    friend bool operator==(const TsmHypercube&, const TsmHypercube&) = default;
};

// The parameters of one data manager, by its type (DmSpec below).
struct SsmSpec {
    std::uint32_t max_cache_size = 0;
    std::uint32_t bucket_size = 0;
    std::uint32_t pers_cache_size = 0;
    std::uint32_t index_length = 0;
    friend bool operator==(const SsmSpec&, const SsmSpec&) = default;
};
struct IsmSpec {
    std::uint32_t max_cache_size = 0;
    std::uint32_t bucket_size = 0;
    std::uint32_t pers_cache_size = 0;
    friend bool operator==(const IsmSpec&, const IsmSpec&) = default;
};
// Every hypercube's shapes, in header order.
struct TiledColumnSpec {
    std::vector<std::vector<std::int64_t>> cube_shapes;
    std::vector<std::vector<std::int64_t>> tile_shapes;
    friend bool operator==(const TiledColumnSpec&, const TiledColumnSpec&) = default;
};
struct TiledShapeSpec {
    std::vector<std::int64_t> default_tile_shape;
    std::vector<TsmHypercube> hypercubes;
    std::uint32_t seqnr = 0;  // as written in the tiled header
    friend bool operator==(const TiledShapeSpec&, const TiledShapeSpec&) = default;
};
// A type whose parameters are not reported.
struct OtherSpec {
    std::string type_name;
    friend bool operator==(const OtherSpec&, const OtherSpec&) = default;
};

struct DmSpec {
    using Ssm = SsmSpec;
    using Ism = IsmSpec;
    using TiledColumn = TiledColumnSpec;
    using TiledShape = TiledShapeSpec;
    using Other = OtherSpec;
    std::variant<Ssm, Ism, TiledColumn, TiledShape, Other> v;
    friend bool operator==(const DmSpec&, const DmSpec&) = default;
};

// One data manager of a table.
struct DmInfo {
    std::string type;  // as table.dat lists it
    std::string name;
    std::uint32_t seqnr = 0;  // in table.dat
    DmSpec spec;
    std::vector<std::string> columns;  // sorted by name (byte order)
    friend bool operator==(const DmInfo&, const DmInfo&) = default;
};

// Keyed "*1", "*2", ... and ordered by the key's bytes, so "*10" comes
// before "*2".
using DmInfoMap = std::map<std::string, DmInfo>;

// The name of one data manager of the table in `dir`: from its blob, or
// for the tiled kinds from their header file. Throws Error (the storage
// manager's own) when that file cannot be read.
std::string data_manager_name(const std::filesystem::path& dir, const DataManager& dm, bool big_endian);

// The data managers of the table in `dir` whose table.dat is `dat`, in
// table.dat order; those that hold no column are left out and take no
// number. Reads the header files anew on every call and changes nothing.
// Throws TableDatError (Storage with the storage manager's own text).
DmInfoMap get_dminfo(const std::filesystem::path& dir, const TableDat& dat);

// The same for an open table. A saved reference table reports the data
// managers of the table that holds its data, listing its own column names
// and only the data managers that hold one of its columns.
DmInfoMap get_dminfo(const Table& table);

}  // namespace vornakel
