#pragma once
// What the whole-file writers of the storage managers share: checked size
// arithmetic, the selection of a data manager's columns with their value
// lists, checks of array values against their column, and the little-endian
// scalar cell. Failures are TableCreateError.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/stman/cell_rows.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel::writer_support {

constexpr std::uint64_t i32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void fail(std::string text);

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Size arithmetic of the layouts; an overflow is refused, never wrapped.
std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::string_view what);
std::uint64_t add(std::uint64_t a, std::uint64_t b, std::string_view what);
// A byte count that must be held in memory at once; bit positions in it
// still fit 64 bits.
std::size_t memory_size(std::uint64_t n, std::string_view what);

// "{table}.{column}", for messages.
std::string where(const TableDesc& desc, const ColumnDesc& cd);

[[noreturn]] void fail_encode(const TableDesc& desc, const ColumnDesc& cd, const Error& e);

// The selected columns with their value lists, or their cells as bytes
// where `rows` (empty, or one entry per description column) holds them for
// a column the writer takes so; positions and lengths are checked here so
// that nothing below indexes past them.
struct Selected {
    const ColumnDesc* cd;
    const std::vector<RecordValue>* values;
    const CellRows* rows = nullptr;  // when set, `values` is not read
};

std::vector<Selected> select_columns(std::uint64_t row_count, const TableDesc& desc,
                                     std::span<const std::vector<RecordValue>> values,
                                     std::span<const std::size_t> selection,
                                     std::span<const CellRows* const> rows = {});

// An array value whose extents and element count disagree would be laid out
// as a record or tile run that no reader can take apart again. No axes and
// no elements is the undefined cell.
void check_array_shape(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a);

// Values of another element type would be encoded at their own width and read
// back as garbage; they are refused instead.
void check_element_type(const TableDesc& desc, const ColumnDesc& cd, const ArrayValue& a);

// The room plain_number needs.
inline constexpr std::size_t plain_number_room = 16;

// A number value of the column's own type stored straight into `out` in the
// given byte order; answers its byte count, or 0 for a value that needs the
// cell encoder and its conversions.
std::size_t plain_number(DataType type, const RecordValue& v, bool big_endian, std::uint8_t* out);

// Appends one scalar cell. Values of the column's own kind take the direct
// road; everything else goes through the cell encoder and its conversions.
void append_scalar(std::vector<std::uint8_t>& out, const ColumnDesc& cd, const RecordValue& v);

}  // namespace vornakel::writer_support
