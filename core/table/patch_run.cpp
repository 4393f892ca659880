// Typed runs of rows written into the data files in place, without a value
// object per cell: the run's elements go from the caller's block into the
// files (swapped where the file is big-endian, Bool packed a word at a
// time), in file order, through one reused buffer or straight from the block
// where its bytes are already the file's.
//
// Every check that can refuse the run is made before the first byte is
// written, and a run is placed exactly where the cell writers of patch_ssm
// and patch_tsm place the same values, so that the files come out the same.

#include <algorithm>
#include <complex>
#include <limits>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/stman/elements.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/patch.hpp"
#include "core/table/patch_open.hpp"
#include "core/table/writable.hpp"

namespace vornakel::patch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t header_area = 512;
constexpr std::uint64_t page = 4096;
constexpr std::uint64_t array_header = 16;  // of the array file: a word, then its length

[[noreturn]] void storage(std::string text) { throw WriteTableError::storage(std::move(text)); }

using elements::Layout;
using elements::layout_of;
using elements::same_kind;

// Whether the run holds elements of the column's type, in a run of rows
// that does not wrap around.
bool run_of_column(const ColumnDesc& column, const RowRun& run) noexcept {
    if (same_kind(run.type) != same_kind(column.data_type) || layout_of(run.type).size == 0) return false;
    if (run.start + run.n < run.start) return false;
    if (run.n > 0 && (run.data == nullptr || run.cell_elements == 0)) return false;
    const auto elements = checked_mul<std::uint64_t>(run.n, run.cell_elements);
    return elements && checked_mul<std::uint64_t>(*elements, layout_of(run.type).size).has_value();
}

using elements::put_elements;

// The buffer runs go out through when the caller gives none: kept from one
// flush to the next (fresh memory costs a page fault per page on first
// touch), given back when one long span made it large.
constexpr std::size_t chunk_limit = std::size_t{2} << 20;
struct Staging {
    explicit Staging(std::vector<std::uint8_t>* given) : buffer(given ? *given : kept()), own(!given) {}
    ~Staging() {
        if (own && buffer.capacity() > 2 * chunk_limit) std::vector<std::uint8_t>().swap(buffer);
    }
    std::uint8_t* room(std::size_t n) {
        if (buffer.size() < n) {
            if (buffer.capacity() < n) reserve_large(buffer, std::max(n, chunk_limit));
            buffer.resize(n);
        }
        return buffer.data();
    }
    static std::vector<std::uint8_t>& kept() {
        thread_local std::vector<std::uint8_t> v;
        return v;
    }
    std::vector<std::uint8_t>& buffer;
    bool own;
};

// The copy of stored array records a run compares its cells with, kept from
// one run to the next as Staging keeps its buffer: a window of a megabyte
// made afresh for every run costs a page fault for each of its pages.
using KeptWindow = KeptBytes<struct KeptWindowTag, 2 * chunk_limit>;

// ---------------------------------------------------------------- StandardStMan

// A stretch of a run that lies contiguously in one bucket.
struct SsmPiece {
    std::uint64_t at = 0;     // file byte of its first cell; of the byte holding its first bit for bits
    std::uint64_t bit = 0;    // bits: the first bit's place in that byte
    std::uint64_t first = 0;  // the run's cell it starts with; for references, its index in the arena
    std::uint64_t cells = 0;
    std::uint32_t plan = 0;   // the run it belongs to
};

enum class SsmWay { Bytes, Bits, References };

// Whether `record` can overwrite the stored record at `s`: it is referred
// to by this cell alone and has the same axes and extents (as the cell
// writer decides it).
// `arr` holds the array file's bytes from offset `base` to its end, or to
// past the end of every record looked for.
bool record_in_place(std::span<const std::uint8_t> arr, std::uint64_t base, std::int64_t s, bool refcounted,
                     bool big_endian, std::span<const std::uint8_t> record, std::size_t head) {
    if (s < 1 || static_cast<std::uint64_t>(s) < base) return false;
    const std::uint64_t L = arr.size();
    auto q = static_cast<std::uint64_t>(s) - base;
    if (refcounted) {
        if (q > L || L - q < 4) return false;
        if (load<std::uint32_t>(arr.data() + q, !big_endian) != 1) return false;
        q += 4;
    }
    if (q > L || record.size() > L - q) return false;
    if (record.size() < head) return false;
    return std::equal(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head),
                      arr.begin() + static_cast<std::ptrdiff_t>(q));
}

}  // namespace

