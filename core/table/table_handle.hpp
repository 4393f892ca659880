#pragma once
// One caller's handle on a table: either a read-only table (a directory or a
// row view) or the shared table of a writable directory, with the handle's
// own lock options, the locks it took and the automatic-lock inspection.
// Every rule that depends on which of the two a handle holds lives here,
// so its callers (the Python class, the query engine) never branch on it.
//
// Mutex order: the automatic-lock state before the inner state; the inner
// state before the shared table's; any of them before a lock file. The
// caller's lock (WaitHook) is neither waited for under these mutexes nor
// held while waiting for them: see the lock order in shared_table.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fork_renew.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/string_fill.hpp"
#include "core/table/table.hpp"

namespace vornakel {

enum class TableHandleErrorKind { Closed, NoSuchColumn, NotWritable, Reference };

class TableHandleError : public KindError<TableHandleErrorKind> {
public:
    using Kind = TableHandleErrorKind;
    // "table is closed"
    static TableHandleError closed();
    // "no such column: {}"
    static TableHandleError no_such_column(std::string_view column);
    // "table {dir} is not writable: it was opened read-only"
    static TableHandleError not_writable(const std::filesystem::path& dir);
    // The refusal of a write through a query or sort result.
    static TableHandleError reference();

private:
    TableHandleError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// What a handle reads through: a read-only table (a directory or a row
// view), or the shared table of a writable directory.
using HandleInner = std::variant<TablePtr, SharedTablePtr>;

struct ColumnSnapshot;

// The table a handle reads as it stood at one moment: what it reads through
// (a read-only table stays the one it was), with the description and row
// count taken together. A read takes its rows, its column's position and
// description, and its cells from one snapshot: another thread that
// replaces the table or removes and adds columns meanwhile makes the read
// fail (SharedTableError Changed, to be read again from a new snapshot),
// never read another column's cells or rows past the end.
struct TableSnapshot {
    HandleInner inner;
    TableLayout layout;

    std::uint64_t rows() const noexcept { return layout.rows; }
    const TableDesc& desc() const noexcept { return *layout.desc; }
    // TableHandleError (NoSuchColumn).
    ColumnSnapshot column(std::string_view name) const;
    // The column at a position of desc(); TableHandleError (NoSuchColumn)
    // past the last.
    ColumnSnapshot column(std::size_t index) const;
};

// One column of a table snapshot.
struct ColumnSnapshot {
    HandleInner inner;
    ColumnAt at;

    std::size_t index() const noexcept { return at.index; }
    std::uint64_t rows() const noexcept { return at.layout.rows; }
    const ColumnDesc& desc() const noexcept { return at.desc(); }
};

class TableHandle {
public:
    using Inner = HandleInner;

    // `dir`: the directory the handle reopens; `options`: the handle's own
    // lock options, mode unmapped; `reference`: a query or sort result
    // (chooses the refusal of writes).
    TableHandle(std::filesystem::path dir, Inner inner, LockOptions options, bool reference);
    TableHandle(const TableHandle&) = delete;
    TableHandle& operator=(const TableHandle&) = delete;
    // release(), unless it ran.
    ~TableHandle();

    // The handle's owner lets go of it for good (the handle is not used
    // again): the last handle of a shared table writes what is pending, or,
    // on a query result's table, takes it from the registry
    // (SharedTable::last_handle_gone). A failure is reported on stderr, never
    // thrown. Without `may_wait` no mutex is waited for. Runs once; close()
    // counts as it.
    void release(bool may_wait = true) noexcept;

    const std::filesystem::path& dir() const noexcept { return dir_; }
    const LockOptions& options() const noexcept { return options_; }
    bool closed() const noexcept { return closed_.load(); }

    // What the handle reads through; TableHandleError (Closed) once closed.
    Inner inner(const WaitHook& hook = no_wait_hook());
    // The shared table writes go to; TableHandleError (NotWritable or
    // Reference) for a read-only handle.
    SharedTablePtr writable(const WaitHook& hook = no_wait_hook());
    // The stored table reads without pending edits go to: the read-only
    // table, or the shared table's snapshot.
    TablePtr stored(const WaitHook& hook = no_wait_hook());

    // ---- reads, the same for both kinds

    // The table as it stands now (TableSnapshot), and one column of it
    // (TableHandleError NoSuchColumn). The reads below that take a column
    // snapshot read it from that moment's table.
    TableSnapshot snapshot(const WaitHook& hook = no_wait_hook());
    ColumnSnapshot column(std::string_view name, const WaitHook& hook = no_wait_hook());

    TableDesc desc(const WaitHook& hook = no_wait_hook());
    // TableHandleError (NoSuchColumn).
    std::size_t column_index(std::string_view column, const WaitHook& hook = no_wait_hook());
    std::uint64_t row_count(const WaitHook& hook = no_wait_hook());
    // One column's description (reads of a few rows should not copy every
    // column's); none for an index past the last column.
    std::optional<ColumnDesc> column_desc(std::size_t column, const WaitHook& hook = no_wait_hook());
    // Rows a column holds as stored by a writer (0 for a read-only handle).
    std::uint64_t column_length(std::size_t column, const WaitHook& hook = no_wait_hook());
    // SharedTableError (RowOutOfRange) past the last row; errors of the table engine pass.
    RecordValue read_cell(const ColumnSnapshot& column, std::uint64_t row, const WaitHook& hook = no_wait_hook());
    // Rows start, start + incr, ... (count); SharedTableError (RangeOutOfRange)
    // when the last is past the end.
    std::vector<RecordValue> read_cells(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                                        std::uint64_t incr = 1, const WaitHook& hook = no_wait_hook());

