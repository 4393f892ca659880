/*
 * Reads StandardStMan data: cells lie in the buckets of "table.f{}", indirect arrays in
 * "table.f{}i". Opening parses the header, uses it to gather and parse the index chain, and maps
 * the array file if there is one. A cell read then takes the column's index number and offset from
 * the blob, finds the row's bucket through SsmIndex, cuts a bounds-checked slice out of the mapped
 * file and decodes it. For direct arrays and records the file's own layout decides whether a cell
 * holds the data, a text reference or an offset into the array file.
 */
#include "core/stman/ssm.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/storage/json.hpp"
#include "core/storage/record.hpp"

namespace vornakel {

// ---------------------------------------------------------------------------
// Errors

SsmError SsmError::aips_io(const AipsIoError& inner) {
    // The inner message is kept word for word and the inner kind is copied beside it, so a caller
    // can branch on the cause without reading the text.
    SsmError e(Kind::AipsIo, inner.message());
    e.aips_io_kind = inner.kind();
    return e;
}

SsmError SsmError::io(const OsError& inner) {
    SsmError e(Kind::Io, inner.message());
    e.os_code = inner.code();
    return e;
}

SsmError SsmError::file_io(const FileIoError& inner) {
    SsmError e(Kind::FileIo, inner.message());
    e.os_code = inner.code();
    return e;
}

// Takes the expected name first and the found one second, although the message prints them the
// other way round, and IsmError's factory of the same name declares found first. Both are string
// views, so swapped arguments would still compile.
SsmError SsmError::unexpected_type(std::string_view expected, std::string_view found) {
    SsmError e(Kind::UnexpectedType,
               fmt::format("unexpected object type {}, expected {}", debug_quote(found), debug_quote(expected)));
    e.expected = std::string(expected);
    e.found = std::string(found);
    return e;
}

SsmError SsmError::endian_mismatch(bool file_flag, bool table_flag) {
    SsmError e(Kind::EndianMismatch,
               fmt::format("data file endian flag {} does not match table flag {}", file_flag, table_flag));
    e.file_flag = file_flag;
    e.table_flag = table_flag;
    return e;
}

SsmError SsmError::no_such_bucket(std::uint32_t bucket) {
    SsmError e(Kind::NoSuchBucket, fmt::format("index says bucket {} but the file has no such bucket", bucket));
    e.bucket = bucket;
    return e;
}

SsmError SsmError::index_not_found(std::uint64_t index, std::uint64_t count) {
    SsmError e(Kind::IndexNotFound, fmt::format("index {} not found (file holds {})", index, count));
    e.index = index;
    e.count = count;
    return e;
}

SsmError SsmError::row_not_covered(std::uint64_t row) {
    SsmError e(Kind::RowNotCovered, fmt::format("row {} not covered by any indexed bucket", row));
    e.row = row;
    return e;
}

// The offset counts from the start of the bucket when cell_bytes or cell_bits throws this. u32_at
// knows no bucket: it passes its position in the span, and bucket 0.
SsmError SsmError::cell_outside(std::uint64_t offset, std::uint64_t length, std::uint64_t bucket) {
    SsmError e(Kind::CellOutside, fmt::format("cell at offset {} (len {}) falls outside bucket {}", offset, length, bucket));
    e.cell_offset = offset;
    e.length = length;
    e.bucket = static_cast<std::int64_t>(bucket);
    return e;
}

SsmError SsmError::long_string_unsupported(std::int32_t bucket, std::int32_t length) {
    SsmError e(Kind::LongStringUnsupported,
               fmt::format("string data stored in string buckets (bucket nr {}, len {}) is not supported yet", bucket,
                           length));
    e.bucket = bucket;
    // Goes through a signed 64-bit value so that the sign extension is explicit. decode_scalar
    // throws this for lengths above 8, so the number stays as it was read.
    e.length = static_cast<std::uint64_t>(static_cast<std::int64_t>(length));
    return e;
}

SsmError SsmError::array_truncated(std::uint64_t promised, std::uint64_t present) {
    SsmError e(Kind::ArrayTruncated,
               fmt::format("array element region is truncated: {} elements promised, {} present", promised, present));
    e.promised = promised;
    e.present = present;
    return e;
}

SsmError SsmError::array_column_unsupported(std::string_view column) {
    SsmError e(Kind::ArrayColumnUnsupported, fmt::format("array columns are not supported yet (column {})", column));
    e.column = std::string(column);
    return e;
}

SsmError SsmError::no_ssm_data(std::string_view column, std::string_view dm_type) {
    SsmError e(Kind::NoSsmData,
               fmt::format("column {} has no StandardStMan data (data-manager type {})", column, dm_type));
    e.column = std::string(column);
    e.name = std::string(dm_type);
    return e;
}

SsmError SsmError::array_file_missing(std::string_view column, std::string_view file_name) {
    SsmError e(Kind::ArrayFileMissing,
               fmt::format("array column {} needs the {} array index file, which is missing", column, file_name));
    e.column = std::string(column);
    e.name = std::string(file_name);
    return e;
}

SsmError SsmError::array_ref_outside(std::int64_t offset, std::uint64_t file_len) {
    SsmError e(Kind::ArrayRefOutside,
               fmt::format("array reference {} falls outside the array index file (len {})", offset, file_len));
    e.offset = offset;
    e.length = file_len;
    return e;
}

SsmError SsmError::element_type_unsupported(DataType type) {
    SsmError e(Kind::ElementTypeUnsupported,
               fmt::format("array elements of type {} are not supported in the array index file yet",
                           data_type_name(type)));
    e.data_type = type;
    return e;
}

SsmError SsmError::bad_string_ref(std::int32_t bucket, std::int32_t offset, std::uint32_t length) {
    SsmError e(Kind::BadStringRef, fmt::format("bad string reference: bucket {}, offset {}, length {}", bucket, offset,
                                               length));
    e.bucket = bucket;
    e.offset = offset;
    e.length = length;
    return e;
}

// ---------------------------------------------------------------------------
// Shared helpers

namespace {

// Position of bucket 0 in the file. Bucket b starts at 512 + b * bucket_size, so with buckets of
// 1000 bytes bucket 2 starts at 2512.
constexpr std::uint64_t header_area = 512;
// Bytes before the text of a string bucket. Two words of it are used here: the count of text bytes
// in use at byte 4 and the number of the next bucket at byte 12. Offsets in string references
// count from the end of this header.
constexpr std::uint64_t string_bucket_header = 16;

// Whether numbers stored in the given order must be swapped on this host.
bool needs_swap(bool big_endian) noexcept { return big_endian == host_little_endian; }

// Bytes of a scalar cell in a bucket (0: one bit).
std::uint64_t scalar_cell_size(DataType type, std::int32_t max_len) noexcept {
    // Zero is a signal, not a width: cell_bytes takes it to mean that rows are packed one bit each
    // and returns a byte together with a bit position.
    if (type == DataType::Bool) return 0;
    // A positive maximum length gives cells of that fixed width. Otherwise a cell is three 32-bit
    // integers, 12 bytes, the last of which is the text length.
    if (type == DataType::String) return max_len > 0 ? static_cast<std::uint64_t>(max_len) : 12;
    return fixed_element_bytes(type);
}

// Bytes of one element of a direct cell or an array record (Bool is counted
// in bits elsewhere); types without a fixed width take 8.
std::uint64_t direct_element_size(DataType type) noexcept {
    const std::uint32_t size = fixed_element_bytes(type);
    return size != 0 ? size : 8;
}

// Bytes of m elements in an indirect array record; nullopt on overflow.
std::optional<std::uint64_t> record_element_bytes(DataType type, std::uint64_t m) noexcept {
    // Rounds up to whole bytes, so 10 bits take 10 / 8 + 1 = 2 bytes. Adding 7 before dividing
    // could wrap for a count near 2^64, which an array record's extents can produce.
    if (type == DataType::Bool) return m / 8 + (m % 8 != 0 ? 1 : 0);
    return checked_mul<std::uint64_t>(m, direct_element_size(type));
}

// Cell shapes list the axes in the opposite order to the description: {4, 2} becomes {2, 4}. The
// narrowing cast relies on direct_nelem having accepted the shape first, which keeps each extent
// between 1 and 2^32 - 1.
std::vector<std::uint32_t> reversed_shape(const std::vector<std::int64_t>& shape) {
    std::vector<std::uint32_t> out;
    out.reserve(shape.size());
    for (auto it = shape.rbegin(); it != shape.rend(); ++it) out.push_back(static_cast<std::uint32_t>(*it));
    return out;
}

// The two lists come from the blob separately and can differ in length, so both are checked. Call
// this before indexing either of them by column, since operator[] does no check of its own.
void check_column_entries(const StandardStMan& blob, std::size_t column) {
    if (column >= blob.column_index_map.size()) throw SsmError::index_not_found(column, blob.column_index_map.size());
    if (column >= blob.column_offsets.size()) throw SsmError::index_not_found(column, blob.column_offsets.size());
}

// The n unsigned integers of `width` bytes (4 or 8) of a Block, into
// `out`. A file's index holds one per bucket: they are taken from the
// bytes in one pass. When the bytes run out first, the error names the
// first integer that is cut short.
template <class T>
void read_block(Reader& r, std::uint32_t n, std::size_t width, std::vector<T>& out) {
    // Divides the bytes left instead of multiplying the count, and does so before the resize, so a
    // wrong count in the file cannot ask for a huge allocation. With 10 bytes left and three
    // 4-byte integers wanted, two are whole and the error points 8 bytes on, at the third.
    const std::size_t whole = r.remaining() / width;
    if (whole < n) throw AipsIoError::truncated(width, r.pos() + whole * width, r.len());
    const std::uint8_t* p = r.read_bytes(n * width).data();
    const bool little = r.little_endian();
    out.resize(n);
    if (width == 4)
        for (std::uint32_t i = 0; i < n; ++i) out[i] = load<std::uint32_t>(p + 4 * std::size_t{i}, little);
    else
        for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<T>(load<std::uint64_t>(p + 8 * std::size_t{i}, little));
}

// Consumes exactly one index object and leaves the reader at the next one; read_index depends on
// that when it parses several from the same bytes. The fields must be read in file order,
// including those whose values are dropped. The nested map and blocks carry no magic word of their
// own, hence the false passed for them.
SsmIndex parse_one_index(Reader& r) {
    const ObjectHeader h = r.read_object_start(true);
    if (h.type_name != "SSMIndex") throw SsmError::unexpected_type("SSMIndex", h.type_name);
    SsmIndex idx;
    r.read_u32();  // buckets in use
    idx.rows_per_bucket = r.read_u32();
    idx.n_columns = r.read_u32();

    // casacore's free-space map: not needed to locate cells.
    const ObjectHeader m = r.read_object_start(false);
    if (m.type_name != "SimpleOrderedMap") throw SsmError::unexpected_type("SimpleOrderedMap", m.type_name);
    r.read_u32();
    const std::uint32_t pairs = r.read_u32();
    r.read_u32();
    // The pairs are passed over so that the reader stands at the first Block. Widening before the
    // multiplication matters: 2^29 pairs times 8 would wrap to 0 in 32 bits and skip nothing.
    r.skip(static_cast<std::size_t>(pairs) * 8);

    const ObjectHeader b1 = r.read_object_start(false);
    if (b1.type_name != "Block") throw SsmError::unexpected_type("Block", b1.type_name);
    const std::uint32_t n_rows = r.read_u32();
    // Version 1 stores the last rows as 4-byte integers, other versions as 8-byte ones. The bucket
    // numbers further down take 4 bytes in either case.
    const std::size_t width = h.version == 1 ? 4 : 8;
    read_block(r, n_rows, width, idx.last_rows);

    const ObjectHeader b2 = r.read_object_start(false);
    if (b2.type_name != "Block") throw SsmError::unexpected_type("Block", b2.type_name);
    const std::uint32_t n_buckets = r.read_u32();
    // Entry i names the bucket whose last row is last_rows[i]. The two blocks carry their own
    // counts and are not compared here, so the lookups in SsmIndex have to cope with lists of
    // different length.
    read_block(r, n_buckets, 4, idx.bucket_numbers);
    return idx;
}

// Whether a string-array record starts with the axes of the column's fixed shape.
bool leads_with_shape(std::span<const std::uint8_t> bytes, const std::vector<std::int64_t>& shape) {
    // The size test comes first so that the loads below stay inside the record. A shape of {2, 3}
    // needs 12 bytes holding 2, 2, 3, big-endian whatever the table's byte order is, with the axes
    // in the description's own order and not reversed.
    if (bytes.size() < 4 + 4 * shape.size() || load_be<std::uint32_t>(bytes.data()) != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (load_be<std::uint32_t>(bytes.data() + 4 + 4 * i) != static_cast<std::uint64_t>(shape[i])) return false;
    return true;
}

// The records of fixed-shape String columns in casacore's own files hold
// only the n strings, without axes; they must fill the record exactly.
std::optional<std::vector<std::string>> bare_strings(std::span<const std::uint8_t> bytes, std::uint64_t n) {
    std::vector<std::string> out;
    // A string takes at least the 4 bytes of its length, so the record's size caps the reservation
    // even when the shape promises far more strings.
    out.reserve(std::min<std::uint64_t>(n, bytes.size() / 4));
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (bytes.size() - pos < 4) return std::nullopt;
        const auto len = load_be<std::int32_t>(bytes.data() + pos);
        pos += 4;
        // The sign is tested before the cast, as a negative length would turn into a huge unsigned
        // one. Since `pos` moves only past bytes that were checked, the subtraction cannot wrap.
        if (len < 0 || bytes.size() - pos < static_cast<std::uint64_t>(len)) return std::nullopt;
        out.push_back(lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data() + pos),
                                                  static_cast<std::size_t>(len))));
        pos += static_cast<std::uint64_t>(len);
    }
    if (pos != bytes.size()) return std::nullopt;
    return out;
}

