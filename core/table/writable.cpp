// The edit buffer: construction, edits, locking and the helpers the flush
// and the readers share. The flush itself is in flush.cpp.

#include "core/table/writable.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// The row count on disk: the sync record's when it has one that is not 0,
// else that of table.dat (`dat`); none without a readable table.dat.
std::optional<std::uint64_t> disk_row_count(const fs::path& dir, const TableDat* dat) {
    if (!dat) return std::nullopt;
    if (auto s = lock_sync_nrrow(dir); s && *s != 0) return *s;
    return dat->nrrow;
}

// About the memory a buffered cell takes: its node and its elements.
std::uint64_t approx_bytes(const RecordValue& v) {
    // A flat allowance for the map node and the value object. The sum is an estimate for bounding
    // the buffer, not an exact size.
    constexpr std::uint64_t node = 96;
    if (const auto* a = v.if_<ArrayValue>())
        return node + std::visit(
                          [](const auto& e) -> std::uint64_t {
                              using T = typename std::decay_t<decltype(e)>::value_type;
                              // std::vector<bool> packs eight flags into a byte, so 80 flags count
                              // as 10 bytes.
                              if constexpr (std::is_same_v<T, bool>) return e.size() / 8;
                              else if constexpr (std::is_same_v<T, std::string>) {
                                  std::uint64_t k = 0;
                                  // A string counts with its object and its characters, since
                                  // sizeof alone would miss long texts.
                                  for (const std::string& x : e) k += sizeof(std::string) + x.size();
                                  return k;
                              } else return e.size() * sizeof(T);
                          },
                          a->data);
    if (const auto* s = v.if_<std::string>()) return node + s->size();
    return node;
}

// The element count is passed apart from the shape, because the caller works it out with an
// overflow check and may arrive at 0 for a shape that is not empty.
template <class T>
ArrayValue zeros(std::vector<std::uint32_t> shape, std::size_t count, T zero) {
    return ArrayValue{std::move(shape), ArrayData(std::vector<T>(count, zero))};
}

}  // namespace

// ---------------------------------------------------------------- errors

WriteTableError WriteTableError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
    WriteTableError e(Kind::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", row, nrow));
    e.row = row;
    e.nrow = nrow;
    return e;
}

WriteTableError WriteTableError::no_such_column(std::string_view name) {
    WriteTableError e(Kind::NoSuchColumn, fmt::format("column {} does not exist", name));
    e.name = std::string(name);
    return e;
}

WriteTableError WriteTableError::create(const Error& inner) { return WriteTableError(Kind::Create, inner.message()); }

WriteTableError WriteTableError::rows_gone(const fs::path& dir, const std::vector<std::uint64_t>& rows,
                                           std::uint64_t nrow) {
    // Keeps the message short: of 12 rows the first ten are named, followed by "and 2 more".
    constexpr std::size_t named = 10;
    std::string list;
    for (std::size_t i = 0; i < rows.size() && i < named; ++i) list += fmt::format("{}{}", i ? ", " : "", rows[i]);
    if (rows.size() > named) list += fmt::format(" and {} more", rows.size() - named);
    WriteTableError e(Kind::RowsGone,
                      fmt::format("{}: the edits of {} {} were not written: another process added or removed rows "
                                  "since {} made (the table has {} rows now), so {} might have landed on another "
                                  "row; the other edits were written",
                                  lossy_utf8(dir.native()), rows.size() == 1 ? "row" : "rows", list,
                                  rows.size() == 1 ? "it was" : "they were", nrow,
                                  rows.size() == 1 ? "it" : "they"));
    // The field holds just the first of the rows; the list is only in the message.
    e.row = rows.empty() ? 0 : rows.front();
    e.nrow = nrow;
    return e;
}

WriteTableError WriteTableError::not_locked(const fs::path& dir) {
    return WriteTableError(Kind::NotLocked,
                           fmt::format("{}: the table is opened with user locking and this process does not hold its "
                                       "write lock: lock it for writing first (lock()); nothing was changed",
                                       lossy_utf8(dir.native())));
}

WriteTableError WriteTableError::replaced(const fs::path& dir) {
    return WriteTableError(Kind::Replaced,
                           fmt::format("{}: the table was replaced (its directory was removed and made again, or "
                                       "another was renamed over it) since it was opened; its pending edits are not "
                                       "written into the table now there",
                                       lossy_utf8(dir.native())));
}

WriteTableError WriteTableError::storage(std::string text) {
    WriteTableError e(Kind::Storage, fmt::format("storage error: {}", text));
    // Moved only after the message was formatted from it; the other way round the message would be
    // empty.
    e.text = std::move(text);
    return e;
}

