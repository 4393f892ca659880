#pragma once
// Data types and the record model: DataType, ValueType, RecordValue,
// ArrayValue, RecordDesc and TableRecord.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/box.hpp"
#include "core/base/error.hpp"
#include "core/storage/aipsio.hpp"

namespace vornakel {

using Complex = std::complex<float>;
using DComplex = std::complex<double>;

// casacore's data types, in variant order (not code order: see data_type_code).
enum class DataType : std::uint8_t {
    Bool, Char, UChar, Short, UShort, Int, UInt, Float, Double, Complex, DComplex, String, Table, Record,
    ArrayBool, ArrayChar, ArrayUChar, ArrayShort, ArrayUShort, ArrayInt, ArrayUInt, ArrayFloat, ArrayDouble,
    ArrayComplex, ArrayDComplex, ArrayString, Other, Quantity, ArrayQuantity, Int64, ArrayInt64,
};

enum class ValueType : std::uint8_t {
    Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String, Record,
};

// Errors of the record codecs (AipsIO and JSON forms).
enum class RecordErrorKind { AipsIo, UnknownDataType, LegacyKeywordSet, Message };

class RecordError : public KindError<RecordErrorKind> {
public:
    using Kind = RecordErrorKind;
    static RecordError aips_io(const AipsIoError& inner);
    static RecordError unknown_data_type(std::int32_t code);
    static RecordError legacy_keyword_set(std::string_view type_name);
    static RecordError message(std::string text);

    std::int32_t code = 0;  // UnknownDataType

private:
    RecordError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// Throws RecordError::UnknownDataType for codes outside 0..30.
DataType data_type_from_i32(std::int32_t code);
std::int32_t data_type_code(DataType t) noexcept;
// The variant name ("Int", "ArrayDouble", ...).
std::string_view data_type_name(DataType t) noexcept;
bool is_array_type(DataType t) noexcept;
// ArrayInt64 -> Int64, ArrayQuantity -> Quantity; scalars map to themselves.
DataType element_type(DataType t) noexcept;
// Int64 -> ArrayInt64 etc.; nullopt for types without an array form.
std::optional<DataType> array_type_of(DataType scalar) noexcept;
// Bytes of one element of a fixed-width scalar type: Bool, Char, UChar 1;
// Short, UShort 2; Int, UInt, Float 4; Double, Complex, Int64 8; DComplex 16;
// 0 for String, Record, Table, array types and the rest.
std::uint32_t fixed_element_bytes(DataType t) noexcept;
// Bits of one such element when packed: 1 for Bool, 8 per byte otherwise, 0
// where fixed_element_bytes is 0.
std::uint64_t fixed_element_bits(DataType t) noexcept;

// Upper-cases ASCII and looks the casacore valueType name up; nullopt when unknown.
std::optional<ValueType> value_type_from_casa_name(std::string_view name);
std::string_view value_type_name(ValueType t) noexcept;  // "Bool", "DComplex", ...
DataType value_type_data_type(ValueType t) noexcept;
std::optional<ValueType> data_type_value_type(DataType t) noexcept;

// NumPy dtype names used at the Python boundary.
std::optional<std::string_view> data_type_to_np(std::optional<DataType> t) noexcept;
std::optional<std::string_view> np_kind_itemsize(std::string_view kind, long long itemsize) noexcept;

// One element list per element type; variant index k holds the element type of
// RecordValue variant k.
using ArrayData = std::variant<std::vector<bool>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                               std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
                               std::vector<std::int64_t>, std::vector<float>, std::vector<double>,
                               std::vector<Complex>, std::vector<DComplex>, std::vector<std::string>>;

std::size_t array_data_size(const ArrayData& d) noexcept;
// The array DataType of an element list (Bool -> ArrayBool, ...).
DataType array_data_type(const ArrayData& d) noexcept;
// An empty element list for a scalar element type; nullopt for types without one.
std::optional<ArrayData> empty_array_data(DataType element) noexcept;

struct RecordValue;

// An array: extents and elements in storage order (fastest axis first).
// Arrays inside records list extents fastest axis first; cell values of array
// columns list them slowest axis first over the same element order.
struct ArrayValue {
    std::vector<std::uint32_t> shape;
    ArrayData data;

