#pragma once
// What a rewrite of a table can leave as it is: the data managers on disk
// whose columns come through the edits unchanged. Adding or removing a
// column then writes the data managers it concerns and table.dat, and the
// other data files (the visibilities of a MeasurementSet, typically) keep
// their bytes and their inodes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// Whether two column descriptions name the same data manager (its type and
// group, the type where the group is empty).
bool same_data_manager(const ColumnDesc& a, const ColumnDesc& b);

// Whether stored cells laid out for column `disk` serve column `mine`: the
// same type, kind, number of axes, fixed shape, options and length. The
// name plays no part (a rename keeps the cells); callers tell which stored
// column a column of the buffer is by its name on disk.
bool same_layout(const ColumnDesc& disk, const ColumnDesc& mine);

// Whether `columns` are the stored columns of `snapshot` (with `bound` its
// description bound to the data managers) in their order, as a patch of the
// data files in place needs them: the same names on disk and now, the same
// data managers and the stored layout.
bool laid_out_as_stored(const TableDat& snapshot, const TableDesc& bound, std::span<const LaidOutColumn> columns);

// Whether the direct array cells of each StandardStMan data manager of the
// table in `dir` lie in its buckets, where a patch writes them; only a
// rewrite moves cells another writer put elsewhere. A file that cannot be
// opened counts as inline: the patch judges it.
bool direct_arrays_inline(const std::filesystem::path& dir, const TableDat& snapshot);

// The positions in `columns` of the columns that data manager
// `snapshot.column_set.data_managers[d]` keeps through a rewrite that lays
// out `columns`: the columns bound to it (by type and group, with `bound`
// the stored description bound to the data managers) are its stored
// columns in their order, with their names and stored layout, and no cell
// of them is pending. None when the rewrite must lay it out anew (or it
// holds no column).
std::optional<std::vector<std::size_t>> kept_data_manager_columns(const TableDat& snapshot, const TableDesc& bound,
                                                                  std::size_t d,
                                                                  std::span<const LaidOutColumn> columns);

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