// A missing, an unreadable and a malformed table.dat all give none, so a caller cannot tell a new
// table from a damaged one by this result.
std::optional<TableDat> stored_table_dat(const fs::path& dir) {
    try {
        const Buffer bytes = Buffer::open(dir / "table.dat");
        return parse_table_dat(bytes.bytes());
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string storage_error(const fs::path& path, const Error& os_error) {
    return fmt::format("{}: {}", path_text(path), os_error.message());
}

// ---------------------------------------------------------------- helpers

RecordValue added_row_value(const Table* stored, std::optional<std::size_t> stored_column, const ColumnDesc& column) {
    // The stored value is used only for a scalar column whose stored type is still the described
    // one; otherwise it could not stand for a cell of this column.
    if (stored && stored_column && column.kind.is_scalar() && *stored_column < stored->desc().columns.size() &&
        stored->desc().columns[*stored_column].data_type == column.data_type) {
        try {
            const ColumnSource source = stored->column_source(*stored_column);
            // Only a column kept by the Ism variant is asked for a value that rows added later
            // show. When it has none, the column's default is used below.
            if (const auto* ism = std::get_if<ColumnSource::Ism>(&source.v))
                if (auto last = ism->file->added_row_cell(ism->column, stored->desc().columns[*stored_column]))
                    return std::move(*last);
        } catch (const Error&) {
            // Nothing readable is stored: the default, as for other columns.
        }
    }
    return default_cell_value(column);
}

// The value of a cell nobody has written: a scalar's declared default, an empty record, or an
// array of zeros in the column's fixed shape.
RecordValue default_cell_value(const ColumnDesc& column) {
    if (const auto* s = std::get_if<ColumnKind::Scalar>(&column.kind.v)) return s->default_value;
    if (column.kind.is_record()) return TableRecord{};

    std::vector<std::uint32_t> shape;
    std::size_t count = 0;
    // A column without a fixed shape (none, or an empty one) has undefined
    // cells: no axes and no elements.
    if (column.shape && !column.shape->empty()) {
        std::optional<std::size_t> product = 1;
        // Cell shapes run in the opposite axis order to the column's shape, hence the reverse
        // walk: a column shape of [2, 3, 4] gives the cell shape [4, 3, 2] and 24 elements.
        for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
            const std::int64_t extent = *it;
            const std::uint32_t e = extent < 0 ? 0 : saturating_cast<std::uint32_t>(extent);
            shape.push_back(e);
            // A negative extent counts as 0 and so empties the whole cell. Once the product has
            // overflowed it stays unset, whatever extents follow.
            if (extent < 0) product = 0;
            if (product) product = checked_mul<std::size_t>(*product, e);
        }
        // A shape whose element count cannot even be counted holds no elements.
        count = product.value_or(0);
    }
    // The element type, not the column's own type, picks the vector, so that the array holds what
    // a put cell of this column would hold.
    switch (element_type(column.data_type)) {
        case DataType::Bool: return zeros<bool>(std::move(shape), count, false);
        case DataType::UChar: return zeros<std::uint8_t>(std::move(shape), count, 0);
        case DataType::Short: return zeros<std::int16_t>(std::move(shape), count, 0);
        case DataType::UShort: return zeros<std::uint16_t>(std::move(shape), count, 0);
        case DataType::Int: return zeros<std::int32_t>(std::move(shape), count, 0);
        case DataType::UInt: return zeros<std::uint32_t>(std::move(shape), count, 0);
        case DataType::Int64: return zeros<std::int64_t>(std::move(shape), count, 0);
        case DataType::Float: return zeros<float>(std::move(shape), count, 0.0f);
        case DataType::Double: return zeros<double>(std::move(shape), count, 0.0);
        case DataType::Complex: return zeros<Complex>(std::move(shape), count, Complex{});
        case DataType::DComplex: return zeros<DComplex>(std::move(shape), count, DComplex{});
        case DataType::String: return zeros<std::string>(std::move(shape), count, std::string());
        default: return ArrayValue{std::move(shape), ArrayData(std::vector<double>())};
    }
}

// Gives none when the column can hold the shape, otherwise the reason as text. The checks run from
// strict to loose: a fixed shape decides alone, then the number of axes, then the needs of a tiled
// data manager.
std::optional<std::string> cell_shape_refusal(const ColumnDesc& column, std::span<const std::uint32_t> shape) {
    // No axes: a cell that holds no array, which every column can hold.
    if (shape.empty()) return std::nullopt;
    const auto text = [](auto&& extents) { return fmt::format("[{}]", fmt::join(extents, ", ")); };
    if (column.shape && !column.shape->empty()) {
        const std::vector<std::int64_t>& fixed = *column.shape;
        // The fixed shape is compared in reverse axis order, so a column shape of [2, 3] takes
        // cells of [3, 2]. Negative extents count as 0, as they do in default_cell_value, so that
        // a default cell is not refused by its own column.
        bool same = shape.size() == fixed.size();
        for (std::size_t k = 0; same && k < fixed.size(); ++k)
            same = static_cast<std::int64_t>(shape[k]) == std::max<std::int64_t>(fixed[fixed.size() - 1 - k], 0);
        if (!same)
            return fmt::format("cell shape {} does not match the column's fixed shape {}", text(shape),
                               text(std::vector<std::int64_t>(fixed.rbegin(), fixed.rend())));
        return std::nullopt;
    }
    if (column.ndim > 0 && shape.size() != static_cast<std::size_t>(column.ndim))
        return fmt::format("cell shape {} does not match the column's {} axes", text(shape), column.ndim);
    // Tiles cut a cell along every axis; an axis of length 0 has none.
    if (is_tiled_type(column.data_manager_type) && std::find(shape.begin(), shape.end(), 0u) != shape.end())
        return fmt::format("cell shape {} has an axis of length 0, which the column's tiled data manager ({}) "
                           "cannot hold",
                           text(shape), column.data_manager_type);
    return std::nullopt;
}

// Judges a single text of a String column with a positive maxlen; arrays of texts and columns
// without a limit pass here. The length counts bytes, not characters: with maxlen 8, a text of 8
// bytes passes and one of 9 is refused.
std::optional<std::string> cell_text_refusal(const ColumnDesc& column, const RecordValue& cell) {
    const auto* text = cell.if_<std::string>();
    if (!text || column.kind.is_array() || column.data_type != DataType::String || column.maxlen <= 0) return std::nullopt;
    const auto most = static_cast<std::size_t>(column.maxlen);
    if (text->size() > most)
        return fmt::format("a text of {} bytes does not fit the column's texts of at most {} bytes (maxlen)",
                           text->size(), most);
    if (const auto zero = text->find('\0'); zero != std::string::npos)
        return fmt::format("a text with a zero byte (at byte {}) would end there in the column's texts of fixed "
                           "length (maxlen {})",
                           zero, most);
    return std::nullopt;
}

RecordValue relativize_subtables(const RecordValue& value, const fs::path& dir) {
    if (const auto* rec = value.if_<TableRecord>()) {
        // Records may hold records, so the walk goes down through all levels and changes a copy;
        // the caller's value stays as it was.
        TableRecord out = *rec;
        for (RecordValue& v : out.values) v = relativize_subtables(v, dir);
        return out;
    }
    const auto* ref = value.if_<TableRef>();
    // Only absolute paths are rewritten; one that is already relative is kept as given.
    if (!ref || ref->path.empty() || ref->path[0] != '/') return value;

    // Compare the folded path, so that ".." cannot make a path outside the
    // table look as if it were inside it.
    const std::string t = lexical_normalize(ref->path);
    const std::string d = lexical_normalize(path_text(dir));
    // The slash at the end makes the prefix test stop at a whole path component: without it
    // "/data/t10" would count as lying inside "/data/t1".
    auto with_slash = [](std::string s) {
        if (s.empty() || s.back() != '/') s.push_back('/');
        return s;
    };
    const std::string inside = with_slash(d);
    // For a table at /data/a.tab, the path /data/a.tab/SUB becomes "././SUB", and /data/b.tab,
    // beside it, becomes "./b.tab" further down. A path elsewhere stays absolute.
    if (t.starts_with(inside)) return TableRef{"././" + t.substr(inside.size())};
    if (d != "/" && !d.empty()) {
        const std::size_t slash = d.find_last_of('/');
        // A table directly under the root has its only slash at position 0, where cutting there
        // would leave an empty parent instead of "/".
        const std::string parent = with_slash(slash == 0 ? std::string("/") : d.substr(0, slash));
        if (t.starts_with(parent)) return TableRef{"./" + t.substr(parent.size())};
    }
    return value;
}

// ---------------------------------------------------------------- construction

WritableTable WritableTable::create(const fs::path& directory, SharedTableDesc description, const TableDat* stored,
                                    std::optional<std::uint64_t> stored_rows) {
    WritableTable t;
    t.dir = absolute_dir(directory);
    t.desc = std::move(description);
    const std::size_t n = t.desc->columns.size();
    // `pending`, `blocks_`, `dirty` and `disk_names_` are all indexed by column position and need
    // one entry per column. Adding or removing a column has to change them together with the
    // description.
    t.pending.assign(n, PendingColumn{});
    t.blocks_.clear();
    t.blocks_.resize(n);
    t.dirty.assign(n, false);
    t.disk_names_.reserve(n);
    // The name each column has on disk, kept apart from the description so that a renamed column
    // can still be found in the stored table.
    for (const ColumnDesc& c : t.desc->columns) t.disk_names_.emplace_back(c.name);
    t.lock_options = LockOptions{5, 0, LockMode::NoLock, false};
    // The caller's table.dat, parsed moments ago, spares a parse that costs
    // as much as the rest of the open for a table of many columns.
    std::optional<TableDat> read;
    if (!stored) {
        read = stored_table_dat(t.dir);
        if (read) stored = &*read;
    }
    // The row count that the edits start from; resync_rows compares later counts with it. It is
    // none when there is no readable table.dat, which is how lock() recognises a table without
    // stored rows to protect.
    t.base_nrow_ = stored && stored_rows ? stored_rows : disk_row_count(t.dir, stored);
    t.note_limits(stored);
    return t;
}

WritableTable WritableTable::create_with_lock(const fs::path& directory, SharedTableDesc description,
                                              const LockOptions& options, const TableDat* stored,
                                              std::optional<std::uint64_t> stored_rows) {
    WritableTable t = create(directory, std::move(description), stored, stored_rows);
    // The effective options can differ from the requested ones, and they are the ones kept in
    // `lock_options`.
    const LockOptions effective = effective_lock_options(options);
    // A writer's lock file lives in the table directory, which a new table
    // does not have yet.
    // A directory that cannot be made is reported with its own cause: the
    // lock file's open would report only that the directory is not there.
    std::error_code ec;
    fs::create_directories(t.dir, ec);
    if (ec || !fs::is_directory(t.dir)) {
        // The path may exist without being a directory and without an error being reported, so
        // that case is given a code of its own.
        const int code = ec ? ec.value() : ENOTDIR;
        auto err = TableCreateError::io(fmt::format("{}: {}", path_text(t.dir), os_error_text(code)));
        err.os_code = code;
        throw err;
    }
    WriteLock wl = attach_write_lock(t.dir, options.interval, effective.mode, true);
    t.lock_file = std::move(wl.file);
    if (wl.hold) t.write_hold_ = std::move(wl.hold);
    t.lock_options = effective;
    return t;
}

// ---------------------------------------------------------------- edits

void WritableTable::putcell(std::size_t column, std::uint64_t row, RecordValue value) {
    if (column >= pending.size())
        throw WriteTableError::no_such_column(column < desc->columns.size() ? desc->columns[column].name : "");
    if (row >= nrow) throw WriteTableError::row_out_of_range(row, nrow);
    // Judged before anything changes, so that a refused edit leaves the buffer as it was.
    check_flushable(PlannedEdit::cell(column, row, value));
    if (column < blocks_.size() && !blocks_[column].empty()) {
        ColumnBlocks& blocks = blocks_[column];
        // Blocks are keyed by their first row and do not overlap, so only the last one starting at
        // or before `row` can contain it. With blocks at rows 0 to 9 and 20 to 29, row 25 finds
        // the end of the map and steps back to the second.
        auto it = blocks.upper_bound(row);
        if (it != blocks.begin() && (--it)->second.end() > row) {
            // A cell of the block's type and shape goes into the block; any
            // other takes its row out of it.
            if (it->second.set(row, value)) {
                if (column < dirty.size()) dirty[column] = true;
                return;
            }
            // A row is held by a block or by a cell, not by both; otherwise the older value in the
            // block could come back when the blocks are settled.
            cut_blocks(column, row, row + 1);
        }
    }
    cell_bytes_ += approx_bytes(value);
    PendingColumn& cells = pending[column];
    // Whole columns arrive in ascending rows: each goes in at the end.
    if (cells.empty() || cells.rbegin()->first < row)
        cells.emplace_hint(cells.end(), row, BufferedCell{std::move(value), true});
    else
        cells.insert_or_assign(row, BufferedCell{std::move(value), true});
    if (column < dirty.size()) dirty[column] = true;
    unplace(column, row, row + 1);
}

// Rows that exist are put before one past the end is refused: with 10 rows, a start of 8 and three
// values, rows 8 and 9 are buffered and then row 10 throws.
void WritableTable::putcol(std::size_t column, std::uint64_t start, const std::vector<RecordValue>& values) {
    // Judged before the first is put; rows past the end are refused below.
    for (std::size_t i = 0; start < nrow && i < values.size() && i < nrow - start; ++i)
        check_flushable(PlannedEdit::cell(column, start + i, values[i]));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto row = checked_add<std::uint64_t>(start, i);
        // The row number itself overflowed, so the largest one stands in for it in the message.
        if (!row) throw WriteTableError::row_out_of_range(UINT64_MAX, nrow);
        putcell(column, *row, values[i]);
    }
}

