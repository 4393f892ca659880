#include "core/table/ssm_fill.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/direct_read.hpp"

namespace vornakel {

namespace {

// Bytes of one stored cell of the column when every cell has that size in
// the buckets; 0 otherwise.
std::uint64_t fixed_cell_size(const StandardStManFile& file, const StandardStMan& blob, std::uint32_t c,
                              const ColumnDesc& cd) {
    if (cd.data_type == DataType::Bool) return 0;  // bits, not bytes
    if (!cd.kind.is_array()) return fixed_element_bytes(cd.data_type);
    if (ssm::is_direct_array(cd) && file.direct_cells_inline(blob, c, cd)) return ssm::direct_cell_bits(cd) / 8;
    return 0;
}

}  // namespace

bool FileWindow::copy(std::uint64_t at, std::uint8_t* dst, std::uint64_t n) {
    if (n >= direct_read_piece) return file_.read_at(at, dst, n);
    first_at_ = std::min(first_at_, at);
    if (SharedWindow* w = shared_) {
        const bool held = w->file != 0 && w->file == file_.serial() && at >= w->begin && at + n <= w->end;
        if (!held && !refill_shared(*w, at, n)) return false;
        std::memcpy(dst, w->data + (at - w->begin), n);
        return true;
    }
    const bool in_window = valid_ && at >= begin_ && at + n <= end_;
    // A piece of several pages outside the window, read for this column
    // alone, is read on its own: a window refilled for it would mostly copy
    // the other columns of its bucket, which cost more to copy than a read
    // costs to start.
    if (!in_window && n >= window_skip_piece) return file_.read_at(at, dst, n);
    if (!in_window && !refill(at, n)) return false;
    std::memcpy(dst, staging_ + (at - begin_), n);
    return true;
}

const std::uint8_t* FileWindow::view(std::uint64_t at, std::uint64_t n) {
    if (n > direct_read_window / 2) return nullptr;
    first_at_ = std::min(first_at_, at);
    if (SharedWindow* w = shared_) {
        const bool held = w->file != 0 && w->file == file_.serial() && at >= w->begin && at + n <= w->end;
        if (!held && !refill_shared(*w, at, n)) return nullptr;
        return w->data + (at - w->begin);
    }
    if (!(valid_ && at >= begin_ && at + n <= end_) && !refill(at, n)) return nullptr;
    return staging_ + (at - begin_);
}

bool FileWindow::refill(std::uint64_t at, std::uint64_t n) {
    valid_ = false;
    // Every refill: the buffer may hold a shared window, now overwritten.
    staging_ = direct_read_staging();
    begin_ = at & ~std::uint64_t{4095};
    next_ = std::min<std::uint64_t>(next_ * 2, direct_read_window);
    const std::uint64_t len = std::min<std::uint64_t>(std::max(next_, at + n - begin_), file_.size() - begin_);
    if (at + n > begin_ + len || !file_.read_at(begin_, staging_, len)) return false;
    end_ = begin_ + len;
    valid_ = true;
    return true;
}

bool FileWindow::refill_shared(SharedWindow& w, std::uint64_t at, std::uint64_t n) {
    std::uint8_t* staging = direct_read_staging();  // drops what `w` held
    // From the first piece of this run of rows on (and a page before it):
    // the next column's run of the same rows lies in the same buckets, from
    // about there, and is then copied from this window too. A forward
    // window starts at the piece itself: its reader never goes back.
    std::uint64_t begin = (first_at_ - std::min<std::uint64_t>(first_at_, 4096)) & ~std::uint64_t{4095};
    if (forward_ || at + n - begin > direct_read_window) begin = at & ~std::uint64_t{4095};
    w.next = std::min<std::uint64_t>(w.next * 2, direct_read_window);
    const std::uint64_t len = std::min<std::uint64_t>(std::max(w.next, at + n - begin), file_.size() - begin);
    if (at + n > begin + len || !file_.read_at(begin, staging, len)) return false;
    w.file = file_.serial();
    w.begin = begin;
    w.end = begin + len;
    w.data = staging;
    return true;
}

bool ssm_pieces(const StandardStManFile& file, const StandardStMan& blob, std::uint32_t c, std::uint64_t start,
                std::uint64_t count, std::uint64_t cell_bytes, const SsmPiece& piece) {
    if (c >= blob.column_index_map.size() || c >= blob.column_offsets.size()) return false;
    const std::uint32_t idx = blob.column_index_map[c];
    const std::uint32_t offset = blob.column_offsets[c];
    if (idx >= file.indexes().size()) return false;
    const SsmIndex& index = file.indexes()[idx];
    const std::uint8_t* base = file.data().data();
    std::size_t hint = 0;
    std::uint64_t i = 0;
    while (i < count) {
        const std::uint64_t r = start + i;
        std::uint64_t n = 0;
        std::uint64_t at = 0;
        // Rows in order: after the first piece, the next index entry
        // usually holds the next rows; its bucket is checked against the
        // file here, anything else goes through the checked accessor.
        const std::size_t k = hint + 1;
        if (i > 0 && k < index.last_rows.size() && k < index.bucket_numbers.size() &&
            index.last_rows[k - 1] + 1 == r && index.last_rows[k] >= r) {
            n = std::min<std::uint64_t>(count - i, index.last_rows[k] - r + 1);
            at = file.bucket_start(index.bucket_numbers[k]) + offset;
            const auto end = checked_add<std::uint64_t>(at, n * cell_bytes);
            if (!end || *end > file.data().size()) return false;
            hint = k;
        } else {
            const auto span = index.find(r, hint);
            if (!span) return false;
            n = std::min<std::uint64_t>(count - i, span->last_row - r + 1);
            // Both ends of the piece must lie in the file, in one stretch.
            const CellSlice first = file.cell_bytes(idx, offset, r, cell_bytes, &hint);
            const CellSlice last = n > 1 ? file.cell_bytes(idx, offset, r + n - 1, cell_bytes, &hint) : first;
            if (last.bytes.data() != first.bytes.data() + (n - 1) * cell_bytes) return false;
            at = static_cast<std::uint64_t>(first.bytes.data() - base);
        }
        if (!piece(i, n, at)) return false;
        i += n;
    }
    return true;
}

namespace {

// Calls f(file, blob, column) on the StandardStMan cells of `column`, under
// the flush gate so that no flush moves them meanwhile. False when the
// column is not stored so, or its bytes cannot be had: the caller reads the
// cells another way, which reports what is wrong.
template <class F>
bool with_ssm_column(const Table& table, std::size_t column, F&& f) {
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    try {
        const ColumnSource src = table.column_source(column);
        const auto* s = std::get_if<ColumnSource::Ssm>(&src.v);
        return s && f(*s->file, *s->blob, s->column);
    } catch (const SsmError&) {
        return false;
    } catch (const TableReadError&) {
        return false;
    }
}

}  // namespace

bool fill_ssm_fixed(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out, std::uint64_t cell_bytes, std::uint32_t swap_width) {
    if (table.view() || !table.raw_column_supported(column) || cell_bytes == 0) return false;
    const auto total = checked_mul(count, cell_bytes);
    if (!total || *total > out.size()) return false;
    return with_ssm_column(table, column, [&](const StandardStManFile& file, const StandardStMan& blob,
                                              std::uint32_t c) {
        if (fixed_cell_size(file, blob, c, table.desc().columns.at(column)) != cell_bytes) return false;
        FileWindow window(file.data());
        return ssm_pieces(file, blob, c, start, count, cell_bytes,
                          [&](std::uint64_t i, std::uint64_t n, std::uint64_t at) {
                              std::uint8_t* dst = out.data() + i * cell_bytes;
                              const std::uint64_t bytes = n * cell_bytes;
                              if (!window.copy(at, dst, bytes)) return false;
                              if (swap_width > 1) swap_elements(dst, bytes / swap_width, swap_width);
                              return true;
                          });
    });
}

bool visit_ssm_scalars(const Table& table, std::span<const std::size_t> columns, std::uint64_t start,
                       std::uint64_t count, SsmRowsVisitor& visit) {
    constexpr std::size_t most = 16;
    const std::size_t k = columns.size();
    if (table.view() || k == 0 || k > most) return false;
    if (table.data_table().big_endian() != (std::endian::native == std::endian::big)) return false;
    for (const std::size_t c : columns) {
        if (!table.raw_column_supported(c)) return false;
        const ColumnDesc& cd = table.desc().columns.at(c);
        if (!cd.kind.is_scalar() || (cd.data_type != DataType::Bool && fixed_element_bytes(cd.data_type) == 0))
            return false;
    }
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    try {
        const StandardStManFile* file = nullptr;
        const SsmIndex* index = nullptr;
        // size 0: a Bool column, a bit a cell.
        std::uint64_t offset[most], size[most];
        for (std::size_t j = 0; j < k; ++j) {
            const ColumnSource src = table.column_source(columns[j]);
            const auto* s = std::get_if<ColumnSource::Ssm>(&src.v);
            if (!s || (file && s->file != file)) return false;
            const StandardStMan& blob = *s->blob;
            if (s->column >= blob.column_index_map.size() || s->column >= blob.column_offsets.size()) return false;
            const std::uint32_t idx = blob.column_index_map[s->column];
            if (idx >= s->file->indexes().size() || (index && &s->file->indexes()[idx] != index)) return false;
            file = s->file;
            index = &s->file->indexes()[idx];
            offset[j] = blob.column_offsets[s->column];
            const ColumnDesc& cd = table.desc().columns[columns[j]];
            size[j] = cd.data_type == DataType::Bool ? 0 : fixed_cell_size(*file, blob, s->column, cd);
            if (size[j] == 0 && cd.data_type != DataType::Bool) return false;
        }
        const std::uint64_t file_size = file->data().size();
        const std::size_t entries = std::min(index->last_rows.size(), index->bucket_numbers.size());
        FileWindow window = FileWindow::forward(file->data());
        const std::uint8_t* cells[most];
        std::size_t hint = 0;
        for (std::uint64_t i = 0; i < count;) {
            const std::uint64_t r = start + i;
            // Rows in order: after the first bucket, the next index entry
            // usually holds the next rows.
            BucketSpan span;
            if (i > 0 && hint + 1 < entries && index->last_rows[hint] + 1 == r && index->last_rows[hint + 1] >= r) {
                ++hint;
                span = BucketSpan{r, index->last_rows[hint], index->bucket_numbers[hint]};
            } else if (const auto found = index->find(r, hint)) {
                span = *found;
            } else {
                return false;
            }
            const std::uint64_t n = std::min<std::uint64_t>(count - i, span.last_row - r + 1);
            const std::uint64_t rel = r - span.first_row;
            // No bucket (of 32-bit length) holds that many cells: below it
            // the offsets within the bucket cannot overflow.
            if (rel + n >= (std::uint64_t{1} << 32)) return false;
            // The columns' cells of these rows lie side by side in the
            // bucket: one stretch of the file, all of it within the file.
            std::uint64_t lo = UINT64_MAX, hi = 0;
            for (std::size_t j = 0; j < k; ++j) {
                lo = std::min(lo, offset[j] + (size[j] ? rel * size[j] : rel / 8));
                hi = std::max(hi, offset[j] + (size[j] ? (rel + n) * size[j] : (rel + n + 7) / 8));
            }
            const std::uint64_t bucket = file->bucket_start(span.bucket);
            const auto end = checked_add<std::uint64_t>(bucket, hi);
            if (!end || *end > file_size) return false;
            const std::uint8_t* p = window.view(bucket + lo, hi - lo);
            if (!p) return false;
            for (std::size_t j = 0; j < k; ++j) cells[j] = p + (offset[j] + (size[j] ? rel * size[j] : rel / 8) - lo);
            visit.first_bit = static_cast<unsigned>(rel % 8);
            if (!visit.rows(i, n, cells)) return false;
            i += n;
        }
        return true;
    } catch (const SsmError&) {
        return false;
    } catch (const TableReadError&) {
        return false;
    }
}

bool fill_ssm_bools(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out) {
    if (table.view() || !table.raw_column_supported(column) || count > out.size()) return false;
    const ColumnDesc& cd = table.desc().columns.at(column);
    if (cd.kind.is_array() || cd.data_type != DataType::Bool) return false;
    return with_ssm_column(table, column, [&](const StandardStManFile& file, const StandardStMan& blob,
                                              std::uint32_t c) {
        if (c >= blob.column_index_map.size() || c >= blob.column_offsets.size()) return false;
        const std::uint32_t idx = blob.column_index_map[c];
        if (idx >= file.indexes().size()) return false;
        const SsmIndex& index = file.indexes()[idx];
        const std::uint64_t offset = blob.column_offsets[c];
        FileWindow window(file.data());
        std::vector<std::uint8_t> bits;
        std::size_t hint = 0;
        for (std::uint64_t i = 0; i < count;) {
            const std::uint64_t r = start + i;
            const auto span = index.find(r, hint);
            if (!span) return false;
            const std::uint64_t n = std::min<std::uint64_t>(count - i, span->last_row - r + 1);
            // The bucket's bits from its first row on: the bytes up to the
            // last row wanted.
            const std::uint64_t rel = r - span->first_row;
            const std::uint64_t bytes = (rel + n + 7) / 8;
            const auto at = checked_add<std::uint64_t>(file.bucket_start(span->bucket), offset);
            const auto end = at ? checked_add<std::uint64_t>(*at, bytes) : std::nullopt;
            if (!end || *end > file.data().size()) return false;
            if (bits.size() < bytes) bits.resize(static_cast<std::size_t>(bytes));
            if (!window.copy(*at, bits.data(), bytes)) return false;
            unpack_bits(bits.data(), rel, n, out.data() + i);
            i += n;
        }
        return true;
    });
}

}  // namespace vornakel
