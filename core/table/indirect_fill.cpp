#include "core/table/indirect_fill.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/streaming.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/ssm_fill.hpp"

namespace vornakel {

namespace {

// Records read per positioned read (two parts each, plus the gaps).
constexpr std::size_t batch_records = 512;
// Bytes of scratch a batch of Bool records or of records cut to a box may
// take: the records' bytes land there before they are unpacked or cut.
constexpr std::uint64_t batch_scratch_bytes = 512 * 1024;
// Bytes between two records that a run reads past (into a junk buffer)
// rather than starting a new read: records of other columns written in
// between.
constexpr std::uint64_t max_gap = 4096;
// The same for a run read into the staging buffer, where a gap costs only
// its copy: a read of its own costs as much as copying a few dozen
// kilobytes on a virtual machine (rows of a selection a few apart).
constexpr std::uint64_t staged_max_gap = 16 * 1024;
// A list of rows spread wider than this many rows per row asked for is
// read cell by cell.
constexpr std::uint64_t sparse_rows_factor = 64;
// Axes a record may have: more is taken as a broken file.
constexpr std::uint32_t max_axes = 64;

struct Source {
    const StandardStManFile* file = nullptr;
    const StandardStMan* blob = nullptr;
    std::uint32_t column = 0;
    const Buffer* arrays = nullptr;
    DataType element = DataType::Bool;
};

std::optional<Source> source_of(const Table& table, std::size_t column) {
    if (table.view() || column >= table.desc().columns.size()) return std::nullopt;
    const ColumnDesc& cd = table.desc().columns[column];
    if (!cd.kind.is_array() || cd.kind.is_record() || !raw_element(cd.data_type)) return std::nullopt;
    try {
        const ColumnSource src = table.column_source(column);
        const auto* s = std::get_if<ColumnSource::Ssm>(&src.v);
        if (!s || !s->file->array_data()) return std::nullopt;
        if (ssm::is_direct_array(cd) && s->file->direct_cells_inline(*s->blob, s->column, cd)) return std::nullopt;
        return Source{s->file, s->blob, s->column, s->file->array_data(), cd.data_type};
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether the description gives every cell of the column `shape`
// (slowest axis first).
bool fixed_shape(const Table& table, std::size_t column, std::span<const std::uint32_t> shape) {
    const ColumnDesc& cd = table.desc().columns[column];
    if (!cd.shape || cd.shape->size() != shape.size() ||
        !((cd.option & column_option_fixed_shape) || ssm::is_direct_array(cd)))
        return false;
    for (std::size_t k = 0; k < shape.size(); ++k)
        if ((*cd.shape)[shape.size() - 1 - k] != static_cast<std::int64_t>(shape[k])) return false;
    return true;
}

bool counted(const Source& s) {
    // A non-zero version word: every record starts with a reference count.
    const auto bytes = s.arrays->bytes();
    return bytes.size() >= 4 && load<std::uint32_t>(bytes.data(), !s.file->big_endian()) != 0;
}

// A short read takes the references and short runs of records from the
// files' mappings, as short reads of fixed cells do, and their pages then
// stay for the next one: a loop of short reads of small records would
// otherwise pay a system call for a few kilobytes each time. A long read,
// and a longer run, reads the files instead, so that it leaves no pages
// mapped: a first touch costs a page fault a page, more than the copy.
bool from_mapping(std::uint64_t count) noexcept { return count < drop_pages_from_rows; }
constexpr std::uint64_t mapped_run_bytes = 16 * 1024;

// The offsets of the records of rows start .. start + count - 1 (0: the row
// holds no array), read from the bucket references in one pass; `stop`
// ends the pass early when it answers true for an offset. False when the
// file looks wrong.
//
// A long read reads the references from the file through a window of it,
// as the other long reads of a data file do, so that none of its mapped
// pages are touched (buckets of a few dozen rows would cost a page fault
// or a read each).
template <class Stop>
bool locate(const Source& s, std::uint64_t start, std::uint64_t count, std::vector<std::uint64_t>& refs,
            const Stop& stop) {
    refs.assign(static_cast<std::size_t>(count), 0);
    const bool little = !s.file->big_endian();
    const Buffer& data = s.file->data();
    const bool read = !from_mapping(count) && data.mapped();
    std::vector<std::uint8_t> piece;
    FileWindow window(data);
    bool stopped = false;
    try {
        const bool ok = ssm_pieces(*s.file, *s.blob, s.column, start, count, 8,
                                   [&](std::uint64_t i, std::uint64_t n, std::uint64_t at) {
                                       const std::uint8_t* p = data.data() + at;
                                       if (read) {
                                           piece.resize(static_cast<std::size_t>(8 * n));
                                           if (!window.copy(at, piece.data(), 8 * n)) return false;
                                           p = piece.data();
                                       }
                                       for (std::uint64_t k = 0; k < n; ++k) {
                                           const auto f = load<std::int64_t>(p + 8 * k, little);
                                           if (f < 0) return false;
                                           refs[i + k] = static_cast<std::uint64_t>(f);
                                           if (f != 0 && stop(i + k)) {
                                               stopped = true;
                                               return false;
                                           }
                                       }
                                       return true;
                                   });
        return ok || stopped;
    } catch (const SsmError&) {
        return false;
    }
}

// The ndim and extents (fastest axis first) of a record of `shape`
// (slowest first), in the file's byte order.
std::vector<std::uint8_t> record_head(std::span<const std::uint32_t> shape, bool big_endian) {
    std::vector<std::uint8_t> out(4 + 4 * shape.size());
    store<std::uint32_t>(out.data(), static_cast<std::uint32_t>(shape.size()), !big_endian);
    for (std::size_t k = 0; k < shape.size(); ++k)
        store<std::uint32_t>(out.data() + 4 + 4 * k, shape[shape.size() - 1 - k], !big_endian);
    return out;
}

// Reads the records of one layout (head + payload bytes each) in runs of
// neighbouring records, each run with one positioned read that scatters
// every record's head into a scratch area and its payload to the place the
// caller gives (or, for payloads that are worked on afterwards, to a
// scratch area of the reader); `done` then gets each record of the batch
// (its position and where its payload went) once its head is checked.
//
// In a column whose cells all have one shape by its description, a record
// that follows the one before it both in the file and in the destination
// does not get a part of its own for its head: the part of the payload
// before it reads on into the start of this record's place, which its
// payload then overwrites. Only the first head of such a stretch is
// checked; the spacing of the records stands for the others. The kernel's
// cost per part is what such a read costs beyond the copy.
class RecordReader {
public:
    // `scratch`: payloads go to the reader's scratch area, `batch` records'
    // worth. `one_shape`: the column's description fixes the cells' shape.
    RecordReader(const Buffer& file, std::uint64_t skip, std::span<const std::uint8_t> head, std::uint64_t payload,
                 std::size_t batch, bool scratch, bool one_shape)
        : file_(file), skip_(skip), head_(head), payload_(payload), batch_(std::max<std::size_t>(batch, 1)),
          heads_(batch_ * (skip + head.size())), scratch_(scratch ? batch_ * payload : 0),
          // The head read on into a record's place must fit inside it.
          join_(one_shape && payload > 0 && skip + head.size() <= payload) {
        parts_.reserve(3 * batch_);
        items_.reserve(batch_);
    }

    // Adds the record at file offset f of the row at position `pos`, its
    // payload going to `to` (ignored with a scratch area). False when the
    // record does not lie in the file, or a read failed or found a head
    // that differs.
    template <class Done>
    bool add(std::uint64_t f, std::uint64_t pos, std::uint8_t* to, const Done& done) {
        const std::uint64_t head = skip_ + head_.size();
        const auto end = checked_add(f, head + payload_);
        if (!end || *end > file_.size()) return false;
        if (!items_.empty()) {
            const bool near = f >= run_end_ && f - run_end_ <= max_gap;
            if (!near || items_.size() == batch_) {
                if (!flush(done)) return false;
            } else if (f > run_end_) {
                parts_.push_back(iovec{junk(), static_cast<std::size_t>(f - run_end_)});
            }
        }
        if (items_.empty()) run_start_ = f;
        if (!scratch_.empty()) to = scratch_.data() + items_.size() * payload_;
        const bool joined = join_ && !items_.empty() && f == run_end_ && items_.back().to + payload_ == to;
        if (joined) {
            parts_.back().iov_len += static_cast<std::size_t>(head);
        } else {
            std::uint8_t* h = heads_.data() + items_.size() * head;
            parts_.push_back(iovec{h, static_cast<std::size_t>(head)});
        }
        if (payload_ > 0) parts_.push_back(iovec{to, static_cast<std::size_t>(payload_)});
        items_.push_back({pos, to, !joined});
        run_end_ = *end;
        return true;
    }

    template <class Done>
    bool flush(const Done& done) {
        if (items_.empty()) return true;
        const bool read = file_.read_scattered_at(run_start_, parts_);
        const std::uint64_t head = skip_ + head_.size();
        bool ok = read;
        for (std::size_t j = 0; ok && j < items_.size(); ++j) {
            ok = !items_[j].checked || std::memcmp(heads_.data() + j * head + skip_, head_.data(), head_.size()) == 0;
            if (ok) done(items_[j].pos, items_[j].to);
        }
        parts_.clear();
        items_.clear();
        return ok;
    }

private:
    static std::uint8_t* junk() {
        thread_local std::vector<std::uint8_t> bytes(max_gap);
        return bytes.data();
    }
    struct Item {
        std::uint64_t pos;
        std::uint8_t* to;
        bool checked;
    };
    const Buffer& file_;
    std::uint64_t skip_;
    std::span<const std::uint8_t> head_;
    std::uint64_t payload_;
    std::size_t batch_;
    std::vector<std::uint8_t> heads_;
    std::vector<std::uint8_t> scratch_;
    std::vector<iovec> parts_;
    std::vector<Item> items_;
    bool join_;
    std::uint64_t run_start_ = 0, run_end_ = 0;
};

// Reads records of one layout in runs of neighbouring records (and the
// gaps between them), each run with one positioned read into the thread's
// staging buffer; `done` then gets each record (its position, and its
// payload in the staging buffer) once its head is checked. For records
// small beside the staging buffer: a scatter list straight to the
// destination costs the kernel a part per record, as much again as the
// copy for records of a kilobyte.
class StagedReader {
public:
    // With `mapped`, short runs are taken from the file's mapping where it
    // has one instead of being read into `staging`.
    StagedReader(const Buffer& file, std::uint8_t* staging, std::uint64_t skip, std::span<const std::uint8_t> head,
                 std::uint64_t payload, std::uint64_t count, bool mapped = false)
        : file_(file), staging_(staging), skip_(skip), head_(head), record_(skip + head.size() + payload),
          mapped_(mapped && file.mapped()) {
        items_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, staging_bytes / record_ + 1)));
    }

