/*
 * Translates value types between their several forms: stored integer codes, DataType, ValueType,
 * type names, NumPy names and the alternatives of ArrayData. Several lookups index a table by
 * enumerator or variant position, so those tables must change together with the declarations they
 * mirror. element_type reduces array types to scalar ones, which lets other conversions accept
 * both. The record methods at the end keep a TableRecord's field descriptions and its values in
 * step, the same index in both vectors belonging to one field.
 */
#include "core/storage/types.hpp"

#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

RecordError RecordError::aips_io(const AipsIoError& inner) { return RecordError(Kind::AipsIo, inner.message()); }

// The code is kept as a field besides the text, so that a handler can read it without parsing the
// message.
RecordError RecordError::unknown_data_type(std::int32_t code) {
    RecordError e(Kind::UnknownDataType, fmt::format("unknown DataType value {}", code));
    e.code = code;
    return e;
}

RecordError RecordError::legacy_keyword_set(std::string_view type_name) {
    return RecordError(Kind::LegacyKeywordSet,
                       fmt::format("unsupported legacy keyword set object {}", debug_quote(type_name)));
}

RecordError RecordError::message(std::string text) { return RecordError(Kind::Message, std::move(text)); }

namespace {

// The stored code for each DataType, indexed by enumerator. The two orders differ in the middle:
// Record is at index 13 but has code 25, which moves the array types from ArrayBool to ArrayString
// down by one, to codes 13 to 24. From index 26 on, index and code agree again.
constexpr std::array<std::int32_t, 31> kCodes = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 25, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30,
};

// In enumerator order like kCodes, not in the order of the codes: entry 13 is "Record", entry 14
// "ArrayBool".
constexpr std::array<std::string_view, 31> kNames = {
    "Bool",        "Char",          "UChar",        "Short",       "UShort",     "Int",          "UInt",
    "Float",       "Double",        "Complex",      "DComplex",    "String",     "Table",        "Record",
    "ArrayBool",   "ArrayChar",     "ArrayUChar",   "ArrayShort",  "ArrayUShort", "ArrayInt",    "ArrayUInt",
    "ArrayFloat",  "ArrayDouble",   "ArrayComplex", "ArrayDComplex", "ArrayString", "Other",     "Quantity",
    "ArrayQuantity", "Int64",       "ArrayInt64",
};

}  // namespace

DataType data_type_from_i32(std::int32_t code) {
    // The cast turns negative codes into large numbers, so one comparison refuses both -1
    // (4294967295) and 31.
    if (static_cast<std::uint32_t>(code) > 30) throw RecordError::unknown_data_type(code);
    // Searches for the code and returns its position: 25 gives index 13, Record, and 13 gives
    // index 14, ArrayBool. Casting the code directly would mix these up.
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == code) return static_cast<DataType>(i);
    // Each code from 0 to 30 occurs once in kCodes, so this is reached only if the table loses
    // one.
    throw RecordError::unknown_data_type(code);
}

// The index is not checked, so t must be one of the declared enumerators; the same holds for
// data_type_name.
std::int32_t data_type_code(DataType t) noexcept { return kCodes[static_cast<std::size_t>(t)]; }

std::string_view data_type_name(DataType t) noexcept { return kNames[static_cast<std::size_t>(t)]; }

bool is_array_type(DataType t) noexcept {
    // Relies on the enumerators from ArrayBool to ArrayString being declared without a gap or a
    // scalar type between them. The other two array types lie outside that run and are tested one
    // by one.
    return (t >= DataType::ArrayBool && t <= DataType::ArrayString) || t == DataType::ArrayQuantity ||
           t == DataType::ArrayInt64;
}

std::uint32_t fixed_element_bytes(DataType t) noexcept {
    switch (t) {
        case DataType::Bool:
        case DataType::Char:
        case DataType::UChar: return 1;
        case DataType::Short:
        case DataType::UShort: return 2;
        case DataType::Int:
        case DataType::UInt:
        case DataType::Float: return 4;
        case DataType::Double:
        // Two 4-byte floats, hence the same size as a Double; DComplex holds two doubles and takes
        // 16.
        case DataType::Complex:
        case DataType::Int64: return 8;
        case DataType::DComplex: return 16;
        // Strings, records, tables, quantities and array types have no fixed size here. A caller
        // must test for 0 before it divides by the result or takes it for a real size.
        default: return 0;
    }
}

std::uint64_t fixed_element_bits(DataType t) noexcept {
    // Bool counts as a single bit although fixed_element_bytes gives it a whole byte. The others
    // are 8 times their bytes, so DComplex gives 128, and a type of no fixed size stays 0.
    return t == DataType::Bool ? 1 : 8 * std::uint64_t{fixed_element_bytes(t)};
}

