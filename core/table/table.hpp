#pragma once
// An open table directory: the parsed table.dat, one storage-manager reader
// per data manager, the attached lock file and, for a reference table, the
// row view over its source. Immutable once opened and shared by reference
// count; every read goes through it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/types.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel {

// Reads that span at least this many rows (or cells) hand the pages of the
// mapped data files back at their end (MADV_DONTNEED), so that one long
// scan does not keep a whole table in memory.
inline constexpr std::uint64_t drop_pages_from_rows = 512;

// ---------------------------------------------------------------- errors

enum class TableReadErrorKind { NoSuchColumn, NotReadable, RowOutOfRange, BadSlice, RawUnsupported, Ssm, Ism, Tsm };

class TableReadError : public KindError<TableReadErrorKind> {
public:
    using Kind = TableReadErrorKind;

    static TableReadError no_such_column(std::string_view column);
    static TableReadError not_readable(std::string_view column, std::string_view reason);
    static TableReadError row_out_of_range(std::string_view column, std::uint64_t row);
    static TableReadError bad_slice(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                                    std::span<const std::uint32_t> shape);
    static TableReadError raw_unsupported(std::string_view column, std::string_view reason);
    // Storage-manager errors keep their own message.
    static TableReadError ssm(const Error& inner);
    static TableReadError ism(const Error& inner);
    static TableReadError tsm(const Error& inner);

    std::string column;     // NoSuchColumn, NotReadable, RowOutOfRange, RawUnsupported
    std::string reason;     // NotReadable, RawUnsupported
    std::uint64_t row = 0;  // RowOutOfRange

private:
    TableReadError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// ---------------------------------------------------------------- types

class Table;

// Lock options as passed when a table is opened (mode mapped, see open_with_lock).
struct LockOptions {
    std::uint32_t interval = 5;
    std::uint32_t maxwait = 0;
    LockMode mode = LockMode::NoLock;
    bool read_locking = false;
};

// The options a table works under when asked for `options`: AutoNoRead and
// Default lock as Auto and UserNoRead as User; Permanent, PermanentWait,
// Auto, User and Default take read locks. Interval and maxwait are kept.
LockOptions effective_lock_options(const LockOptions& options) noexcept;

// The lock a table took when it was opened.
enum class HeldLock : std::uint8_t { Read = 0, Write = 1, None = 2 };

// The row view of a reference table: the source row of each row, and the
// source table, kept alive by the view.
struct ViewOrder {
    std::vector<std::uint64_t> rows;
    std::shared_ptr<const Table> source;
    // Source column of each column of the reference table; empty when the
    // columns are the source's own, in the source's order.
    std::vector<std::size_t> columns;

    std::size_t source_column(std::size_t column) const noexcept {
        return columns.empty() ? column : (column < columns.size() ? columns[column] : SIZE_MAX);
    }
};

// The reader that serves one column, borrowed from its Table.
struct ColumnSource {
    struct Ssm {
        const StandardStManFile* file;
        const StandardStMan* blob;
        std::uint32_t column;
    };
    struct Ism {
        const IsmFile* file;
        std::uint32_t column;
    };
    struct Tsm {
        const TsmFile* file;
    };
    std::variant<Ssm, Ism, Tsm> v;
};

// A run of cells handed to the per-cell step of Table::gather_raw: `count`
// cells of the walk, starting at walk index `k`. Cell j of the run is stored
// at data + j * stride (stride 0: every cell has the same stored bytes) and
// takes cell_bytes bytes; bit-packed cells (tiled Bool) start at bit
// bit_offset + j * bits_per_cell of data instead. A null data means the
// cells hold no array. When `order` is set, the request position of walk
// index k + j is order[k + j].second; otherwise it is k + j.
struct RawCells {
    std::uint64_t k = 0;
    std::uint64_t count = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t cell_bytes = 0;
    std::uint64_t stride = 0;
    std::uint64_t bit_offset = 0;
    std::uint64_t bits_per_cell = 0;
    const std::pair<std::uint64_t, std::uint64_t>* order = nullptr;