    // Whether records of `record` bytes go this way.
    static bool takes(std::uint64_t record) noexcept { return record <= staging_bytes / 4; }

    // Adds the record at file offset f of the row at position `pos`. False
    // when the record does not lie in the file, or a read failed or found
    // a head that differs.
    template <class Done>
    bool add(std::uint64_t f, std::uint64_t pos, const Done& done) {
        const auto end = checked_add(f, record_);
        if (!end || *end > file_.size()) return false;
        if (!items_.empty() && (f < run_end_ || f - run_end_ > staged_max_gap || *end - run_start_ > staging_bytes))
            if (!flush(done)) return false;
        if (items_.empty()) run_start_ = f;
        items_.push_back({pos, f - run_start_});
        run_end_ = *end;
        return true;
    }

    template <class Done>
    bool flush(const Done& done) {
        if (items_.empty()) return true;
        const std::uint8_t* run = staging_;
        if (mapped_ && run_end_ - run_start_ <= mapped_run_bytes) run = file_.data() + run_start_;
        else if (!file_.read_at(run_start_, staging_, run_end_ - run_start_)) return false;
        for (const Item& item : items_) {
            const std::uint8_t* record = run + item.offset;
            if (std::memcmp(record + skip_, head_.data(), head_.size()) != 0) return false;
            done(item.pos, record + skip_ + head_.size());
        }
        items_.clear();
        return true;
    }

private:
    struct Item {
        std::uint64_t pos;
        std::uint64_t offset;  // in the staging buffer
    };
    const Buffer& file_;
    std::uint8_t* staging_;
    std::uint64_t skip_;
    std::span<const std::uint8_t> head_;
    std::uint64_t record_;
    bool mapped_;
    std::vector<Item> items_;
    std::uint64_t run_start_ = 0, run_end_ = 0;
};

// Orders the streaming stores of a read before it returns, whichever way.
struct StreamingScope {
    bool used = false;
    ~StreamingScope() {
        if (used) streaming_done();
    }
};

// From this many bytes of result on, cells go on from the staging buffer
// with streaming stores; a smaller result stays in the cache for its
// reader.
constexpr std::uint64_t stream_from = std::uint64_t{1} << 20;

struct Layout {
    std::uint64_t elements = 1;
    std::uint64_t payload = 0;     // stored bytes of the elements
    std::uint32_t size = 0;        // destination bytes per element
    std::uint32_t swap_width = 0;  // 0: no swap
    bool bits = false;
};

std::optional<Layout> layout_of(const Source& s, std::span<const std::uint32_t> shape) {
    Layout l;
    for (std::uint32_t x : shape) {
        const auto m = checked_mul<std::uint64_t>(l.elements, x);
        if (!m) return std::nullopt;
        l.elements = *m;
    }
    if (shape.empty() || shape.size() > max_axes || l.elements == 0) return std::nullopt;
    const RawElement e = *raw_element(s.element);
    l.size = e.size;
    l.bits = s.element == DataType::Bool;
    if (l.bits) {
        l.payload = l.elements / 8 + (l.elements % 8 != 0 ? 1 : 0);
    } else {
        const auto p = checked_mul<std::uint64_t>(l.elements, e.size);
        if (!p) return std::nullopt;
        l.payload = *p;
        if (s.file->big_endian() != (std::endian::native == std::endian::big)) l.swap_width = e.swap_width;
    }
    return l;
}

// Records a read takes at a time: no more than the rows (a short read
// makes short buffers), and with payloads in scratch no more than fill it.
std::size_t batch_size(const Layout& l, std::uint64_t count, bool scratch) {
    const std::uint64_t most = scratch ? std::max<std::uint64_t>(batch_scratch_bytes / l.payload, 1) : batch_records;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, std::min<std::uint64_t>(most, batch_records)));
}

}  // namespace

