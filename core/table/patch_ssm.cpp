// Cells of a StandardStMan data manager written inside the existing buckets:
// scalars and direct arrays byte by byte (Bool bit by bit), indirect arrays
// through the array file (overwritten in place when the shape is unchanged,
// else appended and the cell pointed at the new record).
//
// All patches are collected first; a cell that cannot be placed exactly in
// its bucket makes the whole data manager "cannot patch" before any byte is
// written. The write phase then puts the array records on disk, and only
// after them, under the flush gate, the buckets that point at them.

#include <algorithm>
#include <cstring>
#include <span>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/stman/elements.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/ssm_strings.hpp"
#include "core/stman/writer_support.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/json.hpp"
#include "core/table/patch.hpp"
#include "core/table/column_block.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/patch_open.hpp"
#include "core/table/writable.hpp"

namespace vornakel::patch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t header_area = 512;

[[noreturn]] void storage(std::string text) { throw WriteTableError::storage(std::move(text)); }

// A span of patched buckets is read, patched and written back through the
// thread's staging buffer of direct reads when the thread has one (one huge
// page, touched already, as a read of a large part of the column leaves
// it), else through a buffer of the thread kept from one flush to the
// next: a buffer of megabytes made afresh costs a page fault for each of
// its pages every time, and copies into small pages miss the address
// translation cache page after page.
constexpr std::uint64_t span_limit = std::uint64_t{256} << 10;
class KeptSpan {
public:
    std::span<std::uint8_t> room(std::size_t n) {
        if (n <= direct_read_window)
            if (std::uint8_t* staging = direct_read_staging_if_made()) return {staging, n};
        return own_.room(n);
    }

private:
    KeptRoom<struct KeptSpanTag, 2 * span_limit> own_;
};

// The device starts on the bytes no later span touches as soon as they are
// written, while the rest is read and patched: the fsync before the sync
// record then finds most of them on their way. Every whole folio is handed
// over as soon as the spans have passed it. Only the last pass over a file
// paces: a later pass would write again into folios already on their way.
std::optional<grow::WritebackPacer> writeback_of(const grow::File& file, bool pace) {
    if (!pace) return std::nullopt;
    return std::optional<grow::WritebackPacer>(std::in_place, file, 0, grow::WritebackPacer::folio);
}

// Lent scalars of whole bytes of one column, written a span at a time
// straight from the lent elements: no patch is made per cell. Each bucket
// the cells reach is looked up once, in_file_order; a cell's place is then
// worked out from its row alone.
class LentCells {
public:
    LentCells(std::uint64_t bucket_size, std::uint64_t column_offset, std::size_t width, std::uint64_t word,
              bool swap, std::span<const std::uint64_t> rows, const std::uint8_t* data)
        : bucket_size_(bucket_size), column_offset_(column_offset), width_(width), word_(word), swap_(swap),
          rows_(rows), data_(data) {}

    // Whether every cell lies inside its bucket of `index` and the places
    // ascend with the rows (the buckets holding the column are in row
    // order, as in a file written in row order). Throws WriteTableError
    // (Storage) for a row the index does not hold. Records the run of
    // cells each bucket holds, which apply() places by: call it only after
    // this returned true. Only the buckets found are kept: the parsed file
    // goes before the bytes are written.
    bool in_file_order(const SsmIndex& index) {
        runs_.clear();
        if (column_offset_ + width_ > bucket_size_) return rows_.empty();
        const std::size_t n = rows_.size();
        // A run per bucket reached, and the end, in pages set up at once.
        runs_.reserve(std::min(n, index.last_rows.size()) + 1);
        populate_for_write(runs_.data(), runs_.capacity() * sizeof(Run));
        std::size_t hint = 0;
        std::uint64_t next = 0;
        // The rows ascend, and so do the places of those in one bucket: the
        // first and last cell of each bucket's run of rows tell it all.
        for (std::size_t i = 0; i < n;) {
            const auto span = index.find(rows_[i], hint);
            if (!span) storage(fmt::format("SSM row {} out of range", rows_[i]));
            const std::uint64_t fit = span->first_row + (bucket_size_ - column_offset_ - width_) / width_;
            const std::uint64_t base = header_area + std::uint64_t{span->bucket} * bucket_size_ + column_offset_;
            const std::size_t end = end_of_bucket(i, span->last_row);
            const std::uint64_t last = rows_[end - 1];
            if (last > fit || base + (rows_[i] - span->first_row) * width_ < next) return false;
            next = base + (last - span->first_row + 1) * width_;
            // Wraps below zero for the bucket's first rows; the places it
            // gives are right all the same.
            runs_.push_back(Run{i, base - span->first_row * width_});
            i = end;
        }
        runs_.push_back(Run{n, 0});
        return true;
    }

