#pragma once
// IncrementalStMan data files ("table.f{}"): the reader over a mapped file,
// the rule that finds a row's value, and the encoders of header, bucket,
// index and whole file.
//
// Within a bucket a column stores a value only where it differs from the row
// before, so a row reads the last value stored at or before it in its bucket.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/stman/ssm.hpp"

namespace vornakel {

// Corrupt: a structure of the file that cannot be right (bucket size too small
// to hold its first word, a bucket index running past its bucket).
// Encode: encoder input that breaks the layout's arithmetic (column data of the
// wrong length, numbers past their field widths, columns too wide for a bucket).
enum class IsmErrorKind {
    AipsIo,
    Io,
    FileIo,
    UnexpectedType,
    EndianMismatch,
    RowNotCovered,
    BucketOutOfRange,
    NoData,
    Ssm,
    StringsUnsupported,
    NotScalar,
    Corrupt,
    Encode,
};

class IsmError : public KindError<IsmErrorKind> {
public:
    using Kind = IsmErrorKind;
    static IsmError aips_io(const AipsIoError& inner);
    static IsmError io(const OsError& inner);
    static IsmError file_io(const FileIoError& inner);
    static IsmError unexpected_type(std::string_view found, std::string_view expected);
    static IsmError endian_mismatch(bool file_flag, bool table_flag);
    static IsmError row_not_covered(std::uint64_t row);
    static IsmError bucket_out_of_range(std::uint64_t bucket, std::uint32_t n_buckets);
    static IsmError no_data(std::uint32_t column, std::uint64_t row);
    // A failure of decoding a stored value: the StandardStMan decoder's
    // error, shown unchanged.
    static IsmError ssm(const SsmError& inner);
    static IsmError strings_unsupported();
    static IsmError not_scalar(std::string_view column);
    static IsmError corrupt(std::string message);
    static IsmError encode(std::string message);

    // The StandardStMan error's kind (Ssm only).
    SsmErrorKind ssm_kind = SsmErrorKind::AipsIo;
    // The row not covered (RowNotCovered only).
    std::uint64_t row = 0;

private:
    IsmError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

inline constexpr std::uint32_t ism_header_area = 512;

struct IsmHeader {
    std::uint32_t version = 5;
    std::uint32_t bucket_size = 32768;
    std::uint32_t n_buckets = 0;
    std::uint32_t pers_cache_size = 0;
    std::uint32_t unique_nr = 0;
    std::uint32_t n_free_buckets = 0;
    std::int32_t first_free = -1;
    bool big_endian = false;
    friend bool operator==(const IsmHeader&, const IsmHeader&) = default;
};

// Where a row lies: its offset within its row interval, the interval's bucket
// and the interval's length. An offset not below the length is not covered.
struct IsmPlace {
    std::uint64_t offset = 0;
    std::uint32_t bucket = 0;
    std::uint64_t length = 0;
    friend bool operator==(const IsmPlace&, const IsmPlace&) = default;
};

struct IsmIndex {
    std::vector<std::uint64_t> rows;      // interval starts; the last entry is the row count
    std::vector<std::uint32_t> buckets;   // bucket of each interval, at most nused entries

    std::optional<IsmPlace> bucket_for(std::uint64_t row) const;
};

// The index entry of one column in one bucket: bucket-relative change rows and
// the offsets of their values, counted from bucket position 4.
struct ColumnIndex {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> offsets;

    // The entry serving a bucket-relative row: the last change row at or
    // before it; nullopt when there is none.
    std::optional<std::size_t> entry_for(std::uint64_t offset) const;
};

// Rows [first, end) share one stored value, whose cell bytes (in the file's
// byte order) are `value`, borrowed from the mapped file.
struct IsmRun {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::span<const std::uint8_t> value;
};

class IsmFile;

// Walks the rows of one column, keeping the current interval's column index so
// that consecutive rows need no new interval search or index parse.
class IsmCursor {
public:
    IsmCursor(const IsmFile& file, std::uint32_t column, std::uint32_t cell_size)
        : file_(&file), column_(column), cell_size_(cell_size) {}

    // The run of rows from `row` on that shares the row's value, up to the
    // next stored value or the end of the row's interval.
    IsmRun run(std::uint64_t row);

private:
    const IsmFile* file_;
    std::uint32_t column_;
    std::uint32_t cell_size_;
    bool loaded_ = false;
    std::uint64_t start_ = 0;   // first row of the cached interval
    std::uint64_t length_ = 0;
    std::uint32_t bucket_ = 0;
    ColumnIndex index_;
    std::size_t k_ = 0;
};

class IsmFile {
public:
    // Opens "table.f{seq}" under `dir` read-only and maps it whole.
    static IsmFile open(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian);
    // The same over bytes already in hand (a mapped or owned buffer).
    static IsmFile from_buffer(Buffer buffer, bool big_endian);

    const IsmHeader& header() const noexcept { return header_; }
    const IsmIndex& index() const noexcept { return index_; }
    std::uint32_t bucket_size() const noexcept { return header_.bucket_size; }
    std::uint32_t n_buckets() const noexcept { return header_.n_buckets; }
    bool big_endian() const noexcept { return header_.big_endian; }
    std::span<const std::uint8_t> bytes() const noexcept { return buffer_.bytes(); }
    const Buffer& buffer() const noexcept { return buffer_; }

