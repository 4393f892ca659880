/*
 * Reads and writes a column file in which a value is stored only at the rows where it changes. The
 * file is a fixed header area, then equally sized buckets, then an index that maps row intervals
 * to buckets. Opening parses the header and then the index. A read goes from row to interval, then
 * to the column's entry inside the bucket, then to the change row serving that row and the value
 * bytes behind it. IsmCursor keeps the interval it found last, while fill_cells writes whole runs
 * straight to a destination. The encoders build the same layout in memory, so the reading and
 * writing halves must agree on every field and offset.
 */
#include "core/stman/ism.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

namespace vornakel {

// ---------------------------------------------------------------- errors

IsmError IsmError::aips_io(const AipsIoError& inner) { return IsmError(Kind::AipsIo, inner.message()); }

IsmError IsmError::io(const OsError& inner) { return IsmError(Kind::Io, inner.message()); }

IsmError IsmError::file_io(const FileIoError& inner) { return IsmError(Kind::FileIo, inner.message()); }

IsmError IsmError::unexpected_type(std::string_view found, std::string_view expected) {
    return IsmError(Kind::UnexpectedType,
                    fmt::format("unexpected object type {}, expected {}", debug_quote(found), debug_quote(expected)));
}

IsmError IsmError::endian_mismatch(bool file_flag, bool table_flag) {
    return IsmError(Kind::EndianMismatch,
                    fmt::format("data file endian flag {} does not match table flag {}", file_flag, table_flag));
}

// The row is kept as a field as well as in the text, so a caller can use it without parsing the
// message.
IsmError IsmError::row_not_covered(std::uint64_t row) {
    IsmError e(Kind::RowNotCovered, fmt::format("row {} not covered by any bucket", row));
    e.row = row;
    return e;
}

IsmError IsmError::bucket_out_of_range(std::uint64_t bucket, std::uint32_t n_buckets) {
    return IsmError(Kind::BucketOutOfRange, fmt::format("bucket {} is out of range (file has {})", bucket, n_buckets));
}

IsmError IsmError::no_data(std::uint32_t column, std::uint64_t row) {
    return IsmError(Kind::NoData, fmt::format("column {} of the IncrementalStMan has no data for row {}", column, row));
}

// The inner kind is kept beside the message, so the cause can still be told apart after the error
// is wrapped.
IsmError IsmError::ssm(const SsmError& inner) {
    IsmError e(Kind::Ssm, inner.message());
    e.ssm_kind = inner.kind();
    return e;
}

IsmError IsmError::strings_unsupported() {
    return IsmError(Kind::StringsUnsupported, "IncrementalStMan strings are not supported yet");
}

IsmError IsmError::not_scalar(std::string_view column) {
    return IsmError(Kind::NotScalar, fmt::format("column {} is not a scalar IncrementalStMan column", column));
}

IsmError IsmError::corrupt(std::string message) { return IsmError(Kind::Corrupt, std::move(message)); }

IsmError IsmError::encode(std::string message) { return IsmError(Kind::Encode, std::move(message)); }

namespace {

// The low 28 bits of a bucket's word 0 give the position of its column index. The four bits above
// them tell whether change rows are 8 bytes wide.
constexpr std::uint32_t kIndexPosMask = 0x0FFFFFFF;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The product is taken in 64 bits. With buckets of 32768 bytes, bucket 3 starts 98304 bytes after
// the header area. Passing the number of buckets gives the place right after the last one, where
// the index begins.
std::uint64_t bucket_start(std::uint32_t bucket, std::uint32_t bucket_size) {
    return ism_header_area + static_cast<std::uint64_t>(bucket) * bucket_size;
}

// Values are stored as StandardStMan scalar cells; their decoding failures
// keep the StandardStMan error inside the Ssm case.
RecordValue decode_value(std::span<const std::uint8_t> b, const ColumnDesc& desc, bool big_endian) {
    if (desc.data_type == DataType::String) throw IsmError::strings_unsupported();
    try {
        return ssm::decode_scalar(b, desc, big_endian);
    } catch (const SsmError& e) {
        throw IsmError::ssm(e);
    }
}

// Called first by the readers that return a RecordValue, before a cell size is derived from the
// data type. fill_cells and value_run work on bytes of a size given by the caller and do not pass
// through here.
void check_readable(const ColumnDesc& desc) {
    if (desc.kind.is_array()) throw IsmError::not_scalar(desc.name);
    if (desc.data_type == DataType::String) throw IsmError::strings_unsupported();
}

}  // namespace

// ---------------------------------------------------------------- index

std::optional<IsmPlace> IsmIndex::bucket_for(std::uint64_t row) const {
    // rows holds the start of each interval and, at the end, the end of the last one, so it needs
    // one entry more than buckets. With rows {0, 100, 250} and buckets {7, 3}, row 120 stops the
    // search at b = 2, steps back to 1 and gives offset 20 in bucket 3 with length 150.
    if (rows.empty()) return std::nullopt;
    // b = number of interval starts strictly below the row. The bisection
    // keeps rows[b - 1] < row and rows[b] >= row even over unsorted input.
    std::size_t lo = 0, hi = rows.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (rows[mid] < row) lo = mid + 1;
        else hi = mid;
    }
    std::size_t b = lo;
    if (b == rows.size()) return std::nullopt;
    // A row that equals a start already has its own interval, so only a row between two starts
    // steps back. At b = 0 the row lies before the first start and belongs to no interval.
    if (rows[b] != row) {
        if (b == 0) return std::nullopt;
        --b;
    }
    // The last entry of rows is an exclusive end. Row 250 in the example finds b = 2, which has no
    // interval behind it.
    if (b + 1 >= rows.size() || b >= buckets.size()) return std::nullopt;
    // Equal or descending starts give length 0 instead of a wrapped difference. Callers must
    // therefore treat an offset that is not below the length as not covered.
    const std::uint64_t length = rows[b + 1] > rows[b] ? rows[b + 1] - rows[b] : 0;
    return IsmPlace{row - rows[b], buckets[b], length};
}

