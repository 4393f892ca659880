#pragma once
// The edit buffer of one table directory and its flush.
//
// Every change to a table (cells, whole columns, keywords, columns added,
// removed or renamed, rows added and removed) waits in a WritableTable until
// flush() moves it to the directory and publishes it to other processes
// through the sync record of table.lock. Nothing here touches the disk
// except the flush, lock(), what the buffer notes of the stored table when
// it is made (its row count, and which edits its data managers let a flush
// write: see check_flushable), and the puts that go straight to their place
// (put_fresh, put_new_rows, put_added) where no reader looks until the flush publishes
// them.
//
// The buffer keeps what it needs to stay consistent with the files it was
// loaded against: the row count on disk at that time, the name each column has
// on disk (a renamed column keeps its data) and, once rows were removed, the
// stored row behind each row (cells that were never put keep their values).
//
// When another process changed the number of rows meanwhile, the buffer
// follows the table as it is now when it takes the lock (and again when it
// flushes): rows it added go after the rows the others added, and edits of
// stored rows, which might now name other rows, are dropped; the flush
// writes the rest and then reports them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm_add_columns.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/file.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/column_block.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel {

// ---------------------------------------------------------------- errors

enum class WriteTableErrorKind { RowOutOfRange, NoSuchColumn, Create, Storage, RowsGone, Replaced, Unflushable, NotLocked };

class WriteTableError : public KindError<WriteTableErrorKind> {
public:
    using Kind = WriteTableErrorKind;
    // "row {} is out of range (table has {} rows)"
    static WriteTableError row_out_of_range(std::uint64_t row, std::uint64_t nrow);
    // "column {} does not exist"
    static WriteTableError no_such_column(std::string_view name);
    // The table creator's error, its text unchanged.
    static WriteTableError create(const Error& inner);
    // "storage error: {}"
    static WriteTableError storage(std::string text);
    // "{dir}: the edits of row 8 were not written: ..." naming the rows
    // (in the numbering the edits were made in) whose edits were refused
    // because another process added or removed rows since.
    static WriteTableError rows_gone(const std::filesystem::path& dir, const std::vector<std::uint64_t>& rows,
                                     std::uint64_t nrow);
    // "{dir}: the table was replaced ...": the directory now holds another
    // table than the one the edits were made on.
    static WriteTableError replaced(const std::filesystem::path& dir);
    // "{dir}: the table is opened with user locking ...: lock it for writing
    // first": an edit refused because the write lock is not held.
    static WriteTableError not_locked(const std::filesystem::path& dir);
    // "{dir}: cannot {what}: {why}; nothing was changed": an edit refused
    // before it was buffered, since no flush could ever write it.
    static WriteTableError unflushable(const std::filesystem::path& dir, std::string_view what, std::string_view why);

    std::uint64_t row = 0;   // RowOutOfRange
    std::uint64_t nrow = 0;  // RowOutOfRange
    std::string name;        // NoSuchColumn
    std::string text;        // Storage: the text inside the prefix

private:
    WriteTableError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// "{path}: {os error}" with the path's invalid UTF-8 replaced.
std::string storage_error(const std::filesystem::path& path, const Error& os_error);

// The row count of table.lock's sync record, through `lock_file` when there
// is one; none without a readable record.
std::optional<std::uint64_t> sync_row_count(const std::shared_ptr<LockFile>& lock_file,
                                            const std::filesystem::path& dir);

// ---------------------------------------------------------------- buffer

// One buffered cell. `modified` is true when the cell was put and must be
// written; false for a stored value placed only so that reads through the
// buffer see it.
struct BufferedCell {
    RecordValue value;
    bool modified = false;
};

using PendingColumn = std::map<std::uint64_t, BufferedCell>;

// The typed blocks of one column by their first row; they never overlap each
// other or a modified cell of the column's PendingColumn.
using ColumnBlocks = std::map<std::uint64_t, ColumnBlock>;

// The memory pending edits may take before the buffer writes them out by
// itself: VORNAKEL_WRITE_BUFFER (bytes, or with a K, M or G suffix), else
// 1 GiB.
std::uint64_t write_buffer_bound();

// Names, for rows visited in ascending order, the stored row each one shows
// when the stored rows `removed` (ascending) are gone. Calls never go back.
class RowWalk {
public:
    explicit RowWalk(const std::vector<std::uint64_t>& removed) : removed_(removed) {}
    std::uint64_t stored(std::uint64_t row) {
        std::uint64_t s = row + skipped_;
        while (next_ < removed_.size() && removed_[next_] <= s) {
            ++next_;
            s = row + ++skipped_;
        }
        return s;
    }

private:
    const std::vector<std::uint64_t>& removed_;
    std::size_t next_ = 0;
    std::uint64_t skipped_ = 0;
};

// The way a flush takes (see WritableTable::plan_flush).
enum class FlushWay { PatchInPlace, GrowInPlace, FullRewrite };

// An edit about to be made to a buffer, as WritableTable::check_flushable
// judges it. The spans borrow from the caller.
struct PlannedEdit {
    enum class Kind { Cells, AddRows, RemoveRows, AddColumns, RemoveColumns, RenameColumn };
    Kind kind = Kind::Cells;
    std::size_t column = 0;                // Cells, RenameColumn: its position in the buffer's description
    std::uint64_t row = 0;                 // Cells: the first row
    std::uint64_t rows = 0;                // Cells: how many rows from `row` on
    bool array = false;                    // Cells: whether each cell is an array
    std::span<const std::uint32_t> shape;  // Cells: the shape of each array, slowest axis first (none: no array)
    std::span<const ColumnDesc> added;     // AddColumns: as they will be added, data managers set
    std::span<const std::size_t> removed;  // RemoveColumns: positions in the buffer's description
    std::string_view new_name;             // RenameColumn