bool indirect_fill_serves(const Table& table, std::size_t column) {
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    return source_of(table, column).has_value();
}

std::optional<std::vector<std::uint32_t>> indirect_first_shape(const Table& table, std::size_t column,
                                                               std::uint64_t start, std::uint64_t count) {
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    const auto s = source_of(table, column);
    if (!s) return std::nullopt;
    std::vector<std::uint64_t> refs;
    std::optional<std::uint64_t> first;
    if (!locate(*s, start, count, refs, [&](std::uint64_t i) {
            first = i;
            return true;
        }) ||
        !first)
        return std::nullopt;
    const bool little = !s->file->big_endian();
    const std::uint64_t at = refs[*first] + (counted(*s) ? 4 : 0);
    // One read for the head of a record of up to `few` axes, a second for more.
    constexpr std::uint32_t few = 7;
    std::vector<std::uint8_t> head(4 + 4 * few);
    const std::uint64_t size = s->arrays->size();
    const std::uint64_t n = at < size ? std::min<std::uint64_t>(head.size(), size - at) : 0;
    if (n < 4 || !s->arrays->read_at(at, head.data(), n)) return std::nullopt;
    const std::uint32_t ndim = load<std::uint32_t>(head.data(), little);
    if (ndim == 0 || ndim > max_axes) return std::nullopt;
    if (4 + 4 * std::uint64_t{ndim} > n) {
        head.resize(4 + 4 * ndim);
        if (!s->arrays->read_at(at, head.data(), head.size())) return std::nullopt;
    }
    std::vector<std::uint32_t> shape(ndim);
    for (std::uint32_t k = 0; k < ndim; ++k) shape[ndim - 1 - k] = load<std::uint32_t>(head.data() + 4 + 4 * k, little);
    return shape;
}

