/*
 * Copies a strided box out of the array cells of a run of rows into a caller's byte buffer. The
 * box becomes stretches of neighbouring cell elements, and for tiled cells these are cut at tile
 * borders into pieces, which later rows reuse while cube and cell layout stay the same. Callers
 * size the box with slice_box_elements and ask slice_fill_serves before calling fill_slice_bytes,
 * which relies on both answers. fill_slice_of_records makes its own checks instead, hands the
 * stretches to the indirect reader and reports false where it cannot serve the request.
 */
#include "core/table/slice_fill.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/indirect_fill.hpp"
#include "core/table/raw_fill.hpp"

namespace vornakel {

namespace {

// One stretch of the box inside one tile of a row's cell: elements
// [at, at + length) of the row's part of tile `tile` go to box elements
// [to, to + length).
struct Piece {
    std::uint64_t tile;
    std::uint64_t at;
    std::uint64_t to;
    std::uint64_t length;
};

// The box as stretches of cell elements (first axis fastest, the stored
// order): (cell offset, box offset, length).
using Stretch = BoxStretch;

// The four vectors run in parallel, one entry per axis, and elements is the product of count.
// Positions taken on an axis are first, first + step and so on, count of them, each below extent.
struct SliceBox {
    std::vector<std::uint64_t> first, step, count, extent;  // stored axis order: fastest first
    std::uint64_t elements = 1;
};

// Walks the box like an odometer and emits one stretch per turn. Needs at least one axis, since
// step[0] is read at once. With extents 4 x 3, first (1, 0), count (2, 2) and step 1 it gives (1,
// 0, 2) and (5, 2, 2).
std::vector<Stretch> box_stretches(const SliceBox& b) {
    const std::size_t n = b.first.size();
    std::vector<Stretch> out;
    const bool contiguous = b.step[0] == 1;
    // Only a step of 1 on the fastest axis leaves neighbours adjacent in the cell; with a larger
    // step each element becomes a stretch of its own.
    const std::uint64_t run = contiguous ? b.count[0] : 1;
    std::vector<std::uint64_t> idx(n, 0);  // position along each axis, the fastest per stretch
    std::uint64_t to = 0;
    while (true) {
        std::uint64_t from = 0, mul = 1;
        for (std::size_t k = 0; k < n; ++k) {
            // mul is the number of cell elements one move along axis k skips, the product of the
            // extents of the faster axes.
            from += (b.first[k] + idx[k] * b.step[k]) * mul;
            mul *= b.extent[k];
        }
        out.push_back({from, to, run});
        to += run;
        // Next stretch: the fastest axis moves by `run`, carrying upwards.
        std::size_t k = 0;
        idx[0] += run;
        // A full axis returns to 0 and moves the next slower one; when the slowest overflows too,
        // k reaches n and the box is done.
        while (k < n && idx[k] >= b.count[k]) {
            idx[k] = 0;
            if (++k < n) ++idx[k];
        }
        if (k == n) break;
    }
    return out;
}

// The box stretches cut at the tile runs of a cell.
std::vector<Piece> pieces_of(const std::vector<Stretch>& stretches, std::span<const TileRun> tile_runs) {
    std::vector<TileRun> runs(tile_runs.begin(), tile_runs.end());
    // The binary search below needs the runs ordered by their place in the cell.
    std::sort(runs.begin(), runs.end(), [](const TileRun& a, const TileRun& b) { return a.offset_in_cell < b.offset_in_cell; });
    std::vector<Piece> out;
    for (const Stretch& s : stretches) {
        std::uint64_t from = s.from, to = s.to, left = s.length;
        while (left > 0) {
            // upper_bound finds the first run that begins after from, so the one before it is the
            // only candidate to hold from. With runs of 4 at cell offsets 0 and 4, a stretch of 4
            // from offset 2 takes 2 elements from each.
            auto it = std::upper_bound(runs.begin(), runs.end(), from,
                                       [](std::uint64_t v, const TileRun& r) { return v < r.offset_in_cell; });
            if (it == runs.begin()) throw TableReadError::tsm(TsmError::message("tiled cell run template has a gap"));
            const TileRun& r = *std::prev(it);
            const std::uint64_t within = from - r.offset_in_cell;
            if (within >= r.length) throw TableReadError::tsm(TsmError::message("tiled cell run template has a gap"));
            const std::uint64_t n = std::min(left, r.length - within);
            // A part that continues the previous piece both in the tile and in the box is joined
            // to it. A box that covers a whole one-tile cell thus ends as a single piece and a
            // single copy per row.
            if (!out.empty() && out.back().tile == r.tile && out.back().at + out.back().length == r.offset_in_tile + within &&
                out.back().to + out.back().length == to)
                out.back().length += n;
            else
                out.push_back({r.tile, r.offset_in_tile + within, to, n});
            from += n;
            to += n;
            left -= n;
        }
    }
    return out;
}

}  // namespace

// Both corners are inclusive: blc 2, trc 9, inc 3 takes 2, 5 and 8, so 7 / 3 + 1 = 3. A missing
// increment or one below 2 counts as 1. Empty or unequal corners, a negative start, a reversed
// axis or an overflowing product give nullopt.
std::optional<std::uint64_t> box_elements(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                                          std::span<const std::int64_t> inc) {
    if (blc.empty() || blc.size() != trc.size()) return std::nullopt;
    std::uint64_t total = 1;
    for (std::size_t j = 0; j < blc.size(); ++j) {
        if (blc[j] < 0 || trc[j] < blc[j]) return std::nullopt;
        const std::uint64_t step = j < inc.size() && inc[j] >= 2 ? static_cast<std::uint64_t>(inc[j]) : 1;
        const auto t = checked_mul<std::uint64_t>(total, static_cast<std::uint64_t>(trc[j] - blc[j]) / step + 1);
        if (!t) return std::nullopt;
        total = *t;
    }
    return total;
}

// Needs a fixed column shape, as the box is measured against it once for all rows. Only the upper
// bound is tested here; box_elements then rejects negative and reversed corners.
std::optional<std::uint64_t> slice_box_elements(const ColumnDesc& column, std::span<const std::int64_t> blc,
                                                std::span<const std::int64_t> trc,
                                                std::span<const std::int64_t> inc) {
    if (!column.kind.is_array() || !column.shape || column.shape->empty()) return std::nullopt;
    const std::vector<std::int64_t>& shape = *column.shape;  // fastest first
    const std::size_t n = shape.size();
    if (blc.size() != n || trc.size() != n) return std::nullopt;
    // The corners list the slowest axis first and the shape the fastest first, so axis j of the
    // box meets shape[n - 1 - j].
    for (std::size_t j = 0; j < n; ++j)
        if (trc[j] >= shape[n - 1 - j]) return std::nullopt;
    return box_elements(blc, trc, inc);
}

bool slice_fill_serves(const Table& table, std::size_t column) {
    const auto& columns = table.desc().columns;
    if (column >= columns.size() || !table.raw_column_supported(column)) return false;
    const ColumnDesc& cd = columns[column];
    if (!cd.kind.is_array() || !raw_element(cd.data_type)) return false;
    // Only a table that holds its data: a view's rows map through it first.
    const auto [t, c] = table.data_column(column);
    try {
        // A source that cannot be determined counts as not served, so the question itself does not
        // throw for it.
        return std::holds_alternative<ColumnSource::Tsm>(t->column_source(c).v);
    } catch (const TableReadError&) {
        return false;
    }
}

// Expects a column that slice_fill_serves accepts and a box that slice_box_elements accepts: the
// shape is dereferenced and the corners are converted to unsigned without another check. Rows land
// in out one after another, box_bytes apart, in native byte order. After an exception out may be
// partly written.
void fill_slice_bytes(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                      std::uint64_t incr, std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                      std::span<const std::int64_t> inc, std::span<std::uint8_t> out) {
    const ColumnDesc& cd = table.desc().columns.at(column);
    const std::vector<std::int64_t>& shape = *cd.shape;
    const std::size_t nd = shape.size();
    SliceBox box;
    for (std::size_t k = 0; k < nd; ++k) {
        const std::size_t j = nd - 1 - k;  // the caller's axis of stored axis k
        box.first.push_back(static_cast<std::uint64_t>(blc[j]));
        box.step.push_back(j < inc.size() && inc[j] >= 2 ? static_cast<std::uint64_t>(inc[j]) : 1);
        box.count.push_back(static_cast<std::uint64_t>(trc[j] - blc[j]) / box.step.back() + 1);
        box.extent.push_back(static_cast<std::uint64_t>(shape[k]));
        box.elements *= box.count.back();
    }
    // Bool elements are stored as bits and handed out as bytes 0 or 1: the
    // pieces then count bits in the tiles.
    const bool bits = cd.data_type == DataType::Bool;
    const std::uint64_t size = bits ? 1 : tsm::element_size(cd.data_type);
    const std::uint64_t box_bytes = box.elements * size;
    if (count == 0) return;
    // Dividing avoids the overflow that count * box_bytes could have. With 100 bytes of output and
    // 24 bytes a row, at most 4 rows fit. box_bytes is not zero, as each axis counts at least one
    // element.
    if (out.size() / box_bytes < count) throw TableReadError::raw_unsupported(cd.name, "output too small for the slice");

    // The rows of the table that holds the data.
    std::vector<std::uint64_t> rows(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) rows[k] = start + k * incr;
    const auto [t, c] = table.data_rows(column, rows, cd.name);
    // The stretches depend on the box alone, so one computation serves all rows.
    const std::vector<Stretch> stretches = box_stretches(box);
    auto g = t->flush_gate();
    // Held until the function returns, because the copies read directly from the file's bytes. The
    // gate is declared before the lock and so outlives it.
    std::shared_lock lock(*g);
    const TsmFile& file = *std::get<ColumnSource::Tsm>(t->column_source(c).v).file;
    // Elements of a full cell by the column's shape. The file's own count is compared with it
    // below, since the piece offsets were computed from this shape.
    const std::uint64_t cell_elements = box.extent.empty() ? 0 : [&] {
        std::uint64_t e = 1;
        for (std::uint64_t x : box.extent) e *= x;
        return e;
    }();
    // The pieces of the cube last seen; a cell inside one tile is one run.
    const TsmCube* cube = nullptr;
    // Tells which of the two cell layouts the cached pieces were built for. The cube alone is not
    // enough as a key, since pieces for a one-tile cell and for a tiled cell are addressed
    // differently.
    bool whole_cell = false;
    std::vector<Piece> pieces;
    // The box of one row's cell: its elements from `base` on (Bool: bits
    // from first_bit on), its tiles tile_bytes apart, `limit` bytes of them.
    auto copy_box = [&](std::uint8_t* dst, const std::uint8_t* base, std::uint64_t limit, std::uint64_t first_bit,
                        std::uint64_t tile_bytes, std::uint64_t row) {
        if (bits) {
            for (const Piece& p : pieces) {
                // Everything is in bits here. With 16-byte tiles, tile 1, first_bit 3 and at 5
                // give 128 + 3 + 5 = 136, the first bit of byte 17.
                const std::uint64_t from = p.tile * tile_bytes * 8 + first_bit + p.at;
                if (from + p.length > limit * 8) throw TableReadError::tsm(TsmError::row_outside(row, file.header().nrrow));
                unpack_bits(base, from, p.length, dst + p.to);
            }
            return;
        }
        for (const Piece& p : pieces) {
            const std::uint64_t from = p.tile * tile_bytes + p.at * size;
            if (from + p.length * size > limit) throw TableReadError::tsm(TsmError::row_outside(row, file.header().nrrow));
            std::memcpy(dst + p.to * size, base + from, p.length * size);
        }
    };
    try {
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto place = file.cell_place(cd.data_type, rows[k]);
            std::uint8_t* dst = out.data() + k * box_bytes;
            if (!place) {  // no hypercube holds the row: zeros
                std::memset(dst, 0, box_bytes);
                continue;
            }
            const std::uint8_t* base;
            std::uint64_t tile_bytes = 0;
            std::span<const std::uint8_t> data;
            std::uint64_t limit;  // bytes of the cell's tiles from base on
            std::uint64_t first_bit = 0;  // Bool: of the cell's first element, from base on
            if (const auto* loc = std::get_if<TileLocation>(&*place)) {
                if (cube != loc->cube || !whole_cell) {
                    if (loc->elements != cell_elements) throw TableReadError::tsm(TsmError::row_outside(rows[k], file.header().nrrow));
                    // Describes the whole cell as one run at the start of tile 0, so pieces_of can
                    // serve this layout too; the cell's real position comes in through base and
                    // first_bit.
                    const TileRun one{0, 0, 0, cell_elements};
                    pieces = pieces_of(stretches, std::span(&one, 1));
                    cube = loc->cube;
                    whole_cell = true;
                }
                data = file.location_bytes(*loc);
                if (bits) {
                    first_bit = loc->bit_offset;
                    if (data.size() * 8 < first_bit + cell_elements)
                        throw TableReadError::tsm(TsmError::row_outside(rows[k], file.header().nrrow));
                } else if (data.size() < cell_elements * size) {
                    throw TableReadError::tsm(TsmError::row_outside(rows[k], file.header().nrrow));
                }
                base = data.data();
                limit = data.size();
                // The following rows whose cells lie back to back in the same
                // tile take the same way, one cell further each: the last of
                // them is placed and checked, the ones between not.
                std::uint64_t m = std::min(file.tile_rows_from(rows[k]), count - k);
                // Cuts the batch at the first row that does not follow directly: rows 10, 11, 12,
                // 20 give m = 3.
                for (std::uint64_t j = 1; j < m; ++j)
                    if (rows[k + j] != rows[k] + j) m = j;
                // Bool cells follow each other without padding to bytes, so their distance must be
                // kept in bits: cells of 3 elements start at bits 0, 3 and 6.
                const std::uint64_t step = bits ? cell_elements : loc->length;  // bits or bytes a cell
                if (m > 1) {
                    const auto last = file.cell_place(cd.data_type, rows[k + m - 1]);
                    const auto* lloc = last ? std::get_if<TileLocation>(&*last) : nullptr;
                    const auto at = [&](const TileLocation& l) { return bits ? l.offset * 8 + l.bit_offset : l.offset; };
                    const auto ldata = lloc ? file.location_bytes(*lloc) : std::span<const std::uint8_t>();
                    // The last cell must lie exactly m - 1 steps after the first, in the same cube
                    // and file. For 24-byte cells and m = 5 that is 96 bytes further on.
                    if (lloc && lloc->cube == loc->cube && lloc->file_seqnr == loc->file_seqnr &&
                        at(*lloc) == at(*loc) + (m - 1) * step && ldata.data() >= base &&
                        (bits ? ldata.size() * 8 >= lloc->bit_offset + cell_elements
                              : ldata.size() >= cell_elements * size)) {
                        // Stretches the limit to the end of the last cell, so that the range check
                        // in copy_box holds for the whole batch.
                        limit = static_cast<std::uint64_t>(ldata.data() + ldata.size() - base);
                    } else {
                        // Without that proof only the current row is copied, and the next one is
                        // placed on its own.
                        m = 1;
                    }
                }
                for (std::uint64_t j = 0; j < m; ++j) {
                    if (bits)
                        copy_box(dst + j * box_bytes, base, limit, first_bit + j * step, 0, rows[k + j]);
                    else
                        copy_box(dst + j * box_bytes, base + j * step, limit - j * step, 0, 0, rows[k + j]);
                }
                // The loop's own increment accounts for the remaining row of the batch.
                k += m - 1;
                continue;
            } else {
                const TiledCell& cell = std::get<TiledCell>(*place);
                if (cell.elements != cell_elements) throw TableReadError::tsm(TsmError::row_outside(rows[k], file.header().nrrow));
                if (cube != cell.cube || whole_cell) {
                    pieces = pieces_of(stretches, cell.runs);
                    cube = cell.cube;
                    whole_cell = false;
                }
                tile_bytes = cell.tile_bytes;
                // cell_place checked that the last run (the furthest) lies in the file.
                if (bits) {
                    // The row offset of a Bool cell may fall inside a byte, so base stays at the
                    // tile start and the offset travels as first_bit.
                    base = cell.data.data() + cell.start;
                    first_bit = cell.row_offset;
                    limit = cell.runs.empty() ? 0 : cell.end() - cell.start;
                } else {
                    // Moving base once by the row's offset is enough for all tiles of the cell,
                    // since they are tile_bytes apart. The limit shrinks by the same amount to
                    // keep the same end.
                    base = cell.data.data() + cell.start + cell.row_offset * size;
                    limit = cell.end() - cell.start - cell.row_offset * size;
                }
            }
            copy_box(dst, base, limit, first_bit, tile_bytes, rows[k]);
        }
    } catch (const TsmError& e) {
        // Turns errors of the file layer into the error type that the checks in this function
        // throw.
        throw TableReadError::tsm(e);
    }
    const auto e = raw_element(cd.data_type);
    // One pass over the finished output swaps all rows, and zero-filled rows are unchanged by it.
    // The unit is swap_width, not the element: 2 rows of 24 bytes with width 4 are 12 units.
    if (t->big_endian() != (std::endian::native == std::endian::big) && e && e->swap_width > 1)
        swap_elements(out.data(), count * box_bytes / e->swap_width, e->swap_width);
}