    // One cell, as `value` holds it (which must outlive the edit).
    static PlannedEdit cell(std::size_t column, std::uint64_t row, const RecordValue& value);
    static PlannedEdit cells(std::size_t column, std::uint64_t row, std::uint64_t rows,
                             std::span<const std::uint32_t> shape, bool array);
    static PlannedEdit add_rows() { return PlannedEdit{.kind = Kind::AddRows}; }
    static PlannedEdit remove_rows() { return PlannedEdit{.kind = Kind::RemoveRows}; }
    static PlannedEdit add_columns(std::span<const ColumnDesc> columns);
    static PlannedEdit remove_columns(std::span<const std::size_t> positions);
    static PlannedEdit rename_column(std::size_t column, std::string_view new_name);
};

// One column of the description a flush is to write. Borrows.
struct LaidOutColumn {
    const ColumnDesc* desc = nullptr;
    const std::string* disk_name = nullptr;  // none: a column added since the last flush
    bool pending = false;                    // modified cells of it wait to be written
};

class WritableTable {
public:
    // A buffer for `dir` (made absolute and normalised) with the description
    // the flush is to write, without table locking. Never fails; the
    // directory need not exist.
    // `stored`, when given, is the table.dat the caller has just read from
    // `dir` (a table it opened), taken in place of reading it again;
    // `stored_rows`, when given, the row count that open took (from the sync
    // record when it names one), taken in place of reading the lock file.
    static WritableTable create(const std::filesystem::path& dir, SharedTableDesc desc,
                                const TableDat* stored = nullptr,
                                std::optional<std::uint64_t> stored_rows = std::nullopt);
    // The same with the caller's lock options (mode mapped as Table::open_with_lock
    // does); the directory is made when missing, since the lock file lives in
    // it. The permanent modes take the write lock now. Throws Error with the
    // text of the failed attach or the refused permanent lock.
    static WritableTable create_with_lock(const std::filesystem::path& dir, SharedTableDesc desc,
                                          const LockOptions& options, const TableDat* stored = nullptr,
                                          std::optional<std::uint64_t> stored_rows = std::nullopt);

    WritableTable(WritableTable&&) noexcept = default;
    WritableTable& operator=(WritableTable&&) noexcept = default;
    WritableTable(const WritableTable&) = delete;
    WritableTable& operator=(const WritableTable&) = delete;
    // A held write lock is released.
    ~WritableTable() = default;

    // ---- fields callers read and change directly

    std::filesystem::path dir;
    SharedTableDesc desc;  // changed through desc.mut()
    std::vector<PendingColumn> pending;  // one per column of desc
    std::vector<bool> dirty;             // one per column of desc
    std::uint64_t nrow = 0;              // callers raise it to add rows
    std::uint64_t rewrites = 0;          // full rewrites done through this buffer
    std::shared_ptr<LockFile> lock_file;
    LockOptions lock_options;
    bool desc_changed = false;  // set after editing column keywords of desc directly

