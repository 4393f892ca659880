#include "core/stman/grow_cells.hpp"

#include <algorithm>

#include "core/base/bytes.hpp"
#include "core/stman/ism.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/record.hpp"

namespace vornakel::grow {

std::optional<std::vector<std::uint8_t>> encode_default_cell(bool big_endian, const ColumnDesc& column) {
    const auto* scalar = std::get_if<ColumnKind::Scalar>(&column.kind.v);
    if (!scalar) return std::nullopt;
    const RecordValue& value = scalar->default_value;
    if (column.data_type == DataType::Bool) {
        bool on = false;
        if (const auto* b = value.if_<bool>()) on = *b;
        else if (const auto* u = value.if_<std::uint8_t>()) on = *u != 0;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(on ? 1 : 0)};
    }
    if (column.data_type == DataType::String) {
        const std::string* s = value.if_<std::string>();
        const std::string_view text = s ? std::string_view(*s) : std::string_view();
        if (column.maxlen > 0) {
            std::vector<std::uint8_t> cell(static_cast<std::size_t>(column.maxlen), 0);
            std::copy_n(text.begin(), std::min(text.size(), cell.size()), cell.begin());
            return cell;
        }
        // Up to 8 bytes fit the string reference itself; longer ones would
        // need string buckets.
        if (text.size() > 8) return std::nullopt;
        std::vector<std::uint8_t> cell(12, 0);
        std::copy(text.begin(), text.end(), cell.begin());
        store<std::int32_t>(cell.data() + 8, static_cast<std::int32_t>(text.size()), !big_endian);
        return cell;
    }
    const std::uint32_t size = ism::cell_size(column.data_type);
    if (size == 0) return std::nullopt;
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
