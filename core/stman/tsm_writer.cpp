#include "core/stman/tsm_writer.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/memory.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/stman/tsm_stored_header.hpp"
#include "core/stman/writer_support.hpp"
#include "core/storage/file.hpp"

namespace vornakel {

using namespace writer_support;

namespace {

// The header spec of a data manager whose one cube of `rows` rows is laid
// out as `layout` in tiles of `part`.
TsmHeaderSpec cube_spec(std::string_view dm_type, std::string_view dm_name, std::uint32_t seq, DataType elem,
                        const std::vector<std::int64_t>& cell_shape, const std::vector<std::int64_t>& part,
                        std::uint64_t rows, std::uint64_t tile_file_length, const TileLayout& layout) {
    TsmHeaderSpec spec;
    spec.tile_cell_part = part;
    spec.kind = std::string(dm_type);
    spec.hypercolumn_name = std::string(dm_name);
    spec.cell_shape = cell_shape;
    spec.row_count = rows;
    spec.tile_file_length = tile_file_length;
    spec.layout = layout;
    spec.seqnr = seq;
    spec.element = elem;
    spec.big_endian = false;
    return spec;
}

// The tiling of a cube of `rows` cells of `cell_shape`: the column's
// default tile shape where it asks for one, else the default layout; `part`
// becomes the part of a cell that one tile holds.
TileLayout cube_layout(const ColumnDesc& cd, const std::vector<std::int64_t>& cell_shape, DataType elem,
                       std::uint64_t rows, std::vector<std::int64_t>& part) {
    part = cell_shape;
    if (!cd.default_tile_shape) return tsm::tsm_layout(cell_shape, elem, rows);
    const auto req = tsm::requested_tile_shape(cell_shape, *cd.default_tile_shape);
    part = req.cell_part;
    return tsm::tsm_layout_with_rows(cell_shape, part, elem, rows, req.rows_per_tile);
}

std::vector<std::int64_t> reversed_shape(const ArrayValue& a) {
    return std::vector<std::int64_t>(a.shape.rbegin(), a.shape.rend());
}

bool zero_bytes(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    // Eight bytes at a time, ORed together so the loop vectorises.
    for (; i + 64 <= n; i += 64) {
        std::uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Whether every element of a numeric or Bool array is stored as zero bytes
// (false also for -0.0, whose sign bit is set).
bool all_zero_bytes(const ArrayData& data) {
    return std::visit(
        []<class T>(const std::vector<T>& v) {
            if constexpr (std::is_same_v<T, std::string>) {
                return false;
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::none_of(v.begin(), v.end(), [](bool b) { return b; });
            } else {
                return zero_bytes(reinterpret_cast<const unsigned char*>(v.data()), v.size() * sizeof(T));
            }
        },
        data);
}

// A tiled cell checked against the cells it shares a hypercube with: the
// element type of its column and, for cells of `shape` (first axis
// fastest), that shape. Bool cells must hold booleans.
void check_tiled_cell(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a, std::uint64_t row,
                      std::span<const std::int64_t> shape) {
    std::uint64_t elements = 1;
    for (const auto e : shape) elements = mul(elements, static_cast<std::uint64_t>(std::max<std::int64_t>(e, 0)), "a tiled cell");
    if (cd.data_type == DataType::Bool) {
        if (!std::holds_alternative<std::vector<bool>>(a.data))
            fail(fmt::format("{}: expected a bool array value", where(desc, cd)));
        if (a.size() != elements)
            fail(fmt::format("{}: bool cell length {} does not match shape {}", where(desc, cd), a.size(),
                             shape_text(shape)));
    } else {
        // A tile has room for exactly one cell of the cell shape per row.
        if (a.size() != elements)
            fail(fmt::format("{}: cell length {} does not match shape {}", where(desc, cd), a.size(), shape_text(shape)));
        check_element_type(desc, cd, a);
    }
    // A cell of another shape (even of the same element count) would read
    // back in the hypercube's.
    if (!std::equal(a.shape.rbegin(), a.shape.rend(), shape.begin(), shape.end()))
        fail(fmt::format("{}: row {} holds a cell of shape {} in a hypercube of cells of shape {}", where(desc, cd), row,
                         shape_text(reversed_shape(a)), shape_text(shape)));
}

// The tiles of one hypercube of cells of one shape, filled a cell at a
// time; the tiles are made only once a cell holds something but zeros.
struct CubeTiles {
    CubeTiles(const ColumnDesc& cd, std::vector<std::int64_t> cell_shape, std::uint64_t rows)
        : shape(std::move(cell_shape)), is_bool(cd.data_type == DataType::Bool), element(cd.data_type) {
        layout = cube_layout(cd, shape, element, rows, part);
        (void)memory_size(layout.file_length(), "a tile data file");
        esize = is_bool ? 1 : tsm::element_size(element);
        cell_elements = 1;
        for (const auto e : shape) cell_elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
        whole = part == shape;
        part_elements = cell_elements;
        if (!whole) {
            tiles_per_cell = tsm::tile_count(shape, part);
            part_elements = 1;
            for (const auto e : part) part_elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
        }
    }

    // The cell of position `r` in the hypercube. All positions lie inside
    // the tile file: the layout sized it for every row group and every tile
    // of a cell.
    void put(std::uint64_t r, const ArrayValue& a) {
        if (all_zero_bytes(a.data)) return;
        if (tiles.empty()) {
            reserve_large(tiles, static_cast<std::size_t>(layout.file_length()));
            tiles.assign(static_cast<std::size_t>(layout.file_length()), 0);
        }
        // A large cell has many runs; cells of zeros, the whole of a new
        // image, need none.
        if (!whole && runs.empty()) runs = tsm::tile_runs(shape, part);
        std::uint8_t* data = tiles.data();
        const std::uint64_t t = r / layout.rows_per_tile, q = r % layout.rows_per_tile;
        if (is_bool) {
            const auto& bools = std::get<std::vector<bool>>(a.data);
            const auto put_bits = [&](std::uint64_t tile, std::uint64_t at, std::uint64_t from, std::uint64_t n) {
                bits_from_vector(bools, from, n, data, tile * layout.tile_bytes * 8 + at);
            };
            if (whole) put_bits(t, q * cell_elements, 0, cell_elements);
            for (const auto& run : runs)
                put_bits(t * tiles_per_cell + run.tile, run.offset_in_tile + q * part_elements, run.offset_in_cell,
                         run.length);
            return;
        }
        const auto bytes = tsm::tsm_encode_cell(false, element, a.data);
        if (whole) {
            if (!bytes.empty()) std::memcpy(data + t * layout.tile_bytes + q * bytes.size(), bytes.data(), bytes.size());
            return;
        }
        for (const auto& run : runs)
            std::memcpy(data + (t * tiles_per_cell + run.tile) * layout.tile_bytes +
                            (run.offset_in_tile + q * part_elements) * esize,
                        bytes.data() + run.offset_in_cell * esize, static_cast<std::size_t>(run.length * esize));
    }

    std::vector<std::int64_t> shape;  // first axis fastest
    bool is_bool;
    DataType element;
    TileLayout layout;
    std::vector<std::int64_t> part;  // the part of a cell one tile holds
    std::uint64_t esize = 0;
    std::uint64_t cell_elements = 0;
    std::uint64_t part_elements = 0;
    std::uint64_t tiles_per_cell = 1;
    bool whole = true;
    std::vector<TileRun> runs;
    std::vector<std::uint8_t> tiles;  // empty while every cell put is zeros
};

// A TiledShapeStMan column of cells of several shapes, or with rows that
// hold no cell between rows that do: the layout the format's own writer
// gives such a column. Each shape has a hypercube and a tile file of its
// own (numbered from 1, in the order the shapes first appear, after the
// unused first hypercube), its rows in row order; rows that hold no cell
// lie in no hypercube, the row map naming the first (empty) one for those
// before the last row with a cell.
TsmData build_shape_cubes(std::uint32_t seq, std::string_view dm_name, const TableDesc& desc, const ColumnDesc& cd,
                          const std::vector<RecordValue>& cells) {
    const std::uint64_t row_count = cells.size();
    // Where each row goes: its hypercube (0: none) and its position there.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> place(cells.size());
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<std::uint64_t> rows;  // per shape
    std::map<std::vector<std::int64_t>, std::uint32_t> cube_of;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const ArrayValue* a = cells[static_cast<std::size_t>(r)].if_<ArrayValue>();
        if (!a) fail(fmt::format("{}: expected an array value", where(desc, cd)));
        if (a->shape.empty() && a->size() == 0) continue;
        std::vector<std::int64_t> shape = reversed_shape(*a);
        if (!shapes.empty() && shape.size() != shapes.front().size())
            fail(fmt::format("{}: row {} holds a cell of {} axes where the other cells have {}: one hypercolumn "
                             "holds cells of one dimensionality",
                             where(desc, cd), r, shape.size(), shapes.front().size()));
        for (const auto e : shape)
            if (e < 1)
                fail(fmt::format("{}: row {} holds a cell of shape {}, which tiles cannot hold: every axis needs a "
                                 "length of at least 1",
                                 where(desc, cd), r, shape_text(shape)));
        check_tiled_cell(desc, cd, *a, r, shape);
        const auto [it, added] = cube_of.try_emplace(shape, static_cast<std::uint32_t>(shapes.size() + 1));
        if (added) {
            shapes.push_back(std::move(shape));
            rows.push_back(0);
        }
        place[static_cast<std::size_t>(r)] = {it->second, rows[it->second - 1]++};
    }
    if (shapes.size() + 1 > u32_max) fail(fmt::format("{}: too many cell shapes for one data manager", where(desc, cd)));

    TsmData out;
    out.tile_file = 1;
    try {
        std::vector<CubeTiles> cubes;
        cubes.reserve(shapes.size());
        for (std::size_t k = 0; k < shapes.size(); ++k) cubes.emplace_back(cd, shapes[k], rows[k]);
        for (std::uint64_t r = 0; r < row_count; ++r) {
            const auto [cube, position] = place[static_cast<std::size_t>(r)];
            if (cube) cubes[cube - 1].put(position, cells[static_cast<std::size_t>(r)].as<ArrayValue>());
        }

        StoredTsmHeader h;
        h.kind = "TiledShapeStMan";
        h.version = 2;
        h.seqnr = seq;
        h.nrrow = row_count;
        h.data_types = {data_type_code(cd.data_type)};
        h.hypercolumn_name = std::string(dm_name);
        const std::size_t axes = shapes.empty() ? static_cast<std::size_t>(std::max(cd.ndim, 0)) : shapes[0].size();
        h.nrdim = static_cast<std::int32_t>(std::min<std::size_t>(axes + 1, INT32_MAX));
        h.files.push_back(StoredTsmFile{});
        StoredTsmCube unused;
        unused.record = tsm::empty_cube_record();
        h.cubes.push_back(std::move(unused));
        for (std::size_t k = 0; k < cubes.size(); ++k) {
            const CubeTiles& c = cubes[k];
            const auto number = static_cast<std::uint32_t>(k + 1);
            const std::uint64_t length = c.layout.file_length();
            h.files.push_back(StoredTsmFile{true, length > u32_max ? 2u : 1u, number, length});
            StoredTsmCube cube;
            cube.record = tsm::empty_cube_record();
            cube.extensible = true;
            cube.ndim = h.nrdim;
            cube.cube_shape = c.shape;
            cube.cube_shape.push_back(static_cast<std::int64_t>(rows[k]));
            cube.tile_shape = c.part;
            cube.tile_shape.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(c.layout.rows_per_tile, INT32_MAX)));
            cube.file_seqnr = static_cast<std::int32_t>(number);
            h.cubes.push_back(std::move(cube));
        }
        h.default_tile_shape = cd.default_tile_shape ? *cd.default_tile_shape
                               : h.cubes.size() > 1  ? h.cubes[1].tile_shape
                                                     : std::vector<std::int64_t>{};
        // The row intervals: runs of rows at consecutive positions of one
        // hypercube, or without a cell; rows after the last cell in none.
        for (std::uint64_t r = 0; r < row_count; ++r) {
            const auto [cube, position] = place[static_cast<std::size_t>(r)];
            if (r > u32_max || position > u32_max) fail(fmt::format("{}: a row map of {} rows exceeds its 32-bit entries", where(desc, cd), row_count));
            const auto row = static_cast<std::uint32_t>(r);
            const auto pos = static_cast<std::uint32_t>(cube ? position : 0);
            const bool extends = !h.row_map.empty() && h.cube_map.back() == cube && h.row_map.back() + 1 == row &&
                                 (cube == 0 || h.pos_map.back() + 1 == pos);
            if (extends) {
                h.row_map.back() = row;
                h.pos_map.back() = pos;
            } else {
                h.row_map.push_back(row);
                h.cube_map.push_back(cube);
                h.pos_map.push_back(pos);
            }
        }
        if (!h.cube_map.empty() && h.cube_map.back() == 0) {
            h.row_map.pop_back();
            h.cube_map.pop_back();
            h.pos_map.pop_back();
        }
        h.n_used = static_cast<std::uint32_t>(h.row_map.size());
        out.header = tsm::encode_stored_header(h);

        for (std::size_t k = 0; k < cubes.size(); ++k) {
            TsmData::TileFile f;
            f.number = static_cast<std::uint32_t>(k + 1);
            if (cubes[k].tiles.empty()) f.zero_length = cubes[k].layout.file_length();
            else f.bytes = std::move(cubes[k].tiles);
            if (k == 0) {
                out.tiles = std::move(f.bytes);
                out.zero_length = f.zero_length;
            } else {
                out.further.push_back(std::move(f));
            }
        }
        out.has_tile_file = !cubes.empty();
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        fail_encode(desc, cd, e);
    }
    return out;
}

// The cells of a fixed-shape column handed over as bytes, laid into the
// tiles as the value path lays the same values: straight into place where a
// tile holds whole cells of a number type, through a chunk of rows where
// they are packed as bits or cut over several tiles. The tiles are made a
// row group at a time, when the caller asks for them.
TsmData build_tsm_rows(std::string_view dm_type, bool shape_kind, std::uint32_t seq, std::string_view dm_name,
                       const TableDesc& desc, const ColumnDesc& cd, const CellRows& rows) {
    const std::uint64_t row_count = rows.count();
    const DataType elem = cd.data_type;
    const bool is_bool = elem == DataType::Bool;
    const std::vector<std::int64_t> cell_shape = *cd.shape;
    const std::uint64_t cell = cell_row_bytes(cd);
    TsmData out;
    out.tile_file = shape_kind ? 1 : 0;
    try {
        const std::uint64_t esize = is_bool ? 1 : tsm::element_size(elem);
        if (cell == 0 || esize == 0) throw TsmError::element_type(elem);
        const std::uint64_t cell_elements = cell / esize;
        std::vector<std::int64_t> part;
        const TileLayout layout = cube_layout(cd, cell_shape, elem, row_count, part);
        const std::uint64_t length = layout.file_length();
        (void)memory_size(length, "a tile data file");

        const bool whole = part == cell_shape;
        std::vector<TileRun> runs;
        std::uint64_t tiles_per_cell = 1, part_elements = cell_elements;
        if (!whole) {
            tiles_per_cell = tsm::tile_count(cell_shape, part);
            part_elements = 1;
            for (const auto e : part) part_elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
            runs = tsm::tile_runs(cell_shape, part);
        }
        const std::uint64_t rpt = layout.rows_per_tile;
        const std::uint64_t tile_bytes = layout.tile_bytes;
        TsmHeaderSpec spec = cube_spec(dm_type, dm_name, seq, elem, cell_shape, part, row_count, length, layout);
        spec.default_tile_shape = cd.default_tile_shape;
        out.header = tsm::tsm_header(spec);
        // Cells of zeros (a column just added with its default) make a file
        // of zeros, which the file system holds without a write.
        if (rows.all_zero()) {
            out.zero_length = length;
            return out;
        }
        out.groups = layout.n_tiles / tiles_per_cell;
        out.group_bytes = tiles_per_cell * tile_bytes;
        // All positions below lie inside the groups asked for: the layout
        // sized the file for every row group and every tile of a cell.
        out.produce = [&rows, row_count, rpt, tile_bytes, tiles_per_cell, part_elements, cell, cell_elements, esize,
                       whole, is_bool, runs](std::uint64_t first_group, std::uint64_t n, std::uint8_t* tiles) {
            const std::uint64_t begin = std::min(row_count, first_group * rpt);
            const std::uint64_t end = std::min(row_count, (first_group + n) * rpt);
            // Tile t of the file, counted from the first group asked for.
            const std::uint64_t base = first_group * tiles_per_cell;
            if (whole && !is_bool) {
                for (std::uint64_t first = begin; first < end; first += rpt)
                    rows.fill(first, std::min(rpt, end - first), tiles + (first / rpt - base) * tile_bytes);
                return;
            }
            const std::uint64_t chunk = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / cell);
            std::vector<std::uint8_t> staging(static_cast<std::size_t>(std::min(chunk, std::max<std::uint64_t>(end - begin, 1)) * cell));
            for (std::uint64_t first = begin; first < end; first += chunk) {
                const std::uint64_t m = std::min(chunk, end - first);
                rows.fill(first, m, staging.data());
                if (whole) {
                    // Bool: the cells of a tile's rows lie bit after bit.
                    for (std::uint64_t j = 0; j < m;) {
                        const std::uint64_t r = first + j, t = r / rpt - base, q = r % rpt;
                        const std::uint64_t k = std::min(m - j, rpt - q);
                        pack_bools(staging.data() + j * cell, k * cell_elements, tiles, t * tile_bytes * 8 + q * cell_elements);
                        j += k;
                    }
                    continue;
                }
                for (std::uint64_t j = 0; j < m; ++j) {
                    const std::uint64_t r = first + j, g = r / rpt - first_group, q = r % rpt;
                    const std::uint8_t* src = staging.data() + j * cell;
                    for (const auto& run : runs) {
                        const std::uint64_t tile = g * tiles_per_cell + run.tile;
                        if (is_bool)
                            pack_bools(src + run.offset_in_cell, run.length, tiles,
                                       tile * tile_bytes * 8 + run.offset_in_tile + q * part_elements);
                        else
                            std::memcpy(tiles + tile * tile_bytes + (run.offset_in_tile + q * part_elements) * esize,
                                        src + run.offset_in_cell * esize, static_cast<std::size_t>(run.length * esize));
                    }
                }
            }
        };
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        fail_encode(desc, cd, e);
    }
    return out;
}

}  // namespace