    // ---- edits (none touches the disk; each throws WriteTableError)
    //
    // putcell, put_block, the column edits and drop_rows refuse what
    // check_flushable refuses (Unflushable), changing nothing.

    void putcell(std::size_t column, std::uint64_t row, RecordValue value);
    // Values at rows start, start + 1, ...; a cell no flush could write is
    // refused before any is put. Stops at the first other error (a row past
    // the end), the cells put before it stay.
    void putcol(std::size_t column, std::uint64_t start, const std::vector<RecordValue>& values);
    // Puts rows start .. start + n - 1 of a column from `data`, n cells of
    // `shape` (slowest axis first; empty with !array for a scalar column) of
    // elements of `type` laid out as ColumnBlock holds them, as one typed
    // block. False, with nothing changed, when the cells cannot be held that
    // way (the type or shape is not the column's fixed one, rows fall outside
    // the table, or rows were removed since the last flush): the caller puts
    // them as cells then.
    bool put_block(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                   std::span<const std::uint32_t> shape, bool array, const void* data);
    // As put_block, for a table made by this process and not flushed since:
    // the cells of a tiled column that holds nothing in the buffer go
    // straight to their place in its files, under the write lock (the first
    // flush makes them durable, with the whole new table, and publishes
    // them). False, with nothing written, where they cannot go that way (the
    // caller buffers them then). Throws WriteTableError (Storage) when a
    // write fails.
    bool put_fresh(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                   std::span<const std::uint32_t> shape, bool array, const void* data);
    // A put_fresh writing this much starts the fsync of its tile files at
    // once: the device flushes them while the other columns are put and the
    // rest of the table is written.
    static constexpr std::uint64_t early_sync_bytes = std::uint64_t{64} << 20;
    // As put_block, for at least place_min_bytes() of cells of rows added
    // since the last flush, in a TiledColumnStMan column (or a
    // TiledShapeStMan one of fixed shape, whose new rows join the hypercube
    // of that shape) whose tiles hold whole cells back to back: the cells go
    // straight to their place in its
    // tile file (grow::tsm_place), past the rows the table counts, instead of
    // into the buffer, and the flush's growth keeps them there, so that each
    // byte is written once. The table holds its read lock from then until a
    // flush has published them (taken from the write lock, so that no other
    // writer holds that meanwhile): no other writer adds rows over them,
    // while readers elsewhere go on. Every way but that growth (reads of
    // those rows, row removals, column changes, a failed flush, unlock)
    // first reads them back into the buffer. False, with nothing written,
    // where they cannot go that way (the caller buffers them then). Throws
    // WriteTableError (Storage) when a write fails.
    bool put_new_rows(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                      std::span<const std::uint32_t> shape, bool array, const void* data);
    static std::uint64_t place_min_bytes() noexcept;
    // As put_block, for at least place_min_bytes() of cells of every row of
    // a column added since the last flush that is to join a stored
    // StandardStMan data manager in place, one cell after another in
    // buckets of its own: the cells go straight into those buckets, past the
    // last bucket the file's header names, instead of into the buffer, and
    // the flush that adds the column keeps them there, so that each byte is
    // written once and the buffer holds none of them. The read lock is kept
    // for them as for put_new_rows, and every way but that flush reads them
    // back into the buffer first. False, with nothing written, where they
    // cannot go that way. Throws WriteTableError (Storage) when a write
    // fails.
    bool put_added(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                   std::span<const std::uint32_t> shape, bool array, const void* data);
    // Cells of one scalar column at scattered rows: one element per row of
    // the column's own type, laid out as ColumnBlock holds them.
    struct ScatteredCells {
        std::size_t column = 0;
        DataType type = DataType::Int;
        std::span<const std::uint64_t> rows;  // ascending, each once: the caller sorts them
        const void* data = nullptr;           // rows.size() elements
    };
    // Puts the cells, as putcell of each would, and flushes. A column of a
    // StandardStMan takes them straight from `cells` into the buckets that
    // hold their rows, read and written a span at a time, with no value
    // made per cell; any other takes them as put cells. False, with nothing
    // changed and nothing flushed, when they cannot go that way (a column
    // that is not such a scalar, rows past the end, rows removed or cells of
    // the column buffered since the last flush): the caller puts them as
    // cells then. The caller gives each column once, its rows ascending
    // (not checked again here). A flush that fails leaves them
    // buffered as put cells, as it leaves those; `cells` must live until
    // the call returns.
    bool flush_scattered(std::span<const ScatteredCells> cells);
    // Reads the cells put_new_rows placed back into the buffer when the rows
    // start .. end - 1 of the column hold some, for a reader of them.
    void settle_placed_in(std::size_t column, std::uint64_t start, std::uint64_t end);
    // Whether cells placed by put_new_rows keep another process that asks
    // for the write lock waiting: the caller should flush.
    bool placed_lock_wanted();
    // Sets a table keyword; table paths are stored relative to the table.
    void putkeyword(std::string_view name, const RecordValue& value);
    void removecolkeyword(std::size_t column, std::string_view name);
    void addcol(ColumnDesc column);
    // Appends columns, all or none.
    void addcols(std::vector<ColumnDesc> columns);
    // Appends columns after applying a data-manager info record to them (the
    // python-casacore form, as for a new table). Throws DmInfoError; nothing
    // is added then.
    void addcols(std::vector<ColumnDesc> columns, const TableRecord& dminfo);
    // An index out of range changes nothing.
    void removecol(std::size_t column);
    // Removes columns, all or none; indices out of range and repeats are
    // ignored.
    void removecols(std::vector<std::size_t> columns);
    void renamecol(std::string_view old_name, std::string_view new_name);
    // Removes rows (those at or above nrow are ignored, repeats count once)
    // and renumbers the buffered cells.
    void drop_rows(const std::vector<std::uint64_t>& rows);

