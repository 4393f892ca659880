// Cells of every row of a column added since the last flush that go from
// the put straight into the buckets the flush will add to a stored
// StandardStMan file: a putcol of a new column is written once, where it
// belongs, and never held in the buffer (a column of a hundred thousand
// array cells would double the caller's memory there until the flush).

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

bool WritableTable::put_added(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                              std::span<const std::uint32_t> shape, bool array, const void* data) {
    // The buckets keep the cells as this host does only when both are
    // little-endian.
    if (std::endian::native != std::endian::little || type == DataType::Bool) return false;
    if (unsynced_creation_ || removed_ || !base_nrow_ || *base_nrow_ != nrow || start != 0 || n != nrow || n == 0)
        return false;
    if (column >= desc->columns.size() || disk_name(column) || added_placed_.count(column) || placed_.count(column))
        return false;
    if (!block_fits(column, start, n, type, shape, array)) return false;
    check_flushable(PlannedEdit::cells(column, start, n, shape, array));
    std::uint64_t cell_elements = 1;
    for (const std::uint32_t e : shape) cell_elements *= e;
    const auto cell = checked_mul<std::uint64_t>(cell_elements, block_element_bytes(type));
    const auto bytes = cell ? checked_mul(n, *cell) : std::nullopt;
    if (!bytes || *bytes < place_min_bytes() || place_min_bytes() == std::numeric_limits<std::uint64_t>::max())
        return false;

    std::optional<LockHold> write;
    if (!begin_placing(write)) return false;
    // Where the flush would put the column's buckets were it to run now.
    const auto planned = plan_added_in_place(*placed_dat_, *base_nrow_);
    const auto at = planned && column >= planned->stored
                        ? grow::added_cells(*planned->plan, column - planned->stored)
                        : std::nullopt;
    if (!at || at->cell_bytes != *cell || at->rows != n || !keep_placing(write)) {
        if (placed_.empty()) placed_hold_.reset();
        return false;
    }
    // Cells placed in the array file lengthen it past what a plan made
    // before them counts on: the flush plans afresh.
    if (at->records) kept_ssm_plan_.reset();
    std::uint64_t length = 0;
    try {
        length = grow::ssm_place_added(dir, *at, static_cast<const std::uint8_t*>(data));
    } catch (const Error& e) {
        if (placed_.empty()) placed_hold_.reset();
        throw WriteTableError::storage(e.message());
    }
    std::optional<std::uint64_t>& before = added_length_before_[at->records];
    if (!before) before = length;
    // Older buffered cells of the column are superseded.
    pending[column].clear();
    blocks_[column].clear();
    placed_[column] = {{0, n}};
    added_placed_[column] = *at;
    dirty[column] = true;
    return true;
}

void WritableTable::forget_added(std::size_t column) {
    const auto it = added_placed_.find(column);
    if (it == added_placed_.end()) return;
    const grow::AddedCells at = std::move(it->second);
    added_placed_.erase(it);
    std::optional<std::uint64_t>& before = added_length_before_[at.records];
    if (!before || std::any_of(added_placed_.begin(), added_placed_.end(),
                               [&](const auto& entry) { return entry.second.records == at.records; }))
        return;
    const std::uint64_t length = *std::exchange(before, std::nullopt);
    grow::ssm_unplace_added(dir, at, length);
}

void WritableTable::settle_added() {
    if (added_placed_.empty()) return;
    // Read back in pieces, so that the buffer's copy is the only one whole.
    constexpr std::uint64_t piece = std::uint64_t{16} << 20;
    while (!added_placed_.empty()) {
        const auto it = added_placed_.begin();
        const std::size_t column = it->first;
        const grow::AddedCells& at = it->second;
        const ColumnDesc& cd = desc->columns.at(column);
        const DataType type = element_type(cd.data_type);
        std::vector<std::uint32_t> shape;
        if (cd.kind.is_array() && cd.shape)
            for (auto e = cd.shape->rbegin(); e != cd.shape->rend(); ++e) shape.push_back(static_cast<std::uint32_t>(*e));
        const std::uint64_t rows_per_piece = std::max<std::uint64_t>(1, piece / at.cell_bytes);
        std::vector<std::uint8_t> cells;
        const auto runs = placed_[column];
        for (const auto& [first, end] : runs)
            for (std::uint64_t r = first; r < end;) {
                const std::uint64_t k = std::min(rows_per_piece, end - r);
                cells.resize(static_cast<std::size_t>(k * at.cell_bytes));
                try {
                    grow::ssm_read_added(dir, at, r, k, cells.data());
                } catch (const Error& e) {
                    throw WriteTableError::storage(e.message());
                }
                if (!store_block(column, r, k, type, shape, cd.kind.is_array(), cells.data()))
                    throw WriteTableError::storage(
                        fmt::format("{}: cells of rows {} to {} of column {} cannot be read back",
                                    lossy_utf8(dir.native()), r, r + k - 1, cd.name));
                r += k;
            }
        placed_.erase(column);
        try {
            forget_added(column);
        } catch (const Error& e) {
            throw WriteTableError::storage(e.message());
        }
    }
}

}  // namespace vornakel
