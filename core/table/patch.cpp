// The patch way of the flush: the modified cells of each data manager are
// written into its data files in their present layout (StandardStMan and
// tiled patches, the IncrementalStMan bucket update), and a data manager that
// cannot be patched is laid out anew on its own from its stored values with
// the modified cells over them.

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ism_writer.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/ssm_writer.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_writer.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/create.hpp"
#include "core/table/patch.hpp"
#include "core/table/patch_open.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace {

// One whole file of a data manager laid out anew.
struct NewFile {
    fs::path path;
    std::vector<std::uint8_t> bytes;
};

// Gives the files their new content in order, under the gate, so that
// readers of the process never see some of them new and others old. Files
// replaced by renames are all written and made durable aside first: a
// failure on the way (a full disk) leaves every one of them as it was.
void replace_files(const fs::path& dir, const std::vector<NewFile>& files, Replace how) {
    std::vector<std::unique_ptr<AtomicFile>> aside;
    if (how == Replace::Atomic) {
        for (const NewFile& f : files) {
            try {
                aside.push_back(std::make_unique<AtomicFile>(f.path));
                aside.back()->write(f.bytes);
                aside.back()->finish();
            } catch (const Error& e) {
                throw WriteTableError::storage(storage_error(f.path, e));
            }
        }
    }
    const auto g = gate(dir);
    std::unique_lock hold(*g);
    for (std::size_t i = 0; i < files.size(); ++i) {
        try {
            if (how == Replace::Atomic) aside[i]->commit();
            else write_whole_file(files[i].path, files[i].bytes, how);
        } catch (const Error& e) {
            throw WriteTableError::storage(storage_error(files[i].path, e));
        }
    }
}

}  // namespace

namespace {

patch::RowRun run_of(const ColumnBlock& block) {
    return patch::RowRun{block.start, block.n, block.type, block.cell_elements(), block.bytes.data()};
}

// The shapes of array cells (ascending rows) as runs of rows with cells of
// one shape: a whole column put is one run.
std::vector<grow::CellShapes> shape_runs(const patch::Cells& cells) {
    std::vector<grow::CellShapes> runs;
    for (const auto& [row, value] : cells) {
        const auto* a = value->if_<ArrayValue>();
        if (!a) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == row &&
            std::equal(a->shape.rbegin(), a->shape.rend(), runs.back().shape.begin(), runs.back().shape.end())) {
            ++runs.back().count;
            continue;
        }
        runs.push_back(grow::CellShapes{row, 1, std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend())});
    }
    return runs;
}

}  // namespace

