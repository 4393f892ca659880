// In-place growth of tiled data managers of one column, whoever wrote their
// header: new rows extend the hypercube of their cell shape (a hypercube of
// a new shape gets a tile file of its own), the tile files are lengthened to
// the tiles the cubes now need, and the header is written back with every
// field it does not change as it was.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/stman/elements.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/grow_internal.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/stman/tsm_stored_header.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel::grow {

namespace {

using Shape = std::vector<std::int64_t>;

constexpr std::uint64_t u32_max = 0xFFFFFFFF;
// The longest header grown by writing over the old one: one device sector.
constexpr std::size_t in_place_header_limit = 512;

bool usable_shape(const std::optional<Shape>& shape) {
    return shape && !shape->empty() && std::all_of(shape->begin(), shape->end(), [](auto e) { return e > 0; });
}

std::filesystem::path tile_path(const std::filesystem::path& dir, std::uint32_t seq, std::int64_t file) {
    return dir / fmt::format("table.f{}_TSM{}", seq, file);
}

// What one tile of a cube takes, and how the cube's rows fill its tiles.
struct Tiling {
    std::uint64_t tiles_per_cell = 0;  // tiles of one row group
    std::uint64_t rows_per_tile = 0;
    std::uint64_t cell_part = 0;       // elements of one row inside a tile
    std::uint64_t tile_bytes = 0;
};

// The tiling of a cube whose cells have `n` axes; none when its shapes are
// not those of a cube that holds rows on its last axis.
std::optional<Tiling> tiling_of(const StoredTsmCube& c, std::size_t n, bool is_bool, std::uint64_t esize) {
    if (n == 0 || c.ndim < 1 || static_cast<std::size_t>(c.ndim) != n + 1 || c.cube_shape.size() != n + 1 ||
        c.tile_shape.size() != n + 1)
        return std::nullopt;
    Tiling t;
    t.tiles_per_cell = 1;
    t.cell_part = 1;
    for (std::size_t k = 0; k <= n; ++k) {
        const std::int64_t len = c.cube_shape[k], tile = c.tile_shape[k];
        if (len < 0 || tile < 1 || (k < n && len < 1)) return std::nullopt;
        if (k == n) break;
        const auto per = static_cast<std::uint64_t>((len + tile - 1) / tile);
        const auto tiles = checked_mul(t.tiles_per_cell, per);
        const auto part = checked_mul(t.cell_part, static_cast<std::uint64_t>(tile));
        if (!tiles || !part) return std::nullopt;
        t.tiles_per_cell = *tiles;
        t.cell_part = *part;
    }
    t.rows_per_tile = static_cast<std::uint64_t>(c.tile_shape[n]);
    const auto elements = checked_mul(t.cell_part, t.rows_per_tile);
    if (!elements) return std::nullopt;
    if (is_bool) {
        t.tile_bytes = *elements / 8 + (*elements % 8 != 0);
    } else {
        const auto bytes = checked_mul(*elements, esize);
        if (!bytes) return std::nullopt;
        t.tile_bytes = *bytes;
    }
    return t;
}

// Bytes of the tiles of a cube of `rows` rows.
std::optional<std::uint64_t> cube_bytes(const Tiling& t, std::uint64_t rows) {
    const std::uint64_t groups = rows / t.rows_per_tile + (rows % t.rows_per_tile != 0);
    const auto tiles = checked_mul(groups, t.tiles_per_cell);
    return tiles ? checked_mul(*tiles, t.tile_bytes) : std::nullopt;
}

Shape cell_shape_of(const StoredTsmCube& c) {
    return c.cube_shape.empty() ? Shape{} : Shape(c.cube_shape.begin(), c.cube_shape.end() - 1);
}

// One cube that takes new rows, as planned.
struct CubeGrowth {
    std::size_t cube = 0;
    std::uint64_t old_rows = 0;
    Tiling tiling;
    // Rows of the cube, from old_rows on, that no put cell will fill: they
    // must read as zeros where they fall into tiles that exist already.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unfilled;  // (first position, count)
};

struct Plan {
    StoredTsmHeader header;
    std::map<std::size_t, CubeGrowth> cubes;
};

// Whether cube k can take rows: at the end of its tile file only, since
// tiles past its end would fall on the next cube's.
bool extendable(const StoredTsmHeader& h, std::size_t k, bool is_bool, std::uint64_t esize) {
    const StoredTsmCube& c = h.cubes[k];
    if (!c.extensible || c.file_seqnr < 0 || static_cast<std::size_t>(c.file_seqnr) >= h.files.size() ||
        !h.files[static_cast<std::size_t>(c.file_seqnr)].exists || c.cube_shape.empty())
        return false;
    for (std::size_t j = 0; j < h.cubes.size(); ++j)
        if (j != k && h.cubes[j].file_seqnr == c.file_seqnr && h.cubes[j].offset >= c.offset) return false;
    return tiling_of(c, c.cube_shape.size() - 1, is_bool, esize).has_value();
}

// Adds `count` rows to cube k of the plan (the rows `put` or not: rows that
// no put cell fills read as zeros). False when the cube cannot take them.
bool grow_cube(Plan& p, std::size_t k, std::uint64_t count, bool put, bool is_bool, std::uint64_t esize) {
    StoredTsmCube& c = p.header.cubes[k];
    auto it = p.cubes.find(k);
    if (it == p.cubes.end()) {
        const auto t = tiling_of(c, c.cube_shape.size() - 1, is_bool, esize);
        if (!t) return false;
        it = p.cubes.emplace(k, CubeGrowth{k, static_cast<std::uint64_t>(c.cube_shape.back()), *t, {}}).first;
    }
    const auto rows = static_cast<std::uint64_t>(c.cube_shape.back());
    if (!put) it->second.unfilled.emplace_back(rows, count);
    const auto grown = checked_add(rows, count);
    if (!grown || *grown > static_cast<std::uint64_t>(INT64_MAX)) return false;
    c.cube_shape.back() = static_cast<std::int64_t>(*grown);
    return true;
}

// The cube that takes cells of `shape`: `preferred` (the cube of the last
// interval) when it has the shape and can grow, else the last cube of the
// shape that can, else a new one with a tile file of its own, tiled as the
// header's default tile shape, the column's, or the default layout says.
// None when no cube can.
std::optional<std::size_t> cube_for(StoredTsmHeader& h, const ColumnDesc& column, const Shape& shape,
                                    std::optional<std::size_t> preferred, bool is_bool, std::uint64_t esize) {
    const std::size_t n = shape.size();
    auto fits = [&](std::size_t k) { return cell_shape_of(h.cubes[k]) == shape && extendable(h, k, is_bool, esize); };
    if (preferred && *preferred < h.cubes.size() && fits(*preferred)) return preferred;
    for (std::size_t k = h.cubes.size(); k-- > 0;)
        if (fits(k)) return k;
    // Every hypercube of a hypercolumn has its dimensionality.
    if (h.nrdim != static_cast<std::int32_t>(n + 1)) return std::nullopt;
    std::optional<Shape> tile;
    // A tile shape of the cell's axes alone (an image's) holds one row a tile.
    for (const auto& candidate : {std::optional<Shape>(h.default_tile_shape), column.default_tile_shape})
        if (candidate && (candidate->size() == n + 1 || (n > 0 && candidate->size() == n)) &&
            std::all_of(candidate->begin(), candidate->end(), [](auto e) { return e >= 1; })) {
            tile = candidate;
            if (tile->size() == n) tile->push_back(1);
            break;
        }
    if (!tile) {
        try {
            const TileLayout l = tsm::tsm_layout(shape, column.data_type, 1);
            tile = shape;
            tile->push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(l.rows_per_tile, INT32_MAX)));
        } catch (const TsmError&) {
            return std::nullopt;
        }
    }
    StoredTsmFile file;
    file.exists = true;
    file.seqnr = static_cast<std::uint32_t>(h.files.size());
    StoredTsmCube c;
    c.record = tsm::empty_cube_record();
    c.extensible = true;
    c.ndim = static_cast<std::int32_t>(n + 1);
    c.cube_shape = shape;
    c.cube_shape.push_back(0);
    c.tile_shape = *tile;
    c.file_seqnr = static_cast<std::int32_t>(file.seqnr);
    h.files.push_back(file);
    h.cubes.push_back(std::move(c));
    const std::size_t k = h.cubes.size() - 1;
    if (!extendable(h, k, is_bool, esize)) return std::nullopt;
    return k;
}

