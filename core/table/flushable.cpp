// Whether an edit can ever be flushed. A table written by another program
// may hold data managers that this system reads but cannot write every way
// a flush may need: an IncrementalStMan one with String or array columns,
// whose cells it can neither decode nor encode, and a TiledCellStMan one,
// whose cells it writes only in place, each at the shape its row holds. An
// edit that would make the flush write such a data manager another way is
// refused before it is buffered: buffered, it would stay pending until
// the process ends and then be dropped. The judgement follows the flush's
// own choice of way (plan_flush, plan_relayout): rows added or removed lay
// every data manager out anew; columns added or removed lay out anew the
// data managers whose columns change or have cells pending; cells of an
// unchanged layout (a renamed column's too: no data file holds its name)
// are patched in place.

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/datafile.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/relayout.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace fs = std::filesystem;

struct WritableTable::StoredLimits {
    // A stored data manager that the flush must leave as it is (bar cells
    // written in place) while a column of `blocking` is in the table.
    struct Pinned {
        std::size_t dm = 0;  // in snapshot.column_set.data_managers
        std::string subject;     // "IncrementalStMan data manager GIncrementalStMan"
        std::string limitation;  // why it cannot be written
        std::set<std::string> columns;   // stored names of its columns
        // Of those, the ones that pin it: IncrementalStMan columns whose
        // cells cannot be read, wherever the buffer binds them; the
        // TiledCellStMan columns while the buffer binds them to it (bound to
        // another data manager, their cells are read and written there).
        std::set<std::string> blocking;
        std::optional<ColumnDesc> binding;  // TiledCellStMan: its first column as stored, bound to it
        // TiledCellStMan: an array cell of the shape its row holds is
        // written in place, into the data manager's first column.
        bool in_place = false;
        std::string first;
        std::vector<std::vector<std::uint32_t>> shapes;  // per stored row, slowest axis first; empty: no cell
    };
    TableDat snapshot;
    std::optional<TableDesc> bound;  // none: its data managers' names could not be read
    bool patch_way = true;           // whether a flush of an unchanged layout patches in place
    std::vector<Pinned> pinned;
};

