#include "core/table/shared_table.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/console.hpp"
#include "core/base/text.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/file.hpp"
#include "core/storage/json.hpp"
#include "core/storage/scratch.hpp"
#include "core/table/column_block.hpp"
#include "core/table/create.hpp"
#include "core/table/indirect_fill.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/release_later.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/string_fill.hpp"

namespace vornakel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

SharedTableError SharedTableError::row_out_of_range(std::uint64_t row, std::uint64_t rows) {
    return {Kind::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", row, rows)};
}

SharedTableError SharedTableError::range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t rows) {
    return {Kind::RangeOutOfRange, fmt::format("row range {}..{} is outside the table ({} rows)", start, end, rows)};
}

SharedTableError SharedTableError::reload(const fs::path& dir) {
    return {Kind::Reload, fmt::format("{}: table changed on disk and could not be reloaded", lossy_utf8(dir.native()))};
}

SharedTableError SharedTableError::permanent_lock(const fs::path& dir) {
    return {Kind::PermanentLock,
            fmt::format("Permanent lock on table {} could not be acquired", lossy_utf8(dir.native()))};
}

SharedTableError SharedTableError::changed(std::string_view column) {
    return {Kind::Changed, fmt::format("column {} or the row count changed while it was read", column)};
}

SharedTableError SharedTableError::no_such_column(std::string_view column) {
    return {Kind::NoSuchColumn, fmt::format("no such column: {}", column)};
}

const WaitHook& no_wait_hook() noexcept {
    static const WaitHook hook;
    return hook;
}

// ---------------------------------------------------------------- registry

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, SharedTablePtr> entries;
};

Registry& registry();

// A child forked while another thread held the registry's or a table's
// mutex (a flush holds its table's for as long as it writes) would wait for
// it forever, and the state such a thread was changing is half changed in
// the child. A state whose mutex was free at the fork is whole: it stays
// entered, so that a table the child opens again shares the edits of the
// handle it inherited, as two handles of one process do. One that was held
// leaves the registry (a table the child opens is read anew from the disk)
// and is never let go: dropping it could flush or close what that thread
// was changing. A registry that was being changed is left for an empty one.
void renew_registry_in_child() noexcept {
    Registry& r = registry();
    const bool whole = r.mutex.try_lock();
    new (&r.mutex) std::mutex;
    if (!whole) {
        new (&r.entries) std::unordered_map<std::string, SharedTablePtr>();
        return;
    }
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        if (!it->second || it->second->free_at_fork()) {
            ++it;
            continue;
        }
        try {
            new SharedTablePtr(std::move(it->second));  // never freed, as said above
        } catch (const std::bad_alloc&) {
            return;  // kept entered: the child's uses of it are refused (ForkSafeMutex)
        }
        it = r.entries.erase(it);
    }
}

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry();  // lives for the process, past every handle
        ::pthread_atfork(nullptr, nullptr, renew_registry_in_child);
        return made;
    }();
    return *r;
}

FileDescriptor open_dir_fd(const fs::path& dir) { return open_file(dir, O_RDONLY | O_DIRECTORY); }

// Whether the open directory is still the one at `dir`.
bool same_directory(const FileDescriptor& fd, const fs::path& dir) {
    if (!fd) return true;
    struct stat a{}, b{};
    if (::fstat(fd.get(), &a) != 0 || ::stat(dir.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An edit buffer over `table` with the writer's lock options.
WritableTable edit_buffer_for(const fs::path& dir, const Table& table, const LockOptions& options) {
    WritableTable edit = WritableTable::create_with_lock(dir, SharedTableDesc(table.shared_desc()), options,
                                                          &table.table_dat(), table.nrows());
    edit.set_loaded_nrow(table.nrows());
    return edit;
}

constexpr LockOptions nolock_options() noexcept { return {5, 0, LockMode::NoLock, false}; }

}  // namespace

SharedTablePtr SharedTable::enter_if_absent(const std::string& key, const fs::path& dir, SharedTablePtr table) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    SharedTablePtr& slot = r.entries[key];
    if (slot && slot->still_at(dir)) return slot;
    slot = table;
    table->key_ = key;
    return table;
}

bool SharedTable::still_at(const fs::path& dir) {
    std::lock_guard s(mutex);
    return same_directory(data.dir_fd, dir);
}

const TablePtr& WriteData::current_snapshot() const {
    if (snapshot_stale || !snapshot) {
        // The old one goes only once the new one stands: an error leaves it.
        TablePtr fresh = Table::open_with_lock(dir, false, nolock_options());
        snapshot = std::move(fresh);
        snapshot_stale = false;
    }
    return snapshot;
}

WriteData::~WriteData() {
    if (scratch) remove_scratch_dir(*scratch);
}

std::string SharedTable::registry_key(const fs::path& dir) {
    const fs::path abs = absolute_dir(dir);
    char resolved[PATH_MAX];
    if (::realpath(abs.c_str(), resolved)) return resolved;
    return lexical_normalize(abs.native());
}

namespace {

// Most processes that read tables or put boxes into images open no table
// for writing: they have no edits to flush, and no path to resolve.
bool nothing_registered() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.empty();
}

}  // namespace

SharedTablePtr SharedTable::find(const fs::path& dir) {
    if (nothing_registered()) return nullptr;
    return find(registry_key(dir), dir);
}

void SharedTable::flush_edits_at(const fs::path& dir) {
    if (const SharedTablePtr t = find(dir)) t->flush();
}

void SharedTable::flush_edits_read_through(const fs::path& dir) {
    if (nothing_registered()) return;
    fs::path at = dir;
    // Reference tables chain no deeper than an open follows them.
    for (int depth = 0; depth < 64; ++depth) {
        flush_edits_at(at);
        std::vector<std::uint8_t> bytes;
        try {
            bytes = read_whole_file(at / "table.dat");
            if (table_dat_type(bytes) != "RefTable") return;
            const TableDat dat = parse_table_dat(bytes);
            if (!dat.ref) return;
            at = resolve_subtable(dat.ref->source, at.string());
        } catch (const Error&) {
            return;  // the statement's own open reports what is wrong
        }
    }
}

