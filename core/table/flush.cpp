// The flush of a writable table: under the table's write lock it compares
// the buffer with table.dat as it is now, takes one of three ways (patch the
// data files in place, grow them in place, or rewrite the table), makes the
// written files durable and only then publishes the new row count in the
// sync record of table.lock.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/written_files.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/leftovers.hpp"
#include "core/table/create.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/patch.hpp"
#include "core/table/relayout.hpp"
#include "core/table/stored_rows.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// A shape without axes is no fixed shape: table.dat stores it that way for
// columns that have none.
bool same_shape(const std::optional<std::vector<std::int64_t>>& a, const std::optional<std::vector<std::int64_t>>& b) {
    const bool fixed_a = a && !a->empty();
    const bool fixed_b = b && !b->empty();
    return fixed_a == fixed_b && (!fixed_a || *a == *b);
}

// The columns agree in everything table.dat stores for them (the default
// tile shape it does not store is left out).
bool column_equal_on_disk(const ColumnDesc& a, const ColumnDesc& b) {
    if (!same_shape(a.shape, b.shape)) return false;
    ColumnDesc x = a;
    ColumnDesc y = b;
    x.default_tile_shape.reset();
    y.default_tile_shape.reset();
    x.shape.reset();
    y.shape.reset();
    return x == y;
}

bool desc_equal_on_disk(const TableDesc& disk, const TableDesc& mine) {
    if (disk.columns.size() != mine.columns.size()) return false;
    for (std::size_t i = 0; i < disk.columns.size(); ++i)
        if (!column_equal_on_disk(disk.columns[i], mine.columns[i])) return false;
    return true;
}

// The data-manager number of a data file name: "table.f<N>", "table.f<N>i"
// or "table.f<N>_TSM<M>"; none for any other name.
std::optional<std::uint32_t> data_file_seq(std::string_view name) {
    constexpr std::string_view prefix = "table.f";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint32_t seq = 0;
    std::size_t n = 0;
    for (; n < name.size() && name[n] >= '0' && name[n] <= '9'; ++n) {
        if (seq > (UINT32_MAX - 9) / 10) return std::nullopt;
        seq = seq * 10 + static_cast<std::uint32_t>(name[n] - '0');
    }
    if (n == 0) return std::nullopt;
    name.remove_prefix(n);
    if (name.empty() || name == "i" || name.starts_with("_TSM")) return seq;
    return std::nullopt;
}

// Where a flush may have written files in place without making them
// durable: the data files of the data managers `seqs`, or every data file
// and table.dat when `all`. Of those, the files noted as written in place
// are fsynced; whole files written anew (table.dat, a data manager laid out
// again) were fsynced by their writer.
struct Durable {
    const std::set<std::uint32_t>* seqs = nullptr;
    bool all = false;
    bool directory = false;  // the directory's fsync even when no entry was noted
    bool every = false;      // with `all`: every file, noted or not (a creation's fsyncs were left out)
};

// Makes the files a flush wrote, and the directory entries it made or
// replaced, durable, so that the sync record published afterwards never
// describes data that a crash could still take away. Each fsync costs a
// device flush, so files and a directory the flush left alone are skipped.
void make_durable(const fs::path& dir, const Durable& what) {
    // Without a file noted as written there is nothing to fsync among them,
    // and the directory need not be listed to find out.
    const bool any_files =
        (what.all || (what.seqs && !what.seqs->empty())) && (what.every || grow::any_noted_as_written());
    if (any_files) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) throw FileIoError(dir, ec.value());
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            if (what.all) {
                if (name != "table.dat" && !name.starts_with("table.f")) continue;
            } else {
                const auto seq = data_file_seq(name);
                if (!seq || !what.seqs->count(*seq)) continue;
            }
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // A file this flush left alone costs nothing here, and must not
            // send the one it wrote to a thread of its own: starting and
            // joining one costs more than the fsync on a busy machine.
            if (!what.every && !grow::noted_as_written(entry.path())) continue;
            files.push_back(entry.path());
        }
        // Every file's writeback starts before the first fsync waits.
        for (const fs::path& f : files) {
            if (what.every) grow::start_writeback(f);
            else grow::start_writeback_if_written(f);
        }
        const auto sync_one = [&](const fs::path& f) {
            if (what.every) grow::sync_written_or_not(f);
            else grow::sync_if_written(f);
        };
        if (files.size() < 2 || DeferredSyncs::active()) {
            for (const fs::path& f : files) sync_one(f);
        } else {
            // Each fsync waits for a commit of the file system's journal;
            // made at once, the waits overlap and share commits instead of
            // adding up, file after file.
            // A few threads take the files in turn; every file is synced
            // whatever another's sync did, and the first failure is reported.
            std::atomic<std::size_t> next{0};
            std::mutex failed;
            std::exception_ptr failure;
            const auto work = [&] {
                for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
                    try {
                        sync_one(files[k]);
                    } catch (...) {
                        std::lock_guard lock(failed);
                        if (!failure) failure = std::current_exception();
                    }
                }
            };
            constexpr std::size_t max_threads = 8;
            std::vector<std::future<void>> others;
            try {
                for (std::size_t k = 1; k < std::min(files.size(), max_threads); ++k)
                    others.push_back(std::async(std::launch::async, work));
            } catch (const std::system_error&) {
                // No thread to be had: this one syncs the rest.
            }
            work();
            for (auto& other : others) other.get();
            if (failure) std::rethrow_exception(failure);
        }
    }
    if (what.all || what.directory || entries_changed(dir)) sync_directory(dir);
}

}  // namespace

