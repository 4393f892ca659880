/*
 * Flattens the selected scalar columns into buffers of encoded cells and has the IncrementalStMan
 * encoder turn them into one little-endian data file in memory. A column's cells come from its
 * CellRows source when it has one, otherwise from its value list, encoded one by one. The encoder
 * sees borrowed views of those buffers, so they must outlive the encoding call. With no rows a
 * separate path stores one first value per column instead.
 */
#include "core/stman/ism_writer.hpp"

#include <fmt/format.h>

#include "core/stman/ism.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/writer_support.hpp"

namespace vornakel {

using namespace writer_support;

namespace {

// One row of all columns must fit in a bucket of this size, or the encoder throws. A single Double
// column gets (32768 - 4 - 4) div (8 + 8) = 2047 rows per bucket.
constexpr std::uint64_t ism_bucket_size = 32768;

}  // namespace

std::vector<std::uint8_t> build_ism_data(std::uint64_t row_count, const TableDesc& desc,
                                         std::span<const std::vector<RecordValue>> values,
                                         std::span<const std::size_t> selection,
                                         std::span<const CellRows* const> rows) {
    const auto selected = select_columns(row_count, desc, values, selection, rows);
    // Owns the cell bytes that the spans in `columns` borrow. A buffer must not grow or shrink
    // once its span is taken, or the span dangles.
    std::vector<std::vector<std::uint8_t>> data(selected.size());
    std::vector<WriteIsmColumn> columns(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ColumnDesc& cd = *selected[i].cd;
        if (!cd.kind.is_scalar()) throw TableCreateError::not_scalar(cd.name);
        if (cd.data_type == DataType::String)
            fail(fmt::format("IncrementalStMan string column {} is not writable yet", cd.name));
        const std::uint32_t size = ism::cell_size(cd.data_type);
        if (const CellRows* cells = selected[i].rows) {
            // Bool cells come as bytes 0 or 1, as they are stored.
            if (cell_row_bytes(cd) != size)
                fail(fmt::format("{}: cells of {} bytes for a layout of {}", where(desc, cd), cell_row_bytes(cd), size));
            // The buffer gets its full size before fill writes through the raw pointer: 1000 rows
            // of Double need 8000 bytes.
            data[i].resize(memory_size(mul(row_count, size, "column data"), "column data"));
            if (row_count > 0) cells->fill(0, row_count, data[i].data());
            columns[i] = WriteIsmColumn{data[i], size};
            continue;
        }
        data[i].reserve(memory_size(mul(row_count, size, "column data"), "column data"));
        for (const RecordValue& v : *selected[i].values) {
            try {
                if (cd.data_type == DataType::Bool) {
                    const bool* b = v.if_<bool>();
                    data[i].push_back(b ? (*b ? 1 : 0) : ssm::encode_scalar_cell(false, 0, cd.data_type, v)[0]);
                } else {
                    append_scalar(data[i], cd, v);
                }
            } catch (const Error& e) {
                fail_encode(desc, cd, e);
            }
        }
        columns[i] = WriteIsmColumn{data[i], size};
    }
    try {
        if (row_count == 0) {
            // A data manager without rows stores the value its first rows
            // will read: each column's default.
            for (std::size_t i = 0; i < selected.size(); ++i) {
                const ColumnDesc& cd = *selected[i].cd;
                const auto* scalar = std::get_if<ColumnKind::Scalar>(&cd.kind.v);
                try {
                    data[i] = scalar ? ssm::encode_scalar_cell(false, cd.maxlen, cd.data_type, scalar->default_value)
                                     : std::vector<std::uint8_t>(columns[i].cell_size, 0);
                } catch (const Error& e) {
                    fail_encode(desc, cd, e);
                }
                // The encoder expects exactly one cell per column here, so a default that encodes
                // to another length is replaced by zero bytes of the cell's size.
                if (data[i].size() != columns[i].cell_size) data[i].assign(columns[i].cell_size, 0);
                columns[i] = WriteIsmColumn{data[i], columns[i].cell_size};
            }
            return ism::encode_empty_ism_file(false, static_cast<std::uint32_t>(ism_bucket_size), columns);
        }
        return ism::encode_ism_file(false, static_cast<std::uint32_t>(ism_bucket_size), row_count, columns);
    } catch (const IsmError& e) {
        throw TableCreateError::io(e);
    }
}

}  // namespace vornakel