void SharedTable::flush_edits_within(const fs::path& dir) {
    if (nothing_registered()) return;
    const std::string key = registry_key(dir);
    std::vector<std::pair<SharedTablePtr, fs::path>> inside;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [k, t] : r.entries)
            if (k == key || (k.size() > key.size() && k.starts_with(key) && (key.ends_with('/') || k[key.size()] == '/')))
                inside.emplace_back(t, k);
    }
    // Flushed outside the registry mutex, each only while still the table
    // at its path.
    for (const auto& [t, path] : inside)
        if (t->still_at(path)) t->flush();
}

SharedTablePtr SharedTable::find(const std::string& key, const fs::path& dir) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return nullptr;
    if (it->second->still_at(dir)) return it->second;
    // The directory was replaced on disk: its old state is unreachable by
    // name from now on (handles that hold it keep it).
    r.entries.erase(it);
    return nullptr;
}

void SharedTable::enter(const fs::path& dir, SharedTablePtr table) {
    const std::string key = registry_key(dir);
    SharedTablePtr old;
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        SharedTablePtr& slot = r.entries[key];
        old = std::move(slot);
        slot = std::move(table);
        if (slot) slot->key_ = key;
    }
    // `old` goes outside the registry mutex.
}

void SharedTable::forget(const fs::path& dir, const SharedTable* table) {
    const std::string key = registry_key(dir);
    SharedTablePtr old;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it != r.entries.end() && it->second.get() == table) {
        old = std::move(it->second);
        r.entries.erase(it);
    }
}

void SharedTable::let_go(SharedTablePtr mine) noexcept {
    if (!mine) return;
    SharedTablePtr old;
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // The key it was entered under: resolving the directory's path
        // again would cost a lookup of each of its components.
        auto it = r.entries.find(mine->key_);
        if (it == r.entries.end() || it->second != mine)
            it = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.second == mine; });
        // Copies are made under this mutex (find) or from a holder's own: a
        // count of two, the registry's and ours, means nobody else can reach
        // the table any more.
        if (it != r.entries.end() && it->second.use_count() == 2 && mine->handles_.load() == 0) {
            old = std::move(it->second);
            r.entries.erase(it);
        }
    } catch (const std::exception&) {
        // Out of memory for the key: the table stays registered, as before.
    }
    // Both references go outside the registry mutex.
    old.reset();
    mine.reset();
    // The blocks of its puts went with the last flush; the maps they leave
    // for later puts would keep their size resident in a program that is
    // done with the table.
    release_spare_block_maps();
}

LockOptions SharedTable::snapshot_options(const LockOptions& options) {
    // The snapshot lives as long as the shared table: with automatic locking
    // it would keep a read lock that no inspection ever gives up, and every
    // writer in another process would wait for it. It waits for a writer
    // elsewhere to finish, as a user-locked open does, and keeps nothing.
    LockOptions o = options;
    if (o.mode == LockMode::Auto || o.mode == LockMode::Default) o.mode = LockMode::User;
    if (o.mode == LockMode::AutoNoRead) o.mode = LockMode::UserNoRead;
    return o;
}

SharedTablePtr SharedTable::load(const fs::path& dir, const LockOptions& options, bool refuse_reference) {
    auto t = std::make_shared<SharedTable>();
    WriteData& d = t->data;
    d.dir = absolute_dir(dir);
    d.set_snapshot(Table::open_with_lock(dir, false, snapshot_options(options)));
    if (refuse_reference && d.snapshot->view()) return nullptr;
    d.edit.emplace(edit_buffer_for(d.dir, *d.snapshot, options));
    d.seen = d.snapshot->sync_at_open();
    d.dir_fd = open_dir_fd(d.dir);
    d.edit->note_home();
    return t;
}

SharedTablePtr SharedTable::create(const fs::path& dir, TableDesc desc, const LockOptions& options,
                                   std::uint64_t rows) {
    // Refused before the directory or its lock file is made.
    check_fixed_shapes(desc);
    auto t = std::make_shared<SharedTable>();
    WriteData& d = t->data;
    d.dir = absolute_dir(dir);
    // A directory without a table or a lock file yet: nobody holds its
    // files open, and no sync record names rows of an earlier table.
    const auto absent = [&](const char* name) {
        struct stat st {};
        return ::lstat((d.dir / name).c_str(), &st) != 0 && errno == ENOENT;
    };
    const bool fresh = absent("table.dat") && absent("table.lock");
    // A new table is made without a single fsync: every fsync costs a
    // device flush, and the first flush (or close) makes all of its files
    // and the directory durable in one pass. It is in the page cache, and so
    // there for every process, at once; a crash before that flush may leave
    // it unusable. A table made over an earlier one keeps the durable
    // replacement, so that a crash leaves one of the two.
    std::optional<DeferredSyncs> deferred;
    if (fresh) deferred.emplace();
    d.edit.emplace(WritableTable::create_with_lock(dir, std::move(desc), options));
    if (rows > 0 && fresh) {
        // The table of no rows and its growth to `rows` under one write
        // lock.
        const bool took = !d.edit->holds_write_lock();
        if (took) d.edit->lock(true, 0);
        try {
            try {
                table::create_table_for_growth(d.dir, d.edit->desc);
            } catch (const TableCreateError& e) {
                throw WriteTableError::create(e);
            }
            d.edit->nrow += rows;
            d.edit->flush();
        } catch (...) {
            if (took) {
                try {
                    d.edit->unlock();
                } catch (const Error&) {
                }
            }
            throw;
        }
        if (took) d.edit->unlock();
    } else {
        d.edit->flush();
        if (rows > 0) {
            d.edit->nrow += rows;
            d.edit->flush();
        }
    }
    if (deferred) {
        deferred.reset();
        d.edit->note_unsynced_creation();
        // Unflushed until that pass: close, flush and exit all run it.
        d.mark_dirty();
    }
    d.set_snapshot(Table::open_with_lock(dir, false, snapshot_options(options)));
    d.seen = d.snapshot->sync_at_open();
    d.dir_fd = open_dir_fd(d.dir);
    d.edit->note_home();
    enter(dir, t);
    return t;
}