namespace {

std::string shape_text(std::span<const std::uint32_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// "column a", "columns a, b".
std::string columns_text(const std::vector<std::string>& names) {
    return fmt::format("column{} {}", names.size() == 1 ? "" : "s", fmt::join(names, ", "));
}

}  // namespace

// ---------------------------------------------------------------- planned edits

PlannedEdit PlannedEdit::cell(std::size_t column, std::uint64_t row, const RecordValue& value) {
    // An array without axes is a cell that holds no array.
    const auto* a = value.if_<ArrayValue>();
    const bool array = a && !a->shape.empty();
    return cells(column, row, 1, array ? std::span<const std::uint32_t>(a->shape) : std::span<const std::uint32_t>(),
                 array);
}

PlannedEdit PlannedEdit::cells(std::size_t column, std::uint64_t row, std::uint64_t rows,
                               std::span<const std::uint32_t> shape, bool array) {
    return PlannedEdit{.kind = Kind::Cells, .column = column, .row = row, .rows = rows, .array = array, .shape = shape};
}

PlannedEdit PlannedEdit::add_columns(std::span<const ColumnDesc> columns) {
    return PlannedEdit{.kind = Kind::AddColumns, .added = columns};
}

PlannedEdit PlannedEdit::remove_columns(std::span<const std::size_t> positions) {
    return PlannedEdit{.kind = Kind::RemoveColumns, .removed = positions};
}

PlannedEdit PlannedEdit::rename_column(std::size_t column, std::string_view new_name) {
    return PlannedEdit{.kind = Kind::RenameColumn, .column = column, .new_name = new_name};
}

WriteTableError WriteTableError::unflushable(const fs::path& dir, std::string_view what, std::string_view why) {
    return WriteTableError(Kind::Unflushable,
                           fmt::format("{}: cannot {}: {}; nothing was changed", lossy_utf8(dir.native()), what, why));
}

// ---------------------------------------------------------------- what the stored layout allows

void WritableTable::note_limits(const TableDat* dat) {
    limits_.reset();
    if (!dat || dat->ref) return;
    const ColumnSet& set = dat->column_set;
    const TableDesc& stored = dat->desc;
    if (stored.columns.size() != set.columns.size()) return;

    auto limits = std::make_shared<StoredLimits>();
    for (std::size_t d = 0; d < set.data_managers.size(); ++d) {
        const DataManager& dm = set.data_managers[d];
        // The IncrementalStMan cells that cannot be read are those that
        // cannot be written either.
        const bool cell_tiled = dm.type_name == "TiledCellStMan";
        const bool ism = dm.type_name == "IncrementalStMan";
        if (!cell_tiled && !ism) continue;
        const auto blocks = [&](const ColumnDesc& c) {
            const bool unreadable = c.data_type == DataType::String || !c.kind.is_scalar();
            return cell_tiled || unreadable;
        };
        // Most data managers pin nothing: their columns are not gathered
        // (an open of a wide table would gather every name).
        bool any = false;
        for (std::size_t i = 0; i < set.columns.size() && !any; ++i)
            any = set.columns[i].seq == dm.seq && blocks(stored.columns[i]);
        if (!any) continue;
        StoredLimits::Pinned p;
        p.dm = d;
        std::vector<std::string> blocking;
        for (std::size_t i = 0; i < set.columns.size(); ++i) {
            if (set.columns[i].seq != dm.seq) continue;
            const ColumnDesc& c = stored.columns[i];
            p.columns.insert(c.name);
            if (p.first.empty()) p.first = c.name;
            if (blocks(c)) {
                p.blocking.insert(c.name);
                const std::string_view kind = c.kind.is_array()              ? "array"
                                              : c.data_type == DataType::String ? "String"
                                                                                : "record";
                blocking.push_back(fmt::format("{} column {}", kind, c.name));
            }
        }
        if (p.blocking.empty()) continue;
        if (dm.type_name == "IncrementalStMan") {
            p.limitation = fmt::format("vornakel can neither read nor write the IncrementalStMan cells of its {}",
                                       fmt::join(blocking, ", "));
        } else {
            p.in_place = true;
            p.limitation = "vornakel writes TiledCellStMan cells only in place, each at the shape its row holds";
            // Each row has a hypercube of its own, of the row's cell shape.
            try {
                const TsmHeader header =
                    tsm::parse_header(read_whole_file(dir / fmt::format("table.f{}", dm.seq)));
                for (const TsmCube& cube : header.cubes) {
                    std::vector<std::uint32_t>& shape = p.shapes.emplace_back();
                    for (auto it = cube.cube_shape.rbegin(); it != cube.cube_shape.rend(); ++it)
                        shape.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*it, 0, UINT32_MAX)));
                }
            } catch (const Error&) {
                // No cell is known, so none is written in place.
                p.shapes.clear();
            }
        }
        limits->pinned.push_back(std::move(p));
    }
    if (limits->pinned.empty()) return;

    limits->snapshot = *dat;
    try {
        limits->bound = bound_description(dir, *dat);
    } catch (const Error&) {
    }
    limits->patch_way = direct_arrays_inline(dir, *dat);
    for (StoredLimits::Pinned& p : limits->pinned) {
        const DataManager& dm = set.data_managers[p.dm];
        std::string name = dm.type_name;
        for (std::size_t i = 0; limits->bound && i < set.columns.size(); ++i)
            if (set.columns[i].seq == dm.seq) {
                name = limits->bound->columns[i].data_manager_group;
                if (p.in_place) p.binding = limits->bound->columns[i];
                break;
            }
        p.subject = fmt::format("{} data manager {}", dm.type_name, name);
        if (p.in_place) p.subject += fmt::format(" ({})", columns_text({p.columns.begin(), p.columns.end()}));
    }
    limits_ = std::move(limits);
}

// ---------------------------------------------------------------- the judgement