std::optional<std::size_t> ColumnIndex::entry_for(std::uint64_t offset) const {
    // First entry whose row lies after the offset; the one before it serves.
    std::size_t lo = 0, hi = rows.size();
    // With change rows {0, 5, 9} and offset 7 the search ends at lo = 2, so entry 1 serves. Of
    // equal change rows the last one wins. The result is empty if there are no entries or the
    // first one lies after the offset.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (rows[mid] <= offset) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return std::nullopt;
    return lo - 1;
}

namespace ism {

std::uint32_t cell_size(DataType type) noexcept { return fixed_element_bytes(type); }

IsmIndex read_index_bytes(std::span<const std::uint8_t> file, std::uint32_t bucket_size, std::uint32_t n_buckets,
                          bool big_endian) {
    const std::uint64_t at = bucket_start(n_buckets, bucket_size);
    IsmIndex index;
    try {
        // Checked before the cast to size_t, so the reader is never placed beyond the end of the
        // bytes.
        if (at > file.size()) throw AipsIoError::truncated(4, at, file.size());
        Reader r(file, static_cast<std::size_t>(at), !big_endian);
        const ObjectHeader head = r.read_object(true, "ISMIndex");
        // Versions above 1 store the interval starts in 8 bytes. encode_ism_index writes version 2
        // for exactly that case.
        const std::size_t width = head.version > 1 ? 8 : 4;
        const std::uint32_t nused = r.read_u32();

        const ObjectHeader rows_block = r.read_object_start(false);
        if (rows_block.type_name != "Block") throw IsmError::unexpected_type(rows_block.type_name, "Block");
        const std::uint32_t n_rows = r.read_u32();
        // The count comes from the file, so it is compared with the bytes that are left before
        // memory is reserved for it. Without this a damaged count could ask for gigabytes.
        if (static_cast<std::uint64_t>(n_rows) * width > r.remaining())
            throw AipsIoError::truncated(static_cast<std::uint64_t>(n_rows) * width, r.pos(), r.len());
        index.rows.reserve(n_rows);
        for (std::uint32_t i = 0; i < n_rows; ++i) index.rows.push_back(width == 8 ? r.read_u64() : r.read_u32());

        const ObjectHeader bucket_block = r.read_object_start(false);
        if (bucket_block.type_name != "Block") throw IsmError::unexpected_type(bucket_block.type_name, "Block");
        const std::uint32_t n_bucket_nrs = r.read_u32();
        if (static_cast<std::uint64_t>(n_bucket_nrs) * 4 > r.remaining())
            throw AipsIoError::truncated(static_cast<std::uint64_t>(n_bucket_nrs) * 4, r.pos(), r.len());
        // Only the first nused bucket numbers are in use; the block may hold more of them, and the
        // smaller count also covers a block that is shorter than nused.
        const std::uint32_t keep = std::min(n_bucket_nrs, nused);
        index.buckets.reserve(keep);
        for (std::uint32_t i = 0; i < n_bucket_nrs; ++i) {
            // Numbers past keep are still read, then dropped.
            const std::uint32_t b = r.read_u32();
            if (i < keep) index.buckets.push_back(b);
        }
    } catch (const AipsIoError& e) {
        throw IsmError::aips_io(e);
    }
    return index;
}

}  // namespace ism

// ---------------------------------------------------------------- file

IsmFile IsmFile::open(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian) {
    // The sequence number picks the file inside the table directory, for example table.f3 for 3.
    const auto path = dir / fmt::format("table.f{}", seq);
    Buffer buffer;
    try {
        buffer = Buffer::open(path);
    } catch (const FileIoError& e) {
        throw IsmError::file_io(e);
    } catch (const OsError& e) {
        throw IsmError::io(e);
    }
    return from_buffer(std::move(buffer), big_endian);
}

IsmFile IsmFile::from_buffer(Buffer buffer, bool big_endian) {
    // This view is used for both the header and the index, and all of that must happen before the
    // buffer is moved into the result.
    const auto bytes = buffer.bytes();
    IsmHeader h;
    h.big_endian = big_endian;
    try {
        Reader r(bytes, 0, !big_endian);
        const ObjectHeader head = r.read_object_start(true);
        if (head.type_name != "IncrementalStMan") throw IsmError::unexpected_type(head.type_name, "IncrementalStMan");
        h.version = head.version;
        // From version 5 on the file states its own byte order, of which only bit 0 is looked at.
        // The table's flag has to agree, since the reader was already set up with it. Older files
        // carry no flag, and the caller's word is taken.
        if (h.version > 4) {
            const bool file_flag = (r.read_u8() & 1) != 0;
            if (file_flag != big_endian) throw IsmError::endian_mismatch(file_flag, big_endian);
        }
        h.bucket_size = r.read_u32();
        h.n_buckets = r.read_u32();
        h.pers_cache_size = r.read_u32();
        h.unique_nr = r.read_u32();
        h.n_free_buckets = r.read_u32();
        h.first_free = r.read_i32();
    } catch (const AipsIoError& e) {
        throw IsmError::aips_io(e);
    }
    // A bucket must at least hold its first word.
    if (h.bucket_size < 4)
        throw IsmError::corrupt(fmt::format("IncrementalStMan bucket size {} is too small", h.bucket_size));
    IsmIndex index = ism::read_index_bytes(bytes, h.bucket_size, h.n_buckets, big_endian);
    return IsmFile(std::move(buffer), h, std::move(index));
}

// The start is compared with the file size before the subtraction, which would wrap otherwise. A
// bucket cut short by the end of the file gives the same error as a number that is too large, so
// callers get either a full bucket or an exception.
std::span<const std::uint8_t> IsmFile::bucket_bytes(std::uint32_t bucket) const {
    const auto file = bytes();
    const std::uint64_t start = bucket_start(bucket, header_.bucket_size);
    if (bucket >= header_.n_buckets || start > file.size() || file.size() - start < header_.bucket_size)
        throw IsmError::bucket_out_of_range(bucket, header_.n_buckets);
    return file.subspan(static_cast<std::size_t>(start), header_.bucket_size);
}