SharedTablePtr SharedTable::open(const fs::path& dir, const LockOptions& options, bool refuse_reference) {
    const std::string key = registry_key(dir);
    SharedTablePtr t = find(key, dir);
    if (!t) {
        SharedTablePtr loaded = load(dir, options, refuse_reference);
        if (!loaded) return nullptr;
        // Two threads opening the directory at once end with one shared table.
        return enter_if_absent(key, dir, std::move(loaded));
    }
    // Another process may have changed the table since this state was
    // read (its sync record says so); a state with pending edits follows
    // the rows when it takes the lock.
    bool reload = false;
    {
        std::lock_guard lock(t->mutex);
        if (!t->data.dirty && t->data.edit) {
            const auto now = lock_sync_record(dir);
            reload = now && now != t->data.seen;
        }
    }
    if (reload && !t->refresh(options, true)) throw SharedTableError::reload(dir);
    if (options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait) {
        std::lock_guard lock(t->mutex);
        try {
            if (t->data.edit) t->data.edit->lock(true, options.mode == LockMode::Permanent ? 1 : 0);
        } catch (const Error&) {
            throw SharedTableError::permanent_lock(dir);
        }
    }
    return t;
}

// ---------------------------------------------------------------- flush

void SharedTable::flush_always_locked() {
    const std::uint64_t rewrites = data.edit ? data.edit->rewrites : 0;
    auto written = [&] {
        data.snapshot_stale = true;
        // A rewrite may have renamed new files over the ones the snapshot
        // maps: those go now, not whenever the table is read next.
        if (data.edit && data.edit->rewrites != rewrites) release_later(data.snapshot);
        data.dirty = false;
        if (!data.edit) return;
        // The flush found the table as this state saw it, and what it wrote
        // is what this state shows now; any other record means another
        // process changed the table first, and it is read again.
        const auto& found = data.edit->sync_found_by_flush();
        if (data.edit->lock_file && found != data.seen) {
            TablePtr old;
            if (reload_locked(old)) {
                release_later(old);
            }
        } else if (data.edit->last_sync()) {
            data.seen = data.edit->last_sync();
        }
        // Nothing is pending: the write lock an edit took goes back (kept
        // for the next try when it cannot be given up now).
        if (data.edit_lock) {
            try {
                if (data.edit->holds_write_lock()) data.edit->unlock();
                data.edit_lock = false;
            } catch (const Error&) {
            }
        }
    };
    // A flush that failed keeps its edits pending, but not the write lock an
    // edit took: held on, it would keep every other process waiting on a
    // write that may never succeed. The next edit takes it again; edits of
    // stored rows that another process's row changes may have moved by then
    // are refused at the next flush, never written to another row.
    auto failed = [&] {
        data.snapshot_stale = true;
        if (!data.edit_lock || !data.edit) return;
        try {
            if (data.edit->holds_write_lock()) data.edit->unlock();
            data.edit_lock = false;
        } catch (const Error&) {
        }
    };
    try {
        if (data.edit) data.edit->flush();
    } catch (const WriteTableError& e) {
        // Everything was written but the edits of rows another process
        // removed, which are gone from the buffer: it is clean.
        if (e.kind() == WriteTableErrorKind::RowsGone) written();
        // Any other failure may still have written some data managers; its
        // edits stay pending (and the table dirty) for the next flush.
        else failed();
        throw;
    } catch (...) {
        failed();
        throw;
    }
    written();
}

void SharedTable::flush_locked() {
    if (data.dirty) flush_always_locked();
    else release_idle_edit_lock_locked();
}

void SharedTable::release_idle_edit_lock_locked() noexcept {
    if (data.dirty || !data.edit_lock || !data.edit || data.edits_under_way > 0) return;
    try {
        if (data.edit->holds_write_lock()) data.edit->unlock();
        data.edit_lock = false;
    } catch (...) {
    }
}

void SharedTable::flush(const WaitHook& hook) {
    // The flush takes table.lock's write lock: never with the caller's lock.
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        flush_locked();
    });
}

void SharedTable::flush_own_edits(const WaitHook& hook) {
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        if (data.edited_only_here()) flush_locked();
    });
}

bool SharedTable::put_block(const ColumnAt& at, std::uint64_t start, std::uint64_t n, DataType type,
                            std::span<const std::uint32_t> shape, bool array, const void* bytes, WriteTo to,
                            const WaitHook& hook) {
    prepare_edit(hook);
    // Writes into the files and spills wait for record locks: never with the
    // caller's lock.
    bool taken = false;
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        arrived_locked();
        if (!data.edit) return;
        taken = put_block_locked(write_position(*data.edit, at, to), start, n, type, shape, array, bytes);
    });
    return taken;
}

bool SharedTable::put_block_locked(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                                   std::span<const std::uint32_t> shape, bool array, const void* bytes) {
    if (data.edit->creation_unsynced() && data.edit->put_fresh(column, start, n, type, shape, array, bytes)) {
        // The files changed under the snapshot: it is read again when next read.
        data.snapshot_stale = true;
        data.mark_dirty();
        return true;
    }
    // Cells of rows added since the last flush go to their place past
    // the rows the snapshot holds: it stays as it is.
    // Cells of a whole column added since go into the buckets the flush
    // adds, where no reader looks yet.
    if (data.edit->put_new_rows(column, start, n, type, shape, array, bytes) ||
        data.edit->put_added(column, start, n, type, shape, array, bytes)) {
        data.mark_dirty();
        return true;
    }
    if (!data.edit->put_block(column, start, n, type, shape, array, bytes)) return false;
    data.mark_dirty();
    spill_locked();
    return true;
}

