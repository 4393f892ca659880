#pragma once
// StandardStMan data files: "table.f{N}" (header, fixed-size buckets holding
// cells, index buckets and string buckets) and "table.f{N}i" (indirect array
// records). The reader maps both files and hands out slices of them; the
// decoders turn cell bytes into values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/stman/columnset.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

enum class SsmErrorKind {
    AipsIo,
    Io,
    FileIo,
    UnexpectedType,
    EndianMismatch,
    NoSuchBucket,
    IndexNotFound,
    RowNotCovered,
    CellOutside,
    LongStringUnsupported,
    ArrayTruncated,
    ArrayColumnUnsupported,
    NoSsmData,
    ArrayFileMissing,
    ArrayRefOutside,
    ElementTypeUnsupported,
    BadStringRef,
};

class SsmError : public KindError<SsmErrorKind> {
public:
    using Kind = SsmErrorKind;
    static SsmError aips_io(const AipsIoError& inner);
    static SsmError io(const OsError& inner);
    static SsmError file_io(const FileIoError& inner);
    static SsmError unexpected_type(std::string_view expected, std::string_view found);
    static SsmError endian_mismatch(bool file_flag, bool table_flag);
    static SsmError no_such_bucket(std::uint32_t bucket);
    static SsmError index_not_found(std::uint64_t index, std::uint64_t count);
    static SsmError row_not_covered(std::uint64_t row);
    static SsmError cell_outside(std::uint64_t offset, std::uint64_t length, std::uint64_t bucket);
    static SsmError long_string_unsupported(std::int32_t bucket, std::int32_t length);
    static SsmError array_truncated(std::uint64_t promised, std::uint64_t present);
    static SsmError array_column_unsupported(std::string_view column);
    static SsmError no_ssm_data(std::string_view column, std::string_view dm_type);
    static SsmError array_file_missing(std::string_view column, std::string_view file_name);
    static SsmError array_ref_outside(std::int64_t offset, std::uint64_t file_len);
    static SsmError element_type_unsupported(DataType type);
    static SsmError bad_string_ref(std::int32_t bucket, std::int32_t offset, std::uint32_t length);

    // Fields of the variant (only those of its kind are meaningful).
    AipsIoErrorKind aips_io_kind = AipsIoErrorKind::Truncated;  // AipsIo
    int os_code = 0;                                             // Io, FileIo
    std::string expected, found;                                 // UnexpectedType
    bool file_flag = false, table_flag = false;                  // EndianMismatch
    std::int64_t bucket = 0;         // NoSuchBucket, CellOutside, LongStringUnsupported, BadStringRef
    std::uint64_t index = 0;         // IndexNotFound
    std::uint64_t count = 0;         // IndexNotFound
    std::uint64_t row = 0;           // RowNotCovered
    std::uint64_t cell_offset = 0;   // CellOutside
    std::int64_t offset = 0;         // ArrayRefOutside, BadStringRef
    std::uint64_t length = 0;        // CellOutside, LongStringUnsupported, BadStringRef, ArrayRefOutside (file)
    std::uint64_t promised = 0, present = 0;  // ArrayTruncated
    std::string column;              // ArrayColumnUnsupported, NoSsmData, ArrayFileMissing
    std::string name;                // NoSsmData: data-manager type; ArrayFileMissing: file name
    DataType data_type = DataType::Bool;  // ElementTypeUnsupported

private:
    SsmError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// The header object of "table.f{N}".
struct SsmHeader {
    std::uint32_t version = 3;
    std::uint32_t bucket_size = 0;
    std::uint32_t n_buckets = 0;
    std::uint32_t pers_cache_size = 0;
    std::uint32_t free_buckets_nr = 0;
    std::int32_t first_free_bucket = -1;
    std::uint32_t nr_idx_buckets = 0;
    std::int32_t first_idx_bucket = -1;
    std::int32_t idx_bucket_offset = 0;
    std::int32_t last_string_bucket = -1;
    std::uint32_t index_length = 0;
    std::uint32_t nr_indices = 0;
    bool big_endian = false;
    friend bool operator==(const SsmHeader&, const SsmHeader&) = default;
};

// The rows of one bucket: first and last row, and its number in the file.
struct BucketSpan {
    std::uint64_t first_row = 0;
    std::uint64_t last_row = 0;
    std::uint32_t bucket = 0;
    friend bool operator==(const BucketSpan&, const BucketSpan&) = default;
};

// One "SSMIndex": which buckets hold which rows for a group of columns.
struct SsmIndex {
    std::vector<std::uint64_t> last_rows;  // ascending; entry i is the last row of bucket_numbers[i]
    std::vector<std::uint32_t> bucket_numbers;
    std::uint32_t rows_per_bucket = 0;
    std::uint32_t n_columns = 0;

