#pragma once
// Table creation: lays out a complete table directory from a description and
// the full values of every column. New tables always get little-endian data
// files and one StandardStMan, IncrementalStMan or tiled data manager per
// group of columns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel {

enum class TableCreateErrorKind { Io, NotScalar, RowCountMismatch };

class TableCreateError : public KindError<TableCreateErrorKind> {
public:
    using Kind = TableCreateErrorKind;

    // An I/O-kind error built from a message text; the message is the text.
    static TableCreateError io(std::string text);
    // An I/O-kind error holding another error; the message is that error's.
    static TableCreateError io(const Error& inner);
    // "column {} is not a scalar column (array columns are not writable yet)"
    static TableCreateError not_scalar(std::string_view column);
    // "value count {} does not match row count {} for column {}"
    static TableCreateError row_count_mismatch(std::uint64_t got, std::uint64_t want, std::string_view column);

    // Variant name and held value: Io("..."), NotScalar("c"),
    // RowCountMismatch { got: 2, want: 3, column: "c" }.
    std::string debug() const;

    std::string column;      // NotScalar, RowCountMismatch
    std::uint64_t got = 0;   // RowCountMismatch
    std::uint64_t want = 0;  // RowCountMismatch
    int os_code = 0;         // Io holding an operating-system error

private:
    TableCreateError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

namespace table {

// Writes the table directory `dir` (created with its parents when missing):
// data files first, then table.dat, then the removal of data files of an
// earlier layout ("table.f<N>", "table.f<N>i", "table.f<N>_TSM<M>" that are
// not part of the new table), and a table.lock when there is none. All bytes
// are built before the directory is touched, so a refusal of the values
// leaves the disk as it was. `values[i]` holds the cells of column i for rows
// 0, 1, ...; every list has the same length (the row count). Holds the
// directory's flush gate exclusively while it writes; takes no table lock.
// Throws TableCreateError; a write failure names the file it failed on.
void create_table(const std::filesystem::path& dir, const TableDesc& desc,
                  std::span<const std::vector<RecordValue>> values);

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