void SharedTable::change_cells(const ColumnAt& at, std::uint64_t start, std::uint64_t count, const CellChange& change,
                               const WaitHook& hook) {
    edit(
        [&](WritableTable& e) {
            const std::size_t column = write_position(e, at, WriteTo::AsFound);
            std::vector<std::pair<std::uint64_t, RecordValue>> cells;
            cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, e.nrow)));
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto row = checked_add(start, i);
                if (!row || *row >= e.nrow) throw WriteTableError::row_out_of_range(row.value_or(UINT64_MAX), e.nrow);
                // A cell the storage cannot give is an error, not a cell of
                // zeros: storing one would wipe the elements outside the
                // slice and report success.
                e.settle_placed_in(column, *row, *row + 1);
                RecordValue was = merged_cell(column, *row);
                RecordValue cell = change(e.desc->columns[column], *row, &was);
                e.check_flushable(PlannedEdit::cell(column, *row, cell));
                cells.emplace_back(*row, std::move(cell));
            }
            for (auto& [row, cell] : cells) e.putcell(column, row, std::move(cell));
        },
        hook);
}

bool SharedTable::read_block_locked(std::size_t column, std::uint64_t start, std::uint64_t n,
                                    std::span<std::uint8_t> out) {
    const WritableTable& e = *data.edit;
    if (n == 0 || column >= e.desc->columns.size() || start >= e.nrow || n > e.nrow - start || out.size() % n != 0)
        return false;
    if (const ColumnBlock* b = block_at(column, start)) {
        if (b->end() < start + n || b->cell_bytes() != out.size() / n) return false;
        std::memcpy(out.data(), b->row_bytes(start), out.size());
        return true;
    }
    const ColumnDesc& cd = e.desc->columns[column];
    if (!cd.kind.is_array() || !raw_element(cd.data_type)) return false;
    const auto dc = disk_column_locked(column);
    if (!dc || !snapshot_serves(column, *dc, start, start + n)) return false;
    const TablePtr& stored = data.current_snapshot();
    if (!stored->raw_column_supported(*dc)) return false;
    return !fill_raw_strided(stored, *dc, start, n, 1, out, false);
}

SharedTable::BlockChange SharedTable::change_block(const ColumnAt& at, std::uint64_t start, std::uint64_t n,
                                                   DataType type, std::span<const std::uint32_t> shape,
                                                   std::span<std::uint8_t> bytes,
                                                   const std::function<void(std::span<std::uint8_t>)>& change,
                                                   const WaitHook& hook) {
    prepare_edit(hook);
    BlockChange done = BlockChange::Unread;
    // As put_block: the read, the change and the store with the caller's
    // lock released.
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        struct Idle {
            SharedTable& t;
            explicit Idle(SharedTable& s) : t(s) { t.arrived_locked(); }
            ~Idle() { t.release_idle_edit_lock_locked(); }
        } idle{*this};
        if (!data.edit) return;
        const std::size_t column = write_position(*data.edit, at, WriteTo::AsFound);
        if (!read_block_locked(column, start, n, bytes)) return;
        change(bytes);
        done = put_block_locked(column, start, n, type, shape, true, bytes.data()) ? BlockChange::Put
                                                                                   : BlockChange::Refused;
    });
    return done;
}

void SharedTable::spill_locked() {
    // Past the bound the pending edits go to the files, as a cache is
    // written out, so that a loop of puts runs in bounded memory.
    if (data.edit && data.dirty && data.edit->pending_bytes() > write_buffer_bound()) flush_always_locked();
}

