#include "core/table/create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/stman/columnset.hpp"
#include "core/stman/ism_writer.hpp"
#include "core/stman/ssm_writer.hpp"
#include "core/stman/tsm_writer.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/sync_record.hpp"
#include "core/table/table.hpp"
#include "core/stman/written_files.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace table {

namespace {

// What create_table_over publishes once the new table's files are in place,
// run by lay_out while it still holds the directory's gate, so that no
// reader of this process finds the new table.dat beside the old sync
// record. Set only for the one lay_out that create_table_over runs.
thread_local const std::function<void(std::size_t columns, std::size_t data_managers)>* publish_laid_out = nullptr;

struct DmPlan {
    std::string type;
    std::string name;
    std::uint32_t seq = 0;
    std::vector<std::size_t> columns;
};

struct DataFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t zero_length = 0;  // not 0: the file is this many zero bytes, `bytes` is empty
    // Set: the file is `bytes`, then groups made on demand a few at a time
    // (see TsmData, SsmData), then `tail`.
    std::function<void(std::uint64_t, std::uint64_t, std::uint8_t*)> produce;
    std::uint64_t groups = 0, group_bytes = 0;
    std::vector<std::uint8_t> tail;
};

// Writes a file made on demand into a temporary file beside its target, a
// megabyte at a time (far less memory than the whole file, and a copy that
// stays in the cache); the caller renames it into place later. What
// making it throws passes through, the temporary file removed.
std::unique_ptr<AtomicFile> stream_file(fs::path path, DataFile f) {
    constexpr std::uint64_t chunk_bytes = std::uint64_t{1} << 20;
    const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk_bytes / std::max<std::uint64_t>(f.group_bytes, 1));
    std::unique_ptr<AtomicFile> file;
    try {
        file = std::make_unique<AtomicFile>(path);
        file->write(f.bytes);
        std::vector<std::uint8_t> chunk;
        for (std::uint64_t g = 0; g < f.groups; g += per_chunk) {
            const std::uint64_t n = std::min(per_chunk, f.groups - g);
            chunk.assign(static_cast<std::size_t>(n * f.group_bytes), 0);
            f.produce(g, n, chunk.data());
            file->write(chunk);
            // The device writes while the next chunks are made.
            file->start_writeback(f.bytes.size() + g * f.group_bytes, chunk.size());
        }
        file->write(f.tail);
    } catch (const Error& e) {
        auto err = TableCreateError::io(fmt::format("{}: {}", path.string(), e.message()));
        if (const auto* os = dynamic_cast<const OsError*>(&e)) err.os_code = os->code();
        throw err;
    }
    return file;
}

TableCreateError create_error(const fs::path& path, const Error& e) {
    auto err = TableCreateError::io(fmt::format("{}: {}", path.string(), e.message()));
    if (const auto* os = dynamic_cast<const OsError*>(&e)) err.os_code = os->code();
    return err;
}

// A file's new content written beside it (`zero_length` zero bytes when
// not 0), for a rename into place later.
std::unique_ptr<AtomicFile> prepare_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                         std::uint64_t zero_length) {
    try {
        auto file = std::make_unique<AtomicFile>(path);
        file->write(bytes);
        if (zero_length > bytes.size()) file->zero_extend(zero_length);
        return file;
    } catch (const Error& e) {
        throw create_error(path, e);
    }
}

void finish_file(const fs::path& path, AtomicFile& file) {
    try {
        file.finish();
    } catch (const Error& e) {
        throw create_error(path, e);
    }
}

