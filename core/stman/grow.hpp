#pragma once
// Changing the data files of an existing table in place: appending rows to
// StandardStMan, IncrementalStMan and tiled files, and patching the row counts
// of table.dat and table.lock.
//
// Every growth operation answers in one of three ways: true (done; in a dry
// run: it can be done), false (it cannot be done in place; nothing was
// written), or a GrowError carrying the message of what went wrong (what was
// written before the failure stays). The flush calls each one first as a dry
// run over every data manager, then for real.
//
// Order of writes, so that a reader never meets a pointer before its data and
// a write that fails part-way leaves the stored rows readable: new lengths
// are reserved first (a full disk fails before any old byte is touched), then
// data that nothing points at yet is appended (array records and the array
// file's length word before the buckets that refer to them, tiles before the
// header), and the bytes that a fresh open parses (headers, index buckets,
// buckets that already exist) are overwritten last, under the directory's
// flush gate held exclusively. A header only ever names a complete index:
// where the new index must take the place of the old one, the header first
// switches to a copy of the new index past the end of the file, which is cut
// off once the index is in its place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/file.hpp"
#include "core/stman/table_dat_nrow.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel {

class IsmFile;
class StandardStManFile;
struct StandardStMan;
class ArrayFile;

// A failure of an in-place change, with its finished message ("{path}: {os
// error}" and the like).
class GrowError : public Error {
public:
    explicit GrowError(std::string message) : Error(std::move(message)) {}
};

// The value written into a new row's cell of one column.
struct SsmDefault {
    // Scalar Bool: bit j of the column's bit field.
    struct Bit {
        bool value;
    };
    // Other scalars (the encoded cell) and direct non-Bool arrays (zeros).
    struct Bytes {
        std::vector<std::uint8_t> cell;
    };
    // Indirect arrays of fixed shape: a record of its own per row in the
    // array file, its offset in the cell.
    struct ArrayRecord {
        std::vector<std::uint8_t> record;
    };
    // Indirect arrays without a fixed shape: offset 0 (no array).
    struct EmptyArray {};
    // Direct Bool arrays: the cell's n bits cleared.
    struct ClearedBits {
        std::uint64_t bits;
    };
    std::variant<Bit, Bytes, ArrayRecord, EmptyArray, ClearedBits> v;
};

namespace grow {

// An open file descriptor (O_CLOEXEC), closed when the object goes.
using File = FileDescriptor;

// Opens an existing regular file for reading and writing, without creating or
// truncating it. Throws GrowError "{path}: {os error}".
File open_rw(const std::filesystem::path& path);
// The same, read only.
File open_read(const std::filesystem::path& path);

// Writes all the bytes at the offset (pwrite, retried when interrupted; a
// write that makes no progress is an error). Throws GrowError "{path}: {os
// error}" naming the given path.
void write_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
              std::span<const std::uint8_t> bytes);

// Asks the kernel to start writing bytes offset .. offset + length - 1 of
// the file back to the device now, without waiting for them: advice only,
// for bytes the writer will not write again before its fsync. Nothing
// happens where fsyncs are deferred (DeferredSyncs) or the system has no
// such call.
void start_writeback_at(const File& file, std::uint64_t offset, std::uint64_t length) noexcept;

// Hands long stretches of a file to the device while its writer goes on
// through it, so that the fsync at the end finds most of them on their way:
// from `start` on, each time the written bytes reach at least `least` past
// what was handed over, up to a boundary of the largest page-cache unit (a
// folio of 2 MiB) only, so that no unit is written back and then written
// into again. For a writer that never goes back before the end it reports.
class WritebackPacer {
public:
    static constexpr std::uint64_t folio = std::uint64_t{2} << 20;
    static constexpr std::uint64_t piece = std::uint64_t{8} << 20;

    WritebackPacer(const File& file, std::uint64_t start, std::uint64_t least = piece) noexcept
        : file_(file), started_(start), least_(least == 0 ? 1 : least) {}
    // The bytes before `end` are written and stay as they are.
    void written(std::uint64_t end) noexcept;

private:
    const File& file_;
    std::uint64_t started_;
    std::uint64_t least_;
};

// Reads exactly `length` bytes at the offset. Throws GrowError "{path}: {os
// error}", or "{path}: unexpected end of file at offset {}" for a file that
// ends before them.
std::vector<std::uint8_t> read_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                                  std::size_t length);

// The same into `out`, exactly out.size() bytes.
void read_into(const File& file, const std::filesystem::path& path, std::uint64_t offset, std::span<std::uint8_t> out);

// The file's length. Throws GrowError "{path}: {os error}".
std::uint64_t file_length(const File& file, const std::filesystem::path& path);