    // Cells closer than a page to one another share a span that is read,
    // patched and written back whole; a span the cells fill is not read.
    void apply(const grow::File& file, const fs::path& path, bool pace) const {
        if (!swap_ || word_ == 1) {
            switch (width_) {
                case 1: return apply_as<1>(file, path, pace);
                case 2: return apply_as<2>(file, path, pace);
                case 4: return apply_as<4>(file, path, pace);
                case 8: return apply_as<8>(file, path, pace);
                default: break;
            }
        }
        apply_as<0>(file, path, pace);
    }

private:
    // The cells of one bucket, from cell `first` to the next run's first:
    // the place of cell k is origin + rows_[k] * width_.
    struct Run {
        std::size_t first;
        std::uint64_t origin;
    };

    // The first cell after i (whose row the bucket ending at row `last`
    // holds) of a row past `last`: searched in steps that double, as a
    // bucket holds a few rows of a long list.
    std::size_t end_of_bucket(std::size_t i, std::uint64_t last) const {
        const std::size_t n = rows_.size();
        std::size_t lo = i + 1, hi = lo;  // rows_[lo - 1] <= last
        for (std::size_t step = 1; hi < n && rows_[hi] <= last; step *= 2) {
            lo = hi + 1;
            hi = lo + step;
        }
        const auto from = rows_.begin() + static_cast<std::ptrdiff_t>(lo);
        const auto to = rows_.begin() + static_cast<std::ptrdiff_t>(std::min(hi, n));
        return static_cast<std::size_t>(std::upper_bound(from, to, last) - rows_.begin());
    }

    // apply for elements of W bytes copied as they are (W 0: any width,
    // each element's words turned where swap_ says).
    template <std::size_t W>
    void apply_as(const grow::File& file, const fs::path& path, bool pace) const {
        constexpr std::uint64_t page = 4096;
        const std::size_t w = W ? W : width_;
        KeptSpan kept;
        std::optional<grow::WritebackPacer> writeback = writeback_of(file, pace);
        const std::size_t n = rows_.size();
        const std::uint64_t* rows = rows_.data();
        std::size_t run = 0;  // the run of cell i
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t start = runs_[run].origin + rows[i] * w;
            std::uint64_t end = start + w;
            // The span ends before the first cell a page or more past the
            // one before it, or once it is long enough.
            std::size_t j = i + 1, r = run;
            std::uint64_t next = 0;
            for (; j < n; ++j) {
                if (j == runs_[r + 1].first) ++r;
                next = runs_[r].origin + rows[j] * w;
                if (next >= end + page || end - start >= span_limit) break;
                end = next + w;
            }
            const std::span<std::uint8_t> span = kept.room(static_cast<std::size_t>(end - start));
            if (end - start != (j - i) * w) grow::read_into(file, path, start, span);
            // Bucket by bucket, each cell at its row's place.
            for (std::size_t k = i; k < j;) {
                const std::size_t stop = std::min(j, runs_[run + 1].first);
                const std::uint64_t origin = runs_[run].origin - start;  // wraps as the run's origin does
                const std::uint8_t* from = data_ + k * w;
                for (; k < stop; ++k, from += w) {
                    std::uint8_t* to = span.data() + (origin + rows[k] * w);
                    if constexpr (W != 0) std::memcpy(to, from, W);
                    else elements::put_elements(to, from, w, word_, swap_);
                }
                if (k == runs_[run + 1].first) ++run;
            }
            grow::write_at(file, path, start, span);
            i = j;
            if (i < n && writeback) writeback->written(next);
        }
    }

    std::uint64_t bucket_size_;
    std::uint64_t column_offset_;
    std::size_t width_;
    std::uint64_t word_;  // bytes turned together to the file's order when swap_
    bool swap_;
    std::span<const std::uint64_t> rows_;
    const std::uint8_t* data_;
    std::vector<Run> runs_;  // the buckets of the cells in file order, and one past the last cell
};