bool WritableTable::flush_preserving(TableDat& snapshot, std::vector<std::size_t>* written,
                                     const std::set<std::uint32_t>* skip) {
    const std::size_t n = desc->columns.size();
    const auto& entries = snapshot.column_set.columns;
    std::vector<std::uint32_t> dm_of(n, 0);
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < entries.size()) dm_of[i] = entries[i].seq;
        if (std::find(order.begin(), order.end(), dm_of[i]) == order.end()) order.push_back(dm_of[i]);
    }
    // Tiled data managers first: their long writes start going back to the
    // device while the others are encoded.
    std::stable_partition(order.begin(), order.end(), [&](std::uint32_t seq) {
        const auto& dms = snapshot.column_set.data_managers;
        const auto d = std::find_if(dms.begin(), dms.end(), [&](const DataManager& x) { return x.seq == seq; });
        return d != dms.end() && is_tiled_type(d->type_name);
    });

    // A column's modified cells, listed once per flush: the list walks the
    // whole pending map, which holds a node per cell after a whole-column put.
    std::vector<std::optional<patch::Cells>> listed(n);
    auto modified = [&](std::size_t i) -> const patch::Cells& {
        if (!listed[i]) listed[i] = modified_cells(i);
        return *listed[i];
    };
    auto has_blocks = [&](std::size_t i) { return i < blocks_.size() && !blocks_[i].empty(); };
    auto any_modified_cell = [&](std::size_t i) {
        if (has_blocks(i) || scattered_of(i)) return true;
        if (listed[i]) return !listed[i]->empty();
        if (i >= pending.size()) return false;
        return std::any_of(pending[i].begin(), pending[i].end(), [](const auto& e) { return e.second.modified; });
    };
    auto take = [&](std::size_t i) {
        modified(i);
        return std::move(*listed[i]);
    };

    std::optional<WriteTableError> failure;
    for (const std::uint32_t seq : order) {
        if (skip && skip->count(seq)) continue;
        std::vector<std::size_t> positions;
        bool any_dirty = false;
        bool any_modified = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (dm_of[i] != seq) continue;
            positions.push_back(i);
            any_dirty = any_dirty || (i < dirty.size() && dirty[i]);
            any_modified = any_modified || any_modified_cell(i);
        }
        if (!any_dirty || !any_modified) continue;
        // Growth already wrote every change of this data manager.
        if (grown_dms_.count(seq)) {
            changed_dms_.insert(seq);
            for (const std::size_t p : positions) {
                if (written) written->push_back(p);
                else clear_column(p);
            }
            continue;
        }

        // A data manager that fails keeps its cells for the next flush (its
        // files as it left them: it never names data it did not write); the
        // other data managers are still written, and the failure is reported
        // once they are.
        try {
            const auto found = std::find_if(snapshot.column_set.data_managers.begin(),
                                            snapshot.column_set.data_managers.end(),
                                            [&](const DataManager& d) { return d.seq == seq; });
            if (found == snapshot.column_set.data_managers.end())
                throw WriteTableError::storage(fmt::format("table.dat lost DM sequence {}", seq));
            const std::string type = found->type_name;
            const bool big_endian = snapshot.big_endian;
            // Only the StandardStMan patch takes lent cells as they are.
            if (type != "StandardStMan" || !found->blob.ssm())
                for (const std::size_t p : positions) settle_scattered(p);

            patch::Outcome outcome = patch::Outcome::CannotPatch;
            // An IncrementalStMan grown by this flush took its cells with
            // its new rows; what its index to come names cannot be patched
            // before that index is written.
            if (type == "IncrementalStMan")
                if (const grow::RootWrites* roots = grow::RootWrites::active();
                    roots && roots->holds(dir / fmt::format("table.f{}", seq)))
                    throw WriteTableError::storage(fmt::format(
                        "{}: data manager {} was grown without its cells", lossy_utf8(dir.native()), seq));
            if (type == "StandardStMan") {
                std::vector<patch::SsmColumn> columns;
                std::vector<patch::ScatteredRun> lent(positions.size());
                for (std::size_t j = 0; j < positions.size(); ++j) {
                    columns.push_back(patch::SsmColumn{&desc->columns[positions[j]], j, take(positions[j])});
                    if (const ScatteredCells* c = scattered_of(positions[j])) {
                        lent[j] = patch::ScatteredRun{c->type, c->rows, c->data};
                        columns.back().scattered = &lent[j];
                    }
                }
                // Columns put only as blocks leave the cell writer nothing to do:
                // it would open and parse the files for no cell.
                const bool any_cells = std::any_of(columns.begin(), columns.end(), [](const patch::SsmColumn& c) {
                    return !c.cells.empty() || c.scattered;
                });
                if (any_cells) outcome = patch::patch_ssm(dir, seq, big_endian, found->blob, columns);
                else if (found->blob.ssm()) outcome = patch::Outcome::Written;
                if (outcome == patch::Outcome::Written) {
                    std::vector<patch::SsmRun> runs;
                    for (std::size_t j = 0; j < positions.size(); ++j)
                        for (const auto& [first, block] : blocks_[positions[j]])
                            if (!grown_blocks_.count({positions[j], first}))
                                runs.push_back(patch::SsmRun{&desc->columns[positions[j]], j, run_of(block)});
                    if (!runs.empty()) outcome = patch::patch_ssm_runs(dir, seq, big_endian, found->blob, runs);
                }
            } else if (type == "IncrementalStMan") {
                std::vector<ColumnDesc> columns;
                std::vector<grow::ColumnChanges> changes;
                bool encoded = true;
                for (const std::size_t p : positions) {
                    const ColumnDesc& cd = desc->columns[p];
                    columns.push_back(cd);
                    grow::ColumnChanges& column = changes.emplace_back();
                    for (const auto& [row, value] : modified(p)) {
                        try {
                            column.cells.emplace_back(row,
                                                      ssm::encode_scalar_cell(big_endian, cd.maxlen, cd.data_type, *value));
                        } catch (const Error&) {
                            encoded = false;
                        }
                    }
                    // Blocks come in row order and never share a row with each
                    // other or with a cell: each goes as one run.
                    if (has_blocks(p))
                        for (const auto& [first, block] : blocks_[p])
                            column.runs.push_back(patch::ism_cell_run(big_endian, cd, run_of(block)));
                }
                if (encoded) {
                    try {
                        if (grow::ism_update_changes(dir, seq, big_endian, columns, nrow, nrow, changes, false))
                            outcome = patch::Outcome::Written;
                    } catch (const Error& e) {
                        throw WriteTableError::storage(e.message());
                    }
                }
            } else if (is_tiled_type(type)) {
                // The reader places the cells of a tiled data manager's first
                // column only; cells of any other column cannot be placed here,
                // so they are never left behind as if written.
                const bool others = std::any_of(positions.begin() + 1, positions.end(),
                                                [&](std::size_t p) { return any_modified_cell(p); });
                if (!others) {
                    const ColumnDesc& cd = desc->columns[positions[0]];
                    const patch::Cells& cells = modified(positions[0]);
                    // Cells whose rows hold no cell of their shape get places of
                    // their own first; the header naming the places goes after
                    // the cells that fill them.
                    // A header that growth wrote for the flush's roots places
                    // the new rows' cells.
                    const std::filesystem::path header_path = dir / fmt::format("table.f{}", seq);
                    std::optional<std::vector<std::uint8_t>> grown_header;
                    if (const grow::RootWrites* roots = grow::RootWrites::active())
                        if (const auto h = roots->pending_header(header_path)) grown_header.emplace(h->begin(), h->end());
                    grow::TsmReshape reshape;
                    if (!cells.empty() && type == "TiledShapeStMan" && !grown_header) {
                        try {
                            reshape = grow::tsm_reshape(dir, seq, type, cd, nrow, shape_runs(cells));
                        } catch (const Error& e) {
                            throw WriteTableError::storage(e.message());
                        }
                    }
                    if (reshape.possible) {
                        const std::span<const std::uint8_t> header =
                            reshape.header ? std::span<const std::uint8_t>(*reshape.header)
                            : grown_header ? std::span<const std::uint8_t>(*grown_header)
                                           : std::span<const std::uint8_t>();
                        outcome = cells.empty() ? patch::Outcome::Written
                                                : patch::patch_tsm(dir, seq, big_endian, cd, cells, nrow, nullptr, header);
                        std::vector<std::uint8_t> staging;
                        for (const auto& [first, block] : blocks_[positions[0]]) {
                            if (outcome != patch::Outcome::Written) break;
                            outcome =
                                patch::patch_tsm_run(dir, seq, big_endian, cd, run_of(block), nrow, &staging, header);
                        }
                        // Laid out anew below, header and all.
                        if (outcome == patch::Outcome::CannotPatch && grown_header)
                            if (grow::RootWrites* roots = grow::RootWrites::active()) roots->drop(header_path);
                        if (outcome == patch::Outcome::Written && reshape.header) {
                            try {
                                grow::tsm_write_header(dir, seq, *reshape.header, replace_);
                            } catch (const Error& e) {
                                throw WriteTableError::storage(e.message());
                            }
                        }
                    }
                }
            } else {
                throw WriteTableError::storage(fmt::format("cannot preserve-rewrite data-manager type {}", type));
            }

            if (outcome == patch::Outcome::CannotPatch) {
                // The data manager is laid out anew from cells; what the blocks
                // already wrote is written again with the rest, and so are the
                // cells placed in its files.
                settle_placed();
                for (const std::size_t p : positions) settle_column(p);
                if (!rebuild_alone(snapshot, seq, positions)) return false;
            }
        } catch (const WriteTableError& e) {
            if (!failure) failure = e;
            continue;
        }
        changed_dms_.insert(seq);
        for (const std::size_t p : positions) {
            if (written) written->push_back(p);
            else clear_column(p);
        }
    }
    if (failure) throw *failure;
    return true;
}