    // Throws WriteTableError (Unflushable) when no flush could ever write the
    // edit: it would make the flush write a stored data manager that this
    // system reads but cannot write that way (an IncrementalStMan one with
    // String or array columns, written by no flush; a TiledCellStMan one,
    // whose cells are written only in place, each at the shape its row
    // holds), given the edits already buffered. Callers ask before a put of
    // several cells, or before raising nrow, so that nothing of a refused
    // edit is buffered. Reads no file: what the stored layout allows is
    // noted when the buffer is made and after each flush that changes
    // table.dat.
    void check_flushable(const PlannedEdit& edit) const;

    // The buffer now mirrors a table of `disk_nrow` rows as stored: nrow and
    // the row count the buffer was loaded against both become that, and the
    // row mapping of earlier removals is forgotten. For a caller that has
    // re-read the table from disk.
    void set_loaded_nrow(std::uint64_t disk_nrow);
    // The table on disk now holds `disk_nrow` rows where the buffer was
    // loaded against another count: another process added or removed rows.
    // The buffer follows it: its own added rows go after the stored ones;
    // its edits of stored rows (removals included), which might now name
    // other rows, are dropped and noted for the next flush to report.
    // Nothing happens when the counts agree or the buffer was not loaded
    // from a table.
    void resync_rows(std::uint64_t disk_nrow);
    // Rows whose edits resync_rows dropped since the last flush, ascending.
    const std::vector<std::uint64_t>& refused_rows() const noexcept { return refused_; }
    // Takes over `old`'s lock file, lock options and held locks, so that a
    // buffer made afresh for a reloaded table goes on holding what the old
    // one held (a permanent lock stays taken throughout).
    void adopt_lock(WritableTable& old) noexcept;
    // Notes which table the buffer belongs to: its directory and table.dat
    // as they are now. From then on a flush refuses (Replaced) to write when
    // the directory holds another table (removed and made again, another
    // renamed over it), and notes table.dat anew once it has written.
    void note_home();
    // The row count on disk the buffer's rows are numbered against; none for
    // a table that had no readable table.dat when the buffer was made.
    std::optional<std::uint64_t> loaded_nrow() const noexcept { return base_nrow_; }
    // The name column `column` has on disk (none for a column added since).
    std::optional<std::string> disk_name(std::size_t column) const;
    // The columns of the description as the flush is to write them (valid
    // until the next edit).
    std::vector<LaidOutColumn> laid_out_columns() const;
    // Whether rows were removed since the last flush.
    bool rows_dropped() const noexcept { return removed_.has_value(); }
    // The typed blocks of a column (none past the last column).
    const ColumnBlocks* blocks_of(std::size_t column) const noexcept {
        return column < blocks_.size() ? &blocks_[column] : nullptr;
    }
    // Whether a column has a modified cell or a block.
    bool has_pending(std::size_t column) const;
    // About the memory the pending cells and blocks take.
    std::uint64_t pending_bytes() const noexcept;
    // Turns every typed block into modified cells, for the ways of reading
    // and writing that know only cells. The buffer shows the same values
    // before and after.
    void settle_blocks() const;

