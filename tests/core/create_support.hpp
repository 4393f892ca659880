/*
 * Builds column descriptions and computes cell values from nothing but the type, row and element
 * index, so a test can write a table and later compute the same values again to compare. The
 * column builders feed desc_of, and table_values walks that description down through column_values
 * and cell to element, which makes each scalar. No state is kept between calls, so repeated calls
 * with equal arguments agree. Apart from this, ssm_header_fields decodes the start of a storage
 * file into a plain struct.
 */
#pragma once
// Helpers of the creation and whole-file writer tests: column descriptions,
// deterministic cell values of every type, and a look at the header of a
// StandardStMan file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel::test {

inline ColumnDesc scalar_col(std::string name, DataType type, std::string dm = "StandardStMan",
                             std::string group = "") {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = type;
    c.data_manager_type = std::move(dm);
    c.data_manager_group = std::move(group);
    // The kind carries a zero of the column's own type, so it has to be built from the same type
    // as data_type.
    c.kind.v = ColumnKind::Scalar{zero_value(type)};
    return c;
}

// option 5 = Direct | FixedShape, 4 = FixedShape, 0 = variable shape.
inline ColumnDesc array_col(std::string name, DataType element, std::optional<std::vector<std::int64_t>> shape,
                            std::int32_t option, std::string dm = "StandardStMan", std::string group = "") {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = element;
    c.data_manager_type = std::move(dm);
    c.data_manager_group = std::move(group);
    c.kind.v = ColumnKind::Array{};
    // Read before the move on the next line empties the argument. No shape gives -1, while a shape
    // of {3, 2} gives 2.
    c.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    c.shape = std::move(shape);
    c.option = option;
    return c;
}

inline ColumnDesc record_col(std::string name) {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = DataType::Record;
    c.data_manager_type = "StandardStMan";
    c.kind.v = ColumnKind::ScalarRecord{};
    return c;
}

inline TableDesc desc_of(std::vector<ColumnDesc> cols, std::string name = "t") {
    TableDesc d;
    d.name = std::move(name);
    d.columns = std::move(cols);
    return d;
}

// Element k of a cell of row r, of every scalar type.
inline RecordValue element(DataType t, std::uint64_t r, std::uint64_t k) {
    // Rows step by 7, so element 7 of row 0 equals element 0 of row 1 for the types computed from
    // i.
    const auto i = static_cast<std::int64_t>(r * 7 + k);
    switch (t) {
        case DataType::Bool: return RecordValue((r + k) % 3 == 0);
        // Wraps modulo 256: i = 7 gives 259, stored as 3.
        case DataType::UChar: return RecordValue(static_cast<std::uint8_t>(i * 37));
        case DataType::Short: return RecordValue(static_cast<std::int16_t>(-300 + i * 71));
        // Starts above 32767, so reading the cell as a signed 16-bit number would show up as a
        // negative value.
        case DataType::UShort: return RecordValue(static_cast<std::uint16_t>(60000 - i));
        case DataType::Int: return RecordValue(static_cast<std::int32_t>(-2147000000 + i * 12345));
        case DataType::UInt: return RecordValue(static_cast<std::uint32_t>(4000000000u - i));
        // The factor is 2^40, so from i = 1 the value needs more than 32 bits. The product fits in
        // 64 bits only while i stays below 2^23.
        case DataType::Int64: return RecordValue(static_cast<std::int64_t>(3 - i * 1099511627776LL));
        case DataType::Float: return RecordValue(static_cast<float>(-0.25 + i * 1.5));
        case DataType::Double: return RecordValue(i * 31415926535.897932);
        case DataType::Complex: return RecordValue(Complex(static_cast<float>(i), static_cast<float>(-2 * i)));
        case DataType::DComplex: return RecordValue(DComplex(i * 0.001, i + 7.0));
        case DataType::String: {
            // Inline (up to 8 bytes), exactly 8, and long ones for the string buckets.
            switch (i % 4) {
                case 0: return RecordValue(std::to_string(i));
                // 10 + i % 90 always has two digits, which keeps the text at 8 bytes: i = 1 gives
                // "8bytes11".
                case 1: return RecordValue("8bytes" + std::to_string(10 + i % 90));
                // The prefix is 6 bytes, as the first character takes two in UTF-8. Two digits
                // make 8 bytes, and from i = 102 the text is 9 bytes and no longer inline.
                case 2: return RecordValue("\xcf\x89mega" + std::to_string(i));
                // Between 40 and 69 equal letters: i = 3 gives 43 times 'd'.
                default: return RecordValue(std::string(40 + i % 30, static_cast<char>('a' + i % 26)));
            }
        }
        default: return RecordValue();
    }
}