// Takes a run of rows as raw bytes in place of one value per cell. False is not a failure: it says
// that the run cannot be kept as a block and that nothing was stored, so the caller has to put it
// in another way.
bool WritableTable::put_block(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                              std::span<const std::uint32_t> shape, bool array, const void* data) {
    if (!store_block(column, start, n, type, shape, array, data)) return false;
    // The sum cannot overflow here, as store_block has already refused such a range through
    // block_fits.
    unplace(column, start, start + n);
    return true;
}

bool WritableTable::store_block(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                                std::span<const std::uint32_t> shape, bool array, const void* data) {
    // The order matters: the fit is tested, the edit judged and the size worked out before the
    // buffer is touched, so a return of false or a throw from these steps changes nothing.
    if (!block_fits(column, start, n, type, shape, array)) return false;
    check_flushable(PlannedEdit::cells(column, start, n, shape, array));
    const auto end = checked_add(start, n);

    ColumnBlock block;
    block.start = start;
    block.n = n;
    block.type = type;
    block.shape.assign(shape.begin(), shape.end());
    block.array = array;
    const std::size_t cell = block.cell_bytes();
    // The size of the run in bytes: 100 cells of 8 floats take 32 bytes each, 3200 in all. It has
    // to fit size_t as well, since it is used as a memory size below.
    const auto total = checked_mul<std::uint64_t>(cell, n);
    // Cells without elements have nothing a block could hold.
    if (cell == 0 || !total || *total > SIZE_MAX) return false;

    // The new cells supersede whatever the rows held in the buffer.
    PendingColumn& cells = pending[column];
    // Both bounds are lower bounds, so exactly the rows from `start` up to but not including `end`
    // go.
    cells.erase(cells.lower_bound(start), cells.lower_bound(*end));
    // This must come before the search for a neighbour: afterwards no block reaches into the
    // range, so the block in front ends at `start` or earlier.
    cut_blocks(column, start, *end);
    ColumnBlocks& blocks = blocks_[column];
    // A run of puts in ascending rows (a putcol loop in chunks) grows one
    // block.
    if (auto it = blocks.lower_bound(start); it != blocks.begin()) {
        // The run is appended only when the block in front ends exactly at `start` and has the
        // same type and shape: a block of rows 0 to 99 followed by a put of 100 to 199 becomes one
        // of 200 rows. Any gap or difference starts a new block.
        ColumnBlock& before = std::prev(it)->second;
        if (before.end() == start && before.type == type && before.shape == block.shape && before.array == array) {
            before.bytes.append(data, static_cast<std::size_t>(*total));
            before.n += n;
            dirty[column] = true;
            return true;
        }
    }
    block.bytes.append(data, static_cast<std::size_t>(*total));
    blocks.emplace(start, std::move(block));
    dirty[column] = true;
    return true;
}

