// Scalar String columns of a StandardStMan read cell by cell straight from
// the mapped buckets into one flat buffer.

#include "core/table/string_fill.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/stman/ssm.hpp"

namespace vornakel {

namespace {

bool scalar_string(const ColumnDesc& cd) noexcept {
    return cd.data_type == DataType::String && !cd.kind.is_array() && !cd.kind.is_record();
}

}  // namespace

bool string_fill_serves(const Table& table, std::size_t column) {
    if (column >= table.desc().columns.size() || !scalar_string(table.desc().columns[column])) return false;
    const auto [t, c] = table.data_column(column);
    if (c >= t->desc().columns.size() || !scalar_string(t->desc().columns[c])) return false;
    try {
        return std::holds_alternative<ColumnSource::Ssm>(t->column_source(c).v);
    } catch (const TableReadError&) {
        return false;
    }
}

StringColumn fill_strings(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                          std::uint64_t incr) {
    if (column >= table.desc().columns.size()) throw TableReadError::no_such_column(fmt::format("#{}", column));
    const std::string& name = table.desc().columns[column].name;
    // The rows of the data table, in request order.
    std::vector<std::uint64_t> rows;
    const bool mapped = table.view() || incr != 1;
    if (mapped) {
        rows.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) rows.push_back(start + k * incr);
    }
    const auto [t, c] = table.data_rows(column, rows, name);
    auto gate = t->flush_gate();
    std::shared_lock lock(*gate);
    const ColumnSource src = t->column_source(c);
    const auto* s = std::get_if<ColumnSource::Ssm>(&src.v);
    if (!s) throw TableReadError::raw_unsupported(name, "not a StandardStMan String column");
    const std::int32_t max_len = t->desc().columns[c].maxlen;

    StringColumn out;
    out.offsets.reserve(static_cast<std::size_t>(count) + 1);
    out.bytes.reserve(static_cast<std::size_t>(count) * 8);
    std::size_t hint = 0;
    try {
        for (std::uint64_t k = 0; k < count; ++k) {
            if (!ssm::append_string_cell(*s->file, *s->blob, s->column, max_len, mapped ? rows[k] : start + k, hint,
                                         out.bytes))
                out.ascii = false;
            out.offsets.push_back(out.bytes.size());
        }
    } catch (const SsmError& e) {
        throw TableReadError::ssm(e);
    }
    if (count >= drop_pages_from_rows) t->drop_data_file_pages();
    return out;
}

}  // namespace vornakel