// Rows D .. N - 1 in runs of one shape (none: no cell), rows without a put
// cell taking the fallback shape.
struct Run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::optional<Shape> shape;
    bool put = false;
};

std::vector<Run> shape_runs(std::span<const ShapeRun> given, std::uint64_t D, std::uint64_t N,
                            const std::optional<Shape>& fallback) {
    std::vector<Run> out;
    std::uint64_t row = D;
    for (std::size_t i = 0; i < given.size() && row < N; ++i) {
        const std::uint64_t start = std::clamp(given[i].first, row, N);
        if (start > row) out.push_back(Run{row, start - row, fallback, false});
        row = start;
        const std::uint64_t end = i + 1 < given.size() ? std::clamp(given[i + 1].first, row, N) : N;
        if (end > row) out.push_back(Run{row, end - row, given[i].shape ? given[i].shape : fallback, given[i].shape.has_value()});
        row = end;
    }
    if (row < N) out.push_back(Run{row, N - row, fallback, false});
    return out;
}

std::optional<Plan> plan_growth(const StoredTsmHeader& stored, const std::string& type_name, const ColumnDesc& column,
                                std::uint64_t D, std::uint64_t N, std::span<const ShapeRun> given) {
    Plan p;
    p.header = stored;
    StoredTsmHeader& h = p.header;
    const DataType type = element_type(column.data_type);
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(type);
    if (!is_bool && esize == 0) return std::nullopt;
    if (h.kind != type_name || h.nrrow != D || h.data_types.size() != 1 ||
        h.data_types[0] != data_type_code(column.data_type))
        return std::nullopt;
    if (h.version < 3 && N > u32_max) return std::nullopt;

    auto grow = [&](std::size_t k, std::uint64_t count, bool put) { return grow_cube(p, k, count, put, is_bool, esize); };

    if (h.kind == "TiledColumnStMan") {
        // One cube holds every row.
        if (h.cubes.size() != 1 || !extendable(h, 0, is_bool, esize) ||
            h.cubes[0].cube_shape.back() != static_cast<std::int64_t>(D))
            return std::nullopt;
        for (const Run& run : shape_runs(given, D, N, std::nullopt))
            if (!grow(0, run.count, run.put)) return std::nullopt;
        h.nrrow = N;
        return p;
    }
    if (!h.is_shape_kind()) return std::nullopt;

    // The row intervals in use; rows past the last one have no cell, as do
    // rows of intervals in the first (empty) cube.
    const std::size_t used = h.n_used;
    if (h.row_map.size() < used || h.cube_map.size() < used || h.pos_map.size() < used) return std::nullopt;
    h.row_map.resize(used);
    h.cube_map.resize(used);
    h.pos_map.resize(used);
    if (used > 0 && h.row_map.back() >= D) return std::nullopt;
    const bool first_cube_empty = !h.cubes.empty() && h.cubes[0].cube_shape.empty();

    // The shape rows without a put cell take: the column's own; a column
    // of no fixed shape leaves them without a cell.
    std::optional<Shape> fallback;
    if (usable_shape(column.shape)) fallback = column.shape;

    std::uint64_t covered = used > 0 ? h.row_map.back() + std::uint64_t{1} : 0;
    for (const Run& run : shape_runs(given, D, N, fallback)) {
        const std::uint64_t first = run.first, count = run.count;
        const std::optional<Shape>& shape = run.shape;
        if (!shape) continue;  // rows without a cell
        if (!usable_shape(shape)) return std::nullopt;
        // The cube of the last interval when it has the shape, else the last
        // cube of the shape, else a new one.
        std::optional<std::size_t> latest;
        if (!h.cube_map.empty()) latest = h.cube_map.back();
        const std::optional<std::size_t> cube = cube_for(h, column, *shape, latest, is_bool, esize);
        if (!cube) return std::nullopt;
        const auto position = static_cast<std::uint64_t>(h.cubes[*cube].cube_shape.back());
        if (!grow(*cube, count, run.put)) return std::nullopt;
        // Rows between the intervals and these rows have no cell: an
        // interval of the empty first cube keeps them out of this one.
        if (first > covered) {
            if (!first_cube_empty) return std::nullopt;
            h.row_map.push_back(static_cast<std::uint32_t>(first - 1));
            h.cube_map.push_back(0);
            h.pos_map.push_back(0);
        }
        const std::uint64_t last = first + count - 1;
        const std::uint64_t last_position = position + count - 1;
        if (last_position > u32_max) return std::nullopt;
        if (!h.row_map.empty() && h.cube_map.back() == *cube && h.row_map.back() + std::uint64_t{1} == first &&
            h.pos_map.back() + std::uint64_t{1} == position) {
            h.row_map.back() = static_cast<std::uint32_t>(last);
            h.pos_map.back() = static_cast<std::uint32_t>(last_position);
        } else {
            h.row_map.push_back(static_cast<std::uint32_t>(last));
            h.cube_map.push_back(static_cast<std::uint32_t>(*cube));
            h.pos_map.push_back(static_cast<std::uint32_t>(last_position));
        }
        covered = last + 1;
    }
    if (h.row_map.size() > u32_max) return std::nullopt;
    h.n_used = static_cast<std::uint32_t>(h.row_map.size());
    h.nrrow = N;
    return p;
}