namespace {

// The index entry of one column in one bucket, borrowed from the bucket:
// n change rows of `width` bytes, then n value offsets of 4 bytes.
struct ColumnEntry {
    const std::uint8_t* rows = nullptr;
    const std::uint8_t* offsets = nullptr;
    std::uint64_t n = 0;
    // Width of one change row, 4 or 8 bytes. The offsets stay 4 bytes wide in both cases.
    std::uint32_t width = 4;
    bool le = true;

    // Narrow change rows are widened, so the callers compare 64-bit numbers for both widths.
    std::uint64_t row(std::uint64_t k) const noexcept {
        return width == 8 ? load<std::uint64_t>(rows + 8 * k, le) : load<std::uint32_t>(rows + 4 * k, le);
    }
    std::uint32_t offset(std::uint64_t k) const noexcept { return load<std::uint32_t>(offsets + 4 * k, le); }
};

// The index has no table of column positions, so reaching a column means stepping over the entries
// of those before it. A column with 3 change rows of 4 bytes takes 4 + 3 * 8 = 28 bytes, and the
// next column's count follows directly.
ColumnEntry column_entry(std::span<const std::uint8_t> b, bool le, std::uint32_t bucket, std::uint32_t column) {
    // This load has no check of its own. It stays inside the bucket because from_buffer refuses
    // bucket sizes below 4 and bucket_bytes returns full buckets.
    const std::uint32_t word0 = load<std::uint32_t>(b.data(), le);
    const std::uint32_t width = (word0 >> 28) != 0 ? 8 : 4;
    std::uint64_t pos = word0 & kIndexPosMask;
    // pos starts from a number in the file and may already lie past the bucket, so it is compared
    // first; the subtraction cannot wrap after that.
    auto need = [&](std::uint64_t n) {
        if (pos > b.size() || b.size() - pos < n)
            throw IsmError::corrupt(fmt::format(
                "IncrementalStMan bucket {}: the index entry of column {} runs past the end of the bucket", bucket,
                column));
    };
    auto read_u32 = [&] {
        need(4);
        const std::uint32_t v = load<std::uint32_t>(b.data() + pos, le);
        pos += 4;
        return v;
    };
    // Each entry is bounded by the bucket, so skipping ends within
    // bucket_size / 4 steps whatever the column number.
    for (std::uint32_t c = 0; c < column; ++c) {
        const std::uint64_t n = read_u32();
        // n comes from 32 bits and an entry takes at most 12 bytes, so the product cannot overflow
        // 64 bits.
        need(n * (width + 4));
        pos += n * (width + 4);
    }
    const std::uint64_t n = read_u32();
    need(n * (width + 4));
    // need() has covered both arrays, so every k below n can be read through the pointers without
    // another check.
    const std::uint8_t* p = b.data() + pos;
    return ColumnEntry{p, p + n * width, n, width, le};
}

// The entry serving a bucket-relative row, as ColumnIndex::entry_for.
std::optional<std::uint64_t> entry_for(const ColumnEntry& e, std::uint64_t offset) {
    std::uint64_t lo = 0, hi = e.n;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (e.row(mid) <= offset) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return std::nullopt;
    return lo - 1;
}

// The value as it goes to the destination: units reversed or made a Bool
// byte. `Size` is the cell size; 0 stands for any other.
template <std::size_t Size>
void prepare_value(std::uint8_t* v, const std::uint8_t* src, std::uint32_t size, std::uint32_t swap_width,
                   bool as_bool) {
    // A fixed Size makes the copy length a compile-time constant; the size argument counts only
    // when Size is 0.
    const std::uint32_t n = Size ? static_cast<std::uint32_t>(Size) : size;
    std::memcpy(v, src, n);
    if (as_bool) {
        v[0] = v[0] & 1;  // bit 0 alone, as the cell reader takes it
    } else if (swap_width > 1) {
        // The swap works per unit, not per cell. An 8-byte cell with swap_width 4 is reversed as
        // two units of 4 bytes, which keeps their order.
        swap_elements(v, n / swap_width, swap_width);
    }
}

// Numbers of `T` stored back to back, in the other byte order when `Swapped`.
template <class T, bool Swapped>
struct StoredAt {
    const std::uint8_t* p;
    std::uint64_t operator[](std::uint64_t k) const noexcept {
        T v;
        // The arrays sit at any byte position in the bucket, so the number is copied out rather
        // than read through a cast pointer, which would need alignment.
        std::memcpy(&v, p + sizeof(T) * k, sizeof v);
        if constexpr (Swapped) v = byte_swap(v);
        return v;
    }
};

// `m` copies of the value at `src`, `Size` bytes (0: `size` bytes), at `dst`.
template <std::size_t Size>
void put_copies(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t size, std::uint64_t m) {
    if constexpr (Size == 1) {
        std::memset(dst, src[0], m);
    } else if constexpr (Size == 0) {
        for (std::uint64_t j = 0; j < m; ++j) std::memcpy(dst + j * size, src, size);
    } else {
        std::uint8_t v[Size];
        std::memcpy(v, src, Size);
        for (std::uint64_t j = 0; j < m; ++j) std::memcpy(dst + j * Size, v, Size);
    }
}

// Where and how an interval's values go.
struct FillTarget {
    std::uint8_t* dst;  // the place of the first row filled
    // Bytes of one stored cell. The output takes the same number per row unless as_bool is set.
    std::uint32_t size;
    // Width of the units to reverse; 0 and 1 both mean that the bytes go out as stored.
    std::uint32_t swap_width;
    // One byte per row is written, whatever the size of the stored cell.
    bool as_bool;
    std::uint32_t column;     // for errors
    std::uint64_t first_row;  // the interval's first row, for errors
};

// Whether change rows j - 1 and j never go backwards for j in [from, to).
template <class Rows>
bool ascending_between(const Rows& rows, std::uint64_t from, std::uint64_t to) {
    bool ok = true;
    // Entry 0 has no predecessor, so the comparison starts at 1 at the earliest. Equal neighbours
    // pass, and an empty range counts as ascending.
    for (std::uint64_t j = std::max<std::uint64_t>(from, 1); j < to; ++j) ok &= rows[j] >= rows[j - 1];
    return ok;
}

// Walks one interval's entry from entry k and bucket-relative row `off` to
// `stop`, writing each run of rows that share a value. False when the change
// rows go backwards somewhere: the one-pass walk then need not find the
// entries the cell reader finds, and the caller fills the rows again.
template <std::size_t Size, class Row, bool Swapped>
bool fill_interval(const ColumnEntry& e, std::span<const std::uint8_t> bucket, std::uint64_t k, std::uint64_t off,
                   std::uint64_t stop, std::uint64_t length, const FillTarget& to) {
    // Needs k below the number of entries and stop no greater than length. With length 100, change
    // rows {0, 40, 70}, off 50 and stop 80, the walk starts at k = 1, writes 20 rows of entry 1,
    // then 10 rows of entry 2.
    const StoredAt<Row, Swapped> rows{e.rows};
    const StoredAt<std::uint32_t, Swapped> offsets{e.offsets};
    const std::uint64_t n = e.n;
    const std::uint64_t k0 = k;
    const std::uint64_t size = Size ? Size : to.size;
    // The last position at which a whole value still fits. If the bucket is smaller than a value
    // this is 0, and since value positions start at 4 the test below then fails for each of them.
    const std::uint64_t cap = bucket.size() >= size ? bucket.size() - size : 0;
    const bool plain = !to.as_bool && to.swap_width <= 1;
    const std::uint64_t out_size = to.as_bool ? 1 : size;
    std::uint8_t* dst = to.dst;
    // Holds one value after its units are reversed or it is made a Bool byte. Only the Size 0 case
    // can need more than this, and it then uses the vector.
    std::uint8_t v[Size ? Size : 16];
    std::vector<std::uint8_t> wide;  // a transformed value of an unusual size
    std::uint8_t* value = v;
    if (size > sizeof v) {
        wide.resize(size);
        value = wide.data();
    }
    // Rows past a backward step are written all the same (each run stays
    // inside [off, stop)); the caller then writes them again.
    std::uint64_t prev = rows[k];
    bool backwards = false;
    while (off < stop) {
        // The last entry serves up to the end of the interval. As stop never exceeds length, off
        // reaches stop in that step and the loop ends before k is used past the last entry.
        std::uint64_t next = length;
        if (k + 1 < n) {
            const std::uint64_t r = rows[k + 1];
            // Compared with the raw change row, before it is limited to length, so that a step
            // back among rows beyond the interval is seen too.
            backwards |= r < prev;
            prev = r;
            next = std::min(r, length);
        }
        // An entry whose successor starts at or before off serves no row here. This skips the
        // earlier ones of equal change rows and keeps the run length below from wrapping.
        if (next > off) {
            // Stored offsets count from the end of word 0, hence the 4. The sum is made in 64
            // bits, so a huge offset is caught by the test instead of wrapping.
            const std::uint64_t at = 4 + offsets[k];
            if (at > cap) {
                // With change rows out of order this may be the wrong entry, and its bad offset
                // proves nothing. Returning false leaves the decision to the row-by-row reader;
                // only an ordered entry makes the error final.
                if (backwards || !ascending_between(rows, 1, n)) return false;
                throw IsmError::no_data(to.column, to.first_row + off);
            }
            const std::uint8_t* src = bucket.data() + at;
            const std::uint64_t m = std::min(next, stop) - off;
            if (plain && Size != 0 && m == 1) {
                std::memcpy(dst, src, Size);
            } else if (plain) {
                put_copies<Size>(dst, src, size, m);
            } else {
                prepare_value<Size>(value, src, static_cast<std::uint32_t>(size), to.swap_width, to.as_bool);
                // The value is prepared once per run and then repeated, so a long run costs one
                // conversion.
                if (to.as_bool) std::memset(dst, value[0], m);
                else put_copies<Size>(dst, value, size, m);
            }
            dst += m * out_size;
            off += m;
        }
        ++k;
    }
    // The walk compared change rows k0 .. k; the others are compared here.
    return !backwards && ascending_between(rows, 1, k0 + 1) && ascending_between(rows, k + 1, n);
}

// Turns the width of the change rows and the byte order, both known only at run time, into
// template arguments, so the walk does not test them for each entry.
template <std::size_t Size>
bool fill_interval_in(const ColumnEntry& e, bool swapped, std::span<const std::uint8_t> bucket, std::uint64_t k,
                      std::uint64_t off, std::uint64_t stop, std::uint64_t length, const FillTarget& to) {
    if (e.width == 8)
        return swapped ? fill_interval<Size, std::uint64_t, true>(e, bucket, k, off, stop, length, to)
                       : fill_interval<Size, std::uint64_t, false>(e, bucket, k, off, stop, length, to);
    return swapped ? fill_interval<Size, std::uint32_t, true>(e, bucket, k, off, stop, length, to)
                   : fill_interval<Size, std::uint32_t, false>(e, bucket, k, off, stop, length, to);
}

}  // namespace

