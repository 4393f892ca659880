#pragma once
// Table creation: lays out a complete table directory from a description and
// the full values of every column. New tables always get little-endian data
// files and one StandardStMan, IncrementalStMan or tiled data manager per
// group of columns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/stman/cell_rows.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel {

namespace table {

// How durable creation leaves a table.
enum class Durability {
    // Each file fsynced before table.dat points at it, as every table is.
    Synced,
    // Not a single fsync (files, directory, table.lock): for a table in a
    // directory of its own that goes when its process ends and that no other
    // process relies on, as a query's result. Its files are in the page
    // cache, there for every reader at once; a crash may leave it unusable,
    // and nobody looks at it after one.
    Scratch,
};

// Writes the table directory `dir` (created with its parents when missing):
// data files first, then table.dat, then the removal of data files of an
// earlier layout ("table.f<N>", "table.f<N>i", "table.f<N>_TSM<M>" that are
// not part of the new table), and a table.lock when there is none. All bytes
// are built before the directory is touched, so a refusal of the values
// leaves the disk as it was. `values[i]` holds the cells of column i for rows
// 0, 1, ...; every list has the same length (the row count). Holds the
// directory's flush gate exclusively while it writes; takes no table lock.
// Throws TableCreateError; a write failure names the file it failed on.
// `how` says whether files that exist already are replaced or written over
// (for a table another process has open).
void create_table(const std::filesystem::path& dir, const TableDesc& desc,
                  std::span<const std::vector<RecordValue>> values, Replace how = Replace::Atomic,
                  Durability durability = Durability::Synced);
// The same with the cells of some columns given as bytes: `cells` holds one
// entry per column, and a column with one (a column writer_takes_cell_rows
// accepts) takes its `row_count` cells from it and leaves its value list
// unread. CellRowsUnavailable from a CellRows passes through, with nothing
// written.
void create_table(const std::filesystem::path& dir, const TableDesc& desc,
                  std::span<const std::vector<RecordValue>> values, std::span<const CellRows* const> cells,
                  std::uint64_t row_count, Replace how = Replace::Atomic);

// Calls `write` to lay a new table out at `dir` (a create_table of `rows`
// rows, its files replaced by renames). A table that stands at `dir`
// already is replaced under its write lock (waited for), unless another
// process has it open (refused before anything is written), and a new sync
// record that names the new row and column counts tells every process to
// read all of the table again: the record left as it was would give readers
// the old row count. Throws TableCreateError.
void create_table_over(const std::filesystem::path& dir, std::uint64_t rows, const std::function<void()>& write);

// create_table of no rows for a caller about to grow the table to its rows
// in one flush under its write lock: files that do not exist yet are written
// without fsyncs of their own and noted as written, so that the flush makes
// each of them durable once, together with the rows it adds. Files that
// exist already are written as create_table writes them.
void create_table_for_growth(const std::filesystem::path& dir, const TableDesc& desc,
                             Replace how = Replace::Atomic);

// A data manager of the table on disk that a relayout keeps as it is.
struct KeptDataManager {
    DmBlob blob;                       // as table.dat holds it: type, blob, sequence number
    std::vector<std::size_t> columns;  // its columns' positions in the new description, in its order
};

// Lays `dir` out anew as create_table does, except that the kept data
// managers keep their files, blobs and sequence numbers (first in the list)
// while the other columns go to new data managers numbered from `first_seq`
// up, which must lie above every kept number. Only the value lists of
// columns of no kept data manager are read (each `row_count` long); the
// others may be empty. The files of data managers that are neither kept nor
// new go after table.dat. `how` and `cells` as for create_table. Throws
// TableCreateError.
void relayout_table(const std::filesystem::path& dir, const TableDesc& desc,
                    std::span<const std::vector<RecordValue>> values, std::span<const KeptDataManager> kept,
                    std::uint64_t row_count, std::uint32_t first_seq, Replace how = Replace::Atomic,
                    std::span<const CellRows* const> cells = {});

// The data managers of a parsed table.dat as the table.dat writer takes them:
// same type and sequence number, the blob written back (a StandardStMan blob
// re-encoded, any other blob as read).
std::vector<DmBlob> dm_blobs_of(const TableDat& dat);
// The data-manager sequence number of every column entry, in column-set order.
std::vector<std::uint32_t> column_seqs_of(const TableDat& dat);
// The descriptions of the columns at `positions`. A position outside the
// description is an internal fault: TableCreateError (Io).
std::vector<const ColumnDesc*> dm_column_descs(const TableDesc& desc, std::span<const std::size_t> positions);

}  // namespace table
}  // namespace vornakel
