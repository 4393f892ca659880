// Cells of new rows that go from the put straight to their place in a tile
// file, before the flush names the rows: a long putcol of added rows is
// written once, where it belongs, instead of into the buffer and again into
// the file at the flush. Everything else in the buffer knows these cells
// only as runs of rows; a way of reading or writing that needs them as cells
// reads them back into the buffer first.

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/tsm.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace {

// Below this a put is buffered: placing it costs a look at table.dat and
// the tiled header, which a loop of short puts would pay for every chunk.
std::atomic<std::uint64_t> place_min{std::uint64_t{256} << 10};

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The runs less rows start .. end - 1.
void cut_runs(Runs& runs, std::uint64_t start, std::uint64_t end) {
    Runs out;
    for (const auto& [first, stop] : runs) {
        if (stop <= start || first >= end) {
            out.emplace_back(first, stop);
            continue;
        }
        if (first < start) out.emplace_back(first, start);
        if (stop > end) out.emplace_back(end, stop);
    }
    runs = std::move(out);
}

// The runs with rows start .. end - 1 added, touching runs joined.
void add_run(Runs& runs, std::uint64_t start, std::uint64_t end) {
    cut_runs(runs, start, end);
    runs.emplace_back(start, end);
    std::sort(runs.begin(), runs.end());
    Runs out;
    for (const auto& r : runs) {
        if (!out.empty() && out.back().second == r.first) out.back().second = r.second;
        else out.push_back(r);
    }
    runs = std::move(out);
}

}  // namespace

NewRowPlacement::NewRowPlacement(std::uint64_t min_bytes) noexcept : was_(place_min.exchange(min_bytes)) {}
NewRowPlacement::~NewRowPlacement() { place_min.store(was_); }

std::uint64_t WritableTable::place_min_bytes() noexcept { return place_min.load(std::memory_order_relaxed); }

bool WritableTable::put_new_rows(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                                 std::span<const std::uint32_t> shape, bool array, const void* data) {
    if (unsynced_creation_ || desc_changed || !base_nrow_ || start < *base_nrow_ || !array) return false;
    if (!block_fits(column, start, n, type, shape, array)) return false;
    check_flushable(PlannedEdit::cells(column, start, n, shape, array));
    std::uint64_t cell_elements = 1;
    for (const std::uint32_t e : shape) cell_elements *= e;
    const auto elements = checked_mul(n, cell_elements);
    const auto bytes = elements ? checked_mul<std::uint64_t>(*elements, block_element_bytes(type)) : std::nullopt;
    if (!bytes || *bytes < place_min_bytes() || place_min_bytes() == std::numeric_limits<std::uint64_t>::max())
        return false;
    const ColumnDesc& cd = desc->columns[column];
    if (disk_name(column) != cd.name) return false;

    std::optional<LockHold> write;
    if (!begin_placing(write)) return false;
    // The stored description must still be the buffer's, and its rows those
    // the buffer numbers its own after.
    const TableDat& dat = *placed_dat_;
    if (dat.ref || dat.nrrow != *base_nrow_ || dat.desc.columns.size() != desc->columns.size() ||
        dat.column_set.columns.size() != desc->columns.size() || dat.desc.columns[column].name != cd.name)
        return false;
    const std::uint32_t seq = dat.column_set.columns[column].seq;
    const DataManager* dm = dat.column_set.data_manager(seq);
    if (!dm || (dm->type_name != "TiledColumnStMan" && dm->type_name != "TiledShapeStMan")) return false;
    for (std::size_t c = 0; c < dat.column_set.columns.size(); ++c)
        if (c != column && dat.column_set.columns[c].seq == seq) return false;
    if (!keep_placing(write)) return false;
    bool placed = false;
    try {
        placed = grow::tsm_place(dir, seq, dat.big_endian, cd, *base_nrow_,
                                 grow::NewCells{start, n, type, cell_elements, data});
    } catch (const Error& e) {
        if (placed_.empty()) placed_hold_.reset();
        throw WriteTableError::storage(e.message());
    }
    if (!placed) {
        if (placed_.empty()) placed_hold_.reset();
        return false;
    }
    // Older buffered cells of these rows are superseded.
    PendingColumn& cells = pending[column];
    cells.erase(cells.lower_bound(start), cells.lower_bound(start + n));
    cut_blocks(column, start, start + n);
    add_run(placed_[column], start, start + n);
    dirty[column] = true;
    if (*bytes >= early_sync_bytes) start_early_syncs(seq);
    return true;
}