// Copies the entry out of the bucket in host byte order. The work grows with the number of change
// rows, which is why IsmCursor keeps the result and fill_cells reads the borrowed entry instead.
ColumnIndex IsmFile::column_index(std::uint32_t bucket, std::uint32_t column) const {
    const ColumnEntry e = column_entry(bucket_bytes(bucket), !header_.big_endian, bucket, column);
    ColumnIndex ci;
    ci.rows.reserve(e.n);
    ci.offsets.reserve(e.n);
    for (std::uint64_t i = 0; i < e.n; ++i) ci.rows.push_back(e.row(i));
    for (std::uint64_t i = 0; i < e.n; ++i) ci.offsets.push_back(e.offset(i));
    return ci;
}

// Fills rows start up to but not including end, one index interval at a time. dst needs (end -
// start) times the output size in bytes, where the output size is 1 for as_bool. An exception can
// leave the earlier rows already written.
void IsmFile::fill_cells(std::uint32_t column, std::uint32_t cell_size, std::uint64_t start, std::uint64_t end,
                         std::uint8_t* dst, std::uint32_t swap_width, bool as_bool) const {
    const std::uint32_t out_size = as_bool ? 1 : cell_size;
    if (cell_size == 0) throw IsmError::corrupt("IncrementalStMan cells of no bytes cannot be filled");
    const bool le = !header_.big_endian;
    std::uint64_t row = start;
    while (row < end) {
        const auto place = index_.bucket_for(row);
        if (!place || place->offset >= place->length) throw IsmError::row_not_covered(row);
        const std::uint64_t first = row - place->offset;  // the interval's first row
        // Relative to the interval, like the change rows. For an interval of rows 100 to 249 and a
        // request for 120 to 199, first is 100, off is 20 and stop is 100, so 80 rows are filled.
        // first is never above row, so end - first cannot wrap.
        const std::uint64_t stop = std::min(place->length, end - first);
        const auto bucket = bucket_bytes(place->bucket);
        const ColumnEntry e = column_entry(bucket, le, place->bucket, column);
        const auto k = entry_for(e, place->offset);
        if (!k) throw IsmError::no_data(column, row);
        const FillTarget to{dst + (row - start) * out_size, cell_size, swap_width, as_bool, column, first};
        const std::uint64_t off = place->offset;
        const std::uint64_t len = place->length;
        // Whether the file's byte order differs from the host's. This concerns the change rows and
        // offsets only; the values follow the caller's swap_width.
        const bool swapped = le != host_little_endian;
        bool done = false;
        // The common cell sizes get a walk with a fixed copy length. Any other size takes the
        // general one, marked by Size 0.
        switch (cell_size) {
            case 1: done = fill_interval_in<1>(e, swapped, bucket, *k, off, stop, len, to); break;
            case 2: done = fill_interval_in<2>(e, swapped, bucket, *k, off, stop, len, to); break;
            case 4: done = fill_interval_in<4>(e, swapped, bucket, *k, off, stop, len, to); break;
            case 8: done = fill_interval_in<8>(e, swapped, bucket, *k, off, stop, len, to); break;
            case 16: done = fill_interval_in<16>(e, swapped, bucket, *k, off, stop, len, to); break;
            default: done = fill_interval_in<0>(e, swapped, bucket, *k, off, stop, len, to); break;
        }
        // Starts again at row, so everything the walk wrote for this interval is overwritten.
        if (!done) {
            // Change rows out of order: row by row, as the cell reader finds
            // each row's value.
            IsmCursor cursor(*this, column, cell_size);
            std::vector<std::uint8_t> v(cell_size);
            for (std::uint64_t r = row; r < first + stop; ++r) {
                const IsmRun run = cursor.run(r);
                if (as_bool || swap_width > 1) {
                    prepare_value<0>(v.data(), run.value.data(), cell_size, swap_width, as_bool);
                    std::memcpy(dst + (r - start) * out_size, v.data(), out_size);
                } else {
                    std::memcpy(dst + (r - start) * out_size, run.value.data(), cell_size);
                }
            }
        }
        // stop is greater than the offset of row here, so each turn moves forward and the loop
        // ends at end exactly.
        row = first + stop;
    }
}

