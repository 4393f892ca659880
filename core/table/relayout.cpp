/*
 * Compares three views of one table: the description and column set read from table.dat, that
 * description bound to its data managers, and the columns an edit buffer would lay out now.
 * Columns are matched by position and checked by stored name, layout and data manager key, and any
 * mismatch gives the cautious answer. plan_relayout is the widest user of these checks: it asks
 * kept_data_manager_columns about each stored data manager in turn and gathers those that pass,
 * along with a number for new ones. No function here writes to a file; split_tiled_groups alone
 * changes its argument.
 */
#include "core/table/relayout.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/stman/ssm.hpp"
#include "core/table/dm_bindings.hpp"

namespace vornakel {

namespace {

using Key = std::pair<std::string, std::string>;

// An empty group falls back to the type name, so a column of type "StandardStMan" with no group
// and one with group "StandardStMan" get the same key.
Key key_of(const ColumnDesc& c) {
    return {c.data_manager_type, c.data_manager_group.empty() ? c.data_manager_type : c.data_manager_group};
}

bool fixed(const std::optional<std::vector<std::int64_t>>& s) { return s && !s->empty(); }

}  // namespace

bool same_data_manager(const ColumnDesc& a, const ColumnDesc& b) { return key_of(a) == key_of(b); }

bool same_layout(const ColumnDesc& disk, const ColumnDesc& mine) {
    // No data file holds a column's name (table.dat alone does): a renamed
    // column keeps its cells where they are. A shape without axes is no
    // fixed shape: table.dat stores it that way for columns that have none.
    return disk.data_type == mine.data_type && disk.kind.v.index() == mine.kind.v.index() &&
           disk.ndim == mine.ndim && fixed(disk.shape) == fixed(mine.shape) &&
           (!fixed(disk.shape) || *disk.shape == *mine.shape) && disk.option == mine.option &&
           disk.maxlen == mine.maxlen;
}

bool laid_out_as_stored(const TableDat& snapshot, const TableDesc& bound, std::span<const LaidOutColumn> columns) {
    const TableDesc& disk = snapshot.desc;
    const std::size_t n = columns.size();
    if (disk.columns.size() != n || snapshot.column_set.columns.size() != n || bound.columns.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const ColumnDesc& d = disk.columns[i];
        const ColumnDesc& m = *columns[i].desc;
        const ColumnDesc& b = bound.columns[i];
        // A column added since the buffer was made never takes over the
        // stored cells of one that happens to have its name.
        if (!columns[i].disk_name || *columns[i].disk_name != d.name) return false;
        // The sizes were checked equal above, so index i is valid in all four lists and must mean
        // the same column in each.
        if (snapshot.column_set.columns[i].name != d.name) return false;
        if (b.data_manager_type != m.data_manager_type || b.data_manager_group != m.data_manager_group) return false;
        // The stored cells were laid out for these; cells of another shape,
        // kind or length would not fit them.
        if (!same_layout(d, m)) return false;
    }
    return true;
}

bool direct_arrays_inline(const std::filesystem::path& dir, const TableDat& snapshot) {
    const TableDesc& disk = snapshot.desc;
    const std::size_t n = std::min(disk.columns.size(), snapshot.column_set.columns.size());
    for (const DataManager& dm : snapshot.column_set.data_managers) {
        const StandardStMan* blob = dm.blob.ssm();
        if (!blob) continue;
        std::vector<std::pair<std::size_t, const ColumnDesc*>> direct;
        // Position of a column among all columns of this data manager, direct arrays or not. For
        // scalar, direct array, scalar, direct array the list holds 1 and 3.
        std::size_t within = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (snapshot.column_set.columns[i].seq != dm.seq) continue;
            if (ssm::is_direct_array(disk.columns[i])) direct.emplace_back(within, &disk.columns[i]);
            ++within;
        }
        if (direct.empty()) continue;
        std::optional<StandardStManFile> file;
        try {
            file.emplace(StandardStManFile::open(dir, dm.seq, snapshot.big_endian));
        } catch (const Error&) {
            continue;  // left for the patch to judge
        }
        for (const auto& [index, column] : direct) {
            bool inline_cells = false;
            try {
                // An error here leaves the flag false, so the answer is false; a file that fails
                // to open is skipped instead.
                inline_cells = file->direct_cells_inline(*blob, index, *column);
            } catch (const Error&) {
            }
            if (!inline_cells) return false;
        }
    }
    return true;
}

