// Cells of a tiled data manager written into its tile data files in place:
// each cell's bytes (bits for Bool) go where the reader places the cell, as
// one piece when the cell lies in one tile, one piece per tile run when it is
// spread over several. Pieces are sorted and merged into spans so that each
// span is written once (and read first only for Bool, whose neighbouring
// bits must stay).

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/patch.hpp"
#include "core/table/patch_open.hpp"
#include "core/table/writable.hpp"

namespace vornakel::patch {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void storage(std::string text) { throw WriteTableError::storage(std::move(text)); }

struct Piece {
    std::uint64_t offset = 0;  // in the tile data file
    std::uint64_t length = 0;  // bytes covered
    std::uint64_t first_bit = 0;
    std::uint64_t count = 0;  // elements
    std::int32_t file = 0;
    std::uint64_t cell = 0;         // index into the encoded cells
    std::uint64_t cell_offset = 0;  // element offset inside the cell
    bool whole = false;
};

// Clears `count` bits from bit `bit` on, lowest bit first.
void clear_bits(std::span<std::uint8_t> dst, std::uint64_t bit, std::uint64_t count) {
    while (count > 0 && bit % 8 != 0) {
        dst[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
        ++bit;
        --count;
    }
    const std::uint64_t full = count / 8;
    std::fill_n(dst.begin() + static_cast<std::ptrdiff_t>(bit / 8), full, std::uint8_t{0});
    bit += full * 8;
    count -= full * 8;
    for (; count > 0; ++bit, --count) dst[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
}

// The value has the shape of the stored cell: its extents, slowest axis
// first, are the cube's cell axes reversed. A value of another shape (even of
// the same element count) would read back in the stored shape.
bool matches_cell(const TsmHeader& header, const TsmCube& cube, const ArrayValue& a) {
    const std::size_t n = header.is_cell_kind() ? cube.cube_shape.size()
                                                : (cube.cube_shape.empty() ? 0 : cube.cube_shape.size() - 1);
    if (a.shape.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::int64_t>(a.shape[n - 1 - i]) != cube.cube_shape[i]) return false;
    return true;
}

std::uint64_t bytes_for_bits(std::uint64_t bits) noexcept { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// The elements of a numeric array as they lie in memory: already the stored
// bytes when the file's byte order is the host's, so no copy is needed.
std::optional<std::span<const std::uint8_t>> stored_bytes(bool big_endian, const ArrayData& data) {
    if (big_endian == host_little_endian) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::optional<std::span<const std::uint8_t>> {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
                return std::nullopt;
            } else {
                return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T));
            }
        },
        data);
}

}  // namespace