void SharedTable::settle(bool may_wait, bool drop_scratch) noexcept {
    // A forked child: the edits are the parent's to write (WriteData::owner),
    // and a parent thread may have held the mutex at the fork.
    if (data.owner != ::getpid()) return;
    std::string failure;
    try {
        std::unique_lock lock(mutex, std::defer_lock);
        if (may_wait)
            lock.lock();
        else if (!lock.try_lock())
            failure = "another thread holds the table";
        if (lock.owns_lock()) {
            if (data.scratch) {
                lock.unlock();
                if (drop_scratch) forget(data.dir, this);
                return;
            }
            if (!data.dirty) return;
            try {
                flush_locked();
                return;
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // Nobody is left to retry: a second attempt, at exit, would only
            // report the same failure again.
            data.dirty = false;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    write_stderr(fmt::format("vornakel: warning: pending edits of table {} were not written: {}\n",
                             lossy_utf8(data.dir.native()), failure));
    forget(data.dir, this);
}

void SharedTable::flush_unattended(bool may_wait) noexcept { settle(may_wait, false); }

void SharedTable::give_up_edits() noexcept {
    {
        std::lock_guard lock(mutex);
        data.dirty = false;
    }
    try {
        forget(data.dir, this);
    } catch (const std::exception&) {
        // Out of memory for the key: the entry stays, clean.
    }
}

void SharedTable::last_handle_gone(bool may_wait) noexcept { settle(may_wait, true); }

void SharedTable::flush_all_unattended() noexcept {
    std::vector<SharedTablePtr> all;
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        all.reserve(r.entries.size());
        for (const auto& [key, table] : r.entries)
            if (table) all.push_back(table);
    } catch (const std::exception&) {
        // Out of memory for the list: what fitted is still flushed.
    }
    for (const SharedTablePtr& t : all) t->flush_unattended(true);
}

bool SharedTable::refresh(const LockOptions& options, bool only_clean) {
    TablePtr table;
    std::optional<WritableTable> edit;
    if (!read_afresh(data.dir, table, edit)) return false;
    // The old snapshot and edit buffer go after the mutex.
    std::optional<WritableTable> old_edit;
    TablePtr old_snapshot;
    {
        std::lock_guard lock(mutex);
        // Edits another thread made meanwhile are not dropped.
        if (only_clean && data.dirty) return true;
        if (!reinstall_locked(std::move(table), std::move(edit), options, old_snapshot, old_edit)) return false;
    }
    release_later(old_snapshot);
    return true;
}

bool SharedTable::refresh_held(const LockOptions& options) {
    TablePtr table;
    std::optional<WritableTable> edit;
    if (!read_afresh(data.dir, table, edit)) return false;
    std::optional<WritableTable> old_edit;
    TablePtr old_snapshot;
    if (!reinstall_locked(std::move(table), std::move(edit), options, old_snapshot, old_edit)) return false;
    release_later(old_snapshot);
    return true;
}

bool SharedTable::reinstall_locked(TablePtr table, std::optional<WritableTable> edit, const LockOptions& options,
                                   TablePtr& old_snapshot, std::optional<WritableTable>& old_edit) {
    // The reopened table serves every stored cell; nothing is copied into
    // the edit buffer. The lock file and the locks held on it carry over:
    // letting go of them here would hand a permanent lock to another
    // process.
    if (!data.edit) {
        try {
            edit.emplace(edit_buffer_for(data.dir, *table, options));
        } catch (const std::exception&) {
            return false;
        }
    }
    install_locked(std::move(table), std::move(*edit), old_snapshot, old_edit);
    data.dir_fd = open_dir_fd(data.dir);
    return true;
}

bool SharedTable::follow_cells_written(const TableSyncData& found, const TableSyncData& written) {
    std::lock_guard lock(mutex);
    return follow_cells_written_held(found, written);
}

bool SharedTable::follow_cells_written_held(const TableSyncData& found, const TableSyncData& written) {
    if (data.dirty || !data.edit || !data.seen || *data.seen != found) return false;
    if (written == found) return true;
    data.seen = written;
    data.snapshot_stale = true;
    return true;
}

bool SharedTable::read_afresh(const std::filesystem::path& dir, TablePtr& table, std::optional<WritableTable>& edit) {
    try {
        table = Table::open(dir);
        edit.emplace(WritableTable::create(dir, SharedTableDesc(table->shared_desc())));
        edit->set_loaded_nrow(table->nrows());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SharedTable::install_locked(TablePtr table, WritableTable edit, TablePtr& old_snapshot,
                                 std::optional<WritableTable>& old_edit) {
    if (data.edit) edit.adopt_lock(*data.edit);
    old_snapshot = std::exchange(data.snapshot, std::move(table));
    data.snapshot_stale = false;
    old_edit = std::exchange(data.edit, std::move(edit));
    data.dirty = false;
    data.seen = data.snapshot->sync_at_open();
    data.edit->note_home();
}

bool SharedTable::reload_locked(TablePtr& old) {
    TablePtr table;
    std::optional<WritableTable> edit;
    if (!read_afresh(data.dir, table, edit)) return false;
    std::optional<WritableTable> old_edit;
    install_locked(std::move(table), std::move(*edit), old, old_edit);
    return true;
}

bool SharedTable::follow_record_locked(TablePtr& old) {
    if (!data.edit) return false;
    std::optional<TableSyncData> now;
    try {
        now = data.edit->lock_file ? data.edit->lock_file->get_info() : lock_sync_record(data.dir);
    } catch (const Error&) {
        return false;
    }
    if (!now || now == data.seen) return false;
    if (data.dirty) {
        // The edit buffer follows the rows itself (and refuses edits that
        // might now name other rows); the stored table shows through a
        // fresh snapshot. The record stays unseen: once the edits are
        // written, the whole state is read again.
        data.snapshot_stale = true;
        return false;
    }
    return reload_locked(old);
}

void SharedTable::hand_over_locked() {
    std::exception_ptr failure;
    try {
        flush_locked();
    } catch (...) {
        failure = std::current_exception();
    }
    if (data.edit_lock) {
        data.edit_lock = false;
        try {
            if (data.edit && data.edit->holds_write_lock()) data.edit->unlock();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void SharedTable::prepare_edit(const WaitHook& hook) {
    // 0: nothing to do; 1: take the write lock; 2: see whether another
    // process waits for the one an edit took.
    const int step = with_lock(mutex, hook, [&]() -> int {
        const int s = [&]() -> int {
            if (!data.edit) return 0;
            WritableTable& e = *data.edit;
            if (!e.lock_file || e.lock_file->no_lock()) return 0;
            const LockMode mode = e.lock_options.mode;
            if (mode == LockMode::User || mode == LockMode::UserNoRead) {
                // A table this process made and has not flushed since holds
                // rows nobody else has seen.
                if (!e.holds_write_lock() && !e.creation_unsynced()) throw WriteTableError::not_locked(data.dir);
                return 0;
            }
            if (mode != LockMode::Auto) return 0;
            if (!e.holds_write_lock()) return 1;
            return data.edit_lock ? 2 : 0;
        }();
        ++data.edits_under_way;
        return s;
    });
    if (step == 0) return;
    try {
        take_edit_lock(hook);
    } catch (...) {
        try {
            hook.run_released([&] {
                std::lock_guard guard(mutex);
                arrived_locked();
            });
        } catch (...) {
        }
        throw;
    }
}

void SharedTable::take_edit_lock(const WaitHook& hook) {
    TablePtr old;  // released after the mutex
    hook.run_released([&] {
        std::lock_guard guard(mutex);
        if (!data.edit) return;
        if (data.edit->holds_write_lock()) {
            if (!data.edit_lock || !data.edit->lock_file->inspect_requests()) return;
            hand_over_locked();
            // The process that asked comes first: it leaves the request
            // list once it has the lock.
            for (int i = 0; i < 1000; ++i) {
                try {
                    if (data.edit->lock_file->request_count() == 0) break;
                } catch (const Error&) {
                    break;
                }
                ::usleep(1000);
            }
        }
        if (data.edit->holds_write_lock()) return;
        data.edit->lock(true, 0);
        data.edit_lock = true;
        follow_record_locked(old);
    });
}

// ---------------------------------------------------------------- reads

std::optional<std::size_t> SharedTable::disk_column_locked(std::size_t column) const {
    if (!data.edit || column >= data.edit->desc->columns.size()) return std::nullopt;
    const auto name = data.edit->disk_name(column);
    if (!name) return std::nullopt;
    const DataType type = data.edit->desc->columns[column].data_type;
    const auto& cols = data.current_snapshot()->desc().columns;
    auto matches = [&](std::size_t i) { return cols[i].name == *name && cols[i].data_type == type; };
    if (column < cols.size() && matches(column)) return column;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (matches(i)) return i;
    return std::nullopt;
}

std::uint64_t SharedTable::row_count(const WaitHook& hook) {
    return with_lock(mutex, hook, [&]() -> std::uint64_t {
        const WritableTable& e = *data.edit;
        return e.desc->columns.empty() ? 0 : e.nrow;
    });
}

TableLayout SharedTable::layout(const WaitHook& hook) {
    return with_lock(mutex, hook, [&] {
        const WritableTable& e = *data.edit;
        return TableLayout{e.desc, e.desc->columns.empty() ? 0 : e.nrow};
    });
}

std::size_t SharedTable::column_locked(ColumnRef column) const {
    if (!column.found) return column.index;
    const ColumnAt& at = *column.found;
    const WritableTable& e = *data.edit;
    if (e.nrow == at.layout.rows && e.desc.same_as(at.layout.desc)) return at.index;
    // A new description may still hold the column as found (a keyword
    // changed, another column went after it): its cells read the same way.
    const auto& cols = e.desc->columns;
    const ColumnDesc& was = at.desc();
    if (e.nrow != at.layout.rows || at.index >= cols.size() || !same_cells(cols[at.index], was))
        throw SharedTableError::changed(was.name);
    return at.index;
}

bool same_cells(const ColumnDesc& a, const ColumnDesc& b) noexcept {
    return a.name == b.name && a.data_type == b.data_type && a.kind == b.kind && a.ndim == b.ndim &&
           a.shape == b.shape && a.option == b.option;
}

std::size_t write_position(const WritableTable& edit, const ColumnAt& column, WriteTo to) {
    if (edit.desc.same_as(column.layout.desc)) return column.index;
    if (to == WriteTo::AsFound) throw SharedTableError::changed(column.desc().name);
    const std::string& name = column.desc().name;
    const ColumnDesc* c = edit.desc->column(name);
    if (!c) throw SharedTableError::no_such_column(name);
    return static_cast<std::size_t>(c - edit.desc->columns.data());
}

std::optional<std::size_t> SharedTable::column_index(std::string_view name, const WaitHook& hook) {
    return with_lock(mutex, hook, [&]() -> std::optional<std::size_t> {
        const auto& cols = data.edit->desc->columns;
        for (std::size_t i = 0; i < cols.size(); ++i)
            if (cols[i].name == name) return i;
        return std::nullopt;
    });
}

TableDesc SharedTable::desc(const WaitHook& hook) {
    return with_lock(mutex, hook, [&] { return data.edit->desc; });
}

std::optional<ColumnDesc> SharedTable::column_desc(std::size_t column, const WaitHook& hook) {
    return with_lock(mutex, hook, [&]() -> std::optional<ColumnDesc> {
        const auto& cols = data.edit->desc->columns;
        if (column >= cols.size()) return std::nullopt;
        return cols[column];
    });
}

std::uint64_t SharedTable::column_length(std::size_t column, const WaitHook& hook) {
    return with_lock(mutex, hook, [&]() -> std::uint64_t {
        return column < data.edit->desc->columns.size() ? data.edit->nrow : 0;
    });
}

TablePtr SharedTable::snapshot(const WaitHook& hook) {
    return with_lock(mutex, hook, [&] { return data.current_snapshot(); });
}

SharedTable::Held SharedTable::hold(bool flush_first) {
    std::unique_lock lock(mutex);
    if (flush_first) flush_locked();
    TablePtr table = data.current_snapshot();
    if (!table) throw Error(fmt::format("{}: the table cannot be read", lossy_utf8(data.dir.native())));
    return {std::move(lock), std::move(table)};
}

void SharedTable::adopt_scratch(const fs::path& dir) {
    std::lock_guard lock(mutex);
    data.scratch = dir;
}

bool SharedTable::owns_scratch(const WaitHook& hook) {
    return with_lock(mutex, hook, [&] { return data.scratch.has_value(); });
}

namespace {

const PendingColumn* pending_of(const WriteData& d, std::size_t column) {
    return column < d.edit->pending.size() ? &d.edit->pending[column] : nullptr;
}

}  // namespace

std::vector<RecordValue> SharedTable::merged_range(std::size_t column, std::uint64_t start, std::uint64_t end) const {
    const WriteData& d = data;
    if (d.edit->rows_dropped()) {
        // Once rows were removed, the snapshot's numbering no longer matches
        // the edit buffer's: the column is read as the buffer sees it.
        std::vector<RecordValue> all = d.edit->column_as_seen(column, d.edit->nrow);
        return {std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end))};
    }
    const TablePtr& stored = d.current_snapshot();
    const std::uint64_t disk_rows = stored->nrows();
    const auto dc = disk_column_locked(column);
    const PendingColumn* pending = pending_of(d, column);
    std::vector<RecordValue> out;
    const std::uint64_t disk_end = std::min(end, disk_rows);
    if (dc && start < disk_end) out = stored->getcol(*dc, start, disk_end - start);
    std::uint64_t row = start + out.size();
    if (row < end) {
        const RecordValue fallback = added_row_value(stored.get(), dc, d.edit->desc->columns[column]);
        for (; row < end; ++row) {
            const BufferedCell* cell = nullptr;
            if (pending)
                if (auto it = pending->find(row); it != pending->end()) cell = &it->second;
            out.push_back(cell ? cell->value : fallback);
        }
    }
    if (pending)
        for (auto it = pending->lower_bound(start); it != pending->end() && it->first < end; ++it)
            if (it->second.modified) out[it->first - start] = it->second.value;
    if (const ColumnBlocks* blocks = d.edit->blocks_of(column)) {
        auto it = blocks->upper_bound(start);
        if (it != blocks->begin()) --it;
        for (; it != blocks->end() && it->second.start < end; ++it)
            for (std::uint64_t r = std::max(start, it->second.start); r < std::min(end, it->second.end()); ++r)
                out[r - start] = it->second.cell(r);
    }
    return out;
}

const ColumnBlock* SharedTable::block_at(std::size_t column, std::uint64_t row) const {
    const ColumnBlocks* blocks = data.edit->blocks_of(column);
    if (!blocks || blocks->empty()) return nullptr;
    auto it = blocks->upper_bound(row);
    if (it == blocks->begin()) return nullptr;
    --it;
    return it->second.end() > row ? &it->second : nullptr;
}

RecordValue SharedTable::merged_cell(std::size_t column, std::uint64_t row) const {
    const WriteData& d = data;
    if (const ColumnBlock* block = block_at(column, row)) return block->cell(row);
    const PendingColumn* pending = pending_of(d, column);
    const BufferedCell* cell = nullptr;
    if (pending)
        if (auto it = pending->find(row); it != pending->end()) cell = &it->second;
    if (cell && cell->modified) return cell->value;
    if (d.edit->rows_dropped()) return std::move(merged_range(column, row, row + 1).front());
    const auto dc = disk_column_locked(column);
    if (dc && row < d.current_snapshot()->nrows()) return d.current_snapshot()->getcell(*dc, row);
    if (cell) return cell->value;
    return added_row_value(d.current_snapshot().get(), dc, d.edit->desc->columns[column]);
}

RecordValue SharedTable::read_cell(ColumnRef ref, std::uint64_t row, const WaitHook& hook) {
    return with_lock(mutex, hook, [&] {
        const std::size_t column = column_locked(ref);
        if (row >= data.edit->nrow) throw SharedTableError::row_out_of_range(row, data.edit->nrow);
        data.edit->settle_placed_in(column, row, row + 1);
        return merged_cell(column, row);
    });
}

std::uint64_t strided_end(std::uint64_t start, std::uint64_t count, std::uint64_t incr) noexcept {
    if (count == 0) return start;
    const auto span = checked_mul(count - 1, incr);
    const auto last = span ? checked_add(start, *span) : std::nullopt;
    return last && *last < UINT64_MAX ? *last + 1 : UINT64_MAX;
}

std::vector<RecordValue> SharedTable::read_cells(ColumnRef ref, std::uint64_t start, std::uint64_t count,
                                                 std::uint64_t incr, const WaitHook& hook) {
    std::vector<RecordValue> out;
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        const std::size_t column = column_locked(ref);
        const std::uint64_t end = strided_end(start, count, incr);
        if (end > data.edit->nrow) throw SharedTableError::range_out_of_range(start, end, data.edit->nrow);
        data.edit->settle_placed_in(column, start, end);
        if (incr == 1) {
            out = merged_range(column, start, end);
            return;
        }
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) out.push_back(merged_cell(column, start + k * incr));
    });
    return out;
}

std::vector<RecordValue> SharedTable::read_cells_sliced(ColumnRef ref, std::uint64_t start,
                                                        std::uint64_t count, std::uint64_t incr,
                                                        std::span<const std::int64_t> blc,
                                                        std::span<const std::int64_t> trc,
                                                        std::span<const std::int64_t> inc, const WaitHook& hook) {
    std::vector<RecordValue> out;
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        const std::size_t column = column_locked(ref);
        const std::uint64_t end = strided_end(start, count, incr);
        if (end > data.edit->nrow) throw SharedTableError::range_out_of_range(start, end, data.edit->nrow);
        data.edit->settle_placed_in(column, start, end);
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k)
            out.push_back(table::slice_column_cell(merged_cell(column, start + k * incr), blc, trc, inc));
    });
    return out;
}