    std::uint64_t position(std::uint64_t j) const noexcept { return order ? order[k + j].second : k + j; }
    // Bytes from `data` that the cells' bytes (or packed bits) lie in.
    std::uint64_t extent() const noexcept {
        if (!data || count == 0) return 0;
        if (bits_per_cell > 0) return (bit_offset + bits_per_cell * (stride ? count : 1) + 7) / 8;
        return cell_bytes + (count - 1) * stride;
    }
};

// The per-cell step of a raw gather, supplied by the caller.
class RawStep {
public:
    virtual ~RawStep() = default;
    // Throws TableReadError to end the gather.
    virtual void cells(const RawCells& run) = 0;
};

// The steps a fill into a flat buffer of fixed-size cells needs: element
// bytes copied (and byte-swapped when the table's order is not the
// machine's), IncrementalStMan Bool bytes, or tiled Bool bits, each stored at
// the cell's request position. Cells that hold no array are left as they are.
class RawFill : public RawStep {
public:
    enum class Mode { Bytes, BoolFromByte, BoolFromBits };
    // `out` holds the output cells, `cell_bytes` each (for the Bool modes one
    // byte per element); `swap_width` is the width of the units to byte-swap
    // (0: none; 4 for Complex, 8 for DComplex, the element size otherwise).
    RawFill(std::span<std::uint8_t> out, std::uint64_t cell_bytes, std::uint32_t swap_width, Mode mode,
            std::string column);
    void cells(const RawCells& run) override;

private:
    void check_pos(std::uint64_t p, std::uint64_t cells) const;
    void cells_from_bits(const RawCells& run);

    std::span<std::uint8_t> out_;
    std::uint64_t cell_bytes_;
    std::uint32_t swap_width_;
    Mode mode_;
    std::string column_;
};

// ---------------------------------------------------------------- table

// The path made absolute (against the working directory) and lexically
// normalised; symbolic links stay. Never fails.
std::filesystem::path absolute_dir(const std::filesystem::path& path);

// The row count recorded in table.lock's sync record, if any.
std::optional<std::uint64_t> lock_sync_nrrow(const std::filesystem::path& dir);
// The whole sync record, if there is a readable one.
std::optional<TableSyncData> lock_sync_record(const std::filesystem::path& dir);

// A writer's lock: the lock file (none for NoLock) and, for the permanent
// modes, the write lock now held.
struct WriteLock {
    std::shared_ptr<LockFile> file;
    std::optional<LockHold> hold;
};
// Throws FileIoError "{dir}: {os error}" when the lock file cannot be
// opened or made, else Error with the message text.
WriteLock attach_write_lock(const std::filesystem::path& dir, std::uint32_t interval, LockMode mode, bool writing);

class Table {
public:
    // Opens without a lock file. Throws TableDatError.
    static std::shared_ptr<const Table> open(const std::filesystem::path& path);
    // Opens and takes the lock the lock options call for. Throws TableDatError.
    static std::shared_ptr<const Table> open_with_lock(const std::filesystem::path& path, bool readonly,
                                                       const LockOptions& options);
    // A reference table over `source`: row i is source row rows[i].
    static std::shared_ptr<const Table> reference(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows);
    // `table` as described (its directory, description, column set and
    // views), with no rows and nothing open: no data file, map, lock file or
    // lock of its own or of the tables below it. For what must name a table
    // and its columns long after, and never reads a cell of it.
    static std::shared_ptr<const Table> without_rows(const Table& table);

    // The row list of the last reference table the thread let go, up to
    // 16 MB of it (two million rows), when it has room for `n` rows: a
    // selection made again and again (a query in a loop) finds its list's
    // pages set up instead of fresh memory that faults in anew, and is
    // unmapped again when the table goes. Its elements are the old rows
    // (their pages are in place); the caller empties it. Empty otherwise.
    static std::vector<std::uint64_t> kept_row_room(std::size_t n);

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    const std::filesystem::path& dir() const noexcept { return dir_; }
    // The directory as text; empty when it is not valid UTF-8.
    std::string name() const;
    const TableDat& table_dat() const noexcept { return *dat_; }
    const TableDesc& desc() const noexcept { return dat_->desc; }
    // The same, kept alive by the pointer (an edit buffer shares it until it changes it).
    std::shared_ptr<const TableDesc> shared_desc() const noexcept { return {dat_, &dat_->desc}; }
    std::uint64_t nrows() const noexcept { return view_ ? view_->rows.size() : dat_->nrrow; }
    bool big_endian() const noexcept { return dat_->big_endian; }
    std::vector<std::string> colnames() const;
    std::optional<std::size_t> column_index(std::string_view name) const;
    const std::optional<ViewOrder>& view() const noexcept { return view_; }
    const std::shared_ptr<LockFile>& lock_file() const noexcept { return lock_; }
    const LockOptions& lock_options() const noexcept { return options_; }
    HeldLock held() const noexcept { return held_; }
    // The sync record of table.lock as it stood when the table was opened.
    const std::optional<TableSyncData>& sync_at_open() const noexcept { return sync_; }
    // Whether another writer has published a change since then: the sync
    // record differs (rows, description, a data manager's files). A table
    // without a record is never taken as changed.
    bool outdated() const;
    // Whether nothing changed the table since it was opened, as far as can
    // be told: table.dat is the file it read then and the sync record is as
    // it was (every writer changes it with its files). False when either
    // cannot be told.
    bool unchanged_since_open() const;
    // Whether this process has written into the table's lock file since the
    // table was opened (see LockFile::writes). Unlike outdated, it needs no
    // read of the file, and it also tells a table read while a writer of the
    // process was halfway (the old table.dat with the new sync record).
    // False without a lock file.
    bool written_here_since_open() const noexcept { return lock_ && lock_->writes() != lock_writes_; }
    // The table that holds the data: this one, or the innermost source of a view.
    const Table& data_table() const noexcept;
    // That table and the index there of column `column` of this one
    // (SIZE_MAX when a view has no such column).
    std::pair<const Table*, std::size_t> data_column(std::size_t column) const noexcept;
    // The same, with `rows` of this table turned in place into rows of that
    // table. Throws TableReadError (a row past a view's end, named `name`).
    std::pair<const Table*, std::size_t> data_rows(std::size_t column, std::span<std::uint64_t> rows,
                                                   std::string_view name) const;

