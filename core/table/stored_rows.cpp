#include "core/table/stored_rows.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/stman/ssm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace {

// Runs at least this long are read from the files straight into place;
// shorter ones are copied out of a block of stored rows read at once.
constexpr std::uint64_t direct_run_bytes = 256 * 1024;
constexpr std::uint64_t block_bytes = 512 * 1024;

bool fixed_shape(const ColumnDesc& c) { return c.shape && !c.shape->empty(); }

// Whether the stored cells have the layout `column` gives the cells handed on.
bool same_cells(const ColumnDesc& stored, const ColumnDesc& column) {
    if (stored.kind.v.index() != column.kind.v.index() || stored.data_type != column.data_type) return false;
    if (!column.kind.is_array()) return true;
    return fixed_shape(stored) && fixed_shape(column) && *stored.shape == *column.shape;
}

// The cells of a StandardStMan column that the raw fill leaves to the cell
// reader (Bool bits) or reads a value at a time (array records), when the
// column's own layout makes them plain to read.
std::optional<StoredRows::SsmCells> ssm_cells(const Table& stored, std::size_t column) {
    const ColumnDesc& cd = stored.desc().columns[column];
    ColumnSource source;
    try {
        source = stored.column_source(column);
    } catch (const Error&) {
        return std::nullopt;
    }
    const auto* s = std::get_if<ColumnSource::Ssm>(&source.v);
    if (!s) return std::nullopt;
    const StandardStMan& blob = *s->blob;
    if (s->column >= blob.column_index_map.size() || s->column >= blob.column_offsets.size()) return std::nullopt;
    StoredRows::SsmCells out{s->file, blob.column_index_map[s->column], blob.column_offsets[s->column], 0};
    if (out.index >= s->file->indexes().size()) return std::nullopt;
    if (!cd.kind.is_array()) {
        if (cd.data_type != DataType::Bool) return std::nullopt;
        out.bits = 1;
        return out;
    }
    if (ssm::is_direct_array(cd) && s->file->direct_cells_inline(blob, s->column, cd)) {
        if (cd.data_type != DataType::Bool) return std::nullopt;
        out.bits = ssm::direct_cell_bits(cd);
        if (out.bits == 0) return std::nullopt;
    }
    // Records: the array file must be there.
    if (out.bits == 0 && !s->file->array_data()) return std::nullopt;
    return out;
}

}  // namespace

StoredRows::StoredRows(const Table& stored, std::size_t column, const std::vector<std::uint64_t>& removed,
                       std::uint64_t rows, std::uint64_t cell, std::uint32_t swap_width)
    : stored_(stored), column_(column), removed_(removed), rows_(rows), stored_rows_(stored.nrows()), cell_(cell),
      swap_width_(swap_width) {}

std::unique_ptr<StoredRows> StoredRows::make(const Table& stored, std::size_t stored_column, const ColumnDesc& column,
                                             const std::vector<std::uint64_t>& removed, std::uint64_t rows,
                                             const std::vector<std::pair<std::uint64_t, const RecordValue*>>& modified) {
    if (stored.view() || stored_column >= stored.desc().columns.size()) return nullptr;
    const ColumnDesc& sd = stored.desc().columns[stored_column];
    const std::uint64_t cell = cell_row_bytes(column);
    if (cell == 0 || !same_cells(sd, column)) return nullptr;
    const auto ssm = ssm_cells(stored, stored_column);
    if (!ssm && (!raw_fill_serves(sd) || !stored.raw_column_supported(stored_column))) return nullptr;
    // Either reader hands over a cell's elements and nothing more.
    const auto e = raw_element(sd.data_type);
    if (!e || checked_mul<std::uint64_t>(raw_cell_elements(sd), e->size) != cell) return nullptr;

    std::unique_ptr<StoredRows> out(
        new StoredRows(stored, stored_column, removed, rows, cell, cell_row_swap_width(column.data_type)));
    out->ssm_ = ssm;
    for (const auto& [row, value] : modified) {
        if (row >= rows) continue;
        out->put_rows_.push_back(row);
        out->put_cells_.resize(out->put_cells_.size() + cell);
        if (!encode_cell_row(column, *value, out->put_cells_.data() + out->put_cells_.size() - cell)) return nullptr;
    }
    if (!std::is_sorted(out->put_rows_.begin(), out->put_rows_.end())) return nullptr;
    // Rows past the stored ones that are kept hold what added rows show.
    const auto gone = static_cast<std::uint64_t>(
        std::lower_bound(removed.begin(), removed.end(), out->stored_rows_) - removed.begin());
    if (rows > out->stored_rows_ - std::min(gone, out->stored_rows_)) {
        out->default_cell_.resize(cell);
        if (!encode_cell_row(column, added_row_value(&stored, stored_column, column), out->default_cell_.data()))
            return nullptr;
    }
    return out;
}