template <class T>
std::vector<T> load_elements(std::span<const std::uint8_t> bytes, std::size_t n, std::size_t width, bool big_endian) {
    // The caller must supply at least n * sizeof(T) bytes. `width` is the unit that gets swapped,
    // not the element size: a Complex has 8 bytes but a width of 4, so three of them are swapped
    // as six floats and the real and imaginary parts keep their places.
    std::vector<T> out(n);
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (n != 0) {
        std::memcpy(out.data(), bytes.data(), n * sizeof(T));
        if (needs_swap(big_endian)) swap_elements(out.data(), n * sizeof(T) / width, width);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Index

std::optional<BucketSpan> SsmIndex::find(std::uint64_t row) const noexcept {
    // Finds the first entry whose last row is not below `row`; the bucket's first row follows from
    // the entry before. With last rows {9, 19}, row 12 gives entry 1 and the span 10 to 19, and
    // row 20 gives nothing.
    const auto it = std::lower_bound(last_rows.begin(), last_rows.end(), row);
    if (it == last_rows.end()) return std::nullopt;
    const auto i = static_cast<std::size_t>(it - last_rows.begin());
    if (i >= bucket_numbers.size()) return std::nullopt;
    std::uint64_t first = 0;
    if (i > 0) {
        // An unsorted list can make the previous entry reach past the row.
        if (last_rows[i - 1] >= row) return std::nullopt;
        first = last_rows[i - 1] + 1;
    }
    // Binary search promises this only for a sorted list. The test is repeated because the rows
    // come straight from the file, and a span that does not contain the row would make the
    // callers' subtraction of its first row wrap.
    if (*it < row) return std::nullopt;
    return BucketSpan{first, *it, bucket_numbers[i]};
}

// Same result as the plain search for a sorted list, but quick for rows read in order. `hint`
// belongs to the caller, who keeps one per walk. It may start at any value and is changed only
// when a row is found, so a miss leaves the position as it was.
std::optional<BucketSpan> SsmIndex::find(std::uint64_t row, std::size_t& hint) const noexcept {
    const std::size_t n = std::min(last_rows.size(), bucket_numbers.size());
    // The next row of a walk mostly lies in the same bucket or the one after it, so these two
    // entries are tried before any search.
    for (std::size_t i : {hint, hint + 1}) {
        if (i >= n) continue;
        const std::uint64_t first = i > 0 ? last_rows[i - 1] + 1 : 0;
        if (i > 0 && last_rows[i - 1] >= last_rows[i]) continue;  // unsorted: let the search decide
        if (row >= first && row <= last_rows[i]) {
            hint = i;
            return BucketSpan{first, last_rows[i], bucket_numbers[i]};
        }
    }
    // Rows read in order but apart skip a few entries: searched forward
    // from the hint in steps that double, then halved.
    if (hint < n && last_rows[hint] < row) {
        // With ten rows per bucket, hint 0 and row 55, the last rows at 1 (19) and 3 (39) are too
        // small and the one at 6 (69) is not. That leaves entries 4 to 6 for the binary search,
        // which finds 5, covering rows 50 to 59.
        std::size_t lo = hint + 1;  // last_rows[lo - 1] < row
        std::size_t hi = lo;
        for (std::size_t step = 1; hi < n && last_rows[hi] < row; step *= 2) {
            lo = hi + 1;
            hi = lo + step;
        }
        const auto end = last_rows.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, n));
        const auto i = static_cast<std::size_t>(
            std::lower_bound(last_rows.begin() + static_cast<std::ptrdiff_t>(std::min(lo, n)), end, row) -
            last_rows.begin());
        // `i` is at least 1 because the search began at hint + 1, so i - 1 is a valid index. Both
        // neighbours are compared again since an unsorted list can mislead the search; such a case
        // falls through to the full one.
        if (i < n && last_rows[i - 1] < row && last_rows[i] >= row) {
            hint = i;
            return BucketSpan{last_rows[i - 1] + 1, last_rows[i], bucket_numbers[i]};
        }
    }
    // Reached for rows before the hint, for a hint past the end of the lists and for rows that the
    // forward search did not settle.
    auto span = find(row);
    if (span) {
        // find returns a span without its entry number, so the same search is run once more to get
        // the number for the hint.
        const auto it = std::lower_bound(last_rows.begin(), last_rows.end(), row);
        hint = static_cast<std::size_t>(it - last_rows.begin());
    }
    return span;
}