std::optional<std::vector<std::size_t>> kept_data_manager_columns(const TableDat& snapshot, const TableDesc& bound,
                                                                  std::size_t d,
                                                                  std::span<const LaidOutColumn> columns) {
    const ColumnSet& set = snapshot.column_set;
    if (d >= set.data_managers.size() || snapshot.desc.columns.size() != set.columns.size() ||
        bound.columns.size() != set.columns.size())
        return std::nullopt;
    const DataManager& dm = set.data_managers[d];
    // Stored columns are found by sequence number, the buffer's by key; both lists ascend, so
    // entry k of one is paired with entry k of the other.
    std::vector<std::size_t> old;
    for (std::size_t j = 0; j < set.columns.size(); ++j)
        if (set.columns[j].seq == dm.seq) old.push_back(j);
    if (old.empty()) return std::nullopt;
    const Key key = key_of(bound.columns[old.front()]);
    if (key.first != dm.type_name) return std::nullopt;
    std::vector<std::size_t> now;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (key_of(*columns[i].desc) == key) now.push_back(i);
    // A column added to or taken from the group shows up as a different count. Reordering passes
    // this test but fails the names below: stored A, B against B, A stops at k = 0.
    if (now.size() != old.size()) return std::nullopt;
    for (std::size_t k = 0; k < old.size(); ++k) {
        const ColumnDesc& disk = snapshot.desc.columns[old[k]];
        const LaidOutColumn& mine = columns[now[k]];
        if (!mine.disk_name || *mine.disk_name != disk.name || set.columns[old[k]].name != disk.name ||
            !same_layout(disk, *mine.desc) || mine.pending)
            return std::nullopt;
    }
    return now;
}

bool split_tiled_groups(TableDesc& desc) {
    // All keys are collected before any group is renamed, so a new name cannot collide with that
    // of a later column.
    std::set<Key> used;
    for (const ColumnDesc& c : desc.columns) used.insert(key_of(c));
    std::set<Key> seen;
    bool changed = false;
    for (ColumnDesc& c : desc.columns) {
        if (!c.data_manager_type.starts_with("Tiled")) continue;
        const Key key = key_of(c);
        // The first column with a key keeps its group; only repeats go on to be renamed.
        if (seen.insert(key).second) continue;
        Key own = key;
        // The key itself is in use, so at least one suffix is tried. With groups G, G and G_1 of
        // one type, the second column finds G_1 taken and becomes G_2.
        for (std::uint32_t i = 1; used.contains(own); ++i) own.second = fmt::format("{}_{}", key.second, i);
        used.insert(own);
        seen.insert(own);
        c.data_manager_group = own.second;
        changed = true;
    }
    return changed;
}

Relayout plan_relayout(const WritableTable& buffer, const std::optional<TableDat>& snapshot) {
    Relayout out;
    if (!snapshot || snapshot->ref || snapshot->big_endian) return out;
    // Equal row counts alone would not reveal dropped rows made up for by added ones, hence the
    // separate test. An unset loaded count compares unequal, so nothing is kept then either.
    if (buffer.rows_dropped() || buffer.loaded_nrow() != std::optional<std::uint64_t>(buffer.nrow)) return out;
    const ColumnSet& set = snapshot->column_set;
    if (snapshot->desc.columns.size() != set.columns.size()) return out;
    TableDesc bound;
    try {
        bound = bound_description(buffer.dir, *snapshot);
    } catch (const Error&) {
        return out;
    }
    const std::vector<DmBlob> blobs = table::dm_blobs_of(*snapshot);
    const auto& mine = buffer.desc->columns;
    out.kept_column.assign(mine.size(), false);
    const std::vector<LaidOutColumn> columns = buffer.laid_out_columns();

    // Starting point for new numbers, raised in the loop past each stored one. With a seq_count of
    // 3 and managers numbered 0 and 4 it goes from 3 to 5.
    std::uint32_t first_seq = std::max<std::uint32_t>(
        set.seq_count, static_cast<std::uint32_t>(std::min<std::size_t>(set.data_managers.size(), UINT32_MAX)));
    for (std::size_t d = 0; d < set.data_managers.size(); ++d) {
        const DataManager& dm = set.data_managers[d];
        // Adding one to this number would wrap to 0 and could hand out a number already in use, so
        // the whole plan is dropped.
        if (dm.seq == UINT32_MAX) return Relayout{};
        // Done before the test for keeping, so the numbers of data managers that are laid out anew
        // are not reused either.
        first_seq = std::max(first_seq, dm.seq + 1);

        std::optional<std::vector<std::size_t>> now = kept_data_manager_columns(*snapshot, bound, d, columns);
        if (!now) continue;
        table::KeptDataManager keep;
        keep.blob = blobs[d];
        keep.columns = std::move(*now);
        for (const std::size_t i : keep.columns) out.kept_column[i] = true;
        out.kept.push_back(std::move(keep));
    }
    out.first_seq = first_seq;
    // A fresh value also clears first_seq and the column flags, so an empty plan looks the same
    // whichever way it came about.
    if (out.kept.empty()) return Relayout{};
    return out;
}

}  // namespace vornakel