bool WritableTable::put_fresh(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                              std::span<const std::uint32_t> shape, bool array, const void* data) {
    if (!unsynced_creation_ || !block_fits(column, start, n, type, shape, array)) return false;
    // Cells waiting in the buffer for these rows would be written over
    // these at the flush.
    if (!pending[column].empty() || !blocks_[column].empty()) return false;
    const ColumnDesc& cd = desc->columns[column];
    if (!fresh_dat_) {
        try {
            fresh_dat_ = parse_table_dat(Buffer::open(dir / "table.dat").bytes());
        } catch (const Error&) {
            return false;
        }
    }
    // The stored description must still be the buffer's (no column added,
    // removed or renamed since the table was made).
    if (!fresh_dat_ || fresh_dat_->big_endian || fresh_dat_->desc.columns.size() != desc->columns.size() ||
        fresh_dat_->column_set.columns.size() != desc->columns.size() ||
        fresh_dat_->desc.columns[column].name != cd.name || disk_name(column) != cd.name)
        return false;
    const std::uint32_t seq = fresh_dat_->column_set.columns[column].seq;
    const DataManager* dm = fresh_dat_->column_set.data_manager(seq);
    if (!dm || !is_tiled_type(dm->type_name)) return false;
    // Only the data manager's first column can be placed in its tiles.
    for (std::size_t c = 0; c < column; ++c)
        if (fresh_dat_->column_set.columns[c].seq == seq) return false;

    // A statement of another thread reading the table meanwhile would
    // write its copy over these cells.
    const std::unique_lock<WriterGate> writers = exclude_writers();
    std::optional<LockHold> hold;
    if (lock_file && !held_here(write_hold_)) {
        try {
            hold = lock_file->acquire(true, 0);
        } catch (const Error& e) {
            throw WriteTableError::storage(storage_error(dir, e));
        }
        if (!hold) return false;
    }
    std::uint64_t cell_elements = 1;
    for (const std::uint32_t e : shape) cell_elements *= e;
    const patch::Outcome outcome =
        patch::patch_tsm_run(dir, seq, false, cd, patch::RowRun{start, n, type, cell_elements, data}, nrow);
    if (hold) {
        try {
            hold->release();
        } catch (const Error& e) {
            throw WriteTableError::storage(storage_error(dir, e));
        }
    }
    if (outcome != patch::Outcome::Written) return false;
    written_fresh_.insert(seq);
    const std::uint64_t bytes = element_type(type) == DataType::Bool
                                    ? n * cell_elements / 8
                                    : n * cell_elements * tsm::element_size(element_type(type));
    if (bytes >= early_sync_bytes) start_early_syncs(seq);
    return true;
}

