/*
 * Turns in-memory column values into the file images of three kinds of data manager:
 * StandardStMan, IncrementalStMan and the two tiled ones. Each builder first pairs the selected
 * columns with their value lists, then encodes the cells and hands the result back as byte
 * vectors. The StandardStMan path fixes its bucket layout first, since string references hold
 * absolute bucket numbers, then encodes column by column into string buckets and an array file
 * shared by the columns, and last slices the encoded columns into data buckets. The tiled path
 * checks all cells against one shape before it lays out tiles and header. Input that does not fit
 * a format ends in a TableCreateError.
 */
#include "core/table/writers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/storage/json.hpp"

namespace vornakel::table {

namespace {

// Bucket k starts at byte 512 + k * bucket_size, so bucket numbers do not count this area.
constexpr std::uint64_t ssm_header_area = 512;
// 32 cells of w bits take exactly 4 w bytes, so even a column of single bits starts each bucket on
// a byte boundary. The slicing in build_ssm_data relies on that.
constexpr std::uint64_t ssm_rows_per_bucket = 32;
// Four 32-bit words: the first stays zero, then come the bytes used, the bytes free and the number
// of the bucket that continues the string, or -1.
constexpr std::uint64_t string_bucket_header = 16;
constexpr std::uint64_t ism_bucket_size = 32768;
// Bucket numbers, offsets and lengths go into signed 32-bit fields, so this is the limit tested
// before the narrowing casts.
constexpr std::uint64_t i32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Being noreturn lets callers use a checked pointer or optional right after the test without an
// else branch.
[[noreturn]] void fail(std::string text) { throw TableCreateError::io(std::move(text)); }

// Rounds up without forming a + b - 1, which could overflow. 33 rows at 32 per bucket give 1 + 1 =
// 2, and 0 gives 0; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Size arithmetic of the layouts; an overflow is refused, never wrapped.
std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::string_view what) {
    const auto r = checked_mul(a, b);
    if (!r) fail(fmt::format("{} exceeds 64-bit sizes", what));
    return *r;
}
std::uint64_t add(std::uint64_t a, std::uint64_t b, std::string_view what) {
    const auto r = checked_add(a, b);
    if (!r) fail(fmt::format("{} exceeds 64-bit sizes", what));
    return *r;
}
// A byte count that must be held in memory at once; bit positions in it
// still fit 64 bits.
std::size_t memory_size(std::uint64_t n, std::string_view what) {
    if (n > std::numeric_limits<std::size_t>::max() / 16) fail(fmt::format("{} of {} bytes is too large", what, n));
    return static_cast<std::size_t>(n);
}

std::string where(const TableDesc& desc, const ColumnDesc& cd) { return fmt::format("{}.{}", desc.name, cd.name); }

// Rewraps an error of the lower encoders so that it names the table and column, which those
// encoders are not told.
[[noreturn]] void fail_encode(const TableDesc& desc, const ColumnDesc& cd, const Error& e) {
    fail(fmt::format("encode {}: {}", where(desc, cd), e.message()));
}

// The selected columns with their value lists; positions and lengths are
// checked here so that nothing below indexes past them.
struct Selected {
    // Both pointers refer to the caller's description and value lists, which must outlive the
    // selection.
    const ColumnDesc* cd;
    const std::vector<RecordValue>* values;
};

// The result follows the order of the selection, not that of the table description; the column
// offsets of build_ssm_data follow this order too.
std::vector<Selected> select_columns(std::uint64_t row_count, const TableDesc& desc,
                                     std::span<const std::vector<RecordValue>> values,
                                     std::span<const std::size_t> selection) {
    std::vector<Selected> out;
    out.reserve(selection.size());
    for (const std::size_t pos : selection) {
        // The description and the value lists are separate inputs and may differ in length, so the
        // position is tested against both.
        if (pos >= desc.columns.size() || pos >= values.size())
            fail(fmt::format("column position {} lies outside the {} columns and {} value lists", pos,
                             desc.columns.size(), values.size()));
        const ColumnDesc& cd = desc.columns[pos];
        // The encoders index each list by row number up to row_count, so a shorter list must not
        // get through.
        if (values[pos].size() != row_count)
            throw TableCreateError::row_count_mismatch(values[pos].size(), row_count, cd.name);
        out.push_back(Selected{&cd, &values[pos]});
    }
    return out;
}

// Element type of an element list (Char columns hold UChar elements).
DataType elements_type(const ArrayData& data) noexcept { return element_type(array_data_type(data)); }

// A Char column compares with UChar; other columns need the same element type on both sides.
bool element_fits_column(DataType column_element, const ArrayData& data) noexcept {
    const DataType held = elements_type(data);
    if (column_element == DataType::Char) return held == DataType::UChar;
    return held == column_element;
}

// An array value whose extents and element count disagree would be laid out
// as a record or tile run that no reader can take apart again. No axes and
// no elements is the undefined cell.
void check_array_shape(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a) {
    // Multiplies the extents: axes 2 and 3 need 6 elements, and an extent of 0 needs none.
    std::uint64_t n = 1;
    for (const auto e : a.shape) {
        const auto m = checked_mul<std::uint64_t>(n, e);
        if (!m) fail(fmt::format("{}: array extents overflow 64 bits", where(desc, cd)));
        n = *m;
    }
    // The product over no axes would be 1, yet a value without axes may hold no element.
    if (a.shape.empty()) n = 0;
    if (n != a.size())
        fail(fmt::format("{}: array value of {} axes with {} elements holds {} elements", where(desc, cd),
                         a.shape.size(), n, a.size()));
}

// Values of another element type would be encoded at their own width and read
// back as garbage; they are refused instead.
void check_element_type(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a) {
    // An empty list passes whatever its element type, as it has no elements to encode.
    if (a.size() == 0 || element_fits_column(cd.data_type, a.data)) return;
    fail(fmt::format("{}: array of {} elements in a column of {} elements", where(desc, cd),
                     data_type_name(elements_type(a.data)), data_type_name(cd.data_type)));
}

// Appends one scalar cell. Values of the column's own kind take the direct
// road; everything else goes through the cell encoder and its conversions.
void append_scalar(std::vector<std::uint8_t>& out, const ColumnDesc& cd, const RecordValue& v) {
    // Appends x as sizeof x little-endian bytes. The position is kept as an index because resize
    // may move the buffer.
    const auto put = [&](auto x) {
        const std::size_t at = out.size();
        out.resize(at + sizeof x);
        store_le(out.data() + at, x);
    };
    // A value whose type does not match its case leaves the switch instead of failing, so an Int
    // value in a Double column still reaches the encoder below. Types without a case, such as
    // String, go there as well.
    switch (cd.data_type) {
        case DataType::UChar:
            if (const auto* x = v.if_<std::uint8_t>()) return put(*x);
            break;
        case DataType::Short:
            if (const auto* x = v.if_<std::int16_t>()) return put(*x);
            break;
        case DataType::UShort:
            if (const auto* x = v.if_<std::uint16_t>()) return put(*x);
            break;
        case DataType::Int:
            if (const auto* x = v.if_<std::int32_t>()) return put(*x);
            break;
        case DataType::UInt:
            if (const auto* x = v.if_<std::uint32_t>()) return put(*x);
            break;
        case DataType::Int64:
            if (const auto* x = v.if_<std::int64_t>()) return put(*x);
            break;
        case DataType::Float:
            if (const auto* x = v.if_<float>()) return put(*x);
            break;
        case DataType::Double:
            if (const auto* x = v.if_<double>()) return put(*x);
            break;
        case DataType::Complex:
            // The two halves are stored one after the other, real part first, which gives the cell
            // its full width.
            if (const auto* x = v.if_<Complex>()) {
                put(x->real());
                return put(x->imag());
            }
            break;
        case DataType::DComplex:
            if (const auto* x = v.if_<DComplex>()) {
                put(x->real());
                return put(x->imag());
            }
            break;
        default: break;
    }
    const auto cell = ssm::encode_scalar_cell(false, cd.maxlen, cd.data_type, v);
    out.insert(out.end(), cell.begin(), cell.end());
}

// Writes the 12 bytes, or 96 bits, that classify reserves for a reference: bucket, offset and
// length as signed little-endian words. The casts lose nothing because put_in_buckets, new_bucket
// and the bucket size check in build_ssm_data keep all three within 31 bits.
void put_string_ref(std::vector<std::uint8_t>& out, std::uint32_t bucket, std::uint32_t offset, std::uint64_t length) {
    const std::size_t at = out.size();
    out.resize(at + 12);
    store_le<std::int32_t>(out.data() + at, static_cast<std::int32_t>(bucket));
    store_le<std::int32_t>(out.data() + at + 4, static_cast<std::int32_t>(offset));
    store_le<std::int32_t>(out.data() + at + 8, static_cast<std::int32_t>(length));
}

// Numbers bits from the lowest of each byte: k = 10 sets bit 2 of byte 1. It can only turn bits
// on, so the buffer must be zeroed and long enough beforehand.
void set_bit(std::vector<std::uint8_t>& bits, std::uint64_t k) {
    bits[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(1u << (k % 8));
}

// Array values list their slowest axis first, while the tiled shapes here run fastest first, hence
// the reversal.
std::vector<std::int64_t> reversed_shape(const ArrayValue& a) {
    return std::vector<std::int64_t>(a.shape.rbegin(), a.shape.rend());
}

// Only a view: the text must stay alive until its bytes have been copied into a bucket.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------- StandardStMan

enum class SsmCell {
    Bit,           // scalar Bool: one packed bit
    Scalar,        // fixed-width scalar (numbers, fixed-length and inline strings)
    String,        // variable-length String: inline up to 8 bytes, else string buckets
    Record,        // JSON text in string buckets
    StringArray,   // string-array record in string buckets
    DirectBits,    // Direct Bool array: n packed bits
    Direct,        // Direct array of another type: its elements
    Indirect,      // 8-byte offset into the array file
};

// The plan and the encoded cells of one column. classify sets kind, bits and elements,
// build_ssm_data assigns the offset, and encode_ssm_column fills bytes.
struct SsmColumn {
    const ColumnDesc* cd = nullptr;
    const std::vector<RecordValue>* values = nullptr;
    SsmCell kind = SsmCell::Scalar;
    std::uint64_t bits = 0;      // w: bits of one cell
    std::uint64_t elements = 0;  // Direct columns: elements of one cell (0: not Direct)
    std::uint32_t offset = 0;    // in a data bucket
    // The cells of all rows back to back, with no regard to buckets; build_ssm_data cuts out the
    // part for each bucket.
    std::vector<std::uint8_t> bytes;
};

// The width of a string with a maximum length is that length in bytes: maxlen 5 gives 40 bits, so
// 160 bytes per bucket of 32 rows.
std::uint64_t ssm_scalar_bits(const ColumnDesc& cd) {
    if (cd.data_type == DataType::String) return cd.maxlen >= 1 ? 8 * static_cast<std::uint64_t>(cd.maxlen) : 96;
    return fixed_element_bits(cd.data_type);
}

// Chooses how a column's cells are stored and how wide they are. The order of the tests matters:
// record and array columns also carry a data type, so they must be sorted out before the scalar
// tests look at it.
void classify(SsmColumn& c) {
    const ColumnDesc& cd = *c.cd;
    if (cd.kind.is_record()) {
        c.kind = SsmCell::Record;
        c.bits = 96;
    } else if (cd.kind.is_array()) {
        const DataType elem = cd.data_type;
        // String arrays come before the Direct test because their cell is a 12-byte reference in
        // either case; only the content in the buckets differs.
        if (elem == DataType::String) {
            c.kind = SsmCell::StringArray;
            c.bits = 96;
            // A nonzero count marks the Direct form, for which encode_ssm_column checks the number
            // of strings and leaves out the shape prefix. Without a count the column is handled
            // like one of variable shape.
            if ((cd.option & 1) != 0) c.elements = ssm::direct_nelem(cd).value_or(0);
        } else if (ssm::is_direct_array(cd)) {
            // direct_nelem has checked that the cell's bit count fits.
            c.elements = *ssm::direct_nelem(cd);
            // Direct Bool cells are packed without padding, so a cell of 5 elements is 5 bits wide
            // and the next one begins in the middle of a byte.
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

// Returns a reference into v, with the shape already checked against the element count. Callers
// can therefore take an empty shape to mean an undefined cell.
const ArrayValue& expect_array(const TableDesc& desc, const ColumnDesc& cd, const RecordValue& v) {
    const ArrayValue* a = v.if_<ArrayValue>();
    if (!a) fail(fmt::format("{}: expected an array value for an array column", where(desc, cd)));
    check_array_shape(desc, cd, *a);
    return *a;
}

// The stored form of a string array: big-endian axis count, extents fastest
// axis first, a 1, then each string as length and bytes. The cells of a
// Direct column all have the column's shape and hold the strings alone, as
// other readers of the format expect them there.
std::vector<std::uint8_t> string_array_content(const ArrayValue& a, const std::vector<std::string>& strings,
                                               bool bare) {
    // Adds up the exact size first, so overflow is caught before anything is allocated. One axis
    // with the strings "a" and "bcd" takes 4 + 4 + 4 bytes of prefix, then 5 and 7, in all 24; the
    // bare form takes 12.
    std::uint64_t n = bare ? 0 : 4 + 4 * static_cast<std::uint64_t>(a.shape.size()) + 4;
    for (const auto& s : strings) n = add(n, add(4, s.size(), "a string array"), "a string array");
    std::vector<std::uint8_t> out;
    out.reserve(memory_size(n, "a string array"));
    const auto put_u32 = [&](std::uint64_t v) {
        std::uint8_t b[4];
        store_be<std::uint32_t>(b, static_cast<std::uint32_t>(v));
        out.insert(out.end(), b, b + 4);
    };
    if (!bare) {
        put_u32(a.shape.size());
        // Walks the axes backwards because the value holds the slowest one first.
        for (auto it = a.shape.rbegin(); it != a.shape.rend(); ++it) put_u32(*it);
        put_u32(1);
    }
    for (const auto& s : strings) {
        // The length prefix has 32 bits; a longer string would be stored with a wrapped length and
        // shift all that follows it.
        if (s.size() > u32_max) fail("a string of 4 GiB or more cannot be stored in a string array");
        put_u32(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Puts bytes into the string buckets and appends the cell's reference.
void put_in_buckets(StringBuckets& strings, std::vector<std::uint8_t>& cell_bytes, std::span<const std::uint8_t> bytes,
                    const TableDesc& desc, const ColumnDesc& cd) {
    if (bytes.size() > i32_max)
        fail(fmt::format("{}: a value of {} bytes exceeds the 31-bit length of a string reference", where(desc, cd),
                         bytes.size()));
    // The content may run on through several buckets. The reference names only its start and total
    // length, and the rest is found through the links between the buckets.
    const auto [bucket, offset] = strings.put(bytes);
    put_string_ref(cell_bytes, bucket, offset, bytes.size());
}

// Encodes the cells of one column in row order into c.bytes. Long strings, records and string
// arrays go to the shared buckets and Indirect arrays to the shared array file, so the order in
// which columns are passed decides where their content lies in both.
void encode_ssm_column(SsmColumn& c, std::uint64_t row_count, const TableDesc& desc, StringBuckets& strings,
                       std::vector<std::uint8_t>& array_file) {
    const ColumnDesc& cd = *c.cd;
    const bool bit_packed = c.kind == SsmCell::Bit || c.kind == SsmCell::DirectBits;
    // Checked once for the whole column; the products of row and cell size further down stay below
    // this number and need no test of their own.
    const std::uint64_t total_bits = mul(row_count, c.bits, "column data");
    c.bytes.clear();
    // Packed columns need all their bytes present and zero, because set_bit only turns bits on.
    // The others grow by appending, so reserving is enough.
    if (bit_packed) c.bytes.assign(memory_size(ceil_div(total_bits, 8), "column data"), 0);
    else c.bytes.reserve(memory_size(total_bits / 8, "column data"));

    for (std::uint64_t r = 0; r < row_count; ++r) {
        const RecordValue& v = (*c.values)[static_cast<std::size_t>(r)];
        try {
            switch (c.kind) {
                case SsmCell::Bit: {
                    bool bit = false;
                    // A value that is not a bool goes through the cell encoder, and a nonzero
                    // first byte counts as true.
                    if (const auto* b = v.if_<bool>()) bit = *b;
                    else bit = ssm::encode_scalar_cell(false, cd.maxlen, cd.data_type, v)[0] != 0;
                    if (bit) set_bit(c.bytes, r);
                    break;
                }
                case SsmCell::Scalar: append_scalar(c.bytes, cd, v); break;
                case SsmCell::String: {
                    const std::string* s = v.if_<std::string>();
                    // Up to 8 bytes the text stays in the 12-byte cell and touches no bucket:
                    // "abcdefgh" is inline, one more character makes it a reference. A value that
                    // is no string also takes the inline road and is left to the encoder.
                    if (s && s->size() > 8) put_in_buckets(strings, c.bytes, text_bytes(*s), desc, cd);
                    else append_scalar(c.bytes, cd, v);
                    break;
                }
                case SsmCell::Record: {
                    const TableRecord* rec = v.if_<TableRecord>();
                    if (!rec)
                        fail(fmt::format("{}: expected a record cell, got {}", where(desc, cd), debug_value(v)));
                    // The text lives only in this block; that is enough because put copies the
                    // bytes into the buckets.
                    const std::string json = to_json_string_ctx(*rec, std::nullopt);
                    put_in_buckets(strings, c.bytes, text_bytes(json), desc, cd);
                    break;
                }
                case SsmCell::StringArray: {
                    const ArrayValue& a = expect_array(desc, cd, v);
                    // A count of 0 stands for a column that is not Direct, where any number of
                    // strings is accepted.
                    if (c.elements != 0 && a.size() != c.elements)
                        fail(fmt::format("{}: a Direct (fixed-shape) cell needs {} elements, got {}",
                                         where(desc, cd), c.elements, a.size()));
                    if (a.shape.empty()) {
                        // An undefined cell still has to fill its 12 bytes, or the cells of later
                        // rows would move up. All zero gives a length of 0, and no bucket space is
                        // used.
                        c.bytes.insert(c.bytes.end(), 12, 0);
                        break;
                    }
                    const auto* strs = std::get_if<std::vector<std::string>>(&a.data);
                    if (!strs) throw SsmError::element_type_unsupported(DataType::String);
                    put_in_buckets(strings, c.bytes, string_array_content(a, *strs, c.elements != 0), desc, cd);
                    break;
                }
                case SsmCell::DirectBits:
                case SsmCell::Direct: {
                    const ArrayValue& a = expect_array(desc, cd, v);
                    // A cell of another size would shift the cells of all later rows, since their
                    // places follow from the row number alone.
                    if (a.size() != c.elements)
                        fail(fmt::format("{}: a Direct (fixed-shape) cell needs {} elements, got {}",
                                         where(desc, cd), c.elements, a.size()));
                    check_element_type(desc, cd, a);
                    if (c.kind == SsmCell::DirectBits) {
                        const auto& bools = std::get<std::vector<bool>>(a.data);
                        // Cells follow each other bit by bit: with 5 elements, row 3 begins at bit
                        // 15, the last bit of byte 1.
                        const std::uint64_t first = r * c.elements;  // below total_bits
                        for (std::size_t i = 0; i < bools.size(); ++i)
                            if (bools[i]) set_bit(c.bytes, first + i);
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
                    // Taken before the record is appended, so it is the record's start. The 16
                    // bytes that build_ssm_data puts in front keep real offsets at 16 or more,
                    // which leaves 0 free for undefined cells.
                    const std::uint64_t offset = array_file.size();
                    array_file.insert(array_file.end(), record.begin(), record.end());
                    std::uint8_t ref[8];
                    store_le<std::int64_t>(ref, static_cast<std::int64_t>(offset));
                    c.bytes.insert(c.bytes.end(), ref, ref + 8);
                    break;
                }
            }
        } catch (const TableCreateError&) {
            // These messages are complete already, so they pass on without the encode prefix the
            // next handler adds.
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

}  // namespace

// ---------------------------------------------------------------- StringBuckets

StringBuckets::StringBuckets(std::uint64_t bucket_size, std::uint32_t first_bucket)
    : bucket_size_(bucket_size), data_room_(bucket_size - string_bucket_header), first_bucket_(first_bucket) {}

// Appends an empty, zeroed bucket that lists all its room as free and has no successor. used_
// counts the last bucket only, so put must have written the words of the previous bucket before
// calling this.
void StringBuckets::new_bucket() {
    // Tests the number the new bucket is about to get, which is the first number plus the buckets
    // already there.
    if (first_bucket_ + static_cast<std::uint64_t>(buckets_.size()) > i32_max)
        fail("the string buckets exceed the 31-bit bucket numbers of a StandardStMan file");
    std::vector<std::uint8_t> b(memory_size(bucket_size_, "a string bucket"), 0);
    // The control words are big-endian, although the references in the data buckets that lead here
    // are little-endian.
    store_be<std::uint32_t>(b.data() + 8, static_cast<std::uint32_t>(data_room_));
    store_be<std::int32_t>(b.data() + 12, -1);
    buckets_.push_back(std::move(b));
    used_ = 0;
}

// Stores bytes from the current end on and returns the bucket number in the file and the offset
// behind the 16-byte header. With buckets of 128 bytes the room is 112: if 60 are used, a string
// of 300 bytes is split into 52, 112, 112 and 24. If 70 are used, only 42 are left, so it starts
// at offset 0 of a new bucket.
std::pair<std::uint32_t, std::uint32_t> StringBuckets::put(std::span<const std::uint8_t> bytes) {
    if (buckets_.empty()) new_bucket();
    std::uint64_t room = data_room_ - used_;
    // A short remainder is not worth splitting a string over.
    if (room < 50 && room < bytes.size()) {
        new_bucket();
        room = data_room_;
    }
    // Must be fixed before the loop, which moves used_ and may add buckets.
    const std::pair<std::uint32_t, std::uint32_t> at{
        static_cast<std::uint32_t>(first_bucket_ + buckets_.size() - 1), static_cast<std::uint32_t>(used_)};
    std::size_t done = 0;
    while (true) {
        // Fetched anew on each round, because new_bucket appends to the vector and may move its
        // elements.
        std::vector<std::uint8_t>& b = buckets_.back();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size() - done));
        if (n > 0) std::memcpy(b.data() + string_bucket_header + used_, bytes.data() + done, n);
        done += n;
        used_ += n;
        // Used and free bytes are rewritten after each piece, so the buckets are complete whenever
        // no call to put is running.
        store_be<std::uint32_t>(b.data() + 4, static_cast<std::uint32_t>(used_));
        store_be<std::uint32_t>(b.data() + 8, static_cast<std::uint32_t>(data_room_ - used_));
        if (done == bytes.size()) break;
        new_bucket();
        const std::size_t k = buckets_.size();
        // Replaces the -1 in the bucket just filled by the number of its successor: with first
        // bucket 5 and k = 2, that is 6. Only a string that runs on sets this link; a bucket left
        // early for lack of room keeps its -1.
        store_be<std::uint32_t>(buckets_[k - 2].data() + 12, static_cast<std::uint32_t>(first_bucket_ + k - 1));
        room = data_room_;
    }
    return at;
}

// ---------------------------------------------------------------- writers

SsmData build_ssm_data(std::uint64_t row_count, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection) {
    const auto selected = select_columns(row_count, desc, values, selection);
    if (selected.size() > u32_max) fail("a StandardStMan of more than 2^32 columns");

    // Bucket layout: 32 rows per bucket, column i a block of 4 w_i bytes.
    std::vector<SsmColumn> cols(selected.size());
    // Running sum of the column blocks, so each column's offset is the size of those before it.
    // Int, Bool and Double take 128, 4 and 256 bytes, giving the offsets 0, 128 and 132 and a
    // bucket of 388.
    std::uint64_t bucket_size = 0;
    bool indirect = false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        cols[i].cd = selected[i].cd;
        cols[i].values = selected[i].values;
        classify(cols[i]);
        indirect = indirect || cols[i].kind == SsmCell::Indirect;
        // Stops before the cast below could cut off an offset. Columns left unclassified do no
        // harm, since the size check after the loop then throws.
        if (bucket_size > i32_max) break;  // refused below
        cols[i].offset = static_cast<std::uint32_t>(bucket_size);
        bucket_size = add(bucket_size, mul(cols[i].bits, 4, "a column block"), "the bucket size");
    }
    // The lower bound keeps bucket_size - 8 and bucket_size - 16 positive, even with no columns,
    // when the sum is 0.
    bucket_size = std::max<std::uint64_t>(bucket_size, 64);
    // Offsets and lengths inside a bucket are stored as 32-bit (string
    // references as signed) numbers.
    if (bucket_size > i32_max)
        fail(fmt::format("StandardStMan {}: a bucket of 32 rows needs {} bytes, more than the 31-bit bucket size",
                         dm_name, bucket_size));

    const std::uint64_t n_data = ceil_div(row_count, ssm_rows_per_bucket);
    if (n_data > i32_max) fail(fmt::format("StandardStMan {}: {} rows need more than 2^31 buckets", dm_name, row_count));
    // Built ahead of the cells because its length decides how many index buckets precede the
    // string buckets.
    const auto index = ssm::build_index_stream(row_count, static_cast<std::uint32_t>(ssm_rows_per_bucket),
                                               static_cast<std::uint32_t>(cols.size()));
    // The first 8 bytes of an index bucket hold its two link words, so only the rest carries the
    // stream.
    const std::uint64_t chunk = bucket_size - 8;
    const std::uint64_t n_index = ceil_div(index.size(), chunk);
    // Buckets lie in the order data, index, string. This number has to be final before a cell is
    // encoded, since the references written into the cells contain it.
    const std::uint64_t first_string = n_data + n_index;
    if (first_string > i32_max || index.size() > u32_max)
        fail(fmt::format("StandardStMan {}: {} rows need more than 2^31 buckets", dm_name, row_count));

    StringBuckets strings(bucket_size, static_cast<std::uint32_t>(first_string));
    std::vector<std::uint8_t> array_file;
    // Reserves the array file's own header, which is filled in once all records are there.
    if (indirect) array_file.assign(16, 0);
    for (auto& c : cols) encode_ssm_column(c, row_count, desc, strings, array_file);
    // Only after the last column, as any of them may still add to the buckets.
    auto string_buckets = strings.take();

    const std::uint64_t n_buckets = first_string + string_buckets.size();
    if (n_buckets > i32_max)
        fail(fmt::format("StandardStMan {}: {} buckets exceed the 31-bit bucket numbers", dm_name, n_buckets));

    SsmHeader h;
    h.version = 3;
    h.bucket_size = static_cast<std::uint32_t>(bucket_size);
    h.n_buckets = static_cast<std::uint32_t>(n_buckets);
    h.pers_cache_size = 0;
    h.free_buckets_nr = 0;
    h.first_free_bucket = -1;
    h.nr_idx_buckets = static_cast<std::uint32_t>(n_index);
    // The index buckets directly follow the data buckets, so the first one has the number n_data;
    // -1 says there is none.
    h.first_idx_bucket = n_index == 0 ? -1 : static_cast<std::int32_t>(n_data);
    // An index that fits into one bucket starts behind that bucket's 8 bytes of link words. One
    // spread over several buckets gets 0 here.
    h.idx_bucket_offset = n_index <= 1 ? 8 : 0;
    // String buckets close the file, so the last of them is also the last bucket of all.
    h.last_string_bucket = string_buckets.empty() ? -1 : static_cast<std::int32_t>(n_buckets - 1);
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.nr_indices = 1;
    h.big_endian = false;
    const auto header = ssm::encode_ssm_header(h);

    SsmData out;
    const std::uint64_t file_size = add(ssm_header_area, mul(n_buckets, bucket_size, "the data file"), "the data file");
    // Zero filling matters: unused rows of the last data bucket and the tail of the last index
    // bucket are not written again.
    out.file.assign(memory_size(file_size, "a StandardStMan file"), 0);
    std::memcpy(out.file.data(), header.data(), std::min<std::size_t>(header.size(), ssm_header_area));

    // Data buckets: each column's part of rows 32d .. e - 1 at its offset.
    for (std::uint64_t d = 0; d < n_data; ++d) {
        // The last bucket may be partly filled: with 70 rows, bucket 2 covers rows 64 to 69.
        const std::uint64_t e = std::min(row_count, (d + 1) * ssm_rows_per_bucket);
        std::uint8_t* bucket = out.file.data() + ssm_header_area + d * bucket_size;
        for (const auto& c : cols) {
            // 32 d rows of c.bits bits are 4 d c.bits bytes. For a Bool column of 70 rows, bucket
            // 2 copies from byte 8 up to ceil(70 / 8) = 9, which is one byte.
            const std::uint64_t from = 4 * d * c.bits;
            const bool bit_packed = c.kind == SsmCell::Bit || c.kind == SsmCell::DirectBits;
            const std::uint64_t to = bit_packed ? ceil_div(e * c.bits, 8) : e * c.bits / 8;
            // Cells of zero width leave nothing to copy and are skipped.
            if (to > from) std::memcpy(bucket + c.offset, c.bytes.data() + from, static_cast<std::size_t>(to - from));
        }
    }
    // Index buckets: the stream in chunks, linked through their next words.
    for (std::uint64_t k = 0; k < n_index; ++k) {
        std::uint8_t* bucket = out.file.data() + ssm_header_area + (n_data + k) * bucket_size;
        store_le<std::int32_t>(bucket, -1);
        // The last bucket of the chain gets all ones, which is -1 when read as a signed number.
        store_be<std::uint32_t>(bucket + 4, k + 1 < n_index ? static_cast<std::uint32_t>(n_data + k + 1) : 0xFFFFFFFFu);
        const std::uint64_t from = k * chunk;
        // The subtraction cannot wrap: n_index is rounded up from the stream length, so each chunk
        // starts inside the stream.
        const std::uint64_t n = std::min<std::uint64_t>(chunk, index.size() - from);
        std::memcpy(bucket + 8, index.data() + from, static_cast<std::size_t>(n));
    }
    // Bucket k lands at first_string + k, the same number StringBuckets handed out when it started
    // counting at first_string.
    for (std::size_t k = 0; k < string_buckets.size(); ++k)
        std::memcpy(out.file.data() + ssm_header_area + (first_string + k) * bucket_size, string_buckets[k].data(),
                    static_cast<std::size_t>(bucket_size));

    // The length word covers all records and so can only be written now. A table whose Indirect
    // cells are all undefined still gets a file of 16 bytes.
    if (indirect) {
        store_le<std::uint32_t>(array_file.data(), 0);
        store_le<std::int64_t>(array_file.data() + 4, static_cast<std::int64_t>(array_file.size()));
        out.array_file = std::move(array_file);
    }
    out.blob.name = std::string(dm_name);
    for (const auto& c : cols) out.blob.column_offsets.push_back(c.offset);
    // All columns refer to index 0, the only one, matching nr_indices above.
    out.blob.column_index_map.assign(cols.size(), 0);
    return out;
}

std::vector<std::uint8_t> build_ism_data(std::uint64_t row_count, const TableDesc& desc,
                                         std::span<const std::vector<RecordValue>> values,
                                         std::span<const std::size_t> selection) {
    const auto selected = select_columns(row_count, desc, values, selection);
    // One flat run of cells per column, in row order; dividing them into buckets is left to
    // encode_ism_file.
    std::vector<std::vector<std::uint8_t>> data(selected.size());
    std::vector<WriteIsmColumn> columns(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ColumnDesc& cd = *selected[i].cd;
        if (!cd.kind.is_scalar()) throw TableCreateError::not_scalar(cd.name);
        if (cd.data_type == DataType::String)
            fail(fmt::format("IncrementalStMan string column {} is not writable yet", cd.name));
        // Bytes per cell, handed on with the data so that the encoder can tell where each row's
        // value begins.
        const std::uint32_t size = ism::cell_size(cd.data_type);
        data[i].reserve(memory_size(mul(row_count, size, "column data"), "column data"));
        for (const RecordValue& v : *selected[i].values) {
            try {
                if (cd.data_type == DataType::Bool) {
                    const bool* b = v.if_<bool>();
                    // A Bool takes a whole byte here, unlike the single bit it gets in a
                    // StandardStMan column. Values of other types go through the cell encoder
                    // first.
                    data[i].push_back(b ? (*b ? 1 : 0) : ssm::encode_scalar_cell(false, 0, cd.data_type, v)[0]);
                } else {
                    append_scalar(data[i], cd, v);
                }
            } catch (const Error& e) {
                fail_encode(desc, cd, e);
            }
        }
        columns[i] = WriteIsmColumn{data[i], size};
    }
    try {
        return ism::encode_ism_file(false, static_cast<std::uint32_t>(ism_bucket_size), row_count, columns);
    } catch (const IsmError& e) {
        throw TableCreateError::io(e);
    }
}

TsmData build_tsm_data(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection) {
    // Must come first, because selection[0] is read right below.
    if (selection.size() != 1)
        fail(fmt::format("{} with {} columns is not supported (one array column per group)", dm_type, selection.size()));
    const bool shape_kind = dm_type == "TiledShapeStMan";
    if (!shape_kind && dm_type != "TiledColumnStMan") fail(fmt::format("unsupported data-manager type {}", dm_type));
    // The tiled writer takes its row count from the column's value list.
    const auto selected =
        select_columns(selection[0] < values.size() ? values[selection[0]].size() : 0, desc, values, selection);
    const ColumnDesc& cd = *selected[0].cd;
    const auto& cells = *selected[0].values;
    // The list is its own measure of length here, so the row count check in select_columns cannot
    // fail for a valid position. An invalid one is passed with 0 rows and refused there.
    const std::uint64_t row_count = cells.size();
    const DataType elem = cd.data_type;
    const bool is_bool = elem == DataType::Bool;

    // Cell shape, fastest axis first: the fixed shape, else that of the first
    // array cell with axes.
    std::vector<std::int64_t> cell_shape;
    // An empty fixed shape counts as none, so the shape is then taken from the cells.
    const bool fixed_shape = cd.shape && !cd.shape->empty();
    if (fixed_shape) {
        cell_shape = *cd.shape;
    } else {
        for (const RecordValue& v : cells) {
            const ArrayValue* a = v.if_<ArrayValue>();
            if (a && !a->shape.empty()) {
                // A value with the extents 4, 3 (slowest first) gives the cell shape 3, 4. Cells
                // before it that are undefined or no arrays are skipped here and judged in the
                // check below.
                cell_shape.assign(a->shape.rbegin(), a->shape.rend());
                break;
            }
        }
    }
    // A TiledShapeStMan column without a fixed shape whose rows all hold no
    // array keeps them so: no hypercube, no tile data.
    const auto holds_no_array = [](const RecordValue& v) {
        const ArrayValue* a = v.if_<ArrayValue>();
        return a && a->shape.empty() && a->size() == 0;
    };
    // The test for rows is needed because all_of is true for an empty list; a column without rows
    // takes the normal road instead.
    if (shape_kind && !fixed_shape && row_count > 0 && std::all_of(cells.begin(), cells.end(), holds_no_array)) {
        TsmData out;
        out.tile_file = 1;
        // Only a header is produced: without a hypercube there are no tiles to store.
        out.has_tile_file = false;
        TsmHeaderSpec spec;
        spec.kind = std::string(dm_type);
        spec.hypercolumn_name = std::string(dm_name);
        spec.row_count = row_count;
        spec.seqnr = seq;
        spec.element = elem;
        spec.without_cells = true;
        spec.cell_ndim = cd.ndim > 0 ? static_cast<std::uint32_t>(cd.ndim) : 0;
        try {
            // This road computes no layout, so the element type is tested by itself before the
            // header is made.
            if (tsm::element_size(elem) == 0) throw TsmError::element_type(elem);
            out.header = tsm::tsm_header(spec);
        } catch (const Error& e) {
            fail_encode(desc, cd, e);
        }
        return out;
    }

    // Stays 1 when no shape was found. Undefined cells of a TiledColumnStMan column, which have 0
    // elements, therefore fail the length check below instead of being laid out.
    std::uint64_t cell_elements = 1;
    for (const auto e : cell_shape) {
        if (e < 0) fail(fmt::format("{}: negative extent in cell shape {}", where(desc, cd), shape_text(cell_shape)));
        cell_elements = mul(cell_elements, static_cast<std::uint64_t>(e), "a tiled cell");
    }

    // Every cell is checked before anything is laid out, so the first bad
    // row is the one reported.
    for (const RecordValue& v : cells) {
        const ArrayValue* a = v.if_<ArrayValue>();
        if (!a) fail(fmt::format("{}: expected an array value", where(desc, cd)));
        if (is_bool) {
            // Makes sure that the std::get in the tile loop finds a bit vector, even for an empty
            // cell.
            if (!std::holds_alternative<std::vector<bool>>(a->data))
                fail(fmt::format("{}: expected a bool array value", where(desc, cd)));
            if (a->size() != cell_elements)
                fail(fmt::format("{}: bool cell length {} does not match shape {}", where(desc, cd), a->size(),
                                 shape_text(cell_shape)));
        } else {
            // A tile has room for exactly one cell of the cell shape per row.
            if (a->size() != cell_elements)
                fail(fmt::format("{}: cell length {} does not match shape {}", where(desc, cd), a->size(),
                                 shape_text(cell_shape)));
            check_element_type(desc, cd, *a);
        }
        // Without a fixed shape every cell must have the shape the header
        // records: a cell of another shape would read back in the wrong one.
        if (!fixed_shape && !std::equal(a->shape.rbegin(), a->shape.rend(), cell_shape.begin(), cell_shape.end()))
            fail(fmt::format("{}: cells of different shapes ({} and {}) cannot share one hypercube", where(desc, cd),
                             shape_text(cell_shape), shape_text(reversed_shape(*a))));
    }

    TsmData out;
    out.tile_file = shape_kind ? 1 : 0;
    try {
        // The cell axes of one tile. Unless the column asks for a tile shape, a tile spans the
        // whole cell and only the rows are divided among tiles.
        std::vector<std::int64_t> part = cell_shape;
        TileLayout layout;
        if (cd.default_tile_shape) {
            // Splits the requested tile shape into the part along the cell axes and the number of
            // rows per tile.
            const auto req = tsm::requested_tile_shape(cell_shape, *cd.default_tile_shape);
            part = req.cell_part;
            layout = tsm::tsm_layout_with_rows(cell_shape, part, elem, row_count, req.rows_per_tile);
        } else {
            layout = tsm::tsm_layout(cell_shape, elem, row_count);
        }
        const std::uint64_t length = layout.file_length();
        const std::size_t tile_bytes = memory_size(length, "a tile data file");
        reserve_large(out.tiles, tile_bytes);
        // Zeroed because Bool elements are set bit by bit and because the last tile may have room
        // for more rows than there are.
        out.tiles.assign(tile_bytes, 0);

        // When a tile holds entire cells, runs stays empty and each cell is copied in one piece.
        const bool whole = part == cell_shape;
        const std::uint64_t esize = is_bool ? 1 : tsm::element_size(elem);
        std::vector<TileRun> runs;
        std::uint64_t tiles_per_cell = 1, part_elements = cell_elements;
        if (!whole) {
            // Each run is a stretch of elements that is contiguous both in the cell and in one
            // tile. All cells share one shape, so the list is worked out once and reused for each
            // row.
            runs = tsm::tile_runs(cell_shape, part);
            tiles_per_cell = tsm::tile_count(cell_shape, part);
            part_elements = 1;
            for (const auto e : part) part_elements *= static_cast<std::uint64_t>(e);  // bounded by the layout
        }
        // All positions below lie inside the tile file: the layout sized it
        // for every row group and every tile of a cell.
        std::uint8_t* tiles = out.tiles.data();
        for (std::uint64_t r = 0; r < row_count; ++r) {
            const ArrayValue& a = cells[static_cast<std::size_t>(r)].as<ArrayValue>();
            // t is the group of rows and q the place within it: with 10 rows per tile, row 23 is q
            // = 3 in group t = 2.
            const std::uint64_t t = r / layout.rows_per_tile, q = r % layout.rows_per_tile;
            if (is_bool) {
                const auto& bools = std::get<std::vector<bool>>(a.data);
                const auto put_bits = [&](std::uint64_t tile, std::uint64_t at, std::uint64_t from, std::uint64_t n) {
                    // Counts in bits from the tile's first byte. A tile starts on a byte boundary,
                    // but the cells inside it follow each other without padding, so neighbouring
                    // rows can share a byte and the bits must be ORed in.
                    const std::uint64_t base = tile * layout.tile_bytes * 8 + at;
                    for (std::uint64_t i = 0; i < n; ++i)
                        if (bools[static_cast<std::size_t>(from + i)])
                            tiles[(base + i) / 8] |= static_cast<std::uint8_t>(1u << ((base + i) % 8));
                };
                if (whole) put_bits(t, q * cell_elements, 0, cell_elements);
                for (const auto& run : runs)
                    put_bits(t * tiles_per_cell + run.tile, run.offset_in_tile + q * part_elements, run.offset_in_cell,
                             run.length);
                continue;
            }
            const auto bytes = tsm::tsm_encode_cell(false, elem, a.data);
            if (whole) {
                // bytes.size() is the stored size of one cell, the same for each row, so it also
                // serves as the step between rows. A cell with a zero extent has no bytes and
                // nothing to copy.
                if (!bytes.empty())
                    std::memcpy(tiles + t * layout.tile_bytes + q * bytes.size(), bytes.data(), bytes.size());
                continue;
            }
            // Each group of rows owns tiles_per_cell tiles in a row, and inside a tile each row
            // owns part_elements elements. With 2 tiles per cell, 2 elements per part and 3 rows
            // per tile, row 4 has t = 1 and q = 1, so a run at tile 1, offset 0 goes to tile 3,
            // element 2.
            for (const auto& run : runs)
                std::memcpy(tiles + (t * tiles_per_cell + run.tile) * layout.tile_bytes +
                                (run.offset_in_tile + q * part_elements) * esize,
                            bytes.data() + run.offset_in_cell * esize, static_cast<std::size_t>(run.length * esize));
        }

        TsmHeaderSpec spec;
        // The header gets the same part, layout and length that placed the tiles above; if they
        // differed, the cells would be looked up in the wrong places.
        spec.tile_cell_part = part;
        spec.kind = std::string(dm_type);
        spec.hypercolumn_name = std::string(dm_name);
        spec.cell_shape = cell_shape;
        spec.row_count = row_count;
        spec.tile_file_length = length;
        spec.layout = layout;
        spec.seqnr = seq;
        spec.element = elem;
        spec.big_endian = false;
        out.header = tsm::tsm_header(spec);
    } catch (const TableCreateError&) {
        throw;
    } catch (const Error& e) {
        fail_encode(desc, cd, e);
    }
    return out;
}

}  // namespace vornakel::table