    // The readers of the data managers of each kind, by sequence number,
    // each opened first if it was not yet. Throws TableReadError.
    std::vector<std::pair<std::uint32_t, const StandardStManFile*>> ssm_readers() const;
    std::vector<std::pair<std::uint32_t, const IsmFile*>> ism_readers() const;
    std::vector<std::pair<std::uint32_t, const TsmFile*>> tsm_readers() const;

    // ---- reads (each throws TableReadError)

    ColumnSource column_source(std::size_t column) const;
    // One cell; the caller holds the flush gate shared.
    RecordValue read_cell_from(const ColumnSource& source, const ColumnDesc& desc, std::uint64_t row) const;
    RecordValue getcell(std::size_t column, std::uint64_t row) const;
    std::vector<RecordValue> getcol(std::size_t column, std::uint64_t start, std::uint64_t count) const;
    // Rows of this table, in any order, repeats allowed; values in request order.
    std::vector<RecordValue> gather_cells(std::size_t column, std::span<const std::uint64_t> rows) const;
    // Source rows of result rows start .. start + count - 1 of a view.
    static std::vector<std::uint64_t> view_rows(const ViewOrder& view, std::string_view column, std::uint64_t start,
                                                std::uint64_t count);
    // Release the cached pages of every mapped data file (of the data table).
    void drop_data_file_pages() const;
    // Only the pages of [lo, hi) that lie in the data files' maps: a long
    // read hands back what it has read without touching the rest.
    void drop_data_file_pages_in(const std::uint8_t* lo, const std::uint8_t* hi) const;
    // Bytes of the data files mapped (of the data table).
    std::uint64_t mapped_bytes() const noexcept;
    // The flush gate of the directory, looked up once when the table was read.
    std::shared_ptr<Gate> flush_gate() const { return gate_ ? gate_ : gate(dir_); }
    // The mapped data file that holds [p, p + n), if any.
    const Buffer* buffer_containing(const std::uint8_t* p, std::uint64_t n) const noexcept;

    // ---- raw access

    bool raw_column_supported(std::size_t column) const;
    // A zero-filled byte image of one cell of a tiled column.
    static std::vector<std::uint8_t> tsm_default_bytes(const ColumnDesc& desc);
    // Locates the stored bytes of rows start .. start + count - 1 and hands
    // them, in runs, to `step`; request position k is the k-th row. For a
    // reference table the source is walked in source order. Takes the data
    // table's flush gate shared (the caller must not hold it) and releases
    // cached pages every 4096 cells.
    void gather_raw(std::size_t column, std::uint64_t start, std::uint64_t count, RawStep& step) const;
    // Writes rows start .. start + count - 1 of an IncrementalStMan scalar
    // column of this table's own data straight into `out` (count cells;
    // swap_width and as_bool as IsmFile::fill_cells). False, with nothing
    // written, for any other column or a view, which gather_raw serves.
    // Takes the flush gate shared. Throws TableReadError.
    bool fill_ism_range(std::size_t column, std::uint64_t start, std::uint64_t count, std::span<std::uint8_t> out,
                        std::uint32_t swap_width, bool as_bool) const;
    // gather_raw for a list of rows of this table, in any order.
    void gather_raw_rows(std::size_t column, std::span<const std::uint64_t> rows, RawStep& step) const;
    // Walks source-ordered (row, position) pairs of this table, which must
    // hold data (no view). The caller holds the flush gate shared.
    void gather_raw_ordered(std::size_t column, std::span<const std::pair<std::uint64_t, std::uint64_t>> order,
                            RawStep& step) const;

private:
    Table() = default;
    static std::shared_ptr<const Table> open_impl(const std::filesystem::path& dir, bool with_lock, bool readonly,
                                                  const LockOptions& options, int depth);
    void read_table_dir(int depth);
    std::string column_name_or_ref(std::size_t column) const;
    std::vector<RecordValue> read_run_locked(std::size_t column, const ColumnSource& src, std::uint64_t start,
                                             std::uint64_t count) const;
    void gather_range_locked(std::size_t column, std::uint64_t start, std::uint64_t count, RawStep& step) const;
    // Maps `rows` and column `c` of table `t` (this table or one below its
    // views) down to the table holding the data and gathers there. Errors
    // name this table's `column`.
    void gather_raw_below(std::size_t column, const Table* t, std::size_t c, std::vector<std::uint64_t> rows,
                          RawStep& step) const;