namespace {

// One run as the checks placed it in the data manager.
struct SsmPlan {
    const RowRun* run = nullptr;
    const ColumnDesc* column = nullptr;
    SsmWay way = SsmWay::Bytes;
    std::uint64_t cell_bits = 0;   // of one cell inside the bucket
    std::uint64_t cell_bytes = 0;  // of one cell in the run
    Layout lay;
    std::uint32_t offset = 0;      // the column's offset inside a bucket
    const SsmIndex* index = nullptr;
    std::uint32_t index_number = 0;  // of `index` among the file's indexes
    bool scalar = false;           // a row outside the index is an error, not a refusal
};

// The checks of a run that can refuse it, made before anything is written.
// A missing entry of a scalar column is a broken blob, as the cell writer
// reports it.
std::optional<SsmPlan> plan_ssm_run(const fs::path& dir, const StandardStMan& parsed, const StandardStManFile& file,
                                    const SsmRun& r) {
    const ColumnDesc& column = *r.column;
    const std::size_t index = r.index;
    const RowRun& run = r.run;
    const std::size_t n_indexes = file.indexes().size();
    const bool have_place = index < parsed.column_index_map.size() && index < parsed.column_offsets.size() &&
                            parsed.column_index_map[index] < n_indexes;
    const bool is_bool = same_kind(column.data_type) == DataType::Bool;
    SsmPlan plan;
    plan.run = &run;
    plan.column = &column;
    plan.lay = layout_of(column.data_type);
    plan.scalar = !column.kind.is_array();
    if (plan.scalar) {
        if (index >= parsed.column_index_map.size()) storage(fmt::format("SSM spec has no column {}", index));
        if (parsed.column_index_map[index] >= n_indexes)
            storage(fmt::format("SSM index {} missing", parsed.column_index_map[index]));
        if (index >= parsed.column_offsets.size()) storage(fmt::format("SSM spec has no column {}", index));
        plan.cell_bits = fixed_element_bits(column.data_type);
        if (plan.cell_bits == 0 || run.cell_elements != 1) return std::nullopt;
        plan.way = is_bool ? SsmWay::Bits : SsmWay::Bytes;
    } else {
        if (!have_place) return std::nullopt;
        // A run carries no shape: its cells have the column's fixed shape.
        const auto fixed = ssm::direct_nelem(column);
        if (!fixed || *fixed != run.cell_elements) return std::nullopt;
        if (ssm::is_direct_array(column)) {
            if (!file.direct_cells_inline(parsed, index, column))
                storage(fmt::format("{}: Direct column {} is in the vornakel <= 3.8.8 layout",
                                    lossy_utf8(dir.native()), column.name));
            plan.cell_bits = ssm::direct_cell_bits(column);
            if (is_bool ? plan.cell_bits != *fixed : plan.cell_bits != *fixed * plan.lay.size * 8)
                return std::nullopt;
            plan.way = is_bool ? SsmWay::Bits : SsmWay::Bytes;
        } else {
            plan.way = SsmWay::References;
            plan.cell_bits = 64;
        }
    }
    plan.offset = parsed.column_offsets[index];
    plan.index_number = parsed.column_index_map[index];
    plan.index = &file.indexes()[plan.index_number];
    plan.cell_bytes = run.cell_elements * plan.lay.size;
    return plan;
}

}  // namespace