bool SharedTable::snapshot_serves(std::size_t column, std::size_t dc, std::uint64_t start,
                                  std::uint64_t end) const {
    const WriteData& d = data;
    if (d.edit->rows_dropped() || end <= start) return false;
    const Table& table = *d.current_snapshot();
    if (end > table.nrows() || end > d.edit->nrow) return false;
    if (!(table.raw_column_supported(dc) || string_fill_serves(table, dc) || indirect_fill_serves(table, dc)))
        return false;
    const ColumnDesc& stored = table.desc().columns[dc];
    const ColumnDesc& edited = d.edit->desc->columns[column];
    if (stored.data_type != edited.data_type || stored.kind.is_array() != edited.kind.is_array() ||
        stored.shape != edited.shape)
        return false;
    if (const PendingColumn* p = pending_of(d, column)) {
        auto it = p->lower_bound(start);
        if (it != p->end() && it->first < end) return false;
    }
    if (const ColumnBlocks* blocks = d.edit->blocks_of(column)) {
        auto it = blocks->lower_bound(end);
        if (it != blocks->begin() && std::prev(it)->second.end() > start) return false;
    }
    // A stored column marked FixedShape gives every cell its shape (cells
    // never written read as defaults of that shape), as the raw bytes do.
    // (Cells of a column without a fixed shape are read only with a shape
    // that every record read is checked against.)
    if (edited.kind.is_array() && edited.shape && !(stored.option & column_option_fixed_shape)) {
        // Cell reads shape the result by the first cell: the raw bytes serve
        // only when that cell has the column's fixed shape and type.
        const RecordValue first = table.getcell(dc, start);
        const auto* a = first.if_<ArrayValue>();
        const std::vector<std::int64_t>& fixed = *edited.shape;
        if (!a || a->shape.size() != fixed.size()) return false;
        for (std::size_t i = 0; i < fixed.size(); ++i)
            if (a->shape[i] != static_cast<std::uint64_t>(std::max<std::int64_t>(fixed[fixed.size() - 1 - i], 0)))
                return false;
        if (a->data_type() != array_type_of(edited.data_type)) return false;
    }
    return true;
}