// The patches of the buckets of one file, kept flat in the order made (a
// later patch of the same bytes or bits wins). A patch that would not lie
// wholly inside its bucket is refused, so that no write is ever dropped.
class Patches {
public:
    explicit Patches(std::uint64_t bucket_size) : size_(bucket_size) {}

    bool bit(std::uint32_t bucket, std::uint64_t bit_position, bool value) {
        const std::uint64_t byte = bit_position / 8;
        if (byte >= size_) return false;
        const auto mask = static_cast<std::uint8_t>(1u << (bit_position % 8));
        patches_.push_back(Patch{bucket, byte, 0, 0, value ? mask : std::uint8_t{0},
                                 value ? std::uint8_t{0} : mask});
        return true;
    }

    bool bytes(std::uint32_t bucket, std::uint64_t position, std::span<const std::uint8_t> data) {
        if (position > size_ || data.size() > size_ - position) return false;
        if (data.empty()) return true;
        patches_.push_back(Patch{bucket, position, arena_.size(), data.size(), 0, 0});
        arena_.insert(arena_.end(), data.begin(), data.end());
        return true;
    }

    bool empty() const noexcept { return patches_.empty(); }

    // Writes the patched bytes in file order, each once. Patches closer
    // than a page to one another share a span that is read, patched and
    // written back whole (the bytes between them, and the other bits of a
    // patched byte, stay as they are); a span the patches cover wholly is
    // written without being read. Bytes further than a page from every
    // patch are never written.
    void apply(const grow::File& file, const fs::path& path, bool pace) {
        constexpr std::uint64_t page = 4096;
        std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (file offset, patch)
        order.reserve(patches_.size());
        for (std::size_t k = 0; k < patches_.size(); ++k)
            order.emplace_back(header_area + std::uint64_t{patches_[k].bucket} * size_ + patches_[k].position, k);
        const auto by_offset = [](const auto& x, const auto& y) { return x.first < y.first; };
        // Whole columns put in row order arrive in file order already, and
        // then in the order made as well.
        const bool made_in_order = std::is_sorted(order.begin(), order.end(), by_offset);
        if (!made_in_order) std::stable_sort(order.begin(), order.end(), by_offset);
        const auto extent = [&](std::size_t i) { return std::max<std::uint64_t>(patches_[order[i].second].length, 1); };
        KeptSpan kept;
        std::optional<grow::WritebackPacer> writeback = writeback_of(file, pace);
        for (std::size_t i = 0; i < order.size();) {
            const std::uint64_t start = order[i].first;
            std::uint64_t end = start + extent(i);
            bool whole = patches_[order[i].second].length > 0;
            std::size_t j = i + 1;
            while (j < order.size() && order[j].first < end + page && end - start < span_limit) {
                const Patch& q = patches_[order[j].second];
                whole = whole && q.length > 0 && order[j].first <= end;
                end = std::max(end, order[j].first + extent(j));
                ++j;
            }
            // A span the patches cover whole takes no bytes from the file.
            const std::span<std::uint8_t> span = kept.room(static_cast<std::size_t>(end - start));
            if (!whole) grow::read_into(file, path, start, span);
            // Patches of the same bytes go in the order made.
            if (!made_in_order)
                std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                          order.begin() + static_cast<std::ptrdiff_t>(j),
                          [](const auto& x, const auto& y) { return x.second < y.second; });
            for (std::size_t k = i; k < j; ++k) {
                const Patch& q = patches_[order[k].second];
                const auto at = static_cast<std::size_t>(order[k].first - start);
                if (q.length == 0)
                    span[at] = static_cast<std::uint8_t>((span[at] | q.set) & static_cast<std::uint8_t>(~q.clear));
                else
                    std::copy_n(arena_.begin() + static_cast<std::ptrdiff_t>(q.arena), q.length,
                                span.begin() + static_cast<std::ptrdiff_t>(at));
            }
            grow::write_at(file, path, start, span);
            i = j;
            if (i < order.size() && writeback) writeback->written(order[i].first);
        }
    }

