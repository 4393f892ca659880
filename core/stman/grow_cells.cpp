#include "core/stman/grow_cells.hpp"

#include "core/stman/ssm_encode.hpp"

namespace vornakel::grow {

std::optional<std::vector<std::uint8_t>> encode_default_cell(bool big_endian, const ColumnDesc& column) {
    const auto* scalar = std::get_if<ColumnKind::Scalar>(&column.kind.v);
    if (!scalar) return std::nullopt;
    try {
        auto cell = ssm::encode_scalar_cell(big_endian, column.maxlen, column.data_type, scalar->default_value);
        if (cell.empty()) return std::nullopt;
        return cell;
    } catch (const Error&) {
        // A variable-length string too long for its reference, or a value
        // the column's type cannot hold.
        return std::nullopt;
    }
}

}  // namespace vornakel::grow