TsmData build_tsm_data(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection,
                       std::span<const CellRows* const> rows) {
    if (selection.size() != 1)
        fail(fmt::format("{} with {} columns is not supported (one array column per group)", dm_type, selection.size()));
    const bool shape_kind = dm_type == "TiledShapeStMan";
    if (!shape_kind && dm_type != "TiledColumnStMan") fail(fmt::format("unsupported data-manager type {}", dm_type));
    // The tiled writer takes its row count from the column's value list (or its cells as bytes).
    const CellRows* given = selection[0] < rows.size() ? rows[selection[0]] : nullptr;
    const std::uint64_t rows_given = given                         ? given->count()
                                     : selection[0] < values.size() ? values[selection[0]].size()
                                                                    : 0;
    const auto selected = select_columns(rows_given, desc, values, selection, rows);
    if (selected[0].rows) return build_tsm_rows(dm_type, shape_kind, seq, dm_name, desc, *selected[0].cd, *selected[0].rows);
    const ColumnDesc& cd = *selected[0].cd;
    const auto& cells = *selected[0].values;
    const std::uint64_t row_count = cells.size();
    const DataType elem = cd.data_type;

    // Cell shape, fastest axis first: the fixed shape, else that of the first
    // array cell with axes.
    std::vector<std::int64_t> cell_shape;
    const bool fixed_shape = cd.shape && !cd.shape->empty();
    if (fixed_shape) {
        cell_shape = *cd.shape;
    } else {
        for (const RecordValue& v : cells) {
            const ArrayValue* a = v.if_<ArrayValue>();
            if (a && !a->shape.empty()) {
                cell_shape.assign(a->shape.rbegin(), a->shape.rend());
                break;
            }
        }
    }
    // A TiledShapeStMan column without a fixed shape whose rows all hold no
    // array (or that has no rows yet) keeps them so: no hypercube, no tile
    // data, and the cell's dimensionality from the column, which is what
    // other readers check the header against.
    const auto holds_no_array = [](const RecordValue& v) {
        const ArrayValue* a = v.if_<ArrayValue>();
        return a && a->shape.empty() && a->size() == 0;
    };
    if (shape_kind && !fixed_shape && std::all_of(cells.begin(), cells.end(), holds_no_array)) {
        TsmData out;
        out.tile_file = 1;
        out.has_tile_file = false;
        TsmHeaderSpec spec;
        spec.kind = std::string(dm_type);
        spec.hypercolumn_name = std::string(dm_name);
        spec.row_count = row_count;
        spec.seqnr = seq;
        spec.element = elem;
        spec.without_cells = true;
        spec.cell_ndim = cd.ndim > 0 ? static_cast<std::uint32_t>(cd.ndim) : 0;
        try {
            if (tsm::element_size(elem) == 0) throw TsmError::element_type(elem);
            out.header = tsm::tsm_header(spec);
        } catch (const Error& e) {
            fail_encode(desc, cd, e);
        }
        return out;
    }

    // Cells of several shapes, or rows without a cell before the last row
    // that has one, need a hypercube per shape and rows in no hypercube.
    if (shape_kind && !fixed_shape) {
        bool several = false;
        bool gap = false;
        bool seen_none = false;
        for (const RecordValue& v : cells) {
            const ArrayValue* a = v.if_<ArrayValue>();
            if (!a) break;  // refused below, with the first bad row
            if (holds_no_array(v)) {
                seen_none = true;
                continue;
            }
            gap = gap || seen_none;
            several = several || !std::equal(a->shape.rbegin(), a->shape.rend(), cell_shape.begin(), cell_shape.end());
        }
        if (several || gap) return build_shape_cubes(seq, dm_name, desc, cd, cells);
    }

    // Rows appended without a cell to a TiledShapeStMan column of no fixed
    // shape stay without one: the cube ends before them.
    std::uint64_t cube_rows = row_count;
    if (shape_kind && !fixed_shape)
        while (cube_rows > 0 && holds_no_array(cells[static_cast<std::size_t>(cube_rows - 1)])) --cube_rows;

    for (const auto e : cell_shape)
        if (e < 0) fail(fmt::format("{}: negative extent in cell shape {}", where(desc, cd), shape_text(cell_shape)));

    // Every cell is checked before anything is laid out, so the first bad
    // row is the one reported.
    for (std::uint64_t r = 0; r < cube_rows; ++r) {
        const ArrayValue* a = cells[static_cast<std::size_t>(r)].if_<ArrayValue>();
        if (!a) fail(fmt::format("{}: expected an array value", where(desc, cd)));
        check_tiled_cell(desc, cd, *a, r, cell_shape);
    }

    TsmData out;
    out.tile_file = shape_kind ? 1 : 0;
    try {
        CubeTiles cube(cd, cell_shape, cube_rows);
        for (std::uint64_t r = 0; r < cube_rows; ++r) cube.put(r, cells[static_cast<std::size_t>(r)].as<ArrayValue>());
        if (cube.tiles.empty()) out.zero_length = cube.layout.file_length();
        else out.tiles = std::move(cube.tiles);

        TsmHeaderSpec spec = cube_spec(dm_type, dm_name, seq, elem, cell_shape, cube.part, row_count,
                                       cube.layout.file_length(), cube.layout);
        if (cube_rows != row_count) spec.cube_rows = cube_rows;
        spec.default_tile_shape = cd.default_tile_shape;
        out.header = tsm::tsm_header(spec);
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        fail_encode(desc, cd, e);
    }
    return out;
}