// Makes a file made on demand whole in memory; a file of zeros becomes its
// length, as the writers give it.
void make_whole(DataFile& f) {
    const std::size_t head = f.bytes.size();
    f.bytes.resize(head + static_cast<std::size_t>(f.groups * f.group_bytes), 0);
    f.produce(0, f.groups, f.bytes.data() + head);
    f.bytes.insert(f.bytes.end(), f.tail.begin(), f.tail.end());
    std::vector<std::uint8_t>().swap(f.tail);
    f.produce = nullptr;
    if (std::all_of(f.bytes.begin(), f.bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        f.zero_length = f.bytes.size();
        std::vector<std::uint8_t>().swap(f.bytes);
    }
}

// The data-manager number N of a data file name of some layout:
// "table.f<N>", "table.f<N>i" or "table.f<N>_TSM<M>", N and M decimal; none
// for any other name.
std::optional<std::string_view> data_file_seq(std::string_view name) {
    constexpr std::string_view prefix = "table.f";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto digits = [](std::string_view s) {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        return n;
    };
    const std::size_t n = digits(name);
    if (n == 0) return std::nullopt;
    const std::string_view seq = name.substr(0, n);
    name.remove_prefix(n);
    if (name.empty() || name == "i") return seq;
    constexpr std::string_view tsm = "_TSM";
    if (!name.starts_with(tsm)) return std::nullopt;
    name.remove_prefix(tsm.size());
    const std::size_t m = digits(name);
    if (m == 0 || m != name.size()) return std::nullopt;
    return seq;
}

// The data files of another layout: regular files and symbolic links (the
// link itself goes, never its target). Directories and anything else stay,
// and so do the files of the data managers numbered in `kept`.
void remove_stale_files(const fs::path& dir, const std::set<std::string>& expected,
                        const std::set<std::string>& kept = {}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> stale;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || expected.count(name)) continue;
        const auto seq = data_file_seq(name);
        if (!seq || kept.count(std::string(*seq))) continue;
        std::error_code sec;
        const auto st = fs::symlink_status(it->path(), sec);
        if (sec) continue;
        if (fs::is_regular_file(st) || fs::is_symlink(st)) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
        std::error_code rec;
        fs::remove(p, rec);  // a file that cannot be removed is left behind
    }
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes, Replace how,
                std::uint64_t zero_length = 0) {
    try {
        if (zero_length == 0) {
            write_whole_file(path, bytes, how);
        } else if (how == Replace::Atomic) {
            // Zeros are a length: the file system keeps them without a write
            // (and without a disk write to wait for at the fsync).
            AtomicFile file(path);
            file.zero_extend(zero_length);
            file.commit();
        } else {
            // Cut to nothing first, so that every byte past the content
            // reads as zero, then grow; the file keeps its inode.
            write_whole_file(path, {}, how);
            fs::resize_file(path, zero_length);
            sync_file(path);
        }
    } catch (const Error& e) {
        auto err = TableCreateError::io(fmt::format("{}: {}", path.string(), e.message()));
        if (const auto* os = dynamic_cast<const OsError*>(&e)) err.os_code = os->code();
        throw err;
    }
}

// A file of a new table that the caller's flush grows at once: written
// without an fsync of its own and noted as written, so that the flush makes
// it durable together with what it writes there (each file is fsynced once).
// Only where no file of the name exists; false when one does, and the caller
// writes that one the durable way.
bool write_file_unsynced(const fs::path& path, std::span<const std::uint8_t> bytes, std::uint64_t zero_length) {
    try {
        if (path_has_nul(path)) throw OsError(EINVAL);
        FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!fd) {
            if (errno == EEXIST) return false;
            throw OsError(errno);
        }
        note_entries_changed(path.parent_path());
        grow::note_written(fd.get());
        write_all_at(fd.get(), bytes.data(), bytes.size(), 0);
        if (zero_length > bytes.size())
            while (::ftruncate(fd.get(), static_cast<off_t>(zero_length)) != 0)
                if (errno != EINTR) throw OsError(errno);
        if (const int err = fd.close_checked()) throw OsError(err);
        return true;
    } catch (const Error& e) {
        auto err = TableCreateError::io(fmt::format("{}: {}", path.string(), e.message()));
        if (const auto* os = dynamic_cast<const OsError*>(&e)) err.os_code = os->code();
        throw err;
    }
}

std::vector<std::uint8_t> ism_blob(const std::string& name) {
    Writer w(false);
    w.put_magic();
    w.put_object_start("ISM", 3);
    w.put_string(name);
    w.put_object_end();
    return w.take();
}

}  // namespace