private:
    struct Patch {
        std::uint32_t bucket;
        std::uint64_t position;  // byte in the bucket
        std::size_t arena;       // bytes: where they start in arena_
        std::size_t length;      // bytes: their count; 0 for a bit patch
        std::uint8_t set;
        std::uint8_t clear;
    };

    std::uint64_t size_;
    std::vector<Patch> patches_;
    std::vector<std::uint8_t> arena_;
};

struct Place {
    std::uint32_t index = 0;   // the SSMIndex that serves the column
    std::uint32_t offset = 0;  // of the column inside a bucket
};

// The column's place; none when the blob or the file lacks an entry.
std::optional<Place> find_place(const StandardStMan& blob, std::size_t k, std::size_t n_indexes) {
    if (k >= blob.column_index_map.size() || k >= blob.column_offsets.size()) return std::nullopt;
    const std::uint32_t x = blob.column_index_map[k];
    if (x >= n_indexes) return std::nullopt;
    return Place{x, blob.column_offsets[k]};
}

// The same for a scalar column, where a missing entry is an error.
Place scalar_place(const StandardStMan& blob, std::size_t k, std::size_t n_indexes) {
    if (k >= blob.column_index_map.size()) storage(fmt::format("SSM spec has no column {}", k));
    const std::uint32_t x = blob.column_index_map[k];
    if (x >= n_indexes) storage(fmt::format("SSM index {} missing", x));
    if (k >= blob.column_offsets.size()) storage(fmt::format("SSM spec has no column {}", k));
    return Place{x, blob.column_offsets[k]};
}

std::uint64_t element_count(const ArrayValue& a) noexcept {
    if (a.shape.empty()) return 0;
    std::uint64_t n = 1;
    for (const auto e : a.shape) {
        const auto p = checked_mul<std::uint64_t>(n, e);
        if (!p) return UINT64_MAX;
        n = *p;
    }
    return n;
}

// Collects the patches of every column; false as soon as one cell cannot be
// placed exactly.
class Collector {
public:
    Collector(const fs::path& dir, std::uint32_t seq, bool big_endian, const StandardStMan& blob,
              const StandardStManFile& file)
        : dir_(dir), seq_(seq), big_endian_(big_endian), blob_(blob), file_(file),
          patches_(file.header().bucket_size) {}

    bool scalar(const SsmColumn& c) {
        const Place place = scalar_place(blob_, c.index, file_.indexes().size());
        const ColumnDesc& cd = *c.desc;
        const std::uint64_t bits = fixed_element_bits(cd.data_type);
        if (bits == 0 && !c.cells.empty()) return false;
        std::uint8_t number[writer_support::plain_number_room];
        std::vector<std::uint8_t> encoded;
        return place_scalars(place, cd.data_type, bits, c.cells.size(), [&](std::size_t i) { return c.cells[i].first; },
                             [&](std::size_t i) -> std::span<const std::uint8_t> {
                                 const RecordValue& value = *c.cells[i].second;
                                 if (const std::size_t n =
                                         writer_support::plain_number(cd.data_type, value, big_endian_, number))
                                     return std::span<const std::uint8_t>(number, n);
                                 try {
                                     encoded = ssm::encode_scalar_cell(big_endian_, cd.maxlen, cd.data_type, value);
                                 } catch (const Error& e) {
                                     storage(e.message());
                                 }
                                 return encoded;
                             });
    }