DataType element_type(DataType t) noexcept {
    switch (t) {
        case DataType::ArrayBool: return DataType::Bool;
        case DataType::ArrayChar: return DataType::Char;
        case DataType::ArrayUChar: return DataType::UChar;
        case DataType::ArrayShort: return DataType::Short;
        case DataType::ArrayUShort: return DataType::UShort;
        case DataType::ArrayInt: return DataType::Int;
        case DataType::ArrayUInt: return DataType::UInt;
        case DataType::ArrayFloat: return DataType::Float;
        case DataType::ArrayDouble: return DataType::Double;
        case DataType::ArrayComplex: return DataType::Complex;
        case DataType::ArrayDComplex: return DataType::DComplex;
        case DataType::ArrayString: return DataType::String;
        case DataType::ArrayQuantity: return DataType::Quantity;
        case DataType::ArrayInt64: return DataType::Int64;
        // Anything that is not an array type comes back unchanged, so applying the function twice
        // does no harm and callers need not check first.
        default: return t;
    }
}

// The reverse of element_type. An array type is returned as it is, and a type without an array
// form, such as Record or Table, gives none.
std::optional<DataType> array_type_of(DataType s) noexcept {
    switch (s) {
        case DataType::Bool: return DataType::ArrayBool;
        case DataType::Char: return DataType::ArrayChar;
        case DataType::UChar: return DataType::ArrayUChar;
        case DataType::Short: return DataType::ArrayShort;
        case DataType::UShort: return DataType::ArrayUShort;
        case DataType::Int: return DataType::ArrayInt;
        case DataType::UInt: return DataType::ArrayUInt;
        case DataType::Float: return DataType::ArrayFloat;
        case DataType::Double: return DataType::ArrayDouble;
        case DataType::Complex: return DataType::ArrayComplex;
        case DataType::DComplex: return DataType::ArrayDComplex;
        case DataType::String: return DataType::ArrayString;
        case DataType::Quantity: return DataType::ArrayQuantity;
        case DataType::Int64: return DataType::ArrayInt64;
        default:
            if (is_array_type(s)) return s;
            return std::nullopt;
    }
}