namespace {

// Reads the records at `refs` (file offsets, 0: no array), one a row, into
// `out`; the caller holds the flush gate shared.
std::optional<IndirectFilled> fill_located(const Table& table, std::size_t column, const Source& s,
                                           const std::vector<std::uint64_t>& refs,
                                           std::span<const std::uint32_t> shape, std::span<std::uint8_t> out,
                                           bool fresh) {
    const std::uint64_t count = refs.size();
    const auto l = layout_of(s, shape);
    if (!l) return std::nullopt;
    const auto cell = checked_mul<std::uint64_t>(l->elements, l->size);
    const auto total = cell ? checked_mul(count, *cell) : std::nullopt;
    if (!total || *total > out.size()) return std::nullopt;

    const std::vector<std::uint8_t> head = record_head(shape, s.file->big_endian());
    const std::uint64_t skip = counted(s) ? 4 : 0;
    std::uint8_t* const dst = out.data();
    IndirectFilled filled;
    // Rows without an array are noted and zeroed; `add` takes the others.
    const auto add_rows = [&](const auto& add) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t f = refs[i];
            if (f == 0) {
                if (!filled.first_missing) filled.first_missing = i;
                if (!fresh) std::memset(dst + i * *cell, 0, *cell);
                continue;
            }
            if (!add(f, i)) return false;
        }
        return true;
    };
    std::uint8_t* staging = StagedReader::takes(skip + head.size() + l->payload) ? staging_buffer() : nullptr;
    if (staging) {
        StreamingScope streaming;
        streaming.used = !l->bits && l->swap_width <= 1 && *total >= stream_from;
        const StreamingCopy copy = streaming.used ? streaming_copy() : nullptr;
        const auto done = [&](std::uint64_t pos, const std::uint8_t* from) {
            std::uint8_t* cell_out = dst + pos * *cell;
            if (l->bits) {
                unpack_bits(from, 0, l->elements, cell_out);
            } else if (copy) {
                copy(cell_out, from, l->payload);
            } else {
                std::memcpy(cell_out, from, l->payload);
                if (l->swap_width > 1) swap_elements(cell_out, l->payload / l->swap_width, l->swap_width);
            }
        };
        // A large read is shared out in bands of rows between this thread
        // and a helper, once the rows without an array are noted.
        if (*total >= parallel_from) {
            if (!add_rows([](std::uint64_t, std::uint64_t) { return true; })) return std::nullopt;
            const std::uint64_t band_rows = std::max<std::uint64_t>(staging_bytes / (skip + head.size() + l->payload), 1);
            const std::uint64_t bands = count / band_rows + (count % band_rows != 0);
            if (!share_bands(bands, staging, [&](std::uint64_t band, std::uint8_t* buffer) {
                    StagedReader part(*s.arrays, buffer, skip, head, l->payload, band_rows);
                    const std::uint64_t end = std::min(count, (band + 1) * band_rows);
                    for (std::uint64_t i = band * band_rows; i < end; ++i)
                        if (refs[i] != 0 && !part.add(refs[i], i, done)) return false;
                    return part.flush(done);
                }))
                return std::nullopt;
            return filled;
        }
        StagedReader reader(*s.arrays, staging, skip, head, l->payload, count, from_mapping(count));
        if (!add_rows([&](std::uint64_t f, std::uint64_t i) { return reader.add(f, i, done); }) || !reader.flush(done))
            return std::nullopt;
        return filled;
    }
    // Numbers go straight to their cells; Bool bits to a scratch area first.
    const std::size_t batch = batch_size(*l, count, l->bits);
    RecordReader reader(*s.arrays, skip, head, l->payload, batch, l->bits, fixed_shape(table, column, shape));
    const auto done = [&](std::uint64_t pos, std::uint8_t* to) {
        std::uint8_t* cell_out = dst + pos * *cell;
        if (l->bits)
            unpack_bits(to, 0, l->elements, cell_out);
        else if (l->swap_width > 1)
            swap_elements(cell_out, l->payload / l->swap_width, l->swap_width);
    };
    if (!add_rows([&](std::uint64_t f, std::uint64_t i) { return reader.add(f, i, dst + i * *cell, done); }) ||
        !reader.flush(done))
        return std::nullopt;
    return filled;
}

}  // namespace

