/*
 * Serialises the parts of a StandardStMan file into byte vectors, keeping no state between calls.
 * Both index functions feed put_index_body, so a given index and a new file's index share one
 * layout. encode_array_record puts the axis words in front of what encode_array_data yields, and
 * encode_record_column_cell does the same for a record's bytes. Writer takes a little-endian flag,
 * which is why the big_endian arguments reach it negated.
 */
#include "core/stman/ssm_encode.hpp"

#include <algorithm>
#include <cassert>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

#include "core/storage/aipsio.hpp"
#include "core/storage/record.hpp"

namespace vornakel::ssm {

namespace {

constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;

// Writes the index object into a Writer that already has its byte order; SSMIndex stays open
// around the nested objects until the last put_object_end.
void put_index_body(Writer& w, std::uint32_t rows_per_bucket, std::uint32_t n_columns,
                    std::span<const std::uint64_t> last_rows, std::span<const std::uint32_t> bucket_numbers) {
    // Testing the last entry alone suffices only while last_rows ascends. An empty index takes the
    // narrow form.
    const bool wide = !last_rows.empty() && last_rows.back() >= u32_limit;
    w.put_magic();
    w.put_object_start("SSMIndex", wide ? 2 : 1);
    w.put_u32(static_cast<std::uint32_t>(last_rows.size()));
    w.put_u32(rows_per_bucket);
    w.put_u32(n_columns);
    w.put_object_start("SimpleOrderedMap", 1);
    w.put_u32(0);
    w.put_u32(0);
    w.put_u32(1);
    w.put_object_end();
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(last_rows.size()));
    for (const auto r : last_rows) {
        if (wide) w.put_u64(r);
        else w.put_u32(static_cast<std::uint32_t>(r));
    }
    w.put_object_end();
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(bucket_numbers.size()));
    for (const auto b : bucket_numbers) w.put_u32(b);
    w.put_object_end();
    w.put_object_end();
}

// Appends the values to `out`, growing it once and then storing through a pointer. The byte order
// applies to each part of a complex number and not to the pair: a DComplex puts its real part in
// bytes 0 to 7 and its imaginary part in bytes 8 to 15.
template <class T>
void put_numbers(std::vector<std::uint8_t>& out, const std::vector<T>& values, bool big_endian) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(T));
    std::uint8_t* p = out.data() + at;
    for (const T& v : values) {
        if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
            using Part = typename T::value_type;
            store<Part>(p, v.real(), !big_endian);
            store<Part>(p + sizeof(Part), v.imag(), !big_endian);
        } else {
            store<T>(p, v, !big_endian);
        }
        p += sizeof(T);
    }
}

}  // namespace

std::vector<std::uint8_t> encode_ssm_header(const SsmHeader& h) {
    Writer w(!h.big_endian);
    w.put_magic();
    w.put_object_start("StandardStMan", h.version);
    if (h.version >= 3) w.put_u8(h.big_endian ? 1 : 0);
    w.put_u32(h.bucket_size);
    w.put_u32(h.n_buckets);
    w.put_u32(h.pers_cache_size);
    w.put_u32(h.free_buckets_nr);
    // Signed, since ssm_file_header gives -1 for a bucket that does not exist.
    w.put_i32(h.first_free_bucket);
    w.put_u32(h.nr_idx_buckets);
    w.put_i32(h.first_idx_bucket);
    w.put_i32(h.idx_bucket_offset);
    w.put_i32(h.last_string_bucket);
    w.put_u32(h.index_length);
    w.put_u32(h.nr_indices);
    w.put_object_end();
    return w.take();
}

std::vector<std::uint8_t> encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket, std::uint32_t n_columns,
                                           std::span<const std::uint64_t> last_rows,
                                           std::span<const std::uint32_t> bucket_numbers) {
    Writer w(!big_endian);
    put_index_body(w, rows_per_bucket, n_columns, last_rows, bucket_numbers);
    return w.take();
}

std::vector<std::uint8_t> build_index_stream(std::uint64_t row_count, std::uint32_t rows_per_bucket,
                                             std::uint32_t n_columns) {
    assert(rows_per_bucket != 0);
    // Rounds up without adding to row_count first, which could overflow. With 70 rows and 32 per
    // bucket: 2 + 1 = 3 buckets, whose last rows are 31, 63 and 69.
    const std::uint64_t n = row_count / rows_per_bucket + (row_count % rows_per_bucket != 0 ? 1 : 0);
    std::vector<std::uint64_t> last_rows;
    std::vector<std::uint32_t> buckets;
    last_rows.reserve(n);
    buckets.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // A new file's index always takes the 32-bit form.
        last_rows.push_back(static_cast<std::uint32_t>(std::min(row_count, (i + 1) * rows_per_bucket) - 1));
        buckets.push_back(static_cast<std::uint32_t>(i));
    }
    Writer w(true);
    put_index_body(w, rows_per_bucket, n_columns, last_rows, buckets);
    return w.take();
}