    std::size_t size() const noexcept { return array_data_size(data); }
    DataType data_type() const noexcept { return array_data_type(data); }
    std::vector<RecordValue> elements() const;
    friend bool operator==(const ArrayValue&, const ArrayValue&) = default;
};

struct RecordDesc;

struct RecordDescField {
    std::string name;
    DataType data_type = DataType::Int;
    Box<RecordDesc> sub_desc;  // Record fields
    std::optional<std::vector<std::int64_t>> shape;
    std::optional<std::string> table_desc_name;
    std::string comment;
    friend bool operator==(const RecordDescField&, const RecordDescField&) = default;
};

struct RecordDesc {
    std::vector<RecordDescField> fields;

    // Read a "RecordDesc" object (defined in record.cpp).
    static RecordDesc read(Reader& r);
    friend bool operator==(const RecordDesc&, const RecordDesc&) = default;
};

// casacore's record types: a record of fixed structure (0) refuses new
// fields, removals and type changes; one of variable structure (1) takes them.
inline constexpr std::int32_t fixed_record_type = 0;
inline constexpr std::int32_t variable_record_type = 1;

// An ordered record with its description. Lookups take the first field of a
// name; values[i] belongs to desc.fields[i].
struct TableRecord {
    RecordDesc desc;
    // casacore's record type: 1 (variable structure) for every record made
    // here, so that casacore may add, change and remove fields of what we
    // write; a record read from a file keeps the type it was stored with.
    std::int32_t record_type = variable_record_type;
    std::vector<RecordValue> values;

    // Read a nested "TableRecord" object (defined in record.cpp).
    static TableRecord read(Reader& r);

    const RecordValue* get(std::string_view name) const;
    RecordValue* get(std::string_view name);
    std::optional<std::size_t> index_of(std::string_view name) const;
    void set(std::string_view name, RecordValue value);
    void remove(std::string_view name);
    std::size_t size() const noexcept { return values.size(); }
    bool empty() const noexcept { return values.empty(); }
    friend bool operator==(const TableRecord&, const TableRecord&);
};

// A table reference by path, as stored.
struct TableRef {
    std::string path;
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

using RecordVariant = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                   std::int64_t, float, double, Complex, DComplex, std::string, TableRecord, TableRef,
                                   ArrayValue>;

// One keyword, field or cell value.
struct RecordValue {
    enum class Kind : std::uint8_t {
        Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String, Record, Table, Array,
    };
    RecordVariant v;

    RecordValue() : v(false) {}
    template <class T>
        requires std::is_constructible_v<RecordVariant, T&&> && (!std::is_same_v<std::decay_t<T>, RecordValue>) &&
                 (!std::is_same_v<std::decay_t<T>, const char*>)
    RecordValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design
    RecordValue(const char* s) : v(std::string(s)) {}  // NOLINT

    Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
    // The DataType of a field holding this value (Array: its array type).
    DataType data_type() const noexcept;

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T>
    const T& as() const { return std::get<T>(v); }
    template <class T>
    T& as() { return std::get<T>(v); }
    template <class T>
    const T* if_() const noexcept { return std::get_if<T>(&v); }
    template <class T>
    T* if_() noexcept { return std::get_if<T>(&v); }

    friend bool operator==(const RecordValue& a, const RecordValue& b) { return a.v == b.v; }
};

inline bool operator==(const TableRecord& a, const TableRecord& b) {
    return a.desc == b.desc && a.record_type == b.record_type && a.values == b.values;
}

}  // namespace vornakel