std::optional<IndirectFilled> fill_indirect(const Table& table, std::size_t column, std::uint64_t start,
                                            std::uint64_t count, std::span<const std::uint32_t> shape,
                                            std::span<std::uint8_t> out, bool fresh) {
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    const auto s = source_of(table, column);
    if (!s) return std::nullopt;
    std::vector<std::uint64_t> refs;
    if (!locate(*s, start, count, refs, [](std::uint64_t) { return false; })) return std::nullopt;
    return fill_located(table, column, *s, refs, shape, out, fresh);
}

std::optional<IndirectFilled> fill_indirect_rows(const Table& table, std::size_t column,
                                                 std::span<const std::uint64_t> rows,
                                                 std::span<const std::uint32_t> shape, std::span<std::uint8_t> out,
                                                 bool fresh) {
    if (rows.empty()) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    // The references of every row between the first and the last are read
    // in one pass, as a long read takes them: cheaper than finding each
    // row's bucket while the rows are not too far apart.
    const std::uint64_t span = *hi - *lo + 1;
    if (span / sparse_rows_factor > rows.size()) return std::nullopt;
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    const auto s = source_of(table, column);
    if (!s || *hi >= table.nrows()) return std::nullopt;
    std::vector<std::uint64_t> all;
    if (!locate(*s, *lo, span, all, [](std::uint64_t) { return false; })) return std::nullopt;
    std::vector<std::uint64_t> refs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) refs[i] = all[static_cast<std::size_t>(rows[i] - *lo)];
    return fill_located(table, column, *s, refs, shape, out, fresh);
}