    // ---- locking

    // Takes the read or write lock of table.lock (attempts 1: one try; 0:
    // wait; n >= 2: one try and n more, a second apart). Without a lock file
    // it only records the request. Throws WriteTableError (Storage).
    void lock(bool write, std::uint32_t attempts);
    // Keeps the other writers of this process off the table (see
    // writer_gate) until unlock() or the buffer goes: for an edit that reads
    // the table and then flushes, all within one call on this thread. Taken
    // before lock(): waits for a flush under way in another thread.
    void hold_writers();
    // The writers' gate for a write through this buffer, held until the
    // lock returned goes (not taken when hold_writers holds it already).
    std::unique_lock<WriterGate> exclude_writers();
    // Gives up the locks this buffer holds, the writers' gate among them.
    // Throws WriteTableError (Storage).
    void unlock();
    bool holds_write_lock() const noexcept;
    bool holds_read_lock() const noexcept { return held_here(read_hold_); }
    // The sync record as this buffer last read it under a lock it took or
    // wrote it (lock(), flush()); none before either.
    const std::optional<TableSyncData>& last_sync() const noexcept { return last_sync_; }
    // The sync record the last flush found under the write lock before it
    // wrote anything (none when it found none).
    const std::optional<TableSyncData>& sync_found_by_flush() const noexcept { return found_sync_; }

    // ---- reads for the flush and the readers

    // Modified cells of a column in row order; empty past the last column.
    std::vector<std::pair<std::uint64_t, const RecordValue*>> pending_cells(std::size_t column) const;
    // Rows 0 .. n - 1 of a column as stored, with the modified cells laid
    // over them. Throws WriteTableError (Storage).
    std::vector<RecordValue> materialize_col_from_disk(std::size_t column, std::uint64_t n) const;
    // Rows 0 .. n - 1 of a column as the buffer shows them: the stored row
    // behind each row (after removals), the default value for rows and
    // columns added since, the modified pending cells over them. Throws
    // WriteTableError (Storage).
    std::vector<RecordValue> column_as_seen(std::size_t column, std::uint64_t n) const;
    // Shape of the first modified array cell of a column, axes in file order.
    std::optional<std::vector<std::int64_t>> first_modified_array_shape(std::size_t column) const;
    // Rows start .. end - 1: the buffered value, else a copy of `fallback`.
    std::vector<RecordValue> row_range_values(std::size_t column, std::uint64_t start, std::uint64_t end,
                                              const RecordValue& fallback) const;

    // ---- flush

    // Moves everything buffered to the directory under the table's write
    // lock and publishes the row count in table.lock. Returns the directory.
    // A failed flush publishes no new row count and leaves the lock as it was
    // before; cells it had already written in place stay written, every other
    // cell stays buffered for the next flush. Throws WriteTableError.
    std::filesystem::path flush();
    // The table was just made with its fsyncs left out (DeferredSyncs): the
    // next flush fsyncs every file of the table and the directory, whatever
    // it writes itself, before it publishes its sync record. Until then a
    // crash may leave the new table unusable.
    void note_unsynced_creation() noexcept { unsynced_creation_ = true; }
    bool creation_unsynced() const noexcept { return unsynced_creation_; }


    // The way a flush would take given the parsed table.dat (none when it
    // cannot be read) and the row count on disk.
    FlushWay plan_flush(const std::optional<TableDat>& snapshot, std::uint64_t disk_nrow) const;
    // Whether the stored layout can be kept for the present description.
    bool layout_kept(const std::optional<TableDat>& snapshot) const;
    // Rewrites table.dat around the on-disk data managers when the
    // description differs from the stored one (or desc_changed is set).
    // Returns whether it wrote. Throws WriteTableError.
    // `rows`: the row count written, the buffer's when none.
    bool rewrite_table_dat(const TableDat& snapshot, std::optional<std::uint64_t> rows = std::nullopt);
    // Writes the modified pending cells into the data files in their present
    // layout; a data manager that cannot be patched is laid out anew on its
    // own (a StandardStMan one together with its blob in table.dat, which is
    // also updated in `snapshot`, the table.dat the flush read). Empties the
    // pending maps of the data managers it wrote, or, when `written` is
    // given, appends their column positions to it and leaves the maps to the
    // caller. False when a data manager can be neither patched nor laid out
    // on its own: the table must then be rewritten whole. Data managers in
    // `skip` are left alone. Throws WriteTableError (Storage).
    bool flush_preserving(TableDat& snapshot, std::vector<std::size_t>* written = nullptr,
                          const std::set<std::uint32_t>* skip = nullptr);

private:
    WritableTable() = default;