Outcome patch_tsm(const fs::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                  const Cells& cells, std::uint64_t nrow, std::vector<std::uint8_t>* staging,
                  std::span<const std::uint8_t> header_bytes) {
    std::optional<TsmFile> file = open_tsm_target(dir, seq, big_endian, column, nrow, header_bytes);
    if (!file) return Outcome::CannotPatch;
    const TsmHeader& header = file->header();
    const DataType type = column.data_type;
    const bool is_bool = element_type(type) == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(element_type(type));

    // Each cell's stored bytes: a view of the value itself where it needs no
    // conversion, else of its encoded copy kept in `owned`.
    std::vector<std::span<const std::uint8_t>> encoded;
    std::vector<std::vector<std::uint8_t>> owned;
    std::vector<Piece> pieces;
    for (const auto& [row, value] : cells) {
        const auto* a = value->if_<ArrayValue>();
        if (row >= nrow || !a || !same_element_type(type, a->data)) return Outcome::CannotPatch;
        std::optional<CellPlace> place;
        try {
            place = file->cell_place(type, row);
        } catch (const Error&) {
            return Outcome::CannotPatch;
        }
        if (!place) return Outcome::CannotPatch;
        std::span<const std::uint8_t> bytes;
        if (const auto view = is_bool ? std::nullopt : stored_bytes(big_endian, a->data)) {
            bytes = *view;
        } else {
            try {
                bytes = owned.emplace_back(tsm::tsm_encode_cell(big_endian, type, a->data));
            } catch (const Error& e) {
                storage(e.message());
            }
        }
        const std::uint64_t cell = encoded.size();

        if (const auto* loc = std::get_if<TileLocation>(&*place)) {
            const std::uint64_t want = is_bool ? bytes_for_bits(loc->elements) : loc->length;
            if (a->size() != loc->elements || bytes.size() != want || !matches_cell(header, *loc->cube, *a))
                return Outcome::CannotPatch;
            pieces.push_back(Piece{loc->offset, loc->length, loc->bit_offset, loc->elements, loc->file_seqnr, cell, 0,
                                   true});
        } else {
            const auto& tc = std::get<TiledCell>(*place);
            if (!tc.cube || !matches_cell(header, *tc.cube, *a) || a->size() != tc.elements) return Outcome::CannotPatch;
            const auto full = checked_mul<std::uint64_t>(tc.elements, esize);
            const std::uint64_t want = is_bool ? bytes_for_bits(tc.elements) : full.value_or(UINT64_MAX);
            if (bytes.size() != want) return Outcome::CannotPatch;
            for (const TileRun& run : tc.runs) {
                const auto tile_at = checked_mul<std::uint64_t>(tc.tile_bytes, run.tile);
                const auto base = tile_at ? checked_add<std::uint64_t>(tc.start, *tile_at) : std::nullopt;
                const auto u = checked_add<std::uint64_t>(tc.row_offset, run.offset_in_tile);
                if (!base || !u) return Outcome::CannotPatch;
                Piece p;
                p.count = run.length;
                p.file = tc.file_seqnr;
                p.cell = cell;
                p.cell_offset = run.offset_in_cell;
                if (is_bool) {
                    p.first_bit = *u % 8;
                    const auto off = checked_add<std::uint64_t>(*base, *u / 8);
                    const auto bits = checked_add<std::uint64_t>(run.length, p.first_bit);
                    if (!off || !bits) return Outcome::CannotPatch;
                    p.offset = *off;
                    p.length = bytes_for_bits(*bits);
                } else {
                    const auto in_tile = checked_mul<std::uint64_t>(esize, *u);
                    const auto off = in_tile ? checked_add<std::uint64_t>(*base, *in_tile) : std::nullopt;
                    const auto len = checked_mul<std::uint64_t>(esize, run.length);
                    if (!off || !len) return Outcome::CannotPatch;
                    p.offset = *off;
                    p.length = *len;
                }
                pieces.push_back(p);
            }
        }
        encoded.push_back(bytes);
    }
    file.reset();
    if (pieces.empty()) return Outcome::Written;

    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) {
        if (x.file != y.file) return x.file < y.file;
        if (x.offset != y.offset) return x.offset < y.offset;
        return x.first_bit < y.first_bit;
    });

    // Without a caller's buffer the runs go through this thread's, kept from
    // one flush to the next: fresh memory costs a page fault per page on
    // first touch, as much as the copy itself. One that grew past a run for
    // a single long piece is given back.
    constexpr std::uint64_t run_limit = 2u << 20;
    thread_local std::vector<std::uint8_t> kept_run;
    std::vector<std::uint8_t>& run = staging ? *staging : kept_run;
    struct GiveBack {
        std::vector<std::uint8_t>* v;
        ~GiveBack() {
            if (v && v->capacity() > 2 * run_limit) std::vector<std::uint8_t>().swap(*v);
        }
    } give_back{staging ? nullptr : &kept_run};
    const auto g = gate(dir);
    std::unique_lock hold(*g);
    std::size_t i = 0;
    while (i < pieces.size()) {
        const std::int32_t fileno = pieces[i].file;
        const fs::path path = dir / fmt::format("table.f{}_TSM{}", seq, fileno);
        try {
            const grow::File out = grow::open_rw(path);
            while (i < pieces.size() && pieces[i].file == fileno) {
                const std::uint64_t start = pieces[i].offset;
                std::uint64_t end = start + pieces[i].length;
                std::size_t j = i + 1;
                while (j < pieces.size() && pieces[j].file == fileno && pieces[j].offset <= end) {
                    end = std::max(end, pieces[j].offset + pieces[j].length);
                    ++j;
                }
                if (is_bool) {
                    // Bits of neighbouring cells share bytes: the span is
                    // read, its cells' bits replaced, and written back.
                    const auto size = static_cast<std::size_t>(end - start);
                    std::vector<std::uint8_t> buffer = grow::read_at(out, path, start, size);
                    buffer.push_back(0);
                    for (std::size_t k = i; k < j; ++k) {
                        const Piece& p = pieces[k];
                        const std::span<const std::uint8_t> src = encoded[p.cell];
                        const std::uint64_t b = p.first_bit + 8 * (p.offset - start);
                        clear_bits(buffer, b, p.count);
                        if (p.whole) tsm::or_bytes_at(buffer, src, b);
                        else tsm::or_bits_from(buffer, b, src, p.cell_offset, p.count);
                    }
                    grow::write_at(out, path, start, std::span(buffer).first(size));
                } else {
                    // The pieces cover the span; it goes out in runs of at
                    // most `run_limit` bytes through one reused buffer.
                    std::uint64_t run_start = start, run_end = start;
                    auto flush_run = [&] {
                        if (run_end > run_start)
                            grow::write_at(out, path, run_start,
                                           std::span(run).first(static_cast<std::size_t>(run_end - run_start)));
                    };
                    for (std::size_t k = i; k < j; ++k) {
                        const Piece& p = pieces[k];
                        if (run_end > run_start && p.offset + p.length - run_start > run_limit) {
                            flush_run();
                            run_start = run_end = p.offset;
                        }
                        const std::uint64_t need = p.offset + p.length - run_start;
                        if (run.size() < need) {
                            if (run.capacity() < need)
                                reserve_large(run, static_cast<std::size_t>(std::max(need, run_limit)));
                            run.resize(static_cast<std::size_t>(need));
                        }
                        const std::span<const std::uint8_t> src = encoded[p.cell];
                        std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(p.cell_offset * esize), p.length,
                                    run.begin() + static_cast<std::ptrdiff_t>(p.offset - run_start));
                        run_end = std::max(run_end, p.offset + p.length);
                    }
                    flush_run();
                }
                i = j;
            }
        } catch (const Error& e) {
            storage(e.message());
        }
    }
    return Outcome::Written;
}

}  // namespace vornakel::patch
