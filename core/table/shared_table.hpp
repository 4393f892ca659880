#pragma once
// The shared table: one object per open table directory and process, behind
// every writable handle of that directory (Python's and the query engine's).
//
// It holds the write state of the directory: the table as last read from
// disk (the snapshot), the edit buffer with everything pending, and the
// lock state of the edit buffer. A cell put through one handle is read back
// at once through every other, and nothing reaches the disk until a flush.
// The process-wide registry maps each directory to its shared table.
//
// Reading and locking:
//
//   auto st = SharedTable::open(dir, options);        // find or open
//   std::uint64_t n = st->row_count(hook);
//   auto cells = st->read_cells(column, 0, n, 1, hook);  // pending edits included
//   RecordValue v = st->read_cell(column, row, hook);
//   if (!st->fill_raw(column, 0, n, out, hook)) { /* read the cells instead */ }
//   st->lock(/*write=*/false, /*attempts=*/0, hook); ... st->unlock(hook);
//   st->edit([&](WritableTable& e) { e.putcell(column, row, value); }, hook);
//   st->flush(hook);
//   auto view = st->reference(rows, hook);            // a row view of the table as stored
//
// The hook: a caller that holds a lock of its own (Python's interpreter
// lock) passes a WaitHook that releases it around waits for the shared
// table's mutex, for record locks and around long copies; nothing it
// guards may be touched while it is released. Without a hook every call
// simply blocks.
//
// Lock order. Mutexes: the registry before a shared table; shared tables
// among themselves by address (hold_tables); a handle's automatic-lock
// state and inner state before a shared table; any of them before a lock
// file, and a lock file's mutex before the record locks of table.lock.
// The caller's lock (the interpreter lock) stands outside that order and
// is never waited for or waited with:
//   - a thread that holds the caller's lock only tries a table mutex
//     (with_lock); when the try fails it lets the caller's lock go and then
//     waits;
//   - a thread never waits for the caller's lock while it holds a table
//     mutex: work done under a mutex taken with the caller's lock released
//     ends, and the mutex goes, before the caller's lock is taken back;
//   - what must stay held across several calls (a query statement holding
//     its tables, hold()) is taken, used and let go with the caller's lock
//     released throughout;
//   - record locks of table.lock and flush gates are waited for only with
//     the caller's lock released.
// A thread that holds the caller's lock and a table mutex (the try
// succeeded) runs only short core work: it waits for nothing a thread
// without the caller's lock might hold while it waits for that lock.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fork_renew.hpp"
#include "core/storage/file.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

// ---------------------------------------------------------------- errors

enum class SharedTableErrorKind { RowOutOfRange, RangeOutOfRange, Reload, PermanentLock, Changed, NoSuchColumn };

class SharedTableError : public KindError<SharedTableErrorKind> {
public:
    using Kind = SharedTableErrorKind;
    // "row {} is out of range (table has {} rows)"
    static SharedTableError row_out_of_range(std::uint64_t row, std::uint64_t rows);
    // "row range {}..{} is outside the table ({} rows)"
    static SharedTableError range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t rows);
    // "{dir}: table changed on disk and could not be reloaded"
    static SharedTableError reload(const std::filesystem::path& dir);
    // "Permanent lock on table {dir} could not be acquired"
    static SharedTableError permanent_lock(const std::filesystem::path& dir);
    // "column {} or the row count changed while it was read"
    static SharedTableError changed(std::string_view column);
    // "no such column: {}"
    static SharedTableError no_such_column(std::string_view column);

private:
    SharedTableError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// One past the last of rows start, start + incr, ... (count of them),
// saturated; the start when there are none.
std::uint64_t strided_end(std::uint64_t start, std::uint64_t count, std::uint64_t incr) noexcept;

// ---------------------------------------------------------------- layout

// A table's description and row count, taken together at one moment. The
// description is shared and never changes (a change makes a new one), so
// what a read resolved from it stays as it was while the table moves on.
struct TableLayout {
    SharedTableDesc desc;
    std::uint64_t rows = 0;
};

// A column as a read found it: the layout then and the column's position in it.
struct ColumnAt {
    TableLayout layout;
    std::size_t index = 0;

    const ColumnDesc& desc() const noexcept { return layout.desc->columns[index]; }
};