namespace ssm {

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, bool swap) {
    // Testing the offset first keeps the subtraction from wrapping. The value is then copied out
    // with memcpy, since the position need not be aligned for a 32-bit load.
    if (offset > bytes.size() || bytes.size() - offset < 4) throw SsmError::cell_outside(offset, 4, 0);
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return swap ? byte_swap(v) : v;
}

// The numbers are read in the byte order the table claims. From version 3 on the file carries its
// own flag, which must agree; for older files the table's word is all there is. `bytes` may be a
// whole file, as just the header object at its front is read.
SsmHeader parse_header(std::span<const std::uint8_t> bytes, bool big_endian) {
    Reader r(bytes, 0, !big_endian);
    SsmHeader h;
    try {
        const ObjectHeader oh = r.read_object_start(true);
        if (oh.type_name != "StandardStMan") throw SsmError::unexpected_type("StandardStMan", oh.type_name);
        h.version = oh.version;
        h.big_endian = big_endian;
        if (oh.version >= 3) {
            // Bit 0 of this byte is the flag. It is compared before the first multi-byte field of
            // the header proper, so a wrong order is reported as such and not as odd bucket sizes.
            const bool file_flag = (r.read_u8() & 1) != 0;
            if (file_flag != big_endian) throw SsmError::endian_mismatch(file_flag, big_endian);
            h.big_endian = file_flag;
        }
        h.bucket_size = r.read_u32();
        h.n_buckets = r.read_u32();
        h.pers_cache_size = r.read_u32();
        h.free_buckets_nr = r.read_u32();
        h.first_free_bucket = r.read_i32();
        h.nr_idx_buckets = r.read_u32();
        h.first_idx_bucket = r.read_i32();
        h.idx_bucket_offset = r.read_i32();
        h.last_string_bucket = r.read_i32();
        h.index_length = r.read_u32();
        h.nr_indices = r.read_u32();
    } catch (const AipsIoError& e) {
        throw SsmError::aips_io(e);
    }
    return h;
}

// The index objects may be longer than a bucket. Their bytes are spread over a chain of buckets
// linked by a bucket number at byte 4, so the pieces are joined first and parsed afterwards as one
// run.
std::vector<SsmIndex> read_index(std::span<const std::uint8_t> file, const SsmHeader& header, bool big_endian) {
    std::vector<SsmIndex> out;
    if (header.nr_indices == 0) return out;
    if (header.first_idx_bucket < 0) throw SsmError::no_such_bucket(0);

    const std::uint64_t bucket_size = header.bucket_size;
    // Where the index bytes begin in a bucket: the header's offset if it is positive, otherwise
    // byte 8, just past the two leading words. The same start applies to each bucket of the chain.
    const std::uint64_t start = header.idx_bucket_offset > 0 ? static_cast<std::uint64_t>(header.idx_bucket_offset) : 8;
    std::vector<std::uint8_t> gathered;
    // The length comes from the header and may be wrong; capping it by the file size bounds the
    // memory reserved before a single bucket has been checked.
    gathered.reserve(std::min<std::size_t>(header.index_length, file.size()));
    std::unordered_set<std::uint32_t> visited;

    std::int64_t next = header.first_idx_bucket;
    for (std::uint32_t n = 0; n < header.nr_idx_buckets && next >= 0; ++n) {
        const auto bucket = static_cast<std::uint32_t>(next);
        // The product is computed in 64 bits because bucket_size was widened above. Two 32-bit
        // factors plus the header area and one more bucket stay below 2^64, so neither this nor
        // the end test can wrap.
        const std::uint64_t begin = header_area + bucket * bucket_size;
        if (begin + bucket_size > file.size()) throw SsmError::no_such_bucket(bucket);
        // The link occupies bytes 4 to 7, so a smaller bucket could not hold it and the load at
        // the end of the loop would read past the bucket.
        if (bucket_size < 8) throw SsmError::cell_outside(4, 4, 0);
        // A chain that comes back to a bucket it passed ends there; the
        // index bytes then come up short and fail to parse.
        if (!visited.insert(bucket).second) break;
        if (gathered.size() < header.index_length) {
            if (start > bucket_size) throw SsmError::cell_outside(start, 0, bucket);
            // Takes the rest of this bucket or the rest of the index, whichever is shorter. An
            // index of 3000 bytes in buckets of 2048 with start 8 takes 2040 bytes from the first
            // and 960 from the second.
            const std::uint64_t take = std::min<std::uint64_t>(bucket_size - start, header.index_length - gathered.size());
            const auto* p = file.data() + begin + start;
            gathered.insert(gathered.end(), p, p + take);
        }
        // The link is big-endian in tables of either byte order, unlike the index objects it
        // joins. A negative number ends the chain.
        next = load_be<std::int32_t>(file.data() + begin + 4);
    }

    Reader r(gathered, 0, !big_endian);
    try {
        for (std::uint32_t i = 0; i < header.nr_indices; ++i) out.push_back(parse_one_index(r));
    } catch (const AipsIoError& e) {
        throw SsmError::aips_io(e);
    }
    return out;
}

}  // namespace ssm

// ---------------------------------------------------------------------------
// Opening

StandardStManFile StandardStManFile::open(const std::filesystem::path& table_dir, std::uint32_t seq, bool big_endian) {
    return open_with_header(table_dir, seq, big_endian, {});
}

