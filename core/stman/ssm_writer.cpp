/*
 * Builds a new little-endian StandardStMan file and, for Indirect and record cells, its array
 * file. build_ssm_data classifies the columns, gives each a block in a bucket of 32 rows and
 * builds the index before any cell is encoded, because string buckets are numbered after the index
 * buckets. If every column comes as bytes that can be produced on demand, streamed_ssm_data
 * returns callbacks that fill the buckets later; otherwise encode_ssm_column builds whole columns,
 * which are then cut into buckets. Both ways share ssm_file_header and write_index_buckets. The
 * file runs header area, data, index, then string buckets.
 */
#include "core/stman/ssm_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/writer_support.hpp"
#include "core/storage/json.hpp"

namespace vornakel {

using namespace writer_support;

namespace {

constexpr std::uint64_t ssm_header_area = 512;
// A multiple of 8, so that a column's rows in a full bucket end on a byte boundary for any cell
// width: 32 rows of w bits are 4 * w bytes. The slicing by bucket in build_ssm_data depends on it.
constexpr std::uint64_t ssm_rows_per_bucket = 32;
constexpr std::uint64_t string_bucket_header = 16;

// Appends a 12-byte reference to a value in the string buckets. The casts lose nothing because the
// numbers are held below 2^31 beforehand: put_in_buckets limits the length, StringBuckets the
// bucket number, and build_ssm_data the bucket size and with it the offset.
void put_string_ref(std::vector<std::uint8_t>& out, std::uint32_t bucket, std::uint32_t offset, std::uint64_t length) {
    const std::size_t at = out.size();
    out.resize(at + 12);
    store_le<std::int32_t>(out.data() + at, static_cast<std::int32_t>(bucket));
    store_le<std::int32_t>(out.data() + at + 4, static_cast<std::int32_t>(offset));
    store_le<std::int32_t>(out.data() + at + 8, static_cast<std::int32_t>(length));
}

// Sets bit k, lowest bit of a byte first; `bits` must already reach that far. k = 10 sets bit 2 of
// byte 1.
void set_bit(std::vector<std::uint8_t>& bits, std::uint64_t k) {
    bits[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(1u << (k % 8));
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------- StandardStMan

enum class SsmCell {
    Bit,           // scalar Bool: one packed bit
    Scalar,        // fixed-width scalar (numbers, fixed-length and inline strings)
    String,        // variable-length String: inline up to 8 bytes, else string buckets
    Record,        // 8-byte offset of the record's bytes in the array file
    StringArray,   // string-array record in string buckets
    DirectBits,    // Direct Bool array: n packed bits
    Direct,        // Direct array of another type: its elements
    Indirect,      // 8-byte offset into the array file
};

// One column on its way into the file. Its cells come from `rows` when that is set, else from
// `values`; classify derives the layout from `cd`, and build_ssm_data assigns the offset. `bytes`
// holds the column's cells for the whole table with no bucket boundaries in it, and stays empty on
// the streamed way.
struct SsmColumn {
    const ColumnDesc* cd = nullptr;
    const std::vector<RecordValue>* values = nullptr;
    const CellRows* rows = nullptr;  // the cells as bytes instead of `values`
    SsmCell kind = SsmCell::Scalar;
    std::uint64_t bits = 0;      // w: bits of one cell
    std::uint64_t elements = 0;  // Direct and fixed-shape String columns: elements of one cell (else 0)
    std::uint32_t offset = 0;    // in a data bucket
    std::vector<std::uint8_t> bytes;
};

// A String of maxlen 10 takes 80 bits; without a maximum length it takes the 96 bits of a 12-byte
// reference.
std::uint64_t ssm_scalar_bits(const ColumnDesc& cd) {
    if (cd.data_type == DataType::String) return cd.maxlen >= 1 ? 8 * static_cast<std::uint64_t>(cd.maxlen) : 96;
    return fixed_element_bits(cd.data_type);
}

// Derives kind, cell width and element count from the description. The order of the tests counts:
// records and arrays go first, so the Bool and String tests at the end see scalars alone.
void classify(SsmColumn& c) {
    const ColumnDesc& cd = *c.cd;
    if (cd.kind.is_record()) {
        c.kind = SsmCell::Record;
        c.bits = 64;
    } else if (cd.kind.is_array()) {
        const DataType elem = cd.data_type;
        if (elem == DataType::String) {
            c.kind = SsmCell::StringArray;
            c.bits = 96;
            // A count other than 0 also marks the column as bare: encode_ssm_column then demands
            // that many strings and leaves out the axis words.
            if (ssm::strings_stored_bare(cd)) c.elements = *ssm::direct_nelem(cd);
        } else if (ssm::is_direct_array(cd)) {
            // direct_nelem has checked that the cell's bit count fits.
            c.elements = *ssm::direct_nelem(cd);
            c.kind = elem == DataType::Bool ? SsmCell::DirectBits : SsmCell::Direct;
            c.bits = ssm::direct_cell_bits(cd);
        } else {
            c.kind = SsmCell::Indirect;
            c.bits = 64;
        }
    } else if (cd.data_type == DataType::Bool) {
        c.kind = SsmCell::Bit;
        c.bits = 1;
    } else if (cd.data_type == DataType::String && cd.maxlen < 1) {
        c.kind = SsmCell::String;
        c.bits = 96;
    } else {
        c.kind = SsmCell::Scalar;
        c.bits = ssm_scalar_bits(cd);
    }
}

const ArrayValue& expect_array(const TableDesc& desc, const ColumnDesc& cd, const RecordValue& v) {
    const ArrayValue* a = v.if_<ArrayValue>();
    if (!a) fail(fmt::format("{}: expected an array value for an array column", where(desc, cd)));
    check_array_shape(desc, cd, *a);
    return *a;
}

// Puts bytes into the string buckets and appends the cell's reference.
void put_in_buckets(StringBuckets& strings, std::vector<std::uint8_t>& cell_bytes, std::span<const std::uint8_t> bytes,
                    const TableDesc& desc, const ColumnDesc& cd) {
    // Tested before put, so a refused value leaves no bytes in the buckets.
    if (bytes.size() > i32_max)
        fail(fmt::format("{}: a value of {} bytes exceeds the 31-bit length of a string reference", where(desc, cd),
                         bytes.size()));
    const auto [bucket, offset] = strings.put(bytes);
    put_string_ref(cell_bytes, bucket, offset, bytes.size());
}

// What an array record of an Indirect column's fixed shape holds before its
// elements.
std::vector<std::uint8_t> array_record_header(const ColumnDesc& cd) {
    ArrayValue shape_only;
    // Reversed here because encode_array_record reverses once more, so the extents go out in the
    // order cd.shape has them: {4, 3} gives the words 2, 4, 3. With no elements the result is the
    // header alone, 12 bytes in this case. cd.shape must be set.
    shape_only.shape.assign(cd.shape->rbegin(), cd.shape->rend());
    shape_only.data = std::vector<std::uint8_t>{};
    return ssm::encode_array_record(false, cd.data_type, shape_only);
}

// Bytes of one array record of an Indirect column whose cells come as bytes
// (Bool elements a bit each).
std::uint64_t array_record_bytes(const ColumnDesc& cd, std::uint64_t header) {
    // Ten Bools arrive as 10 bytes and pack into 2; with the 8-byte header of one axis the record
    // has 10 bytes.
    const std::uint64_t cell = cell_row_bytes(cd);
    return add(header, cd.data_type == DataType::Bool ? ceil_div(cell, 8) : cell, "an array record");
}

// The cells of a column handed over as bytes, stored as encode_ssm_column
// stores the same values: a chunk of rows at a time for the kinds that
// repack them, in one piece for those stored as they come.
void encode_ssm_rows(SsmColumn& c, std::uint64_t row_count, const TableDesc& desc,
                     std::vector<std::uint8_t>& array_file) {
    const ColumnDesc& cd = *c.cd;
    const std::uint64_t cell = cell_row_bytes(cd);
    const std::uint64_t total_bits = mul(row_count, c.bits, "column data");
    c.bytes.clear();
    // These cells already have their stored form, so they are filled straight into the column. The
    // width test comes first because fill writes by the width of the cells, while the buffer is
    // sized by the layout.
    if (c.kind == SsmCell::Scalar || c.kind == SsmCell::Direct) {
        if (c.bits != mul(cell, 8, "a cell"))
            fail(fmt::format("{}: cells of {} bytes for a layout of {} bits", where(desc, cd), cell, c.bits));
        c.bytes.resize(memory_size(total_bits / 8, "column data"));
        if (row_count > 0) c.rows->fill(0, row_count, c.bytes.data());
        return;
    }
    if (c.kind != SsmCell::Bit && c.kind != SsmCell::DirectBits && c.kind != SsmCell::Indirect)
        fail(fmt::format("{}: cells as bytes for a column stored otherwise", where(desc, cd)));

    // About 1 MiB of cells at a time, but at least one row: cells of 3000 bytes come 349 at a
    // time, and a cell of 2 MiB comes alone. The inner max keeps an empty cell from dividing by
    // zero.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / std::max<std::uint64_t>(cell, 1));
    std::vector<std::uint8_t> staging(memory_size(mul(std::min(chunk, std::max<std::uint64_t>(row_count, 1)), cell, "a chunk"), "a chunk"));
    std::vector<std::uint8_t> header;
    std::uint64_t record = 0;
    if (c.kind == SsmCell::Indirect) {
        header = array_record_header(cd);
        record = array_record_bytes(cd, header.size());
        c.bytes.resize(memory_size(mul(row_count, 8, "column data"), "column data"));
        // Every cell has a record of one size: they follow each other.
        array_file.resize(memory_size(add(array_file.size(), mul(row_count, record, "the array file"), "the array file"),
                                      "the array file"),
                          0);
    } else {
        c.bytes.assign(memory_size(ceil_div(total_bits, 8), "column data"), 0);
    }
    // array_file has already grown by this column's records, so taking them off gives where they
    // begin. After the 16 header bytes, 100 records of 20 bytes make a size of 2016 and a start of
    // 16.
    const std::uint64_t records = array_file.size() - (c.kind == SsmCell::Indirect ? row_count * record : 0);
    for (std::uint64_t first = 0; first < row_count; first += chunk) {
        const std::uint64_t n = std::min(chunk, row_count - first);
        c.rows->fill(first, n, staging.data());
        if (c.kind == SsmCell::Bit) {
            pack_bools(staging.data(), n, c.bytes.data(), first);
        } else if (c.kind == SsmCell::DirectBits) {
            // The last argument is the bit where the chunk starts, since a chunk need not end on a
            // byte boundary. With 3 Bools a cell, the second chunk starts at row 349525, which is
            // bit 1048575, the top bit of byte 131071.
            pack_bools(staging.data(), n * c.elements, c.bytes.data(), first * c.elements);
        } else {
            for (std::uint64_t j = 0; j < n; ++j) {
                const std::uint64_t offset = records + (first + j) * record;
                store_le<std::int64_t>(c.bytes.data() + (first + j) * 8, static_cast<std::int64_t>(offset));
                std::uint8_t* at = array_file.data() + offset;
                std::memcpy(at, header.data(), header.size());
                const std::uint8_t* cell_bytes = staging.data() + j * cell;
                // A record starts its bits afresh at bit 0, unlike a Direct Bool column, whose
                // cells run on without gaps.
                if (cd.data_type == DataType::Bool) pack_bools(cell_bytes, cell, at + header.size(), 0);
                else std::memcpy(at + header.size(), cell_bytes, static_cast<std::size_t>(cell));
            }
        }
    }
}

// Encodes the column row by row into c.bytes, which must end up with exactly c.bits per row. Long
// strings, string arrays and the bodies of arrays and records go to `strings` or `array_file` as
// they are met, so row order decides their place there, and the cell keeps a reference.
void encode_ssm_column(SsmColumn& c, std::uint64_t row_count, const TableDesc& desc, StringBuckets& strings,
                       std::vector<std::uint8_t>& array_file) {
    if (c.rows) return encode_ssm_rows(c, row_count, desc, array_file);
    const ColumnDesc& cd = *c.cd;
    const bool bit_packed = c.kind == SsmCell::Bit || c.kind == SsmCell::DirectBits;
    const std::uint64_t total_bits = mul(row_count, c.bits, "column data");
    c.bytes.clear();
    // Bit cells are set in place, so the zeros must be there first; the other kinds append.
    if (bit_packed) c.bytes.assign(memory_size(ceil_div(total_bits, 8), "column data"), 0);
    else c.bytes.reserve(memory_size(total_bits / 8, "column data"));

    for (std::uint64_t r = 0; r < row_count; ++r) {
        const RecordValue& v = (*c.values)[static_cast<std::size_t>(r)];
        try {
            switch (c.kind) {
                case SsmCell::Bit: {
                    bool bit = false;
                    if (const auto* b = v.if_<bool>()) bit = *b;
                    else bit = ssm::encode_scalar_cell(false, cd.maxlen, cd.data_type, v)[0] != 0;
                    if (bit) set_bit(c.bytes, r);
                    break;
                }
                case SsmCell::Scalar: append_scalar(c.bytes, cd, v); break;
                case SsmCell::String: {
                    const std::string* s = v.if_<std::string>();
                    if (s && s->size() > 8) put_in_buckets(strings, c.bytes, text_bytes(*s), desc, cd);
                    else append_scalar(c.bytes, cd, v);
                    break;
                }
                case SsmCell::Record: {
                    const TableRecord* rec = v.if_<TableRecord>();
                    if (!rec)
                        fail(fmt::format("{}: expected a record cell, got {}", where(desc, cd), debug_value(v)));
                    // Even an empty record is stored: a zero offset is a cell
                    // never written, which not every reader takes for {}.
                    const auto record = ssm::encode_record_column_cell(false, *rec);
                    std::uint8_t ref[8];
                    // Read before the append, when the size is still the record's start. It is at
                    // least 16, as build_ssm_data puts the header there first, so it cannot be
                    // taken for the zero of a cell never written.
                    store_le<std::int64_t>(ref, static_cast<std::int64_t>(array_file.size()));
                    array_file.insert(array_file.end(), record.begin(), record.end());
                    c.bytes.insert(c.bytes.end(), ref, ref + 8);
                    break;
                }
                case SsmCell::StringArray: {
                    const ArrayValue& a = expect_array(desc, cd, v);
                    if (a.shape.empty()) {
                        // An undefined cell: twelve zero bytes and nothing in the string buckets.
                        c.bytes.insert(c.bytes.end(), 12, 0);
                        break;
                    }
                    // Strings stored without their shape read back in the
                    // column's shape: any other count cannot be stored so.
                    if (c.elements != 0 && a.size() != c.elements)
                        fail(fmt::format("{}: a fixed-shape cell needs {} elements, got {}", where(desc, cd),
                                         c.elements, a.size()));
                    put_in_buckets(strings, c.bytes, ssm::encode_string_array_record(a, c.elements != 0), desc, cd);
                    break;
                }
                case SsmCell::DirectBits:
                case SsmCell::Direct: {
                    const ArrayValue& a = expect_array(desc, cd, v);
                    if (a.size() != c.elements)
                        fail(fmt::format("{}: a Direct (fixed-shape) cell needs {} elements, got {}",
                                         where(desc, cd), c.elements, a.size()));
                    // std::get below relies on this check: neither handler at the end would catch
                    // its std::bad_variant_access.
                    check_element_type(desc, cd, a);
                    if (c.kind == SsmCell::DirectBits) {
                        const auto& bools = std::get<std::vector<bool>>(a.data);
                        // Cells follow each other without padding: with 5 elements, row 3 starts
                        // at bit 15, the top bit of byte 1.
                        const std::uint64_t first = r * c.elements;  // below total_bits
                        bits_from_vector(bools, 0, bools.size(), c.bytes.data(), first);
                    } else {
                        const auto data = ssm::encode_array_data(false, a.data);
                        c.bytes.insert(c.bytes.end(), data.begin(), data.end());
                    }
                    break;
                }
                case SsmCell::Indirect: {
                    const ArrayValue& a = expect_array(desc, cd, v);
                    if (a.shape.empty()) {
                        // An undefined cell has no record: offset 0.
                        c.bytes.insert(c.bytes.end(), 8, 0);
                        break;
                    }
                    check_element_type(desc, cd, a);
                    const auto record = ssm::encode_array_record(false, cd.data_type, a);
                    const std::uint64_t offset = array_file.size();
                    array_file.insert(array_file.end(), record.begin(), record.end());
                    std::uint8_t ref[8];
                    store_le<std::int64_t>(ref, static_cast<std::int64_t>(offset));
                    c.bytes.insert(c.bytes.end(), ref, ref + 8);
                    break;
                }
            }
        } catch (const TableCreateError&) {
            // Passes unchanged, while any other Error goes through fail_encode, which gets the
            // column it arose in.
            throw;
        } catch (const Error& e) {
            fail_encode(desc, cd, e);
        }
    }
    // Each cell contributed exactly its width, so every bucket's rows are covered.
    if (!bit_packed && c.bytes.size() != total_bits / 8)
        fail(fmt::format("{}: encoded {} bytes for {} rows of {} bits", where(desc, cd), c.bytes.size(), row_count,
                         c.bits));
}


// The header area of a new little-endian file of n_buckets buckets: data
// buckets, then index buckets, then string buckets when there are any.
std::vector<std::uint8_t> ssm_file_header(std::uint64_t bucket_size, std::uint64_t n_buckets, std::uint64_t n_data,
                                          std::uint64_t n_index, bool strings, std::uint64_t index_length) {
    SsmHeader h;
    h.version = 3;
    h.bucket_size = static_cast<std::uint32_t>(bucket_size);
    h.n_buckets = static_cast<std::uint32_t>(n_buckets);
    h.pers_cache_size = 0;
    h.free_buckets_nr = 0;
    h.first_free_bucket = -1;
    h.nr_idx_buckets = static_cast<std::uint32_t>(n_index);
    h.first_idx_bucket = n_index == 0 ? -1 : static_cast<std::int32_t>(n_data);
    // A single index bucket is entered past its 8 bytes of link words, where write_index_buckets
    // puts the stream. A chain of several has 0 here.
    h.idx_bucket_offset = n_index <= 1 ? 8 : 0;
    // The string buckets are the last in the file, so the newest one has the highest number.
    h.last_string_bucket = strings ? static_cast<std::int32_t>(n_buckets - 1) : -1;
    h.index_length = static_cast<std::uint32_t>(index_length);
    h.nr_indices = 1;
    h.big_endian = false;
    return ssm::encode_ssm_header(h);
}

// The index buckets after n_data data buckets, at `at` (zeros, as many
// buckets as the stream needs): the stream in chunks, linked through their
// next words.
void write_index_buckets(std::uint8_t* at, std::uint64_t bucket_size, std::uint64_t n_data,
                         std::span<const std::uint8_t> index) {
    const std::uint64_t chunk = bucket_size - 8;
    const std::uint64_t n_index = ceil_div(index.size(), chunk);
    for (std::uint64_t k = 0; k < n_index; ++k) {
        std::uint8_t* bucket = at + k * bucket_size;
        store_le<std::int32_t>(bucket, -1);
        // Big-endian even in a little-endian file. With 10 data and 3 index buckets, the next
        // words are 11, 12 and an end mark with all bits set.
        store_be<std::uint32_t>(bucket + 4, k + 1 < n_index ? static_cast<std::uint32_t>(n_data + k + 1) : 0xFFFFFFFFu);
        const std::uint64_t from = k * chunk;
        const std::uint64_t n = std::min<std::uint64_t>(chunk, index.size() - from);
        std::memcpy(bucket + 8, index.data() + from, static_cast<std::size_t>(n));
    }
}

// The data of a data manager whose every column comes as bytes stored as
// they come: the same file build_ssm_data lays out from values, with the
// data buckets made on demand. Each column's part of a bucket holds its
// rows' cells one after another (Bools a bit each from the part's first
// bit), so a run of buckets takes one fill of each column.
SsmData streamed_ssm_data(std::uint64_t row_count, std::string_view dm_name, const TableDesc& desc,
                          std::vector<SsmColumn> cols, std::uint64_t bucket_size, std::uint64_t n_data,
                          const std::vector<std::uint8_t>& index) {
    const std::uint64_t n_index = ceil_div(index.size(), bucket_size - 8);
    const std::uint64_t n_buckets = n_data + n_index;
    if (n_buckets > i32_max)
        fail(fmt::format("StandardStMan {}: {} buckets exceed the 31-bit bucket numbers", dm_name, n_buckets));
    // A column's part of a bucket; for array records also where its
    // records lie in the array file: one after another, `record` bytes each
    // (header, then the elements, Bools a bit each), from `base` on.
    struct Part {
        // Must still be valid when the callbacks run, since they call fill on it after this
        // function has returned.
        const CellRows* rows;
        std::uint64_t cell, bits, elements, offset;
        bool packed;
        bool bools = false;
        std::uint64_t base = 0, record = 0;
        std::vector<std::uint8_t> header;
    };
    std::vector<Part> parts;
    // The running end of the records, moved on by each Indirect column. With 100 rows and records
    // of 20 and 36 bytes, the bases are 16 and 2016 and the end is 5616.
    std::uint64_t records_end = 16;  // the array file's header comes first
    for (const SsmColumn& c : cols) {
        const ColumnDesc& cd = *c.cd;
        const std::uint64_t cell = cell_row_bytes(cd);
        const bool packed = c.kind == SsmCell::Bit || c.kind == SsmCell::DirectBits;
        if (c.kind == SsmCell::Indirect) {
            Part p{c.rows, cell, c.bits, 0, c.offset, false};
            p.bools = cd.data_type == DataType::Bool;
            p.header = array_record_header(cd);
            p.record = array_record_bytes(cd, p.header.size());
            p.base = records_end;
            records_end = add(records_end, mul(row_count, p.record, "the array file"), "the array file");
            parts.push_back(std::move(p));
            continue;
        }
        if (!packed && c.bits != mul(cell, 8, "a cell"))
            fail(fmt::format("{}: cells of {} bytes for a layout of {} bits", where(desc, cd), cell, c.bits));
        if (packed && c.bits != (c.kind == SsmCell::Bit ? 1 : c.elements))
            fail(fmt::format("{}: cells of {} bits for a layout of {} bits", where(desc, cd), cell, c.bits));
        parts.push_back(Part{c.rows, cell, c.bits, c.kind == SsmCell::Bit ? 1 : c.elements, c.offset, packed});
    }
    // References and the file's length are stored as signed 64-bit numbers.
    if (records_end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(fmt::format("StandardStMan {}: an array file of {} bytes", dm_name, records_end));
    // A record is at least as long as its header, so a size of 0 marks the parts that lie wholly
    // in the buckets.
    const bool indirect = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.record != 0; });
    // Both callbacks hold this one table, read-only, and keep it alive after this function
    // returns.
    auto shared_parts = std::make_shared<const std::vector<Part>>(std::move(parts));

    SsmData out;
    const auto header = ssm_file_header(bucket_size, n_buckets, n_data, n_index, false, index.size());
    out.file.assign(ssm_header_area, 0);
    std::memcpy(out.file.data(), header.data(), std::min<std::size_t>(header.size(), ssm_header_area));
    out.tail.assign(memory_size(mul(n_index, bucket_size, "the index buckets"), "the index buckets"), 0);
    write_index_buckets(out.tail.data(), bucket_size, n_data, index);
    out.groups = n_data;
    out.group_bytes = bucket_size;
    // Fills n whole buckets from bucket `first` on, where `buckets` points at the first of them.
    // Bytes that belong to no row or column are not touched, so they keep what the buffer held.
    out.produce = [parts = shared_parts, row_count, bucket_size](std::uint64_t first, std::uint64_t n,
                                                                 std::uint8_t* buckets) {
        const std::uint64_t begin = std::min(row_count, first * ssm_rows_per_bucket);
        const std::uint64_t end = std::min(row_count, (first + n) * ssm_rows_per_bucket);
        if (end <= begin) return;
        std::vector<std::uint8_t> staging;
        for (const Part& p : *parts) {
            if (p.record != 0) {
                // The references to the records.
                for (std::uint64_t r = begin; r < end; ++r) {
                    // Row 40 in a run from bucket 1, with the part at offset 64: bucket 0 of the
                    // run, slot 8, so byte 64 + 64 = 128.
                    std::uint8_t* at = buckets + (r / ssm_rows_per_bucket - first) * bucket_size + p.offset +
                                       (r % ssm_rows_per_bucket) * 8;
                    store_le<std::int64_t>(at, static_cast<std::int64_t>(p.base + r * p.record));
                }
                continue;
            }
            staging.resize(static_cast<std::size_t>((end - begin) * p.cell));
            p.rows->fill(begin, end - begin, staging.data());
            // `begin` is a multiple of 32 here, so a step covers one bucket; the count falls short
            // of 32 only in the table's last one.
            for (std::uint64_t r = begin; r < end; r += ssm_rows_per_bucket) {
                const std::uint64_t k = std::min(ssm_rows_per_bucket, end - r);
                std::uint8_t* at = buckets + (r / ssm_rows_per_bucket - first) * bucket_size + p.offset;
                const std::uint8_t* src = staging.data() + (r - begin) * p.cell;
                if (p.packed) pack_bools(src, k * p.elements, at, 0);
                else std::memcpy(at, src, static_cast<std::size_t>(k * p.cell));
            }
        }
    };
    if (indirect) {
        // The array file's header: a zero word, the length of the whole file at byte 4, and zeros
        // up to byte 16. The length can be written now since the record sizes are known.
        out.array_file.emplace(16, 0);
        store_le<std::uint32_t>(out.array_file->data(), 0);
        store_le<std::int64_t>(out.array_file->data() + 4, static_cast<std::int64_t>(records_end));
        out.array_records = records_end - 16;
        // Bytes first .. first + n - 1 of the records, counted from the
        // first record.
        out.array_produce = [parts = shared_parts, row_count](std::uint64_t first, std::uint64_t n,
                                                              std::uint8_t* bytes) {
            // Positions in the array file. The range may cut records at both ends and span several
            // columns.
            const std::uint64_t lo = 16 + first, hi = lo + n;
            std::vector<std::uint8_t> staging, record;
            for (const Part& p : *parts) {
                if (p.record == 0) continue;
                const std::uint64_t end = p.base + row_count * p.record;
                if (hi <= p.base || lo >= end) continue;
                // The first row touched, rounded down, and the one past the last, rounded up. With
                // base 16, records of 20 bytes, first = 30 and n = 25, lo is 46 and hi 71: r0 = 30
                // / 20 = 1 and r1 = (55 + 19) / 20 = 3, so rows 1 and 2.
                const std::uint64_t r0 = (std::max(lo, p.base) - p.base) / p.record;
                const std::uint64_t r1 = (std::min(hi, end) - p.base + p.record - 1) / p.record;
                staging.resize(static_cast<std::size_t>((r1 - r0) * p.cell));
                p.rows->fill(r0, r1 - r0, staging.data());
                record.assign(static_cast<std::size_t>(p.record), 0);
                std::memcpy(record.data(), p.header.data(), p.header.size());
                for (std::uint64_t r = r0; r < r1; ++r) {
                    const std::uint8_t* cell = staging.data() + (r - r0) * p.cell;
                    std::uint8_t* body = record.data() + p.header.size();
                    if (p.bools) {
                        // Clears what the row before left in the reused buffer.
                        std::memset(body, 0, static_cast<std::size_t>(p.record - p.header.size()));
                        pack_bools(cell, p.cell, body, 0);
                    } else {
                        std::memcpy(body, cell, static_cast<std::size_t>(p.cell));
                    }
                    const std::uint64_t at = p.base + r * p.record;
                    // Copies only the overlap. In the example above row 1 lies at 36 to 55 and
                    // gives its last 10 bytes, row 2 lies at 56 to 75 and gives its first 15,
                    // together the 25 asked for.
                    const std::uint64_t from = std::max(at, lo), to = std::min(at + p.record, hi);
                    std::memcpy(bytes + (from - lo), record.data() + (from - at), static_cast<std::size_t>(to - from));
                }
            }
        };
    }
    out.blob.name = std::string(dm_name);
    for (const auto& c : cols) out.blob.column_offsets.push_back(c.offset);
    out.blob.column_index_map.assign(cols.size(), 0);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- StringBuckets

StringBuckets::StringBuckets(std::uint64_t bucket_size, std::uint32_t first_bucket)
    : bucket_size_(bucket_size), data_room_(bucket_size - string_bucket_header), first_bucket_(first_bucket) {}

// Opens an empty bucket: no bytes used, the whole data area free, no next bucket. used_ describes
// the last bucket alone, so it starts again at 0.
void StringBuckets::new_bucket() {
    if (first_bucket_ + static_cast<std::uint64_t>(buckets_.size()) > i32_max)
        fail("the string buckets exceed the 31-bit bucket numbers of a StandardStMan file");
    std::vector<std::uint8_t> b(memory_size(bucket_size_, "a string bucket"), 0);
    store_be<std::uint32_t>(b.data() + 8, static_cast<std::uint32_t>(data_room_));
    store_be<std::int32_t>(b.data() + 12, -1);
    buckets_.push_back(std::move(b));
    used_ = 0;
}

// Stores the bytes from the current position on and returns the bucket number and data offset
// where they start. With 368 bytes of room a bucket, 500 bytes put first take 368 in one bucket
// and 132 in the next, and the answer is first_bucket_ and 0.
std::pair<std::uint32_t, std::uint32_t> StringBuckets::put(std::span<const std::uint8_t> bytes) {
    if (buckets_.empty()) new_bucket();
    std::uint64_t room = data_room_ - used_;
    // A short remainder is not worth splitting a string over.
    if (room < 50 && room < bytes.size()) {
        new_bucket();
        room = data_room_;
    }
    const std::pair<std::uint32_t, std::uint32_t> at{
        static_cast<std::uint32_t>(first_bucket_ + buckets_.size() - 1), static_cast<std::uint32_t>(used_)};
    std::size_t done = 0;
    while (true) {
        std::vector<std::uint8_t>& b = buckets_.back();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size() - done));
        // An empty span may have a null pointer, which memcpy must not be given.
        if (n > 0) std::memcpy(b.data() + string_bucket_header + used_, bytes.data() + done, n);
        done += n;
        used_ += n;
        store_be<std::uint32_t>(b.data() + 4, static_cast<std::uint32_t>(used_));
        store_be<std::uint32_t>(b.data() + 8, static_cast<std::uint32_t>(data_room_ - used_));
        if (done == bytes.size()) break;
        new_bucket();
        const std::size_t k = buckets_.size();
        // Links the filled bucket to the new one. With first_bucket_ 20 and two buckets, bucket 20
        // gets 21 as its next.
        store_be<std::uint32_t>(buckets_[k - 2].data() + 12, static_cast<std::uint32_t>(first_bucket_ + k - 1));
        room = data_room_;
    }
    return at;
}

// ---------------------------------------------------------------- writers

SsmData build_ssm_data(std::uint64_t row_count, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection,
                       std::span<const CellRows* const> rows) {
    const auto selected = select_columns(row_count, desc, values, selection, rows);
    if (selected.size() > u32_max) fail("a StandardStMan of more than 2^32 columns");

    // Bucket layout: 32 rows per bucket, column i a block of 4 w_i bytes.
    std::vector<SsmColumn> cols(selected.size());
    std::uint64_t bucket_size = 0;
    bool indirect = false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        cols[i].cd = selected[i].cd;
        cols[i].values = selected[i].values;
        cols[i].rows = selected[i].rows;
        classify(cols[i]);
        indirect = indirect || cols[i].kind == SsmCell::Indirect || cols[i].kind == SsmCell::Record;
        // Stops before the offset cast could cut the number; the test after the loop then fails.
        if (bucket_size > i32_max) break;  // refused below
        cols[i].offset = static_cast<std::uint32_t>(bucket_size);
        // A block takes 32 rows of w bits, that is 4 * w bytes: after a first column of 64-bit
        // cells the next offset is 256, and a Bool column adds 4 more.
        bucket_size = add(bucket_size, mul(cols[i].bits, 4, "a column block"), "the bucket size");
    }
    // A single Bool column would give 4 bytes, less than the 8 link bytes of an index bucket, and
    // bucket_size - 8 below would wrap around.
    bucket_size = std::max<std::uint64_t>(bucket_size, 64);
    // Offsets and lengths inside a bucket are stored as 32-bit (string
    // references as signed) numbers.
    if (bucket_size > i32_max)
        fail(fmt::format("StandardStMan {}: a bucket of 32 rows needs {} bytes, more than the 31-bit bucket size",
                         dm_name, bucket_size));