    // The bucket that holds `row`; none when no entry covers it.
    std::optional<BucketSpan> find(std::uint64_t row) const noexcept;
    // The same, trying entry `hint` and its successor before searching (rows
    // read in order hit one of them); `hint` is set to the entry found.
    std::optional<BucketSpan> find(std::uint64_t row, std::size_t& hint) const noexcept;
    friend bool operator==(const SsmIndex&, const SsmIndex&) = default;
};

// A slice of a mapped file with a bit position: the bit index of a Bool cell,
// or the shift of a bit-packed cell of several bits.
struct CellSlice {
    std::span<const std::uint8_t> bytes;
    std::uint32_t bit = 0;
};

// The elements of one array cell as stored: shape slowest axis first, element
// count, and the element bytes in file byte order.
struct ArrayRegion {
    std::vector<std::uint32_t> shape;
    std::uint64_t count = 0;
    std::span<const std::uint8_t> bytes;
};

class StandardStManFile {
public:
    // Maps "table.f{seq}" (and "table.f{seq}i" when it is a regular file) of
    // the table directory and reads the header and the indexes. `big_endian`
    // is the table's byte-order flag. Throws SsmError.
    static StandardStManFile open(const std::filesystem::path& table_dir, std::uint32_t seq, bool big_endian);
    // The same with `header` (the bytes a header is written as) standing in
    // for the header on disk: for a writer that reads the file as a header
    // it has yet to write names it.
    static StandardStManFile open_with_header(const std::filesystem::path& table_dir, std::uint32_t seq,
                                              bool big_endian, std::span<const std::uint8_t> header);
    // The same over files already mapped: "table.f{seq}" and, when there
    // is one, the array file. Throws SsmError.
    static StandardStManFile from_buffers(std::uint32_t seq, bool big_endian, Buffer data,
                                          std::optional<Buffer> array_data);

    const SsmHeader& header() const noexcept { return header_; }
    const std::vector<SsmIndex>& indexes() const noexcept { return indexes_; }
    const Buffer& data() const noexcept { return data_; }
    // The mapped array file, or null when there is none.
    const Buffer* array_data() const noexcept { return array_data_ ? &*array_data_ : nullptr; }
    bool big_endian() const noexcept { return big_endian_; }
    std::uint32_t seq() const noexcept { return seq_; }
    // "table.f{seq}i"
    std::string array_file_name() const;

    // The bucket_size bytes of a bucket, or NoSuchBucket.
    std::span<const std::uint8_t> bucket_bytes(std::uint32_t bucket) const;
    // The s bytes of a cell (bit 0); with s = 0 the byte holding a Bool bit and
    // the bit's index.
    CellSlice cell_bytes(std::uint32_t index, std::uint32_t column_offset, std::uint64_t row, std::uint64_t size,
                         std::size_t* hint = nullptr) const;
    // The bytes holding a cell of k bits, and the shift of its first bit.
    CellSlice cell_bits(std::uint32_t index, std::uint32_t column_offset, std::uint64_t row, std::uint64_t k) const;
    // The stored bytes of a scalar cell; decodes nothing.
    CellSlice scalar_cell_raw(const StandardStMan& blob, std::size_t column, std::int32_t max_len, DataType type,
                              std::uint64_t row) const;
    ArrayRegion array_cell_region(const StandardStMan& blob, std::size_t column, const ColumnDesc& desc,
                                  std::uint64_t row) const;
    // Whether the cells of a direct array column lie in the buckets (true) or
    // are 8-byte references into the array file (false).
    bool direct_cells_inline(const StandardStMan& blob, std::size_t column, const ColumnDesc& desc) const;
    // The array-file record at offset f of a cell of an indirect column
    // (`column` names it in errors).
    ArrayRegion indirect_record(std::int64_t f, DataType element, std::string_view column) const;
    // Whether a record column's cells are 12-byte references to JSON text in
    // string buckets, as older files of ours hold them, rather than offsets
    // of records in the array file.
    bool record_cells_as_text(const StandardStMan& blob, std::size_t column) const;
    // A string kept in string buckets, following the chain of next buckets.
    std::string read_long_string(std::int32_t bucket, std::int32_t offset, std::uint32_t length) const;
    // The raw bytes of a string or string-array record in string buckets.
    std::vector<std::uint8_t> string_chain_bytes(std::int32_t bucket, std::int32_t offset, std::uint32_t length) const;

