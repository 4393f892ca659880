#include "core/stman/grow_cells.hpp"

#include "core/stman/ism.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/record.hpp"

namespace vornakel::grow {

std::optional<std::vector<std::uint8_t>> encode_default_cell(bool big_endian, const ColumnDesc& column) {
    const auto* scalar = std::get_if<ColumnKind::Scalar>(&column.kind.v);
    if (!scalar) return std::nullopt;
    const std::uint32_t size = ism::cell_size(column.data_type);
    if (size == 0) return std::nullopt;
    const RecordValue& value = scalar->default_value;
    if (column.data_type == DataType::Bool) {
        bool on = false;
        if (const auto* b = value.if_<bool>()) on = *b;
        else if (const auto* u = value.if_<std::uint8_t>()) on = *u != 0;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(on ? 1 : 0)};
    }
    Writer w(!big_endian);
    try {
        write_scalar_value(w, column.data_type, value);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> cell = w.take();
    cell.resize(size, 0);
    return cell;
}

}  // namespace vornakel::grow