// Whether two descriptions of a column store and read its cells alike (the
// name, type, kind and shape; comments and keywords aside).
bool same_cells(const ColumnDesc& a, const ColumnDesc& b) noexcept;

// Where a write of a column as the writer found it goes in the edit buffer,
// resolved under the shared table's mutex in the same step as the write:
// the position found while the description is still the one found, else
// the column of that name now. Another thread that removed or added
// columns since (moving others into the position) thus never has the
// write land in a column that merely took its place. SharedTableError
// (NoSuchColumn) when the table has no column of that name any more.
//
// A write made of cells the writer read first (a slice put into them)
// takes WriteTo::AsFound: it may go only to the column it read, as that
// column stood. Once the description is another, the column may have been
// removed and one of the same name added, and the elements the writer
// kept from the old cells must not land in it: SharedTableError (Changed),
// for the writer to read again.
enum class WriteTo { Named, AsFound };
std::size_t write_position(const WritableTable& edit, const ColumnAt& column, WriteTo to = WriteTo::Named);

// The column a read of the shared table names: a bare position, or a
// column as the reader found it. The second is read only while the table
// still has that column at that position with that row count: a read
// sized and typed by one layout never takes its cells from another
// (another column moved to the position, rows gone). SharedTableError
// (Changed) otherwise.
struct ColumnRef {
    ColumnRef(std::size_t column) noexcept : index(column) {}  // NOLINT: implicit by design
    ColumnRef(const ColumnAt& at) noexcept : index(at.index), found(&at) {}  // NOLINT: implicit by design

    std::size_t index;
    const ColumnAt* found = nullptr;
};

// ---------------------------------------------------------------- wait hook

// Lets a caller's own lock go while the shared table waits or copies.
class WaitHook {
public:
    virtual ~WaitHook() = default;
    // Runs `work` with the caller's lock released (the default: as it is).
    virtual void run_released(const std::function<void()>& work) const { work(); }
};
// The hook of a caller without a lock of its own.
const WaitHook& no_wait_hook() noexcept;

// Runs f() holding `m` and answers what it answers (a value). A caller
// that holds a lock of its own only tries `m`: when another thread has it,
// f runs with the caller's lock released and `m` is let go before the
// caller's lock is taken back. f must touch nothing the caller's lock
// guards.
template <class M, class F>
std::remove_cvref_t<std::invoke_result_t<F&>> with_lock(M& m, const WaitHook& hook, F&& f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    if (std::unique_lock<M> lock(m, std::try_to_lock); lock.owns_lock()) return f();
    if constexpr (std::is_void_v<R>) {
        hook.run_released([&] {
            std::lock_guard<M> lock(m);
            f();
        });
    } else {
        std::optional<R> out;
        hook.run_released([&] {
            std::lock_guard<M> lock(m);
            out.emplace(f());
        });
        return std::move(*out);
    }
}

// ---------------------------------------------------------------- state

using TablePtr = std::shared_ptr<const Table>;

// The write state of one table directory. Guarded by SharedTable::mutex.
struct WriteData {
    std::filesystem::path dir;          // absolute, normalised
    // The directory as it stood at the last (re)opening. A flush only marks
    // it stale and the next read opens it again: opening maps every data
    // file, which a loop of puts and flushes would pay for on each flush.
    // Reached through current_snapshot(), which does that reading.
    mutable TablePtr snapshot;
    mutable bool snapshot_stale = false;
    std::optional<WritableTable> edit;  // the edit buffer: description, pending cells, rows, lock
    FileDescriptor dir_fd;              // the directory, kept open: its identity
    bool dirty = false;                 // something waits to be flushed
    std::thread::id editor;             // the thread of every pending edit; none when several made them
    std::optional<std::filesystem::path> scratch;  // a query result's directory, removed with the state
    // The sync record of table.lock as this state last read or wrote it: the
    // table it shows. Another record there means another process changed
    // the table since (rows, files of a data manager, the description).
    std::optional<TableSyncData> seen;
    // Under automatic locking, the write lock was taken by an edit: it is
    // kept while edits are pending and given back once they are written, or
    // handed to another process that asks for it.
    bool edit_lock = false;
    // Edits that passed prepare_edit and have not yet reached the mutex to
    // store: the write lock they rely on is not idle.
    int edits_under_way = 0;
    // The process that made the state. A forked child shares its pending
    // edits with the parent, which goes on writing them: what the child
    // would write unasked (at its exit, when its last handle goes) could put
    // back cells the parent has written since, so it writes only on an
    // explicit flush.
    const pid_t owner = ::getpid();