    // The lent scalars of a column, each element's bytes turned to the
    // file's order where the native order differs.
    bool scattered(const SsmColumn& c) {
        const ScatteredRun& run = *c.scattered;
        const ColumnDesc& cd = *c.desc;
        const Place place = scalar_place(blob_, c.index, file_.indexes().size());
        const std::uint64_t bits = fixed_element_bits(cd.data_type);
        const std::size_t width = block_element_bytes(run.type);
        if (bits == 0 || width == 0 || run.type != cd.data_type || cd.kind.is_array()) return false;
        const bool bit_cells = cd.data_type == DataType::Bool;
        if (!bit_cells && bits != 8 * width) return false;
        // Each word of an element (each part of a complex one) is turned.
        const std::uint64_t word = elements::layout_of(run.type).word;
        const bool swap = big_endian_ == host_little_endian;
        const auto* data = static_cast<const std::uint8_t*>(run.data);
        // Cells of whole bytes go out straight from the lent elements when
        // their places ascend with their rows (the buckets are in row order),
        // as they do in a file written in row order.
        if (!bit_cells) {
            LentCells lent(file_.header().bucket_size, place.offset, width, word, swap, run.rows, data);
            if (lent.in_file_order(file_.indexes()[place.index])) {
                lent_.push_back(std::move(lent));
                return true;
            }
        }
        std::uint8_t cell[16];
        return place_scalars(place, cd.data_type, bits, run.rows.size(), [&](std::size_t i) { return run.rows[i]; },
                             [&](std::size_t i) {
                                 elements::put_elements(cell, data + i * width, width, word, swap);
                                 return std::span<const std::uint8_t>(cell, width);
                             });
    }

    bool direct(const SsmColumn& c) {
        const ColumnDesc& cd = *c.desc;
        const auto place = find_place(blob_, c.index, file_.indexes().size());
        if (!place) return false;
        if (!file_.direct_cells_inline(blob_, c.index, cd))
            storage(fmt::format("{}: Direct column {} is in the vornakel <= 3.8.8 layout", lossy_utf8(dir_.native()),
                                cd.name));
        const std::uint64_t n = ssm::direct_nelem(cd).value_or(0);
        const std::uint64_t b = ssm::direct_cell_bits(cd);
        const SsmIndex& index = file_.indexes()[place->index];
        const bool bool_column = element_type(cd.data_type) == DataType::Bool;
        std::size_t hint = 0;
        for (const auto& [row, value] : c.cells) {
            const auto* a = value->if_<ArrayValue>();
            if (!a || element_count(*a) != n || !same_element_type(cd.data_type, a->data)) return false;
            const auto span = index.find(row, hint);
            if (!span) return false;
            const auto rel = checked_mul<std::uint64_t>(row - span->first_row, b);
            const auto first = rel ? checked_add<std::uint64_t>(std::uint64_t{place->offset} * 8, *rel) : std::nullopt;
            if (!first) return false;
            if (bool_column) {
                if (b != n) return false;
                const auto& bits = std::get<std::vector<bool>>(a->data);
                for (std::uint64_t e = 0; e < n; ++e)
                    if (!patches_.bit(span->bucket, *first + e, bits[e])) return false;
                continue;
            }
            std::vector<std::uint8_t> bytes;
            try {
                bytes = ssm::encode_array_data(big_endian_, a->data);
            } catch (const Error&) {
                return false;
            }
            if (bytes.size() * 8 != b || !patches_.bytes(span->bucket, *first / 8, bytes)) return false;
        }
        return true;
    }