Outcome patch_ssm_runs(const fs::path& dir, std::uint32_t seq, bool big_endian, const DataManagerBlob& blob,
                       std::span<const SsmRun> runs) {
    const StandardStMan* parsed = blob.ssm();
    if (!parsed) return Outcome::CannotPatch;
    for (const SsmRun& r : runs) {
        // Strings and records live in string buckets or the array file as
        // the cell writer lays them; a run never holds them.
        if (r.column->kind.is_record() || element_type(r.column->data_type) == DataType::String)
            return Outcome::CannotPatch;
        if (!run_of_column(*r.column, r.run)) return Outcome::CannotPatch;
    }
    if (runs.empty()) return Outcome::Written;

    // Opening parses the whole index and maps both files: once for all the
    // runs, whose pieces then go out together, each span of the files read
    // and written once whatever columns share it.
    SsmTarget target = open_ssm_target(dir, seq, big_endian);
    const StandardStManFile* file = &target.file;
    const fs::path& path = target.path;
    grow::File& data = target.data;
    const std::uint64_t bucket_size = file->header().bucket_size;
    const bool swap = big_endian == host_little_endian;

    std::vector<SsmPlan> plans;
    for (const SsmRun& r : runs) {
        if (r.run.n == 0) continue;
        std::optional<SsmPlan> plan = plan_ssm_run(dir, *parsed, *file, r);
        if (!plan) return Outcome::CannotPatch;
        plans.push_back(*plan);
    }

    std::vector<SsmPiece> pieces;
    // Indirect arrays: the new cells' references, 8 bytes each.
    std::vector<std::uint8_t> references;
    std::optional<ArrayFile> arrays;
    std::uint64_t arrays_start = 0;

    for (std::uint32_t pi = 0; pi < plans.size(); ++pi) {
        const SsmPlan& plan = plans[pi];
        if (plan.way == SsmWay::References) continue;
        const RowRun& run = *plan.run;
        const std::uint64_t end = run.start + run.n;
        std::size_t hint = 0;
        for (std::uint64_t row = run.start; row < end;) {
            const auto span = plan.index->find(row, hint);
            if (!span) {
                if (plan.scalar) storage(fmt::format("SSM row {} out of range", row));
                return Outcome::CannotPatch;
            }
            const std::uint64_t last = std::min(end - 1, span->last_row);
            const std::uint64_t cells = last - row + 1;
            // The bits from the bucket's start that the stretch covers; each
            // cell must lie wholly inside the bucket.
            const auto from = checked_mul<std::uint64_t>(row - span->first_row, plan.cell_bits);
            const auto begin = from ? checked_add<std::uint64_t>(std::uint64_t{plan.offset} * 8, *from) : std::nullopt;
            const auto length = checked_mul<std::uint64_t>(cells, plan.cell_bits);
            const auto stop = begin && length ? checked_add<std::uint64_t>(*begin, *length) : std::nullopt;
            if (!stop || *stop > bucket_size * 8) return Outcome::CannotPatch;
            const std::uint64_t bucket_at = header_area + std::uint64_t{span->bucket} * bucket_size;
            pieces.push_back(SsmPiece{bucket_at + *begin / 8, *begin % 8, row - run.start, cells, pi});
            row = last + 1;
        }
    }

    // Indirect arrays. Each cell's record: axes and extents (as the column's
    // shape), then its elements in the file's order. The cells' references
    // first: the stored records they name are compared through one copy of
    // the stretch of the array file that holds them all, read at once.
    // Touching the map instead faults in its pages one by one, and unmapping
    // touched pages is costly.
    std::vector<std::vector<std::int64_t>> refs(plans.size());
    constexpr std::size_t overwrite_bound = std::size_t{64} << 20;
    std::uint64_t lo = UINT64_MAX, hi = 0;
    std::size_t longest = 0;
    const Buffer* stored = file->array_data();
    const std::span<const std::uint8_t> whole = stored ? stored->bytes() : std::span<const std::uint8_t>();
    for (std::size_t pi = 0; pi < plans.size(); ++pi) {
        const SsmPlan& plan = plans[pi];
        if (plan.way != SsmWay::References) continue;
        const RowRun& run = *plan.run;
        const std::uint64_t end = run.start + run.n;
        const std::size_t head = 4 + 4 * plan.column->shape->size();
        const bool is_bool = same_kind(run.type) == DataType::Bool;
        longest = std::max<std::size_t>(longest, head + (is_bool ? (run.cell_elements + 7) / 8 : plan.cell_bytes));
        std::vector<std::int64_t>& r = refs[pi];
        r.resize(static_cast<std::size_t>(run.n));
        std::size_t hint = 0;
        for (std::uint64_t row = run.start; row < end; ++row) {
            if (!plan.index->find(row, hint)) return Outcome::CannotPatch;
            try {
                const CellSlice ref = file->cell_bytes(plan.index_number, plan.offset, row, 8, &hint);
                r[static_cast<std::size_t>(row - run.start)] = load<std::int64_t>(ref.bytes.data(), !big_endian);
            } catch (const Error& e) {
                storage(e.message());
            }
        }
        for (const std::int64_t s : r) {
            if (s < 1 || static_cast<std::uint64_t>(s) >= whole.size()) continue;
            lo = std::min<std::uint64_t>(lo, static_cast<std::uint64_t>(s));
            hi = std::max<std::uint64_t>(hi, static_cast<std::uint64_t>(s));
        }
    }
    std::span<const std::uint8_t> arr = whole;
    std::uint64_t window_at = 0;  // the file offset of arr's first byte
    KeptWindow kept;
    std::vector<std::uint8_t>& window = kept.bytes;
    constexpr std::uint64_t window_limit = std::uint64_t{64} << 20;
    if (stored && lo <= hi) {
        hi = std::min<std::uint64_t>(whole.size(), hi + 4 + longest);
        if (hi - lo <= window_limit) {
            reserve_large(window, static_cast<std::size_t>(hi - lo));
            window.resize(static_cast<std::size_t>(hi - lo));
            if (stored->read_at(lo, window.data(), hi - lo)) {
                // The bytes past the window lie past the last record named:
                // checks against the file's end still hold.
                arr = std::span<const std::uint8_t>(window);
                window_at = lo;
            } else {
                window.clear();
            }
        }
    }
    // Records rewritten in place are written over the window, which goes
    // back to the file where it changed, a page of it at a time: the records
    // of several columns lying among one another go out in few writes, with
    // nothing read back. A window reaching into the file's header (which a
    // broken reference can name) leaves the records to the appender.
    const bool write_window = !window.empty() && window_at >= array_header;
    std::vector<std::uint8_t> changed(write_window ? (window.size() + page - 1) / page : 0);
    for (std::uint32_t pi = 0; pi < plans.size(); ++pi) {
        const SsmPlan& plan = plans[pi];
        if (plan.way != SsmWay::References) continue;
        const RowRun& run = *plan.run;
        const std::uint64_t end = run.start + run.n;
        const std::vector<std::int64_t>& shape = *plan.column->shape;
        const std::size_t head = 4 + 4 * shape.size();
        const bool is_bool = same_kind(run.type) == DataType::Bool;
        const std::uint64_t element_bytes = is_bool ? (run.cell_elements + 7) / 8 : plan.cell_bytes;
        std::vector<std::uint8_t> record(head + element_bytes);
        store<std::uint32_t>(record.data(), static_cast<std::uint32_t>(shape.size()), !big_endian);
        for (std::size_t a = 0; a < shape.size(); ++a)
            store<std::uint32_t>(record.data() + 4 + 4 * a, static_cast<std::uint32_t>(shape[a]), !big_endian);
        const auto* src = static_cast<const std::uint8_t*>(run.data);
        std::size_t hint = 0;
        for (std::uint64_t row = run.start; row < end; ++row) {
            const std::uint64_t k = row - run.start;
            if (is_bool) {
                // Only the elements' bits are replaced: those past the last
                // element stay 0, as the cell writer packs them.
                pack_bools(src + k * plan.cell_bytes, run.cell_elements, record.data() + head, 0);
            } else {
                put_elements(record.data() + head, src + k * plan.cell_bytes, plan.cell_bytes, plan.lay.word, swap);
            }
            const auto span = plan.index->find(row, hint);
            if (!span) return Outcome::CannotPatch;
            if (!arrays) {
                try {
                    arrays.emplace(ArrayFile::open(dir, seq, big_endian));
                    arrays_start = arrays->logical_end();
                } catch (const Error& e) {
                    storage(e.message());
                }
            }
            const std::int64_t s = refs[pi][static_cast<std::size_t>(k)];
            const bool windowed = !window.empty() && s >= 1 && static_cast<std::uint64_t>(s) >= window_at &&
                                  static_cast<std::uint64_t>(s) - window_at < window.size();
            const std::span<const std::uint8_t> view = window.empty() || windowed ? arr : whole;
            if (record_in_place(view, windowed ? window_at : 0, s, arrays->refcounted(), big_endian, record, head)) {
                if (windowed && write_window) {
                    const std::uint64_t q = static_cast<std::uint64_t>(s) - window_at + (arrays->refcounted() ? 4 : 0);
                    std::memcpy(window.data() + q, record.data(), record.size());
                    std::fill(changed.begin() + static_cast<std::ptrdiff_t>(q / page),
                              changed.begin() + static_cast<std::ptrdiff_t>((q + record.size() - 1) / page + 1), 1);
                } else {
                    arrays->rewrite(static_cast<std::uint64_t>(s), record);
                    // Records rewritten in place name nothing new: a long
                    // run of them goes to the file as it comes, so that a
                    // column of big cells is not held twice in memory.
                    if (arrays->queued_bytes() >= overwrite_bound) {
                        try {
                            arrays->write_queued();
                        } catch (const Error& e) {
                            storage(e.message());
                        }
                    }
                }
                continue;
            }
            std::uint64_t at = 0;
            try {
                at = arrays->push(record);
            } catch (const Error& e) {
                storage(e.message());
            }
            const auto rel = checked_mul<std::uint64_t>(row - span->first_row, 8);
            const auto pos = rel ? checked_add<std::uint64_t>(plan.offset, *rel) : std::nullopt;
            if (!pos || *pos > bucket_size || bucket_size - *pos < 8) return Outcome::CannotPatch;
            const std::uint64_t piece = references.size() / 8;
            references.resize(references.size() + 8);
            store<std::int64_t>(references.data() + 8 * piece, static_cast<std::int64_t>(at), !big_endian);
            pieces.push_back(SsmPiece{header_area + std::uint64_t{span->bucket} * bucket_size + *pos, 0, piece, 1, pi});
        }
    }
    // Nothing is read through the map from here on.
    file = nullptr;

    const auto extent = [&](const SsmPiece& p) -> std::uint64_t {
        const SsmPlan& plan = plans[p.plan];
        if (plan.way == SsmWay::References) return 8;
        if (plan.way == SsmWay::Bytes) return p.cells * (plan.cell_bits / 8);
        return (p.bit + p.cells * plan.cell_bits + 7) / 8;
    };
    const auto by_place = [](const SsmPiece& x, const SsmPiece& y) { return x.at < y.at || (x.at == y.at && x.bit < y.bit); };
    if (!std::is_sorted(pieces.begin(), pieces.end(), by_place)) std::stable_sort(pieces.begin(), pieces.end(), by_place);

    // Array records first (reserved, appended, the length word), then under
    // the gate the overwrites and the buckets that point at them. Pieces
    // closer than a page share one span, read first unless the pieces cover
    // it; the bytes between them are written back as they were.
    // Spans go through the buffer kept from one flush to the next: a fresh
    // one costs a page fault for each of its pages.
    Staging staging(nullptr);
    try {
        if (arrays) {
            arrays->reserve(0);
            arrays->write_appended();
        }
        const auto g = gate(dir);
        std::unique_lock hold(*g);
        if (arrays) {
            if (arrays->logical_end() != arrays_start) arrays->publish();
            if (write_window) {
                const grow::File out = grow::open_rw(arrays->path());
                for (std::size_t p = 0; p < changed.size();) {
                    if (!changed[p]) {
                        ++p;
                        continue;
                    }
                    std::size_t q = p;
                    while (q < changed.size() && changed[q]) ++q;
                    const std::size_t from = p * page, to = std::min<std::size_t>(q * page, window.size());
                    grow::write_at(out, arrays->path(), window_at + from,
                                   std::span<const std::uint8_t>(window.data() + from, to - from));
                    p = q;
                }
            }
            ArrayFile done = std::move(*arrays);
            arrays.reset();
            std::move(done).finish_under_gate();
        }
        constexpr std::uint64_t span_limit = std::uint64_t{16} << 20;
        for (std::size_t i = 0; i < pieces.size();) {
            const std::uint64_t start = pieces[i].at;
            std::uint64_t stop = start + extent(pieces[i]);
            bool covered = plans[pieces[i].plan].way != SsmWay::Bits;
            std::size_t j = i + 1;
            while (j < pieces.size() && pieces[j].at < stop + page && stop - start < span_limit) {
                covered = covered && plans[pieces[j].plan].way != SsmWay::Bits && pieces[j].at <= stop;
                stop = std::max(stop, pieces[j].at + extent(pieces[j]));
                ++j;
            }
            const auto size = static_cast<std::size_t>(stop - start);
            // Pieces that leave no gap overwrite every byte of the span.
            std::uint8_t* span_bytes = staging.room(size);
            if (!covered) grow::read_into(data, path, start, std::span<std::uint8_t>(span_bytes, size));
            for (std::size_t k = i; k < j; ++k) {
                const SsmPiece& p = pieces[k];
                const SsmPlan& plan = plans[p.plan];
                const auto* src = static_cast<const std::uint8_t*>(plan.run->data);
                std::uint8_t* at = span_bytes + (p.at - start);
                switch (plan.way) {
                    case SsmWay::Bytes:
                        put_elements(at, src + p.first * plan.cell_bytes,
                                     static_cast<std::size_t>(p.cells * plan.cell_bytes), plan.lay.word, swap);
                        break;
                    case SsmWay::Bits:
                        pack_bools(src + p.first * plan.cell_bytes, p.cells * plan.run->cell_elements, at, p.bit);
                        break;
                    case SsmWay::References: std::memcpy(at, references.data() + 8 * p.first, 8); break;
                }
            }
            grow::write_at(data, path, start, std::span<const std::uint8_t>(span_bytes, size));
            i = j;
        }
    } catch (const GrowError& e) {
        storage(e.message());
    }
    return Outcome::Written;
}

