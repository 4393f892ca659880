#include "core/stman/writer_support.hpp"

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/ssm_encode.hpp"

namespace vornakel::writer_support {

[[noreturn]] void fail(std::string text) { throw TableCreateError::io(std::move(text)); }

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

[[noreturn]] void fail_encode(const TableDesc& desc, const ColumnDesc& cd, const Error& e) {
    fail(fmt::format("encode {}: {}", where(desc, cd), e.message()));
}

// The selected columns with their value lists; positions and lengths are
// checked here so that nothing below indexes past them.
std::vector<Selected> select_columns(std::uint64_t row_count, const TableDesc& desc,
                                     std::span<const std::vector<RecordValue>> values,
                                     std::span<const std::size_t> selection,
                                     std::span<const CellRows* const> rows) {
    std::vector<Selected> out;
    out.reserve(selection.size());
    for (const std::size_t pos : selection) {
        if (pos >= desc.columns.size() || pos >= values.size())
            fail(fmt::format("column position {} lies outside the {} columns and {} value lists", pos,
                             desc.columns.size(), values.size()));
        const ColumnDesc& cd = desc.columns[pos];
        if (pos < rows.size() && rows[pos]) {
            if (!writer_takes_cell_rows(cd)) fail(fmt::format("{}: cells as bytes for a column of values", where(desc, cd)));
            if (rows[pos]->count() != row_count)
                throw TableCreateError::row_count_mismatch(rows[pos]->count(), row_count, cd.name);
            out.push_back(Selected{&cd, &values[pos], rows[pos]});
            continue;
        }
        if (values[pos].size() != row_count)
            throw TableCreateError::row_count_mismatch(values[pos].size(), row_count, cd.name);
        out.push_back(Selected{&cd, &values[pos]});
    }
    return out;
}

namespace {

// Element type of an element list (Char columns hold UChar elements).
DataType elements_type(const ArrayData& data) noexcept { return element_type(array_data_type(data)); }

bool element_fits_column(DataType column_element, const ArrayData& data) noexcept {
    const DataType held = elements_type(data);
    if (column_element == DataType::Char) return held == DataType::UChar;
    return held == column_element;
}

}  // namespace

// An array value whose extents and element count disagree would be laid out
// as a record or tile run that no reader can take apart again. No axes and
// no elements is the undefined cell.
void check_array_shape(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a) {
    std::uint64_t n = 1;
    for (const auto e : a.shape) {
        const auto m = checked_mul<std::uint64_t>(n, e);
        if (!m) fail(fmt::format("{}: array extents overflow 64 bits", where(desc, cd)));
        n = *m;
    }
    if (a.shape.empty()) n = 0;
    if (n != a.size())
        fail(fmt::format("{}: array value of {} axes with {} elements holds {} elements", where(desc, cd),
                         a.shape.size(), n, a.size()));
}

// Values of another element type would be encoded at their own width and read
// back as garbage; they are refused instead.
void check_element_type(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a) {
    if (a.size() == 0 || element_fits_column(cd.data_type, a.data)) return;
    fail(fmt::format("{}: array of {} elements in a column of {} elements", where(desc, cd),
                     data_type_name(elements_type(a.data)), data_type_name(cd.data_type)));
}

std::size_t plain_number(DataType type, const RecordValue& v, bool big_endian, std::uint8_t* out) {
    const auto put = [&](auto x) -> std::size_t {
        store(out, x, !big_endian);
        return sizeof x;
    };
    const auto put_pair = [&](auto x) -> std::size_t {
        store(out, x.real(), !big_endian);
        store(out + sizeof x.real(), x.imag(), !big_endian);
        return 2 * sizeof x.real();
    };
    switch (type) {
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
            if (const auto* x = v.if_<Complex>()) return put_pair(*x);
            break;
        case DataType::DComplex:
            if (const auto* x = v.if_<DComplex>()) return put_pair(*x);
            break;
        default: break;
    }
    return 0;
}

void append_scalar(std::vector<std::uint8_t>& out, const ColumnDesc& cd, const RecordValue& v) {
    std::uint8_t number[plain_number_room];
    if (const std::size_t n = plain_number(cd.data_type, v, false, number)) {
        out.insert(out.end(), number, number + n);
        return;
    }
    const auto cell = ssm::encode_scalar_cell(false, cd.maxlen, cd.data_type, v);
    out.insert(out.end(), cell.begin(), cell.end());
}

}  // namespace vornakel::writer_support