namespace {

// create_table, and relayout_table with the data managers it keeps.
void lay_out(const fs::path& dir, const TableDesc& desc, std::span<const std::vector<RecordValue>> values,
             std::span<const KeptDataManager> kept, std::optional<std::uint64_t> rows, std::uint32_t first_seq,
             Replace how, bool unsynced = false, std::span<const CellRows* const> cells = {},
             Durability durability = Durability::Synced) {
    std::optional<DeferredSyncs> scratch;
    if (durability == Durability::Scratch) scratch.emplace();
    // A NUL would cut the path short at the first system call.
    if (path_has_nul(dir)) throw TableCreateError::io(fmt::format("{}: {}", dir.string(), os_error_text(EINVAL)));
    // A table whose cells no reader can hold is never laid out.
    check_fixed_shapes(desc);
    // 1. Counts.
    if (values.size() != desc.columns.size())
        throw TableCreateError::io(fmt::format("{} columns, {} value lists", desc.columns.size(), values.size()));
    std::vector<std::optional<std::uint32_t>> kept_seq(desc.columns.size());
    for (const KeptDataManager& k : kept)
        for (const std::size_t c : k.columns) {
            if (c >= desc.columns.size() || kept_seq[c])
                throw TableCreateError::io(
                    fmt::format("internal fault: kept column position {} of {} columns", c, desc.columns.size()));
            kept_seq[c] = k.blob.seq;
        }
    const std::uint64_t row_count = rows ? *rows : values.empty() ? 0 : values[0].size();
    if (!cells.empty() && cells.size() != desc.columns.size())
        throw TableCreateError::io(fmt::format("{} columns, {} lists of cells", desc.columns.size(), cells.size()));
    const auto given = [&](std::size_t i) { return i < cells.size() && cells[i]; };
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!kept_seq[i] && !given(i) && values[i].size() != row_count)
            throw TableCreateError::row_count_mismatch(values[i].size(), row_count, desc.columns[i].name);

    // 2. Data-manager plan: a column joins the first data manager of its type
    // whose name is its group key; otherwise a new one is made, named after
    // the key with "_1", "_2", ... when the key was used before.
    // Kept data managers stand first and take part only by their keys.
    const auto key_of = [](const ColumnDesc& cd) -> const std::string& {
        return cd.data_manager_group.empty() ? cd.data_manager_type : cd.data_manager_group;
    };
    std::vector<DmPlan> plan;
    std::map<std::string, std::uint32_t> key_counts;
    for (const KeptDataManager& k : kept)
        if (!k.columns.empty()) ++key_counts[key_of(desc.columns[k.columns.front()])];
    std::vector<std::uint32_t> column_seqs;
    column_seqs.reserve(desc.columns.size());
    for (std::size_t i = 0; i < desc.columns.size(); ++i) {
        if (kept_seq[i]) {
            column_seqs.push_back(*kept_seq[i]);
            continue;
        }
        const ColumnDesc& cd = desc.columns[i];
        const std::string& key = key_of(cd);
        DmPlan* dm = nullptr;
        for (auto& p : plan)
            if (p.type == cd.data_manager_type && p.name == key) {
                dm = &p;
                break;
            }
        if (!dm) {
            if (plan.size() >= std::numeric_limits<std::uint32_t>::max() - first_seq)
                throw TableCreateError::io("more data managers than 32-bit sequence numbers can number");
            std::uint32_t& count = key_counts[key];
            DmPlan p;
            p.type = cd.data_manager_type;
            p.name = count == 0 ? key : fmt::format("{}_{}", key, count);
            p.seq = first_seq + static_cast<std::uint32_t>(plan.size());
            ++count;
            plan.push_back(std::move(p));
            dm = &plan.back();
        }
        dm->columns.push_back(i);
        column_seqs.push_back(dm->seq);
    }

    // Tile files made from stored bytes into temporary files (see below) are
    // made beside the data of the other data managers, each on a thread of
    // its own, where the table's directory is there already: writing them
    // takes most of a rewrite's time, and the other data need not wait.
    // (Threads of their own would fsync what a scratch table leaves out.)
    const bool stream_early =
        how == Replace::Atomic && !cells.empty() && !scratch && fs::is_directory(dir);
    std::map<std::string, std::future<std::unique_ptr<AtomicFile>>> streaming;