// Reading rows in ascending order is cheap: the bucket index is copied once per interval, and
// within it the entry usually stays or moves on by one. Jumps in either direction work as well and
// cost a search.
IsmRun IsmCursor::run(std::uint64_t row) {
    if (!loaded_ || row < start_ || row - start_ >= length_) {
        const auto place = file_->index().bucket_for(row);
        if (!place || place->offset >= place->length) throw IsmError::row_not_covered(row);
        // Loaded into a local first. If this throws, the cursor still holds its old interval
        // together with the index that belongs to it.
        ColumnIndex index = file_->column_index(place->bucket, column_);
        index_ = std::move(index);
        start_ = row - place->offset;
        length_ = place->length;
        bucket_ = place->bucket;
        // Only a first guess; the test below moves it if entry 0 does not serve the row.
        k_ = 0;
        loaded_ = true;
    }
    const std::uint64_t off = row - start_;
    const auto& rows = index_.rows;
    const std::size_t n = rows.size();
    // True if entry k is in force at off: it starts at or before it and the next one, if there is
    // one, starts after it.
    auto serves = [&](std::size_t k) { return k < n && rows[k] <= off && (k + 1 == n || rows[k + 1] > off); };
    if (!serves(k_)) {
        // A forward scan that leaves one run lands in the next, so that entry is tried before
        // bisecting.
        if (serves(k_ + 1)) {
            ++k_;
        } else {
            const auto k = index_.entry_for(off);
            if (!k) throw IsmError::no_data(column_, row);
            k_ = *k;
        }
    }
    // rows[k_] <= off < rows[k_ + 1] holds here, so the run is never empty.
    const std::uint64_t next = k_ + 1 < n ? std::min(rows[k_ + 1], length_) : length_;

    const auto bucket = file_->bucket_bytes(bucket_);
    const std::uint64_t at = 4 + static_cast<std::uint64_t>(index_.offsets[k_]);
    // Also catches offsets damaged in the file, so the returned span lies wholly inside the
    // bucket.
    if (at > bucket.size() || bucket.size() - at < cell_size_) throw IsmError::no_data(column_, row);
    // The run starts at the row asked for, not at the change row, and its end is exclusive. With
    // an interval at 100 of length 150, change rows {0, 40} and row 120, off is 20 and the run
    // covers 120 up to 140.
    return IsmRun{row, start_ + next, bucket.subspan(static_cast<std::size_t>(at), cell_size_)};
}

std::span<const std::uint8_t> IsmFile::value_bytes(std::uint32_t column, std::uint64_t row,
                                                   std::uint32_t cell_size) const {
    return value_run(column, row, cell_size).value;
}

// Each call builds a new cursor and searches the index again. Loops over many rows should hold one
// cursor, as read_cells does.
IsmRun IsmFile::value_run(std::uint32_t column, std::uint64_t row, std::uint32_t cell_size) const {
    IsmCursor cursor(*this, column, cell_size);
    return cursor.run(row);
}