    void settle_column(std::size_t column);
    // The cells flush_scattered lent a column (none: a null pointer), and
    // the same made put cells.
    const ScatteredCells* scattered_of(std::size_t column) const noexcept;
    void settle_scattered(std::size_t column);
    // addcol and removecol without the judgement.
    void append_column(ColumnDesc column);
    void remove_column(std::size_t column);
    // The buffering of put_block.
    bool store_block(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                     std::span<const std::uint32_t> shape, bool array, const void* data);
    // Reads every placed cell back into blocks and forgets the placing.
    // Throws WriteTableError (Storage).
    // With keep_added, cells put_added placed stay where they are.
    void settle_placed(bool keep_added = false);
    // Reads the cells put_added placed back into the buffer and cuts the
    // files back to what they were before.
    void settle_added();
    // The write lock a placing put takes (`write`, none when this buffer
    // holds it or the read lock kept for placed cells already), and
    // table.dat read under it into placed_dat_. False when neither can be
    // had: the cells are buffered then.
    bool begin_placing(std::optional<LockHold>& write);
    // The read lock kept for placed cells in place of `write`, when that
    // was taken; false when another process added or removed rows since the
    // buffer was loaded, or the lock cannot be had.
    bool keep_placing(std::optional<LockHold>& write);
    // What adding the columns added since the last flush in place to the
    // stored table `snapshot` takes; none where it cannot be done.
    struct AddedPlan {
        std::shared_ptr<const grow::SsmColumnsPlan> plan;
        std::uint32_t seq = 0;
        std::size_t stored = 0;  // columns stored before them
    };
    std::optional<AddedPlan> plan_added_in_place(const TableDat& snapshot, std::uint64_t disk_nrow) const;
    // The last plan of the data manager's growth and what it was made from.
    // While cells put_added placed are there, the lock kept for them has
    // kept every other writer out since that plan was made under it, so the
    // flush takes it again instead of reading the header and the indices
    // once more, as long as it is asked for the same columns.
    struct KeptSsmPlan {
        std::shared_ptr<const grow::SsmColumnsPlan> plan;
        std::uint32_t seq = 0;
        StandardStMan blob;
        std::vector<ColumnDesc> added;
        std::uint64_t rows = 0;
        std::optional<std::uint64_t> array_length;
    };
    mutable std::optional<KeptSsmPlan> kept_ssm_plan_;
    // Rows start .. end - 1 of a column no longer hold placed cells: newer
    // cells of theirs are buffered.
    void unplace(std::size_t column, std::uint64_t start, std::uint64_t end);
    // After a flush that failed: placed cells go back into the buffer and
    // the lock kept for them goes; where they cannot be read, it stays.
    void keep_placed_after_failure() noexcept;
    // Whether put_block can take the cells: a block of the column's element
    // type and fixed shape in rows that exist, no row removed since the
    // last flush.
    bool block_fits(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                    std::span<const std::uint32_t> shape, bool array) const;
    // Drops the rows start .. end - 1 from the column's blocks, splitting a
    // block that holds them in its middle.
    void cut_blocks(std::size_t column, std::uint64_t start, std::uint64_t end);
    void clear_column(std::size_t column);
    // Modified cells of a column in row order, blocks left aside.
    std::vector<std::pair<std::uint64_t, const RecordValue*>> modified_cells(std::size_t column) const;