// Clears the bits [bit, bit + count) of the file, reading the bytes they
// share with others first.
void zero_bits(const File& f, const std::filesystem::path& path, std::uint64_t bit, std::uint64_t count) {
    if (count == 0) return;
    const std::uint64_t first = bit / 8;
    const std::uint64_t end = (bit + count + 7) / 8;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - first), 0);
    const bool partial = bit % 8 != 0 || (bit + count) % 8 != 0;
    if (partial) bytes = read_at(f, path, first, bytes.size());
    for (std::uint64_t b = bit; b < bit + count; ++b)
        bytes[static_cast<std::size_t>(b / 8 - first)] &= static_cast<std::uint8_t>(~(1u << (b % 8)));
    write_at(f, path, first, bytes);
}

// Lengthens the cube's tile file to its new tiles and zeroes the slots of
// new rows that no put cell will fill in tiles that existed already.
void grow_tile_file(const std::filesystem::path& dir, std::uint32_t seq, const StoredTsmCube& cube,
                    const CubeGrowth& g, bool is_bool, std::uint64_t esize,
                    std::span<const std::pair<std::uint64_t, std::uint64_t>> keep) {
    const std::filesystem::path path = tile_path(dir, seq, cube.file_seqnr);
    if (path_has_nul(path)) throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(EINVAL)));
    // Only a tile file made here is a new directory entry: the directory's
    // fsync that one needs costs a device flush of its own.
    File f = open_file(path, O_RDWR);
    bool made = false;
    if (!f && errno == ENOENT) {
        f = open_file(path, O_RDWR | O_CREAT, 0666);
        made = static_cast<bool>(f);
        if (made) note_entries_changed(dir);
    }
    if (!f) throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    // A tile file made here that cannot take its tiles (a full disk, the
    // size limit) goes again: no header names it.
    struct Unmade {
        const std::filesystem::path& path;
        bool armed;
        ~Unmade() {
            if (armed) ::unlink(path.c_str());
        }
    } unmade{path, made};
    const Tiling& t = g.tiling;
    const std::uint64_t rows = static_cast<std::uint64_t>(cube.cube_shape.back());
    const auto old_bytes = cube_bytes(t, g.old_rows);
    const auto new_bytes = cube_bytes(t, rows);
    const auto old_end = old_bytes ? checked_add(cube.offset, *old_bytes) : std::nullopt;
    const auto new_end = new_bytes ? checked_add(cube.offset, *new_bytes) : std::nullopt;
    if (!old_end || !new_end) throw GrowError(fmt::format("{}: the tiles of {} rows exceed 64-bit sizes", path.string(), rows));
    // Bytes past the cube's tiles belong to no cell (a flush that failed
    // left them); where new tiles fall on them they must read as zeros, but
    // for the byte ranges `keep` (ascending, apart): cells placed there for
    // these rows.
    const std::uint64_t length = file_length(f, path);
    reserve(f, path, *new_end);
    unmade.armed = false;
    const std::uint64_t stale_end = std::min(length, *new_end);
    std::size_t k = 0;
    for (std::uint64_t at = *old_end; at < stale_end;) {
        while (k < keep.size() && keep[k].second <= at) ++k;
        if (k < keep.size() && keep[k].first <= at) {
            at = keep[k].second;
            continue;
        }
        const std::uint64_t stop = k < keep.size() ? std::min(stale_end, keep[k].first) : stale_end;
        const std::uint64_t n = std::min<std::uint64_t>(stop - at, 1u << 20);
        write_at(f, path, at, std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0));
        at += n;
    }

    const std::uint64_t in_last = g.old_rows % t.rows_per_tile;
    if (in_last == 0) return;
    const std::uint64_t group = g.old_rows / t.rows_per_tile;
    const std::uint64_t group_end = (group + 1) * t.rows_per_tile;
    const std::uint64_t bits = is_bool ? 1 : 8 * esize;
    for (const auto& [position, count] : g.unfilled) {
        const std::uint64_t end = std::min(position + count, group_end);
        if (position >= end) continue;
        for (std::uint64_t tile = 0; tile < t.tiles_per_cell; ++tile) {
            const std::uint64_t start = cube.offset + (group * t.tiles_per_cell + tile) * t.tile_bytes;
            const std::uint64_t from = (position - group * t.rows_per_tile) * t.cell_part * bits;
            zero_bits(f, path, 8 * start + from, (end - position) * t.cell_part * bits);
        }
    }
}