bool SharedTable::fill_raw(ColumnRef column, std::uint64_t start, std::uint64_t count,
                           std::span<std::uint8_t> out, const WaitHook& hook) {
    return read_stored(
        column, start, count, 1,
        [&](const TablePtr& t, std::size_t c) {
            if (!t->raw_column_supported(c)) return false;
            (void)fill_raw_bytes(*t, c, start, count, out, false);
            return true;
        },
        hook);
}

bool SharedTable::fill_from_block(ColumnRef ref, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                                  std::span<std::uint8_t> out, const WaitHook& hook) {
    bool served = false;
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        if (!data.edit) return;
        const std::size_t column = column_locked(ref);
        if (count == 0 || column >= data.edit->desc->columns.size()) return;
        const ColumnBlock* b = block_at(column, start);
        const std::uint64_t end = strided_end(start, count, incr);
        if (!b || b->end() < end) return;
        const std::size_t cell = b->cell_bytes();
        if (out.size() / count != cell || out.size() % count != 0) return;
        if (incr == 1) {
            std::memcpy(out.data(), b->row_bytes(start), out.size());
        } else {
            for (std::uint64_t k = 0; k < count; ++k)
                std::memcpy(out.data() + k * cell, b->row_bytes(start + k * incr), cell);
        }
        served = true;
    });
    return served;
}