void WritableTable::start_early_syncs(std::uint32_t seq) {
    const std::string prefix = fmt::format("table.f{}_TSM", seq);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.path().filename().native().starts_with(prefix)) continue;
        // One at a time per file: a loop of long puts into one column gains
        // nothing from fsyncs queued behind one another.
        const bool running = std::any_of(early_syncs_.begin(), early_syncs_.end(), [&](const auto& s) {
            return s->path() == entry.path() && !s->done();
        });
        if (running) continue;
        if (auto sync = EarlySync::start(entry.path())) early_syncs_.push_back(std::move(sync));
    }
}

bool WritableTable::rebuild_alone(TableDat& snapshot, std::uint32_t seq, const std::vector<std::size_t>& positions) {
    auto dm = std::find_if(snapshot.column_set.data_managers.begin(), snapshot.column_set.data_managers.end(),
                           [&](const DataManager& d) { return d.seq == seq; });
    const std::string type = dm->type_name;
    // The whole-file writers lay out little-endian files and one-column
    // tiled data managers of the column and shape kinds only; anything else
    // needs the table laid out whole.
    if (snapshot.big_endian) return false;
    if (is_tiled_type(type) && (type == "TiledCellStMan" || positions.size() != 1)) return false;

    // The stored columns of this data manager, with the modified cells over them.
    std::vector<std::vector<RecordValue>> values(desc->columns.size());
    std::string hypercolumn = type;
    {
        const std::shared_ptr<const Table> stored = open_stored_table(dir);
        // Rows that the data files hold beyond the published row count were
        // just added by growth and hold their column's default.
        const std::uint64_t have = std::min(nrow, stored->nrows());
        for (const std::size_t p : positions) {
            std::optional<std::size_t> index;
            if (auto name = disk_name(p)) index = stored->column_index(*name);
            values[p] = stored_cells(*stored, dir, index.value_or(p), have);
            values[p].resize(static_cast<std::size_t>(nrow), default_cell_value(desc->columns[p]));
            for (const auto& [row, value] : pending_cells(p))
                if (row < values[p].size()) values[p][static_cast<std::size_t>(row)] = *value;
        }
        if (is_tiled_type(type)) {
            try {
                hypercolumn = TsmFile::open(dir, seq, snapshot.big_endian).header().hypercolumn_name;
            } catch (const Error&) {
            }
        }
    }

    const fs::path main = dir / fmt::format("table.f{}", seq);
    std::vector<NewFile> files;
    std::vector<fs::path> stale;
    std::optional<DataManagerBlob> new_blob;
    try {
        if (type == "StandardStMan") {
            const StandardStMan* old = dm->blob.ssm();
            SsmData d = build_ssm_data(nrow, old ? old->name : type, desc, values, positions);
            files.push_back(NewFile{main, std::move(d.file)});
            if (d.array_file) files.push_back(NewFile{dir / fmt::format("table.f{}i", seq), std::move(*d.array_file)});
            // The blob locates every cell: a layout that differs from the
            // stored one must reach table.dat together with its file.
            DataManagerBlob blob{std::move(d.blob)};
            if (!(blob == dm->blob)) {
                TableDat updated = snapshot;
                for (DataManager& u : updated.column_set.data_managers)
                    if (u.seq == seq) u.blob = blob;
                const std::uint32_t seq_count = std::max<std::uint32_t>(
                    static_cast<std::uint32_t>(
                        std::min<std::size_t>(updated.column_set.data_managers.size(), UINT32_MAX)),
                    updated.column_set.seq_count);
                const auto blobs = table::dm_blobs_of(updated);
                const auto seqs = table::column_seqs_of(updated);
                // The row count stays what table.dat says: rows added by
                // growth are published by the flush once all data is in.
                files.push_back(NewFile{dir / "table.dat",
                                        build_table_dat_with_seq_count(updated.big_endian, updated.nrrow,
                                                                       updated.desc, blobs, seqs, seq_count)});
                new_blob = std::move(blob);
            }
        } else if (type == "IncrementalStMan") {
            files.push_back(NewFile{main, build_ism_data(nrow, desc, values, positions)});
        } else {
            const std::size_t first[] = {positions[0]};
            TsmData d = build_tsm_data(type, seq, hypercolumn, desc, values, first);
            if (d.zero_length) d.tiles.assign(static_cast<std::size_t>(d.zero_length), 0);
            // Tiles before the header that describes them.
            const auto tile_name = [&](std::uint32_t number) { return fmt::format("table.f{}_TSM{}", seq, number); };
            if (d.has_tile_file) files.push_back(NewFile{dir / tile_name(d.tile_file), std::move(d.tiles)});
            for (TsmData::TileFile& f : d.further) {
                if (f.zero_length) f.bytes.assign(static_cast<std::size_t>(f.zero_length), 0);
                files.push_back(NewFile{dir / tile_name(f.number), std::move(f.bytes)});
            }
            files.push_back(NewFile{main, std::move(d.header)});
            // Tile files of the old layout that the new header no longer
            // names go once it is in place.
            std::set<std::string> kept;
            for (const NewFile& f : files) kept.insert(f.path.filename().string());
            const std::string prefix = fmt::format("table.f{}_TSM", seq);
            std::error_code ec;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(prefix) && !kept.count(name)) stale.push_back(entry.path());
            }
        }
    } catch (const WriteTableError&) {
        throw;
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
    replace_files(dir, files, replace_);
    // Tile files another process may hold open stay until a rewrite made
    // with the table to ourselves.
    if (replace_ == Replace::Atomic)
        for (const fs::path& p : stale) {
            std::error_code ec;
            fs::remove(p, ec);
        }
    if (new_blob) dm->blob = std::move(*new_blob);
    return true;
}

}  // namespace vornakel
