#pragma once
// What a rewrite of a table can leave as it is: the data managers on disk
// whose columns come through the edits unchanged. Adding or removing a
// column then writes the data managers it concerns and table.dat, and the
// other data files (the visibilities of a MeasurementSet, typically) keep
// their bytes and their inodes.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/table/create.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

struct Relayout {
    std::vector<table::KeptDataManager> kept;  // empty: everything is laid out anew
    std::vector<bool> kept_column;             // per column of the buffer's description
    std::uint32_t first_seq = 0;               // the first number free for a new data manager

    bool keeps(std::size_t column) const noexcept { return column < kept_column.size() && kept_column[column]; }
};

// The tiled writer lays out one column per data manager: of a tiled group
// that holds several columns (as another writer may have bound them), the
// second and later columns get groups of their own, "{group}_1", ...,
// unused elsewhere in `desc`. Answers whether a group changed.
bool split_tiled_groups(TableDesc& desc);

// The data managers of `snapshot` (table.dat as the flush read it) that a
// rewrite of `buffer` keeps: those whose columns the buffer still binds to
// them, in the same order, with their names and stored layout, and with no
// modified cell pending. Only when no row was added or removed, and only
// for little-endian tables (new data managers are written little-endian).
// Never throws: a snapshot it cannot judge keeps nothing.
Relayout plan_relayout(const WritableTable& buffer, const std::optional<TableDat>& snapshot);

}  // namespace vornakel