// The header file of a tiled data manager with every field it stores;
// none when it cannot be read or parsed.
std::optional<StoredTsmHeader> read_stored_header(const std::filesystem::path& path) {
    try {
        const File file = open_read(path);
        return tsm::parse_stored_header(read_at(file, path, 0, static_cast<std::size_t>(file_length(file, path))));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Where tsm_place puts cells: row r's cell (r at or past `first_row`) is
// the `cell_bytes` bytes at offset + (r - first_row) * cell_bytes of the
// tile file, for any row count.
struct PlacedLayout {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t first_row = 0;
    std::uint64_t end_row = std::numeric_limits<std::uint64_t>::max();  // rows from this on lie elsewhere
    std::uint64_t cell_bytes = 0;
    std::uint64_t cell_elements = 0;
    bool is_bool = false;
    elements::Layout lay;
};

// The cube of a TiledShapeStMan that holds row `row` (a new row, past the
// rows the header names, or one it names), with the row that lies at the
// cube's position `position`: the cube and position that growth gives a new
// row of the column's fixed shape (the cube of the last interval when it
// holds that shape, else the last one that does: see plan_growth), each row
// after it at the next position. `stored_rows`, when given, must be the rows
// the header names, all of them in intervals. None where rows cannot be
// placed so.
struct ShapeCubeOrigin {
    std::size_t cube = 0;
    std::uint64_t row = 0;
    std::uint64_t position = 0;
    std::uint64_t end_row = std::numeric_limits<std::uint64_t>::max();  // the rows from `row` on that lie so
};
std::optional<ShapeCubeOrigin> shape_cube_origin(const StoredTsmHeader& h, const ColumnDesc& column,
                                                 std::optional<std::uint64_t> stored_rows, std::uint64_t row) {
    if (!h.is_shape_kind() || !usable_shape(column.shape) || h.cubes.empty()) return std::nullopt;
    const std::size_t used = h.n_used;
    if (used == 0 || h.row_map.size() < used || h.cube_map.size() < used || h.pos_map.size() < used)
        return std::nullopt;
    const std::uint64_t covered = h.row_map[used - 1] + std::uint64_t{1};
    if (covered != h.nrrow || (stored_rows && h.nrrow != *stored_rows)) return std::nullopt;
    if (row < covered) {
        // A row the header names already: where its interval puts it.
        const auto it = std::lower_bound(h.row_map.begin(), h.row_map.begin() + static_cast<std::ptrdiff_t>(used), row,
                                         [](std::uint32_t last, std::uint64_t r) { return last < r; });
        const auto i = static_cast<std::size_t>(it - h.row_map.begin());
        const std::uint64_t begin = i == 0 ? 0 : h.row_map[i - 1] + std::uint64_t{1};
        if (h.cube_map[i] == 0 || h.cube_map[i] >= h.cubes.size() || h.row_map[i] < begin ||
            h.pos_map[i] < h.row_map[i] - begin)
            return std::nullopt;
        return ShapeCubeOrigin{h.cube_map[i], begin, h.pos_map[i] - (h.row_map[i] - begin),
                               h.row_map[i] + std::uint64_t{1}};
    }
    const DataType type = element_type(column.data_type);
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(type);
    StoredTsmHeader probe = h;  // cube_for may add a cube to the header it is given
    const std::optional<std::size_t> cube =
        cube_for(probe, column, *column.shape, std::optional<std::size_t>(h.cube_map[used - 1]), is_bool, esize);
    if (!cube || *cube == 0 || *cube >= h.cubes.size() || h.cubes[*cube].cube_shape.back() < 0) return std::nullopt;
    return ShapeCubeOrigin{*cube, covered, static_cast<std::uint64_t>(h.cubes[*cube].cube_shape.back()),
                           std::numeric_limits<std::uint64_t>::max()};
}

// The layout of a TiledColumnStMan, or a TiledShapeStMan of a column of
// fixed shape, whose tiles hold whole cells back to back, of `stored_rows`
// rows when given (a layout that rows can be added to); none for any other.
// `row` is a row the layout is asked for (a shape kind's rows may lie in
// cubes of their own).
std::optional<PlacedLayout> placed_layout(const std::filesystem::path& dir, std::uint32_t seq, const StoredTsmHeader& h,
                                          const ColumnDesc& column, std::optional<std::uint64_t> stored_rows,
                                          std::uint64_t row) {
    if (h.data_types.size() != 1 || h.data_types[0] != data_type_code(column.data_type)) return std::nullopt;
    std::size_t k = 0;
    std::uint64_t first_row = 0, first_position = 0, end_row = std::numeric_limits<std::uint64_t>::max();
    if (h.kind == "TiledColumnStMan") {
        if ((stored_rows && h.nrrow != *stored_rows) || h.cubes.size() != 1) return std::nullopt;
        const StoredTsmCube& c = h.cubes[0];
        if (stored_rows && (!c.extensible || c.cube_shape.empty() ||
                            c.cube_shape.back() != static_cast<std::int64_t>(*stored_rows)))
            return std::nullopt;
    } else if (h.kind == "TiledShapeStMan") {
        const auto origin = shape_cube_origin(h, column, stored_rows, row);
        if (!origin) return std::nullopt;
        k = origin->cube;
        first_row = origin->row;
        first_position = origin->position;
        end_row = origin->end_row;
        if (stored_rows && !h.cubes[k].extensible) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const StoredTsmCube& c = h.cubes[k];
    if (c.file_seqnr < 0 || static_cast<std::size_t>(c.file_seqnr) >= h.files.size() ||
        !h.files[static_cast<std::size_t>(c.file_seqnr)].exists || c.cube_shape.size() < 2 ||
        c.tile_shape.size() != c.cube_shape.size())
        return std::nullopt;
    const std::size_t n = c.cube_shape.size() - 1;
    const Shape cell(c.cube_shape.begin(), c.cube_shape.end() - 1);
    if (!usable_shape(column.shape) || *column.shape != cell || !std::equal(cell.begin(), cell.end(), c.tile_shape.begin()))
        return std::nullopt;
    const DataType type = element_type(column.data_type);
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(type);
    if (!is_bool && esize == 0) return std::nullopt;
    const auto t = tiling_of(c, n, is_bool, esize);
    if (!t || t->tiles_per_cell != 1) return std::nullopt;
    PlacedLayout l;
    l.cell_elements = t->cell_part;
    if (is_bool) {
        if (l.cell_elements % 8 != 0) return std::nullopt;
        l.cell_bytes = l.cell_elements / 8;
    } else {
        l.cell_bytes = l.cell_elements * esize;  // within the tile's bytes, checked by tiling_of
    }
    if (l.cell_bytes == 0 || t->tile_bytes / t->rows_per_tile != l.cell_bytes || t->tile_bytes % t->rows_per_tile != 0)
        return std::nullopt;
    // A shape kind's row at a position of its cube: the cube's first row
    // would lie that many cells before it.
    const auto before = checked_mul(first_position, l.cell_bytes);
    const auto offset = before ? checked_add(c.offset, *before) : std::nullopt;
    if (!offset) return std::nullopt;
    l.path = tile_path(dir, seq, c.file_seqnr);
    l.offset = *offset;
    l.first_row = first_row;
    l.end_row = end_row;
    l.is_bool = is_bool;
    l.lay = elements::layout_of(type);
    return l;
}

// The file offset of row `row`'s cell and the bytes of `n` cells from it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> placed_span(const PlacedLayout& l, std::uint64_t row,
                                                                   std::uint64_t n) {
    if (row < l.first_row || row > l.end_row || n > l.end_row - row) return std::nullopt;
    const auto at = checked_mul(row - l.first_row, l.cell_bytes);
    const auto offset = at ? checked_add(l.offset, *at) : std::nullopt;
    const auto bytes = checked_mul(n, l.cell_bytes);
    if (!offset || !bytes || !checked_add(*offset, *bytes)) return std::nullopt;
    return std::pair{*offset, *bytes};
}

// Lengthens the tile files of the cubes a plan grows, and notes their new
// lengths in the plan's header.
void lengthen_tiles(const std::filesystem::path& dir, std::uint32_t seq, Plan& plan, bool is_bool,
                    std::uint64_t esize, std::span<const std::pair<std::uint64_t, std::uint64_t>> keep = {}) {
    for (const auto& [k, g] : plan.cubes) {
        const StoredTsmCube& cube = plan.header.cubes[k];
        grow_tile_file(dir, seq, cube, g, is_bool, esize, keep);
        StoredTsmFile& entry = plan.header.files[static_cast<std::size_t>(cube.file_seqnr)];
        const auto end = cube_bytes(g.tiling, static_cast<std::uint64_t>(cube.cube_shape.back()));
        const std::uint64_t length = std::max(entry.length, cube.offset + end.value_or(0));
        if (length > u32_max && entry.version < 2) entry.version = 2;
        entry.length = length;
    }
}

// The row intervals of a TiledShapeStMan header, to look rows up in and to
// give rows new places.
class RowIntervals {
public:
    explicit RowIntervals(StoredTsmHeader& h) : h_(h) {}

    // The interval that holds a row: its cube and its last row; none for a
    // row after the last interval.
    struct Span {
        std::uint32_t cube;
        std::uint64_t last;
    };
    std::optional<Span> at(std::uint64_t row) const {
        const auto it = std::lower_bound(h_.row_map.begin(), h_.row_map.end(), row,
                                         [](std::uint32_t last, std::uint64_t r) { return last < r; });
        if (it == h_.row_map.end()) return std::nullopt;
        const auto i = static_cast<std::size_t>(it - h_.row_map.begin());
        return Span{h_.cube_map[i], h_.row_map[i]};
    }

    // Puts rows first .. first + n - 1 (all in one interval, or all after
    // the last one) at positions from `position` of `cube`, splitting the
    // interval they were in; rows between the last interval and them go to
    // the unused first cube.
    void set(std::uint32_t first, std::uint32_t n, std::uint32_t cube, std::uint32_t position) {
        auto& rows = h_.row_map;
        auto& cubes = h_.cube_map;
        auto& positions = h_.pos_map;
        const std::uint32_t last_row = first + (n - 1), last_position = position + (n - 1);
        const auto i = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), first) - rows.begin());
        if (i == rows.size()) {
            const std::uint64_t covered = rows.empty() ? 0 : rows.back() + std::uint64_t{1};
            if (first > covered) push(rows.size(), first - 1, 0, 0);
            push(rows.size(), last_row, cube, last_position);
            merge_around(rows.size() - 1);
            return;
        }
        const std::uint32_t begin = i == 0 ? 0 : rows[i - 1] + 1;
        const std::uint32_t end = rows[i], old_cube = cubes[i], old_last = positions[i];
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
        cubes.erase(cubes.begin() + static_cast<std::ptrdiff_t>(i));
        positions.erase(positions.begin() + static_cast<std::ptrdiff_t>(i));
        std::size_t at = i;
        if (first > begin) push(at++, first - 1, old_cube, old_cube ? old_last - (end - (first - 1)) : 0);
        const std::size_t mine = at;
        push(at++, last_row, cube, last_position);
        if (last_row < end) push(at, end, old_cube, old_last);
        merge_around(mine);
    }