    // The snapshot, read again first when a flush left it stale. Throws
    // Error when the table cannot be read; it stays stale then.
    const TablePtr& current_snapshot() const;
    // Takes `table` as the snapshot, fresh.
    void set_snapshot(TablePtr table) {
        snapshot = std::move(table);
        snapshot_stale = false;
    }

    // Notes an edit of the calling thread.
    void mark_dirty() noexcept {
        const std::thread::id me = std::this_thread::get_id();
        editor = !dirty || editor == me ? me : std::thread::id();
        dirty = true;
    }
    // Whether edits are pending and the calling thread made all of them.
    bool edited_only_here() const noexcept { return dirty && editor == std::this_thread::get_id(); }

    WriteData() = default;
    WriteData(const WriteData&) = delete;
    WriteData& operator=(const WriteData&) = delete;
    ~WriteData();
};

class SharedTable {
public:
    SharedTable() = default;
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;

    // In a forked child: whether no thread held the mutex at the fork (the
    // state is whole).
    bool free_at_fork() noexcept { return mutex.free_now(); }

    // ---- the registry (paths compared by their real path where it resolves)

    // The shared table of `dir`, or null. An entry whose directory was
    // replaced on disk is dropped.
    static std::shared_ptr<SharedTable> find(const std::filesystem::path& dir);
    // The edits any handle in this process holds for the table at `dir`,
    // flushed (throws what the flush throws): a write made another way
    // (an image's box put) goes after them, not under them.
    static void flush_edits_at(const std::filesystem::path& dir);
    // The same for the table at `dir` and, when it is a saved reference
    // table, for the tables its rows are read from, as a reader of it sees
    // them.
    static void flush_edits_read_through(const std::filesystem::path& dir);
    // The same for the table at `dir` and every table inside its directory
    // (subtables), as a copy of the whole directory takes them.
    static void flush_edits_within(const std::filesystem::path& dir);
    // The shared table of `dir`, opened and entered when there is none. A
    // clean one behind another process's new rows is read again; the
    // permanent modes take the write lock. With `refuse_reference`, null
    // when there is none and the directory holds a saved reference table
    // (which is not written as a table of its own). Throws Error.
    static std::shared_ptr<SharedTable> open(const std::filesystem::path& dir, const LockOptions& options,
                                             bool refuse_reference = false);
    // Creates the table in `dir` with `rows` rows, enters its shared table
    // (replacing an entry for the directory) and answers it. Throws Error.
    static std::shared_ptr<SharedTable> create(const std::filesystem::path& dir, TableDesc desc,
                                               const LockOptions& options, std::uint64_t rows = 0);
    // A shared table over the directory as it stands, not entered; with
    // `refuse_reference`, null for a saved reference table. Throws Error.
    static std::shared_ptr<SharedTable> load(const std::filesystem::path& dir, const LockOptions& options,
                                             bool refuse_reference = false);
    // Enters `table` for `dir`, replacing an entry.
    static void enter(const std::filesystem::path& dir, std::shared_ptr<SharedTable> table);
    // Removes the entry of `dir` when it is `table`.
    static void forget(const std::filesystem::path& dir, const SharedTable* table);
    // Whether the directory at `dir` is still the one this table was opened on.
    bool still_at(const std::filesystem::path& dir);
    // The registry key of a directory.
    static std::string registry_key(const std::filesystem::path& dir);
    // The options the snapshot is opened with: the automatic modes wait for
    // a writer elsewhere at opening but keep no lock.
    static LockOptions snapshot_options(const LockOptions& options);

    // ---- reads: the table as this process sees it, pending cells included