    const std::uint64_t n_data = ceil_div(row_count, ssm_rows_per_bucket);
    if (n_data > i32_max) fail(fmt::format("StandardStMan {}: {} rows need more than 2^31 buckets", dm_name, row_count));
    // Depends on the row and column counts alone, so the number of index buckets, and with it the
    // first string bucket, is known before any string is stored.
    const auto index = ssm::build_index_stream(row_count, static_cast<std::uint32_t>(ssm_rows_per_bucket),
                                               static_cast<std::uint32_t>(cols.size()));
    const std::uint64_t chunk = bucket_size - 8;
    const std::uint64_t n_index = ceil_div(index.size(), chunk);
    const std::uint64_t first_string = n_data + n_index;
    if (first_string > i32_max || index.size() > u32_max)
        fail(fmt::format("StandardStMan {}: {} rows need more than 2^31 buckets", dm_name, row_count));

    // Tells whether a column's buckets can be made on demand, from cells of known size. An
    // Indirect column needs a fixed, non-empty shape, since a record's place is computed from its
    // row number. String, Record and StringArray cells fall to the default.
    const auto streams = [](const SsmColumn& c) {
        if (!c.rows) return false;
        const std::uint64_t cell = cell_row_bytes(*c.cd);
        switch (c.kind) {
            case SsmCell::Scalar:
            case SsmCell::Direct: return cell != 0 && c.bits == cell * 8;
            case SsmCell::Bit: return cell == 1 && c.bits == 1;
            case SsmCell::DirectBits: return cell != 0 && c.bits == cell && c.elements == cell;
            case SsmCell::Indirect: return cell != 0 && c.bits == 64 && c.cd->shape && !c.cd->shape->empty();
            default: return false;
        }
    };
    // all_of holds for no columns too, so the first test keeps a table without columns on the way
    // below.
    if (!cols.empty() && std::all_of(cols.begin(), cols.end(), streams))
        return streamed_ssm_data(row_count, dm_name, desc, std::move(cols), bucket_size, n_data, index);