OneCellTiles one_cell_tiles(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name,
                            const TableDesc& desc, const ColumnDesc& cd) {
    const bool shape_kind = dm_type == "TiledShapeStMan";
    if (!shape_kind && dm_type != "TiledColumnStMan") fail(fmt::format("unsupported data-manager type {}", dm_type));
    if (!cd.shape || cd.shape->empty()) fail(fmt::format("{}: a cell written whole needs a fixed shape", where(desc, cd)));
    const DataType elem = cd.data_type;
    OneCellTiles out;
    out.cell_shape = *cd.shape;
    out.tile_file = shape_kind ? 1 : 0;
    for (const auto e : out.cell_shape)
        if (e < 0)
            fail(fmt::format("{}: negative extent in cell shape {}", where(desc, cd), shape_text(out.cell_shape)));
    try {
        if (elem == DataType::Bool || tsm::element_size(elem) == 0) throw TsmError::element_type(elem);
        // The same layout build_tsm_data gives a column of one row.
        std::vector<std::int64_t> part;
        const TileLayout layout = cube_layout(cd, out.cell_shape, elem, 1, part);
        TsmHeaderSpec spec = cube_spec(dm_type, dm_name, seq, elem, out.cell_shape, part, 1, layout.file_length(), layout);
        spec.default_tile_shape = cd.default_tile_shape;
        out.header = tsm::tsm_header(spec);
        out.tile_shape = std::move(part);
        out.tile_bytes = layout.tile_bytes;
        out.file_length = layout.file_length();
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        fail_encode(desc, cd, e);
    }
    return out;
}

