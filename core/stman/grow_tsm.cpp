// In-place growth of tiled data managers of one column: the tile data file
// is lengthened with zeros, then the header is replaced.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel::grow {

namespace {

bool usable_shape(const std::optional<std::vector<std::int64_t>>& shape) {
    return shape && !shape->empty() && std::all_of(shape->begin(), shape->end(), [](auto e) { return e > 0; });
}

}  // namespace

bool tsm_grow(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const std::string& type_name,
              const ColumnDesc& column, std::uint64_t stored_rows, std::uint64_t new_rows,
              const std::optional<std::vector<std::int64_t>>& shape, bool dry_run) {
    const std::uint64_t D = stored_rows;
    const std::uint64_t N = new_rows;
    if (N < D) return false;
    if (type_name != "TiledColumnStMan" && type_name != "TiledShapeStMan") return false;

    TsmHeader header;
    try {
        header = TsmFile::open(dir, seq, big_endian).header();
    } catch (const Error&) {
        return false;
    }
    if (header.nrrow != D || header.kind != type_name) return false;
    if (header.data_types.size() != 1 || header.data_types[0] != column.data_type) return false;

    const std::size_t data_cube = header.is_shape_kind() ? 1 : 0;
    std::optional<std::vector<std::int64_t>> existing;
    if (data_cube < header.cubes.size() && !header.cubes[data_cube].cube_shape.empty()) {
        const auto& cs = header.cubes[data_cube].cube_shape;
        existing.emplace(cs.begin(), cs.end() - 1);
    }
    const auto stored_tile = tsm::stored_vornakel_tile(header);

    std::vector<std::int64_t> cell;
    if (D > 0) {
        if (!stored_tile || !existing) return false;
        cell = *existing;
    } else if (usable_shape(column.shape)) {
        cell = *column.shape;
    } else if (usable_shape(shape)) {
        cell = *shape;
    } else if (usable_shape(existing)) {
        cell = *existing;
    } else {
        return false;
    }

    std::optional<std::vector<std::int64_t>> tile = stored_tile ? stored_tile : column.default_tile_shape;
    if (tile && (tile->size() != cell.size() + 1 ||
                 std::any_of(tile->begin(), tile->end(), [](auto e) { return e < 1; })))
        tile.reset();

    // The new header is worked out in both passes, so that a layout the
    // writer refuses shows in the check, before anything is written.
    GrownHeader grown;
    try {
        grown = tsm::tsm_grown_header(type_name, big_endian, seq, header.hypercolumn_name, column.data_type, cell, N,
                                      tile);
    } catch (const TsmError&) {
        return false;
    }
    if (dry_run || N == D) return true;

    const std::filesystem::path data_path = dir / fmt::format("table.f{}_TSM{}", seq, grown.shape_kind ? 1 : 0);
    const std::filesystem::path header_path = dir / fmt::format("table.f{}", seq);
    if (path_has_nul(data_path)) throw GrowError(fmt::format("{}: {}", data_path.string(), os_error_text(EINVAL)));
    File data = open_file(data_path, O_RDWR | O_CREAT, 0666);
    if (!data) throw GrowError(fmt::format("{}: {}", data_path.string(), os_error_text(errno)));
    if (D == 0) {
        // No cube holds rows yet: whatever the file holds is stale and must
        // read as zeros in the new tiles.
        const auto g = gate(dir);
        std::unique_lock lock(*g);
        set_length(data, data_path, 0);
        reserve(data, data_path, grown.tile_file_length);
    } else {
        reserve(data, data_path, grown.tile_file_length);
    }
    data.close();

    try {
        write_atomic(header_path, grown.header);
    } catch (const OsError& e) {
        throw GrowError(fmt::format("{}: {}", header_path.string(), e.message()));
    }
    return true;
}

}  // namespace vornakel::grow
