// Raw column access: the stored bytes of fixed-size cells located in the
// mapped files and handed in runs to a per-cell step, which copies them
// straight into the caller's buffer.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/table.hpp"

namespace vornakel {

namespace {

// Cached pages are handed back after this many cells, once at least
// `drop_min_bytes` of mapped data were read since the last time: for narrow
// cells a drop every few pages costs more in TLB flushes than it saves.
constexpr std::uint64_t drop_every = 4096;
constexpr std::uint64_t drop_min_bytes = std::uint64_t{1} << 20;

// Gathers of at least this many rows read their cells with positioned
// reads: a few rows are cheaper from the mapping, whose pages stay mapped
// for the next read.
constexpr std::uint64_t scattered_from_rows = 64;

// Largest zero cell the raw path builds for rows without a hypercube.
constexpr std::uint64_t max_default_cell_bytes = std::uint64_t{1} << 34;

std::string short_cell_reason(std::uint64_t have, std::uint64_t need) {
    return fmt::format("stored cell has {} bytes, expected {}", have, need);
}

// Rows given as a range: request position = walk index.
struct RangeRows {
    std::uint64_t start;
    std::uint64_t count;
    std::uint64_t size() const noexcept { return count; }
    std::uint64_t row(std::uint64_t i) const noexcept { return start + i; }
    const std::pair<std::uint64_t, std::uint64_t>* order() const noexcept { return nullptr; }
};

// Rows given as source-ordered (row, request position) pairs.
struct OrderRows {
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::uint64_t size() const noexcept { return pairs.size(); }
    std::uint64_t row(std::uint64_t i) const noexcept { return pairs[i].first; }
    const std::pair<std::uint64_t, std::uint64_t>* order() const noexcept { return pairs.data(); }
};

// Bool cells are bits, not bytes: 0 says they have no byte size.
std::uint64_t scalar_cell_size(DataType t) noexcept { return t == DataType::Bool ? 0 : fixed_element_bytes(t); }

// A gather of scattered rows reads the cells' bytes with positioned reads
// into a staging buffer instead of touching the file's mapping: the first
// touch of a mapped page costs a page fault, on a virtual machine more
// than reading the page, and scattered rows touch a page each. Neighbouring
// cells share a read, gaps included, while a read stays short.
class ScatteredReads {
public:
    ScatteredReads(const Buffer& file, RawStep& step) : file_(file), step_(step) {}

    // Whether the run's bytes are read here (now or at the next flush).
    bool take(const RawCells& run) {
        const std::uint64_t extent = run.extent();
        if (!run.data || extent == 0 || extent > max_read || !file_.contains(run.data, extent)) return false;
        const auto at = static_cast<std::uint64_t>(run.data - file_.data());
        const bool joins = !reads_.empty() && at >= reads_.back().begin && at <= reads_.back().end + max_gap &&
                           at + extent - reads_.back().begin <= max_read;
        if (joins) {
            Read& r = reads_.back();
            const std::uint64_t end = std::max(r.end, at + extent);
            if (r.staged + (end - r.begin) > staging_size) {
                flush();
                return take(run);
            }
            r.end = end;
        } else {
            const std::uint64_t staged = reads_.empty() ? 0 : reads_.back().staged + (reads_.back().end - reads_.back().begin);
            if (staged + extent > staging_size) {
                flush();
                return take(run);
            }
            reads_.push_back({at, at + extent, staged, false});
        }
        runs_.push_back({run, reads_.size() - 1, at});
        return true;
    }

    // Reads what was taken and hands each run to the step; a run whose read
    // failed goes from the mapping, which then raises the error if any.
    void flush() {
        if (runs_.empty()) return;
        std::uint8_t* staging = buffer();
        for (Read& r : reads_) r.done = file_.read_at(r.begin, staging + r.staged, r.end - r.begin);
        for (const Pending& p : runs_) {
            RawCells run = p.run;
            const Read& r = reads_[p.read];
            if (r.done) run.data = staging + r.staged + (p.at - r.begin);
            step_.cells(run);
        }
        runs_.clear();
        reads_.clear();
    }

private:
    // A read takes at most this much, and reads through gaps this short
    // between cells rather than starting another.
    static constexpr std::uint64_t max_read = 64 * 1024;
    static constexpr std::uint64_t max_gap = 8 * 1024;
    // One read's worth: every page of it is touched once the cells are many,
    // and a first touch costs a fault; more room saves no read.
    static constexpr std::uint64_t staging_size = max_read;

    // A buffer of its own: the step the runs go to may read through the
    // thread's other staging buffers while these bytes are in use. Never
    // cleared: the reads fill what the runs are handed.
    static std::uint8_t* buffer() {
        thread_local std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(staging_size);
        return bytes.get();
    }