std::optional<IndirectFilled> fill_indirect_box(const Table& table, std::size_t column, std::uint64_t start,
                                                std::uint64_t count, std::span<const std::uint32_t> shape,
                                                std::span<const BoxStretch> stretches, std::uint64_t box_elements,
                                                std::span<std::uint8_t> out) {
    auto g = table.flush_gate();
    std::shared_lock lock(*g);
    const auto s = source_of(table, column);
    if (!s) return std::nullopt;
    const auto l = layout_of(*s, shape);
    if (!l) return std::nullopt;
    for (const BoxStretch& b : stretches)
        if (b.from > l->elements || b.length > l->elements - b.from || b.to > box_elements ||
            b.length > box_elements - b.to)
            return std::nullopt;
    const auto box = checked_mul<std::uint64_t>(box_elements, l->size);
    const auto total = box ? checked_mul(count, *box) : std::nullopt;
    if (!total || *total > out.size()) return std::nullopt;
    std::vector<std::uint64_t> refs;
    if (!locate(*s, start, count, refs, [](std::uint64_t) { return false; })) return std::nullopt;

    const std::vector<std::uint8_t> head = record_head(shape, s->file->big_endian());
    const std::uint64_t skip = counted(*s) ? 4 : 0;
    std::uint8_t* const dst = out.data();
    const std::uint32_t size = l->size;
    const auto done = [&](std::uint64_t pos, const std::uint8_t* from) {
        std::uint8_t* cell_out = dst + pos * *box;
        for (const BoxStretch& b : stretches) {
            if (l->bits)
                unpack_bits(from, b.from, b.length, cell_out + b.to);
            else
                std::memcpy(cell_out + b.to * size, from + b.from * size, b.length * size);
        }
        if (l->swap_width > 1) swap_elements(cell_out, *box / l->swap_width, l->swap_width);
    };
    for (std::uint64_t i = 0; i < count; ++i)
        if (refs[i] == 0) return std::nullopt;
    if (std::uint8_t* staging = StagedReader::takes(skip + head.size() + l->payload) ? staging_buffer() : nullptr) {
        StagedReader reader(*s->arrays, staging, skip, head, l->payload, count, from_mapping(count));
        for (std::uint64_t i = 0; i < count; ++i)
            if (!reader.add(refs[i], i, done)) return std::nullopt;
        if (!reader.flush(done)) return std::nullopt;
        return IndirectFilled{};
    }
    const std::size_t batch = batch_size(*l, count, true);
    RecordReader reader(*s->arrays, skip, head, l->payload, batch, true, fixed_shape(table, column, shape));
    for (std::uint64_t i = 0; i < count; ++i)
        if (!reader.add(refs[i], i, nullptr, done)) return std::nullopt;
    if (!reader.flush(done)) return std::nullopt;
    return IndirectFilled{};
}

}  // namespace vornakel