// Finds the value in force at the last row of the last interval, which is the one a row added
// after it continues with. A missing or unfitting value gives an empty result, but a bucket number
// out of range or a damaged column index still throws.
std::optional<std::span<const std::uint8_t>> IsmFile::added_row_value(std::uint32_t column,
                                                                      std::uint32_t cell_size) const {
    const auto& rows = index_.rows;
    const auto& buckets = index_.buckets;
    // The end of the last interval is needed as well as its start, so rows must be longer than
    // buckets.
    if (buckets.empty() || rows.size() <= buckets.size() || cell_size == 0) return std::nullopt;
    const std::size_t last = buckets.size() - 1;
    if (rows[last + 1] < rows[last]) return std::nullopt;
    const std::uint64_t length = rows[last + 1] - rows[last];
    const std::span<const std::uint8_t> b = bucket_bytes(buckets[last]);
    const ColumnEntry e = column_entry(b, !header_.big_endian, buckets[last], column);
    // A last interval without rows is looked up at offset 0. encode_empty_ism_file writes such an
    // interval, and its values can be reached here although no row is covered.
    const auto k = entry_for(e, length == 0 ? 0 : length - 1);
    if (!k) return std::nullopt;
    const std::uint64_t at = std::uint64_t{4} + e.offset(*k);
    if (at > b.size() || b.size() - at < cell_size) return std::nullopt;
    return b.subspan(static_cast<std::size_t>(at), cell_size);
}

std::optional<RecordValue> IsmFile::added_row_cell(std::uint32_t column, const ColumnDesc& desc) const {
    check_readable(desc);
    const auto bytes = added_row_value(column, ism::cell_size(desc.data_type));
    if (!bytes) return std::nullopt;
    return decode_value(*bytes, desc, header_.big_endian);
}

RecordValue IsmFile::read_cell(std::uint32_t column, const ColumnDesc& desc, std::uint64_t row) const {
    check_readable(desc);
    return decode_value(value_bytes(column, row, ism::cell_size(desc.data_type)), desc, header_.big_endian);
}

std::vector<RecordValue> IsmFile::read_cells(std::uint32_t column, const ColumnDesc& desc, std::uint64_t start,
                                             std::uint64_t count) const {
    check_readable(desc);
    // A sum that overflows becomes the largest row number instead of wrapping to a small one. The
    // loop then throws at the first row the index does not cover.
    const std::uint64_t end = checked_add(start, count).value_or(std::numeric_limits<std::uint64_t>::max());
    std::vector<RecordValue> out;
    // The caller's count is not trusted for memory: reserve no more than the
    // index covers.
    const std::uint64_t covered = index_.rows.empty() ? 0 : index_.rows.back();
    // With 250 rows covered, start 200 and a count of a million, room for 50 values is reserved. A
    // start at or past the end reserves nothing.
    out.reserve(static_cast<std::size_t>(std::min(count, covered > start ? covered - start : 0)));
    IsmCursor cursor(*this, column, ism::cell_size(desc.data_type));
    for (std::uint64_t r = start; r < end;) {
        const IsmRun run = cursor.run(r);
        // Decoded once per run and copied for each of its rows.
        const RecordValue value = decode_value(run.value, desc, header_.big_endian);
        const std::uint64_t upto = std::min(run.end, end);
        for (; r < upto; ++r) out.push_back(value);
    }
    return out;
}

// ---------------------------------------------------------------- encoders