// A non-empty `header` is parsed in place of the data file's own first bytes, while the index and
// the cells still come from the file. The caller must make sure that it describes this file, since
// its bucket size and index position steer all later reads.
StandardStManFile StandardStManFile::open_with_header(const std::filesystem::path& table_dir, std::uint32_t seq,
                                                      bool big_endian, std::span<const std::uint8_t> header) {
    StandardStManFile f;
    f.big_endian_ = big_endian;
    f.seq_ = seq;
    const auto path = table_dir / fmt::format("table.f{}", seq);
    try {
        f.data_ = Buffer::open(path);
    } catch (const FileIoError& e) {
        throw SsmError::file_io(e);
    }

    // The header has to be parsed before the index, which needs its bucket size, first index
    // bucket and index length.
    f.header_ = ssm::parse_header(header.empty() ? f.data_.bytes() : header, big_endian);
    const SsmHeader& h = f.header_;

    f.indexes_ = ssm::read_index(f.data_.bytes(), h, big_endian);

    const auto array_path = table_dir / f.array_file_name();
    std::error_code ec;
    // A missing array file is not an error at opening, as a table without indirect cells has no
    // need of one; indirect_record reports it when a cell does. The error-code form of status
    // keeps a failed lookup from throwing a filesystem exception.
    const auto st = std::filesystem::status(array_path, ec);
    if (!ec && std::filesystem::is_regular_file(st)) {
        try {
            f.array_data_ = Buffer::open(array_path);
        } catch (const FileIoError& e) {
            throw SsmError::file_io(e);
        }
    }
    return f;
}

StandardStManFile StandardStManFile::from_buffers(std::uint32_t seq, bool big_endian, Buffer data,
                                                  std::optional<Buffer> array_data) {
    StandardStManFile f;
    f.big_endian_ = big_endian;
    f.seq_ = seq;
    f.data_ = std::move(data);
    // Parsed from the member and not from `data`, which has been moved from by now. The order is
    // that of open_with_header: data, header, index.
    f.header_ = ssm::parse_header(f.data_.bytes(), big_endian);
    f.indexes_ = ssm::read_index(f.data_.bytes(), f.header_, big_endian);
    f.array_data_ = std::move(array_data);
    return f;
}

std::string StandardStManFile::array_file_name() const { return fmt::format("table.f{}i", seq_); }

// ---------------------------------------------------------------------------
// Locating bytes

std::uint64_t StandardStManFile::bucket_start(std::uint32_t bucket) const noexcept {
    return header_area + static_cast<std::uint64_t>(bucket) * header_.bucket_size;
}