    // Rows of the table (0 while it has no columns).
    std::uint64_t row_count(const WaitHook& hook = no_wait_hook());
    // The edited description and the row count (0 while it has no columns)
    // as they stand now, together.
    TableLayout layout(const WaitHook& hook = no_wait_hook());
    // The column's index in the edited description.
    std::optional<std::size_t> column_index(std::string_view name, const WaitHook& hook = no_wait_hook());
    TableDesc desc(const WaitHook& hook = no_wait_hook());
    // One column's description, without a copy of the others; none for an
    // index past the last column.
    std::optional<ColumnDesc> column_desc(std::size_t column, const WaitHook& hook = no_wait_hook());
    // Rows a column holds: the row count, 0 for an index past the last column.
    std::uint64_t column_length(std::size_t column, const WaitHook& hook = no_wait_hook());
    // The table as stored at the last (re)opening, without the pending edits.
    TablePtr snapshot(const WaitHook& hook = no_wait_hook());
    // Whether the shared table owns a scratch directory (a query result's).
    bool owns_scratch(const WaitHook& hook = no_wait_hook());
    // Takes over a query result's directory (made by make_scratch_dir): it
    // is removed when the shared table goes.
    void adopt_scratch(const std::filesystem::path& dir);
    // The table as stored, kept still (no edit, flush or reload runs) while
    // the lock lives: what a query statement reads and writes under. Taken,
    // held and let go without a caller's lock (it blocks). Throws Error
    // when the table cannot be read.
    struct Held {
        std::unique_lock<ForkSafeMutex> lock;
        TablePtr snapshot;
    };
    // The table's directory, absolute: set when the state is made, never
    // changed.
    const std::filesystem::path& dir() const noexcept { return data.dir; }
    // With `flush_first`, what is pending is written first, under the
    // hold (throws what the flush throws).
    Held hold(bool flush_first = false);
    // Throws SharedTableError (RowOutOfRange) past the last row.
    RecordValue read_cell(ColumnRef column, std::uint64_t row, const WaitHook& hook = no_wait_hook());
    // Rows start, start + incr, ... (count of them). Throws SharedTableError
    // (RangeOutOfRange) when the last row is past the end.
    std::vector<RecordValue> read_cells(ColumnRef column, std::uint64_t start, std::uint64_t count,
                                        std::uint64_t incr = 1, const WaitHook& hook = no_wait_hook());
    // The same rows with each array cut to blc..trc by inc (empty blc and trc: whole).
    std::vector<RecordValue> read_cells_sliced(ColumnRef column, std::uint64_t start, std::uint64_t count,
                                               std::uint64_t incr, std::span<const std::int64_t> blc,
                                               std::span<const std::int64_t> trc, std::span<const std::int64_t> inc,
                                               const WaitHook& hook = no_wait_hook());
    // Fills `out` with the stored bytes of rows start .. start + count - 1
    // (the raw layout of fill_raw_bytes) when no pending edit touches them
    // and the stored column still matches the edited one; false (nothing
    // written) otherwise. Runs with the caller's lock released.
    bool fill_raw(ColumnRef column, std::uint64_t start, std::uint64_t count, std::span<std::uint8_t> out,
                  const WaitHook& hook = no_wait_hook());
    // Fills `out` (the raw layout as above) with rows start, start + incr,
    // ... (count of them) when one typed block of the edit buffer holds them
    // all; false (nothing written) otherwise. Runs with the caller's lock
    // released.
    bool fill_from_block(ColumnRef column, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                         std::span<std::uint8_t> out, const WaitHook& hook = no_wait_hook());
    // Runs read(stored table, its column) on the table as stored when its
    // bytes are what this process sees of rows start, start + incr, ...
    // (count of them): no pending edit touches them and the stored column
    // still matches the edited one, and the raw path or the flat String read
    // reads the column. Answers what `read` answers (true: it filled the
    // caller's memory), false without calling it otherwise.
    // Runs with the caller's lock released, holding the mutex.
    using StoredRead = std::function<bool(const TablePtr& table, std::size_t column)>;
    bool read_stored(ColumnRef column, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                     const StoredRead& read, const WaitHook& hook = no_wait_hook());
    // A reference table over rows of the table as stored (flush first to
    // include pending edits).
    TablePtr reference(std::vector<std::uint64_t> rows, const WaitHook& hook = no_wait_hook());

    // ---- writes