private:
    void push(std::size_t at, std::uint32_t last, std::uint32_t cube, std::uint32_t position) {
        h_.row_map.insert(h_.row_map.begin() + static_cast<std::ptrdiff_t>(at), last);
        h_.cube_map.insert(h_.cube_map.begin() + static_cast<std::ptrdiff_t>(at), cube);
        h_.pos_map.insert(h_.pos_map.begin() + static_cast<std::ptrdiff_t>(at), position);
    }
    // Joins interval i with its neighbours where they continue each other.
    void merge_around(std::size_t i) {
        auto joins = [&](std::size_t a) {
            const std::size_t b = a + 1;
            if (h_.cube_map[a] != h_.cube_map[b]) return false;
            return h_.cube_map[a] == 0 || h_.pos_map[b] - h_.pos_map[a] == h_.row_map[b] - h_.row_map[a];
        };
        auto join = [&](std::size_t a) {
            h_.row_map.erase(h_.row_map.begin() + static_cast<std::ptrdiff_t>(a));
            h_.cube_map.erase(h_.cube_map.begin() + static_cast<std::ptrdiff_t>(a));
            h_.pos_map.erase(h_.pos_map.begin() + static_cast<std::ptrdiff_t>(a));
        };
        if (i + 1 < h_.row_map.size() && joins(i)) join(i);
        if (i > 0 && joins(i - 1)) join(i - 1);
    }
    StoredTsmHeader& h_;
};