namespace {

// Zeros for the parts of edge tiles past the cell.
alignas(4096) constexpr std::uint8_t zero_block[65536] = {};

}  // namespace

void write_cell_tiles(int fd, const OneCellTiles& layout, std::uint64_t esize, std::span<const std::uint8_t> cell) {
    std::uint64_t elements = 1;
    for (const auto e : layout.cell_shape) elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
    if (esize == 0 || cell.size() != elements * esize) throw OsError(EINVAL);
    // The pieces go out in file order, gathered by one system call per
    // IOV_MAX pieces: nothing is copied into tiles in memory first.
    std::vector<iovec> parts;
    parts.reserve(IOV_MAX);
    std::uint64_t batch_at = 0, pos = 0;  // file positions: start of the batch, end of what is queued
    auto write_batch = [&] {
        write_vector_at(fd, parts, batch_at);
        batch_at = pos;
    };
    auto queue = [&](const void* p, std::uint64_t n) {
        if (parts.size() == IOV_MAX) write_batch();
        parts.push_back(iovec{const_cast<void*>(p), static_cast<std::size_t>(n)});
        pos += n;
    };
    auto zeros = [&](std::uint64_t n) {
        for (; n > 0;) {
            const std::uint64_t k = std::min<std::uint64_t>(n, sizeof zero_block);
            queue(zero_block, k);
            n -= k;
        }
    };
    const auto runs = tsm::tile_runs(layout.cell_shape, layout.tile_shape);
    for (const TileRun& run : runs) {
        const std::uint64_t at = run.tile * layout.tile_bytes + run.offset_in_tile * esize;
        if (at > pos) zeros(at - pos);
        queue(cell.data() + run.offset_in_cell * esize, run.length * esize);
    }
    if (layout.file_length > pos) zeros(layout.file_length - pos);
    write_batch();
}

}  // namespace vornakel