    // 3. The data of every data manager, all in memory before the disk is touched.
    std::vector<DmBlob> blobs;
    for (const KeptDataManager& k : kept) blobs.push_back(k.blob);
    std::vector<DataFile> main_files, array_files, tile_files;
    const auto tiled = [](const DmPlan& dm) { return dm.type == "TiledColumnStMan" || dm.type == "TiledShapeStMan"; };
    // Tile files made from stored bytes start streaming before the other
    // data managers are built, so that their writing overlaps that work.
    std::vector<std::optional<TsmData>> early(plan.size());
    if (stream_early)
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const DmPlan& dm = plan[k];
            // Only cells given as bytes stream; a data manager built from
            // values reports what is wrong with them in the plan's order.
            if (!tiled(dm) || dm.columns.size() != 1 || !given(dm.columns[0])) continue;
            TsmData d = build_tsm_data(dm.type, dm.seq, dm.name, desc, values, dm.columns, cells);
            if (d.has_tile_file && d.produce) {
                const std::string name = fmt::format("table.f{}_TSM{}", dm.seq, d.tile_file);
                streaming[name] = std::async(std::launch::async, stream_file, dir / name,
                                             DataFile{name, {}, 0, d.produce, d.groups, d.group_bytes});
            }
            early[k] = std::move(d);
        }
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const DmPlan& dm = plan[k];
        if (dm.type == "StandardStMan") {
            SsmData d = build_ssm_data(row_count, dm.name, desc, values, dm.columns, cells);
            blobs.push_back(DmBlob{dm.type, columnset::write_standard_stman(d.blob), dm.seq});
            main_files.push_back(DataFile{fmt::format("table.f{}", dm.seq), std::move(d.file), 0, std::move(d.produce),
                                          d.groups, d.group_bytes, std::move(d.tail)});
            if (d.array_file) {
                const std::uint64_t unit = d.array_produce ? 1 : 0;  // records are made a byte range at a time
                array_files.push_back(DataFile{fmt::format("table.f{}i", dm.seq), std::move(*d.array_file), 0,
                                               std::move(d.array_produce), d.array_records, unit});
            }
        } else if (dm.type == "IncrementalStMan") {
            auto file = build_ism_data(row_count, desc, values, dm.columns, cells);
            blobs.push_back(DmBlob{dm.type, ism_blob(dm.name), dm.seq});
            main_files.push_back(DataFile{fmt::format("table.f{}", dm.seq), std::move(file)});
        } else if (tiled(dm)) {
            TsmData d = early[k] ? std::move(*early[k])
                                 : build_tsm_data(dm.type, dm.seq, dm.name, desc, values, dm.columns, cells);
            blobs.push_back(DmBlob{dm.type, {}, dm.seq});
            main_files.push_back(DataFile{fmt::format("table.f{}", dm.seq), std::move(d.header)});
            if (d.has_tile_file)
                tile_files.push_back(DataFile{fmt::format("table.f{}_TSM{}", dm.seq, d.tile_file), std::move(d.tiles),
                                              d.zero_length, std::move(d.produce), d.groups, d.group_bytes});
            for (TsmData::TileFile& f : d.further)
                tile_files.push_back(
                    DataFile{fmt::format("table.f{}_TSM{}", dm.seq, f.number), std::move(f.bytes), f.zero_length});
        } else {
            throw TableCreateError::io(fmt::format("unsupported data-manager type {}", dm.type));
        }
    }

    // 4. table.dat.
    std::vector<std::uint8_t> dat;
    try {
        dat = build_table_dat_with_seq_count(false, row_count, desc, blobs, column_seqs,
                                             first_seq + static_cast<std::uint32_t>(plan.size()));
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        throw TableCreateError::io(e);
    }

    // 5. The directory.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        auto err = TableCreateError::io(
            fmt::format("{}: {}", dir.string(), os_error_text(ec ? ec.value() : ENOTDIR)));
        err.os_code = ec ? ec.value() : ENOTDIR;
        throw err;
    }

    // Tile files made from stored bytes read those bytes (under the gate,
    // taken shared) while they are made: all of them before the gate is
    // taken below and before any file is replaced, so that a failure leaves
    // the table as it was. Written over in place, the stored files would
    // change under the reads: the tiles are then made whole in memory first.
    std::map<std::string, std::unique_ptr<AtomicFile>> streamed;
    for (auto& [name, made] : streaming) streamed[name] = made.get();
    for (auto* files : {&main_files, &array_files, &tile_files})
        for (DataFile& f : *files) {
            if (!f.produce || streamed.count(f.name)) continue;
            if (how == Replace::Atomic) streamed[f.name] = stream_file(dir / f.name, f);
            else make_whole(f);
        }
    // Files replaced by renames are all written and made durable beside
    // their targets before the first rename: a failure on the way (a full
    // disk, a file past the size limit) leaves the table as it was. Only a
    // new table's files, which nothing else names yet, are written in place.
    if (how == Replace::Atomic && !unsynced) {
        for (const auto* files : {&main_files, &array_files, &tile_files})
            for (const DataFile& f : *files)
                if (!streamed.count(f.name)) streamed[f.name] = prepare_file(dir / f.name, f.bytes, f.zero_length);
        streamed["table.dat"] = prepare_file(dir / "table.dat", dat, 0);
    }
    for (auto& [name, file] : streamed) finish_file(dir / name, *file);

    // 6. Readers of this process wait until every file is in place. The gate
    // is found by canonical path, so only now that the directory exists.
    const auto g = gate(dir);
    std::unique_lock hold(*g);

    // 7-10. Data files first, then table.dat, which points at them, then the
    // files of the earlier layout that no longer belong to the table.
    std::set<std::string> expected{"table.dat"};
    auto put_in_place = [&](const std::string& name, std::span<const std::uint8_t> bytes, std::uint64_t zero_length) {
        if (const auto it = streamed.find(name); it != streamed.end()) {
            try {
                it->second->commit();
            } catch (const Error& e) {
                auto err = TableCreateError::io(fmt::format("{}: {}", (dir / name).string(), e.message()));
                if (const auto* os = dynamic_cast<const OsError*>(&e)) err.os_code = os->code();
                throw err;
            }
        } else if (!unsynced || !write_file_unsynced(dir / name, bytes, zero_length)) {
            write_file(dir / name, bytes, how, zero_length);
        }
    };
    for (const auto* files : {&main_files, &array_files, &tile_files})
        for (const auto& f : *files) {
            put_in_place(f.name, f.bytes, f.zero_length);
            expected.insert(f.name);
        }
    put_in_place("table.dat", dat, 0);
    std::set<std::string> kept_seqs;
    for (const KeptDataManager& k : kept) kept_seqs.insert(std::to_string(k.blob.seq));
    // Another process that has the table open may hold the files of a data
    // manager or hypercube that no longer has rows: they stay until a
    // rewrite made with the table to ourselves.
    if (how == Replace::Atomic) remove_stale_files(dir, expected, kept_seqs);
    if (publish_laid_out) std::exchange(publish_laid_out, nullptr)->operator()(desc.columns.size(), blobs.size());

    // 11. A table.lock for other processes, created and padded by attaching
    // it; no lock stays held.
    std::error_code lec;
    if (fs::symlink_status(dir / "table.lock", lec).type() == fs::file_type::not_found) {
        try {
            auto lf = attach(dir, 5, LockMode::Auto, true);
            lf.reset();
        } catch (const Error&) {
            // Without a lock file the table still opens; locking reports it later.
        }
    }
}

}  // namespace