// Whether a cube holds cells of `shape`.
bool holds_shape(const StoredTsmCube& cube, const Shape& shape) {
    return cube.cube_shape.size() == shape.size() + 1 &&
           std::equal(shape.begin(), shape.end(), cube.cube_shape.begin());
}

// Places for the put cells that the rows they go to cannot take: rows in no
// hypercube, or in one of cells of another shape. None when the header
// cannot give them places by extending hypercubes; a plan without grown
// cubes when every cell fits where it is.
std::optional<Plan> plan_reshape(const StoredTsmHeader& stored, const ColumnDesc& column, std::uint64_t nrow,
                                 std::span<const CellShapes> cells, bool is_bool, std::uint64_t esize) {
    Plan p;
    p.header = stored;
    StoredTsmHeader& h = p.header;
    if (!is_bool && esize == 0) return std::nullopt;
    if (!h.is_shape_kind() || h.nrrow != nrow || h.data_types.size() != 1 ||
        h.data_types[0] != data_type_code(column.data_type))
        return std::nullopt;
    const std::size_t used = h.n_used;
    if (h.row_map.size() < used || h.cube_map.size() < used || h.pos_map.size() < used) return std::nullopt;
    h.row_map.resize(used);
    h.cube_map.resize(used);
    h.pos_map.resize(used);
    if (h.cubes.empty() || !h.cubes[0].cube_shape.empty()) return std::nullopt;
    RowIntervals intervals(h);
    for (const CellShapes& run : cells) {
        const auto end = checked_add(run.first, run.count);
        if (!end || *end > nrow || *end - 1 > u32_max || !usable_shape(run.shape)) return std::nullopt;
        for (std::uint64_t row = run.first; row < *end;) {
            const auto span = intervals.at(row);
            // The rows of an interval of a cube of their shape stay there.
            const bool fits = span && span->cube != 0 && span->cube < h.cubes.size() &&
                              holds_shape(h.cubes[span->cube], run.shape);
            const std::uint64_t stop = span ? std::min(*end, span->last + 1) : *end;
            if (fits) {
                row = stop;
                continue;
            }
            // The others join the cube of their shape at its end.
            const std::optional<std::size_t> cube = cube_for(h, column, run.shape, std::nullopt, is_bool, esize);
            if (!cube) return std::nullopt;
            const auto position = static_cast<std::uint64_t>(h.cubes[*cube].cube_shape.back());
            const std::uint64_t n = stop - row;
            if (position + (n - 1) > u32_max || !grow_cube(p, *cube, n, true, is_bool, esize)) return std::nullopt;
            intervals.set(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(*cube),
                          static_cast<std::uint32_t>(position));
            row = stop;
        }
    }
    if (h.row_map.size() > u32_max) return std::nullopt;
    h.n_used = static_cast<std::uint32_t>(h.row_map.size());
    return p;
}

// A data manager that holds no rows and no cube to extend gets the system's
// own layout for its first rows.
bool grow_first_layout(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                       const std::string& type_name, const ColumnDesc& column, const TsmHeader& header,
                       std::uint64_t N, const std::optional<Shape>& shape, Replace how, bool dry_run) {
    std::optional<Shape> existing;
    const std::size_t data_cube = header.is_shape_kind() ? 1 : 0;
    if (data_cube < header.cubes.size() && !header.cubes[data_cube].cube_shape.empty()) {
        const auto& cs = header.cubes[data_cube].cube_shape;
        existing.emplace(cs.begin(), cs.end() - 1);
    }
    Shape cell;
    if (usable_shape(column.shape)) cell = *column.shape;
    else if (usable_shape(shape)) cell = *shape;
    else if (usable_shape(existing)) cell = *existing;
    else return false;

    std::optional<Shape> tile = tsm::stored_vornakel_tile(header);
    // A header that proposes the cell's axes alone (an image's) keeps its
    // proposal: one row a tile.
    const bool cell_axes = tile && !cell.empty() && tile->size() == cell.size();
    if (!tile) tile = column.default_tile_shape;
    if (tile && ((tile->size() != cell.size() + 1 && !cell_axes) ||
                 std::any_of(tile->begin(), tile->end(), [](auto e) { return e < 1; })))
        tile.reset();
    GrownHeader grown;
    try {
        grown = tsm::tsm_grown_header(type_name, big_endian, seq, header.hypercolumn_name, column.data_type, cell, N,
                                      tile);
    } catch (const TsmError&) {
        return false;
    }
    if (dry_run || N == 0) return true;

    const std::filesystem::path data_path = tile_path(dir, seq, grown.shape_kind ? 1 : 0);
    if (path_has_nul(data_path)) throw GrowError(fmt::format("{}: {}", data_path.string(), os_error_text(EINVAL)));
    File data = open_file(data_path, O_RDWR | O_CREAT, 0666);
    if (!data) throw GrowError(fmt::format("{}: {}", data_path.string(), os_error_text(errno)));
    note_entries_changed(dir);
    // No cube holds rows yet: whatever the file holds is stale and must read
    // as zeros in the new tiles.
    const auto g = gate(dir);
    std::unique_lock lock(*g);
    set_length(data, data_path, 0);
    reserve(data, data_path, grown.tile_file_length);
    data.close();
    lock.unlock();
    tsm_write_header(dir, seq, grown.header, how);
    return true;
}

}  // namespace