    bool indirect(const SsmColumn& c) {
        const ColumnDesc& cd = *c.desc;
        const auto place = find_place(blob_, c.index, file_.indexes().size());
        if (!place) return false;
        const SsmIndex& index = file_.indexes()[place->index];
        const Buffer* stored = file_.array_data();
        const std::span<const std::uint8_t> arr = stored ? stored->bytes() : std::span<const std::uint8_t>();
        const bool swap_little = !big_endian_;
        std::size_t hint = 0;  // the cells come in row order
        for (const auto& [row, value] : c.cells) {
            const auto* a = value->if_<ArrayValue>();
            if (!a) return false;
            if (a->shape.empty()) {
                // A cell that holds no array has no record: reference 0. A
                // record of no axes would be a defined, empty array to casacore.
                const auto span = index.find(row, hint);
                if (!span) return false;
                const std::vector<std::uint8_t> none(8, 0);
                const auto rel = checked_mul<std::uint64_t>(row - span->first_row, 8);
                const auto pos = rel ? checked_add<std::uint64_t>(place->offset, *rel) : std::nullopt;
                if (!pos || !patches_.bytes(span->bucket, *pos, none)) return false;
                continue;
            }
            if (!same_element_type(cd.data_type, a->data)) return false;
            std::vector<std::uint8_t> record;
            try {
                record = ssm::encode_array_record(big_endian_, cd.data_type, *a);
            } catch (const Error&) {
                return false;
            }
            const auto span = index.find(row, hint);
            if (!span) return false;
            if (!arrays_) {
                try {
                    arrays_.emplace(ArrayFile::open(dir_, seq_, big_endian_));
                    arrays_start_ = arrays_->logical_end();
                } catch (const Error& e) {
                    storage(e.message());
                }
            }
            std::int64_t s = 0;
            try {
                const CellSlice ref = file_.cell_bytes(place->index, place->offset, row, 8, &hint);
                s = load<std::int64_t>(ref.bytes.data(), swap_little);
            } catch (const Error& e) {
                storage(e.message());
            }
            if (in_place(arr, s, *a, record)) {
                arrays_->rewrite(static_cast<std::uint64_t>(s), std::move(record));
                continue;
            }
            std::uint64_t at = 0;
            try {
                at = arrays_->push(record);
            } catch (const Error& e) {
                storage(e.message());
            }
            std::vector<std::uint8_t> cell(8);
            store<std::int64_t>(cell.data(), static_cast<std::int64_t>(at), swap_little);
            const auto rel = checked_mul<std::uint64_t>(row - span->first_row, 8);
            const auto pos = rel ? checked_add<std::uint64_t>(place->offset, *rel) : std::nullopt;
            if (!pos || !patches_.bytes(span->bucket, *pos, cell)) return false;
        }
        return true;
    }

    // Cells of String columns and String arrays. Texts that do not fit a
    // cell and string arrays go into string buckets appended to the file;
    // the cell holds their reference.
    bool strings(const SsmColumn& c) {
        const ColumnDesc& cd = *c.desc;
        const auto place = find_place(blob_, c.index, file_.indexes().size());
        if (!place) return false;
        const bool array = cd.kind.is_array();
        const bool fixed_text = !array && !cd.kind.is_record() && cd.maxlen > 0;
        const std::uint64_t size = fixed_text ? static_cast<std::uint64_t>(cd.maxlen) : 12;
        const auto elements = array && ssm::strings_stored_bare(cd) ? ssm::direct_nelem(cd) : std::nullopt;
        const SsmIndex& index = file_.indexes()[place->index];
        std::size_t hint = 0;
        for (const auto& [row, value] : c.cells) {
            std::vector<std::uint8_t> cell;
            // Bytes for the string buckets, when the cell refers to them.
            std::optional<std::vector<std::uint8_t>> text;
            try {
                // Record cells are offsets into the array file, not texts:
                // the data manager is written anew for them.
                if (cd.kind.is_record()) return false;
                if (array) {
                    const auto* a = value->if_<ArrayValue>();
                    if (!a || !std::holds_alternative<std::vector<std::string>>(a->data)) return false;
                    if (a->shape.empty()) {
                        cell.assign(12, 0);  // no array
                    } else {
                        if (elements && a->size() != *elements) return false;
                        text = ssm::encode_string_array_record(*a, elements.has_value());
                    }
                } else {
                    const auto* str = value->if_<std::string>();
                    if (!fixed_text && str && str->size() > 8) text.emplace(str->begin(), str->end());
                    else cell = ssm::encode_scalar_cell(big_endian_, cd.maxlen, cd.data_type, *value);
                }
            } catch (const Error&) {
                return false;
            }
            if (text) {
                if (text->size() > static_cast<std::size_t>(INT32_MAX)) return false;
                if (!strings_) strings_.emplace(file_);
                std::pair<std::int32_t, std::int32_t> at;
                try {
                    at = strings_->put(*text);
                } catch (const GrowError&) {
                    return false;
                }
                cell.assign(12, 0);
                const bool swap_little = !big_endian_;
                store<std::int32_t>(cell.data(), at.first, swap_little);
                store<std::int32_t>(cell.data() + 4, at.second, swap_little);
                store<std::int32_t>(cell.data() + 8, static_cast<std::int32_t>(text->size()), swap_little);
            }
            if (cell.size() != size) return false;
            const auto span = index.find(row, hint);
            if (!span) storage(fmt::format("SSM row {} out of range", row));
            const auto rel = checked_mul<std::uint64_t>(row - span->first_row, size);
            const auto pos = rel ? checked_add<std::uint64_t>(place->offset, *rel) : std::nullopt;
            if (!pos || !patches_.bytes(span->bucket, *pos, cell)) return false;
        }
        return true;
    }