namespace ism {

// Describes columns by cell size alone. With cells of one byte or more, such columns pass
// check_column_data only for zero rows.
std::vector<WriteIsmColumn> empty_write_columns(std::span<const std::uint32_t> cell_sizes) {
    std::vector<WriteIsmColumn> out;
    out.reserve(cell_sizes.size());
    for (auto s : cell_sizes) out.push_back(WriteIsmColumn{{}, s});
    return out;
}

// The fields go out in the order in which from_buffer reads them, including the byte order flag
// that exists only above version 4. A change to one side needs the same change to the other.
std::vector<std::uint8_t> encode_ism_header(const IsmHeader& h) {
    Writer w(!h.big_endian);
    w.put_magic();
    w.put_object_start("IncrementalStMan", h.version);
    if (h.version > 4) w.put_u8(h.big_endian ? 1 : 0);
    w.put_u32(h.bucket_size);
    w.put_u32(h.n_buckets);
    w.put_u32(h.pers_cache_size);
    w.put_u32(h.unique_nr);
    w.put_u32(h.n_free_buckets);
    w.put_i32(h.first_free);
    w.put_object_end();
    return w.take();
}

namespace {

void check_column_data(std::size_t i, const WriteIsmColumn& col, std::uint64_t nrows) {
    // The product is checked, so a huge row count cannot wrap to a size that happens to match.
    // After this test every row below nrows can be addressed in the data without further checks.
    const auto want = checked_mul<std::uint64_t>(nrows, col.cell_size);
    if (!want || *want != col.data.size())
        throw IsmError::encode(fmt::format("IncrementalStMan column {} holds {} bytes of data, not {} rows of {} bytes",
                                           i, col.data.size(), nrows, col.cell_size));
}

// Rows at which a column's bytes differ from the row before (row 0 always).
std::vector<std::uint32_t> change_rows(const WriteIsmColumn& col, std::uint64_t nrows) {
    // Rows holding A, A, B, A give {0, 2, 3}: going back to an earlier value is a new change.
    // Bytes are compared, not numbers, so a floating-point 0.0 followed by -0.0 counts as a
    // change.
    std::vector<std::uint32_t> out;
    if (nrows == 0) return out;
    out.push_back(0);
    const std::size_t cs = col.cell_size;
    // Cells of no bytes never differ; data.size() bounds the loop otherwise.
    if (cs == 0) return out;
    const std::uint8_t* d = col.data.data();
    for (std::uint64_t r = 1; r < nrows; ++r) {
        if (std::memcmp(d + r * cs, d + (r - 1) * cs, cs) == 0) continue;
        // Tested only when a change is recorded, since unchanged rows leave no row number in the
        // bucket.
        if (r > kU32Max)
            throw IsmError::encode(
                fmt::format("IncrementalStMan bucket row {} does not fit a 32-bit row number", r));
        out.push_back(static_cast<std::uint32_t>(r));
    }
    return out;
}

}  // namespace

// Builds word 0, then the values, then one index entry per column, padded with zeros to
// bucket_size. Contents that do not fit give an empty result, while data of the wrong length
// throws. A column of 4-byte cells A, A, B needs 4 bytes for word 0, 8 for two values and 4 + 2 *
// 8 = 20 for its index, 32 in all.
std::optional<std::vector<std::uint8_t>> encode_ism_bucket(bool big_endian, std::uint32_t bucket_size,
                                                           std::uint64_t nrows,
                                                           std::span<const WriteIsmColumn> columns) {
    const bool le = !big_endian;
    std::vector<std::vector<std::uint32_t>> changes;
    changes.reserve(columns.size());
    std::uint64_t data_len = 0;
    std::uint64_t index_len = 0;
    // All columns are checked before the next loop, which may return early and would otherwise
    // hide a wrong length in a later column.
    for (std::size_t i = 0; i < columns.size(); ++i) check_column_data(i, columns[i], nrows);
    for (const auto& col : columns) {
        changes.push_back(change_rows(col, nrows));
        // Both sums stay far below 2^64: each term is bounded by bytes in memory.
        data_len += changes.back().size() * static_cast<std::uint64_t>(col.cell_size);
        index_len += 4 + 8 * static_cast<std::uint64_t>(changes.back().size());
        if (4 + data_len + index_len > bucket_size) return std::nullopt;
    }
    if (4 + data_len + index_len > bucket_size) return std::nullopt;  // no columns: word 0 alone
    // A larger position would reach the top four bits of word 0, which column_entry takes as the
    // sign of 8-byte change rows. This encoder writes them in 4 bytes, so those bits must stay
    // clear.
    if (4 + data_len > kIndexPosMask)
        throw IsmError::encode(fmt::format(
            "IncrementalStMan bucket data of {} bytes does not fit the 28-bit index position", data_len));

    std::vector<std::uint8_t> out(bucket_size, 0);
    std::vector<std::vector<std::uint32_t>> offsets(columns.size());
    // For each column, the position of its next change that has not been written yet.
    std::vector<std::size_t> next(columns.size(), 0);
    std::size_t pos = 4;
    // Values in row order; within one row in column order.
    for (;;) {
        // The largest 64-bit number means that no column has a change left. Change rows fit 32
        // bits, so none can be mistaken for it.
        std::uint64_t row = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (next[c] < changes[c].size()) row = std::min<std::uint64_t>(row, changes[c][next[c]]);
        if (row == std::numeric_limits<std::uint64_t>::max()) break;
        // With changes {0, 2} for column 0 and {0, 1} for column 1, the order is both values of
        // row 0, then column 1 at row 1, then column 0 at row 2.
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (next[c] >= changes[c].size() || changes[c][next[c]] != row) continue;
            const std::size_t cs = columns[c].cell_size;
            // Counted from the end of word 0, since the readers add the 4 back.
            offsets[c].push_back(static_cast<std::uint32_t>(pos - 4));
            // Cells of no bytes may come with a null data pointer, which memcpy must not be given
            // even for a length of 0.
            if (cs != 0) std::memcpy(out.data() + pos, columns[c].data.data() + row * cs, cs);
            pos += cs;
            ++next[c];
        }
    }
    // pos now stands right after the last value, where the column entries begin, so word 0 can
    // only be filled in here.
    store<std::uint32_t>(out.data(), static_cast<std::uint32_t>(pos), le);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        store<std::uint32_t>(out.data() + pos, static_cast<std::uint32_t>(changes[c].size()), le);
        pos += 4;
        for (auto r : changes[c]) {
            store<std::uint32_t>(out.data() + pos, r, le);
            pos += 4;
        }
        for (auto o : offsets[c]) {
            store<std::uint32_t>(out.data() + pos, o, le);
            pos += 4;
        }
    }
    return out;
}

// Callers pass one row number more than buckets: the interval starts followed by the end of the
// last interval, which bucket_for needs to work out its length.
std::vector<std::uint8_t> encode_ism_index(bool big_endian, std::span<const std::uint64_t> rows,
                                           std::span<const std::uint32_t> buckets) {
    if (rows.size() > kU32Max || buckets.size() > kU32Max)
        throw IsmError::encode(fmt::format("IncrementalStMan index of {} interval starts and {} buckets is too large",
                                           rows.size(), buckets.size()));
    // Any start of 2^32 or more needs 64-bit rows; for ascending starts that
    // is the last one.
    const bool wide = std::any_of(rows.begin(), rows.end(), [](std::uint64_t r) { return r > kU32Max; });
    const std::uint64_t size = 64 + rows.size() * (wide ? 8 : 4) + buckets.size() * 4;
    if (size > kU32Max)
        throw IsmError::encode(fmt::format("IncrementalStMan index of {} interval starts is too large", rows.size()));
    Writer w(!big_endian);
    w.put_magic();
    // The version is what tells read_index_bytes the width of the starts, so it must follow the
    // same condition as the loop below.
    w.put_object_start("ISMIndex", wide ? 2 : 1);
    // The bucket count appears twice, here as the number in use and again as the length of the
    // second block. The reader keeps the smaller of the two.
    w.put_u32(static_cast<std::uint32_t>(buckets.size()));
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(rows.size()));
    for (auto r : rows) {
        if (wide) w.put_u64(r);
        else w.put_u32(static_cast<std::uint32_t>(r));
    }
    w.put_object_end();
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(buckets.size()));
    for (auto b : buckets) w.put_u32(b);
    w.put_object_end();
    w.put_object_end();
    return w.take();
}

// Assumes the worst case, in which every column changes in every row, so that many rows always
// fit. For cells of 4 and 8 bytes in a bucket of 1024, fixed is 12 and per_row is 28, which gives
// 1012 / 28 = 36 rows.
std::uint64_t rows_per_bucket(std::uint32_t bucket_size, std::span<const std::uint32_t> cell_sizes) {
    const std::uint64_t c = cell_sizes.size();
    std::uint64_t s = 0;
    for (auto v : cell_sizes) s += v;
    const std::uint64_t fixed = 4 + 4 * c;   // word 0 and one count per column
    const std::uint64_t per_row = s + 8 * c;  // values, change rows and offsets
    // This test also keeps the subtraction below from wrapping.
    if (fixed + per_row > bucket_size)
        throw IsmError::encode(
            fmt::format("IncrementalStMan columns need {} bytes for a single row, more than a bucket of {} bytes holds",
                        fixed + per_row, bucket_size));
    // Without columns per_row is 0, and the inner max prevents a division by zero. The outer one
    // keeps the result at 1 or more, because encode_ism_file divides by it.
    return std::max<std::uint64_t>(1, (bucket_size - fixed) / std::max<std::uint64_t>(1, per_row));
}

