// Interim: runs written as cells, until the run writers land.
#include <cstring>

#include "core/stman/ssm_encode.hpp"
#include "core/table/column_block.hpp"
#include "core/table/patch.hpp"

namespace vornakel::patch {

namespace {

// Unpacks the run through a block, one value per row: entry i belongs to row run.start + i, which
// the callers below count on.
std::vector<RecordValue> cells_of(const ColumnDesc& column, const RowRun& run) {
    ColumnBlock b;
    b.start = run.start;
    b.n = run.n;
    b.type = run.type;
    b.array = column.kind.is_array();
    // The block takes the extents in reverse of the column's shape: {4, 2} goes in as 2, then 4.
    if (b.array && column.shape)
        for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) b.shape.push_back(static_cast<std::uint32_t>(*it));
    // Three rows of 4 elements of 8 bytes take 3 * 4 * 8 = 96 bytes, which run.data must hold.
    b.bytes.append(run.data, run.n * run.cell_elements * block_element_bytes(run.type));
    std::vector<RecordValue> out;
    for (std::uint64_t r = run.start; r < run.start + run.n; ++r) out.push_back(b.cell(r));
    return out;
}

}  // namespace

Outcome patch_ssm_run(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                      const DataManagerBlob& blob, const ColumnDesc& column, std::size_t index, const RowRun& run) {
    // The cells point into this vector, so it must stay alive and unresized until patch_ssm
    // returns.
    const std::vector<RecordValue> values = cells_of(column, run);
    Cells cells;
    for (std::uint64_t i = 0; i < run.n; ++i) cells.emplace_back(run.start + i, &values[i]);
    const SsmColumn one[] = {SsmColumn{&column, index, std::move(cells)}};
    return patch_ssm(dir, seq, big_endian, blob, one);
}

Outcome patch_tsm_run(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                      const RowRun& run, std::uint64_t nrow, std::vector<std::uint8_t>* staging) {
    // Kept in a local for the same reason: patch_tsm reads the values through pointers.
    const std::vector<RecordValue> values = cells_of(column, run);
    Cells cells;
    for (std::uint64_t i = 0; i < run.n; ++i) cells.emplace_back(run.start + i, &values[i]);
    return patch_tsm(dir, seq, big_endian, column, cells, nrow, staging);
}

grow::CellChanges ism_changes_of_run(bool big_endian, const ColumnDesc& column, const RowRun& run) {
    grow::CellChanges out;
    // The size of out before each append is the cell's offset in the run: from start 10, rows 10,
    // 11, 12.
    for (const RecordValue& v : cells_of(column, run))
        out.emplace_back(run.start + out.size(), ssm::encode_scalar_cell(big_endian, column.maxlen, column.data_type, v));
    return out;
}

}  // namespace vornakel::patch