    // The string buckets appended go out with the cells, and the header
    // counts them; worked out while the file is still open.
    bool close_strings() {
        if (!strings_ || strings_->empty()) return true;
        for (StringAppender::Piece& p : strings_->pieces())
            if (!patches_.bytes(p.bucket, p.position, p.bytes)) return false;
        SsmHeader h = file_.header();
        h.n_buckets = strings_->n_buckets();
        h.last_string_bucket = strings_->last_string_bucket();
        header_ = ssm::encode_ssm_header(h);
        if (header_->size() > header_area) return false;
        file_end_ = header_area + std::uint64_t{h.n_buckets} * h.bucket_size;
        return true;
    }

    // Array records first (reserved, appended, then overwrites and the
    // length word), then the buckets that point at them. Everything that a
    // fresh open parses is written under the gate.
    void write(const grow::File& data, const fs::path& path) {
        try {
            // Room for new string buckets first: a full disk fails here.
            if (file_end_) grow::reserve(data, path, *file_end_);
            if (arrays_) {
                arrays_->reserve(0);
                arrays_->write_appended();
            }
            // Growth left the header that names the new rows to the flush's
            // commit: the string buckets are counted in each header it
            // writes, and the file is never cut short of them.
            grow::RootWrites* roots = grow::RootWrites::active();
            if (header_ && roots && roots->holds(path)) {
                const SsmHeader mine = ssm::parse_header(*header_, big_endian_);
                roots->amend(path, [&](std::uint64_t offset, std::vector<std::uint8_t>& bytes,
                                       std::optional<std::uint64_t>& length) {
                    if (offset == 0 && !bytes.empty()) {
                        SsmHeader h = ssm::parse_header(bytes, big_endian_);
                        h.n_buckets = std::max(h.n_buckets, mine.n_buckets);
                        h.last_string_bucket = mine.last_string_bucket;
                        std::vector<std::uint8_t> head = ssm::encode_ssm_header(h);
                        if (head.size() > bytes.size()) storage(fmt::format("{}: header too long", path.string()));
                        head.resize(bytes.size(), 0);
                        bytes = std::move(head);
                    }
                    if (length && file_end_) length = std::max(*length, *file_end_);
                });
                header_.reset();
            }
            const auto g = gate(dir_);
            std::unique_lock hold(*g);
            if (header_) grow::write_at(data, path, 0, *header_);
            if (arrays_) {
                // The length word covers the appended records before any
                // cell points at them.
                if (arrays_->logical_end() != arrays_start_) arrays_->publish();
                ArrayFile done = std::move(*arrays_);
                arrays_.reset();
                std::move(done).finish_under_gate();
            }
            patches_.apply(data, path, lent_.empty());
            // Spans the patches wrote are read back with them: lent cells
            // and patches never share a cell.
            for (std::size_t i = 0; i < lent_.size(); ++i) lent_[i].apply(data, path, i + 1 == lent_.size());
        } catch (const GrowError& e) {
            storage(e.message());
        }
    }

private:
    // Patches n scalar cells of a column at their places in its buckets: the
    // i-th at row row_of(i), its bytes cell_of(i) as the file holds them
    // (a Bool as the bit of its first byte). False when one would not lie
    // inside its bucket.
    template <class RowOf, class CellOf>
    bool place_scalars(const Place& place, DataType type, std::uint64_t bits, std::size_t n, RowOf row_of,
                       CellOf cell_of) {
        const SsmIndex& index = file_.indexes()[place.index];
        std::size_t hint = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t row = row_of(i);
            const auto span = index.find(row, hint);
            if (!span) storage(fmt::format("SSM row {} out of range", row));
            const std::span<const std::uint8_t> cell = cell_of(i);
            const auto p = checked_mul<std::uint64_t>(row - span->first_row, bits);
            if (!p) return false;
            if (type == DataType::Bool) {
                const auto at = checked_add<std::uint64_t>(std::uint64_t{place.offset} * 8, *p);
                if (!at || !patches_.bit(span->bucket, *at, cell.empty() || cell[0] != 0)) return false;
            } else if (!patches_.bytes(span->bucket, place.offset + *p / 8, cell)) {
                return false;
            }
        }
        return true;
    }

    // Whether the stored record at `s` can take the new record in place: it
    // is referred to by this cell alone and has the same axes and extents.
    bool in_place(std::span<const std::uint8_t> arr, std::int64_t s, const ArrayValue& a,
                  const std::vector<std::uint8_t>& record) const {
        if (s < 1) return false;
        const std::uint64_t L = arr.size();
        auto q = static_cast<std::uint64_t>(s);
        if (arrays_->refcounted()) {
            if (q > L || L - q < 4) return false;
            if (load<std::uint32_t>(arr.data() + q, !big_endian_) != 1) return false;
            q += 4;
        }
        if (q > L || record.size() > L - q) return false;
        const std::size_t head = 4 + 4 * a.shape.size();
        if (record.size() < head) return false;
        return std::equal(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head), arr.begin() + static_cast<std::ptrdiff_t>(q));
    }

    const fs::path& dir_;
    std::uint32_t seq_;
    bool big_endian_;
    const StandardStMan& blob_;
    const StandardStManFile& file_;
    Patches patches_;
    std::vector<LentCells> lent_;
    std::optional<ArrayFile> arrays_;
    std::uint64_t arrays_start_ = 0;
    std::optional<StringAppender> strings_;
    std::optional<std::vector<std::uint8_t>> header_;  // with the new bucket count
    std::optional<std::uint64_t> file_end_;            // the file's length with the new buckets
};

}  // namespace