// Makes sure the file is at least `length` bytes long with the space allocated
// (posix_fallocate), so that a full disk is reported now and not half-way
// through later writes. Added bytes read as zeros; a longer file keeps its
// length. On a file system that cannot allocate ahead the file is only
// lengthened. Throws GrowError "{path}: {os error}".
void reserve(const File& file, const std::filesystem::path& path, std::uint64_t length);

// Sets the file's length exactly. Throws GrowError "{path}: {os error}".
void set_length(const File& file, const std::filesystem::path& path, std::uint64_t length);

// Test hooks: after `n` further successful writes through write_at, every
// write fails with EIO until the hook is reset with a negative n; an
// observer, when set, sees every write through write_at just before it is
// made (an empty function removes it).
namespace fault {
void fail_writes_after(std::int64_t n) noexcept;
using WriteObserver =
    std::function<void(const std::filesystem::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
void observe_writes(WriteObserver observer);
}

// ---------------------------------------------------------------- roots

// The writes that make new rows part of a data manager: its header, or the
// index root that names them. While a RootWrites collects (on this thread),
// the growth and patch operations leave these writes to it instead of
// making them, after everything they point at is written; the flush then
// makes that durable, publishes the row count and commits the roots back
// to back. A collection dropped without commit leaves every root as it was
// (data written past them stays unnamed). Without a collection the writes
// are made at once, as they always were.
class RootWrites {
public:
    RootWrites();
    ~RootWrites();
    RootWrites(const RootWrites&) = delete;
    RootWrites& operator=(const RootWrites&) = delete;

    // The collection of this thread, or null.
    static RootWrites* active() noexcept;