// Accepts a signed 64-bit number so that both the signed links of string chains and unsigned
// bucket numbers can be passed without a cast. A bucket that the file cuts short counts as absent,
// so a returned position has bucket_size readable bytes after it.
std::optional<std::uint64_t> StandardStManFile::bucket_in_file(std::int64_t bucket) const noexcept {
    if (bucket < 0 || bucket > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::uint64_t begin = bucket_start(static_cast<std::uint32_t>(bucket));
    if (begin + header_.bucket_size > data_.size()) return std::nullopt;
    return begin;
}

std::span<const std::uint8_t> StandardStManFile::bucket_bytes(std::uint32_t bucket) const {
    const auto begin = bucket_in_file(bucket);
    if (!begin) throw SsmError::no_such_bucket(bucket);
    return data_.bytes().subspan(*begin, header_.bucket_size);
}

// Cells of one column lie back to back in a bucket, so the position is the column offset plus size
// times the row's place in its span. With offset 128, size 4 and a span starting at row 10, row 12
// is at 128 + 2 * 4 = 136. A size of 0 selects bit cells. `hint` may be null; otherwise it speeds
// up walks as described at SsmIndex::find.
CellSlice StandardStManFile::cell_bytes(std::uint32_t index, std::uint32_t column_offset, std::uint64_t row,
                                        std::uint64_t size, std::size_t* hint) const {
    if (index >= indexes_.size()) throw SsmError::index_not_found(index, indexes_.size());
    const auto span = hint ? indexes_[index].find(row, *hint) : indexes_[index].find(row);
    if (!span) throw SsmError::row_not_covered(row);
    const std::uint64_t rel = row - span->first_row;
    std::optional<std::uint64_t> within;
    std::uint64_t len = size;
    std::uint32_t bit = 0;
    if (size > 0) {
        const auto step = checked_mul<std::uint64_t>(size, rel);
        if (step) within = checked_add<std::uint64_t>(column_offset, *step);
    } else {
        // Eight rows share a byte, lowest bit first: the row 10 places into the span is bit 2 of
        // byte 1. The caller still has to shift the byte by `bit`.
        within = column_offset + rel / 8;  // cannot overflow: rel / 8 < 2^61
        len = 1;
        bit = static_cast<std::uint32_t>(rel % 8);
    }
    const std::uint64_t begin = bucket_start(span->bucket);
    // Each sum is made only if the one before did not overflow, so an empty `end` stands for
    // overflow at any step and a single test covers that and the file's end. Offsets that
    // overflowed are reported as the largest 64-bit number.
    std::optional<std::uint64_t> at, end;
    if (within) at = checked_add<std::uint64_t>(begin, *within);
    if (at) end = checked_add<std::uint64_t>(*at, len);
    if (!end || *end > data_.size())
        throw SsmError::cell_outside(within.value_or(std::numeric_limits<std::uint64_t>::max()), len, span->bucket);
    return CellSlice{data_.bytes().subspan(*at, len), bit};
}

// Slice for inline Bool arrays, whose k bits per row follow one another without padding, so a cell
// may start and end inside a byte. For k = 5 and the row 3 places into the span, bit 15 is the
// start: byte 1, shift 7, and 5 + 7 = 12 bits need 2 bytes.
CellSlice StandardStManFile::cell_bits(std::uint32_t index, std::uint32_t column_offset, std::uint64_t row,
                                       std::uint64_t k) const {
    if (index >= indexes_.size()) throw SsmError::index_not_found(index, indexes_.size());
    const auto span = indexes_[index].find(row);
    if (!span) throw SsmError::row_not_covered(row);
    const std::uint64_t rel = row - span->first_row;
    const auto bitpos = checked_mul<std::uint64_t>(rel, k);
    std::optional<std::uint64_t> within, len, at, end;
    std::uint32_t shift = 0;
    if (bitpos) {
        within = checked_add<std::uint64_t>(column_offset, *bitpos / 8);
        shift = static_cast<std::uint32_t>(*bitpos % 8);
        if (const auto bits = checked_add<std::uint64_t>(k, shift)) len = *bits / 8 + (*bits % 8 != 0 ? 1 : 0);
    }
    if (within && len) at = checked_add<std::uint64_t>(bucket_start(span->bucket), *within);
    if (at) end = checked_add<std::uint64_t>(*at, *len);
    if (!end || *end > data_.size())
        throw SsmError::cell_outside(within.value_or(std::numeric_limits<std::uint64_t>::max()), len.value_or(k),
                                     span->bucket);
    return CellSlice{data_.bytes().subspan(*at, *len), shift};
}

CellSlice StandardStManFile::scalar_cell_raw(const StandardStMan& blob, std::size_t column, std::int32_t max_len,
                                             DataType type, std::uint64_t row) const {
    check_column_entries(blob, column);
    return cell_bytes(blob.column_index_map[column], blob.column_offsets[column], row, scalar_cell_size(type, max_len));
}

bool StandardStManFile::record_matches_shape(std::uint64_t offset, const ColumnDesc& desc) const noexcept {
    // The record of a direct column holds exactly the column's fixed shape.
    const auto bytes = array_data_->bytes();
    const bool swap = needs_swap(big_endian_);
    const auto& shape = *desc.shape;
    try {
        std::uint64_t pos = offset;
        if (ssm::u32_at(bytes, pos, swap) != shape.size()) return false;
        pos += 4;
        std::uint64_t m = 1;
        for (const auto extent : shape) {
            if (ssm::u32_at(bytes, pos, swap) != static_cast<std::uint64_t>(extent)) return false;
            pos += 4;
            m *= static_cast<std::uint64_t>(extent);  // bounded: direct_nelem checked the product
        }
        const auto e = record_element_bytes(element_type(desc.data_type), m);
        // The last successful u32_at proved that `pos` does not exceed the size, so the
        // subtraction cannot wrap. An element size that overflowed makes the record a mismatch.
        return e && *e <= bytes.size() - pos;
    } catch (const SsmError&) {
        return false;
    }
}

// Tells whether a direct column's cells hold the elements themselves (true) or 8-byte offsets into
// the array file (false). Both forms occur, so the decision rests on the column's room in the
// bucket and on what row 0 holds. Where the evidence for offsets is lacking, the answer is inline.
bool StandardStManFile::direct_cells_inline(const StandardStMan& blob, std::size_t column,
                                            const ColumnDesc& desc) const {
    if (!ssm::is_direct_array(desc)) return false;
    if (!array_data_ || array_data_->size() < 4) return true;
    if (column >= blob.column_index_map.size() || column >= blob.column_offsets.size()) return true;
    const std::uint32_t index_no = blob.column_index_map[column];
    if (index_no >= indexes_.size()) return true;
    const SsmIndex& index = indexes_[index_no];
    // Offsets are recognised by their room: 32 rows of 8 bytes make the 256 tested below. Any
    // other row count per bucket rules them out.
    if (index.rows_per_bucket != 32) return true;

    const std::uint32_t offset = blob.column_offsets[column];
    // A column's room runs to the nearest larger offset, or to the end of the bucket for the last
    // column. The offsets need not be sorted, so all are looked at: with {0, 512, 256} the column
    // at 0 ends at 256.
    std::optional<std::uint32_t> next;
    for (const auto o : blob.column_offsets)
        if (o > offset && (!next || o < *next)) next = o;
    const std::int64_t end = next ? std::int64_t{*next} : std::int64_t{header_.bucket_size};
    if (end - std::int64_t{offset} != 256) return true;

    const auto arr = array_data_->bytes();
    if (ssm::u32_at(arr, 0, needs_swap(big_endian_)) != 0) return true;

    // Stays empty when row 0 cannot be read, for example because no row is indexed. The room alone
    // then decides: inline if 32 cells fill it exactly, otherwise offsets.
    std::optional<std::int64_t> ref;
    try {
        const CellSlice s = cell_bytes(index_no, offset, 0, 8);
        ref = load<std::int64_t>(s.bytes.data(), !big_endian_);
    } catch (const SsmError&) {
    }
    const auto plausible = [&](std::int64_t f) {
        return f >= 16 && static_cast<std::uint64_t>(f) < arr.size() &&
               record_matches_shape(static_cast<std::uint64_t>(f), desc);
    };

    // Room that 32 inline cells would take. Two Floats per cell give 64 * 32 = 2048 bits, the same
    // 256 bytes as offsets, so row 0 must decide. Three Floats would need 384 bytes, which leaves
    // offsets as the fitting form.
    const auto per_bucket = checked_mul<std::uint64_t>(ssm::direct_cell_bits(desc), 32);
    const bool fills_span = per_bucket && (*per_bucket / 8 + (*per_bucket % 8 != 0 ? 1 : 0)) == 256;
    if (fills_span) {
        // Both layouts fit the span: row 0 must hold a reference to a record
        // of the column's shape.
        return !(ref && plausible(*ref));
    }
    // Only references fit the span; a stored reference must still lead to a
    // record of the column's shape.
    if (ref && *ref != 0 && !plausible(*ref)) return true;
    return false;
}

ArrayRegion StandardStManFile::array_cell_region(const StandardStMan& blob, std::size_t column,
                                                 const ColumnDesc& desc, std::uint64_t row) const {
    check_column_entries(blob, column);
    const std::uint32_t index_no = blob.column_index_map[column];
    const std::uint32_t col_offset = blob.column_offsets[column];
    const DataType elem = element_type(desc.data_type);

    if (ssm::is_direct_array(desc) && direct_cells_inline(blob, column, desc)) {
        // Inline Bool cells are packed bits and may not start on a byte, so they have no region of
        // whole bytes. read_array_cell fetches them through cell_bits before it would get here.
        if (elem == DataType::Bool) throw SsmError::array_column_unsupported(desc.name);
        // is_direct_array has already required direct_nelem to give a value, so it can be
        // dereferenced. That function also checked the cell's bit count, so the product below
        // cannot overflow.
        const std::uint64_t n = *ssm::direct_nelem(desc);
        const CellSlice s = cell_bytes(index_no, col_offset, row, n * direct_element_size(elem));
        return ArrayRegion{reversed_shape(*desc.shape), n, s.bytes};
    }

    const CellSlice s = cell_bytes(index_no, col_offset, row, 8);
    return indirect_record(load<std::int64_t>(s.bytes.data(), !big_endian_), elem, desc.name);
}

// Resolves an offset into the array file to the shape and the element bytes there. A record is an
// axis count, the extents and then the elements. Without a reference count, a 3 by 4 Float record
// has its elements at f + 12 and 48 bytes long. Zero is not treated as an unwritten cell here; the
// cell readers test for it beforehand.
ArrayRegion StandardStManFile::indirect_record(std::int64_t f, DataType elem, std::string_view column) const {
    if (!array_data_) throw SsmError::array_file_missing(column, array_file_name());
    const auto arr = array_data_->bytes();
    if (f < 0 || static_cast<std::uint64_t>(f) >= arr.size()) throw SsmError::array_ref_outside(f, arr.size());
    const bool swap = needs_swap(big_endian_);

    std::uint64_t pos = static_cast<std::uint64_t>(f);
    // The first word of the array file says how its records begin: if it is not 0, a reference
    // count stands before the axis count. The count is read just to check that it lies inside the
    // file.
    if (ssm::u32_at(arr, 0, swap) != 0) {
        ssm::u32_at(arr, pos, swap);  // reference count
        pos += 4;
    }
    const std::uint32_t ndim = ssm::u32_at(arr, pos, swap);
    pos += 4;
    std::vector<std::uint32_t> extents;
    // The axis count is unchecked file data, so the reservation is limited to the extents that the
    // rest of the file could hold. The inner min keeps the subtraction from wrapping when `pos` is
    // already past the end.
    extents.reserve(std::min<std::uint64_t>(ndim, (arr.size() - std::min<std::uint64_t>(pos, arr.size())) / 4));
    for (std::uint32_t i = 0; i < ndim; ++i) {
        extents.push_back(ssm::u32_at(arr, pos, swap));
        pos += 4;
    }
    // No axes means no elements; starting from 1, the empty product would claim one.
    std::optional<std::uint64_t> m = ndim == 0 ? 0 : 1;
    for (const auto x : extents)
        if (m) m = checked_mul<std::uint64_t>(*m, x);
    std::optional<std::uint64_t> e, end;
    if (m) e = record_element_bytes(elem, *m);
    if (e) end = checked_add<std::uint64_t>(pos, *e);
    // An overflow in the element count, the byte count or the end position leaves `end` empty, so
    // past this line `m` and `e` both have values.
    if (!end || *end > arr.size()) throw SsmError::array_ref_outside(f, arr.size());
    std::reverse(extents.begin(), extents.end());
    return ArrayRegion{std::move(extents), *m, arr.subspan(pos, *e)};
}

// Tells whether a record column's cells are 12-byte references to text in string buckets (true) or
// 8-byte offsets into the array file (false). read_record_cell asks this first, as the two differ
// in cell width.
bool StandardStManFile::record_cells_as_text(const StandardStMan& blob, std::size_t column) const {
    // A record column always has the array file beside it, unless its
    // cells are the 12-byte text references of older files of ours.
    if (!array_data_) return true;
    if (column >= blob.column_index_map.size() || column >= blob.column_offsets.size()) return false;
    const std::uint32_t index_no = blob.column_index_map[column];
    if (index_no >= indexes_.size() || indexes_[index_no].rows_per_bucket != 32) return false;
    // Those files gave every column exactly 32 cells' room; 8-byte offsets
    // leave at most the slack of a bucket after the last column.
    const std::uint32_t offset = blob.column_offsets[column];
    // The end of the column's room, found as in direct_cells_inline. Text references need 12 * 32
    // = 384 bytes, and any other room means offsets.
    std::optional<std::uint32_t> next;
    for (const auto o : blob.column_offsets)
        if (o > offset && (!next || o < *next)) next = o;
    const std::int64_t end = next ? std::int64_t{*next} : std::int64_t{header_.bucket_size};
    if (end - std::int64_t{offset} != 12 * 32) return false;
    // A last column may have that room by chance. Row 0 settles it: a text
    // reference never starts with eight zero bytes (its bucket follows the
    // data and index buckets), and an offset leads to a record of one axis
    // whose bytes begin with the magic word.
    try {
        const CellSlice s = cell_bytes(index_no, offset, 0, 8);
        const auto f = load<std::int64_t>(s.bytes.data(), !big_endian_);
        if (f == 0) return false;
        const auto arr = array_data_->bytes();
        // The record examined below needs 12 bytes: axis count, extent and magic word. In an array
        // file of 100 bytes the largest offset accepted is therefore 88; one beyond that cannot be
        // a record offset, so the cell is text.
        if (f < 16 || static_cast<std::uint64_t>(f) > arr.size() - std::min<std::size_t>(arr.size(), 12)) return true;
        const auto at = static_cast<std::size_t>(f);
        return ssm::u32_at(arr, at, needs_swap(big_endian_)) != 1 ||
               load_be<std::uint32_t>(arr.data() + at + 8) != aipsio_magic;
    } catch (const SsmError&) {
        return true;
    }
}

// ---------------------------------------------------------------------------
// String buckets

std::vector<std::uint8_t> StandardStManFile::string_chain_bytes(std::int32_t bucket, std::int32_t offset,
                                                                std::uint32_t length) const {
    if (bucket < 0 || offset < 0) throw SsmError::bad_string_ref(bucket, offset, length);
    const auto first = bucket_in_file(bucket);
    if (!first) throw SsmError::no_such_bucket(static_cast<std::uint32_t>(bucket));
    const std::uint64_t bucket_size = header_.bucket_size;
    if (bucket_size < string_bucket_header) throw SsmError::bad_string_ref(bucket, offset, length);
    const auto file = data_.bytes();

    // Count of text bytes in use in the first bucket, big-endian like the other words of a string
    // bucket's header. It is held in 64 bits so that taking off the offset can give a negative
    // number, which the next test refuses.
    const std::int64_t used = load_be<std::int32_t>(file.data() + *first + 4);
    const std::int64_t available = used - offset;
    if (available <= 0) throw SsmError::bad_string_ref(bucket, offset, length);
    // The first bucket gives what it has after the offset. With 120 bytes in use, offset 100 and
    // length 50, 20 bytes come from here and the other 30 from the buckets that follow.
    std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(available), length);
    // The in-use count is file data and may exceed what a bucket can hold. This test keeps the
    // copy inside the bucket whatever the count says.
    if (static_cast<std::uint64_t>(offset) + take + string_bucket_header > bucket_size)
        throw SsmError::bad_string_ref(bucket, offset, length);

    std::vector<std::uint8_t> out;
    out.reserve(std::min<std::uint64_t>(length, file.size()));
    const auto* p = file.data() + *first + string_bucket_header + static_cast<std::uint64_t>(offset);
    out.insert(out.end(), p, p + take);

    // Every bucket of a chain is visited once; a chain that comes back is broken.
    std::unordered_set<std::int32_t> visited{bucket};
    std::uint64_t current = *first;
    std::uint64_t missing = length - take;
    while (missing > 0) {
        // Continuation buckets are read from the start of their text, without an offset. Running
        // out of links while bytes are still missing is an error, so a caller gets the full length
        // or an exception.
        const std::int32_t next = load_be<std::int32_t>(file.data() + current + 12);
        if (next < 0) throw SsmError::bad_string_ref(bucket, offset, length);
        const auto begin = bucket_in_file(next);
        if (!begin) throw SsmError::no_such_bucket(static_cast<std::uint32_t>(next));
        if (!visited.insert(next).second) throw SsmError::bad_string_ref(next, 0, length);
        const std::int32_t next_used = load_be<std::int32_t>(file.data() + *begin + 4);
        // A bucket with no text would not shorten the missing part, so it is refused. Each pass of
        // the loop therefore makes progress.
        if (next_used <= 0) throw SsmError::bad_string_ref(next, 0, length);
        take = std::min<std::uint64_t>(static_cast<std::uint64_t>(next_used), missing);
        if (take + string_bucket_header > bucket_size) throw SsmError::bad_string_ref(next, 0, length);
        const auto* q = file.data() + *begin + string_bucket_header;
        out.insert(out.end(), q, q + take);
        missing -= take;
        current = *begin;
    }
    return out;
}