bool tsm_grow(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const std::string& type_name,
              const ColumnDesc& column, std::uint64_t stored_rows, std::uint64_t new_rows,
              std::span<const ShapeRun> shapes, Replace how, bool dry_run,
              std::span<const std::pair<std::uint64_t, std::uint64_t>> placed) {
    const std::uint64_t D = stored_rows;
    const std::uint64_t N = new_rows;
    if (N < D) return false;
    if (type_name != "TiledColumnStMan" && type_name != "TiledShapeStMan") return false;

    const std::filesystem::path header_path = dir / fmt::format("table.f{}", seq);
    const std::optional<StoredTsmHeader> read = read_stored_header(header_path);
    if (!read) return false;
    const StoredTsmHeader& stored = *read;

    // Placed cells stay where tsm_place wrote them: their bytes in the file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keep;
    if (!placed.empty()) {
        const auto layout = placed_layout(dir, seq, stored, column, D, D);
        if (!layout) return false;
        for (const auto& [first, end] : placed) {
            const auto span = first >= D && end <= N && first < end ? placed_span(*layout, first, end - first) : std::nullopt;
            if (!span) return false;
            keep.emplace_back(span->first, span->first + span->second);
        }
    }

    // A data manager without rows is laid out afresh when its new rows all
    // take one shape (the column's fixed one, or that of a cell put into
    // every one of them); otherwise its rows join hypercubes by shape and
    // rows without a cell stay so.
    if (D == 0 && stored.nrrow == 0) {
        std::optional<Shape> first;  // of the first cell put
        bool alike = !shapes.empty() && shapes.front().first == 0;
        for (const ShapeRun& r : shapes) {
            if (r.first >= N) break;
            if (!first && usable_shape(r.shape)) first = r.shape;
            if (!usable_shape(r.shape) || *r.shape != *first) alike = false;
        }
        // A TiledColumnStMan holds cells of one shape whatever is put.
        if (alike || usable_shape(column.shape) || type_name == "TiledColumnStMan") {
            TsmHeader header;
            try {
                header = TsmFile::open(dir, seq, big_endian).header();
            } catch (const Error&) {
                return false;
            }
            if (header.kind == type_name && header.data_types.size() == 1 &&
                header.data_types[0] == column.data_type &&
                grow_first_layout(dir, seq, big_endian, type_name, column, header, N, first, how, dry_run))
                return true;
        }
    }

    const DataType type = element_type(column.data_type);
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(type);
    std::optional<Plan> plan;
    std::vector<std::uint8_t> bytes;
    try {
        plan = plan_growth(stored, type_name, column, D, N, shapes);
        if (plan) bytes = tsm::encode_stored_header(plan->header);
    } catch (const TsmError&) {
        plan.reset();
    }
    if (!plan) return false;
    // Growth must name placed cells where they were placed.
    if (!keep.empty() && plan->header.is_shape_kind()) {
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const auto& [first, end] = placed[i];
            const auto layout = placed_layout(dir, seq, plan->header, column, std::nullopt, first);
            const auto span = layout ? placed_span(*layout, first, end - first) : std::nullopt;
            if (!span || span->first != keep[i].first || span->first + span->second != keep[i].second) return false;
        }
    }
    if (dry_run || N == D) return true;

    // Tiles first, then the header that makes them part of the cubes.
    lengthen_tiles(dir, seq, *plan, is_bool, esize, keep);
    try {
        bytes = tsm::encode_stored_header(plan->header);
    } catch (const TsmError& e) {
        throw GrowError(fmt::format("{}: {}", header_path.string(), static_cast<const Error&>(e).message()));
    }
    tsm_write_header(dir, seq, bytes, how);
    return true;
}

void tsm_write_header(const std::filesystem::path& dir, std::uint32_t seq, std::span<const std::uint8_t> bytes,
                      Replace how) {
    const std::filesystem::path header_path = dir / fmt::format("table.f{}", seq);
    if (RootWrites* roots = RootWrites::active()) {
        // Written with the other roots once the tiles are durable.
        if (bytes.size() > in_place_header_limit && how == Replace::Atomic) roots->add_replacement(header_path, bytes);
        else roots->add(header_path, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), bytes.size());
        return;
    }
    const auto g = gate(dir);
    std::unique_lock lock(*g);
    if (bytes.size() > in_place_header_limit) {
        try {
            write_whole_file(header_path, bytes, how);
        } catch (const OsError& e) {
            throw GrowError(fmt::format("{}: {}", header_path.string(), static_cast<const Error&>(e).message()));
        }
        return;
    }
    // A header within one sector is written over the old one, as the other
    // data managers write theirs: the device writes a sector whole, so a
    // crash leaves the old header or the new one, as a rename would, while
    // processes that have the file open keep reading it and neither a new
    // file nor a directory entry needs an fsync of its own. The flush fsyncs
    // it with the tiles before table.dat names the new rows.
    const File header = open_rw(header_path);
    write_at(header, header_path, 0, bytes);
    if (file_length(header, header_path) != bytes.size()) set_length(header, header_path, bytes.size());
}