bool WritableTable::block_fits(std::size_t column, std::uint64_t start, std::uint64_t n, DataType type,
                               std::span<const std::uint32_t> shape, bool array) const {
    // An empty run is refused too, so no block without rows enters the buffer.
    if (n == 0 || column >= desc->columns.size() || column >= pending.size() || column >= blocks_.size()) return false;
    // Once rows have been removed, edits are kept as single cells only, the form in which
    // drop_rows renumbers them.
    if (removed_) return false;
    const auto end = checked_add(start, n);
    // Covers both a range whose end overflows and one that runs past the last row.
    if (!end || *end > nrow) return false;
    const ColumnDesc& cd = desc->columns[column];
    // The bytes are taken as they are, without conversion, so the type must be exactly the
    // column's element type and one that has a fixed width.
    if (cd.kind.is_record() || element_type(cd.data_type) != type || block_element_bytes(type) == 0) return false;
    if (cd.kind.is_array() != array) return false;
    if (array) {
        // Only the column's fixed shape: cells of other shapes need the
        // layouts that keep a shape per cell.
        if (!cd.shape || cd.shape->empty() || cd.shape->size() != shape.size()) return false;
        // The column's shape runs in reverse axis order to the cell's: [2, 3] in the description
        // matches [3, 2] here.
        for (std::size_t i = 0; i < shape.size(); ++i)
            if ((*cd.shape)[shape.size() - 1 - i] != static_cast<std::int64_t>(shape[i])) return false;
    } else if (!shape.empty()) {
        return false;
    }
    return true;
}

// Takes the rows from `start` up to but not including `end` out of the column's blocks, splitting
// a block that reaches over either edge. Cutting rows 3 to 5 from a block of rows 0 to 9 leaves
// one of rows 0 to 2 and one of rows 6 to 9.
void WritableTable::cut_blocks(std::size_t column, std::uint64_t start, std::uint64_t end) {
    if (column >= blocks_.size() || start >= end) return;
    ColumnBlocks& blocks = blocks_[column];
    auto it = blocks.upper_bound(start);
    // The block in front of the found position may begin before the cut and still reach into it.
    if (it != blocks.begin() && std::prev(it)->second.end() > start) --it;
    while (it != blocks.end() && it->second.start < end) {
        ColumnBlock& b = it->second;
        const std::size_t cell = b.cell_bytes();
        // The tail has to be copied first, because the steps below shrink or erase the block that
        // its bytes come from.
        if (b.end() > end) {
            // The rows after the cut stay, as a block of their own.
            ColumnBlock tail;
            tail.start = end;
            tail.n = b.end() - end;
            tail.type = b.type;
            tail.shape = b.shape;
            tail.array = b.array;
            tail.bytes.append(b.row_bytes(end), static_cast<std::size_t>(tail.n) * cell);
            blocks.emplace(end, std::move(tail));
        }
        // The front part keeps its first row and so its key in the map. A tail added above starts
        // at `end`, which stops the loop when the walk gets to it.
        if (b.start < start) {
            b.n = start - b.start;
            b.bytes.shrink(static_cast<std::size_t>(b.n) * cell);
            ++it;
        } else {
            it = blocks.erase(it);
        }
    }
}

// The pointer leads into `scattered_` and is good only until that list changes.
const WritableTable::ScatteredCells* WritableTable::scattered_of(std::size_t column) const noexcept {
    for (const ScatteredCells& c : scattered_)
        if (c.column == column) return &c;
    return nullptr;
}

void WritableTable::settle_scattered(std::size_t column) {
    const auto it = std::find_if(scattered_.begin(), scattered_.end(),
                                 [&](const ScatteredCells& c) { return c.column == column; });
    if (it == scattered_.end()) return;
    // Copied before the erase, which would leave a reference to the entry dangling.
    const ScatteredCells c = *it;
    scattered_.erase(it);
    PendingColumn& cells = pending[column];
    const std::size_t width = block_element_bytes(c.type);
    const auto* bytes = static_cast<const std::uint8_t*>(c.data);
    // Value i lies at i times the element width and belongs to the i-th row of the list; a cell
    // already buffered for that row is replaced.
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        RecordValue v = scalar_of_bytes(c.type, bytes + i * width);
        cell_bytes_ += approx_bytes(v);
        cells.insert_or_assign(c.rows[i], BufferedCell{std::move(v), true});
    }
}