std::optional<ValueType> value_type_from_casa_name(std::string_view name) {
    // The shortest name in the table is INT with 3 letters and the longest USMALLINT with 9, so
    // other lengths are turned away before a string is made. A longer name added to the table
    // needs a wider limit here.
    if (name.size() < 3 || name.size() > 9) return std::nullopt;
    std::string up(name);
    // Folds ASCII letters only, independent of the locale, so "uInt" and "UINT" both match.
    for (auto& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    struct Entry { std::string_view n; ValueType t; };
    static constexpr Entry table[] = {
        {"BOOL", ValueType::Bool},     {"BOOLEAN", ValueType::Bool},       {"BYTE", ValueType::UChar},
        {"UCHAR", ValueType::UChar},   {"SHORT", ValueType::Short},        {"SMALLINT", ValueType::Short},
        {"USHORT", ValueType::UShort}, {"USMALLINT", ValueType::UShort},   {"INT", ValueType::Int},
        {"INTEGER", ValueType::Int},   {"UINT", ValueType::UInt},          {"UINTEGER", ValueType::UInt},
        {"INT64", ValueType::Int64},   {"FLOAT", ValueType::Float},        {"DOUBLE", ValueType::Double},
        {"COMPLEX", ValueType::Complex}, {"FCOMPLEX", ValueType::Complex}, {"DCOMPLEX", ValueType::DComplex},
        {"STRING", ValueType::String}, {"RECORD", ValueType::Record},
    };
    // The whole name has to match: abbreviations and surrounding blanks are not accepted. Synonyms
    // such as INT and INTEGER are separate entries.
    for (const auto& e : table)
        if (e.n == up) return e.t;
    return std::nullopt;
}

std::string_view value_type_name(ValueType t) noexcept {
    // Indexed by ValueType, whose order differs from that of DataType: Int64 stands between UInt
    // and Float here, while kNames has it near the end.
    static constexpr std::string_view names[] = {"Bool", "UChar", "Short", "UShort", "Int", "UInt", "Int64",
                                                 "Float", "Double", "Complex", "DComplex", "String", "Record"};
    return names[static_cast<std::size_t>(t)];
}

DataType value_type_data_type(ValueType t) noexcept {
    switch (t) {
        case ValueType::Bool: return DataType::Bool;
        case ValueType::UChar: return DataType::UChar;
        case ValueType::Short: return DataType::Short;
        case ValueType::UShort: return DataType::UShort;
        case ValueType::Int: return DataType::Int;
        case ValueType::UInt: return DataType::UInt;
        case ValueType::Int64: return DataType::Int64;
        case ValueType::Float: return DataType::Float;
        case ValueType::Double: return DataType::Double;
        case ValueType::Complex: return DataType::Complex;
        case ValueType::DComplex: return DataType::DComplex;
        case ValueType::String: return DataType::String;
        case ValueType::Record: return DataType::Record;
    }
    // Reached only by a value outside the enumerators, as the switch covers them without a
    // default.
    return DataType::Int;
}

// Not an exact inverse of value_type_data_type: Char is widened to UChar's value type and comes
// back as UChar, and an array type gives the value type of its elements, so ArrayInt comes back as
// Int.
std::optional<ValueType> data_type_value_type(DataType t) noexcept {
    switch (element_type(t)) {
        case DataType::Bool: return ValueType::Bool;
        case DataType::Char:
        case DataType::UChar: return ValueType::UChar;
        case DataType::Short: return ValueType::Short;
        case DataType::UShort: return ValueType::UShort;
        case DataType::Int: return ValueType::Int;
        case DataType::UInt: return ValueType::UInt;
        case DataType::Int64: return ValueType::Int64;
        case DataType::Float: return ValueType::Float;
        case DataType::Double: return ValueType::Double;
        case DataType::Complex: return ValueType::Complex;
        case DataType::DComplex: return ValueType::DComplex;
        case DataType::String: return ValueType::String;
        case DataType::Record: return ValueType::Record;
        default: return std::nullopt;
    }
}

std::optional<std::string_view> data_type_to_np(std::optional<DataType> t) noexcept {
    if (!t) return std::nullopt;
    switch (*t) {
        case DataType::Bool: return "bool";
        case DataType::UChar: return "uint8";
        case DataType::Short: return "int16";
        case DataType::UShort: return "uint16";
        case DataType::Int: return "int32";
        case DataType::UInt: return "uint32";
        case DataType::Float: return "float32";
        case DataType::Double: return "float64";
        case DataType::Complex: return "complex64";
        case DataType::DComplex: return "complex128";
        case DataType::Int64: return "int64";
        // Char, String, Record and the array types have no name here. Array types are not reduced
        // to their element, so a caller that has one must apply element_type first.
        default: return std::nullopt;
    }
}

// Takes a NumPy kind letter and an item size in bytes. It can return names that data_type_to_np
// never gives, such as "int8" and "uint64", so a result does not imply a matching DataType.
std::optional<std::string_view> np_kind_itemsize(std::string_view kind, long long itemsize) noexcept {
    if (kind.size() != 1) return std::nullopt;
    switch (kind[0]) {
        // The item size is not looked at for booleans.
        case 'b': return "bool";
        case 'i':
            switch (itemsize) {
                case 1: return "int8";
                case 2: return "int16";
                case 4: return "int32";
                case 8: return "int64";
                default: return std::nullopt;
            }
        case 'u':
            switch (itemsize) {
                case 1: return "uint8";
                case 2: return "uint16";
                case 4: return "uint32";
                case 8: return "uint64";
                default: return std::nullopt;
            }
        case 'f':
            if (itemsize == 4) return "float32";
            if (itemsize == 8) return "float64";
            return std::nullopt;
        case 'c':
            // The size covers the real and imaginary parts together, so 8 bytes are two 4-byte
            // floats, and the number in the name counts bits: 8 * 8 = 64.
            if (itemsize == 8) return "complex64";
            if (itemsize == 16) return "complex128";
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::size_t array_data_size(const ArrayData& d) noexcept {
    // Counts elements, not bytes.
    return std::visit([](const auto& v) { return v.size(); }, d);
}

DataType array_data_type(const ArrayData& d) noexcept {
    // One entry for each alternative of ArrayData, in the variant's order, which empty_array_data
    // repeats in its indices. There is none for ArrayChar, since Char data is held in the UChar
    // alternative and is reported as ArrayUChar.
    static constexpr DataType types[] = {
        DataType::ArrayBool,  DataType::ArrayUChar,   DataType::ArrayShort,   DataType::ArrayUShort,
        DataType::ArrayInt,   DataType::ArrayUInt,    DataType::ArrayInt64,   DataType::ArrayFloat,
        DataType::ArrayDouble, DataType::ArrayComplex, DataType::ArrayDComplex, DataType::ArrayString,
    };
    return types[d.index()];
}

std::optional<ArrayData> empty_array_data(DataType element) noexcept {
    // Scalar and array types are both accepted: Int and ArrayInt give the same empty vector, at
    // index 4. None means that no alternative can hold the type, which is different from an array
    // without elements.
    switch (element_type(element)) {
        case DataType::Bool: return ArrayData(std::in_place_index<0>);
        case DataType::Char:
        case DataType::UChar: return ArrayData(std::in_place_index<1>);
        case DataType::Short: return ArrayData(std::in_place_index<2>);
        case DataType::UShort: return ArrayData(std::in_place_index<3>);
        case DataType::Int: return ArrayData(std::in_place_index<4>);
        case DataType::UInt: return ArrayData(std::in_place_index<5>);
        case DataType::Int64: return ArrayData(std::in_place_index<6>);
        case DataType::Float: return ArrayData(std::in_place_index<7>);
        case DataType::Double: return ArrayData(std::in_place_index<8>);
        case DataType::Complex: return ArrayData(std::in_place_index<9>);
        case DataType::DComplex: return ArrayData(std::in_place_index<10>);
        case DataType::String: return ArrayData(std::in_place_index<11>);
        default: return std::nullopt;
    }
}

// Visits the typed vector once and wraps each element as a RecordValue of its own, in storage
// order. An empty array gives an empty result.
std::vector<RecordValue> ArrayValue::elements() const {
    std::vector<RecordValue> out;
    std::visit(
        [&](const auto& vec) {
            out.reserve(vec.size());
            for (const auto& x : vec) {
                using E = std::decay_t<decltype(vec)>::value_type;
                // std::vector<bool> packs its elements and may hand out a proxy object instead of
                // a bool; the cast makes sure a plain bool is stored.
                if constexpr (std::is_same_v<E, bool>) out.emplace_back(static_cast<bool>(x));
                else out.emplace_back(x);
            }
        },
        data);
    return out;
}

DataType RecordValue::data_type() const noexcept {
    switch (kind()) {
        case Kind::Bool: return DataType::Bool;
        case Kind::UChar: return DataType::UChar;
        case Kind::Short: return DataType::Short;
        case Kind::UShort: return DataType::UShort;
        case Kind::Int: return DataType::Int;
        case Kind::UInt: return DataType::UInt;
        case Kind::Int64: return DataType::Int64;
        case Kind::Float: return DataType::Float;
        case Kind::Double: return DataType::Double;
        case Kind::Complex: return DataType::Complex;
        case Kind::DComplex: return DataType::DComplex;
        case Kind::String: return DataType::String;
        case Kind::Record: return DataType::Record;
        case Kind::Table: return DataType::Table;
        // The kind says only that it is an array, so the held ArrayValue is asked for its type.
        case Kind::Array: return std::get<ArrayValue>(v).data_type();
    }
    return DataType::Other;
}

std::optional<std::size_t> TableRecord::index_of(std::string_view name) const {
    // Stops at the shorter of the two vectors, so a returned index is valid in both: with 3 fields
    // and 2 values the third name is not found. If a name occurs twice, the first one wins.
    for (std::size_t i = 0; i < desc.fields.size() && i < values.size(); ++i)
        if (desc.fields[i].name == name) return i;
    return std::nullopt;
}

const RecordValue* TableRecord::get(std::string_view name) const {
    auto i = index_of(name);
    // The pointer leads into the values vector. Adding or removing a field can move the elements,
    // so look it up again after such a change.
    return i ? &values[*i] : nullptr;
}

RecordValue* TableRecord::get(std::string_view name) {
    auto i = index_of(name);
    return i ? &values[*i] : nullptr;
}

void TableRecord::set(std::string_view name, RecordValue value) {
    // Taken before the value is moved away below, as the type can no longer be relied on
    // afterwards.
    const DataType dt = value.data_type();
    if (auto i = index_of(name)) {
        auto& f = desc.fields[*i];
        // An existing field keeps its position and name; a value of another type is allowed and
        // changes the described type with it.
        f.data_type = dt;
        if (auto* rec = value.if_<TableRecord>()) f.sub_desc = rec->desc;
        values[*i] = std::move(value);
        return;
    }
    RecordDescField f;
    f.name = std::string(name);
    f.data_type = dt;
    if (auto* rec = value.if_<TableRecord>()) f.sub_desc = rec->desc;
    // Both vectors grow by one at the end, which gives the new field the same index in each and
    // keeps the order of insertion.
    desc.fields.push_back(std::move(f));
    values.push_back(std::move(value));
}

void TableRecord::remove(std::string_view name) {
    // Erases the same index from both vectors, as otherwise the later fields would be paired with
    // the wrong values. An unknown name changes nothing.
    if (auto i = index_of(name)) {
        desc.fields.erase(desc.fields.begin() + static_cast<std::ptrdiff_t>(*i));
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(*i));
    }
}

}  // namespace vornakel