// Splits the rows into buckets of equal row count and numbers them in file order. The count comes
// from the worst case, so columns that seldom change leave much of each bucket as zero padding.
std::vector<std::uint8_t> encode_ism_file(bool big_endian, std::uint32_t bucket_size, std::uint64_t nrows,
                                          std::span<const WriteIsmColumn> columns) {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        check_column_data(i, columns[i], nrows);
        sizes.push_back(columns[i].cell_size);
    }
    const std::uint64_t per_bucket = rows_per_bucket(bucket_size, sizes);
    // Rounds up without adding to nrows, which could overflow. 100 rows at 36 per bucket give 2 +
    // 1 = 3 buckets.
    const std::uint64_t n_buckets = nrows / per_bucket + (nrows % per_bucket != 0 ? 1 : 0);
    if (n_buckets > kU32Max)
        throw IsmError::encode(fmt::format("IncrementalStMan file of {} rows needs {} buckets, more than 32 bits count",
                                           nrows, n_buckets));
    // Both steps are checked before anything is allocated, so the casts to size_t below lose
    // nothing.
    const auto body = checked_mul<std::uint64_t>(n_buckets, bucket_size);
    const auto total = body ? checked_add<std::uint64_t>(*body, ism_header_area) : std::nullopt;
    if (!total || *total > std::numeric_limits<std::size_t>::max() / 2)
        throw IsmError::encode(fmt::format("IncrementalStMan file of {} buckets of {} bytes is too large", n_buckets,
                                           bucket_size));

    IsmHeader h;
    h.bucket_size = bucket_size;
    h.n_buckets = static_cast<std::uint32_t>(n_buckets);
    h.big_endian = big_endian;
    const auto header = encode_ism_header(h);

    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> bucket_nrs;
    starts.reserve(n_buckets + 1);
    bucket_nrs.reserve(n_buckets);

    std::vector<std::uint8_t> out;
    // The index takes at most 12 bytes per bucket, 8 for a start and 4 for a number, on top of its
    // fixed parts.
    out.reserve(static_cast<std::size_t>(*total) + 64 + 12 * n_buckets);
    // The header area has its full length however short the header is, because bucket_start counts
    // from its end.
    out.resize(ism_header_area, 0);
    std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), ism_header_area));

    std::vector<WriteIsmColumn> part(columns.size());
    for (std::uint64_t b = 0; b < n_buckets; ++b) {
        const std::uint64_t first = b * per_bucket;
        // The last bucket takes what is left: 100 rows at 36 per bucket give 36, 36 and 28.
        const std::uint64_t n = std::min(per_bucket, nrows - first);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::size_t cs = columns[c].cell_size;
            // Each bucket sees only its own slice, so its first row always stores a value, even
            // one equal to the row before. Any bucket can therefore be read without its
            // predecessor.
            part[c] = WriteIsmColumn{columns[c].data.subspan(static_cast<std::size_t>(first * cs),
                                                             static_cast<std::size_t>(n * cs)),
                                     columns[c].cell_size};
        }
        const auto bucket = encode_ism_bucket(big_endian, bucket_size, n, part);
        // rows_per_bucket leaves room for every value of every row.
        if (!bucket)
            throw IsmError::encode(fmt::format("IncrementalStMan bucket {} of {} rows overflowed {} bytes", b, n,
                                               bucket_size));
        out.insert(out.end(), bucket->begin(), bucket->end());
        starts.push_back(first);
        bucket_nrs.push_back(static_cast<std::uint32_t>(b));
    }
    // Closes the last interval. For 100 rows at 36 per bucket, starts becomes {0, 36, 72, 100}
    // beside buckets {0, 1, 2}; for no rows it is {0} with no bucket.
    starts.push_back(nrows);
    const auto index = encode_ism_index(big_endian, starts, bucket_nrs);
    out.insert(out.end(), index.begin(), index.end());
    return out;
}

// Makes a file that covers no rows but still carries one value per column, each given as the data
// of a single row. encode_ism_file with no rows writes no bucket and so has no place for them.
std::vector<std::uint8_t> encode_empty_ism_file(bool big_endian, std::uint32_t bucket_size,
                                                std::span<const WriteIsmColumn> first_values) {
    for (std::size_t i = 0; i < first_values.size(); ++i) check_column_data(i, first_values[i], 1);
    // One row's values, stored at row 0 of bucket 0.
    const auto bucket = encode_ism_bucket(big_endian, bucket_size, 1, first_values);
    if (!bucket)
        throw IsmError::encode(fmt::format("IncrementalStMan bucket of {} bytes cannot hold one value of each of {} columns",
                                           bucket_size, first_values.size()));
    IsmHeader h;
    h.bucket_size = bucket_size;
    h.n_buckets = 1;
    h.pers_cache_size = 1;
    h.big_endian = big_endian;
    const auto header = encode_ism_header(h);
    // Start and end are equal, so bucket_for finds no row in the interval and reads fail as not
    // covered. added_row_value looks at the last bucket directly and does find the values.
    const std::uint64_t starts[] = {0, 0};
    const std::uint32_t buckets[] = {0};
    const auto index = encode_ism_index(big_endian, starts, buckets);
    // Laid out in one vector of its final size: growing it by inserts
    // makes g++ 12 warn of a copy out of bounds that never happens.
    std::vector<std::uint8_t> out(ism_header_area + bucket->size() + index.size(), 0);
    std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), ism_header_area));
    std::copy(bucket->begin(), bucket->end(), out.begin() + ism_header_area);
    // The vector has exactly the size of the three parts, so placing the index at the tail puts it
    // right after the bucket, where read_index_bytes expects it.
    std::copy(index.begin(), index.end(), out.end() - static_cast<std::ptrdiff_t>(index.size()));
    return out;
}

}  // namespace ism

}  // namespace vornakel