bool WritableTable::flush_scattered(std::span<const ScatteredCells> cells) {
    for (const ScatteredCells& c : cells) {
        // All columns are checked before any is taken, so false means that nothing was changed and
        // the caller can put the cells one by one.
        if (c.column >= desc->columns.size() || c.column >= pending.size() || c.column >= blocks_.size()) return false;
        const ColumnDesc& cd = desc->columns[c.column];
        if (cd.kind.is_array() || cd.kind.is_record() || cd.data_type != c.type || block_element_bytes(c.type) == 0)
            return false;
        // The column must have no other buffered edits, or two forms of the buffer could hold
        // different values for one row.
        if (removed_ || !pending[c.column].empty() || !blocks_[c.column].empty() || placed_.count(c.column))
            return false;
        // The rows ascend and each column comes once: the caller sorted them.
        if (c.rows.empty() || c.rows.back() >= nrow) return false;
    }
    // The range from the first to the last row is judged as a whole, including rows in between
    // that are not written: rows 5, 9 and 20 are judged as 16 rows from row 5.
    for (const ScatteredCells& c : cells)
        check_flushable(PlannedEdit::cells(c.column, c.rows.front(), c.rows.back() - c.rows.front() + 1, {}, false));
    // An entry refers to the caller's values by pointer, so none may outlive this call. Both ways
    // out therefore turn what is left into cells that own their values.
    scattered_.assign(cells.begin(), cells.end());
    for (const ScatteredCells& c : cells) dirty[c.column] = true;
    try {
        flush();
    } catch (...) {
        // What the flush did not write stays for the next one, as put cells.
        while (!scattered_.empty()) settle_scattered(scattered_.front().column);
        throw;
    }
    // Every way of the flush writes them or makes them put cells first;
    // none is left, but one would stay for the next flush.
    while (!scattered_.empty()) {
        // Marked again, so that the next flush takes up the column even if this one cleared its
        // mark.
        dirty[scattered_.front().column] = true;
        settle_scattered(scattered_.front().column);
    }
    return true;
}

// Turns the scattered cells and blocks of one column into single cells, the form that the edits
// and readers working row by row need. This costs a value and a map node per row, which the blocks
// were there to save.
void WritableTable::settle_column(std::size_t column) {
    settle_scattered(column);
    if (column >= blocks_.size() || blocks_[column].empty()) return;
    PendingColumn& cells = pending[column];
    for (const auto& [first, block] : blocks_[column])
        for (std::uint64_t r = block.start; r < block.end(); ++r) {
            RecordValue v = block.cell(r);
            cell_bytes_ += approx_bytes(v);
            cells.insert_or_assign(r, BufferedCell{std::move(v), true});
        }
    blocks_[column].clear();
}

void WritableTable::settle_blocks() const {
    // The cells show what the blocks and the placed cells showed: only the
    // form of the buffer changes, which is why readers that know only cells
    // may call it.
    auto* self = const_cast<WritableTable*>(this);
    self->settle_placed();
    for (std::size_t c = 0; c < blocks_.size(); ++c) self->settle_column(c);
}

// Drops the column's edits in these three forms without writing them; `dirty` is left for the
// caller to set.
void WritableTable::clear_column(std::size_t column) {
    std::erase_if(scattered_, [&](const ScatteredCells& c) { return c.column == column; });
    if (column < pending.size()) pending[column].clear();
    if (column < blocks_.size()) blocks_[column].clear();
}

bool WritableTable::has_pending(std::size_t column) const {
    if (column < blocks_.size() && !blocks_[column].empty()) return true;
    if (scattered_of(column)) return true;
    if (column >= pending.size()) return false;
    // A buffered cell that is not modified is only a copy of a stored value and gives nothing to
    // write.
    return std::any_of(pending[column].begin(), pending[column].end(), [](const auto& e) { return e.second.modified; });
}

// Cells count with their estimate, blocks with their real bytes. Scattered cells are left out,
// since their values lie in the caller's memory.
std::uint64_t WritableTable::pending_bytes() const noexcept {
    std::uint64_t k = cell_bytes_;
    for (const ColumnBlocks& blocks : blocks_)
        for (const auto& [first, block] : blocks) k += block.bytes.size();
    return k;
}

// The bound in bytes, from a decimal number with an optional k, m or g for powers of 1024: "512m"
// gives 536870912. An unset, empty or malformed text gives 1 GiB.
std::uint64_t write_buffer_bound() {
    constexpr std::uint64_t fallback = std::uint64_t{1} << 30;
    const char* text = std::getenv("VORNAKEL_WRITE_BUFFER");
    if (!text || !*text) return fallback;
    char* rest = nullptr;
    const unsigned long long v = std::strtoull(text, &rest, 10);
    // Nothing was consumed, so the text does not start with a number.
    if (rest == text) return fallback;
    std::uint64_t scale = 1;
    switch (*rest) {
        case 'k': case 'K': scale = std::uint64_t{1} << 10; ++rest; break;
        case 'm': case 'M': scale = std::uint64_t{1} << 20; ++rest; break;
        case 'g': case 'G': scale = std::uint64_t{1} << 30; ++rest; break;
        default: break;
    }
    // Only one unit letter is taken: "64mb" leaves the "b" over and falls back as a whole instead
    // of being read as 64m.
    if (*rest != '\0') return fallback;
    return checked_mul<std::uint64_t>(v, scale).value_or(fallback);
}

void WritableTable::putkeyword(std::string_view name, const RecordValue& value) {
    // References to tables inside or beside this one are made relative, so that they still hold
    // when the tables are moved together.
    desc.mut().keywords.set(name, relativize_subtables(value, dir));
}

void WritableTable::removecolkeyword(std::size_t column, std::string_view name) {
    // There is no column at this position, so there is no name to report.
    if (column >= desc->columns.size()) throw WriteTableError::no_such_column("");
    desc.mut().columns[column].keywords.remove(name);
    desc_changed = true;
}

void WritableTable::addcol(ColumnDesc column) {
    // The column is judged as a group of one; columns that can only be added together have to go
    // through addcols.
    check_flushable(PlannedEdit::add_columns(std::span<const ColumnDesc>(&column, 1)));
    append_column(std::move(column));
}

void WritableTable::addcols(std::vector<ColumnDesc> columns) {
    // Judged together: columns may join a data manager only together.
    check_flushable(PlannedEdit::add_columns(columns));
    for (ColumnDesc& c : columns) append_column(std::move(c));
}

