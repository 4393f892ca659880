#include "core/table/relayout.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/table/dm_bindings.hpp"

namespace vornakel {

namespace {

using Key = std::pair<std::string, std::string>;

Key key_of(const ColumnDesc& c) {
    return {c.data_manager_type, c.data_manager_group.empty() ? c.data_manager_type : c.data_manager_group};
}

bool fixed(const std::optional<std::vector<std::int64_t>>& s) { return s && !s->empty(); }

// The stored cells were laid out for the stored column; they serve the
// buffer's only when it describes them the same way.
bool same_layout(const ColumnDesc& disk, const ColumnDesc& mine) {
    return disk.name == mine.name && disk.data_type == mine.data_type && disk.kind.v.index() == mine.kind.v.index() &&
           disk.ndim == mine.ndim && fixed(disk.shape) == fixed(mine.shape) &&
           (!fixed(disk.shape) || *disk.shape == *mine.shape) && disk.option == mine.option &&
           disk.maxlen == mine.maxlen;
}

}  // namespace

bool split_tiled_groups(TableDesc& desc) {
    std::set<Key> used;
    for (const ColumnDesc& c : desc.columns) used.insert(key_of(c));
    std::set<Key> seen;
    bool changed = false;
    for (ColumnDesc& c : desc.columns) {
        if (!c.data_manager_type.starts_with("Tiled")) continue;
        const Key key = key_of(c);
        if (seen.insert(key).second) continue;
        Key own = key;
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
    const auto& mine = buffer.desc.columns;
    out.kept_column.assign(mine.size(), false);

    std::uint32_t first_seq = std::max<std::uint32_t>(
        set.seq_count, static_cast<std::uint32_t>(std::min<std::size_t>(set.data_managers.size(), UINT32_MAX)));
    for (std::size_t d = 0; d < set.data_managers.size(); ++d) {
        const DataManager& dm = set.data_managers[d];
        if (dm.seq == UINT32_MAX) return Relayout{};
        first_seq = std::max(first_seq, dm.seq + 1);

        std::vector<std::size_t> old;
        for (std::size_t j = 0; j < set.columns.size(); ++j)
            if (set.columns[j].seq == dm.seq) old.push_back(j);
        if (old.empty()) continue;
        const Key key = key_of(bound.columns[old.front()]);
        if (key.first != dm.type_name) continue;
        std::vector<std::size_t> now;
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (key_of(mine[i]) == key) now.push_back(i);
        if (now.size() != old.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < old.size() && same; ++k) {
            const ColumnDesc& disk = snapshot->desc.columns[old[k]];
            same = buffer.disk_name(now[k]) == std::optional<std::string>(disk.name) &&
                   set.columns[old[k]].name == disk.name && same_layout(disk, mine[now[k]]) &&
                   buffer.pending_cells(now[k]).empty();
        }
        if (!same) continue;
        table::KeptDataManager keep;
        keep.blob = blobs[d];
        keep.columns = now;
        for (const std::size_t i : now) out.kept_column[i] = true;
        out.kept.push_back(std::move(keep));
    }
    out.first_seq = first_seq;
    if (out.kept.empty()) return Relayout{};
    return out;
}

}  // namespace vornakel