std::optional<std::uint64_t> sync_row_count(const std::shared_ptr<LockFile>& lock_file, const fs::path& dir) {
    if (!lock_file) return lock_sync_nrrow(dir);
    try {
        if (auto s = lock_file->get_info()) return s->row_count;
    } catch (const Error&) {
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- decisions

bool WritableTable::shared_with_others() const {
    if (!lock_file || lock_file->no_lock()) return false;
    try {
        return lock_file->is_multi_used();
    } catch (const Error&) {
        // Whether others have the table open is unknown: keep their files.
        return true;
    }
}

bool WritableTable::layout_kept(const std::optional<TableDat>& snapshot) const {
    const std::size_t n = desc->columns.size();
    if (dirty.size() != n || pending.size() != n) return false;
    if (!snapshot || snapshot->ref) return false;
    if (snapshot->desc.columns.size() != n || snapshot->column_set.columns.size() != n) return false;
    // The buffer's description binds each column to the data manager that
    // holds it, whatever group the stored one names.
    std::optional<TableDesc> bound;
    try {
        bound = bound_description(dir, *snapshot);
    } catch (const Error&) {
        return false;
    }
    return laid_out_as_stored(*snapshot, *bound, laid_out_columns()) && direct_arrays_inline(dir, *snapshot);
}

FlushWay WritableTable::plan_flush(const std::optional<TableDat>& snapshot, std::uint64_t disk_nrow) const {
    // Removed rows renumber the rows after them; only a rewrite moves them.
    if (removed_ || !layout_kept(snapshot)) return FlushWay::FullRewrite;
    if (disk_nrow == nrow) return FlushWay::PatchInPlace;
    if (disk_nrow > nrow) return FlushWay::FullRewrite;
    return FlushWay::GrowInPlace;
}

// ---------------------------------------------------------------- the ways

std::vector<grow::ShapeRun> WritableTable::new_cell_shapes(std::size_t column, std::uint64_t from) const {
    std::vector<grow::ShapeRun> runs;
    if (column >= pending.size()) return runs;
    // Rows put from `from` on, as (first, end, shape) in row order: cells one
    // row each, blocks their run of rows with one shape.
    struct Put {
        std::uint64_t first, end;
        std::optional<std::vector<std::int64_t>> shape;
    };
    std::vector<Put> puts;
    for (auto it = pending[column].lower_bound(from); it != pending[column].end(); ++it) {
        const auto* a = it->second.modified ? it->second.value.if_<ArrayValue>() : nullptr;
        std::optional<std::vector<std::int64_t>> shape;
        if (a) shape.emplace(a->shape.rbegin(), a->shape.rend());
        puts.push_back(Put{it->first, it->first + 1, std::move(shape)});
    }
    if (column < blocks_.size())
        for (const auto& [first, block] : blocks_[column]) {
            if (block.end() <= from) continue;
            std::optional<std::vector<std::int64_t>> shape;
            if (block.array) shape.emplace(block.shape.rbegin(), block.shape.rend());
            puts.push_back(Put{std::max(block.start, from), block.end(), std::move(shape)});
        }
    // Placed cells have the column's fixed shape.
    if (const auto placed = placed_.find(column); placed != placed_.end())
        for (const auto& [first, end] : placed->second)
            if (end > from) puts.push_back(Put{std::max(first, from), end, desc->columns[column].shape});
    std::sort(puts.begin(), puts.end(), [](const Put& a, const Put& b) { return a.first < b.first; });
    std::uint64_t next = from;  // the row after the last one listed
    for (Put& put : puts) {
        if (put.first != next) runs.push_back(grow::ShapeRun{next, std::nullopt});
        if (runs.empty() || put.first != next || runs.back().shape != put.shape)
            runs.push_back(grow::ShapeRun{put.first, std::move(put.shape)});
        next = put.end;
    }
    runs.push_back(grow::ShapeRun{next, std::nullopt});
    return runs;
}

bool WritableTable::try_patch_in_place(TableDat& snapshot, std::vector<std::size_t>& written) {
    if (!flush_preserving(snapshot, &written)) return false;
    rewrite_table_dat(snapshot);
    return true;
}

bool WritableTable::try_grow_in_place(TableDat& snapshot, std::uint64_t disk_nrow,
                                      std::vector<std::size_t>& written) {
    const std::size_t n = desc->columns.size();
    const auto& entries = snapshot.column_set.columns;
    const bool big_endian = snapshot.big_endian;

    // Whether the patch that follows growth writes the data manager's
    // changes (as flush_preserving decides it).
    auto patched = [&](const std::vector<std::size_t>& positions) {
        bool any_dirty = false, any_modified = false;
        for (const std::size_t p : positions) {
            any_dirty = any_dirty || (p < dirty.size() && dirty[p]);
            any_modified = any_modified || (p < blocks_.size() && !blocks_[p].empty()) ||
                           (p < pending.size() && std::any_of(pending[p].begin(), pending[p].end(),
                                                              [](const auto& e) { return e.second.modified; }));
        }
        return any_dirty && any_modified;
    };
    // The IncrementalStMan changes of the flush, for growth to encode with
    // the new rows instead of growing with defaults and encoding the
    // buckets again; none where a cell does not encode (the patch then
    // reports it as it always did).
    auto ism_changes = [&](const std::vector<std::size_t>& positions) -> std::optional<std::vector<grow::ColumnChanges>> {
        std::vector<grow::ColumnChanges> changes;
        try {
            for (const std::size_t p : positions) {
                const ColumnDesc& cd = desc->columns[p];
                grow::ColumnChanges& column = changes.emplace_back();
                for (const auto& [row, value] : modified_cells(p))
                    column.cells.emplace_back(row, ssm::encode_scalar_cell(big_endian, cd.maxlen, cd.data_type, *value));
                if (p < blocks_.size())
                    for (const auto& [first, block] : blocks_[p])
                        column.runs.push_back(patch::ism_cell_run(
                            big_endian, cd,
                            patch::RowRun{block.start, block.n, block.type, block.cell_elements(), block.bytes.data()}));
            }
        } catch (const Error&) {
            return std::nullopt;
        }
        return changes;
    };
    // The blocks of new rows that StandardStMan growth writes in place of
    // the default cells, one list per column; `taken` names their blocks.
    auto ssm_cells = [&](const std::vector<std::size_t>& positions, const std::vector<ColumnDesc>& columns,
                         std::vector<std::pair<std::size_t, std::uint64_t>>& taken) {
        std::vector<std::vector<grow::NewCells>> cells(positions.size());
        for (std::size_t j = 0; j < positions.size(); ++j) {
            const std::size_t p = positions[j];
            if (p >= blocks_.size()) continue;
            for (const auto& [first, block] : blocks_[p]) {
                if (block.start < disk_nrow || block.end() > nrow) continue;
                const grow::NewCells run{block.start, block.n, block.type, block.cell_elements(), block.bytes.data()};
                if (!grow::ssm_new_cells_fit(big_endian, columns[j], run)) continue;
                cells[j].push_back(run);
                taken.emplace_back(p, first);
            }
        }
        return cells;
    };

    // What the dry run parsed, for the real run: each file is parsed once.
    std::map<std::uint32_t, grow::SsmPlanSlot> ssm_plans;
    std::map<std::uint32_t, grow::IsmOpened> ism_files;
    // Whether one data manager grows (in the dry run: can grow); false for a
    // data manager that cannot grow in place by its kind.
    auto grow_one = [&](const DataManager& dm, bool dry_run) {
        std::vector<std::size_t> positions;
        std::vector<ColumnDesc> columns;
        for (std::size_t i = 0; i < n && i < entries.size(); ++i) {
            if (entries[i].seq != dm.seq) continue;
            positions.push_back(i);
            columns.push_back(desc->columns[i]);
        }
        if (columns.empty()) return true;
        const std::string& type = dm.type_name;
        try {
            if (type == "IncrementalStMan") {
                // The buckets of the new rows are encoded once, with their
                // cells; a file the changes cannot go into that way grows
                // with defaults and is patched after.
                // Cells left for a patch after growth could only be placed
                // through the new index, which is written last: a file that
                // cannot take them with its new rows is not grown in place.
                grow::IsmOpened& opened = ism_files[dm.seq];
                if (patched(positions)) {
                    const auto changes = ism_changes(positions);
                    if (!changes) return false;
                    if (!grow::ism_update_changes(dir, dm.seq, big_endian, columns, disk_nrow, nrow, *changes, dry_run,
                                                  &opened))
                        return false;
                    if (!dry_run) grown_dms_.insert(dm.seq);
                    return true;
                }
                return grow::ism_update(dir, dm.seq, big_endian, columns, disk_nrow, nrow, {}, dry_run, &opened);
            }
            if ((type == "TiledColumnStMan" || type == "TiledShapeStMan") && columns.size() == 1) {
                const auto placed = placed_.find(positions[0]);
                return grow::tsm_grow(dir, dm.seq, big_endian, type, columns[0], disk_nrow, nrow,
                                      new_cell_shapes(positions[0], disk_nrow), replace_, dry_run,
                                      placed == placed_.end() ? std::span<const std::pair<std::uint64_t, std::uint64_t>>{}
                                                              : std::span(placed->second));
            }
            if (type == "StandardStMan" && dm.blob.ssm()) {
                // New rows' cells that blocks hold are written by growth
                // itself, each byte once, instead of a default the patch
                // would read back and overwrite.
                std::vector<std::pair<std::size_t, std::uint64_t>> taken;
                std::vector<std::vector<grow::NewCells>> cells;
                if (!dry_run && patched(positions)) cells = ssm_cells(positions, columns, taken);
                const bool grown = grow::ssm_grow(dir, dm.seq, big_endian, *dm.blob.ssm(), columns, disk_nrow, nrow,
                                                  dry_run, cells, &ssm_plans[dm.seq]);
                if (grown) grown_blocks_.insert(taken.begin(), taken.end());
                return grown;
            }
        } catch (const Error& e) {
            throw WriteTableError::storage(e.message());
        }
        return false;
    };

    // Every data manager is asked before any file changes.
    for (const DataManager& dm : snapshot.column_set.data_managers)
        if (!grow_one(dm, true)) return false;
    if (!grow::table_dat_nrow_fits(dir, nrow)) return false;

    // The headers and index roots that name the new rows wait here until
    // everything they name is durable; a failure before then leaves every
    // one of them as it was.
    // A table being made has no reader yet: its growth writes at once.
    std::optional<grow::RootWrites> roots;
    if (!unsynced_creation_) roots.emplace();

    // Tiled data managers grow and take their cells first: their long
    // writes go back to the device while the others grow.
    const auto tiled = [](const DataManager& dm) { return is_tiled_type(dm.type_name); };
    std::set<std::uint32_t> first_seqs, later_seqs;
    for (const ColumnInfo& c : entries) later_seqs.insert(c.seq);
    for (const DataManager& dm : snapshot.column_set.data_managers)
        if (tiled(dm)) {
            first_seqs.insert(dm.seq);
            later_seqs.erase(dm.seq);
        }
    for (const bool first : {true, false}) {
        for (const DataManager& dm : snapshot.column_set.data_managers) {
            if (tiled(dm) != first) continue;
            if (!grow_one(dm, false))
                throw WriteTableError::storage(fmt::format(
                    "{}: data manager {} could not be grown after its check passed", path_text(dir), dm.seq));
            const bool has_columns =
                std::any_of(entries.begin(), entries.end(), [&](const ColumnInfo& c) { return c.seq == dm.seq; });
            if (has_columns) changed_dms_.insert(dm.seq);
        }
        // The cells go into the grown files while the published row count
        // still hides the new rows.
        if (first && !flush_preserving(snapshot, &written, &later_seqs)) return false;
    }
    // New rows of columns whose default lives in string buckets get it as a
    // put cell: growth left them an empty reference.
    for (std::size_t i = 0; i < n && i < entries.size(); ++i) {
        const auto dm = std::find_if(snapshot.column_set.data_managers.begin(), snapshot.column_set.data_managers.end(),
                                     [&](const DataManager& d) { return d.seq == entries[i].seq; });
        if (dm == snapshot.column_set.data_managers.end() || dm->type_name != "StandardStMan" ||
            !grow::ssm_default_in_string_buckets(desc->columns[i]))
            continue;
        const RecordValue value = default_cell_value(desc->columns[i]);
        for (std::uint64_t r = disk_nrow; r < nrow; ++r) {
            auto [it, added] = pending[i].try_emplace(r, BufferedCell{value, true});
            if (!added && !it->second.modified) it->second = BufferedCell{value, true};
        }
        dirty[i] = true;
    }
    // The cells go into the grown files while the published row count still
    // hides the new rows; their pending maps are emptied only once the flush
    // has published everything, so that a failure on the way loses no cell.
    if (!flush_preserving(snapshot, &written, &first_seqs)) return false;
    try {
        // A table made with its fsyncs left out is made durable whole.
        make_durable(dir, unsynced_creation_ ? Durable{nullptr, true, true, true} : Durable{&changed_dms_});
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
    // A changed description goes to disk with the row count readers see now;
    // the commit then names the new rows in it.
    rewrite_table_dat(snapshot, disk_nrow);
    commit_growth(snapshot, disk_nrow, roots ? &*roots : nullptr);
    return true;
}

void WritableTable::commit_growth(const TableDat& snapshot, std::uint64_t disk_nrow, grow::RootWrites* roots) {
    // The sync record first: no data manager may ever count rows the
    // table does not (the format's own reader fails on such a table); the
    // roots follow at once, with nothing slow between.
    const SyncChange change = sync_change(snapshot, false);
    std::optional<TableSyncData> written;
    bool record_written = false;
    // Readers in this process open the table under the same gate: none of
    // them sees the new row count before the roots that name the rows.
    const auto g = gate(dir);
    std::unique_lock commit_lock(*g);
    try {
        if (lock_file) {
            written = next_sync_record(lock_file->get_info(), change);
            lock_file->put_info_unsynced(*written);
        } else {
            grow::publish_sync_without_lock(dir, change);
        }
        record_written = true;
        grow::patch_table_dat_nrow(dir, nrow, true);
        if (roots) roots->commit(true);
    } catch (const Error& e) {
        // Every root is as it was (commit put back those it wrote): the
        // row counts go back too.
        try {
            grow::patch_table_dat_nrow(dir, disk_nrow, true);
        } catch (const Error&) {
        }
        // A record naming the old rows again, its counters raised once
        // more: a reader that saw the new rows reads the table again.
        if (record_written) {
            try {
                if (lock_file) {
                    SyncChange back = change;
                    back.rows = disk_nrow;
                    lock_file->put_info(next_sync_record(written, back));
                } else {
                    grow::patch_lock_nrrow(dir, disk_nrow);
                }
            } catch (const Error&) {
            }
        }
        throw WriteTableError::storage(e.message());
    }
    commit_lock.unlock();
    sync_published_ = true;
    // The row count readers see now, so that a flush failing from here on
    // is not taken for another process's change by the next one.
    base_nrow_ = nrow;
    // The table's row count is made durable before the roots that name the
    // rows in the data managers.
    try {
        // The two at once: their fsyncs share a journal commit.
        std::future<void> lock_synced;
        if (lock_file && DeferredSyncs::active()) {
            lock_file->sync_info();  // deferred on this thread only: another would fsync
        } else if (lock_file) {
            try {
                lock_synced = std::async(std::launch::async, [this] { lock_file->sync_info(); });
            } catch (const std::system_error&) {
                lock_file->sync_info();
            }
        }
        std::exception_ptr failure;
        try {
            sync_file_data(dir / "table.dat");  // its row count written over in place
        } catch (...) {
            failure = std::current_exception();
        }
        if (lock_synced.valid()) lock_synced.get();
        if (failure) std::rethrow_exception(failure);
        if (roots) roots->make_durable(dir);
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
}

void WritableTable::full_rewrite(const std::optional<TableDat>& snapshot) {
    settle_blocks();
    const std::uint64_t n = nrow;
    // Tiled columns another writer bound together are laid out apart; a
    // new table keeps the refusal of such a group.
    if (snapshot && !snapshot->ref) split_tiled_groups(desc.mut());
    // Data managers the edits leave as they were keep their files.
    const Relayout relayout = plan_relayout(*this, snapshot);
    std::shared_ptr<const Table> old;
    struct stat st {};
    if (::stat((dir / "table.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        old = open_stored_table(dir);
    }

    std::vector<std::vector<RecordValue>> columns;
    columns.reserve(desc->columns.size());
    // Columns whose every row has a buffered cell lend those cells to the
    // writer instead of copying them (an image's one cell can be hundreds
    // of megabytes); they go back into the buffer however the rewrite ends,
    // since the buffer keeps them until the whole flush has succeeded.
    std::vector<std::pair<std::size_t, std::size_t>> lent;  // (column, index in columns)
    struct GiveBack {
        std::vector<std::pair<std::size_t, std::size_t>>& lent;
        std::vector<std::vector<RecordValue>>& columns;
        std::vector<PendingColumn>& pending;
        std::uint64_t n;
        ~GiveBack() {
            for (const auto& [column, index] : lent) {
                auto value = columns[index].begin();
                for (auto it = pending[column].begin(); it != pending[column].end() && it->first < n; ++it)
                    it->second.value = std::move(*value++);
            }
        }
    } give_back{lent, columns, pending, n};
    const std::vector<std::uint64_t> none;
    const std::vector<std::uint64_t>& removed = removed_ ? *removed_ : none;
    // The stored rows behind the rows that are kept, as values, read once
    // up to the last one needed, with the modified cells over them.
    auto stored_values = [&](std::size_t i, std::size_t old_index) {
        const ColumnDesc& cd = desc->columns[i];
        // The default cell of a fixed-shape array column is as large as a
        // cell, so it is made only when a row needs it.
        std::optional<RecordValue> default_cell;
        auto fallback = [&]() -> const RecordValue& {
            if (!default_cell) default_cell = added_row_value(old.get(), old_index, cd);
            return *default_cell;
        };
        const std::uint64_t old_rows = old->nrows();
        const std::uint64_t need = n == 0 ? 0 : std::min(old_rows, stored_row(n - 1) + 1);
        std::vector<RecordValue> stored = stored_cells(*old, dir, old_index, need);
        RowWalk walk(removed);
        std::vector<RecordValue> values;
        values.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t r = 0; r < n; ++r) {
            const std::uint64_t s = walk.stored(r);
            if (s < stored.size())
                values.push_back(std::move(stored[static_cast<std::size_t>(s)]));
            else
                values.push_back(fallback());
        }
        for (const auto& [row, value] : pending_cells(i))
            if (row < n) values[static_cast<std::size_t>(row)] = *value;
        return values;
    };
    // Columns of fixed-size cells go to the writers as the stored bytes, and
    // new columns of them as their default cells, made as the writers ask.
    std::vector<std::unique_ptr<CellRows>> from_bytes(desc->columns.size());
    std::vector<bool> new_default(desc->columns.size(), false);
    std::vector<std::size_t> old_indexes(desc->columns.size());
    for (std::size_t i = 0; i < desc->columns.size(); ++i) {
        if (relayout.keeps(i)) {
            columns.emplace_back();
            continue;
        }
        const ColumnDesc& cd = desc->columns[i];
        // The default cell of a fixed-shape array column is as large as a
        // cell, so it is made only when a row needs it.
        std::optional<RecordValue> default_cell;
        auto fallback = [&]() -> const RecordValue& {
            if (!default_cell) default_cell = default_cell_value(cd);
            return *default_cell;
        };
        std::optional<std::size_t> old_index;
        if (old && !old->view()) {
            if (const auto name = disk_name(i)) {
                const auto& old_cols = old->desc().columns;
                for (std::size_t k = 0; k < old_cols.size(); ++k) {
                    if (old_cols[k].name == *name && old_cols[k].data_type == cd.data_type) {
                        old_index = k;
                        break;
                    }
                }
            }
        }
        const auto modified = pending_cells(i);
        if (!old_index || modified.size() >= n) {
            const bool every_row_pending =
                i < pending.size() &&
                static_cast<std::uint64_t>(std::distance(pending[i].begin(), pending[i].lower_bound(n))) == n;
            if (!every_row_pending) {
                if (!old_index && writer_takes_cell_rows(cd)) {
                    if (auto rows = DefaultRows::make(cd, n, modified)) {
                        from_bytes[i] = std::move(rows);
                        new_default[i] = true;
                        columns.emplace_back();
                        continue;
                    }
                }
                columns.push_back(row_range_values(i, 0, n, fallback()));
                continue;
            }
            std::vector<RecordValue> values;
            values.reserve(static_cast<std::size_t>(n));
            for (auto it = pending[i].begin(); it != pending[i].end() && it->first < n; ++it)
                values.push_back(std::move(it->second.value));
            lent.emplace_back(i, columns.size());
            columns.push_back(std::move(values));
            continue;
        }

        old_indexes[i] = *old_index;
        from_bytes[i] = StoredRows::make(*old, *old_index, cd, removed, n, modified);
        if (from_bytes[i]) {
            columns.emplace_back();
            continue;
        }
        columns.push_back(stored_values(i, *old_index));
    }

    auto lay_out = [&] {
        std::vector<const CellRows*> cells(desc->columns.size());
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = from_bytes[i].get();
        const bool any = std::any_of(cells.begin(), cells.end(), [](const CellRows* c) { return c != nullptr; });
        try {
            if (!relayout.kept.empty())
                table::relayout_table(dir, desc, columns, relayout.kept, n, relayout.first_seq, replace_, cells);
            else if (any) table::create_table(dir, desc, columns, cells, n, replace_);
            else table::create_table(dir, desc, columns, replace_);
        } catch (const TableCreateError& e) {
            throw WriteTableError::create(e);
        }
    };
    try {
        lay_out();
    } catch (const CellRowsUnavailable&) {
        // Stored cells the bytes could not give (a cell without an array, a
        // read that failed): the values of those columns decide, as they
        // always did, what is written or what is wrong. Nothing was written.
        for (std::size_t i = 0; i < from_bytes.size(); ++i) {
            if (!from_bytes[i] || new_default[i]) continue;
            columns[i] = stored_values(i, old_indexes[i]);
            from_bytes[i].reset();
        }
        lay_out();
    }
}

bool WritableTable::rewrite_table_dat(const TableDat& snapshot, std::optional<std::uint64_t> rows) {
    const TableDesc& disk = snapshot.desc;
    if (!desc_changed && disk.name == desc->name && disk.version == desc->version && disk.comment == desc->comment &&
        disk.keywords == desc->keywords && disk.private_keywords == desc->private_keywords &&
        disk.columns.size() == desc->columns.size()) {
        if (desc_equal_on_disk(disk, desc)) return false;
        // The buffer names the data manager holding each column where the
        // stored description names another group; that alone is no reason
        // to write table.dat anew on every append.
        try {
            if (desc_equal_on_disk(bound_description(dir, snapshot), desc)) return false;
        } catch (const Error&) {
        }
    }

    const std::uint32_t seq_count = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::min<std::size_t>(snapshot.column_set.data_managers.size(), UINT32_MAX)),
        snapshot.column_set.seq_count);
    std::vector<std::uint8_t> bytes;
    try {
        const std::vector<DmBlob> blobs = table::dm_blobs_of(snapshot);
        const std::vector<std::uint32_t> seqs = table::column_seqs_of(snapshot);
        bytes = build_table_dat_with_seq_count(snapshot.big_endian, rows.value_or(nrow), desc, blobs, seqs, seq_count);
    } catch (const WriteTableError&) {
        throw;
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
    const fs::path path = dir / "table.dat";
    try {
        write_whole_file(path, bytes, replace_);
    } catch (const Error& e) {
        throw WriteTableError::storage(storage_error(path, e));
    }
    desc_changed = false;
    changed_desc_ = true;
    return true;
}

// ---------------------------------------------------------------- flush

void WritableTable::after_flush() {
    std::fill(dirty.begin(), dirty.end(), false);
    if (std::all_of(pending.begin(), pending.end(), [](const PendingColumn& p) { return p.empty(); })) cell_bytes_ = 0;
    desc_changed = false;
    base_nrow_ = nrow;
    removed_.reset();
    disk_names_.clear();
    for (const ColumnDesc& c : desc->columns) disk_names_.emplace_back(c.name);
}

SyncChange WritableTable::sync_change(const std::optional<TableDat>& snapshot, bool rewrote) const {
    SyncChange change;
    change.rows = nrow;
    change.columns = static_cast<std::int32_t>(std::min<std::size_t>(desc->columns.size(), INT32_MAX));
    if (rewrote) {
        // Every data manager and table.dat were laid out anew.
        const auto now = stored_table_dat(dir);
        change.data_managers = now ? now->column_set.data_managers.size() : 0;
        for (std::size_t i = 0; i < change.data_managers; ++i) change.changed.push_back(i);
        change.table_changed = true;
        return change;
    }
    if (snapshot) {
        const auto& dms = snapshot->column_set.data_managers;
        change.data_managers = dms.size();
        for (std::size_t i = 0; i < dms.size(); ++i)
            if (changed_dms_.count(dms[i].seq)) change.changed.push_back(i);
    }
    change.table_changed = changed_desc_;
    return change;
}

SyncChange WritableTable::change_of_failed_flush(const std::optional<TableDat>& snapshot) const {
    SyncChange change;
    if (!snapshot || snapshot->ref || (changed_dms_.empty() && !changed_desc_)) return change;
    // Durable before a record names it; without that, nothing is named.
    try {
        make_durable(dir, Durable{&changed_dms_});
    } catch (const Error&) {
        return SyncChange{};
    }
    change = sync_change(snapshot, false);
    // The rows and columns stay those readers see now.
    change.rows = base_nrow_.value_or(snapshot->nrrow);
    change.columns = static_cast<std::int32_t>(std::min<std::size_t>(snapshot->desc.columns.size(), INT32_MAX));
    return change;
}

void WritableTable::finish_write_lock(bool success, std::optional<LockHold>& flush_hold, const SyncChange& change) {
    std::optional<WriteTableError> failure;
    // A failed flush publishes the files it changed, and nothing else.
    const bool publish = success || !change.changed.empty() || change.table_changed;
    if (lock_file) {
        // Growth in place published its record with its roots.
        if (publish && (held_here(write_hold_) || flush_hold) && !(success && sync_published_)) {
            std::optional<TableSyncData> sync;
            try {
                sync = lock_file->get_info();
            } catch (const Error&) {
            }
            // A flush that changed nothing a reader sees (nothing was
            // pending, or it only made a new table durable) leaves the
            // record as it is: a new one would send every other process to
            // read the table again for nothing. A new table's is fsynced.
            const bool unchanged = sync && change.changed.empty() && !change.table_changed &&
                                   sync->row_count == change.rows && sync->column_count == change.columns;
            try {
                if (unchanged && unsynced_creation_) lock_file->put_info(*sync);
                if (unchanged) {
                    last_sync_ = sync;
                } else {
                    const TableSyncData next = next_sync_record(sync, change);
                    // A record that names the rows and columns it named
                    // before only tells live readers to drop what they
                    // cached; after a crash no process holds a cache, so
                    // losing it loses nothing and it needs no fsync of its
                    // own (the data files it names were made durable first).
                    // A new row or column count is made durable: readers
                    // take the rows from here alone; so is the lock file of
                    // a table made with its fsyncs left out.
                    const bool counters_only = success && sync && !unsynced_creation_ && !change.table_changed &&
                                               sync->row_count == change.rows &&
                                               sync->column_count == change.columns;
                    if (counters_only) lock_file->put_info_unsynced(next);
                    else lock_file->put_info(next);
                    last_sync_ = next;
                }
            } catch (const Error& e) {
                failure = WriteTableError::storage(storage_error(dir, e));
            }
        }
        // The lock goes back to what it was before the flush: another
        // holder's read or write lock in this process stays.
        if (flush_hold) {
            try {
                flush_hold->release();
            } catch (const Error& e) {
                if (!failure) failure = WriteTableError::storage(storage_error(dir, e));
            }
            flush_hold.reset();
        }
    } else if (publish && !(success && sync_published_)) {
        try {
            grow::publish_sync_without_lock(dir, change);
        } catch (const Error& e) {
            failure = WriteTableError::storage(e.message());
        }
    }
    if (failure && success) throw *failure;
}

fs::path WritableTable::flush() {
    std::optional<LockHold> flush_hold;
    bool rewrote = false;
    std::vector<std::size_t> written;
    std::optional<TableDat> snapshot;
    changed_dms_.clear();
    sync_published_ = false;
    // What went straight into the files of a new table is published with
    // the rest.
    changed_dms_.insert(written_fresh_.begin(), written_fresh_.end());
    grown_dms_.clear();
    grown_blocks_.clear();
    changed_desc_ = false;
    // From the read of the table below to the publication of what was
    // written, no other writer of this process comes in (the record lock
    // lets them all in): one would write over the other's cells.
    const std::unique_lock<WriterGate> writers = exclude_writers();
    if (lock_file && !held_here(write_hold_)) {
        try {
            flush_hold = lock_file->acquire(true, 0);
        } catch (const Error& e) {
            throw WriteTableError::storage(storage_error(dir, e));
        }
        if (!flush_hold)
            throw WriteTableError::storage(fmt::format("{}: the write lock was not granted", path_text(dir)));
    }

    // Whether a failure leaves data managers written in place that other
    // processes must read again: a patch before anything is made durable.
    bool patched_before_failure = false;
    // Whether the flush wrote table.dat: what the stored layout allows is
    // noted again then.
    bool wrote_table_dat = false;
    try {
        // Edits made on a table that has since been replaced at its path
        // never go into the table now there.
        check_home();
        // A writer that died during a rewrite left its temporary files
        // behind; under the write lock none of them is about to be renamed.
        remove_dead_writers_files(dir);

        replace_ = shared_with_others() ? Replace::InPlace : Replace::Atomic;
        found_sync_.reset();
        if (lock_file) {
            try {
                found_sync_ = lock_file->get_info();
            } catch (const Error&) {
            }
        }
        snapshot = stored_table_dat(dir);
        std::optional<std::uint64_t> disk_nrow;
        if (snapshot && !snapshot->ref) {
            const auto sync_rows = sync_row_count(lock_file, dir);
            disk_nrow = sync_rows && *sync_rows != 0 ? *sync_rows : snapshot->nrrow;
        }
        // Rows added or removed by another process since the buffer was
        // loaded would be dropped or brought back by writing this buffer's
        // row count over them: the buffer follows the table as it is now.
        if (disk_nrow) resync_rows(*disk_nrow);

        const FlushWay way = plan_flush(snapshot, disk_nrow.value_or(0));
        // Only growth in place keeps cells placed in new rows where they
        // are, and only columns added in place those placed in them.
        if (way != FlushWay::GrowInPlace) settle_placed(way == FlushWay::FullRewrite);
        else settle_added();
        // Only the patch takes lent cells as they are.
        if (way != FlushWay::PatchInPlace)
            while (!scattered_.empty()) settle_scattered(scattered_.front().column);
        bool done = false;
        // Data that an fsync started earlier may have lost is never named.
        patched_before_failure = way == FlushWay::PatchInPlace && early_syncs_.empty() && !unsynced_creation_;
        if (way == FlushWay::PatchInPlace) done = try_patch_in_place(*snapshot, written);
        if (way == FlushWay::GrowInPlace) done = try_grow_in_place(*snapshot, *disk_nrow, written);
        if (way == FlushWay::FullRewrite && try_add_columns_in_place(snapshot, disk_nrow.value_or(0))) {
            // Cells put before this flush (into the new columns or others)
            // go over the defaults just laid, as a patch of the table as it
            // now stands; a rewrite of every column would cost far more.
            done = true;
            bool cells_waiting = false;
            for (std::size_t c = 0; c < pending.size() && !cells_waiting; ++c) cells_waiting = has_pending(c);
            if (cells_waiting) {
                // A patch that fails part way tells the other processes to
                // read the table again, new columns and all.
                patched_before_failure = early_syncs_.empty() && !unsynced_creation_;
                snapshot = stored_table_dat(dir);
                done = snapshot && try_patch_in_place(*snapshot, written);
            }
        }
        rewrote = !done;
        if (rewrote) {
            settle_added();
            full_rewrite(snapshot);
        }
        wrote_table_dat = rewrote || changed_desc_ || way == FlushWay::GrowInPlace;

        // An fsync that fails here may have lost what it was to make durable.
        patched_before_failure = false;
        try {
            // Growth in place made its data files durable before it named
            // the new rows, and its commit what named them; each fsync costs
            // a device flush, so only the directory is left, when an entry
            // was made or replaced (a new file, table.dat renamed).
            if (unsynced_creation_) {
                // The first flush of a table made with its fsyncs left out
                // makes all of it durable before the record below names it.
                make_durable(dir, Durable{nullptr, true, true, true});
            } else if (way == FlushWay::GrowInPlace && done) {
                if (entries_changed(dir)) sync_directory(dir);
            } else {
                // A rewrite may keep files grown in place earlier in this flush.
                make_durable(dir, rewrote ? Durable{nullptr, true, true} : Durable{&changed_dms_});
            }
            // An fsync started early may have been the one told of a failed
            // write; the record below must not name what it lost.
            const auto early = std::move(early_syncs_);
            early_syncs_.clear();
            for (const auto& sync : early) sync->wait();
        } catch (const Error& e) {
            throw WriteTableError::storage(e.message());
        }
    } catch (...) {
        // Every pending edit stays for the next flush. What the flush wrote
        // before it failed (the other data managers are written whatever one
        // of them does) is published to the processes that cache those files.
        finish_write_lock(false, flush_hold, patched_before_failure ? change_of_failed_flush(snapshot) : SyncChange{});
        keep_placed_after_failure();
        throw;
    }
    // The sync record first: until it is written the new rows are not
    // published, and the buffer keeps every cell for the next flush.
    finish_write_lock(true, flush_hold, sync_change(snapshot, rewrote));
    unsynced_creation_ = false;
    fresh_dat_.reset();
    written_fresh_.clear();
    placed_.clear();
    forget_all_added();
    placed_dat_.reset();
    placed_hold_.reset();  // published now
    if (rewrote) {
        ++rewrites;
        for (std::size_t p = 0; p < pending.size(); ++p) clear_column(p);
    }
    for (const std::size_t p : written) clear_column(p);
    after_flush();
    if (wrote_table_dat) note_limits(stored_table_dat(dir));
    if (home_) note_home();
    // The rest is written; the edits another process's removals left
    // without a row are reported now, once.
    if (!refused_.empty()) throw WriteTableError::rows_gone(dir, std::exchange(refused_, {}), nrow);
    return dir;
}

}  // namespace vornakel