    struct Read {
        std::uint64_t begin, end;  // in the file
        std::uint64_t staged;      // where it lands in the staging buffer
        bool done;                 // read
    };
    struct Pending {
        RawCells run;
        std::size_t read;
        std::uint64_t at;
    };
    const Buffer& file_;
    RawStep& step_;
    std::vector<Read> reads_;
    std::vector<Pending> runs_;
};

// Hands runs to the step and hands pages back every `drop_every` cells.
class Emitter {
public:
    Emitter(const Table& table, RawStep& step, const std::pair<std::uint64_t, std::uint64_t>* order)
        : table_(table), step_(step), order_(order) {}

    // Runs in `file` go through positioned reads from now on.
    void read_scattered(const Buffer& file) { scattered_.emplace(file, step_); }

    // Runs that continue each other (next cells, next bytes, same layout)
    // reach the step as one, up to `merge_max_bytes`: buckets laid out back to
    // back then cost one copy instead of one per bucket.
    // `stable` says the bytes stay where they are until the walk ends; runs
    // in a buffer the walk reuses are handed over at once.
    void emit(RawCells run, bool stable = true) {
        run.order = order_;
        if (stable && has_pending_ && mergeable(pending_, run)) {
            pending_.count += run.count;
            return;
        }
        deliver_pending();
        if (stable && run.data && run.bits_per_cell == 0 && run.stride == run.cell_bytes && run.cell_bytes > 0) {
            pending_ = run;
            has_pending_ = true;
            return;
        }
        deliver(run);
    }

    // Hands over the run held back for merging; called when the walk ends.
    void flush() {
        deliver_pending();
        if (scattered_) scattered_->flush();
    }

private:
    static constexpr std::uint64_t merge_max_bytes = std::uint64_t{1} << 20;

    void deliver_pending() {
        if (!has_pending_) return;
        const RawCells run = pending_;
        has_pending_ = false;
        deliver(run);
    }

    static bool mergeable(const RawCells& a, const RawCells& b) noexcept {
        return b.data && b.bits_per_cell == 0 && b.cell_bytes == a.cell_bytes && b.stride == a.stride &&
               b.k == a.k + a.count &&
               reinterpret_cast<std::uintptr_t>(b.data) == reinterpret_cast<std::uintptr_t>(a.data) + a.count * a.stride &&
               (a.count + b.count) * a.stride <= merge_max_bytes;
    }

    void deliver(const RawCells& run) {
        if (scattered_) {
            if (scattered_->take(run)) return;
            scattered_->flush();  // the step sees the runs in the walk's order
        }
        step_.cells(run);
        note_span(run);
        since_drop_ += run.count;
        if (since_drop_ >= drop_every &&
            reinterpret_cast<std::uintptr_t>(hi_) - reinterpret_cast<std::uintptr_t>(lo_) >= drop_min_bytes) {
            table_.drop_data_file_pages_in(lo_, hi_);
            since_drop_ = 0;
            lo_ = hi_ = nullptr;
        }
    }

    const Table& table_;
    RawStep& step_;
    // A plain member and a flag, not an optional: GCC's -O3 takes the
    // optional's copy for a read of uninitialised bytes.
    RawCells pending_;
    bool has_pending_ = false;
    const std::pair<std::uint64_t, std::uint64_t>* order_;
    std::optional<ScatteredReads> scattered_;
    std::uint64_t since_drop_ = 0;
    const std::uint8_t* lo_ = nullptr;
    const std::uint8_t* hi_ = nullptr;