void WritableTable::append_column(ColumnDesc column) {
    // The description grows first, as the sizes below are taken from it and from `pending`.
    desc.mut().columns.push_back(std::move(column));
    pending.emplace_back();
    blocks_.resize(pending.size());
    dirty.push_back(false);
    // Brought to the length it had to have before this column, since a caller may have appended to
    // the description directly. Such columns, like the new one, then have no stored name and count
    // as new.
    disk_names_.resize(desc->columns.size() - 1);
    disk_names_.emplace_back(std::nullopt);
}

void WritableTable::addcols(std::vector<ColumnDesc> columns, const TableRecord& dminfo) {
    // The data manager settings go into the descriptions first, because the check in addcols
    // judges the columns as described.
    apply_dminfo(dminfo, columns);
    addcols(std::move(columns));
}

void WritableTable::removecols(std::vector<std::size_t> columns) {
    // Sorted and without repeats, so that positions out of range gather at the end, where they are
    // dropped, and no column is removed twice.
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    while (!columns.empty() && columns.back() >= desc->columns.size()) columns.pop_back();
    check_flushable(PlannedEdit::remove_columns(columns));
    // From the highest position down: taking out column 1 first would move column 3 to position 2,
    // and the next step would remove the wrong one.
    for (auto it = columns.rbegin(); it != columns.rend(); ++it) remove_column(*it);
}

void WritableTable::removecol(std::size_t column) {
    // A position out of range is ignored here, while removecolkeyword throws for it.
    if (column >= desc->columns.size()) return;
    check_flushable(PlannedEdit::remove_columns(std::span<const std::size_t>(&column, 1)));
    remove_column(column);
}

void WritableTable::remove_column(std::size_t column) {
    // Placed cells are known by column position.
    settle_placed();
    // All lists indexed by column lose the same entry; leaving one out would attach the edits of
    // later columns to the wrong column.
    TableDesc& d = desc.mut();
    d.columns.erase(d.columns.begin() + static_cast<std::ptrdiff_t>(column));
    if (column < pending.size()) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(column));
    if (column < blocks_.size()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(column));
    if (column < dirty.size()) dirty.erase(dirty.begin() + static_cast<std::ptrdiff_t>(column));
    if (column < disk_names_.size()) disk_names_.erase(disk_names_.begin() + static_cast<std::ptrdiff_t>(column));
}

void WritableTable::renamecol(std::string_view old_name, std::string_view new_name) {
    for (std::size_t i = 0; i < desc->columns.size(); ++i) {
        if (desc->columns[i].name != old_name) continue;
        check_flushable(PlannedEdit::rename_column(i, new_name));
        // `disk_names_` is left alone on purpose: it still holds the stored name, through which
        // the column's values are found on disk.
        desc.mut().columns[i].name = std::string(new_name);
        return;
    }
    throw WriteTableError::no_such_column(old_name);
}

void WritableTable::drop_rows(const std::vector<std::uint64_t>& rows) {
    if (rows.empty()) return;
    std::vector<std::uint64_t> gone;
    for (std::uint64_t r : rows)
        if (r < nrow) gone.push_back(r);
    // Repeated rows have to go, since the size of this list is subtracted from the row count, and
    // the searches below need it sorted.
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    if (gone.empty()) return;
    check_flushable(PlannedEdit::remove_rows());
    // Removal renumbers rows cell by cell.
    settle_blocks();

    // How many removed rows lie below `r`, which is how far `r` moves up: with rows 2 and 5
    // removed, row 7 becomes row 5.
    auto removed_below = [&](std::uint64_t r) {
        return static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), r) - gone.begin());
    };
    auto is_removed = [&](std::uint64_t r) { return std::binary_search(gone.begin(), gone.end(), r); };

    for (PendingColumn& col : pending) {
        PendingColumn kept;
        // Subtracting the removed rows keeps the remaining ones in ascending order, so each goes
        // in at the end.
        for (auto& [row, cell] : col)
            if (!is_removed(row)) kept.emplace_hint(kept.end(), row - removed_below(row), std::move(cell));
        col = std::move(kept);
    }

    // Remember the stored rows that went, so that the rewrite takes the
    // values of cells nobody put from the rows they belong to.
    std::vector<std::uint64_t> stored;
    stored.reserve(gone.size());
    const std::vector<std::uint64_t> none;
    // Rows are given in the current numbering, whereas `removed_` lists stored ones. Each is
    // therefore translated through the earlier removals: if stored row 2 is already gone, removing
    // the current row 2 means stored row 3, and the list becomes 2, 3.
    const std::vector<std::uint64_t>& before = removed_ ? *removed_ : none;
    RowWalk walk(before);
    for (std::uint64_t r : gone) stored.push_back(walk.stored(r));
    std::vector<std::uint64_t> merged;
    merged.reserve(before.size() + stored.size());
    // Both lists are sorted, and merging keeps `removed_` sorted, as the next translation through
    // RowWalk needs it.
    std::merge(before.begin(), before.end(), stored.begin(), stored.end(), std::back_inserter(merged));
    removed_ = std::move(merged);

    nrow -= gone.size();
}

void WritableTable::resync_rows(std::uint64_t disk_nrow) {
    // Nothing is done for a table without a known stored count or when the count is unchanged.
    if (!base_nrow_ || *base_nrow_ == disk_nrow) return;
    // Where the other process's rows went is not told: a row count says
    // neither which rows were removed nor whether some were removed and
    // others added. An edit of a stored row, or its removal, may now name
    // another row, so none is kept; the rows this buffer added are new to
    // everyone and go after the rows there are now.
    const std::vector<std::uint64_t> none;
    const std::vector<std::uint64_t>& removed = removed_ ? *removed_ : none;
    // The number of stored rows still in the buffer's numbering; rows from here on were added by
    // this buffer. With 10 stored rows of which two were removed, an added row 8 moves to row 12
    // when the disk now has 12.
    const std::uint64_t kept = *base_nrow_ - removed.size();
    // Rows refused earlier and not yet reported stay in the list; the set keeps it sorted and free
    // of repeats.
    std::set<std::uint64_t> refused(refused_.begin(), refused_.end());
    for (const std::uint64_t s : removed) refused.insert(s);
    // Blocks have to become cells first, since the loop below moves or refuses each row on its
    // own.
    settle_blocks();
    for (PendingColumn& column : pending) {
        PendingColumn moved;
        for (auto& [row, cell] : column) {
            if (!cell.modified) continue;  // a copy of a stored value that may have changed
            if (row >= kept) moved.emplace_hint(moved.end(), row - kept + disk_nrow, std::move(cell));
            else refused.insert(row);
        }
        column = std::move(moved);
    }
    nrow = nrow - kept + disk_nrow;
    // From here on the edits are based on the new count, and the old removals no longer apply to
    // the rows there are now.
    base_nrow_ = disk_nrow;
    removed_.reset();
    refused_.assign(refused.begin(), refused.end());
}