// The elements of a cell as the element list of its type.
inline ArrayData elements(DataType t, std::uint64_t r, std::uint64_t n) {
    ArrayData d = *empty_array_data(t);
    std::visit(
        [&](auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            // The list type and the value both follow from t, so E has to match what element
            // returns for t; change the two together.
            for (std::uint64_t k = 0; k < n; ++k) v.push_back(element(t, r, k).as<E>());
        },
        d);
    return d;
}

// The undefined cell of an array column of element type t.
inline RecordValue undefined_cell(DataType t) { return RecordValue(ArrayValue{{}, *empty_array_data(t)}); }

// Cell of row r of column c: a scalar, an array of the fixed shape (value
// shape slowest axis first), or for variable shapes [r % 3 + 1, 2] with every
// fourth row undefined when `undefined` is set.
inline RecordValue cell(const ColumnDesc& c, std::uint64_t r, bool undefined = true) {
    if (c.kind.is_record()) {
        TableRecord rec;
        rec.set("row", RecordValue(static_cast<std::int32_t>(r)));
        rec.set("name", RecordValue("cell " + std::to_string(r)));
        // Only odd rows have the nested record, so neighbouring cells differ in their fields as
        // well as their values.
        if (r % 2 == 1) {
            TableRecord inner;
            inner.set("x", RecordValue(2.5 * static_cast<double>(r)));
            rec.set("sub", RecordValue(std::move(inner)));
        }
        return RecordValue(std::move(rec));
    }
    if (c.kind.is_scalar()) return element(c.data_type, r, 0);
    std::vector<std::uint32_t> shape;
    if (c.shape) {
        // The description lists the fastest axis first, so it is reversed here: {3, 2} becomes a
        // value of shape [2, 3].
        for (auto it = c.shape->rbegin(); it != c.shape->rend(); ++it) shape.push_back(static_cast<std::uint32_t>(*it));
    } else {
        // Rows 3, 7, 11 and so on. With `undefined` off, row 3 gets shape [1, 2] instead.
        if (undefined && r % 4 == 3) return undefined_cell(c.data_type);
        shape = {static_cast<std::uint32_t>(r % 3 + 1), 2};
    }
    // Starting at 1 makes this the product of the axes: row 2 of a variable column has shape [3,
    // 2] and 6 elements. An axis of 0 gives an empty cell.
    std::uint64_t n = 1;
    for (auto e : shape) n *= e;
    return RecordValue(ArrayValue{shape, elements(c.data_type, r, n)});
}

inline std::vector<RecordValue> column_values(const ColumnDesc& c, std::uint64_t rows, bool undefined = true) {
    std::vector<RecordValue> out;
    for (std::uint64_t r = 0; r < rows; ++r) out.push_back(cell(c, r, undefined));
    return out;
}

// The outer index is the column's position in the description and the inner one the row. With 0
// rows there is still one empty list per column.
inline std::vector<std::vector<RecordValue>> table_values(const TableDesc& d, std::uint64_t rows,
                                                          bool undefined = true) {
    std::vector<std::vector<RecordValue>> out;
    for (const auto& c : d.columns) out.push_back(column_values(c, rows, undefined));
    return out;
}

// The fields of a StandardStMan header object (little-endian, version 3).
struct SsmHeaderFields {
    std::uint32_t version = 0;
    std::uint8_t big_endian = 0;
    std::uint32_t bucket_size = 0, n_buckets = 0, cache = 0, free_buckets = 0;
    std::int32_t first_free = 0;
    std::uint32_t n_index = 0;
    std::int32_t first_index = 0, index_offset = 0, last_string = 0;
    std::uint32_t index_length = 0, n_indices = 0;
};

inline SsmHeaderFields ssm_header_fields(const std::vector<std::uint8_t>& file) {
    Reader r(file, 0, true);
    // The object header comes first, and the reads below follow the stored field order. Each
    // continues where the last one stopped, so moving, dropping or resizing one shifts all later
    // fields. The version is copied without a check, which leaves comparing it to the caller.
    const ObjectHeader h = r.read_object(true, "StandardStMan");
    SsmHeaderFields f;
    f.version = h.version;
    // Stored for the caller only; it does not change how the following fields are read.
    f.big_endian = r.read_u8();
    f.bucket_size = r.read_u32();
    f.n_buckets = r.read_u32();
    f.cache = r.read_u32();
    f.free_buckets = r.read_u32();
    f.first_free = r.read_i32();
    f.n_index = r.read_u32();
    f.first_index = r.read_i32();
    f.index_offset = r.read_i32();
    f.last_string = r.read_i32();
    f.index_length = r.read_u32();
    f.n_indices = r.read_u32();
    return f;
}

}  // namespace vornakel::test
