#pragma once
// The whole-file writer of IncrementalStMan: the data file of one new data
// manager of scalar columns.
// Inputs: the row count, the table description, one value list per
// description column (each exactly row-count long) and the selection: the
// description positions of the data manager's columns, in the order the data
// manager holds them. The file made is little-endian; nothing is written to
// disk (the caller names and writes the bytes). Failures are TableCreateError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/stman/cell_rows.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

// `rows`: empty, or one entry per description column; a column with one
// takes its cells from it (see CellRows) and its value list is not read.
std::vector<std::uint8_t> build_ism_data(std::uint64_t row_count, const TableDesc& desc,
                                         std::span<const std::vector<RecordValue>> values,
                                         std::span<const std::size_t> selection,
                                         std::span<const CellRows* const> rows = {});

}  // namespace vornakel