Outcome patch_ssm_run(const fs::path& dir, std::uint32_t seq, bool big_endian, const DataManagerBlob& blob,
                      const ColumnDesc& column, std::size_t index, const RowRun& run) {
    const SsmRun one{&column, index, run};
    return patch_ssm_runs(dir, seq, big_endian, blob, std::span<const SsmRun>(&one, 1));
}

// ---------------------------------------------------------------- tiled

namespace {

// A stretch of the run that lies contiguously in a tile data file.
struct TsmPiece {
    std::int32_t file = 0;
    std::uint64_t offset = 0;  // byte in the tile data file
    std::uint64_t bit = 0;     // Bool: the first bit's place in that byte
    std::uint64_t first = 0;   // the run's element it starts with
    std::uint64_t count = 0;   // elements
};

// The column's fixed cell shape is the shape the hypercube stores its cells
// in (first axis fastest in both).
bool cube_holds_shape(const TsmHeader& header, const TsmCube& cube, const std::vector<std::int64_t>& shape) {
    const std::size_t n = header.is_cell_kind() ? cube.cube_shape.size()
                                                : (cube.cube_shape.empty() ? 0 : cube.cube_shape.size() - 1);
    if (shape.size() != n) return false;
    return std::equal(shape.begin(), shape.end(), cube.cube_shape.begin());
}

}  // namespace