void WritableTable::check_flushable(const PlannedEdit& edit) const {
    if (!limits_ || limits_->pinned.empty()) return;
    const StoredLimits& limits = *limits_;
    using Kind = PlannedEdit::Kind;

    const auto in = [](const std::string* name, const std::set<std::string>& names) {
        return name && names.count(*name) != 0;
    };
    if (edit.kind == Kind::Cells) {
        // Cells of columns that no such data manager holds leave what the
        // flush does with those data managers as it was (a put may come in
        // a loop over many cells).
        const std::string* name =
            edit.column < disk_names_.size() && disk_names_[edit.column] ? &*disk_names_[edit.column] : nullptr;
        if (std::none_of(limits.pinned.begin(), limits.pinned.end(),
                         [&](const StoredLimits::Pinned& p) { return in(name, p.columns); }))
            return;
    }

    // The columns as the flush would find them after the edit.
    std::vector<LaidOutColumn> columns = laid_out_columns();
    bool rows_change = removed_.has_value() || base_nrow_ != std::optional<std::uint64_t>(nrow);
    std::optional<ColumnDesc> renamed;
    std::string what;
    auto name_of = [&](std::size_t i) { return i < desc->columns.size() ? desc->columns[i].name : std::string(); };
    switch (edit.kind) {
        case Kind::Cells:
            if (edit.column >= columns.size() || edit.rows == 0) return;
            columns[edit.column].pending = true;
            what = fmt::format("put cells into column {}", name_of(edit.column));
            break;
        case Kind::AddRows:
            rows_change = true;
            what = "add rows";
            break;
        case Kind::RemoveRows:
            rows_change = true;
            what = "remove rows";
            break;
        case Kind::AddColumns: {
            if (edit.added.empty()) return;
            std::vector<std::string> names;
            for (const ColumnDesc& c : edit.added) {
                columns.push_back(LaidOutColumn{&c, nullptr, false});
                names.push_back(c.name);
            }
            what = fmt::format("add {}", columns_text(names));
            break;
        }
        case Kind::RemoveColumns: {
            std::vector<std::size_t> gone(edit.removed.begin(), edit.removed.end());
            std::sort(gone.begin(), gone.end());
            gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
            while (!gone.empty() && gone.back() >= columns.size()) gone.pop_back();
            if (gone.empty()) return;
            std::vector<std::string> names;
            for (const std::size_t i : gone) names.push_back(name_of(i));
            for (auto it = gone.rbegin(); it != gone.rend(); ++it)
                columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(*it));
            what = fmt::format("remove {}", columns_text(names));
            break;
        }
        case Kind::RenameColumn:
            if (edit.column >= columns.size()) return;
            renamed = desc->columns[edit.column];
            renamed->name = std::string(edit.new_name);
            columns[edit.column].desc = &*renamed;
            what = fmt::format("rename column {} to {}", name_of(edit.column), edit.new_name);
            break;
    }

    const bool layout_changes = !limits.bound || !laid_out_as_stored(limits.snapshot, *limits.bound, columns);
    // Whether the flush lays the table out anew (keeping the data managers
    // whose columns come through unchanged) rather than patching it.
    const bool rewrite = layout_changes || !limits.patch_way;
    for (const StoredLimits::Pinned& p : limits.pinned) {
        // Once its pinning columns are gone, what it still holds is written
        // anew as any data manager is.
        const auto pins = [&](const LaidOutColumn& c) {
            return in(c.disk_name, p.blocking) && (!p.in_place || !p.binding || same_data_manager(*c.desc, *p.binding));
        };
        if (std::none_of(columns.begin(), columns.end(), pins)) continue;
        const std::string anew = fmt::format("the flush would have to rewrite {}, and {}", p.subject, p.limitation);
        if (rows_change) throw WriteTableError::unflushable(dir, what, anew);
        const bool own_cells = edit.kind == Kind::Cells && in(columns[edit.column].disk_name, p.columns) &&
                               (!p.in_place || pins(columns[edit.column]));
        if (rewrite) {
            if (!limits.snapshot.big_endian && limits.bound &&
                kept_data_manager_columns(limits.snapshot, *limits.bound, p.dm, columns))
                continue;
            std::string hint;
            if (limits.snapshot.big_endian) {
                hint = " (a big-endian table is written anew whole)";
            } else if (own_cells && layout_changes) {
                hint = " (columns were added or removed since the last flush: flush those changes first)";
            } else if (own_cells) {
                hint = " (another writer put StandardStMan array cells of this table where only a rewrite moves them)";
            } else {
                std::vector<std::string> waiting;
                for (const LaidOutColumn& c : columns)
                    if (c.pending && in(c.disk_name, p.columns)) waiting.push_back(c.desc->name);
                if (!waiting.empty())
                    hint = fmt::format(" (cells put into {} since the last flush wait to be written: flush them first)",
                                       columns_text(waiting));
            }
            throw WriteTableError::unflushable(dir, what, anew + hint);
        }
        // The layout stays: the flush patches the data files in place.
        if (!own_cells) continue;
        if (!p.in_place)
            throw WriteTableError::unflushable(dir, what,
                                               fmt::format("the flush would have to write into {}, and {}", p.subject,
                                                           p.limitation));
        const std::string& column = desc->columns[edit.column].name;
        if (*columns[edit.column].disk_name != p.first)
            throw WriteTableError::unflushable(
                dir, what,
                fmt::format("of the columns of {}, vornakel writes only the cells of {} in place", p.subject, p.first));
        for (std::uint64_t r = edit.row; r - edit.row < edit.rows; ++r) {
            const std::vector<std::uint32_t>* held = r < p.shapes.size() && !p.shapes[r].empty() ? &p.shapes[r] : nullptr;
            if (held && edit.array && std::equal(held->begin(), held->end(), edit.shape.begin(), edit.shape.end()))
                continue;
            const std::string cell = edit.array ? fmt::format("a cell of shape {}", shape_text(edit.shape))
                                                : std::string("a cell that holds no array");
            const std::string there = held ? fmt::format("a cell of shape {}", shape_text(*held)) : "no cell";
            throw WriteTableError::unflushable(dir, fmt::format("put {} into row {} of column {}", cell, r, column),
                                               fmt::format("the row holds {}, and {}", there, p.limitation));
        }
    }
}

}  // namespace vornakel