    StandardStManFile(StandardStManFile&&) noexcept = default;
    StandardStManFile& operator=(StandardStManFile&&) noexcept = default;

    // File offset of a bucket (not checked against the file's length).
    std::uint64_t bucket_start(std::uint32_t bucket) const noexcept;

private:
    StandardStManFile() = default;
    // Offset of bucket `bucket` when the whole bucket lies in the file.
    std::optional<std::uint64_t> bucket_in_file(std::int64_t bucket) const noexcept;
    bool record_matches_shape(std::uint64_t offset, const ColumnDesc& desc) const noexcept;

    SsmHeader header_;
    std::vector<SsmIndex> indexes_;
    Buffer data_;
    std::optional<Buffer> array_data_;
    bool big_endian_ = false;
    std::uint32_t seq_ = 0;
};

namespace ssm {

// u32 at `offset` of `bytes`, byte-swapped when `swap` is set; CellOutside
// {offset, 4, 0} when fewer than 4 bytes remain.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, bool swap);

// The header at the start of `bytes`. Throws SsmError.
SsmHeader parse_header(std::span<const std::uint8_t> bytes, bool big_endian);

// The "SSMIndex" objects gathered from the index-bucket chain of `file`.
std::vector<SsmIndex> read_index(std::span<const std::uint8_t> file, const SsmHeader& header, bool big_endian);

// A scalar cell of the column's type, in the file byte order.
RecordValue decode_scalar(std::span<const std::uint8_t> cell, const ColumnDesc& desc, bool big_endian);

// Array elements stored in file order; `shape` is stored in the value as given.
RecordValue decode_array_elements(bool big_endian, DataType element, std::vector<std::uint32_t> shape,
                                  std::uint64_t count, std::span<const std::uint8_t> bytes);

// A string-array record: shape slowest axis first and the strings in storage order.
std::pair<std::vector<std::uint32_t>, std::vector<std::string>> decode_string_array_content(
    std::span<const std::uint8_t> bytes);

// One scalar cell of column `column` of the data manager.
RecordValue read_scalar_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                             const ColumnDesc& desc, std::uint64_t row);
// Appends the text of scalar String cell `row`, as read_scalar_cell gives
// it, to `out` without a value per cell; `hint` as for cell_bytes. True
// when the text is ASCII.
bool append_string_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                        std::int32_t max_len, std::uint64_t row, std::size_t& hint, std::string& out);
// The same for a cell whose stored bytes (string_cell_size of them) are
// `cell`; text longer than the cell is read from the string buckets.
bool append_string_cell_bytes(const StandardStManFile& file, std::span<const std::uint8_t> cell, std::int32_t max_len,
                              std::string& out);
// Bytes of one stored scalar String cell in a bucket.
std::uint64_t string_cell_size(std::int32_t max_len) noexcept;
// One array cell: an Array value (no axes and no elements for an empty reference).
RecordValue read_array_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                            const ColumnDesc& desc, std::uint64_t row);

// One cell of a scalar record column: the record kept in the array file, or
// the JSON text of older files of ours; the empty record for a cell never
// written. Throws SsmError, or RecordError for a record that does not parse.
RecordValue read_record_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                             const ColumnDesc& desc, std::uint64_t row);

// String array columns whose cells all have the column's shape (Direct or
// FixedShape, with a usable shape) and hold their strings without a shape.
bool strings_stored_bare(const ColumnDesc& desc) noexcept;
// Columns whose fixed-shape cells are stored without a reference.
bool is_direct_array(const ColumnDesc& desc) noexcept;
// Element count of a fixed shape of at least one axis with all extents > 0.
std::optional<std::uint64_t> direct_nelem(const ColumnDesc& desc) noexcept;
// Bits of one direct cell; 0 without such a shape.
std::uint64_t direct_cell_bits(const ColumnDesc& desc) noexcept;

}  // namespace ssm
}  // namespace vornakel
