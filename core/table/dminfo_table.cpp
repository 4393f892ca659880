#include "core/table/dminfo_table.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/aipsio.hpp"
#include "core/table/table.hpp"

namespace vornakel {

namespace {

// A column as the report lists it: the name shown and its entry in the
// column set of the table that holds the data.
struct ListedColumn {
    std::string name;
    std::size_t entry = 0;
};

// The name an IncrementalStMan blob carries ("ISM" object: the name as its
// first field); the type name when the blob does not read that way.
std::string ism_name(const DataManager& dm) {
    const auto* raw = dm.blob.raw();
    if (!raw) return dm.type_name;
    try {
        Reader r(*raw, 0, false);
        if (r.read_object_start(true).type_name != "ISM") return dm.type_name;
        return r.read_string();
    } catch (const AipsIoError&) {
        return dm.type_name;
    }
}

// Bytes of one tile. Bool tiles hold packed bits.
std::uint64_t tile_bytes(DataType element, std::span<const std::int64_t> tile, std::uint32_t seq) {
    std::optional<std::uint64_t> elements = 1;
    for (const std::int64_t n : tile)
        elements = n < 0 || !elements ? std::nullopt
                                      : checked_mul<std::uint64_t>(*elements, static_cast<std::uint64_t>(n));
    const std::optional<std::uint64_t> bytes =
        !elements ? std::nullopt
                  : element == DataType::Bool ? std::optional(*elements / 8 + (*elements % 8 != 0))
                                              : checked_mul<std::uint64_t>(*elements, tsm::element_size(element));
    if (!bytes)
        throw TableDatError::storage(
            fmt::format("tile shape {} of data manager {} has no byte size", shape_text(tile), seq));
    return *bytes;
}

// Hypercubes without a shape (a TiledShapeStMan header begins with an empty
// one) hold nothing and are not reported.
DmSpec::TiledShape tiled_shape_spec(const TsmHeader& h, std::uint32_t seq) {
    if (h.data_types.empty())
        throw TableDatError::storage(
            fmt::format("tiled header of data manager {} lists no column data type", seq));
    const DataType element = h.data_types.front();
    if (tsm::element_size(element) == 0) throw TsmError::element_type(element);
    DmSpec::TiledShape spec;
    spec.default_tile_shape = h.default_tile_shape;
    spec.seqnr = h.seqnr;
    for (const TsmCube& cube : h.cubes) {
        if (cube.cube_shape.empty()) continue;
        TsmHypercube hc;
        hc.cube_shape = cube.cube_shape;
        hc.tile_shape = cube.tile_shape;
        hc.cell_shape.assign(cube.cube_shape.begin(), cube.cube_shape.end() - 1);
        hc.bucket_size = tile_bytes(element, cube.tile_shape, seq);
        spec.hypercubes.push_back(std::move(hc));
    }
    return spec;
}

// The header of a tiled data manager; the tile files are mapped and dropped
// again at once.
TsmHeader tiled_header(const std::filesystem::path& dir, const DataManager& dm, bool big_endian) {
    return TsmFile::open(dir, dm.seq, big_endian).header();
}

DmInfo describe(const std::filesystem::path& dir, const DataManager& dm, bool big_endian) {
    DmInfo info;
    info.type = dm.type_name;
    info.seqnr = dm.seq;
    const std::string& type = dm.type_name;
    if (type == "StandardStMan") {
        const SsmHeader h = StandardStManFile::open(dir, dm.seq, big_endian).header();
        info.spec.v = DmSpec::Ssm{h.pers_cache_size, h.bucket_size, h.pers_cache_size, h.index_length};
        info.name = dm.blob.ssm() ? dm.blob.ssm()->name : std::string();
    } else if (type == "IncrementalStMan") {
        const IsmHeader h = IsmFile::open(dir, dm.seq, big_endian).header();
        info.spec.v = DmSpec::Ism{h.pers_cache_size, h.bucket_size, h.pers_cache_size};
        info.name = ism_name(dm);
    } else if (type == "TiledColumnStMan") {
        const TsmHeader h = tiled_header(dir, dm, big_endian);
        DmSpec::TiledColumn spec;
        for (const TsmCube& cube : h.cubes) {
            if (cube.cube_shape.empty()) continue;
            spec.cube_shapes.push_back(cube.cube_shape);
            spec.tile_shapes.push_back(cube.tile_shape);
        }
        info.spec.v = std::move(spec);
        info.name = h.hypercolumn_name;
    } else if (type == "TiledShapeStMan") {
        const TsmHeader h = tiled_header(dir, dm, big_endian);
        info.spec.v = tiled_shape_spec(h, dm.seq);
        info.name = h.hypercolumn_name;
    } else if (type == "TiledCellStMan") {
        // Its parameters are not reported, but its name lives in the header
        // like that of the other tiled kinds.
        info.spec.v = DmSpec::Other{type};
        info.name = tiled_header(dir, dm, big_endian).hypercolumn_name;
    } else {
        info.spec.v = DmSpec::Other{type};
        info.name = type;
    }
    return info;
}

DmInfoMap build(const std::filesystem::path& dir, const TableDat& dat, std::span<const ListedColumn> listed) {
    const ColumnSet& cs = dat.column_set;
    DmInfoMap out;
    std::uint32_t number = 0;
    for (const DataManager& dm : cs.data_managers) {
        std::vector<std::string> columns;
        for (const ListedColumn& c : listed)
            if (c.entry < cs.columns.size() && cs.columns[c.entry].seq == dm.seq) columns.push_back(c.name);
        if (columns.empty()) continue;
        DmInfo info;
        try {
            info = describe(dir, dm, dat.big_endian);
        } catch (const TableDatError&) {
            throw;
        } catch (const Error& e) {
            // The storage manager's own text: a file that cannot be opened
            // or a header that does not parse.
            throw TableDatError::storage(e.message());
        }
        std::sort(columns.begin(), columns.end());
        info.columns = std::move(columns);
        out.emplace(fmt::format("*{}", ++number), std::move(info));
    }
    return out;
}

}  // namespace

std::string data_manager_name(const std::filesystem::path& dir, const DataManager& dm, bool big_endian) {
    const std::string& type = dm.type_name;
    if (type == "StandardStMan") return dm.blob.ssm() ? dm.blob.ssm()->name : std::string();
    if (type == "IncrementalStMan") return ism_name(dm);
    if (type == "TiledColumnStMan" || type == "TiledShapeStMan" || type == "TiledCellStMan")
        return tiled_header(dir, dm, big_endian).hypercolumn_name;
    return type;
}

DmInfoMap get_dminfo(const std::filesystem::path& dir, const TableDat& dat) {
    std::vector<ListedColumn> listed;
    listed.reserve(dat.column_set.columns.size());
    // A column set entry keeps the name its column had when the entry was
    // made: casacore renames a column in the description alone. The entries
    // follow the description's columns in order, so the name a column has
    // now is the description's.
    const auto& columns = dat.desc.columns;
    const bool in_step = columns.size() == dat.column_set.columns.size();
    for (std::size_t i = 0; i < dat.column_set.columns.size(); ++i)
        listed.push_back({in_step ? columns[i].name : dat.column_set.columns[i].name, i});
    return build(dir, dat, listed);
}

DmInfoMap get_dminfo(const Table& table) {
    if (!table.view()) return get_dminfo(table.dir(), table.table_dat());
    const Table& data = table.data_table();
    std::vector<ListedColumn> listed;
    const auto& columns = table.desc().columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        listed.push_back({columns[i].name, table.data_column(i).second});
    }
    return build(data.dir(), data.table_dat(), listed);
}

}  // namespace vornakel