std::string StandardStManFile::read_long_string(std::int32_t bucket, std::int32_t offset, std::uint32_t length) const {
    const auto bytes = string_chain_bytes(bucket, offset, length);
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------
// Decoding

namespace ssm {

// Decodes a cell from its bytes alone, without access to the file. That is why it refuses longer
// variable-length strings, which read_scalar_cell resolves through the string buckets before it
// calls this.
RecordValue decode_scalar(std::span<const std::uint8_t> cell, const ColumnDesc& desc, bool big_endian) {
    Reader r(cell, 0, !big_endian);
    try {
        switch (desc.data_type) {
            // Expects a Bool held in a byte of its own. The bit-packed Bool cells of StandardStMan
            // do not come this way: read_scalar_cell picks out their bit itself.
            case DataType::Bool: return RecordValue((r.read_u8() & 1) != 0);
            case DataType::Char:
            case DataType::UChar: return RecordValue(r.read_u8());
            case DataType::Short: return RecordValue(r.read_i16());
            case DataType::UShort: return RecordValue(r.read_u16());
            case DataType::Int: return RecordValue(r.read_i32());
            case DataType::UInt: return RecordValue(r.read_u32());
            case DataType::Int64: return RecordValue(r.read_i64());
            case DataType::Float: return RecordValue(r.read_f32());
            case DataType::Double: return RecordValue(r.read_f64());
            case DataType::Complex: {
                // The real part is read in its own statement because C++ does not fix the order in
                // which arguments are evaluated; two reads in one call could swap the parts.
                const float re = r.read_f32();
                return RecordValue(Complex(re, r.read_f32()));
            }
            case DataType::DComplex: {
                const double re = r.read_f64();
                return RecordValue(DComplex(re, r.read_f64()));
            }
            case DataType::String: {
                if (desc.maxlen > 0) {
                    // The whole width is read, so a shorter cell is an error. The text ends at the
                    // first zero byte, or fills the cell if there is none.
                    const auto bytes = r.read_bytes(static_cast<std::size_t>(desc.maxlen));
                    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
                    return RecordValue(lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::size_t>(zero - bytes.begin()))));
                }
                const std::int32_t bucket = r.read_i32();
                r.read_i32();
                const std::int32_t length = r.read_i32();
                if (length > 8) throw SsmError::long_string_unsupported(bucket, length);
                // Text of up to 8 bytes sits in the cell where longer text has its bucket and
                // offset: for length 5 the first five bytes of the cell are the string. The two
                // integers read above then mean nothing. A negative length reads as empty.
                const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
                return RecordValue(lossy_utf8(std::string_view(reinterpret_cast<const char*>(cell.data()), n)));
            }
            default:
                throw SsmError::array_column_unsupported(
                    fmt::format("{} ({})", data_type_name(desc.data_type), desc.name));
        }
    } catch (const AipsIoError& e) {
        throw SsmError::aips_io(e);
    }
}