    // Widen the span of bytes read since the last drop by this run's bytes.
    void note_span(const RawCells& run) noexcept {
        if (run.data == nullptr || run.count == 0) return;
        const std::uint8_t* end = run.data + run.extent();
        if (lo_ == nullptr || run.data < lo_) lo_ = run.data;
        if (end > hi_) hi_ = end;
    }
};

// Bool cells of a StandardStMan are bits, packed row after row in each
// bucket: the rows of one bucket are one run of bits, read in one pass.
template <class Rows>
void walk_ssm_bits(const ColumnDesc& cd, const ColumnSource::Ssm& s, const Rows& rows, Emitter& out) {
    const StandardStManFile& file = *s.file;
    const StandardStMan& blob = *s.blob;
    const std::uint32_t c = s.column;
    const std::uint64_t n = rows.size();
    if (n == 0) return;
    // The checked accessor raises the reader's own errors for a bad column.
    (void)file.scalar_cell_raw(blob, c, cd.maxlen, cd.data_type, rows.row(0));
    const SsmIndex& ix = file.indexes()[blob.column_index_map[c]];
    const std::uint64_t offset = blob.column_offsets[c];
    std::size_t hint = 0;
    std::uint64_t i = 0;
    while (i < n) {
        const std::uint64_t r = rows.row(i);
        const auto span = ix.find(r, hint);
        if (!span) throw SsmError::row_not_covered(r);
        std::uint64_t j = i + 1;
        if constexpr (std::is_same_v<Rows, RangeRows>)
            j = i + std::min<std::uint64_t>(n - i, span->last_row - r + 1);
        else
            while (j < n && rows.row(j) == rows.row(j - 1) + 1 && rows.row(j) <= span->last_row) ++j;
        const std::uint64_t rel = r - span->first_row;
        const std::uint64_t bits = rel + (j - i);  // cannot overflow: both are below the row count
        const std::uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
        const auto at = checked_add<std::uint64_t>(file.bucket_start(span->bucket), offset);
        const auto end = at ? checked_add<std::uint64_t>(*at, bytes) : std::nullopt;
        if (!end || *end > file.data().size()) throw SsmError::cell_outside(offset + rel / 8, bytes, span->bucket);
        out.emit(RawCells{i, j - i, file.data().data() + *at, bytes, 1, rel, 1, nullptr});
        i = j;
    }
}

template <class Rows>
void walk_ssm(const Table& t, const ColumnDesc& cd, const ColumnSource::Ssm& s, const Rows& rows, Emitter& out) {
    const StandardStManFile& file = *s.file;
    const StandardStMan& blob = *s.blob;
    const std::uint32_t c = s.column;
    const std::uint64_t n = rows.size();
    (void)t;
    bool fixed_cells = true;  // cells of one size inline in the buckets
    std::uint64_t size = 0;
    if (!cd.kind.is_array()) {
        size = scalar_cell_size(cd.data_type);
    } else if (ssm::is_direct_array(cd) && file.direct_cells_inline(blob, c, cd)) {
        const std::uint64_t bits = ssm::direct_cell_bits(cd);
        size = bits / 8;
    } else {
        fixed_cells = false;
    }
    if (!cd.kind.is_array() && cd.data_type == DataType::Bool) {
        walk_ssm_bits(cd, s, rows, out);
        return;
    }
    if (!fixed_cells) {
        // Indirect arrays: an 8-byte reference per cell; 0 holds no array.
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t r = rows.row(i);
            if (c >= blob.column_index_map.size() || c >= blob.column_offsets.size()) {
                (void)file.array_cell_region(blob, c, cd, r);  // raises the index error
            }
            const CellSlice ref = file.cell_bytes(blob.column_index_map[c], blob.column_offsets[c], r, 8);
            const bool undefined =
                std::all_of(ref.bytes.begin(), ref.bytes.end(), [](std::uint8_t b) { return b == 0; });
            if (undefined) {
                out.emit(RawCells{i, 1, nullptr, 0, 0, 0, 0, nullptr});
                continue;
            }
            const ArrayRegion region = file.array_cell_region(blob, c, cd, r);
            if (cd.data_type == DataType::Bool)  // the record's elements are bits
                out.emit(RawCells{i, 1, region.bytes.data(), region.bytes.size(), 1, 0, region.count, nullptr});
            else
                out.emit(RawCells{i, 1, region.bytes.data(), region.bytes.size(), region.bytes.size(), 0, 0, nullptr});
        }
        return;
    }
    std::uint64_t i = 0;
    std::size_t hint = 0;  // index entry of the previous run: rows mostly come in order
    while (i < n) {
        const std::uint64_t r = rows.row(i);
        if constexpr (std::is_same_v<Rows, RangeRows>) {
            // Rows in order: once the first run has checked the column, each
            // later run is the next index entry's bucket, checked against the
            // file here; anything unusual goes the checked way below.
            if (i > 0 && size > 0) {
                const SsmIndex& ix = file.indexes()[blob.column_index_map[c]];
                const std::size_t k = hint + 1;
                if (k < ix.last_rows.size() && k < ix.bucket_numbers.size() && ix.last_rows[k - 1] + 1 == r &&
                    ix.last_rows[k] >= r) {
                    const std::uint64_t count = std::min<std::uint64_t>(n - i, ix.last_rows[k] - r + 1);
                    const std::uint64_t at = file.bucket_start(ix.bucket_numbers[k]) + blob.column_offsets[c];
                    const auto bytes = checked_mul<std::uint64_t>(count, size);
                    const auto end = bytes ? checked_add<std::uint64_t>(at, *bytes) : std::nullopt;
                    if (end && *end <= file.data().size()) {
                        out.emit(RawCells{i, count, file.data().data() + at, size, size, 0, 0, nullptr});
                        hint = k;
                        i += count;
                        continue;
                    }
                }
            }
        }
        // The first cell goes through the checked accessors, which raise the
        // reader's own errors for a bad column number or row.
        CellSlice first;
        if (i > 0 && size > 0)
            first = file.cell_bytes(blob.column_index_map[c], blob.column_offsets[c], r, size, &hint);
        else if (!cd.kind.is_array())
            first = file.scalar_cell_raw(blob, c, cd.maxlen, cd.data_type, r);
        else
            first.bytes = file.array_cell_region(blob, c, cd, r).bytes;
        if (first.bytes.size() < size) throw SsmError::cell_outside(blob.column_offsets[c], size, 0);
        const std::uint32_t idx = blob.column_index_map[c];
        const auto span = file.indexes()[idx].find(r, hint);
        std::uint64_t j = i + 1;
        if (span && size > 0) {
            if constexpr (std::is_same_v<Rows, RangeRows>)
                j = i + std::min<std::uint64_t>(n - i, span->last_row - r + 1);
            else
                while (j < n && rows.row(j) == rows.row(j - 1) + 1 && rows.row(j) <= span->last_row) ++j;
        }
        if (j > i + 1) {
            // The last cell of the run is checked to lie inside the file too.
            const CellSlice last = file.cell_bytes(idx, blob.column_offsets[c], rows.row(j - 1), size, &hint);
            if (last.bytes.data() != first.bytes.data() + (j - 1 - i) * size) j = i + 1;
        }
        out.emit(RawCells{i, j - i, first.bytes.data(), size, size, 0, 0, nullptr});
        i = j;
    }
}

IsmRun ism_run(IsmCursor& cursor, const ColumnDesc& cd, std::uint64_t r) {
    try {
        return cursor.run(r);
    } catch (const IsmError& e) {
        if (e.kind() == IsmErrorKind::RowNotCovered) throw TableReadError::row_out_of_range(cd.name, r);
        throw;
    }
}

// Rows in order: the values are laid out in a staging block, one interval
// pass each, that reaches the step whole, so a run costs a few stores rather
// than a step call, and a value changing every row costs no more.
void walk_ism_range(const ColumnDesc& cd, const ColumnSource::Ism& s, std::uint32_t size, const RangeRows& rows,
                    Emitter& out) {
    thread_local std::vector<std::uint8_t> staging;
    constexpr std::size_t block_bytes = 32 * 1024;
    if (staging.size() < block_bytes) staging.resize(block_bytes);
    const std::uint64_t per_block = block_bytes / size;
    for (std::uint64_t i = 0; i < rows.size();) {
        const std::uint64_t m = std::min(per_block, rows.size() - i);
        try {
            s.file->fill_cells(s.column, size, rows.row(i), rows.row(i) + m, staging.data(), 0, false);
        } catch (const IsmError& e) {
            if (e.kind() == IsmErrorKind::RowNotCovered) throw TableReadError::row_out_of_range(cd.name, e.row);
            throw;
        }
        out.emit(RawCells{i, m, staging.data(), size, size, 0, 0, nullptr}, false);
        i += m;
    }
}

template <class Rows>
void walk_ism(const Table& t, const ColumnDesc& cd, const ColumnSource::Ism& s, const Rows& rows, Emitter& out) {
    (void)t;
    const std::uint32_t size = ism::cell_size(cd.data_type);
    if constexpr (std::is_same_v<Rows, RangeRows>) {
        if (size > 0 && size <= 1024) return walk_ism_range(cd, s, size, rows, out);
    }
    IsmCursor cursor(*s.file, s.column, size);
    const std::uint64_t n = rows.size();
    std::uint64_t i = 0;
    while (i < n) {
        const std::uint64_t r = rows.row(i);
        const IsmRun run = ism_run(cursor, cd, r);
        std::uint64_t j = i + 1;
        while (j < n && rows.row(j) >= r && rows.row(j) < run.end) ++j;
        out.emit(RawCells{i, j - i, run.value.data(), run.value.size(), 0, 0, 0, nullptr});
        i = j;
    }
}

template <class Rows>
void walk_tsm(const Table& t, const ColumnDesc& cd, const ColumnSource::Tsm& s, const Rows& rows, Emitter& out) {
    (void)t;
    const TsmFile& file = *s.file;
    const bool is_bool = cd.data_type == DataType::Bool;
    const std::uint64_t elements = [&] {
        std::uint64_t e = 1;
        for (std::int64_t x : cd.shape.value_or(std::vector<std::int64_t>{}))
            e = x < 0 ? 0 : checked_mul<std::uint64_t>(e, static_cast<std::uint64_t>(x)).value_or(0);
        return e;
    }();
    const std::uint64_t size = tsm::element_size(cd.data_type);
    std::optional<std::vector<std::uint8_t>> defaults;
    std::vector<std::uint8_t> spread;  // one reusable buffer for cells spread over tiles

    // A pending run of cells that follow one another in one mapped file.
    RawCells pending{};
    const std::uint8_t* file_end = nullptr;
    auto flush = [&] {
        if (pending.count) out.emit(pending);
        pending.count = 0;
    };
    // Whether the cell at `loc` lies `ahead` cells past the end of the pending
    // run; if it is the next one, the run takes it in.
    auto continues = [&](const TileLocation& loc, std::uint64_t r, std::uint64_t ahead) {
        const auto bytes = file.location_bytes(loc);
        if (bytes.size() < loc.length) throw TsmError::row_outside(r, file.header().nrrow);
        if (!pending.count) return false;
        const std::uint8_t* end = bytes.data() + bytes.size();
        const std::uint64_t at = pending.count + ahead;
        if (is_bool) {
            if (pending.bits_per_cell != elements || pending.stride == 0 || pending.data > bytes.data() ||
                static_cast<std::uint64_t>(bytes.data() - pending.data) * 8 + loc.bit_offset !=
                    pending.bit_offset + at * elements ||
                end > file_end)
                return false;
            pending.cell_bytes = static_cast<std::uint64_t>(end - pending.data);
        } else if (pending.bits_per_cell != 0 || pending.stride != loc.length ||
                   pending.data + at * loc.length != bytes.data()) {
            return false;
        }
        ++pending.count;
        return true;
    };
    // Reads the bits of the `m` cells from row `r` on (their first at `loc`)
    // into tile_bits; the number of cells read, or 0 when they do not lie
    // back to back in one file that can be read by path.
    // Kept between calls, never zeroed: each read fills what it hands on.
    KeptRoom<struct TileBitsTag> kept_bits;
    std::span<std::uint8_t> tile_bits;
    auto read_bool_run = [&](const TileLocation& loc, std::uint64_t r, std::uint64_t m) -> std::uint64_t {
        if (m == 0 || elements == 0) return 0;
        if (m > 1) {
            const auto last = file.cell_place(cd.data_type, r + m - 1);
            const auto* lloc = last ? std::get_if<TileLocation>(&*last) : nullptr;
            if (!lloc || lloc->file_seqnr != loc.file_seqnr ||
                lloc->offset * 8 + lloc->bit_offset != loc.offset * 8 + loc.bit_offset + (m - 1) * elements)
                return 0;
        }
        const std::uint64_t first_bit = loc.offset * 8 + loc.bit_offset;
        const std::uint64_t begin = first_bit / 8, end = (first_bit + m * elements + 7) / 8;
        for (const auto& [seq, buf] : file.tile_files()) {
            if (seq != loc.file_seqnr) continue;
            if (end > buf.size()) throw TsmError::row_outside(r + m - 1, file.header().nrrow);
            tile_bits = kept_bits.room(static_cast<std::size_t>(end - begin));
            return buf.read_at(begin, tile_bits.data(), tile_bits.size()) ? m : 0;
        }
        return 0;
    };
    const std::uint64_t n = rows.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t r = rows.row(i);
        const auto place = file.cell_place(cd.data_type, r);
        if (!place) {
            flush();
            if (!defaults) defaults = Table::tsm_default_bytes(cd);
            out.emit(RawCells{i, 1, defaults->data(), defaults->size(), 0, 0, is_bool ? elements : 0, nullptr});
            continue;
        }
        if (const auto* loc = std::get_if<TileLocation>(&*place)) {
            if constexpr (std::is_same_v<Rows, RangeRows>) {
                // Bits of the tile's rows from here on come with one positioned
                // read into a buffer reused for each tile: no page of the
                // mapping is touched, so a read in chunks that cut the tiles
                // neither faults pages in nor hands them back only to fault
                // them again in the next chunk, and each chunk reads only the
                // bytes of its own rows.
                if (is_bool) {
                    // Tiles that follow one another in the file, bit for
                    // bit, join the run: one read for a chunk across them.
                    std::uint64_t want = std::min(file.tile_rows_from(r), n - i);
                    const std::uint64_t first_bit = loc->offset * 8 + loc->bit_offset;
                    while (want < n - i) {
                        const auto next = file.cell_place(cd.data_type, r + want);
                        const auto* nloc = next ? std::get_if<TileLocation>(&*next) : nullptr;
                        if (!nloc || nloc->file_seqnr != loc->file_seqnr ||
                            nloc->offset * 8 + nloc->bit_offset != first_bit + want * elements)
                            break;
                        want += std::min(file.tile_rows_from(r + want), n - i - want);
                    }
                    if (const auto m = read_bool_run(*loc, r, want)) {
                        flush();
                        const auto bit = static_cast<std::uint64_t>(loc->bit_offset % 8);
                        out.emit(RawCells{i, m, tile_bits.data(), tile_bits.size(), 1, bit, elements, nullptr}, false);
                        i += m - 1;
                        continue;
                    }
                }
            }
            if (!continues(*loc, r, 0)) {
                flush();
                const auto bytes = file.location_bytes(*loc);
                if (is_bool)
                    pending = RawCells{i, 1, bytes.data(), bytes.size(), 1, loc->bit_offset, elements, nullptr};
                else
                    pending = RawCells{i, 1, bytes.data(), loc->length, loc->length, 0, 0, nullptr};
                // Bits of a later cell may be checked against the end of this file.
                file_end = bytes.data() + bytes.size();
                for (const auto& [seq, buf] : file.tile_files())
                    if (seq == loc->file_seqnr) file_end = buf.data() + buf.size();
            }
            if constexpr (std::is_same_v<Rows, RangeRows>) {
                // The rest of the tile's rows follow in the stored cells: the
                // last of them is placed and checked, the ones between not.
                const std::uint64_t m = std::min(file.tile_rows_from(r), n - i);
                if (m > 2) {
                    const auto last = file.cell_place(cd.data_type, r + m - 1);
                    const auto* lloc = last ? std::get_if<TileLocation>(&*last) : nullptr;
                    if (lloc && continues(*lloc, r + m - 1, m - 2)) {
                        pending.count += m - 2;
                        i += m - 1;
                    }
                }
            }
            continue;
        }
        flush();
        const TiledCell& tc = std::get<TiledCell>(*place);
        if (is_bool) {
            tc.gather_bits(spread);
            out.emit(RawCells{i, 1, spread.data(), spread.size(), 0, 0, tc.elements, nullptr}, false);
        } else {
            tc.gather_bytes(spread);
            out.emit(RawCells{i, 1, spread.data(), spread.size(), spread.size(), 0, 0, nullptr}, false);
        }
    }
    flush();
    (void)size;
}