void create_table(const fs::path& dir, const TableDesc& desc, std::span<const std::vector<RecordValue>> values,
                  Replace how, Durability durability) {
    lay_out(dir, desc, values, {}, std::nullopt, 0, how, false, {}, durability);
}

void create_table_over(const fs::path& path, std::uint64_t rows, const std::function<void()>& write) {
    const fs::path dir = absolute_dir(path);
    std::error_code ec;
    if (!fs::exists(dir / "table.dat", ec)) {
        write();
        return;
    }
    // No other writer of this process comes in between (the record lock
    // lets them all in): its flush would go over the new table's files.
    const std::shared_ptr<WriterGate> writers_gate = writer_gate(dir);
    const std::unique_lock<WriterGate> writers(*writers_gate);
    WriteLock lock;
    std::optional<LockHold> hold;
    try {
        lock = attach_write_lock(dir, 5, LockMode::User, true);
        if (lock.file && !lock.file->no_lock() && !lock.hold) {
            hold = lock.file->acquire(true, 0);
            if (!hold) throw Error("the write lock was not granted");
        }
        // Its files would be written over under its readers, and a failure
        // part way would leave them a table that is neither.
        if (lock.file && lock.file->is_multi_used())
            throw Error("the table there is in use by another process and cannot be replaced");
    } catch (const Error& e) {
        throw create_error(dir, e);
    }
    std::optional<TableCreateError> unpublished;
    const std::function<void(std::size_t, std::size_t)> publish = [&](std::size_t columns, std::size_t dms) {
        if (!lock.file) return;
        SyncChange change;
        change.rows = rows;
        change.columns = static_cast<std::int32_t>(std::min<std::size_t>(columns, INT32_MAX));
        change.data_managers = dms;
        for (std::size_t i = 0; i < dms; ++i) change.changed.push_back(i);
        change.table_changed = true;
        try {
            lock.file->put_info(next_sync_record(lock.file->get_info(), change));
        } catch (const Error& e) {
            unpublished = create_error(dir, e);
        }
    };
    publish_laid_out = &publish;
    try {
        write();
    } catch (...) {
        publish_laid_out = nullptr;
        throw;
    }
    publish_laid_out = nullptr;
    if (unpublished) throw *unpublished;
    try {
        if (hold) hold->release();
    } catch (const Error& e) {
        throw create_error(dir, e);
    }
}

