// In-place update of IncrementalStMan files: re-encoded buckets, an extended
// last bucket, new buckets, then index and header.

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/grow_cells.hpp"
#include "core/stman/grow_internal.hpp"
#include "core/stman/ism.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel::grow {

namespace {

std::uint64_t bucket_offset(std::uint64_t bucket, std::uint32_t bucket_size) {
    return ism_header_area + bucket * bucket_size;
}

struct Column {
    std::uint32_t cell_size = 0;
    // What rows that get no value read: the value stored last, or the
    // column's default when nothing is stored.
    std::vector<std::uint8_t> default_cell;
};

// The changes of one column as the update reads them.
struct ChangeView {
    std::span<const std::pair<std::uint64_t, std::vector<std::uint8_t>>> cells;
    std::span<const CellRun> runs;
};

// The first run of a list (ascending, disjoint) that ends after `row`.
std::span<const CellRun>::iterator first_run_past(std::span<const CellRun> runs, std::uint64_t row) {
    return std::partition_point(runs.begin(), runs.end(), [&](const CellRun& r) { return r.start + r.n <= row; });
}

// The values of rows [first, end) of every column, back to back per column:
// the changed cell of a row when there is one, else (below `file_end`) the
// value the file holds, else the column's default.
std::vector<std::vector<std::uint8_t>> interval_values(const IsmFile* file, const std::vector<Column>& cols,
                                                       std::span<const ChangeView> changes, std::uint64_t first,
                                                       std::uint64_t end, std::uint64_t file_end) {
    std::vector<std::vector<std::uint8_t>> out(cols.size());
    const std::uint64_t n = end - first;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        const std::uint32_t size = cols[c].cell_size;
        const auto bytes = checked_mul<std::uint64_t>(n, size);
        if (!bytes || *bytes > std::numeric_limits<std::size_t>::max() / 2)
            throw GrowError(fmt::format("IncrementalStMan interval of {} rows is too large", n));
        auto& data = out[c];
        const std::span<const CellRun> runs = c < changes.size() ? changes[c].runs : std::span<const CellRun>();
        const auto run = first_run_past(runs, first);
        // A run over the whole interval leaves nothing of the file or the
        // default to read.
        const bool covered = run != runs.end() && run->start <= first && run->start + run->n >= end;
        if (covered) {
            const auto* from = run->bytes.data() + (first - run->start) * size;
            data.assign(from, from + *bytes);
        } else {
            data.resize(static_cast<std::size_t>(*bytes));
            std::uint64_t r = first;
            if (file) {
                IsmCursor cursor(*file, static_cast<std::uint32_t>(c), size);
                const std::uint64_t stop = std::min(end, file_end);
                while (r < stop) {
                    const IsmRun stored = cursor.run(r);
                    const std::uint64_t upto = std::min(stored.end, stop);
                    for (; r < upto; ++r)
                        std::copy(stored.value.begin(), stored.value.end(), data.begin() + (r - first) * size);
                }
            }
            for (; r < end; ++r)
                std::copy(cols[c].default_cell.begin(), cols[c].default_cell.end(), data.begin() + (r - first) * size);
            for (auto it = run; it != runs.end() && it->start < end; ++it) {
                const std::uint64_t lo = std::max(first, it->start);
                const std::uint64_t hi = std::min(end, it->start + it->n);
                std::copy(it->bytes.begin() + (lo - it->start) * size, it->bytes.begin() + (hi - it->start) * size,
                          data.begin() + (lo - first) * size);
            }
        }
        if (c < changes.size()) {
            const auto& list = changes[c].cells;
            auto it = std::lower_bound(list.begin(), list.end(), first,
                                       [](const auto& cell, std::uint64_t row) { return cell.first < row; });
            for (; it != list.end() && it->first < end; ++it)
                std::copy(it->second.begin(), it->second.end(), data.begin() + (it->first - first) * size);
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_bucket(bool big_endian, std::uint32_t bucket_size, std::uint64_t nrows,
                                                       const std::vector<Column>& cols,
                                                       const std::vector<std::vector<std::uint8_t>>& values) {
    std::vector<WriteIsmColumn> wc(cols.size());
    for (std::size_t c = 0; c < cols.size(); ++c) wc[c] = WriteIsmColumn{values[c], cols[c].cell_size};
    try {
        return ism::encode_ism_bucket(big_endian, bucket_size, nrows, wc);
    } catch (const IsmError&) {
        // Input no bucket layout can express (rows past 32 bits and the like).
        return std::nullopt;
    }
}

bool update(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, std::span<const ColumnDesc> columns,
            std::uint64_t stored_rows, std::uint64_t new_rows, std::span<const ChangeView> changes, bool dry_run,
            IsmOpened* opened) {
    const std::uint64_t D = stored_rows;
    const std::uint64_t N = new_rows;
    if (N < D) return false;

    // Scalar columns of fixed-size values only.
    std::vector<Column> cols;
    cols.reserve(columns.size());
    for (const auto& c : columns) {
        if (!c.kind.is_scalar() || c.data_type == DataType::String) return false;
        Column col;
        col.cell_size = ism::cell_size(c.data_type);
        if (col.cell_size == 0) return false;
        auto cell = encode_default_cell(big_endian, c);
        if (!cell || cell->size() != col.cell_size) return false;
        col.default_cell = std::move(*cell);
        cols.push_back(std::move(col));
    }

    std::shared_ptr<const IsmFile> file;
    if (opened && *opened && !dry_run) {
        file = std::move(*opened);
        opened->reset();
    } else {
        try {
            file = std::make_shared<const IsmFile>(IsmFile::open(dir, seq, big_endian));
        } catch (const Error&) {
            return false;
        }
    }
    const IsmHeader header = file->header();
    if (header.version != 4 && header.version != 5) return false;
    // Added rows store nothing of their own: they read the value stored
    // last, as the format's own writer grows a table.
    for (std::size_t c = 0; c < cols.size(); ++c) {
        try {
            if (const auto last = file->added_row_value(static_cast<std::uint32_t>(c), cols[c].cell_size))
                cols[c].default_cell.assign(last->begin(), last->end());
        } catch (const IsmError&) {
            // A bucket that cannot be read leaves the default.
        }
    }
    const std::uint32_t bs = header.bucket_size;
    std::vector<std::uint64_t> starts = file->index().rows;
    std::vector<std::uint32_t> buckets = file->index().buckets;
    if (starts.size() != buckets.size() + 1 || starts.front() != 0 || starts.back() != D) return false;
    if (!std::is_sorted(starts.begin(), starts.end())) return false;
    {
        // Rewriting a bucket that two intervals share, or one past the
        // buckets the header counts (where the index lies), would destroy
        // data that is still in use.
        std::set<std::uint32_t> seen;
        for (const auto b : buckets)
            if (b >= header.n_buckets || !seen.insert(b).second) return false;
    }
    const std::uint64_t old_length = file->bytes().size();
    const std::uint64_t index_at = bucket_offset(header.n_buckets, bs);
    if (index_at > old_length) return false;

    if (changes.size() > cols.size())
        throw GrowError(fmt::format("IncrementalStMan changes for {} columns, the data manager has {}",
                                    changes.size(), cols.size()));
    for (std::size_t c = 0; c < changes.size(); ++c) {
        std::uint64_t prev = 0;
        bool first = true;
        for (const CellRun& run : changes[c].runs) {
            const auto length = checked_mul<std::uint64_t>(run.n, cols[c].cell_size);
            if (!length || run.bytes.size() != *length)
                throw GrowError(fmt::format("ISM run of {} cells in {} bytes, want {} bytes a cell", run.n,
                                            run.bytes.size(), cols[c].cell_size));
            if (run.start > N || run.n > N - run.start)
                throw GrowError(fmt::format("IncrementalStMan changed cells at rows {}..{} of a table of {} rows",
                                            run.start, run.start + run.n, N));
            if (!first && run.start < prev)
                throw GrowError(fmt::format("IncrementalStMan changed runs of column {} are not in ascending row order",
                                            columns[c].name));
            prev = run.start + run.n;
            first = false;
        }
        prev = 0;
        first = true;
        for (const auto& [row, bytes] : changes[c].cells) {
            if (bytes.size() != cols[c].cell_size)
                throw GrowError(fmt::format("ISM cell of {} bytes, want {}", bytes.size(), cols[c].cell_size));
            if (row >= N)
                throw GrowError(fmt::format("IncrementalStMan changed cell at row {} of a table of {} rows", row, N));
            if (!first && row <= prev)
                throw GrowError(fmt::format("IncrementalStMan changed cells of column {} are not in ascending row order",
                                            columns[c].name));
            prev = row;
            first = false;
        }
    }

    // Rows per extended or new bucket: every value of every column stored.
    std::uint64_t sum = 0;
    for (const auto& c : cols) sum += c.cell_size;
    const std::uint64_t ncols = cols.size();
    const std::uint64_t room = bs > 4 * ncols + 4 ? bs - 4 * ncols - 4 : 0;
    const std::uint64_t raw_r = room / std::max<std::uint64_t>(1, sum + 8 * ncols);
    const std::uint64_t R = std::max<std::uint64_t>(1, raw_r);

    // Intervals to encode again: those holding changed cells, and the last
    // one when it can take more rows.
    const std::size_t n_intervals = buckets.size();
    std::vector<bool> marked(n_intervals, false);
    const auto interval_of = [&](std::uint64_t row) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
    };
    for (const ChangeView& list : changes) {
        for (const auto& cell : list.cells) {
            if (cell.first >= D) break;
            marked[interval_of(cell.first)] = true;
        }
        for (const CellRun& run : list.runs) {
            if (run.start >= D) break;
            if (run.n == 0) continue;
            const std::size_t last = interval_of(std::min(D, run.start + run.n) - 1);
            for (std::size_t l = interval_of(run.start); l <= last; ++l) marked[l] = true;
        }
    }
    std::vector<std::uint64_t> new_end(starts.begin() + 1, starts.end());
    if (n_intervals > 0 && N > D) {
        const std::size_t L = n_intervals - 1;
        if (D - starts[L] < R) {
            marked[L] = true;
            new_end[L] = std::min(N, starts[L] + R);
        }
    }

    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> rewritten;
    for (std::size_t l = 0; l < n_intervals; ++l) {
        if (!marked[l]) continue;
        std::vector<std::vector<std::uint8_t>> values;
        try {
            values = interval_values(file.get(), cols, changes, starts[l], new_end[l], starts[l + 1]);
        } catch (const IsmError& e) {
            throw GrowError(e.message());
        }
        auto bucket = encode_bucket(big_endian, bs, new_end[l] - starts[l], cols, values);
        if (!bucket) return false;
        rewritten.emplace_back(buckets[l], std::move(*bucket));
    }
    for (std::size_t l = 0; l < n_intervals; ++l) starts[l + 1] = new_end[l];

    // New buckets go where nothing the header and index name now lies: into
    // slots no interval uses (left by an earlier update; only where the
    // header keeps no free list of its own), then past the end of the file,
    // so that the old header and index stay whole until the new ones take
    // over in one write.
    const std::uint64_t covered = starts.back();
    const std::uint64_t new_count = covered < N ? (N - covered + R - 1) / R : 0;
    if (new_count > 0 && raw_r == 0) return false;  // not even one row fits a bucket
    const std::uint64_t past_end = (old_length - ism_header_area + bs - 1) / bs;
    if (new_count > std::numeric_limits<std::uint32_t>::max() - 1 - past_end) return false;
    if (dry_run) {
        if (opened) *opened = std::move(file);
        return true;
    }

    std::vector<std::uint32_t> slots;
    if (new_count > 0 && header.n_free_buckets == 0 && header.first_free < 0) {
        std::vector<bool> used(header.n_buckets, false);
        for (const auto b : buckets) used[b] = true;
        for (std::uint32_t b = 0; b < header.n_buckets && slots.size() < new_count; ++b)
            if (!used[b]) slots.push_back(b);
    }
    const bool appends = slots.size() < new_count;
    // A table not yet published (made with its fsyncs deferred) has no
    // reader to keep the old index for: its place takes the first new bucket.
    const std::uint64_t first_appended = DeferredSyncs::active() ? header.n_buckets : past_end;
    for (std::uint64_t b = first_appended; slots.size() < new_count; ++b) slots.push_back(static_cast<std::uint32_t>(b));

    const std::filesystem::path path = dir / fmt::format("table.f{}", seq);
    const std::uint64_t first_new_row = covered;
    for (std::uint64_t k = 0, r = covered; k < new_count; ++k) {
        r = std::min(N, r + R);
        buckets.push_back(slots[k]);
        starts.push_back(r);
    }
    // The index follows the last bucket: past the new ones, or where it is.
    const std::uint32_t next = appends ? slots.back() + 1 : header.n_buckets;
    std::vector<std::uint8_t> index;
    try {
        index = ism::encode_ism_index(big_endian, starts, buckets);
    } catch (const IsmError& e) {
        throw GrowError(fmt::format("{}: {}", path.string(), e.message()));
    }
    IsmHeader h = header;
    h.n_buckets = next;
    auto head = ism::encode_ism_header(h);
    if (head.size() > ism_header_area) throw GrowError(fmt::format("{}: header too long", path.string()));
    head.resize(ism_header_area, 0);
    const std::uint64_t index_pos = bucket_offset(next, bs);
    const std::uint64_t new_length = index_pos + index.size();
    const bool index_moves = next != header.n_buckets;
    const auto all = file->bytes();
    const bool index_same =
        !index_moves && all.size() - index_at == index.size() &&
        std::equal(index.begin(), index.end(), all.begin() + static_cast<std::ptrdiff_t>(index_at));

    file.reset();  // no map of the file stays while it changes
    File out = open_rw(path);
    LengthGuard restore(out, path, old_length);
    // A full disk shows now, before any byte is written.
    reserve(out, path, new_length);

    // Grown in place, never moved.
    KeptRun kept(static_cast<std::size_t>(std::min<std::uint64_t>(write_run, new_count * bs) + bs));
    std::vector<std::uint8_t>& run = kept.bytes;
    std::uint64_t run_at = 0;
    auto flush_run = [&] {
        if (!run.empty()) write_over_zeros(out, path, run_at, run, old_length);
        run.clear();
    };
    std::uint64_t r = first_new_row;
    for (std::uint64_t k = 0; k < new_count; ++k) {
        const std::uint64_t e = std::min(N, r + R);
        const auto values = interval_values(nullptr, cols, changes, r, e, r);
        auto bucket = encode_bucket(big_endian, bs, e - r, cols, values);
        if (!bucket) throw GrowError(fmt::format("{}: a new ISM bucket overflowed", path.string()));
        const std::uint64_t at = bucket_offset(slots[k], bs);
        if (at < old_length) {
            write_at(out, path, at, *bucket);
        } else {
            if (!run.empty() && (at != run_at + run.size() || run.size() >= write_run)) flush_run();
            if (run.empty()) run_at = at;
            run.insert(run.end(), bucket->begin(), bucket->end());
        }
        r = e;
    }
    flush_run();
    // A moved index lies past everything the old header names.
    if (index_moves) write_at(out, path, index_pos, index);

    {
        // Re-encoded buckets keep the values of their old rows, so the old
        // header and index still read them correctly. Neighbours go out as
        // one write (a whole column put re-encodes every bucket).
        const auto g = gate(dir);
        std::unique_lock lock(*g);
        std::uint64_t run_end = 0;
        for (const auto& [b, bytes] : rewritten) {
            const std::uint64_t at = bucket_offset(b, bs);
            if (!run.empty() && (at != run_end || run.size() >= write_run)) flush_run();
            if (run.empty()) run_at = at;
            run.insert(run.end(), bytes.begin(), bytes.end());
            run_end = at + bytes.size();
        }
        flush_run();
    }
    restore.disarm();

    // The root that names the new rows: the header pointing at the moved
    // index, or the index where it stays.
    std::vector<std::uint8_t> root = index_moves ? head : index;
    const std::uint64_t root_at = index_moves ? 0 : index_at;
    if (!index_moves && index_same) {
        if (file_length(out, path) != new_length) set_length(out, path, new_length);
        return true;
    }
    if (RootWrites* roots = RootWrites::active()) {
        roots->add(path, root_at, std::move(root), new_length);
        return true;
    }
    const auto g = gate(dir);
    std::unique_lock lock(*g);
    write_at(out, path, root_at, root);
    if (file_length(out, path) != new_length) set_length(out, path, new_length);
    return true;
}

}  // namespace

bool ism_update(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows,
                std::span<const CellChanges> changes, bool dry_run, IsmOpened* opened) {
    std::vector<ChangeView> views;
    views.reserve(changes.size());
    for (const CellChanges& c : changes) views.push_back(ChangeView{c, {}});
    return update(dir, seq, big_endian, columns, stored_rows, new_rows, views, dry_run, opened);
}

bool ism_update_changes(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                        std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows,
                        std::span<const ColumnChanges> changes, bool dry_run, IsmOpened* opened) {
    std::vector<ChangeView> views;
    views.reserve(changes.size());
    for (const ColumnChanges& c : changes) views.push_back(ChangeView{c.cells, c.runs});
    return update(dir, seq, big_endian, columns, stored_rows, new_rows, views, dry_run, opened);
}

}  // namespace vornakel::grow