    std::filesystem::path dir_;
    // LockFile::writes of lock_ before anything of the table was read.
    std::uint64_t lock_writes_ = 0;
    // The parsed table.dat, as this table shows it. Opens of the same bytes
    // share one (see read_table_dir), which is never changed once shared:
    // what a table changes while it is opened goes to a copy of its own
    // (own_dat).
    std::shared_ptr<const TableDat> dat_ = std::make_shared<const TableDat>();
    std::shared_ptr<TableDat> own_;
    TableDat& own_dat();
    // Binds the columns of this table's own parse to its data managers.
    void bind_columns();
    // The files of one data manager. An open that reads no cell needs none
    // of them mapped, so a reader is made (its files mapped, its header and
    // index parsed) when a column of its data manager is first used, once
    // for all threads; one that fails is tried again at the next use. The
    // files are opened with the table, so that the reader reads the files
    // the table was opened on even when a writer has since put others in
    // their place, and kept open until the reader is made. Tiled readers
    // are made with the table: their header names the columns' tile shapes
    // and hypercolumn.
    struct DmReader {
        using File = std::variant<std::monostate, StandardStManFile, IsmFile, TsmFile>;
        enum class Type : std::uint8_t { Ssm, Ism, Tsm };
        std::uint32_t seq = 0;
        Type type = Type::Ssm;
        mutable FileDescriptor data_fd;   // table.f{seq}
        int data_error = 0;               // errno of its open, when it failed
        mutable FileDescriptor array_fd;  // table.f{seq}i of a StandardStMan, when there is one
        mutable std::once_flag once;
        // Set (release) once `file` holds the reader; `file` is never
        // changed after that.
        mutable std::atomic<bool> ready = false;
        mutable File file;
    };
    // The reader of data manager `seq`, opened; null when there is none.
    // Throws TableReadError with the message the open gave.
    const DmReader* open_reader(std::uint32_t seq) const;
    // Makes the reader of `r` from its open files. Throws Error.
    void make_reader(const DmReader& r) const;
    template <class F>
    std::vector<std::pair<std::uint32_t, const F*>> readers_of(DmReader::Type type) const;
    // Calls f on each reader opened so far (never opens one).
    template <class F>
    void for_each_open(F&& f) const;

    // One per data manager of the column set, made at open and never
    // resized: a reader's address stays while the table lives.
    std::vector<std::unique_ptr<DmReader>> readers_;
    std::shared_ptr<LockFile> lock_;
    std::optional<LockHold> hold_;  // the lock taken when opened, released when the table goes
    std::optional<ViewOrder> view_;
    LockOptions options_;
    HeldLock held_ = HeldLock::None;
    std::optional<TableSyncData> sync_;
    std::optional<FileIdentity> dat_identity_;  // table.dat as it was just before it was read
    std::shared_ptr<Gate> gate_;
};

namespace table {

// (row, request position) pairs, sorted by row when the rows are not
// already non-decreasing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> source_order(std::span<const std::uint64_t> rows);

// A strided cut of an array value (axes slowest first). Throws TableReadError (BadSlice).
ArrayValue slice_array_value_inc(const ArrayValue& value, std::span<const std::int64_t> blc,
                                 std::span<const std::int64_t> trc, std::span<const std::int64_t> inc);
// Non-arrays, and any value with empty blc and trc, come back unchanged.
RecordValue slice_stored_cell(const RecordValue& value, std::span<const std::int64_t> blc,
                              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc);
// The same for the cells of a column read: a cell that holds no array comes
// back as it is, for the reader to name rather than fail on its shape.
RecordValue slice_column_cell(const RecordValue& value, std::span<const std::int64_t> blc,
                              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc);

}  // namespace table
}  // namespace vornakel