void WritableTable::note_home() {
    // Without a directory there is nothing to identify, and what was noted before stays.
    const auto at = file_identity(dir);
    if (!at) return;
    // table.dat may be missing for a table not yet written; check_home then compares only the
    // directory.
    home_ = Home{*at, file_identity(dir / "table.dat")};
}

void WritableTable::check_home() const {
    // No home was noted, so there is nothing to compare with.
    if (!home_) return;
    const auto at = file_identity(dir);
    // The identity is compared and not the path, because a directory made anew has the same path.
    if (!at || !at->same_file(home_->dir)) throw WriteTableError::replaced(dir);
    if (!home_->table_dat) return;
    const auto dat = file_identity(dir / "table.dat");
    if (dat && dat->same_file(*home_->table_dat)) return;
    // Another process of the same table may have written table.dat anew;
    // the table's lock file is then still the one this buffer has open. A
    // table made anew in the directory comes with a lock file of its own.
    if (!dat || !lock_file || lock_file->no_lock() || !lock_file->is_current()) throw WriteTableError::replaced(dir);
}

void WritableTable::set_loaded_nrow(std::uint64_t disk_nrow) {
    // Row count, base and removals are set together: removals refer to the numbering of the old
    // base and would translate rows wrongly against the new one.
    nrow = disk_nrow;
    base_nrow_ = disk_nrow;
    removed_.reset();
}

// The name to look the column up by in the stored table, which differs from the described name
// after a rename. None means that nothing is stored for it yet.
std::optional<std::string> WritableTable::disk_name(std::size_t column) const {
    if (column >= desc->columns.size()) return std::nullopt;
    // Columns a caller appended to desc directly count as new.
    if (column >= disk_names_.size()) return std::nullopt;
    return disk_names_[column];
}

std::vector<LaidOutColumn> WritableTable::laid_out_columns() const {
    std::vector<LaidOutColumn> out;
    out.reserve(desc->columns.size());
    for (std::size_t i = 0; i < desc->columns.size(); ++i) {
        // The entries point into the description and `disk_names_`, so the result must not be kept
        // across a change of the columns.
        const std::string* name = i < disk_names_.size() && disk_names_[i] ? &*disk_names_[i] : nullptr;
        out.push_back(LaidOutColumn{&desc->columns[i], name, has_pending(i)});
    }
    return out;
}

std::uint64_t WritableTable::stored_row(std::uint64_t row) const {
    // Without removals the numbering is that of the disk. With stored row 2 removed, row 2 stands
    // for stored row 3.
    if (!removed_) return row;
    return RowWalk(*removed_).stored(row);
}

// ---------------------------------------------------------------- locking

void WritableTable::lock(bool write, std::uint32_t attempts) {
    // A table without a lock file only remembers the request, and holds_write_lock answers from
    // that flag.
    if (!lock_file) {
        write_flag_ = write;
        return;
    }
    std::optional<LockHold> hold;
    try {
        hold = lock_file->acquire(write, attempts);
    } catch (const Error& e) {
        throw WriteTableError::storage(storage_error(dir, e));
    }
    // An empty hold is not an error of the lock file: the attempts were used up while another
    // holder kept the lock.
    if (!hold)
        throw WriteTableError::storage(fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}",
                                                   write ? "write" : "read", path_text(dir)));
    if (write)
        write_hold_ = std::move(hold);
    else
        read_hold_ = std::move(hold);
    // What put_new_rows read of table.dat holds while no other writer can
    // come in between; a lock taken anew may follow one.
    if (placed_.empty()) placed_dat_.reset();

    // Read only once the lock is held, as another writer could change the record before that. A
    // record that cannot be read counts as none.
    std::optional<TableSyncData> sync;
    try {
        sync = lock_file->get_info();
    } catch (const Error&) {
    }
    last_sync_ = sync;
    if (!sync) return;
    const std::uint64_t r = sync->row_count;
    // Without a base there are no stored rows to compare with, so the count only ever grows. A
    // recorded count of 0 is not believed for a stored table, as in disk_row_count.
    if (!base_nrow_) nrow = std::max(nrow, r);
    else if (r != 0) resync_rows(r);
}

void WritableTable::hold_writers() {
    // Keeps this process's other writers out until unlock(), where exclude_writers alone does so
    // only as long as its caller keeps the returned lock.
    if (!writers_held_.owns_lock()) writers_held_ = exclude_writers();
}

std::unique_lock<WriterGate> WritableTable::exclude_writers() {
    // The gate is already held through hold_writers; an empty lock lets the caller go on without
    // locking it a second time.
    if (writers_held_.owns_lock()) return {};
    if (!writer_gate_) writer_gate_ = writer_gate(dir);
    return std::unique_lock(*writer_gate_);
}

void WritableTable::unlock() {
    write_flag_ = false;
    // The other writers of this process come in once the locks below go.
    struct LetWritersIn {
        std::unique_lock<WriterGate>& held;
        // Done in a destructor so that the gate also opens when the code below throws, and only
        // after the file locks were released.
        ~LetWritersIn() {
            if (held.owns_lock()) held.unlock();
        }
    } let_in{writers_held_};
    // Placed cells go back into the buffer before the lock that keeps other
    // writers off them goes; the lock goes also when they cannot.
    std::optional<WriteTableError> unread;
    try {
        settle_placed();
    } catch (const WriteTableError& e) {
        // Kept for the end, so that the locks are released first. The placed cells could not be
        // read back, so the records of them are dropped.
        unread = e;
        placed_.clear();
        forget_all_added();
    }
    // This copy of table.dat is reliable only while the lock keeps other writers away.
    placed_dat_.reset();
    try {
        if (placed_hold_) {
            placed_hold_->release();
            placed_hold_.reset();
        }
        if (write_hold_) {
            write_hold_->release();
            write_hold_.reset();
        }
        if (read_hold_) {
            read_hold_->release();
            read_hold_.reset();
        }
    } catch (const Error& e) {
        // A failure to release is reported in place of a saved read error, as it leaves the
        // function first.
        throw WriteTableError::storage(storage_error(dir, e));
    }
    if (unread) throw *unread;
}