template <class Rows>
void walk(const Table& t, std::size_t column, const Rows& rows, RawStep& step) {
    const ColumnDesc& cd = t.desc().columns[column];
    if (!t.raw_column_supported(column))
        throw TableReadError::raw_unsupported(cd.name, "cells of this column have no fixed size in the data files");
    ColumnSource src;
    try {
        src = t.column_source(column);
    } catch (const TableReadError& e) {
        if (e.kind() == TableReadErrorKind::NotReadable) throw TableReadError::raw_unsupported(e.column, e.reason);
        throw;
    }
    Emitter out(t, step, rows.order());
    if (const auto* s = std::get_if<ColumnSource::Ssm>(&src.v)) {
        if constexpr (std::is_same_v<Rows, OrderRows>)
            if (rows.size() >= scattered_from_rows && s->file->data().mapped()) out.read_scattered(s->file->data());
        try {
            walk_ssm(t, cd, *s, rows, out);
            out.flush();
        } catch (const SsmError& e) {
            throw TableReadError::ssm(e);
        }
    } else if (const auto* s = std::get_if<ColumnSource::Ism>(&src.v)) {
        try {
            walk_ism(t, cd, *s, rows, out);
            out.flush();
        } catch (const IsmError& e) {
            throw TableReadError::ism(e);
        }
    } else {
        try {
            walk_tsm(t, cd, std::get<ColumnSource::Tsm>(src.v), rows, out);
            out.flush();
        } catch (const TsmError& e) {
            throw TableReadError::tsm(e);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- the engine's part

bool Table::raw_column_supported(std::size_t column) const {
    if (column >= dat_->desc.columns.size()) return false;
    const ColumnDesc& cd = dat_->desc.columns[column];
    switch (cd.data_type) {
        case DataType::Char: case DataType::String: case DataType::Table: case DataType::Record: return false;
        default: break;
    }
    if (tsm::element_size(cd.data_type) == 0) return false;
    const bool array = cd.kind.is_array();
    if (cd.kind.is_record()) return false;
    if (array && (!cd.shape || cd.shape->empty())) return false;
    // The data manager is the data table's, through the view's column map.
    const auto [t, c] = data_column(column);
    if (c >= t->dat_->desc.columns.size()) return false;
    const DataManager* dm =
        c < t->dat_->column_set.columns.size() ? t->dat_->column_set.data_manager(t->dat_->column_set.columns[c].seq) : nullptr;
    const std::string& type = dm ? dm->type_name : t->dat_->desc.columns[c].data_manager_type;
    // Bool cells are bits: the raw path unpacks those of array records, not
    // those packed in the buckets.
    if (type == "StandardStMan") return cd.data_type != DataType::Bool || !array || !ssm::is_direct_array(cd);
    if (type == "IncrementalStMan") return !array;
    if (type == "TiledCellStMan" || type == "TiledShapeStMan" || type == "TiledColumnStMan") return array;
    return false;
}

std::vector<std::uint8_t> Table::tsm_default_bytes(const ColumnDesc& desc) {
    std::uint64_t n = 0;
    if (desc.shape) {
        n = 1;
        for (std::int64_t e : *desc.shape) {
            if (e < 0) {
                n = 0;
                break;
            }
            auto m = checked_mul<std::uint64_t>(n, static_cast<std::uint64_t>(e));
            if (!m) throw TableReadError::tsm(TsmError::bad_geometry(*desc.shape, *desc.shape));
            n = *m;
        }
    }
    std::uint64_t len = 0;
    if (desc.data_type == DataType::Bool) {
        len = n / 8 + (n % 8 ? 1 : 0);
    } else {
        const std::uint64_t size = tsm::element_size(desc.data_type);
        if (size == 0) throw TableReadError::tsm(TsmError::element_type(desc.data_type));
        auto l = checked_mul(n, size);
        if (!l) throw TableReadError::tsm(TsmError::bad_geometry(*desc.shape, *desc.shape));
        len = *l;
    }
    if (len > max_default_cell_bytes) throw TableReadError::tsm(TsmError::bad_geometry(*desc.shape, *desc.shape));
    return std::vector<std::uint8_t>(len, 0);
}

void Table::gather_raw_ordered(std::size_t column, std::span<const std::pair<std::uint64_t, std::uint64_t>> order,
                               RawStep& step) const {
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(fmt::format("#{}", column));
    walk(*this, column, OrderRows{order}, step);
}

void Table::gather_range_locked(std::size_t column, std::uint64_t start, std::uint64_t count, RawStep& step) const {
    walk(*this, column, RangeRows{start, count}, step);
}

void Table::gather_raw(std::size_t column, std::uint64_t start, std::uint64_t count, RawStep& step) const {
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(fmt::format("#{}", column));
    if (!view_) {
        auto g = flush_gate();
        std::shared_lock lock(*g);
        gather_range_locked(column, start, count, step);
        return;
    }
    auto rows = view_rows(*view_, dat_->desc.columns[column].name, start, count);
    if (rows.empty()) return;
    gather_raw_below(column, view_->source.get(), view_->source_column(column), std::move(rows), step);
}

bool Table::fill_ism_range(std::size_t column, std::uint64_t start, std::uint64_t count, std::span<std::uint8_t> out,
                           std::uint32_t swap_width, bool as_bool) const {
    if (view_ || !raw_column_supported(column)) return false;
    const ColumnDesc& cd = dat_->desc.columns[column];
    const std::uint32_t size = ism::cell_size(cd.data_type);
    if (size == 0) return false;
    auto g = flush_gate();
    std::shared_lock lock(*g);
    ColumnSource src;
    try {
        src = column_source(column);
    } catch (const TableReadError&) {
        return false;  // the gather raises its own error
    }
    const auto* s = std::get_if<ColumnSource::Ism>(&src.v);
    if (!s) return false;
    const auto end = checked_add(start, count);
    const auto bytes = checked_mul<std::uint64_t>(count, as_bool ? 1 : size);
    if (!end || !bytes || *bytes > out.size())
        throw TableReadError::raw_unsupported(cd.name, fmt::format("cell {} lies outside the output", count));
    try {
        s->file->fill_cells(s->column, size, start, *end, out.data(), swap_width, as_bool);
    } catch (const IsmError& e) {
        if (e.kind() == IsmErrorKind::RowNotCovered) throw TableReadError::row_out_of_range(cd.name, e.row);
        throw TableReadError::ism(e);
    }
    return true;
}

void Table::gather_raw_rows(std::size_t column, std::span<const std::uint64_t> rows, RawStep& step) const {
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(fmt::format("#{}", column));
    if (rows.empty()) return;
    gather_raw_below(column, this, column, std::vector<std::uint64_t>(rows.begin(), rows.end()), step);
}

void Table::gather_raw_below(std::size_t column, const Table* t, std::size_t c, std::vector<std::uint64_t> mapped,
                             RawStep& step) const {
    std::tie(t, c) = t->data_rows(c, mapped, dat_->desc.columns[column].name);
    if (c >= t->dat_->desc.columns.size()) throw TableReadError::no_such_column(dat_->desc.columns[column].name);
    const auto order = table::source_order(mapped);
    auto g = t->flush_gate();
    std::shared_lock lock(*g);
    t->gather_raw_ordered(c, order, step);
}

// ---------------------------------------------------------------- the fill

RawFill::RawFill(std::span<std::uint8_t> out, std::uint64_t cell_bytes, std::uint32_t swap_width, Mode mode,
                 std::string column)
    : out_(out), cell_bytes_(cell_bytes), swap_width_(swap_width), mode_(mode), column_(std::move(column)) {}

void RawFill::check_pos(std::uint64_t p, std::uint64_t cells) const {
    const auto end = checked_add(p, cells);
    const auto bytes = end ? checked_mul(*end, cell_bytes_) : std::nullopt;
    if (!bytes || *bytes > out_.size())
        throw TableReadError::raw_unsupported(column_, fmt::format("cell {} lies outside the output", p));
}

void RawFill::cells(const RawCells& run) {
    if (!run.data || run.count == 0) return;  // no array: the output keeps its zeros
    const std::uint64_t cb = cell_bytes_;
    switch (mode_) {
        case Mode::Bytes: {
            if (run.bits_per_cell)
                throw TableReadError::raw_unsupported(column_, short_cell_reason(0, cb));
            if (run.cell_bytes < cb) throw TableReadError::raw_unsupported(column_, short_cell_reason(run.cell_bytes, cb));
            if (!run.order && run.stride == cb) {
                // One copy for the whole run, then one swap pass over it.
                check_pos(run.k, run.count);
                std::uint8_t* dst = out_.data() + run.k * cb;
                std::memcpy(dst, run.data, run.count * cb);
                if (swap_width_ > 1) swap_elements(dst, run.count * cb / swap_width_, swap_width_);
                return;
            }
            for (std::uint64_t j = 0; j < run.count; ++j) {
                const std::uint64_t p = run.position(j);
                check_pos(p, 1);
                std::uint8_t* dst = out_.data() + p * cb;
                std::memcpy(dst, run.data + j * run.stride, cb);
                if (swap_width_ > 1) swap_elements(dst, cb / swap_width_, swap_width_);
            }
            return;
        }
        case Mode::BoolFromByte: {
            // Scalars stored as bits (a StandardStMan's) come as runs of bits.
            if (run.bits_per_cell) return cells_from_bits(run);
            if (run.cell_bytes == 0) throw TableReadError::raw_unsupported(column_, short_cell_reason(0, 1));
            for (std::uint64_t j = 0; j < run.count; ++j) {
                const std::uint64_t p = run.position(j);
                check_pos(p, 1);
                out_[p * cb] = run.data[j * run.stride] & 1;  // bit 0, as the cell reader takes it
            }
            return;
        }
        case Mode::BoolFromBits: return cells_from_bits(run);
    }
}

void RawFill::cells_from_bits(const RawCells& run) {
    const std::uint64_t cb = cell_bytes_;
    if (run.bits_per_cell < cb)
        throw TableReadError::raw_unsupported(column_, short_cell_reason(run.bits_per_cell / 8, (cb + 7) / 8));
    const std::span<const std::uint8_t> src(run.data, run.cell_bytes);
    if (!run.order && run.stride && run.bits_per_cell == cb) {
        // Cells back to back in the stored bits and in the output: the run
        // unpacks in one pass, checked once.
        check_pos(run.k, run.count);
        const std::uint64_t bits = run.count * cb;  // fits: the output holds that many bytes
        const auto end = checked_add(run.bit_offset, bits);
        if (!end || *end > src.size() * 8)
            throw TableReadError::raw_unsupported(column_, short_cell_reason(src.size(), end ? (*end + 7) / 8 : UINT64_MAX));
        tsm::decode_bits_into(src, run.bit_offset, out_.subspan(run.k * cb, bits), bits);
        return;
    }
    for (std::uint64_t j = 0; j < run.count; ++j) {
        const std::uint64_t p = run.position(j);
        check_pos(p, 1);
        const std::uint64_t bit = run.bit_offset + (run.stride ? j * run.bits_per_cell : 0);
        if (bit + cb > src.size() * 8)
            throw TableReadError::raw_unsupported(column_, short_cell_reason(src.size(), (bit + cb + 7) / 8));
        tsm::decode_bits_into(src, bit, out_.subspan(p * cb, cb), cb);
    }
}

}  // namespace vornakel