    // Runs f(edit buffer) under the mutex and notes the table dirty when f
    // returns. When f fails on a clean table, the write lock its edit took
    // goes back at once: nothing is pending that would need it.
    template <class F>
    auto edit(F&& f, const WaitHook& hook = no_wait_hook()) {
        prepare_edit(hook);
        return with_lock(mutex, hook, [&] {
            struct Idle {
                SharedTable& t;
                explicit Idle(SharedTable& s) : t(s) { t.arrived_locked(); }
                ~Idle() { t.release_idle_edit_lock_locked(); }
            } idle{*this};
            if constexpr (std::is_void_v<std::invoke_result_t<F, WritableTable&>>) {
                std::forward<F>(f)(*data.edit);
                data.mark_dirty();
            } else {
                auto r = std::forward<F>(f)(*data.edit);
                data.mark_dirty();
                return r;
            }
        });
    }
    // The same for edits of several cells: the table is noted dirty also
    // when f fails, since the cells put before the failure stay pending.
    // A clean table that f failed on before it stored any cell stays clean,
    // and gives back the write lock the edit took.
    template <class F>
    void edit_cells(F&& f, const WaitHook& hook = no_wait_hook()) {
        prepare_edit(hook);
        with_lock(mutex, hook, [&] {
            struct Mark {
                SharedTable& t;
                bool arrived = (t.arrived_locked(), true);
                bool untouched = !t.data.dirty && !t.cells_written_locked();
                int failures = std::uncaught_exceptions();
                ~Mark() {
                    const bool failed = std::uncaught_exceptions() > failures;
                    if (!(failed && untouched && !t.cells_written_locked())) t.data.mark_dirty();
                    t.release_idle_edit_lock_locked();
                }
            } mark{*this};
            std::forward<F>(f)(*data.edit);
            data.mark_dirty();
            spill_locked();
        });
    }

    // WritableTable::put_block on the edit buffer at the column's
    // write_position (resolved as `to` says), which notes the table dirty when it took the cells.
    // Pending edits past write_buffer_bound() are then flushed.
    bool put_block(const ColumnAt& column, std::uint64_t start, std::uint64_t n, DataType type,
                   std::span<const std::uint32_t> shape, bool array, const void* data,
                   WriteTo to = WriteTo::Named, const WaitHook& hook = no_wait_hook());

    // A change of cells made from what they hold (a slice put): rows start
    // .. start + count - 1 of the column as the writer found it, each read
    // as this process sees it (pending edits included; null when the
    // storage cannot give it; change() may take it over), made anew by
    // change(column, row, cell) and stored back, all under one hold of the
    // mutex as edit() stores. Another thread's removal or addition of rows
    // or columns thus comes before the whole change or after it: a cell
    // read from one row is never stored into the row a removal moved up.
    // The column is taken as WriteTo::AsFound (SharedTableError Changed:
    // read again); a row past the end is refused (WriteTableError
    // RowOutOfRange); every cell is read, made and checked before the first
    // is stored, so a cell the storage cannot give stops the change with
    // nothing stored. change() may run with the caller's lock released and must
    // touch nothing it guards.
    using CellChange = std::function<RecordValue(const ColumnDesc& column, std::uint64_t row, RecordValue* cell)>;
    void change_cells(const ColumnAt& column, std::uint64_t start, std::uint64_t count, const CellChange& change,
                      const WaitHook& hook = no_wait_hook());
    // The same for a block of rows of a fixed-shape array column of
    // numbers: their bytes (the raw layout of fill_raw) read into `bytes`
    // from one typed block of the edit buffer or the table as stored,
    // changed by change(bytes) and put back as one block (put_block), under
    // one hold of the mutex. Unread, with nothing read or changed, when the
    // rows' bytes cannot be read so (the caller takes the cells instead);
    // Refused when the edit buffer did not take the block.
    enum class BlockChange { Put, Unread, Refused };
    BlockChange change_block(const ColumnAt& column, std::uint64_t start, std::uint64_t n, DataType type,
                             std::span<const std::uint32_t> shape, std::span<std::uint8_t> bytes,
                             const std::function<void(std::span<std::uint8_t>)>& change,
                             const WaitHook& hook = no_wait_hook());

    // What every edit does first. Under automatic locking the edit is made
    // under the write lock, taken at the first edit (the table as another
    // process left it shows first) and kept while edits are pending, so
    // that every pending edit stays on the row it was made on; when another
    // process waits for the lock, what is pending is written and the lock
    // handed over first. Under user locking an edit without the write lock
    // is refused (WriteTableError NotLocked): another process could move
    // the rows it names before it is written.
    // Each call counts an edit under way (when it returns) that the
    // caller's store, under the mutex, ends with arrived_locked().
    void prepare_edit(const WaitHook& hook = no_wait_hook());
    void arrived_locked() noexcept {
        if (data.edits_under_way > 0) --data.edits_under_way;
    }
    // prepare_edit's taking (or handing over and taking again) of the lock.
    void take_edit_lock(const WaitHook& hook);