// Turns the bytes of an inline cell or an array record into a typed array. `count` matters for
// Bool, where the last byte may hold padding bits; the other types take their number of elements
// from the byte length, so the caller must pass exactly the bytes of the array.
RecordValue decode_array_elements(bool big_endian, DataType element, std::vector<std::uint32_t> shape,
                                  std::uint64_t count, std::span<const std::uint8_t> bytes) {
    const auto numbers = [&]<class T>(std::size_t width) -> ArrayData {
        const std::size_t n = bytes.size() / sizeof(T);
        // A length that is not a multiple of the element size means that an element is cut off;
        // the error names the number of whole ones.
        if (bytes.size() % sizeof(T) != 0) throw SsmError::array_truncated(count, n);
        return ArrayData(load_elements<T>(bytes, n, width, big_endian));
    };
    ArrayData data;
    switch (element) {
        case DataType::Bool: {
            // Ten elements need 2 bytes, of which the last 6 bits are not used.
            const std::uint64_t need = count / 8 + (count % 8 != 0 ? 1 : 0);
            if (need > bytes.size()) throw SsmError::array_truncated(count, std::uint64_t{bytes.size()} * 8);
            data = unpacked_bits(bytes.data(), 0, count);
            break;
        }
        case DataType::Char:
        case DataType::UChar: data = std::vector<std::uint8_t>(bytes.begin(), bytes.end()); break;
        case DataType::Short: data = numbers.operator()<std::int16_t>(2); break;
        case DataType::UShort: data = numbers.operator()<std::uint16_t>(2); break;
        case DataType::Int: data = numbers.operator()<std::int32_t>(4); break;
        case DataType::UInt: data = numbers.operator()<std::uint32_t>(4); break;
        case DataType::Int64: data = numbers.operator()<std::int64_t>(8); break;
        case DataType::Float: data = numbers.operator()<float>(4); break;
        case DataType::Double: data = numbers.operator()<double>(8); break;
        case DataType::Complex: data = numbers.operator()<Complex>(4); break;
        case DataType::DComplex: data = numbers.operator()<DComplex>(8); break;
        default: throw SsmError::element_type_unsupported(element);
    }
    return RecordValue(ArrayValue{std::move(shape), std::move(data)});
}

// Parses a string array that carries its axes: axis count, extents, one more word, then each
// string as a length and its bytes, all big-endian. The two strings "ab" and "c" on one axis take
// 4 + 4 + 4 + 6 + 5 = 23 bytes. Bytes left over after the last string are ignored, in contrast to
// bare_strings.
std::pair<std::vector<std::uint32_t>, std::vector<std::string>> decode_string_array_content(
    std::span<const std::uint8_t> bytes) {
    std::uint64_t pos = 0;
    // The error's offset field is a signed 32-bit number, so a position beyond its range is
    // reported as the largest one.
    const auto at = [](std::uint64_t p) { return static_cast<std::int32_t>(std::min<std::uint64_t>(p, INT32_MAX)); };
    // A signed count at the cursor; short or negative: the record is bad.
    const auto count_at = [&]() -> std::int32_t {
        if (bytes.size() - pos < 4) throw SsmError::bad_string_ref(0, at(pos), 0);
        const auto v = load_be<std::int32_t>(bytes.data() + pos);
        if (v < 0) throw SsmError::bad_string_ref(0, at(pos), 0);
        pos += 4;
        return v;
    };
    const std::int32_t ndim = count_at();
    std::vector<std::uint32_t> shape;
    shape.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(ndim), (bytes.size() - pos) / 4));
    std::optional<std::uint64_t> n = ndim == 0 ? 0 : 1;
    for (std::int32_t i = 0; i < ndim; ++i) {
        const auto extent = static_cast<std::uint32_t>(count_at());
        shape.push_back(extent);
        if (n) n = checked_mul<std::uint64_t>(*n, extent);
    }
    if (!n) throw SsmError::bad_string_ref(0, at(pos), 0);
    if (bytes.size() - pos < 4) throw SsmError::bad_string_ref(0, at(pos), 0);
    pos += 4;  // written 1, not needed
    std::vector<std::string> strings;
    // The number of strings is a product of file data; as a string takes at least 4 bytes, the
    // record's size limits the reservation.
    strings.reserve(std::min<std::uint64_t>(*n, (bytes.size() - pos) / 4));
    for (std::uint64_t i = 0; i < *n; ++i) {
        const std::int32_t len = count_at();
        if (bytes.size() - pos < static_cast<std::uint64_t>(len))
            throw SsmError::bad_string_ref(0, at(pos), static_cast<std::uint32_t>(len));
        strings.push_back(lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data() + pos),
                                                      static_cast<std::size_t>(len))));
        pos += static_cast<std::uint64_t>(len);
    }
    // The axes are turned round after the product is formed, giving the same axis order that
    // reversed_shape gives fixed-shape columns.
    std::reverse(shape.begin(), shape.end());
    return {std::move(shape), std::move(strings)};
}

// ---------------------------------------------------------------------------
// Cells

RecordValue read_scalar_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                             const ColumnDesc& desc, std::uint64_t row) {
    if (desc.data_manager_type != "StandardStMan") throw SsmError::no_ssm_data(desc.name, desc.data_manager_type);
    const CellSlice s = file.scalar_cell_raw(blob, column, desc.maxlen, desc.data_type, row);
    // The slice is one byte shared by up to eight rows, so the row's own bit is shifted down
    // before masking.
    if (desc.data_type == DataType::Bool) return RecordValue(((s.bytes[0] >> s.bit) & 1) != 0);
    // Variable-length strings have their length at byte 8 of the cell. Above 8 the first two
    // integers are the bucket and offset of the text; shorter ones go on to decode_scalar, which
    // takes the text from the cell.
    if (desc.data_type == DataType::String && desc.maxlen <= 0) {
        const bool little = !file.big_endian();
        const auto length = load<std::int32_t>(s.bytes.data() + 8, little);
        if (length > 8)
            return RecordValue(file.read_long_string(load<std::int32_t>(s.bytes.data(), little),
                                                     load<std::int32_t>(s.bytes.data() + 4, little),
                                                     static_cast<std::uint32_t>(length)));
    }
    return decode_scalar(s.bytes, desc, file.big_endian());
}

std::uint64_t string_cell_size(std::int32_t max_len) noexcept { return scalar_cell_size(DataType::String, max_len); }

// Appends to `out` instead of making a new string per row, and carries `hint` from call to call so
// that a walk over rows avoids a full index search each time.
bool append_string_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                        std::int32_t max_len, std::uint64_t row, std::size_t& hint, std::string& out) {
    check_column_entries(blob, column);
    const CellSlice s = file.cell_bytes(blob.column_index_map[column], blob.column_offsets[column], row,
                                        string_cell_size(max_len), &hint);
    return append_string_cell_bytes(file, s.bytes, max_len, out);
}