void WritableTable::adopt_lock(WritableTable& old) noexcept {
    // The locks change owner without being released, so no other process can get in between.
    lock_file = std::move(old.lock_file);
    lock_options = old.lock_options;
    write_hold_ = std::move(old.write_hold_);
    read_hold_ = std::move(old.read_hold_);
    write_flag_ = old.write_flag_;
    // An optional that was moved from still has a value, so the old holds are emptied explicitly;
    // otherwise `old` would go on looking like a holder.
    old.write_hold_.reset();
    old.read_hold_.reset();
}

bool WritableTable::holds_write_lock() const noexcept {
    // With a lock file the real hold decides; the flag counts only for a table without one.
    return lock_file ? held_here(write_hold_) : write_flag_;
}

// ---------------------------------------------------------------- reads

std::vector<std::pair<std::uint64_t, const RecordValue*>> WritableTable::pending_cells(std::size_t column) const {
    // Edits kept in other forms are turned into cells first, or they would be missing from the
    // result. The returned pointers lead into the buffer and hold only until its next change.
    settle_blocks();
    return modified_cells(column);
}

// Unlike pending_cells this does not settle anything, so it shows just the cells already in
// `pending`.
std::vector<std::pair<std::uint64_t, const RecordValue*>> WritableTable::modified_cells(std::size_t column) const {
    std::vector<std::pair<std::uint64_t, const RecordValue*>> out;
    if (column >= pending.size()) return out;
    out.reserve(pending[column].size());
    for (const auto& [row, cell] : pending[column])
        if (cell.modified) out.emplace_back(row, &cell.value);
    return out;
}

std::optional<std::vector<std::int64_t>> WritableTable::first_modified_array_shape(std::size_t column) const {
    settle_blocks();
    if (column >= pending.size()) return std::nullopt;
    for (const auto& [row, cell] : pending[column]) {
        const auto* a = cell.modified ? cell.value.if_<ArrayValue>() : nullptr;
        if (!a) continue;
        // Turned round into the axis order of the description: a cell of [3, 2] gives [2, 3].
        return std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend());
    }
    return std::nullopt;
}

std::vector<RecordValue> WritableTable::row_range_values(std::size_t column, std::uint64_t start, std::uint64_t end,
                                                         const RecordValue& fallback) const {
    settle_blocks();
    std::vector<RecordValue> out;
    if (end <= start) return out;
    out.reserve(static_cast<std::size_t>(end - start));
    const PendingColumn* col = column < pending.size() ? &pending[column] : nullptr;
    // One position moves along with the rows, so the map is searched only once. With rows 4 and 6
    // buffered, the range from 3 up to 7 gives the fallback, cell 4, the fallback and cell 6.
    auto it = col ? col->lower_bound(start) : PendingColumn::const_iterator{};
    for (std::uint64_t r = start; r < end; ++r) {
        if (col && it != col->end() && it->first == r) {
            out.push_back(it->second.value);
            ++it;
        } else {
            out.push_back(fallback);
        }
    }
    return out;
}

std::shared_ptr<const Table> open_stored_table(const fs::path& dir) {
    try {
        // Opened without locking, so that reading does not wait for a lock which this buffer
        // itself may hold.
        return Table::open_with_lock(dir, false, LockOptions{5, 0, LockMode::NoLock, false});
    } catch (const Error& e) {
        throw WriteTableError::storage(storage_error(dir, e));
    }
}

std::vector<RecordValue> stored_cells(const Table& stored, const fs::path& dir, std::size_t column, std::uint64_t n) {
    try {
        // The first `n` rows in the numbering of the disk, before any edit.
        return stored.getcol(column, 0, n);
    } catch (const Error& e) {
        throw WriteTableError::storage(storage_error(dir, e));
    }
}

std::vector<RecordValue> WritableTable::materialize_col_from_disk(std::size_t column, std::uint64_t n) const {
    const std::shared_ptr<const Table> stored = open_stored_table(dir);
    std::optional<std::size_t> index;
    if (auto name = disk_name(column)) index = stored->column_index(*name);
    // A column without a match by name on disk is read from the same position.
    if (!index) index = column;
    std::vector<RecordValue> values = stored_cells(*stored, dir, *index, n);
    // The edits are laid over the stored values row by row, with buffer and disk rows taken as the
    // same numbers. Removed rows are not accounted for here; column_as_seen does that.
    for (const auto& [row, value] : pending_cells(column))
        if (row < values.size()) values[static_cast<std::size_t>(row)] = *value;
    return values;
}

std::vector<RecordValue> WritableTable::column_as_seen(std::size_t column, std::uint64_t n) const {
    const std::shared_ptr<const Table> stored = open_stored_table(dir);
    // A column added since has nothing stored; once rows were removed, row r
    // shows the stored row behind it, and rows past the stored ones (added
    // since) hold the default value.
    std::optional<std::size_t> index;
    if (auto name = disk_name(column)) index = stored->column_index(*name);
    std::vector<RecordValue> on_disk;
    // All stored rows are read, not just `n`, because removals shift rows: the last one shown may
    // lie behind row `n` on disk.
    if (index) on_disk = stored_cells(*stored, dir, *index, stored->nrows());
    const RecordValue fallback =
        column < desc->columns.size() ? added_row_value(stored.get(), index, desc->columns[column]) : RecordValue();
    std::vector<RecordValue> values;
    // `n` may be much larger than what is stored, so the reservation follows the smaller of the
    // two.
    values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, on_disk.size() + 1)));
    const std::vector<std::uint64_t> none;
    RowWalk walk(removed_ ? *removed_ : none);
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint64_t s = walk.stored(r);
        // With four stored rows and row 1 removed, rows 0 to 2 show the stored rows 0, 2 and 3,
        // and row 3 shows the fallback. Moving the value out is possible because no stored row is
        // shown twice.
        values.push_back(s < on_disk.size() ? std::move(on_disk[static_cast<std::size_t>(s)]) : fallback);
    }
    // Laid over last, so that an edit wins over the stored or default value; these rows are
    // already in the current numbering.
    for (const auto& [row, value] : pending_cells(column))
        if (row < values.size()) values[static_cast<std::size_t>(row)] = *value;
    return values;
}

}  // namespace vornakel
