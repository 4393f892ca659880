#include "core/stman/tsm_writer.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/memory.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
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

        out.header = tsm::tsm_header(cube_spec(dm_type, dm_name, seq, elem, cell_shape, part, row_count, length, layout));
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
    const bool is_bool = elem == DataType::Bool;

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

    // Rows appended without a cell to a TiledShapeStMan column of no fixed
    // shape stay without one: the cube ends before them.
    std::uint64_t cube_rows = row_count;
    if (shape_kind && !fixed_shape)
        while (cube_rows > 0 && holds_no_array(cells[static_cast<std::size_t>(cube_rows - 1)])) --cube_rows;

    std::uint64_t cell_elements = 1;
    for (const auto e : cell_shape) {
        if (e < 0) fail(fmt::format("{}: negative extent in cell shape {}", where(desc, cd), shape_text(cell_shape)));
        cell_elements = mul(cell_elements, static_cast<std::uint64_t>(e), "a tiled cell");
    }

    // Every cell is checked before anything is laid out, so the first bad
    // row is the one reported.
    for (std::uint64_t r = 0; r < cube_rows; ++r) {
        const ArrayValue* a = cells[static_cast<std::size_t>(r)].if_<ArrayValue>();
        if (!a) fail(fmt::format("{}: expected an array value", where(desc, cd)));
        if (is_bool) {
            if (!std::holds_alternative<std::vector<bool>>(a->data))
                fail(fmt::format("{}: expected a bool array value", where(desc, cd)));
            if (a->size() != cell_elements)
                fail(fmt::format("{}: bool cell length {} does not match shape {}", where(desc, cd), a->size(),
                                 shape_text(cell_shape)));
        } else {
            // A tile has room for exactly one cell of the cell shape per row.
            if (a->size() != cell_elements)
                fail(fmt::format("{}: cell length {} does not match shape {}", where(desc, cd), a->size(),
                                 shape_text(cell_shape)));
            check_element_type(desc, cd, *a);
        }
        // Without a fixed shape every cell must have the shape the header
        // records: a cell of another shape would read back in the wrong one.
        if (!fixed_shape && !std::equal(a->shape.rbegin(), a->shape.rend(), cell_shape.begin(), cell_shape.end()))
            fail(fmt::format("{}: cells of different shapes ({} and {}) cannot share one hypercube", where(desc, cd),
                             shape_text(cell_shape), shape_text(reversed_shape(*a))));
    }

    TsmData out;
    out.tile_file = shape_kind ? 1 : 0;
    try {
        std::vector<std::int64_t> part;
        const TileLayout layout = cube_layout(cd, cell_shape, elem, cube_rows, part);
        const std::uint64_t length = layout.file_length();
        const std::size_t tile_bytes = memory_size(length, "a tile data file");
        // The tiles are made only once a cell holds something but zeros.
        std::uint8_t* tiles = nullptr;
        auto tile_data = [&] {
            if (!tiles) {
                reserve_large(out.tiles, tile_bytes);
                out.tiles.assign(tile_bytes, 0);
                tiles = out.tiles.data();
            }
            return tiles;
        };

        const bool whole = part == cell_shape;
        const std::uint64_t esize = is_bool ? 1 : tsm::element_size(elem);
        std::vector<TileRun> runs;
        std::uint64_t tiles_per_cell = 1, part_elements = cell_elements;
        if (!whole) {
            tiles_per_cell = tsm::tile_count(cell_shape, part);
            part_elements = 1;
            for (const auto e : part) part_elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
        }
        // All positions below lie inside the tile file: the layout sized it
        // for every row group and every tile of a cell.
        for (std::uint64_t r = 0; r < cube_rows; ++r) {
            const ArrayValue& a = cells[static_cast<std::size_t>(r)].as<ArrayValue>();
            if (all_zero_bytes(a.data)) continue;
            tile_data();
            // A large cell has many runs; cells of zeros, the whole of a new
            // image, need none.
            if (!whole && runs.empty()) runs = tsm::tile_runs(cell_shape, part);
            const std::uint64_t t = r / layout.rows_per_tile, q = r % layout.rows_per_tile;
            if (is_bool) {
                const auto& bools = std::get<std::vector<bool>>(a.data);
                const auto put_bits = [&](std::uint64_t tile, std::uint64_t at, std::uint64_t from, std::uint64_t n) {
                    bits_from_vector(bools, from, n, tiles, tile * layout.tile_bytes * 8 + at);
                };
                if (whole) put_bits(t, q * cell_elements, 0, cell_elements);
                for (const auto& run : runs)
                    put_bits(t * tiles_per_cell + run.tile, run.offset_in_tile + q * part_elements, run.offset_in_cell,
                             run.length);
                continue;
            }
            const auto bytes = tsm::tsm_encode_cell(false, elem, a.data);
            if (whole) {
                if (!bytes.empty())
                    std::memcpy(tiles + t * layout.tile_bytes + q * bytes.size(), bytes.data(), bytes.size());
                continue;
            }
            for (const auto& run : runs)
                std::memcpy(tiles + (t * tiles_per_cell + run.tile) * layout.tile_bytes +
                                (run.offset_in_tile + q * part_elements) * esize,
                            bytes.data() + run.offset_in_cell * esize, static_cast<std::size_t>(run.length * esize));
        }

        if (!tiles) out.zero_length = length;

        TsmHeaderSpec spec = cube_spec(dm_type, dm_name, seq, elem, cell_shape, part, row_count, length, layout);
        if (cube_rows != row_count) spec.cube_rows = cube_rows;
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
        out.header =
            tsm::tsm_header(cube_spec(dm_type, dm_name, seq, elem, out.cell_shape, part, 1, layout.file_length(), layout));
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