std::unique_ptr<StoredRows> StoredRows::make_chosen(const Table& stored, std::size_t stored_column,
                                                    const ColumnDesc& column,
                                                    const std::vector<std::uint64_t>& chosen) {
    static const std::vector<std::uint64_t> none;
    const std::uint64_t stored_rows = stored.nrows();
    if (std::any_of(chosen.begin(), chosen.end(), [&](std::uint64_t r) { return r >= stored_rows; })) return nullptr;
    auto out = make(stored, stored_column, column, none, stored_rows, {});
    if (!out) return nullptr;
    out->rows_ = chosen.size();
    out->chosen_ = &chosen;
    return out;
}

void StoredRows::fill_chosen(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const {
    const std::vector<std::uint64_t>& rows = *chosen_;
    const std::uint64_t block_cells = std::max<std::uint64_t>(block_bytes / cell_, 1);
    for (std::uint64_t r = first, end = first + n; r < end;) {
        // Rows r .. r + len - 1 show stored rows s .. s + len - 1.
        const std::uint64_t s = rows[r];
        std::uint64_t len = 1;
        while (r + len < end && rows[r + len] == s + len) ++len;
        std::uint8_t* dst = out + (r - first) * cell_;
        const bool in_block = s >= block_first_ && s + len <= block_first_ + block_rows_;
        // A block read pays only where the next chosen rows lie in it too;
        // rows far apart (a sorted or sparse selection) are read one run at
        // a time, so that no more is read than the cells chosen.
        const bool near = r + len < end && rows[r + len] > s && rows[r + len] - s < block_cells;
        if (in_block || (near && len * cell_ < direct_run_bytes)) copy_stored(s, len, dst);
        else read_stored(s, len, dst);
        r += len;
    }
}

std::uint64_t StoredRows::stored_of(std::uint64_t r) const {
    // removed_[i] - i never falls: the entries before the j-th with
    // removed_[i] - i <= r are the removed rows below the one r shows.
    std::size_t lo = 0, hi = removed_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (removed_[mid] - mid <= r) lo = mid + 1;
        else hi = mid;
    }
    return r + lo;
}

void StoredRows::read_ssm(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const {
    const SsmCells& c = *ssm_;
    const StandardStManFile& file = *c.file;
    const bool is_bool = stored_.desc().columns[column_].data_type == DataType::Bool;
    const auto g = stored_.flush_gate();
    std::shared_lock lock(*g);
    if (c.bits > 0) {
        const SsmIndex& index = file.indexes()[c.index];
        std::size_t hint = 0;
        for (std::uint64_t done = 0; done < n;) {
            const std::uint64_t row = s + done;
            const auto span = index.find(row, hint);
            if (!span || span->last_row < row || span->first_row > row) throw CellRowsUnavailable();
            const std::uint64_t m = std::min(n - done, span->last_row - row + 1);
            const std::uint64_t rel = row - span->first_row;
            // The bits of the bucket's rows up to the last one wanted.
            const CellSlice slice = file.cell_bits(c.index, c.offset, span->first_row, (rel + m) * c.bits);
            unpack_bits(slice.bytes.data(), slice.bit + rel * c.bits, m * c.bits, out + done * cell_);
            done += m;
        }
        return;
    }
    // Array records: the column's shape, then its elements in the file's order.
    const ColumnDesc& cd = stored_.desc().columns[column_];
    const std::span<const std::uint8_t> records = file.array_data()->bytes();
    const bool little = !file.big_endian();
    const bool counted = records.size() >= 4 && load<std::uint32_t>(records.data(), little) != 0;
    const std::uint64_t head = (counted ? 8 : 4) + 4 * cd.shape->size();
    // A Bool cell is handed over a byte an element, and stored a bit each.
    const std::uint64_t body = is_bool ? (cell_ + 7) / 8 : cell_;
    std::size_t hint = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        const CellSlice ref = file.cell_bytes(c.index, c.offset, s + j, 8, &hint);
        const auto f = load<std::int64_t>(ref.bytes.data(), little);
        // No array (offset 0) or a record outside the file: the value path
        // decides what that is.
        const auto at = static_cast<std::uint64_t>(f);
        if (f <= 0 || at > records.size() || records.size() - at < head + body) throw CellRowsUnavailable();
        const std::uint8_t* p = records.data() + at + (counted ? 4 : 0);
        if (load<std::uint32_t>(p, little) != cd.shape->size()) throw CellRowsUnavailable();
        for (std::size_t k = 0; k < cd.shape->size(); ++k)
            if (load<std::uint32_t>(p + 4 + 4 * k, little) != static_cast<std::uint64_t>((*cd.shape)[k]))
                throw CellRowsUnavailable();
        const std::uint8_t* data = records.data() + at + head;
        std::uint8_t* dst = out + j * cell_;
        if (is_bool) {
            unpack_bits(data, 0, cell_, dst);
        } else {
            std::memcpy(dst, data, cell_);
            if (!little && swap_width_ > 1) swap_elements(dst, cell_ / swap_width_, swap_width_);
        }
    }
}