namespace {

// Writes a long span a piece at a time and asks the kernel to start writing
// each piece back as soon as it is in the page cache: the device then works
// while the rest is copied and the other data managers are laid out, and the
// fsync before the sync record waits for writes already under way instead of
// starting all of them at once.
void write_streaming(const grow::File& out, const fs::path& path, std::uint64_t start,
                     std::span<const std::uint8_t> bytes) {
    constexpr std::size_t piece = std::size_t{32} << 20;
    if (bytes.size() <= piece) {
        grow::write_at(out, path, start, bytes);
        return;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - done);
        grow::write_at(out, path, start + done, bytes.subspan(done, n));
#ifdef SYNC_FILE_RANGE_WRITE
        (void)::sync_file_range(out.get(), static_cast<off_t>(start + done), static_cast<off_t>(n),
                                SYNC_FILE_RANGE_WRITE);
#endif
        done += n;
    }
}

}  // namespace

Outcome patch_tsm_run(const fs::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                      const RowRun& run, std::uint64_t nrow, std::vector<std::uint8_t>* staging,
                      std::span<const std::uint8_t> header_bytes) {
    std::optional<TsmFile> file = open_tsm_target(dir, seq, big_endian, column, nrow, header_bytes);
    if (!file) return Outcome::CannotPatch;
    const TsmHeader& header = file->header();
    const DataType type = column.data_type;
    const bool is_bool = element_type(type) == DataType::Bool;
    const std::uint64_t esize = tsm::element_size(element_type(type));
    if (run.n == 0) return Outcome::Written;
    if (!run_of_column(column, run) || run.start + run.n > nrow) return Outcome::CannotPatch;
    // A run carries no shape: its cells have the column's fixed shape.
    const auto fixed = ssm::direct_nelem(column);
    if (!fixed || *fixed != run.cell_elements) return Outcome::CannotPatch;
    const Layout lay = layout_of(type);
    if (!is_bool && lay.size != esize) return Outcome::CannotPatch;

    const std::uint64_t m = run.cell_elements;
    std::vector<TsmPiece> pieces;
    const std::uint64_t end = run.start + run.n;
    try {
        for (std::uint64_t row = run.start; row < end;) {
            const std::optional<CellPlace> place = file->cell_place(type, row);
            if (!place) return Outcome::CannotPatch;
            const std::uint64_t first = (row - run.start) * m;
            if (const auto* loc = std::get_if<TileLocation>(&*place)) {
                const std::uint64_t want = is_bool ? (loc->bit_offset + m + 7) / 8 : m * esize;
                if (loc->elements != m || loc->length != want || !cube_holds_shape(header, *loc->cube, *column.shape))
                    return Outcome::CannotPatch;
                // The rows after it in the same tile lie back to back; the
                // last one's place confirms it (and that it lies in the file).
                std::uint64_t k = std::min(file->tile_rows_from(row), end - row);
                if (k > 1) {
                    const auto last = file->cell_place(type, row + k - 1);
                    const auto* l = last ? std::get_if<TileLocation>(&*last) : nullptr;
                    const std::uint64_t bits = is_bool ? 1 : 8 * esize;
                    if (!l || l->cube != loc->cube || l->file_seqnr != loc->file_seqnr ||
                        l->offset * 8 + l->bit_offset != loc->offset * 8 + loc->bit_offset + (k - 1) * m * bits)
                        k = 1;
                }
                pieces.push_back(TsmPiece{loc->file_seqnr, loc->offset, loc->bit_offset, first, k * m});
                row += k;
                continue;
            }
            const auto& tc = std::get<TiledCell>(*place);
            if (!tc.cube || !cube_holds_shape(header, *tc.cube, *column.shape) || tc.elements != m)
                return Outcome::CannotPatch;
            if (!is_bool && !checked_mul<std::uint64_t>(tc.elements, esize)) return Outcome::CannotPatch;
            for (const TileRun& r : tc.runs) {
                const auto tile_at = checked_mul<std::uint64_t>(tc.tile_bytes, r.tile);
                const auto base = tile_at ? checked_add<std::uint64_t>(tc.start, *tile_at) : std::nullopt;
                const auto u = checked_add<std::uint64_t>(tc.row_offset, r.offset_in_tile);
                if (!base || !u) return Outcome::CannotPatch;
                TsmPiece p{tc.file_seqnr, 0, 0, first + r.offset_in_cell, r.length};
                if (is_bool) {
                    p.bit = *u % 8;
                    const auto off = checked_add<std::uint64_t>(*base, *u / 8);
                    if (!off || !checked_add<std::uint64_t>(r.length, p.bit)) return Outcome::CannotPatch;
                    p.offset = *off;
                } else {
                    const auto in_tile = checked_mul<std::uint64_t>(esize, *u);
                    const auto off = in_tile ? checked_add<std::uint64_t>(*base, *in_tile) : std::nullopt;
                    if (!off || !checked_mul<std::uint64_t>(esize, r.length)) return Outcome::CannotPatch;
                    p.offset = *off;
                }
                pieces.push_back(p);
            }
            ++row;
        }
    } catch (const Error&) {
        return Outcome::CannotPatch;
    }
    file.reset();

    const auto length = [&](const TsmPiece& p) { return is_bool ? (p.bit + p.count + 7) / 8 : p.count * esize; };
    const auto by_place = [](const TsmPiece& x, const TsmPiece& y) {
        if (x.file != y.file) return x.file < y.file;
        if (x.offset != y.offset) return x.offset < y.offset;
        return x.bit < y.bit;
    };
    if (!std::is_sorted(pieces.begin(), pieces.end(), by_place)) std::stable_sort(pieces.begin(), pieces.end(), by_place);

    const auto* src = static_cast<const std::uint8_t*>(run.data);
    const bool swap = big_endian == host_little_endian;
    Staging buffer(staging);
    const auto g = gate(dir);
    std::unique_lock hold(*g);
    for (std::size_t i = 0; i < pieces.size();) {
        const std::int32_t fileno = pieces[i].file;
        const fs::path path = dir / fmt::format("table.f{}_TSM{}", seq, fileno);
        try {
            const grow::File out = grow::open_rw(path);
            while (i < pieces.size() && pieces[i].file == fileno) {
                // Pieces that touch or overlap make one span.
                const std::uint64_t start = pieces[i].offset;
                std::uint64_t stop = start + length(pieces[i]);
                std::size_t j = i + 1;
                while (j < pieces.size() && pieces[j].file == fileno && pieces[j].offset <= stop) {
                    stop = std::max(stop, pieces[j].offset + length(pieces[j]));
                    ++j;
                }
                if (is_bool) {
                    // Bits of other cells may share the span's bytes. Where
                    // the pieces leave no gap, only its partial end bytes
                    // need reading.
                    const auto size = static_cast<std::size_t>(stop - start);
                    bool gapless = true;
                    std::uint64_t covered = start * 8 + pieces[i].bit;
                    for (std::size_t k = i; k < j; ++k) {
                        const std::uint64_t b = pieces[k].offset * 8 + pieces[k].bit;
                        gapless = gapless && b <= covered;
                        covered = std::max(covered, b + pieces[k].count);
                    }
                    std::uint8_t* span = buffer.room(size);
                    if (!gapless) {
                        const auto stored = grow::read_at(out, path, start, size);
                        std::memcpy(span, stored.data(), size);
                    } else {
                        if (pieces[i].bit != 0) span[0] = grow::read_at(out, path, start, 1)[0];
                        if (covered % 8 != 0 && (size > 1 || pieces[i].bit == 0))
                            span[size - 1] = grow::read_at(out, path, stop - 1, 1)[0];
                    }
                    for (std::size_t k = i; k < j; ++k) {
                        const TsmPiece& p = pieces[k];
                        pack_bools(src + p.first, p.count, span, (p.offset - start) * 8 + p.bit);
                    }
                    grow::write_at(out, path, start, std::span<const std::uint8_t>(span, size));
                    i = j;
                    continue;
                }
                // Bytes already in the file's order that follow one another
                // in the run as in the file go out straight from the run.
                bool straight = !swap || lay.word == 1;
                for (std::size_t k = i + 1; straight && k < j; ++k)
                    straight = pieces[k].offset == pieces[k - 1].offset + length(pieces[k - 1]) &&
                               pieces[k].first == pieces[k - 1].first + pieces[k - 1].count;
                if (straight) {
                    write_streaming(out, path, start,
                                    std::span<const std::uint8_t>(src + pieces[i].first * esize,
                                                                  static_cast<std::size_t>(stop - start)));
                    i = j;
                    continue;
                }
                // Else through the buffer, in chunks of at most chunk_limit
                // bytes (a single longer piece in pieces of it).
                std::uint64_t chunk_start = start, chunk_end = start;
                std::uint8_t* chunk = nullptr;
                const auto flush_chunk = [&] {
                    if (chunk_end > chunk_start)
                        grow::write_at(out, path, chunk_start,
                                       std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(chunk_end - chunk_start)));
                    chunk_start = chunk_end;
                };
                chunk = buffer.room(chunk_limit);
                for (std::size_t k = i; k < j; ++k) {
                    const TsmPiece& p = pieces[k];
                    std::uint64_t at = p.offset;
                    const std::uint64_t p_end = p.offset + p.count * esize;
                    // A piece may overlap the previous one: later bytes win.
                    if (at < chunk_start) {
                        flush_chunk();
                        chunk_start = chunk_end = at;
                    }
                    while (at < p_end) {
                        if (at - chunk_start >= chunk_limit) {
                            flush_chunk();
                            chunk_start = chunk_end = at;
                        }
                        const std::uint64_t take = std::min(p_end - at, chunk_limit - (at - chunk_start));
                        put_elements(chunk + (at - chunk_start), src + (p.first * esize + (at - p.offset)),
                                     static_cast<std::size_t>(take), lay.word, swap);
                        at += take;
                        chunk_end = std::max(chunk_end, at);
                    }
                }
                flush_chunk();
                i = j;
            }
        } catch (const Error& e) {
            storage(e.message());
        }
    }
    return Outcome::Written;
}