    // The bucket_size bytes of a bucket; BucketOutOfRange when the header
    // counts fewer buckets or the file ends before the bucket does.
    std::span<const std::uint8_t> bucket_bytes(std::uint32_t bucket) const;
    // The index entry of column number `column` (0-based) in a bucket.
    ColumnIndex column_index(std::uint32_t bucket, std::uint32_t column) const;

    // Cell bytes of a row's value (cell_size bytes, the file's byte order).
    std::span<const std::uint8_t> value_bytes(std::uint32_t column, std::uint64_t row, std::uint32_t cell_size) const;
    // The rows from `row` on that share its value, with that value's bytes:
    // one interval search and one index parse per call. Walks over many rows
    // should hold an IsmCursor instead.
    IsmRun value_run(std::uint32_t column, std::uint64_t row, std::uint32_t cell_size) const;

    // The values of rows start .. end - 1, cell_size bytes each, written back
    // to back at `dst`: each interval's bucket is read once, its change rows
    // and value offsets walked in place, and each value written once per row
    // it serves. With swap_width above 1 each value's units of that many bytes
    // are reversed; with as_bool each value becomes one byte, bit 0 of its
    // first byte.
    void fill_cells(std::uint32_t column, std::uint32_t cell_size, std::uint64_t start, std::uint64_t end,
                    std::uint8_t* dst, std::uint32_t swap_width, bool as_bool) const;

    // The value rows added after the last covered row read before any put:
    // the last value stored in the last interval's bucket at or before its
    // last row, or, for an interval without rows, the value stored for its
    // first row (a data manager made without rows stores one). None when the
    // index has no interval or the bucket stores no such value.
    std::optional<std::span<const std::uint8_t>> added_row_value(std::uint32_t column, std::uint32_t cell_size) const;
    // The same, decoded; none as above.
    std::optional<RecordValue> added_row_cell(std::uint32_t column, const ColumnDesc& desc) const;

    // One decoded cell of a scalar column.
    RecordValue read_cell(std::uint32_t column, const ColumnDesc& desc, std::uint64_t row) const;
    // Rows start .. start + count - 1 in one pass (the end saturating).
    std::vector<RecordValue> read_cells(std::uint32_t column, const ColumnDesc& desc, std::uint64_t start,
                                        std::uint64_t count) const;

    void drop_pages() const noexcept { buffer_.drop_pages(); }

private:
    IsmFile(Buffer buffer, IsmHeader header, IsmIndex index)
        : buffer_(std::move(buffer)), header_(header), index_(std::move(index)) {}

    Buffer buffer_;
    IsmHeader header_;
    IsmIndex index_;
};

// A column's data for the bucket encoder: one encoded cell per row, back to
// back (rows × cell_size bytes), borrowed.
struct WriteIsmColumn {
    std::span<const std::uint8_t> data;
    std::uint32_t cell_size = 0;
};

namespace ism {

// Bytes of one stored value by data type: Bool, Char, UChar 1; Short, UShort 2;
// Int, UInt, Float 4; Double, Complex, Int64 8; DComplex 16; others 0.
std::uint32_t cell_size(DataType type) noexcept;

// Reads the index object that follows the buckets.
IsmIndex read_index_bytes(std::span<const std::uint8_t> file, std::uint32_t bucket_size, std::uint32_t n_buckets,
                          bool big_endian);

// Columns with empty data, one per cell size, in order.
std::vector<WriteIsmColumn> empty_write_columns(std::span<const std::uint32_t> cell_sizes);

// The header object (magic word included), not padded to the header area.
std::vector<std::uint8_t> encode_ism_header(const IsmHeader& header);

// One bucket of exactly bucket_size bytes holding nrows rows of every column;
// nullopt when the values and the index do not fit. Throws IsmError (Encode)
// for input that no bucket layout can express.
std::optional<std::vector<std::uint8_t>> encode_ism_bucket(bool big_endian, std::uint32_t bucket_size,
                                                           std::uint64_t nrows,
                                                           std::span<const WriteIsmColumn> columns);

// The index object (magic word included) over interval starts and bucket
// numbers; 64-bit rows (version 2) when a start reaches 2^32.
std::vector<std::uint8_t> encode_ism_index(bool big_endian, std::span<const std::uint64_t> rows,
                                           std::span<const std::uint32_t> buckets);

// Rows per bucket such that a bucket of that many rows, every value of every
// column stored, always fits: (bucket_size - 4 - 4C) div max(1, s + 8C), at
// least 1. Throws IsmError (Encode) when not even one row fits.
std::uint64_t rows_per_bucket(std::uint32_t bucket_size, std::span<const std::uint32_t> cell_sizes);

// A whole data file for nrows rows: header (version 5), buckets of
// rows_per_bucket rows each, index. Each column's data covers all nrows rows.
std::vector<std::uint8_t> encode_ism_file(bool big_endian, std::uint32_t bucket_size, std::uint64_t nrows,
                                          std::span<const WriteIsmColumn> columns);

// The data file of a data manager without rows, laid out as the format's own
// writer lays one out so that either library can grow it: bucket 0 holds
// one value per column (each column's data one cell: the value its first
// rows will read), the index one interval of no rows in that bucket.
std::vector<std::uint8_t> encode_empty_ism_file(bool big_endian, std::uint32_t bucket_size,
                                                std::span<const WriteIsmColumn> first_values);

}  // namespace ism

}  // namespace vornakel