    // A root: `bytes` at `offset` of `path` (over what is there), the file
    // then cut to `length` when given. `after` writes follow every root:
    // tidying that leaves the rows as the roots name them.
    void add(const std::filesystem::path& path, std::uint64_t offset, std::vector<std::uint8_t> bytes,
             std::optional<std::uint64_t> length = std::nullopt, bool after = false);
    // A header replaced whole: its new content is made durable in a
    // temporary file now, and renamed over the old one at commit.
    void add_replacement(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

    // The latest whole content collected for `path` (a header replaced or
    // written over from offset 0 and cut to its length), or none.
    std::optional<std::span<const std::uint8_t>> pending_header(const std::filesystem::path& path) const;
    bool empty() const noexcept;
    // Forgets what was collected for `path` (its data manager is written
    // anew another way).
    void drop(const std::filesystem::path& path);
    // Whether anything waits for `path`.
    bool holds(const std::filesystem::path& path) const;
    // The latest root that waits to be written at the start of `path` (a
    // header over the one there), or none: what a writer placing cells in
    // the new rows reads the file through.
    std::optional<std::span<const std::uint8_t>> pending_root_header(const std::filesystem::path& path) const;
    // Lets `change` edit every write that waits for `path` (its offset, its
    // bytes, the length it cuts the file to): for a writer whose own
    // change to the file's header must hold in each header to come.
    using Amend = std::function<void(std::uint64_t offset, std::vector<std::uint8_t>& bytes,
                                     std::optional<std::uint64_t>& length)>;
    void amend(const std::filesystem::path& path, const Amend& change);

    // Makes the roots, then the tidying writes. When a root fails, the
    // roots written so far get their old bytes back (best effort) and the
    // error is thrown: every root is then as it was. A failing tidying
    // write ends the tidying, unreported: the roots already name complete
    // data. With `gate_held`, the caller already holds the directory's
    // flush gate (it is not re-entrant).
    void commit(bool gate_held = false);
    // fsyncs every file commit wrote, and the directory when a file was renamed.
    void make_durable(const std::filesystem::path& dir);

private:
    struct Item;
    std::vector<Item> items_;
    RootWrites* outer_ = nullptr;
    bool renamed_ = false;
};

// ---------------------------------------------------------------- IncrementalStMan

// The file a dry run of an IncrementalStMan update opened and parsed, for
// the run that carries the update out (the same file, unchanged in between,
// as under one write lock) to take instead of opening it again.
using IsmOpened = std::shared_ptr<const IsmFile>;

// Changed cells of one column: (row, encoded cell bytes) in ascending row order.
using CellChanges = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

// Rewrites the IncrementalStMan file "table.f{seq}" for `new_rows` rows
// (at least `stored_rows`, the rows the file holds): the buckets whose rows
// got changed cells and the last bucket when it can take more rows are
// encoded anew, further rows go to new buckets, and index and header follow.
// `columns` are the data manager's columns in its column order; `changes`
// holds one list per column (it may be shorter than the column list). With
// `opened`, a dry run that can update leaves the opened file there, and a
// run that finds one there takes it.
bool ism_update(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows,
                std::span<const CellChanges> changes, bool dry_run, IsmOpened* opened = nullptr);

// Changed cells of one column as a run: rows start .. start + n - 1, their
// encoded cells back to back (n times the cell size).
struct CellRun {
    std::uint64_t start = 0;
    std::uint64_t n = 0;
    std::vector<std::uint8_t> bytes;
};

// The changes of one column: single cells and runs, each list in ascending
// rows; no row in two runs. Where a cell and a run name one row the cell
// holds.
struct ColumnChanges {
    CellChanges cells;
    std::vector<CellRun> runs;
};

// As ism_update, with runs of changed cells besides single ones: a run's
// cells go into each bucket's values with one copy, not one a row.
bool ism_update_changes(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                        std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows,
                        std::span<const ColumnChanges> changes, bool dry_run, IsmOpened* opened = nullptr);

// ---------------------------------------------------------------- StandardStMan

// Writes one default cell into a bucket held in memory at the column's
// offset for the row's position in the bucket. An array record is pushed
// through the appender (which must then be given). Throws GrowError when the
// cell does not lie inside the bucket or the appender fails.
void put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t column_offset, std::uint64_t row_in_bucket,
                     const SsmDefault& value, ArrayFile* appender, bool big_endian);

// The bucket numbers of the index chain, in chain order.
std::vector<std::uint32_t> ssm_index_chain(const StandardStManFile& file);

// Whether a StandardStMan column's default cell lies in string buckets (a
// fixed-shape String array, a default text of more than 8 bytes): growth
// gives the new rows' cells an empty reference, and the caller puts the
// default into them as it puts any other cell.
bool ssm_default_in_string_buckets(const ColumnDesc& column);

// Cells of new rows that a caller has in memory: rows first .. first + n - 1
// of one column, each cell's `cell_elements` elements of `type` back to back
// in host byte order (Bool one byte an element, any byte but 0 true).
struct NewCells {
    std::uint64_t first = 0;
    std::uint64_t n = 0;
    DataType type = DataType::Int;
    std::uint64_t cell_elements = 0;
    const void* data = nullptr;
};

// Whether ssm_grow can write the cells into a new row of the column in place
// of its default: a scalar or fixed-shape array of the column's element type
// that lives in the bucket or as an array record of the default's size.
bool ssm_new_cells_fit(bool big_endian, const ColumnDesc& column, const NewCells& cells);

// What a dry run of ssm_grow worked out from the file's header and index,
// for the run that carries it out (same arguments, the file unchanged in
// between, as under one write lock) to use instead of parsing the file again.
struct SsmPlan;
using SsmPlanSlot = std::shared_ptr<const SsmPlan>;

// Appends rows stored_rows .. new_rows - 1 to the StandardStMan file
// "table.f{seq}", each cell holding its column's default, or the cell that
// `cells` gives for it. `columns` are the data manager's columns in its
// column order (column i at blob offset i); `cells` holds one list per column
// (it may be shorter), each in ascending rows, no row twice, every row a new
// one and every run one that ssm_new_cells_fit accepts. A given cell is
// written where the default would have been, array records in the same
// order, so that the file is the one that growth followed by a put of those
// cells writes, with each new byte written once. With `plan`, a dry run
// leaves its plan there (none when the file cannot grow) and a run that
// finds one there carries it out.
bool ssm_grow(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const StandardStMan& blob,
              std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows, bool dry_run,
              std::span<const std::vector<NewCells>> cells = {}, SsmPlanSlot* plan = nullptr);

// ---------------------------------------------------------------- tiled

// The shape (fastest axis first) of the cells put into new rows from `first`
// on, up to the next run; none: no cell is put there.
struct ShapeRun {
    std::uint64_t first = 0;
    std::optional<std::vector<std::int64_t>> shape;
};

// Grows a TiledColumnStMan or TiledShapeStMan of one column from
// `stored_rows` to `new_rows` rows, whoever wrote its header. A
// TiledColumnStMan extends its one hypercube. In a TiledShapeStMan each new
// row joins the hypercube of its cell's shape (a new hypercube with a tile
// file of its own when none has it) and the row map records where it went;
// rows without a put cell take the column's fixed shape, or stay without a
// cell when it has none (as the format's own writer leaves them). `shapes`
// lists the put cells' shapes (rows before its first run have none). The
// tile files are lengthened to the tiles the cubes need (new tiles read as
// zeros, as do the slots of new rows in tiles that existed and that no put
// cell fills), then the header is written back with `how`, every field
// growth does not change kept byte for byte. A data manager without rows or
// a cube to extend gets the system's own layout when every new row takes
// one shape.
//
// Rows in `placed` ([first, end) runs, ascending, apart) hold cells that
// tsm_place wrote: growth keeps their bytes (their runs must also be listed
// in `shapes` as put cells). Where the layout is not the one tsm_place
// writes, growth with placed rows cannot be done in place.
bool tsm_grow(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const std::string& type_name,
              const ColumnDesc& column, std::uint64_t stored_rows, std::uint64_t new_rows,
              std::span<const ShapeRun> shapes, Replace how, bool dry_run,
              std::span<const std::pair<std::uint64_t, std::uint64_t>> placed = {});

// Writes the cells of new rows of a TiledColumnStMan, or of a
// TiledShapeStMan of a column of fixed shape, straight to their place in its
// tile file, before growth names the rows: rows cells.first .. cells.first +
// cells.n - 1, all at or past `stored_rows` (the rows its header names), of
// the column's fixed shape. A shape kind's new rows go where growth puts
// them: at the end of the hypercube it gives that shape (that of the last
// row interval when it holds the shape), in row order. Only where the tiles hold
// whole cells back to back (their cell axes those of the cube, a cell a
// whole number of bytes), so that each row's cell is one stretch of the
// file, the same for any row count: past the rows the header names, where
// no reader looks until growth names them. The file may grow. False, with
// nothing written, for any other layout. Throws GrowError when a write
// fails; what was written stays, named by nothing.
bool tsm_place(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
               std::uint64_t stored_rows, const NewCells& cells);

// Reads cells tsm_place wrote back into `out`, laid out as NewCells gives
// them (host byte order, a Bool element a byte): rows first .. first + n -
// 1, `cell_elements` elements of the column's element type each, whatever
// rows the header names by now. False when the layout is not the one
// tsm_place writes. Throws GrowError.
bool tsm_read_placed(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                     std::uint64_t first, std::uint64_t n, std::uint64_t cell_elements, std::span<std::uint8_t> out);

// Cells put into a tiled column: rows first .. first + count - 1, each a
// cell of `shape` (first axis fastest).
struct CellShapes {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::vector<std::int64_t> shape;
};

struct TsmReshape {
    bool possible = true;  // false: the cells cannot be placed so (nothing written)
    // The header that gives the cells their places, for the caller to write
    // (tsm_write_header) once the cells are in them; none when every cell
    // fits where its row is.
    std::optional<std::vector<std::uint8_t>> header;
};

// Places for cells put into rows of a TiledShapeStMan of one column (whoever
// wrote its header, for a table of `nrow` rows) that no hypercube holds, or
// whose hypercube holds cells of another shape: each such row joins the
// hypercube of its cell's shape at its end (a new hypercube with a tile file
// of its own when none has it), as the format's own writer moves a cell
// that changes shape, and the row map records where it went; a place it
// had stays unused. The tile files are lengthened now (the new tiles read
// as zeros); the header is the caller's to write after the cells, so that it
// never names a place before its cell is there. `cells` in ascending rows.
// Throws GrowError when lengthening a file fails.
TsmReshape tsm_reshape(const std::filesystem::path& dir, std::uint32_t seq, const std::string& type_name,
                       const ColumnDesc& column, std::uint64_t nrow, std::span<const CellShapes> cells);

// Writes the header of tiled data manager `seq`: over the old one when it
// fits one device sector, else replaced with `how`. Throws GrowError.
void tsm_write_header(const std::filesystem::path& dir, std::uint32_t seq, std::span<const std::uint8_t> bytes,
                      Replace how);

// ---------------------------------------------------------------- row counts

using NrowField = vornakel::NrowField;

// The "Table" object's row count and the column set's, or nullopt when the
// bytes are not a table.dat that can be read that far (a saved reference
// table has no column set and so none either).
std::optional<std::pair<NrowField, NrowField>> table_dat_nrow_fields(std::span<const std::uint8_t> bytes);

// Whether `rows` can be written into both row-count fields of the
// directory's table.dat (NrowField::fits).
bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t rows);

// Writes `rows` into both row-count fields of table.dat, in place (the file
// keeps its inode), under the directory's flush gate unless the caller
// holds it (`gate_held`). Throws GrowError; nothing is written when the
// count does not fit.
void patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t rows, bool gate_held = false);

// Sets the row count of table.lock's sync record, through the process's open
// lock file of the directory when there is one, else by writing the field in
// place. No lock file or no sync record: nothing is done. Throws GrowError.
void patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t rows);

// Replaces table.lock's sync record with next_sync_record of it, for a writer
// without a lock file of its own, through the process's open lock file of the
// directory when there is one, else by writing the record in place. No lock
// file or no sync record: nothing is done. Throws GrowError.
void publish_sync_without_lock(const std::filesystem::path& dir, const SyncChange& change);

// Both row counts after growth: the sync record first (when `with_lock`), so
// that a record that exists but cannot be written fails the patch before
// table.dat is touched, then table.dat. Throws GrowError.
void patch_row_counts(const std::filesystem::path& dir, std::uint64_t rows, bool with_lock);

}  // namespace grow
}  // namespace vornakel