    // Writes what is pending; a clean table only gives back the write lock
    // an edit left idle. Runs released.
    void flush(const WaitHook& hook = no_wait_hook());
    // With the mutex held: a clean table gives back the write lock an edit
    // took (an edit that failed, or a put that stored nothing), so that no
    // other process waits on a write that will not come; not while another
    // thread's edit is on its way from taking it to storing.
    void release_idle_edit_lock_locked() noexcept;
    // With the mutex held: whether any column of the edit buffer holds cells
    // written since it was read.
    bool cells_written_locked() const noexcept {
        return data.edit && std::find(data.edit->dirty.begin(), data.edit->dirty.end(), true) != data.edit->dirty.end();
    }
    // The same, only when every pending edit was made by the calling thread.
    void flush_own_edits(const WaitHook& hook = no_wait_hook());
    // Reloads a clean table from disk (another process changed it), keeping
    // its lock file and held locks; `options` only serve a table that had no
    // edit buffer. With `only_clean`, a table that has edits pending by then
    // is left as it is. False when it cannot be read again.
    bool refresh(const LockOptions& options, bool only_clean = false);
    // The same for a caller that holds the table (hold()): no edit can be
    // made meanwhile, so none is dropped.
    bool refresh_held(const LockOptions& options);
    // Follows a write of cells alone, in place, that another writer of this
    // process made to the table (a TaQL UPDATE): the description, rows and
    // layout stand, so nothing is read again now; the snapshot is read
    // afresh when next read. `found` is the sync record that writer found
    // under its write lock and `written` the one it wrote. False (nothing
    // done) when this state had seen another record than `found` (another
    // process changed the table first) or holds edits: refresh it then.
    bool follow_cells_written(const TableSyncData& found, const TableSyncData& written);
    // The same for a caller that holds the table (hold()).
    bool follow_cells_written_held(const TableSyncData& found, const TableSyncData& written);

    // ---- handles, and writes nobody waits for

    // A handle (TableHandle) takes the table, or lets it go for good;
    // release_handle answers whether it was the last.
    void attach_handle() noexcept { handles_.fetch_add(1); }
    bool release_handle() noexcept { return handles_.fetch_sub(1) == 1; }
    // Writes what is pending for a caller that cannot take an error (the
    // process ends, or the last handle went): a failure is reported on
    // stderr naming the table, the edits are given up and the table leaves
    // the registry, so a later opening reads the disk. A query result's
    // table is never written. Without `may_wait`, a table another thread
    // holds is reported instead of waited for. Does nothing in a forked
    // child (WriteData::owner).
    void flush_unattended(bool may_wait) noexcept;
    // The edits pending here are dropped unwritten and the table leaves the
    // registry, so that the next opening reads the disk: for a caller that
    // has reported why they could not be written.
    void give_up_edits() noexcept;
    // The last handle went: a query result's table leaves the registry (its
    // edits are not kept); any other is flushed as by flush_unattended.
    void last_handle_gone(bool may_wait) noexcept;
    // After the last handle went: the table leaves the registry when only the
    // registry and `mine` hold it, so that a closed table keeps no
    // descriptors, maps or lock records of its files (a program that opens
    // thousands of tables, or deletes one it closed, relies on that).
    static void let_go(std::shared_ptr<SharedTable> mine) noexcept;
    // flush_unattended for every registered table.
    static void flush_all_unattended() noexcept;

    // ---- locks (the edit buffer's lock on table.lock)