    void finish_write_lock(bool success, std::optional<LockHold>& flush_hold, const SyncChange& change);
    // What a flush that failed had changed on disk, made durable, for the
    // sync record (rows and columns as readers see them now); nothing when
    // it changed nothing or its changes cannot be made durable.
    SyncChange change_of_failed_flush(const std::optional<TableDat>& snapshot) const;
    // Whether another process holds the table's use lock (has it open).
    bool shared_with_others() const;
    // What the flush under way changed, for the sync record it publishes.
    SyncChange sync_change(const std::optional<TableDat>& snapshot, bool rewrote) const;
    void full_rewrite(const std::optional<TableDat>& snapshot);
    bool try_patch_in_place(TableDat& snapshot, std::vector<std::size_t>& written);
    bool try_grow_in_place(TableDat& snapshot, std::uint64_t disk_nrow, std::vector<std::size_t>& written);
    // Columns added since the last flush, with nothing else to write, that
    // all join one stored StandardStMan data manager: their buckets are
    // appended to its file and table.dat names them. False, with nothing
    // written, where the table must be laid out anew instead.
    bool try_add_columns_in_place(const std::optional<TableDat>& snapshot, std::uint64_t disk_nrow);
    // Publishes grown rows: the sync record, table.dat's row count and the
    // data managers' roots, written back to back, then made durable. A
    // failure puts back what was written and throws WriteTableError. No
    // roots: growth wrote its headers at once (a table being made).
    void commit_growth(const TableDat& snapshot, std::uint64_t disk_nrow, grow::RootWrites* roots);
    // Whether the flush under way has published its sync record already.
    bool sync_published_ = false;
    bool rebuild_alone(TableDat& snapshot, std::uint32_t seq, const std::vector<std::size_t>& positions);
    // The shapes of the cells put into a column's rows from `from` on, as
    // runs of rows (rows without a put array cell in runs without a shape).
    std::vector<grow::ShapeRun> new_cell_shapes(std::size_t column, std::uint64_t from) const;
    void after_flush();
    // Starts the fsync of each tile file of data manager `seq` with none
    // running; the next flush takes their results.
    void start_early_syncs(std::uint32_t seq);
    // The row of the stored table that a row shows (at or past the stored
    // row count for a row added since).
    std::uint64_t stored_row(std::uint64_t row) const;

    // What the stored layout lets a flush write (see check_flushable); none
    // when it holds no data manager written only in part, or had no
    // readable table.dat.
    struct StoredLimits;
    std::shared_ptr<const StoredLimits> limits_;
    void note_limits(const std::optional<TableDat>& dat) { note_limits(dat ? &*dat : nullptr); }
    void note_limits(const TableDat* dat);