bool same_element_type(DataType column, const ArrayData& data) noexcept {
    auto norm = [](DataType t) { return t == DataType::Char ? DataType::UChar : t; };
    return norm(element_type(column)) == norm(element_type(array_data_type(data)));
}

Outcome patch_ssm(const fs::path& dir, std::uint32_t seq, bool big_endian, const DataManagerBlob& blob,
                  std::span<const SsmColumn> columns) {
    const StandardStMan* parsed = blob.ssm();
    if (!parsed) return Outcome::CannotPatch;

    SsmTarget target = open_ssm_target(dir, seq, big_endian);
    std::optional<StandardStManFile> file(std::move(target.file));
    const fs::path& path = target.path;
    grow::File& data = target.data;
    Collector collect(dir, seq, big_endian, *parsed, *file);
    for (const SsmColumn& c : columns) {
        if (c.scattered && !collect.scattered(c)) return Outcome::CannotPatch;
        if (c.cells.empty()) continue;
        bool placed = true;
        const bool text = c.desc->kind.is_record() || element_type(c.desc->data_type) == DataType::String;
        if (text) placed = collect.strings(c);
        else if (!c.desc->kind.is_array()) placed = collect.scalar(c);
        else if (ssm::is_direct_array(*c.desc)) placed = collect.direct(c);
        else placed = collect.indirect(c);
        if (!placed) return Outcome::CannotPatch;
    }
    if (!collect.close_strings()) return Outcome::CannotPatch;
    // The map of the data file goes before its bytes change.
    file.reset();
    collect.write(data, path);
    return Outcome::Written;
}

}  // namespace vornakel::patch