void create_table_for_growth(const fs::path& dir, const TableDesc& desc, Replace how) {
    const std::vector<std::vector<RecordValue>> none(desc.columns.size());
    lay_out(dir, desc, none, {}, std::nullopt, 0, how, true);
}

void relayout_table(const fs::path& dir, const TableDesc& desc, std::span<const std::vector<RecordValue>> values,
                    std::span<const KeptDataManager> kept, std::uint64_t row_count, std::uint32_t first_seq,
                    Replace how, std::span<const CellRows* const> cells) {
    lay_out(dir, desc, values, kept, row_count, first_seq, how, false, cells);
}

void create_table(const fs::path& dir, const TableDesc& desc, std::span<const std::vector<RecordValue>> values,
                  std::span<const CellRows* const> cells, std::uint64_t row_count, Replace how) {
    lay_out(dir, desc, values, {}, row_count, 0, how, false, cells);
}

std::vector<DmBlob> dm_blobs_of(const TableDat& dat) {
    std::vector<DmBlob> out;
    out.reserve(dat.column_set.data_managers.size());
    for (const DataManager& dm : dat.column_set.data_managers) {
        DmBlob b{dm.type_name, {}, dm.seq};
        if (const auto* ssm = dm.blob.ssm()) b.blob = columnset::write_standard_stman(*ssm);
        else if (const auto* raw = dm.blob.raw()) b.blob = *raw;
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<std::uint32_t> column_seqs_of(const TableDat& dat) {
    std::vector<std::uint32_t> out;
    out.reserve(dat.column_set.columns.size());
    for (const ColumnInfo& c : dat.column_set.columns) out.push_back(c.seq);
    return out;
}

std::vector<const ColumnDesc*> dm_column_descs(const TableDesc& desc, std::span<const std::size_t> positions) {
    std::vector<const ColumnDesc*> out;
    out.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= desc.columns.size())
            throw TableCreateError::io(
                fmt::format("internal fault: column position {} outside a description of {} columns", p,
                            desc.columns.size()));
        out.push_back(&desc.columns[p]);
    }
    return out;
}

}  // namespace table
}  // namespace vornakel