// ---------------------------------------------------------------- IncrementalStMan

grow::CellRun ism_cell_run(bool big_endian, const ColumnDesc& column, const RowRun& run) {
    if (column.kind.is_array() || column.kind.is_record() || run.cell_elements != 1 || !run_of_column(column, run) ||
        fixed_element_bits(column.data_type) == 0)
        throw WriteTableError::storage(
            fmt::format("column {}: a run of {} is not a run of its scalars", column.name, data_type_name(run.type)));
    const Layout lay = layout_of(column.data_type);
    const bool swap = big_endian == host_little_endian;
    const bool is_bool = same_kind(column.data_type) == DataType::Bool;
    const auto* src = static_cast<const std::uint8_t*>(run.data);
    const auto length = checked_mul<std::uint64_t>(run.n, lay.size);
    if (!length || *length > std::numeric_limits<std::size_t>::max() / 2)
        throw WriteTableError::storage(fmt::format("column {}: a run of {} cells is too large", column.name, run.n));
    grow::CellRun out{run.start, run.n, std::vector<std::uint8_t>(static_cast<std::size_t>(*length))};
    if (is_bool) {
        for (std::uint64_t k = 0; k < run.n; ++k) out.bytes[k] = src[k] != 0 ? 1 : 0;
    } else {
        put_elements(out.bytes.data(), src, out.bytes.size(), lay.word, swap);
    }
    return out;
}

grow::CellChanges ism_changes_of_run(bool big_endian, const ColumnDesc& column, const RowRun& run) {
    const grow::CellRun cells = ism_cell_run(big_endian, column, run);
    const std::size_t size = run.n ? cells.bytes.size() / static_cast<std::size_t>(run.n) : 0;
    grow::CellChanges out;
    out.reserve(static_cast<std::size_t>(run.n));
    for (std::size_t k = 0; k < run.n; ++k) {
        const auto* at = cells.bytes.data() + k * size;
        out.emplace_back(run.start + k, std::vector<std::uint8_t>(at, at + size));
    }
    return out;
}

}  // namespace vornakel::patch