bool WritableTable::begin_placing(std::optional<LockHold>& write) {
    // No other writer may add rows over placed cells until a flush has
    // published them: the write lock is taken, which no other writer holds,
    // then the read lock kept from then on, which no other writer can take
    // (other readers can), and the write lock given back. table.dat is read
    // under it, and stays as read until the flush.
    if (lock_file && !held_here(write_hold_) && !held_here(placed_hold_)) {
        try {
            write = lock_file->acquire(true, 0);
        } catch (const Error&) {
            return false;  // a lock that cannot be had here is the flush's to report
        }
        if (!write) return false;
        placed_dat_.reset();
    }
    if (!placed_dat_) {
        try {
            placed_dat_ = parse_table_dat(Buffer::open(dir / "table.dat").bytes());
        } catch (const Error&) {
            return false;
        }
    }
    return true;
}

bool WritableTable::keep_placing(std::optional<LockHold>& write) {
    if (!write) return true;
    // Rows another process added since the buffer was loaded come first:
    // the buffer follows them at its next lock or flush.
    const auto rows = sync_row_count(lock_file, dir);
    if (rows && *rows != 0 && base_nrow_ && *rows != *base_nrow_) return false;
    try {
        placed_hold_ = lock_file->acquire(false, 1);
        write->release();
    } catch (const Error&) {
        placed_hold_.reset();
        return false;
    }
    return placed_hold_.has_value();
}

void WritableTable::settle_placed(bool keep_added) {
    if (!keep_added) settle_added();
    if (placed_.empty()) return;
    if (!placed_dat_) throw WriteTableError::storage(fmt::format("{}: placed cells without their table.dat", lossy_utf8(dir.native())));
    for (auto it = placed_.begin(); it != placed_.end();) {
        const std::size_t column = it->first;
        if (added_placed_.count(column)) {
            ++it;
            continue;
        }
        const ColumnDesc& cd = desc->columns.at(column);
        const std::uint32_t seq = placed_dat_->column_set.columns.at(column).seq;
        const DataType type = element_type(cd.data_type);
        std::vector<std::uint32_t> shape;
        std::uint64_t cell_elements = 1;
        for (auto e = cd.shape->rbegin(); e != cd.shape->rend(); ++e) {
            shape.push_back(static_cast<std::uint32_t>(*e));
            cell_elements *= static_cast<std::uint64_t>(*e);
        }
        while (!it->second.empty()) {
            const auto [first, end] = it->second.front();
            std::vector<std::uint8_t> cells(static_cast<std::size_t>((end - first) * cell_elements * block_element_bytes(type)));
            bool read = false;
            try {
                read = grow::tsm_read_placed(dir, seq, placed_dat_->big_endian, cd, first, end - first,
                                             cell_elements, cells);
            } catch (const Error& e) {
                throw WriteTableError::storage(e.message());
            }
            if (!read || !store_block(column, first, end - first, type, shape, true, cells.data()))
                throw WriteTableError::storage(fmt::format("{}: cells of new rows {} to {} of column {} cannot be read back",
                                                           lossy_utf8(dir.native()), first, end - 1, cd.name));
            it->second.erase(it->second.begin());
        }
        it = placed_.erase(it);
    }
}

void WritableTable::settle_placed_in(std::size_t column, std::uint64_t start, std::uint64_t end) {
    const auto it = placed_.find(column);
    if (it == placed_.end()) return;
    for (const auto& [first, stop] : it->second)
        if (first < end && stop > start) {
            settle_placed();
            return;
        }
}

void WritableTable::unplace(std::size_t column, std::uint64_t start, std::uint64_t end) {
    const auto it = placed_.find(column);
    if (it == placed_.end()) return;
    cut_runs(it->second, start, end);
    if (!it->second.empty()) return;
    placed_.erase(it);
    // Every row of an added column put again: its placed buckets are left
    // to the flush to write over, or to be cut off with the others.
    try {
        forget_added(column);
    } catch (const Error&) {
        // Bytes past what the headers name are never read.
    }
}

bool WritableTable::placed_lock_wanted() {
    if (!held_here(placed_hold_) || !lock_file) return false;
    try {
        return lock_file->inspect_requests();
    } catch (const Error&) {
        return false;
    }
}

void WritableTable::keep_placed_after_failure() noexcept {
    try {
        settle_placed();
    } catch (const std::exception&) {
        // Still in place only: the read lock stays, so that no other writer
        // adds rows over them.
        return;
    }
    // The buffer holds them again.
    placed_hold_.reset();
}

}  // namespace vornakel