void StoredRows::read_stored(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const {
    try {
        if (ssm_) return read_ssm(s, n, out);
        if (fill_raw_bytes(stored_, column_, s, n, std::span<std::uint8_t>(out, n * cell_), false))
            throw CellRowsUnavailable();  // a cell without an array: the value path decides
        if constexpr (!host_little_endian)
            if (swap_width_ > 1) swap_elements(out, n * cell_ / swap_width_, swap_width_);
    } catch (const Error&) {
        // The value path reads the column again and reports what is wrong.
        throw CellRowsUnavailable();
    }
}

void StoredRows::copy_stored(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const {
    if (n * cell_ >= direct_run_bytes) return read_stored(s, n, out);
    if (s < block_first_ || s + n > block_first_ + block_rows_) {
        const std::uint64_t rows = std::min(std::max<std::uint64_t>(block_bytes / cell_, n), stored_rows_ - s);
        block_.resize(static_cast<std::size_t>(rows * cell_));
        block_rows_ = 0;
        read_stored(s, rows, block_.data());
        block_first_ = s;
        block_rows_ = rows;
    }
    std::memcpy(out, block_.data() + (s - block_first_) * cell_, static_cast<std::size_t>(n * cell_));
}

void StoredRows::fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const {
    if (n == 0) return;
    if (chosen_) return fill_chosen(first, n, out);
    std::uint64_t s = stored_of(first);
    auto next = std::upper_bound(removed_.begin(), removed_.end(), s);
    for (std::uint64_t r = first, end = first + n; r < end;) {
        // Rows r .. r + len - 1 show stored rows s .. s + len - 1.
        std::uint64_t len = end - r;
        if (next != removed_.end()) len = std::min(len, *next - s);
        std::uint8_t* dst = out + (r - first) * cell_;
        const std::uint64_t held = s < stored_rows_ ? std::min(len, stored_rows_ - s) : 0;
        if (held > 0) copy_stored(s, held, dst);
        if (held < len && default_cell_.empty()) throw CellRowsUnavailable();
        for (std::uint64_t k = held; k < len; ++k) std::memcpy(dst + k * cell_, default_cell_.data(), cell_);
        r += len;
        s += len;
        while (next != removed_.end() && *next == s) {
            ++next;
            ++s;
        }
    }
    // The cells put since lie over the stored ones.
    auto put = std::lower_bound(put_rows_.begin(), put_rows_.end(), first);
    for (; put != put_rows_.end() && *put < first + n; ++put)
        std::memcpy(out + (*put - first) * cell_, put_cells_.data() + (put - put_rows_.begin()) * cell_, cell_);
}

std::unique_ptr<DefaultRows> DefaultRows::make(const ColumnDesc& column, std::uint64_t rows,
                                               const std::vector<std::pair<std::uint64_t, const RecordValue*>>& modified) {
    const std::uint64_t cell = cell_row_bytes(column);
    if (cell == 0) return nullptr;
    std::unique_ptr<DefaultRows> out(new DefaultRows());
    out->rows_ = rows;
    out->cell_ = cell;
    out->default_cell_.resize(static_cast<std::size_t>(cell));
    if (!encode_cell_row(column, default_cell_value(column), out->default_cell_.data())) return nullptr;
    for (const auto& [row, value] : modified) {
        if (row >= rows) continue;
        if (!out->put_rows_.empty() && out->put_rows_.back() >= row) return nullptr;
        out->put_rows_.push_back(row);
        out->put_cells_.resize(out->put_cells_.size() + cell);
        if (!encode_cell_row(column, *value, out->put_cells_.data() + out->put_cells_.size() - cell)) return nullptr;
    }
    const auto zero = [](const std::vector<std::uint8_t>& v) {
        return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    };
    out->all_zero_ = zero(out->default_cell_) && zero(out->put_cells_);
    return out;
}

void DefaultRows::fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const {
    if (n == 0) return;
    if (all_zero_) {
        std::memset(out, 0, static_cast<std::size_t>(n * cell_));
        return;
    }
    // The default cell once, then doubled in place: a few large copies.
    std::memcpy(out, default_cell_.data(), static_cast<std::size_t>(cell_));
    for (std::uint64_t done = 1; done < n;) {
        const std::uint64_t k = std::min(done, n - done);
        std::memcpy(out + done * cell_, out, static_cast<std::size_t>(k * cell_));
        done += k;
    }
    auto put = std::lower_bound(put_rows_.begin(), put_rows_.end(), first);
    for (; put != put_rows_.end() && *put < first + n; ++put)
        std::memcpy(out + (*put - first) * cell_, put_cells_.data() + (put - put_rows_.begin()) * cell_, cell_);
}

}  // namespace vornakel