TsmReshape tsm_reshape(const std::filesystem::path& dir, std::uint32_t seq, const std::string& type_name,
                       const ColumnDesc& column, std::uint64_t nrow, std::span<const CellShapes> cells) {
    TsmReshape none;
    if (type_name != "TiledShapeStMan" || cells.empty()) return none;
    const std::filesystem::path header_path = dir / fmt::format("table.f{}", seq);
    const std::optional<StoredTsmHeader> stored = read_stored_header(header_path);
    if (!stored) return none;
    const bool is_bool = element_type(column.data_type) == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(element_type(column.data_type));
    std::optional<Plan> plan;
    try {
        plan = plan_reshape(*stored, column, nrow, cells, is_bool, esize);
        // A header that cannot be written is found before any file changes.
        if (plan && !plan->cubes.empty()) (void)tsm::encode_stored_header(plan->header);
    } catch (const TsmError&) {
        plan.reset();
    }
    if (!plan) return TsmReshape{false, std::nullopt};
    if (plan->cubes.empty()) return none;
    lengthen_tiles(dir, seq, *plan, is_bool, esize);
    TsmReshape out;
    try {
        out.header = tsm::encode_stored_header(plan->header);
    } catch (const TsmError& e) {
        throw GrowError(fmt::format("{}: {}", header_path.string(), static_cast<const Error&>(e).message()));
    }
    return out;
}

bool tsm_place(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
               std::uint64_t stored_rows, const NewCells& cells) {
    const auto stored = read_stored_header(dir / fmt::format("table.f{}", seq));
    if (!stored) return false;
    const auto layout = placed_layout(dir, seq, *stored, column, stored_rows, cells.first);
    if (!layout || cells.n == 0 || cells.first < stored_rows || cells.cell_elements != layout->cell_elements ||
        elements::same_kind(cells.type) != elements::same_kind(column.data_type))
        return false;
    const auto span = placed_span(*layout, cells.first, cells.n);
    const auto count = checked_mul(cells.n, layout->cell_elements);
    const auto in_memory = count ? checked_mul(*count, layout->lay.size) : std::nullopt;
    if (!span || !in_memory || *in_memory > SIZE_MAX) return false;
    const std::filesystem::path& path = layout->path;
    const File f = open_rw(path);
    const auto* src = static_cast<const std::uint8_t*>(cells.data);
    const bool swap = big_endian == host_little_endian;
    // Each long stretch goes back to the device as soon as it is in the page
    // cache, while the rest is written and the other columns are put.
    WritebackPacer writeback(f, span->first);
    if (!layout->is_bool && (!swap || layout->lay.word == 1)) {
        for (std::uint64_t done = 0; done < span->second;) {
            const std::uint64_t n = std::min(WritebackPacer::piece, span->second - done);
            write_at(f, path, span->first + done, std::span(src + done, static_cast<std::size_t>(n)));
            done += n;
            writeback.written(span->first + done);
        }
        return true;
    }
    // Swapped or packed a chunk of whole cells at a time.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 20;
    const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk / layout->cell_bytes);
    KeptRun kept(static_cast<std::size_t>(std::min(cells.n, per_chunk) * layout->cell_bytes));
    std::vector<std::uint8_t>& buffer = kept.bytes;
    for (std::uint64_t row = 0; row < cells.n;) {
        const std::uint64_t k = std::min(per_chunk, cells.n - row);
        const std::uint64_t elements = k * layout->cell_elements;
        buffer.resize(static_cast<std::size_t>(k * layout->cell_bytes));
        const std::uint8_t* from = src + row * layout->cell_elements * layout->lay.size;
        if (layout->is_bool) {
            pack_bools(from, elements, buffer.data(), 0);
        } else {
            elements::put_elements(buffer.data(), from, buffer.size(), layout->lay.word, swap);
        }
        const std::uint64_t at = span->first + row * layout->cell_bytes;
        write_at(f, path, at, buffer);
        writeback.written(at + buffer.size());
        row += k;
    }
    return true;
}

bool tsm_read_placed(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                     std::uint64_t first, std::uint64_t n, std::uint64_t cell_elements, std::span<std::uint8_t> out) {
    const auto stored = read_stored_header(dir / fmt::format("table.f{}", seq));
    if (!stored) return false;
    // Whatever rows the header names by now (growth may have named these):
    // the cells lie where they were placed.
    const auto layout = placed_layout(dir, seq, *stored, column, std::nullopt, first);
    if (!layout || cell_elements != layout->cell_elements) return false;
    const auto span = placed_span(*layout, first, n);
    const auto count = checked_mul(n, cell_elements);
    const auto in_memory = count ? checked_mul(*count, layout->lay.size) : std::nullopt;
    if (!span || !in_memory || *in_memory != out.size()) return false;
    const std::filesystem::path& path = layout->path;
    const File f = open_read(path);
    const bool swap = big_endian == host_little_endian;
    if (!layout->is_bool && (!swap || layout->lay.word == 1)) {
        read_into(f, path, span->first, out);
        return true;
    }
    constexpr std::uint64_t chunk = std::uint64_t{1} << 20;
    const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk / layout->cell_bytes);
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t row = 0; row < n;) {
        const std::uint64_t k = std::min(per_chunk, n - row);
        buffer.resize(static_cast<std::size_t>(k * layout->cell_bytes));
        read_into(f, path, span->first + row * layout->cell_bytes, buffer);
        std::uint8_t* to = out.data() + row * cell_elements * layout->lay.size;
        if (layout->is_bool)
            unpack_bits(buffer.data(), 0, k * cell_elements, to);
        else
            elements::put_elements(to, buffer.data(), buffer.size(), layout->lay.word, swap);
        row += k;
    }
    return true;
}

}  // namespace vornakel::grow