    // Takes the read or write lock (attempts 0: wait; n: that many tries a
    // second apart), waiting with the caller's lock released; rows or files
    // another process changed show through a fresh snapshot. Throws
    // WriteTableError (Storage).
    void lock(bool write, std::uint32_t attempts, const WaitHook& hook = no_wait_hook());
    // Flushes (whatever is pending) and gives up the locks taken. Throws.
    void unlock(const WaitHook& hook = no_wait_hook());
    // With automatic locking and nothing pending, the table as another
    // process left it (rows it added or removed, files it changed) shows at
    // the next read: a read under automatic locking takes the table as it is
    // now. Called before each read of a handle.
    void follow_others(const WaitHook& hook = no_wait_hook());
    // Whether the write lock is held, or with `write` false either lock.
    bool haslock(bool write, const WaitHook& hook = no_wait_hook());
    // Whether another process uses the table. Throws Error (the lock file's text).
    bool ismultiused(const WaitHook& hook = no_wait_hook());

private:
    // A child forked while a thread of its parent held it (a flush holds it
    // for as long as it writes) refuses the state it guards.
    ForkSafeMutex mutex;
    WriteData data;
    std::atomic<std::size_t> handles_ = 0;
    // The registry key the table was last entered under; guarded by the
    // registry's mutex.
    std::string key_;

    static std::shared_ptr<SharedTable> find(const std::string& key, const std::filesystem::path& dir);
    // Enters `table` unless a live entry for the directory exists (another
    // thread opened it meanwhile); answers the entry that stands.
    static std::shared_ptr<SharedTable> enter_if_absent(const std::string& key, const std::filesystem::path& dir,
                                                        std::shared_ptr<SharedTable> table);

    void settle(bool may_wait, bool drop_scratch) noexcept;

    // The position `column` names, under the mutex: SharedTableError
    // (Changed) when it names a column as found that the table no longer
    // has there, or with another row count.
    std::size_t column_locked(ColumnRef column) const;
    std::vector<RecordValue> merged_range(std::size_t column, std::uint64_t start, std::uint64_t end) const;
    RecordValue merged_cell(std::size_t column, std::uint64_t row) const;
    // The block of the edit buffer that holds a row of a column, if any.
    const ColumnBlock* block_at(std::size_t column, std::uint64_t row) const;
    // put_block's store, under the mutex, into edited column `column`.
    bool put_block_locked(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                          std::span<const std::uint32_t> shape, bool array, const void* bytes);
    // change_block's read: the raw bytes of rows start .. start + n - 1 from
    // one typed block or the table as stored; false when neither gives them.
    bool read_block_locked(std::size_t column, std::uint64_t start, std::uint64_t n, std::span<std::uint8_t> out);
    // Flushes when the pending edits take more than write_buffer_bound().
    void spill_locked();
    // The snapshot column that holds edited column `column` (same name on
    // disk, same data type); none for a column added since.
    std::optional<std::size_t> disk_column_locked(std::size_t column) const;

    // Writes the edit buffer whether or not anything is pending and reads
    // the snapshot again.
    void flush_always_locked();
    // When the sync record in table.lock is not the one this state saw,
    // another process changed the table: a clean state is read again from
    // the disk (rows from the record, every data manager's files, the
    // description); the old snapshot goes to `old`, for the caller to let
    // go after the mutex. Pending edits stay (the edit buffer follows the
    // rows when it takes the lock). Answers whether it read again.
    bool follow_record_locked(TablePtr& old);
    // Reads the table again from the disk into a clean state, keeping the
    // lock file and the locks held. False when it cannot be read.
    bool reload_locked(TablePtr& old);
    // The table as the disk holds it now, with an empty edit buffer over
    // it. False when it cannot be read.
    static bool read_afresh(const std::filesystem::path& dir, TablePtr& table, std::optional<WritableTable>& edit);
    // Makes `table` and `edit` the clean state; the edit buffer takes over
    // the lock file and the locks held. The old snapshot and edit buffer
    // go to the caller, to be let go of where it chooses.
    void install_locked(TablePtr table, WritableTable edit, TablePtr& old_snapshot,
                        std::optional<WritableTable>& old_edit);
    // The same with a table just read afresh; when the state has no edit
    // buffer yet, one is made over `table` in place of `edit`. False when it
    // cannot be made.
    bool reinstall_locked(TablePtr table, std::optional<WritableTable> edit, const LockOptions& options,
                          TablePtr& old_snapshot, std::optional<WritableTable>& old_edit);
    // Writes what is pending and gives back the write lock an edit took.
    // A failed write keeps its edits pending; the lock goes all the same.
    void hand_over_locked();
    void flush_locked();
    bool snapshot_serves(std::size_t column, std::size_t disk_column, std::uint64_t start, std::uint64_t end) const;
};

using SharedTablePtr = std::shared_ptr<SharedTable>;

}  // namespace vornakel