bool append_string_cell_bytes(const StandardStManFile& file, std::span<const std::uint8_t> cell, std::int32_t max_len,
                              std::string& out) {
    const auto* p = cell.data();
    if (max_len > 0) {
        // Fixed-width cells end at their first zero byte.
        const auto* zero = std::find(p, p + cell.size(), std::uint8_t{0});
        return append_lossy_utf8(out, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(zero - p)));
    }
    // Up to 8 bytes lie in the cell itself; longer text in string buckets.
    const bool little = !file.big_endian();
    const auto length = load<std::int32_t>(p + 8, little);
    if (length > 8) {
        // `out` may already hold the text of earlier cells. Its old length is kept so that the
        // ASCII test covers just what this cell added.
        const std::size_t before = out.size();
        out += file.read_long_string(load<std::int32_t>(p, little), load<std::int32_t>(p + 4, little),
                                     static_cast<std::uint32_t>(length));
        return is_ascii(std::string_view(out).substr(before));
    }
    return append_lossy_utf8(out, std::string_view(reinterpret_cast<const char*>(p), length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The order of the cases matters. Inline cells are settled first, then string references with
// their 12 bytes, then unwritten cells, and last the offsets into the array file.
RecordValue read_array_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                            const ColumnDesc& desc, std::uint64_t row) {
    check_column_entries(blob, column);
    const std::uint32_t index_no = blob.column_index_map[column];
    const std::uint32_t col_offset = blob.column_offsets[column];
    const DataType elem = element_type(desc.data_type);
    const bool little = !file.big_endian();

    if (is_direct_array(desc) && file.direct_cells_inline(blob, column, desc)) {
        if (elem == DataType::Bool) {
            const std::uint64_t n = *direct_nelem(desc);
            const CellSlice s = file.cell_bits(index_no, col_offset, row, n);
            return RecordValue(ArrayValue{reversed_shape(*desc.shape), unpacked_bits(s.bytes.data(), s.bit, n)});
        }
        ArrayRegion region = file.array_cell_region(blob, column, desc, row);
        return decode_array_elements(file.big_endian(), elem, std::move(region.shape), region.count, region.bytes);
    }

    // String cells are 12-byte references: their own width, checked before
    // the 8-byte slot of the other indirect cells.
    if (elem == DataType::String) {
        const CellSlice s = file.cell_bytes(index_no, col_offset, row, 12);
        const auto bucket = load<std::int32_t>(s.bytes.data(), little);
        const auto offset = load<std::int32_t>(s.bytes.data() + 4, little);
        const auto length = load<std::int32_t>(s.bytes.data() + 8, little);
        // The signs are tested before the length is cast to unsigned, where a negative one would
        // become a request for billions of bytes.
        if (bucket < 0 || offset < 0 || length < 0)
            throw SsmError::bad_string_ref(bucket, offset, static_cast<std::uint32_t>(length));
        if (length == 0) {
            // A row added without a cell: a column of fixed shape gives it
            // that shape of empty strings, another column no array.
            if (const auto n = direct_nelem(desc))
                return RecordValue(
                    ArrayValue{reversed_shape(*desc.shape), std::vector<std::string>(static_cast<std::size_t>(*n))});
            return RecordValue(ArrayValue{{}, std::vector<std::string>{}});
        }
        const auto bytes = file.string_chain_bytes(bucket, offset, static_cast<std::uint32_t>(length));
        const auto n = direct_nelem(desc);
        // A record that does not begin with the column's shape is tried as bare strings first. If
        // that does not fill it exactly, or if the shape does lead, the form with axes is tried
        // next.
        if (n && !leads_with_shape(bytes, *desc.shape)) {
            if (auto bare = bare_strings(bytes, *n))
                return RecordValue(ArrayValue{reversed_shape(*desc.shape), std::move(*bare)});
        }
        try {
            auto [shape, strings] = decode_string_array_content(bytes);
            return RecordValue(ArrayValue{std::move(shape), std::move(strings)});
        } catch (const SsmError&) {
            // Bare strings whose first lengths happen to spell the shape.
            if (n) {
                if (auto bare = bare_strings(bytes, *n))
                    return RecordValue(ArrayValue{reversed_shape(*desc.shape), std::move(*bare)});
            }
            // When neither form fits, the caller sees the error of the form with axes, because
            // bare_strings gives no reason for its refusal.
            throw;
        }
    }
    const CellSlice ref = file.cell_bytes(index_no, col_offset, row, 8);
    // Eight zero bytes mark a cell that was never written, in either byte order. It reads as an
    // array without axes or elements, and must be caught before array_cell_region, which would
    // take 0 for an offset into the file.
    if (std::all_of(ref.bytes.begin(), ref.bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        auto empty = empty_array_data(elem);
        if (!empty) throw SsmError::element_type_unsupported(elem);
        return RecordValue(ArrayValue{{}, std::move(*empty)});
    }
    ArrayRegion region = file.array_cell_region(blob, column, desc, row);
    return decode_array_elements(file.big_endian(), elem, std::move(region.shape), region.count, region.bytes);
}

RecordValue read_record_cell(const StandardStManFile& file, const StandardStMan& blob, std::size_t column,
                             const ColumnDesc& desc, std::uint64_t row) {
    check_column_entries(blob, column);
    const std::uint32_t index_no = blob.column_index_map[column];
    const std::uint32_t col_offset = blob.column_offsets[column];
    const bool little = !file.big_endian();
    // Chooses the cell width, so it must come before the cell is fetched. Text cells hold the
    // record as JSON in string buckets; the others lead to its binary form in the array file.
    if (file.record_cells_as_text(blob, column)) {
        const CellSlice c = file.cell_bytes(index_no, col_offset, row, 12);
        const auto bucket = load<std::int32_t>(c.bytes.data(), little);
        const auto offset = load<std::int32_t>(c.bytes.data() + 4, little);
        const auto length = load<std::int32_t>(c.bytes.data() + 8, little);
        if (length < 0) throw SsmError::bad_string_ref(bucket, offset, static_cast<std::uint32_t>(length));
        if (length == 0) return RecordValue(TableRecord{});
        return RecordValue(
            parse_json_record(file.read_long_string(bucket, offset, static_cast<std::uint32_t>(length))));
    }
    // The cell points at an array of bytes holding the record; a cell never
    // written points nowhere and reads as the empty record.
    const CellSlice c = file.cell_bytes(index_no, col_offset, row, 8);
    const auto f = load<std::int64_t>(c.bytes.data(), little);
    if (f == 0) return RecordValue(TableRecord{});
    const ArrayRegion region = file.indirect_record(f, DataType::UChar, desc.name);
    // A record is stored as a plain run of bytes, hence exactly one axis. The array file can be
    // dereferenced in the error, since indirect_record throws when there is none.
    if (region.shape.size() != 1) throw SsmError::array_ref_outside(f, file.array_data()->size());
    return RecordValue(decode_record_cell(region.bytes));
}

// ---------------------------------------------------------------------------
// Column properties

std::optional<std::uint64_t> direct_nelem(const ColumnDesc& desc) noexcept {
    // Number of elements in a cell of fixed shape: {4, 2} gives 8. The result is empty when there
    // is no shape, when an extent is out of range or when the count overflows. Callers use a
    // returned value as proof that the shape can be dereferenced and multiplied without further
    // checks.
    if (!desc.shape || desc.shape->empty()) return std::nullopt;
    std::uint64_t n = 1;
    for (const auto extent : *desc.shape) {
        // Extents travel as u32 in cell shapes; larger ones cannot be stored.
        if (extent <= 0 || extent > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        const auto p = checked_mul<std::uint64_t>(n, static_cast<std::uint64_t>(extent));
        if (!p) return std::nullopt;
        n = *p;
    }
    // The cell's bit count must be representable too.
    if (element_type(desc.data_type) != DataType::Bool &&
        !checked_mul<std::uint64_t>(n, 8 * direct_element_size(element_type(desc.data_type))))
        return std::nullopt;
    return n;
}

// Bits of one inline cell, with 0 meaning that the column has no usable fixed shape. Two Doubles
// take 2 * 8 * 8 = 128 bits, while Bool elements take one bit each. direct_nelem has already ruled
// out overflow of the product.
std::uint64_t direct_cell_bits(const ColumnDesc& desc) noexcept {
    const auto n = direct_nelem(desc);
    if (!n) return 0;
    const DataType elem = element_type(desc.data_type);
    if (elem == DataType::Bool) return *n;
    return *n * 8 * direct_element_size(elem);
}

// Either the direct or the fixed-shape option is enough here, but the shape itself must be usable
// too, since bare strings carry no axes from which a reader could recover it.
bool strings_stored_bare(const ColumnDesc& desc) noexcept {
    constexpr std::int32_t direct = 1;
    return desc.kind.is_array() && element_type(desc.data_type) == DataType::String &&
           (desc.option & (direct | column_option_fixed_shape)) != 0 && direct_nelem(desc).has_value();
}

// String columns are left out even with the direct option set, because their cells are references
// to string buckets. A true result promises that direct_nelem has a value, which callers rely on
// when they dereference it.
bool is_direct_array(const ColumnDesc& desc) noexcept {
    return desc.kind.is_array() && element_type(desc.data_type) != DataType::String && (desc.option & 1) != 0 &&
           direct_nelem(desc).has_value();
}

}  // namespace ssm
}  // namespace vornakel