bool SharedTable::read_stored(ColumnRef ref, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                              const StoredRead& read, const WaitHook& hook) {
    bool served = false;
    hook.run_released([&] {
        // Puts wait while the read runs, as for any read of the table.
        std::lock_guard lock(mutex);
        const std::size_t column = column_locked(ref);
        if (column >= data.edit->desc->columns.size()) return;
        // Scalar String columns are served by the flat read (checked on the stored column).
        const ColumnDesc& cd = data.edit->desc->columns[column];
        if (!raw_fill_serves(cd) && cd.data_type != DataType::String && !(cd.kind.is_array() && raw_element(cd.data_type)))
            return;
        const auto dc = disk_column_locked(column);
        if (count == 0 || !dc || !snapshot_serves(column, *dc, start, strided_end(start, count, incr))) return;
        served = read(data.current_snapshot(), *dc);
    });
    return served;
}

TablePtr SharedTable::reference(std::vector<std::uint64_t> rows, const WaitHook& hook) {
    return with_lock(mutex, hook, [&] { return Table::reference(data.current_snapshot(), std::move(rows)); });
}

// ---------------------------------------------------------------- locks

namespace {

// Whether another process waits for the lock, asked with the caller's lock
// released (the lock file's mutex may be held by a thread that waits for a
// record lock).
bool hook_released_inspect(const WaitHook& hook, LockFile& lf) {
    bool wanted = false;
    hook.run_released([&] {
        try {
            wanted = lf.inspect_requests();
        } catch (const Error&) {
        }
    });
    return wanted;
}

}  // namespace

void SharedTable::lock(bool write, std::uint32_t attempts, const WaitHook& hook) {
    TablePtr old;  // released after the mutex
    hook.run_released([&] {
        std::lock_guard guard(mutex);
        // The edit buffer follows rows another process added or removed;
        // those rows, and files it changed (its sync record says so), show
        // through a fresh snapshot.
        data.edit->lock(write, attempts);
        // Taken by the caller now: kept until it unlocks.
        if (write) data.edit_lock = false;
        if (follow_record_locked(old)) return;
        const TablePtr& current = data.current_snapshot();
        if (current->nrows() != data.edit->loaded_nrow().value_or(current->nrows()) || current->outdated())
            old = std::exchange(data.snapshot, Table::open_with_lock(data.dir, false, nolock_options()));
    });
}

void SharedTable::unlock(const WaitHook& hook) {
    // Flush (whatever is pending) and give the locks up: the flush takes
    // table.lock's write lock.
    hook.run_released([&] {
        std::lock_guard guard(mutex);
        // The locks go also when the flush fails: kept, they would keep every
        // writer in other processes waiting until this one ends. What the
        // flush could not write stays pending for the next one. A read lock
        // taken through lock(false) goes too.
        std::exception_ptr failure;
        try {
            flush_always_locked();
        } catch (...) {
            failure = std::current_exception();
        }
        data.edit_lock = false;
        try {
            if (data.edit->holds_write_lock() || data.edit->holds_read_lock()) data.edit->unlock();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (failure) std::rethrow_exception(failure);
    });
}

void SharedTable::follow_others(const WaitHook& hook) {
    // Cells placed past the stored rows keep other writers out until a flush
    // publishes them: when another process asks for the lock, that flush
    // comes now (a failure leaves the edits pending for the next one).
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        if (!data.edit || !data.edit->placed_lock_wanted()) return;
        try {
            flush_locked();
        } catch (const Error&) {
        }
    });
    // The write lock an edit took goes to another process that asks for it,
    // with what is pending written first (a failure leaves the edits
    // pending for the next flush, which reports it).
    const std::shared_ptr<LockFile> held_for_edits =
        with_lock(mutex, hook, [&] { return data.edit && data.edit_lock ? data.edit->lock_file : nullptr; });
    if (held_for_edits && hook_released_inspect(hook, *held_for_edits)) {
        hook.run_released([&] {
            std::lock_guard lock(mutex);
            if (!data.edit_lock) return;
            try {
                hand_over_locked();
            } catch (const Error&) {
            }
        });
    }
    // Under automatic locking a read shows the table as it is now: a sync
    // record this state has not seen means another process changed it.
    const bool moved = with_lock(mutex, hook, [&] {
        if (data.dirty || !data.edit || data.edit->holds_write_lock()) return false;
        if (data.edit->lock_options.mode != LockMode::Auto) return false;
        std::optional<TableSyncData> now;
        try {
            now = data.edit->lock_file ? data.edit->lock_file->get_info() : std::nullopt;
        } catch (const Error&) {
            return false;
        }
        return now && now != data.seen;
    });
    if (!moved) return;
    TablePtr old;
    hook.run_released([&] {
        std::lock_guard lock(mutex);
        // A reload that fails leaves the table as it was read last.
        if (!data.dirty) follow_record_locked(old);
    });
}

bool SharedTable::haslock(bool write, const WaitHook& hook) {
    return with_lock(mutex, hook,
                     [&] { return data.edit->holds_write_lock() || (!write && data.edit->holds_read_lock()); });
}

bool SharedTable::ismultiused(const WaitHook& hook) {
    const std::shared_ptr<LockFile> lf = with_lock(mutex, hook, [&] { return data.edit->lock_file; });
    if (!lf) return false;
    bool used = false;
    hook.run_released([&] { used = lf->is_multi_used(); });
    return used;
}

}  // namespace vornakel