std::vector<std::uint8_t> encode_scalar_cell(bool big_endian, std::int32_t max_len, DataType type,
                                             const RecordValue& value) {
    if (type == DataType::Bool) {
        bool bit = false;
        if (const auto* b = value.if_<bool>()) bit = *b;
        else if (const auto* u = value.if_<std::uint8_t>()) bit = *u != 0;
        return {static_cast<std::uint8_t>(bit ? 1 : 0)};
    }
    if (type == DataType::String) {
        const std::string* s = value.if_<std::string>();
        const std::string_view text = s ? std::string_view(*s) : std::string_view();
        if (max_len > 0) {
            // Zeros fill the cell behind a shorter text: "ab" with max_len 5 gives two characters
            // and three zero bytes.
            std::vector<std::uint8_t> out(static_cast<std::size_t>(max_len), 0);
            // A cut never splits a character.
            std::copy_n(text.begin(), utf8_prefix_length(text, out.size()), out.begin());
            return out;
        }
        // Up to 8 bytes live inside the 12-byte reference itself.
        if (text.size() > 8)
            throw SsmError::long_string_unsupported(0, saturating_cast<std::int32_t>(text.size()));
        // The text takes bytes 0 to 7 and its length bytes 8 to 11, the same place put_string_ref
        // uses for the length. "abc" becomes three characters, five zeros and the number 3.
        std::vector<std::uint8_t> out(12, 0);
        std::copy(text.begin(), text.end(), out.begin());
        store<std::int32_t>(out.data() + 8, static_cast<std::int32_t>(text.size()), !big_endian);
        return out;
    }
    std::size_t n = 0;
    switch (type) {
        case DataType::Char:
        case DataType::UChar: n = 1; break;
        case DataType::Short:
        case DataType::UShort: n = 2; break;
        case DataType::Int:
        case DataType::UInt:
        case DataType::Float: n = 4; break;
        case DataType::Double:
        case DataType::Complex:
        case DataType::Int64: n = 8; break;
        case DataType::DComplex: n = 16; break;
        // A type without a width here yields an empty vector, not an error.
        default: return {};
    }
    Writer w(!big_endian);
    write_scalar_value(w, type, value);
    auto out = w.take();
    // Pins the cell to its n bytes, as cells are found by their position in the column.
    out.resize(n, 0);
    return out;
}

std::vector<std::uint8_t> encode_array_data(bool big_endian, const ArrayData& data) {
    std::vector<std::uint8_t> out;
    // The element type held by the variant chooses the branch; the column's declared type plays no
    // part here.
    std::visit(
        [&](const auto& values) {
            using E = typename std::decay_t<decltype(values)>::value_type;
            if constexpr (std::is_same_v<E, bool>) {
                // A vector of bool has no addressable elements, so its bits are gathered rather
                // than copied, and byte order does not matter to them.
                out = packed_bits(values);
            } else if constexpr (std::is_same_v<E, std::string>) {
                throw SsmError::element_type_unsupported(DataType::String);
            } else {
                put_numbers(out, values, big_endian);
            }
        },
        data);
    return out;
}

std::vector<std::uint8_t> encode_array_record(bool big_endian, DataType type, const ArrayValue& value) {
    // Checks the declared type as well as the data, as either may say String. `type` serves this
    // test alone: the elements go out in the type they are held in.
    if (element_type(type) == DataType::String || std::holds_alternative<std::vector<std::string>>(value.data))
        throw SsmError::element_type_unsupported(DataType::String);
    Writer w(!big_endian);
    w.put_u32(static_cast<std::uint32_t>(value.shape.size()));
    // A shape of {3, 4} gives the words 2, 4, 3 before its twelve elements.
    for (auto it = value.shape.rbegin(); it != value.shape.rend(); ++it) w.put_u32(*it);
    std::vector<std::uint8_t> out = w.take();
    const auto elements = encode_array_data(big_endian, value.data);
    out.insert(out.end(), elements.begin(), elements.end());
    return out;
}

std::vector<std::uint8_t> encode_record_column_cell(bool big_endian, const TableRecord& value) {
    const std::vector<std::uint8_t> bytes = encode_record_cell(value);
    // The extent below is a 32-bit word. A record of 300 bytes gives 1, 300 and then its bytes,
    // 308 in total.
    if (bytes.size() > UINT32_MAX) throw RecordError::message("a record cell of 4 GiB or more cannot be stored");
    Writer w(!big_endian);
    w.put_u32(1);
    w.put_u32(static_cast<std::uint32_t>(bytes.size()));
    std::vector<std::uint8_t> out = w.take();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> encode_string_array_record(const ArrayValue& value, bool bare) {
    const auto* strings = std::get_if<std::vector<std::string>>(&value.data);
    if (!strings) throw SsmError::element_type_unsupported(DataType::String);
    constexpr std::uint64_t u32_max = 0xFFFFFFFF;
    // Axis count and the 1 make 8 bytes, each axis 4 more. Shape {2} with "ab" and "cde" needs 12
    // + 6 + 7 = 25 bytes.
    std::uint64_t n = bare ? 0 : 8 + 4 * static_cast<std::uint64_t>(value.shape.size());
    for (const auto& s : *strings) {
        // Refused while sizing, before put_u32 would cut the length to 32 bits.
        if (s.size() > u32_max) throw Error("a string of 4 GiB or more cannot be stored in a string array");
        n += 4 + s.size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n));
    const auto put_u32 = [&](std::uint64_t v) {
        out.resize(out.size() + 4);
        store_be<std::uint32_t>(out.data() + out.size() - 4, static_cast<std::uint32_t>(v));
    };
    if (!bare) {
        put_u32(value.shape.size());
        for (auto it = value.shape.rbegin(); it != value.shape.rend(); ++it) put_u32(*it);
        put_u32(1);
    }
    for (const auto& s : *strings) {
        put_u32(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace vornakel::ssm
