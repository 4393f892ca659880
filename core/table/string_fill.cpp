// Scalar String columns of a StandardStMan read cell by cell into one flat
// buffer: a row range from its buckets read with pread, the rows of a view
// or an increment straight from the mapped buckets.

#include "core/table/string_fill.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/stman/ssm.hpp"
#include "core/table/ssm_fill.hpp"

namespace vornakel {

namespace {

bool scalar_string(const ColumnDesc& cd) noexcept {
    return cd.data_type == DataType::String && !cd.kind.is_array() && !cd.kind.is_record();
}

// Rows start .. start + count - 1 appended to `out` from the buckets read
// with pread into a reused window: a long read through the mapping releases
// its pages at the end, and the next one faults them all in again. Only text longer
// than a cell comes from the mapping; `mapped` says whether any did. False
// when the buckets do not lie as the index says (the cell read then tells
// what is wrong).
bool fill_from_file(const ColumnSource::Ssm& s, std::int32_t max_len, std::uint64_t start, std::uint64_t count,
                    StringColumn& out, bool& mapped) {
    const std::uint64_t cell = ssm::string_cell_size(max_len);
    FileWindow window(s.file->data());
    std::vector<std::uint8_t> cells;
    return ssm_pieces(*s.file, *s.blob, s.column, start, count, cell,
                      [&](std::uint64_t, std::uint64_t n, std::uint64_t at) {
                          cells.resize(static_cast<std::size_t>(n * cell));
                          if (!window.copy(at, cells.data(), cells.size())) return false;
                          for (std::uint64_t j = 0; j < n; ++j) {
                              const std::size_t before = out.bytes.size();
                              if (!ssm::append_string_cell_bytes(*s.file, std::span(cells).subspan(j * cell, cell),
                                                                 max_len, out.bytes))
                                  out.ascii = false;
                              // More than a cell holds came from a string bucket.
                              if (max_len <= 0 && out.bytes.size() - before > 8) mapped = true;
                              out.offsets.push_back(out.bytes.size());
                          }
                          return true;
                      });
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
        // A row range is read from the file: no page of the mapping to fault
        // in, and none left to release.
        if (!mapped) {
            bool touched = false;
            if (fill_from_file(*s, max_len, start, count, out, touched)) {
                if (touched && count >= drop_pages_from_rows) t->drop_data_file_pages();
                return out;
            }
            out.offsets.assign(1, 0);
            out.bytes.clear();
            out.ascii = true;
        }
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