    // The same rows with each array cut to blc..trc by inc (empty blc and
    // trc: whole cells).
    std::vector<RecordValue> read_cells_sliced(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                                               std::uint64_t incr, std::span<const std::int64_t> blc,
                                               std::span<const std::int64_t> trc, std::span<const std::int64_t> inc,
                                               const WaitHook& hook = no_wait_hook());

    // Fills `out` with the raw bytes of rows start, start + incr, ... (count
    // of them; the layout of fill_raw_bytes) where the table hands them
    // straight: true when done, false (nothing written) when the cells must
    // be read instead. `fresh` as for fill_raw_bytes; `first_missing`, when
    // given, receives the position (0 for row start) of the first cell that
    // holds no array. Runs with the caller's lock released; errors of the
    // table engine pass.
    bool fill_raw(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count, std::uint64_t incr, bool fresh,
                  std::span<std::uint8_t> out, std::optional<std::uint64_t>* first_missing = nullptr,
                  const WaitHook& hook = no_wait_hook());
    // For an array column without a fixed shape whose cells are records of
    // a StandardStMan's array file: the shape (slowest axis first) of the
    // first of rows start .. start + count - 1 that holds an array, where
    // fill_cells_of_shape may serve the rows; none otherwise.
    std::optional<std::vector<std::uint32_t>> stored_cell_shape(const ColumnSnapshot& column, std::uint64_t start,
                                                                std::uint64_t count,
                                                                const WaitHook& hook = no_wait_hook());
    // Those rows as cells of `shape` (the layout of fill_raw); false
    // (`out` in any state) when a cell has another shape or the rows must be
    // read cell by cell. `first_missing` as for fill_raw.
    bool fill_cells_of_shape(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                             std::span<const std::uint32_t> shape, bool fresh, std::span<std::uint8_t> out,
                             std::optional<std::uint64_t>* first_missing, const WaitHook& hook = no_wait_hook());
    // The box blc..trc by inc (axes slowest first) of the same rows into
    // `out` (the layout of fill_slice_bytes) where the column's
    // tiles or array records hand it straight; false (`out` in any state)
    // otherwise.
    bool fill_slice(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                    std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                    std::span<const std::int64_t> inc, std::span<std::uint8_t> out,
                    const WaitHook& hook = no_wait_hook());
    // The rows of a scalar String column as one flat buffer where the stored
    // cells serve it straight; none (nothing read) when the cells must be
    // read instead. Runs with the caller's lock released.
    std::optional<StringColumn> read_strings(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                                             std::uint64_t incr, const WaitHook& hook = no_wait_hook());
    // The row of the stored table behind each row: a row view's source rows,
    // else 0 .. row_count - 1.
    std::vector<std::uint64_t> row_numbers(const WaitHook& hook = no_wait_hook());

    // ---- locking

    // The automatic-lock inspection a read runs first.
    void auto_tick(const WaitHook& hook = no_wait_hook());
    void lock(bool write, std::uint32_t attempts, const WaitHook& hook = no_wait_hook());
    void unlock(const WaitHook& hook = no_wait_hook());
    bool haslock(bool write, const WaitHook& hook = no_wait_hook());
    bool ismultiused(const WaitHook& hook = no_wait_hook());

    // Writes what a writable handle has pending.
    void flush(const WaitHook& hook = no_wait_hook());
    // flush, then the handle lets go of its table and its locks. Closing a
    // closed handle does nothing.
    void close(const WaitHook& hook = no_wait_hook());

private:
    // SharedTable::read_stored for either kind of handle: a read-only
    // table serves every range inside it whose column the raw path or the
    // flat String read reads.
    bool read_stored(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                     const SharedTable::StoredRead& read, const WaitHook& hook);
    // Replaces the table of a read-only handle.
    void replace_table(TablePtr table, const WaitHook& hook);
    // A read-only handle whose table holds a read lock moves to a copy
    // without lock file; its next read takes the lock again.
    void release_table_read_lock(const WaitHook& hook);

    const std::filesystem::path dir_;
    // A forked child refuses a handle a thread of its parent was changing
    // (or flushing, or locking through) at the fork; one that merely asked
    // for a reload leaves a flag whole.
    ForkSafeMutex inner_mutex_;
    Inner inner_;
    // Locks taken through `lock` on a read-only handle; guarded by inner_mutex_.
    std::optional<LockHold> user_read_;
    std::optional<LockHold> user_write_;
    ForkSafeMutex auto_mutex_{ForkSafeMutex::IfHeldAtFork::renew};
    bool reload_pending_ = false;  // guarded by auto_mutex_
    const LockOptions options_;
    const bool reference_;
    std::atomic<bool> closed_ = false;
    std::atomic<bool> released_ = false;  // the shared table no longer counts this handle
};

// What a statement holds of the tables it reads: the handles' inner states
// (so a handle closed meanwhile keeps its table), each distinct shared table
// held still once, taken in order of address, and the table each entry
// reads: the read-only table, or the held shared table's snapshot. Taken,
// used and let go without a caller's lock held (it blocks).
//
// `also` are shared tables held besides (tables a statement names by path):
// no entry reads them. With `flush_first`, each held shared table writes
// what is pending under the hold, so that no edit another thread makes
// falls between that write and the statement.
struct HeldTables {
    std::vector<TableHandle::Inner> inner;
    std::vector<SharedTablePtr> also;
    std::vector<SharedTable*> shared;  // sorted by address
    std::vector<std::unique_lock<ForkSafeMutex>> locks;  // parallel to shared
    std::vector<TablePtr> tables;  // parallel to inner
};
HeldTables hold_tables(std::vector<TableHandle::Inner> inner, std::vector<SharedTablePtr> also = {},
                       bool flush_first = false);

}  // namespace vornakel