// False means the request was not served, also for zero rows, for an increment other than 1 and
// for a box that does not fit the shape found for these rows.
bool fill_slice_of_records(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                           std::uint64_t incr, std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                           std::span<const std::int64_t> inc, std::span<std::uint8_t> out) {
    if (incr != 1 || count == 0 || !indirect_fill_serves(table, column)) return false;
    const auto shape = indirect_first_shape(table, column, start, count);  // slowest axis first
    const std::size_t nd = shape ? shape->size() : 0;
    // Also keeps a shape without axes away from box_stretches, which reads the first axis
    // unconditionally.
    if (nd == 0 || blc.size() != nd || trc.size() != nd) return false;
    SliceBox box;
    for (std::size_t k = 0; k < nd; ++k) {
        const std::size_t j = nd - 1 - k;  // the caller's axis of stored axis k
        if (blc[j] < 0 || trc[j] < blc[j] || trc[j] >= static_cast<std::int64_t>((*shape)[j])) return false;
        box.first.push_back(static_cast<std::uint64_t>(blc[j]));
        box.step.push_back(j < inc.size() && inc[j] >= 2 ? static_cast<std::uint64_t>(inc[j]) : 1);
        box.count.push_back(static_cast<std::uint64_t>(trc[j] - blc[j]) / box.step.back() + 1);
        // This shape has the slowest axis first, like the corners, so the same index j serves
        // both, unlike the column shape in fill_slice_bytes.
        box.extent.push_back((*shape)[j]);
        box.elements *= box.count.back();
    }
    const std::vector<Stretch> stretches = box_stretches(box);
    return fill_indirect_box(table, column, start, count, *shape, stretches, box.elements, out).has_value();
}

}  // namespace vornakel
