/*
 * Decides which columns can pass their cells as raw bytes, how large such a cell is, and how one
 * value becomes those bytes. The column test comes first: the size and the encoder both ask it,
 * and a refusal ends them with 0 or false. Encoding then matches the value's element type, and for
 * arrays the shape, before the first byte is written, and scalars and arrays end in the same
 * element writer. Nothing is kept between calls.
 */
#include "core/stman/cell_rows.hpp"

#include <complex>
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/base/bytes.hpp"

namespace vornakel {

namespace {

// Bytes of one element as CellRows hands it; 0 for types without a fixed size.
std::uint64_t element_bytes(DataType type) noexcept {
    return type == DataType::Char ? 0 : fixed_element_bytes(type);
}

// Elements of a fixed cell shape; 0 when it has none or an extent below 1.
std::uint64_t fixed_elements(const ColumnDesc& column) noexcept {
    // Zero doubles as the refusal, since an accepted shape has at least one element: {4, 2} gives
    // 8, {4, 0} gives 0.
    if (!column.shape || column.shape->empty()) return 0;
    std::uint64_t n = 1;
    for (const std::int64_t e : *column.shape) {
        // Extents travel as 32-bit numbers in cell shapes and records.
        if (e < 1 || e > 0xFFFFFFFFll) return 0;
        // A product past 64 bits also counts as no fixed shape, so a wrapped count never reaches
        // the size calculation.
        const auto m = checked_mul<std::uint64_t>(n, static_cast<std::uint64_t>(e));
        if (!m) return 0;
        n = *m;
    }
    return n;
}

template <class T>
void put_numbers(const std::vector<T>& v, std::uint8_t* out) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Never asked for: strings have no fixed size.
    } else if constexpr (std::is_same_v<T, bool>) {
        // std::vector<bool> packs its bits and has no element array to copy from, so each flag is
        // widened to its own byte.
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] ? 1 : 0;
    } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
        // Complex numbers: real and imaginary part in turn.
        using Part = typename T::value_type;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The parts are stored separately so that each gets its own byte order. For DComplex,
            // element 1 has its real part at byte 16 and its imaginary part at byte 24.
            store_le<Part>(out + 2 * i * sizeof(Part), v[i].real());
            store_le<Part>(out + (2 * i + 1) * sizeof(Part), v[i].imag());
        }
    } else if constexpr (host_little_endian) {
        std::memcpy(out, v.data(), v.size() * sizeof(T));
    } else {
        for (std::size_t i = 0; i < v.size(); ++i) store_le<T>(out + i * sizeof(T), v[i]);
    }
}

template <class T>
bool put_scalar(const RecordValue& v, std::uint8_t* out) {
    const T* x = v.if_<T>();
    if (!x) return false;
    // The one-element vector lets a scalar share the array encoding.
    put_numbers(std::vector<T>{*x}, out);
    return true;
}

template <class T>
bool holds(const ArrayData& data) {
    return std::holds_alternative<std::vector<T>>(data);
}

// The match is exact, without widening: Int64 data for an Int column is refused, as it would put 8
// bytes where the cell has 4.
bool own_element_type(DataType type, const ArrayData& data) {
    switch (type) {
        case DataType::Bool: return holds<bool>(data);
        case DataType::UChar: return holds<std::uint8_t>(data);
        case DataType::Short: return holds<std::int16_t>(data);
        case DataType::UShort: return holds<std::uint16_t>(data);
        case DataType::Int: return holds<std::int32_t>(data);
        case DataType::UInt: return holds<std::uint32_t>(data);
        case DataType::Int64: return holds<std::int64_t>(data);
        case DataType::Float: return holds<float>(data);
        case DataType::Double: return holds<double>(data);
        case DataType::Complex: return holds<Complex>(data);
        case DataType::DComplex: return holds<DComplex>(data);
        default: return false;
    }
}

}  // namespace

bool writer_takes_cell_rows(const ColumnDesc& column) noexcept {
    if (column.kind.is_record() || element_bytes(column.data_type) == 0) return false;
    const std::string& dm = column.data_manager_type;
    // IncrementalStMan is accepted for scalars only, the tiled managers for arrays only.
    if (column.kind.is_scalar()) return dm == "StandardStMan" || dm == "IncrementalStMan";
    if (fixed_elements(column) == 0) return false;
    return dm == "StandardStMan" || dm == "TiledColumnStMan" || dm == "TiledShapeStMan";
}

std::uint64_t cell_row_bytes(const ColumnDesc& column) noexcept {
    if (!writer_takes_cell_rows(column)) return 0;
    const std::uint64_t e = element_bytes(column.data_type);
    if (column.kind.is_scalar()) return e;
    return checked_mul(fixed_elements(column), e).value_or(0);
}

std::uint32_t cell_row_swap_width(DataType type) noexcept {
    switch (type) {
        // A complex element is swapped by part: reversing all 8 bytes of a Complex would also
        // exchange its real and imaginary parts.
        case DataType::Complex: return 4;
        case DataType::DComplex: return 8;
        // Types without a fixed size report 0 bytes; the lower bound turns that into 1, meaning no
        // swap.
        default: return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, element_bytes(type)));
    }
}

bool encode_cell_row(const ColumnDesc& column, const RecordValue& value, std::uint8_t* out) {
    // Past this check an array column is known to have a non-empty shape, which the dereferences
    // below rely on.
    if (!writer_takes_cell_rows(column)) return false;
    if (column.kind.is_scalar()) {
        switch (column.data_type) {
            case DataType::Bool: return put_scalar<bool>(value, out);
            case DataType::UChar: return put_scalar<std::uint8_t>(value, out);
            case DataType::Short: return put_scalar<std::int16_t>(value, out);
            case DataType::UShort: return put_scalar<std::uint16_t>(value, out);
            case DataType::Int: return put_scalar<std::int32_t>(value, out);
            case DataType::UInt: return put_scalar<std::uint32_t>(value, out);
            case DataType::Int64: return put_scalar<std::int64_t>(value, out);
            case DataType::Float: return put_scalar<float>(value, out);
            case DataType::Double: return put_scalar<double>(value, out);
            case DataType::Complex: return put_scalar<Complex>(value, out);
            case DataType::DComplex: return put_scalar<DComplex>(value, out);
            default: return false;
        }
    }
    const ArrayValue* a = value.if_<ArrayValue>();
    // The shape too must be the column's: an indirect cell stores its own.
    if (!a || a->size() != fixed_elements(column) || a->shape.size() != column.shape->size() ||
        !own_element_type(column.data_type, a->data))
        return false;
    // The value lists its extents in the reverse order of the column: for a column shape {4, 2}
    // the value must say {2, 4}. A value saying {4, 2} has the same 8 elements but is refused.
    for (std::size_t i = 0; i < a->shape.size(); ++i)
        if (a->shape[i] != (*column.shape)[column.shape->size() - 1 - i]) return false;
    std::visit([&](const auto& v) { put_numbers(v, out); }, a->data);
    return true;
}

}  // namespace vornakel