    std::optional<std::uint64_t> base_nrow_;
    std::optional<TableSyncData> last_sync_;   // see last_sync()
    std::optional<TableSyncData> found_sync_;  // see sync_found_by_flush()
    std::vector<std::uint64_t> refused_;  // see refused_rows()
    struct Home {
        FileIdentity dir;
        std::optional<FileIdentity> table_dat;
    };
    std::optional<Home> home_;  // see note_home()
    // Throws WriteTableError (Replaced) when the directory no longer holds
    // the table of home_.
    void check_home() const;
    // One per column of desc, as `pending`; mutable so that readers knowing
    // only cells can settle them (the values shown stay the same).
    mutable std::vector<ColumnBlocks> blocks_;
    // Lent by flush_scattered for its flush alone.
    std::vector<ScatteredCells> scattered_;
    std::uint64_t cell_bytes_ = 0;  // about what the modified cells take
    std::vector<std::optional<std::string>> disk_names_;  // parallel to desc.columns
    // Rows removed since the last flush, ascending, numbered as in the stored
    // table (rows added since go on after its last row).
    std::optional<std::vector<std::uint64_t>> removed_;
    std::optional<LockHold> write_hold_;
    // Whether `hold` is a lock this process holds (not one a forked child
    // inherited from its parent, which it must take itself).
    static bool held_here(const std::optional<LockHold>& hold) noexcept { return hold && hold->here(); }
    std::optional<LockHold> read_hold_;
    // See hold_writers(); the gate outlives the hold of it.
    std::shared_ptr<WriterGate> writer_gate_;
    std::unique_lock<WriterGate> writers_held_;
    // What the flush under way wrote: the data managers (by sequence number)
    // whose files changed, and whether table.dat got a new description.
    std::set<std::uint32_t> changed_dms_;
    // What growth in the flush under way wrote beyond the new rows' defaults:
    // data managers with every change of the flush, blocks of new rows (as
    // column, first row). The patch leaves both alone.
    std::set<std::uint32_t> grown_dms_;
    std::set<std::pair<std::size_t, std::uint64_t>> grown_blocks_;
    bool changed_desc_ = false;
    // How the flush under way gives whole files new content: in place while
    // another process has the table open, so that its descriptors stay on
    // the files of the table.
    Replace replace_ = Replace::Atomic;
    bool write_flag_ = false;  // the write lock as recorded without a lock file
    bool unsynced_creation_ = false;
    // table.dat of a new table as put_fresh reads it, until the first flush;
    // the data managers it wrote into, published by that flush.
    std::optional<TableDat> fresh_dat_;
    std::set<std::uint32_t> written_fresh_;
    // Rows whose cells put_new_rows wrote to their place, as [first, end)
    // runs per column position (ascending, apart), the table.dat it checked
    // them against, and the read lock held for them, which keeps other
    // writers out (none when the caller's own write lock or no lock file
    // serves).
    std::map<std::size_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> placed_;
    std::optional<TableDat> placed_dat_;
    std::optional<LockHold> placed_hold_;
    // Columns (by position) whose cells put_added wrote to their place,
    // their rows also in placed_, and the length of each file (the data
    // file, the array file) before the first of them went into it.
    std::map<std::size_t, grow::AddedCells> added_placed_;
    std::optional<std::uint64_t> added_length_before_[2];
    // Forgets the cells put_added placed in a column; the last of a file
    // gone, the file is cut back to its length before. Throws GrowError.
    void forget_added(std::size_t column);
    void forget_all_added() noexcept {
        kept_ssm_plan_.reset();
        added_placed_.clear();
        added_length_before_[0].reset();
        added_length_before_[1].reset();
    }
    // fsyncs started after long puts, whose results the next flush takes.
    std::vector<std::unique_ptr<EarlySync>> early_syncs_;
};

// table.dat of `dir` as it is now; none when it cannot be read or parsed.
std::optional<TableDat> stored_table_dat(const std::filesystem::path& dir);
// While one lives, put_new_rows takes puts of at least `min_bytes` (of any
// size at 0, none at UINT64_MAX), so that tests can send the cells of small
// tables either way.
class NewRowPlacement {
public:
    explicit NewRowPlacement(std::uint64_t min_bytes) noexcept;
    ~NewRowPlacement();
    NewRowPlacement(const NewRowPlacement&) = delete;
    NewRowPlacement& operator=(const NewRowPlacement&) = delete;

private:
    std::uint64_t was_;
};

// The value of a cell that was never written.
RecordValue default_cell_value(const ColumnDesc& column);

// What a row added since the last flush shows where nothing was put: for a
// column that an IncrementalStMan of `stored` holds (its column
// `stored_column`), the value stored last, which added rows go on reading;
// otherwise the column's default.
RecordValue added_row_value(const Table* stored, std::optional<std::size_t> stored_column, const ColumnDesc& column);

// Why an array cell of `shape` (slowest axis first) can never be stored in
// `column`: the shape contradicts the column's fixed shape or its number of
// axes, or the column's data manager tiles its cells and the shape has an
// axis of length 0. None when it can be stored, and for the cell that holds
// no array (no axes). The text names the shapes
// in NumPy order, for a message that names the column and the row.
std::optional<std::string> cell_shape_refusal(const ColumnDesc& column, std::span<const std::uint32_t> shape);

// Why a scalar cell can never be stored as it is in `column`: a column of
// texts of fixed length (maxlen > 0) keeps maxlen bytes of each text and
// reads it up to its first zero byte, so a longer text, or one holding a
// zero byte, would come back as another text. None for any other cell.
std::optional<std::string> cell_text_refusal(const ColumnDesc& column, const RecordValue& cell);

// The table as stored in `dir`, opened without a lock (the writer holds it),
// and the first `n` cells of one of its columns. Failures are
// WriteTableError::storage "{dir}: {error}".
std::shared_ptr<const Table> open_stored_table(const std::filesystem::path& dir);
std::vector<RecordValue> stored_cells(const Table& stored, const std::filesystem::path& dir, std::size_t column,
                                      std::uint64_t n);

// Table paths inside a keyword value (records searched recursively) rewritten
// relative to the table in `dir`: "././rest" inside it, "./rest" beside it.
RecordValue relativize_subtables(const RecordValue& value, const std::filesystem::path& dir);

}  // namespace vornakel