    StringBuckets strings(bucket_size, static_cast<std::uint32_t>(first_string));
    std::vector<std::uint8_t> array_file;
    if (indirect) {
        // The records of every column given as bytes, in one allocation:
        // growing the file column by column would copy (and, fresh, touch)
        // its pages once more for each.
        std::uint64_t records = 16;
        for (const auto& c : cols)
            if (c.rows && c.kind == SsmCell::Indirect)
                records = add(records, mul(row_count, array_record_bytes(*c.cd, array_record_header(*c.cd).size()),
                                           "the array file"),
                              "the array file");
        reserve_large(array_file, memory_size(records, "the array file"));
        // Comes after the reserve so as to use that allocation. The 16 bytes also make sure that
        // no record has offset 0.
        array_file.assign(16, 0);
    }
    for (auto& c : cols) encode_ssm_column(c, row_count, desc, strings, array_file);
    auto string_buckets = strings.take();

    // Known only now that the strings are stored, so the header is made after the columns.
    const std::uint64_t n_buckets = first_string + string_buckets.size();
    if (n_buckets > i32_max)
        fail(fmt::format("StandardStMan {}: {} buckets exceed the 31-bit bucket numbers", dm_name, n_buckets));

    const auto header = ssm_file_header(bucket_size, n_buckets, n_data, n_index, !string_buckets.empty(), index.size());

    SsmData out;
    const std::uint64_t file_size = add(ssm_header_area, mul(n_buckets, bucket_size, "the data file"), "the data file");
    out.file.assign(memory_size(file_size, "a StandardStMan file"), 0);
    std::memcpy(out.file.data(), header.data(), std::min<std::size_t>(header.size(), ssm_header_area));

    // Data buckets: each column's part of rows 32d .. e - 1 at its offset.
    for (std::uint64_t d = 0; d < n_data; ++d) {
        const std::uint64_t e = std::min(row_count, (d + 1) * ssm_rows_per_bucket);
        std::uint8_t* bucket = out.file.data() + ssm_header_area + d * bucket_size;
        for (const auto& c : cols) {
            // 32 * d rows of c.bits bits, in bytes. With 70 rows of single bits, bucket 2 starts
            // at byte 8 and ends at ceil(70 / 8) = 9, one byte for its 6 rows.
            const std::uint64_t from = 4 * d * c.bits;
            const bool bit_packed = c.kind == SsmCell::Bit || c.kind == SsmCell::DirectBits;
            const std::uint64_t to = bit_packed ? ceil_div(e * c.bits, 8) : e * c.bits / 8;
            if (to > from) std::memcpy(bucket + c.offset, c.bytes.data() + from, static_cast<std::size_t>(to - from));
        }
    }
    write_index_buckets(out.file.data() + ssm_header_area + n_data * bucket_size, bucket_size, n_data, index);
    for (std::size_t k = 0; k < string_buckets.size(); ++k)
        std::memcpy(out.file.data() + ssm_header_area + (first_string + k) * bucket_size, string_buckets[k].data(),
                    static_cast<std::size_t>(bucket_size));

    if (indirect) {
        store_le<std::uint32_t>(array_file.data(), 0);
        // Can be written only once every column has added its records.
        store_le<std::int64_t>(array_file.data() + 4, static_cast<std::int64_t>(array_file.size()));
        out.array_file = std::move(array_file);
    }
    out.blob.name = std::string(dm_name);
    for (const auto& c : cols) out.blob.column_offsets.push_back(c.offset);
    out.blob.column_index_map.assign(cols.size(), 0);
    return out;
}

}  // namespace vornakel
