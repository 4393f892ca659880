#include "core/stman/ssm_add_columns.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/grow_cells.hpp"
#include "core/stman/grow_internal.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/storage/file.hpp"
#include "core/storage/flushgate.hpp"
#include "core/stman/written_files.hpp"

namespace vornakel::grow {

namespace {

// The stored index bytes as the header names them: the chain's buckets
// from their data offset on, up to the index length.
std::optional<std::vector<std::uint8_t>> stored_index_bytes(const StandardStManFile& file) {
    const SsmHeader& h = file.header();
    const auto bytes = file.data().bytes();
    const std::uint64_t start = h.idx_bucket_offset > 0 ? static_cast<std::uint64_t>(h.idx_bucket_offset) : 8;
    if (start > h.bucket_size) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (const std::uint32_t b : ssm_index_chain(file)) {
        if (out.size() >= h.index_length) break;
        const std::uint64_t at = ssm_bucket_offset(b, h.bucket_size);
        if (at + h.bucket_size > bytes.size()) return std::nullopt;
        const std::uint64_t take = std::min<std::uint64_t>(h.bucket_size - start, h.index_length - out.size());
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + start + take));
    }
    if (out.size() != h.index_length) return std::nullopt;
    return out;
}

// The array record every row of an indirect column holds when no value was
// given: the column's shape and zero elements, as a rewrite stores its
// default cell. Empty for a column without a shape, whose cells are
// undefined and have no record. Null for a shape with an extent below 1
// (left to the rewrite) or a record too big to hold in memory.
constexpr std::uint64_t max_default_record = std::uint64_t{64} << 20;

std::optional<std::vector<std::uint8_t>> default_array_record(bool big_endian, const ColumnDesc& c) {
    if (!c.shape || c.shape->empty()) return std::vector<std::uint8_t>{};
    if (c.shape->size() > (max_default_record / 4) - 1) return std::nullopt;
    const auto count = ssm::direct_nelem(c);
    const std::uint64_t bits = fixed_element_bits(element_type(c.data_type));
    if (!count || bits == 0 || *count > (max_default_record * 8) / bits)
        return std::nullopt;
    return zero_array_record(big_endian, c);
}

}  // namespace

struct SsmColumnsPlan {
    std::uint32_t seq = 0;
    bool big_endian = false;
    SsmHeader old_header;
    SsmHeader header;                   // the one that names the new buckets
    StandardStMan blob;                 // with the new columns
    std::vector<std::uint8_t> index;    // every index, the new ones last
    struct Column {
        SsmDefault value;
        // An indirect column: each cell the 8-byte offset of its own copy
        // of `record` in the array file, the copies `stride` bytes apart
        // from `first_record` on; without a record every offset is 0.
        bool indirect = false;
        std::vector<std::uint8_t> record;
        std::uint64_t first_record = 0;
        std::uint64_t stride = 0;
        // A cell's bytes, when whole bytes (0 otherwise), and where they
        // begin: in a bucket's row, or in a record's copy `stride` long.
        std::size_t cell_bytes = 0;
        std::size_t cell_at = 0;
        std::uint32_t rows_per_bucket = 0;
        std::uint32_t first_bucket = 0;
        std::uint64_t buckets = 0;
    };
    std::vector<Column> columns;
    std::uint64_t rows = 0;
    std::uint32_t first_index_bucket = 0;
    std::uint64_t index_buckets = 0;
    // The array file, when new records go into it: its length now (0 when
    // it is to be made) and after them.
    bool array_records = false;
    bool array_exists = false;
    std::uint64_t array_old_length = 0;
    std::uint64_t array_end = 0;
};

std::shared_ptr<const SsmColumnsPlan> plan_ssm_add_columns(const std::filesystem::path& dir, std::uint32_t seq,
                                                           bool big_endian, const StandardStMan& blob,
                                                           std::span<const ColumnDesc> added, std::uint64_t rows,
                                                           std::optional<std::uint64_t> array_length) {
    if (added.empty()) return nullptr;
    std::optional<StandardStManFile> file;
    try {
        file.emplace(StandardStManFile::open(dir, seq, big_endian));
    } catch (const Error&) {
        return nullptr;
    }
    auto p = std::make_shared<SsmColumnsPlan>();
    p->seq = seq;
    p->big_endian = big_endian;
    p->rows = rows;
    p->old_header = file->header();
    const SsmHeader& h = p->old_header;
    if ((h.version != 2 && h.version != 3) || h.bucket_size <= 8) return nullptr;
    if (file->indexes().size() != h.nr_indices || blob.column_offsets.size() != blob.column_index_map.size())
        return nullptr;
    if (ssm_bucket_offset(h.n_buckets, h.bucket_size) > file->data().size()) return nullptr;
    // Every stored index must cover the rows the table has, as the new
    // ones will.
    for (const SsmIndex& index : file->indexes()) {
        const std::uint64_t covered = index.last_rows.empty() ? 0 : index.last_rows.back() + 1;
        if (covered != rows) return nullptr;
    }
    auto index = stored_index_bytes(*file);
    if (!index) return nullptr;
    p->index = std::move(*index);
    p->blob = blob;

    std::optional<ArrayFile> array;
    std::uint64_t array_end = 0;
    std::uint64_t next = h.n_buckets;
    const std::uint64_t bucket_bits = 8 * std::uint64_t{h.bucket_size};
    for (const ColumnDesc& c : added) {
        SsmColumnsPlan::Column col;
        std::uint64_t bits = 0;
        if (c.kind.is_record() || element_type(c.data_type) == DataType::String) return nullptr;
        if (c.kind.is_array() && !ssm::is_direct_array(c)) {
            // Cells in the array file, their offsets in the buckets: the
            // records go past the file's end, where no cell points yet.
            auto record = default_array_record(big_endian, c);
            if (!record) return nullptr;
            bits = 64;
            col.indirect = true;
            if (!record->empty()) {
                if (!array) {
                    try {
                        array.emplace(ArrayFile::open(dir, seq, big_endian));
                    } catch (const Error&) {
                        return nullptr;
                    }
                    if (array->exists()) {
                        struct stat st {};
                        if (::stat(array->path().c_str(), &st) != 0 || st.st_size < 16) return nullptr;
                        p->array_old_length = static_cast<std::uint64_t>(st.st_size);
                    }
                    p->array_exists = array->exists();
                    p->array_records = true;
                    array_end = array->exists() && array_length ? *array_length : array->logical_end();
                }
                col.stride = record->size() + (array->refcounted() ? 4 : 0);
                col.first_record = array_end;
                if (rows != 0 && col.stride > (std::numeric_limits<std::int64_t>::max() - array_end) / rows)
                    return nullptr;
                array_end += rows * col.stride;
                if (c.data_type != DataType::Bool) {
                    const auto count = ssm::direct_nelem(c);
                    const std::uint64_t bytes = count ? *count * (fixed_element_bits(element_type(c.data_type)) / 8) : 0;
                    if (bytes != 0 && bytes <= record->size()) {
                        col.cell_bytes = static_cast<std::size_t>(bytes);
                        col.cell_at = static_cast<std::size_t>(col.stride - bytes);
                    }
                }
                col.record = std::move(*record);
            }
        } else if (c.kind.is_array()) {
            bits = ssm::direct_cell_bits(c);
            if (bits == 0) return nullptr;
            if (c.data_type == DataType::Bool) col.value.v = SsmDefault::ClearedBits{bits};
            else if (bits % 8 != 0) return nullptr;
            else {
                col.value.v = SsmDefault::Bytes{std::vector<std::uint8_t>(static_cast<std::size_t>(bits / 8), 0)};
                col.cell_bytes = static_cast<std::size_t>(bits / 8);
            }
        } else {
            auto cell = encode_default_cell(big_endian, c);
            if (!cell || cell->empty()) return nullptr;
            if (c.data_type == DataType::Bool) {
                bits = 1;
                col.value.v = SsmDefault::Bit{(*cell)[0] != 0};
            } else {
                bits = 8 * static_cast<std::uint64_t>(cell->size());
                col.cell_bytes = cell->size();
                col.value.v = SsmDefault::Bytes{std::move(*cell)};
            }
        }
        const std::uint64_t per_bucket = bucket_bits / bits;
        if (per_bucket == 0) return nullptr;
        col.rows_per_bucket = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_bucket, UINT32_MAX));
        col.buckets = (rows + col.rows_per_bucket - 1) / col.rows_per_bucket;
        if (col.buckets > std::numeric_limits<std::uint32_t>::max() - next) return nullptr;
        col.first_bucket = static_cast<std::uint32_t>(next);
        next += col.buckets;

        std::vector<std::uint64_t> last_rows;
        std::vector<std::uint32_t> numbers;
        last_rows.reserve(static_cast<std::size_t>(col.buckets));
        numbers.reserve(static_cast<std::size_t>(col.buckets));
        for (std::uint64_t b = 0; b < col.buckets; ++b) {
            last_rows.push_back(std::min(rows, (b + 1) * col.rows_per_bucket) - 1);
            numbers.push_back(static_cast<std::uint32_t>(col.first_bucket + b));
        }
        const auto one = ssm::encode_ssm_index(big_endian, col.rows_per_bucket, 1, last_rows, numbers);
        p->index.insert(p->index.end(), one.begin(), one.end());
        if (p->blob.column_index_map.size() >= UINT32_MAX || h.nr_indices + p->columns.size() >= UINT32_MAX)
            return nullptr;
        p->blob.column_offsets.push_back(0);
        p->blob.column_index_map.push_back(static_cast<std::uint32_t>(h.nr_indices + p->columns.size()));
        p->columns.push_back(std::move(col));
    }
    p->array_end = array_end;
    if (p->index.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const std::uint64_t room = h.bucket_size - 8;
    p->index_buckets = (p->index.size() + room - 1) / room;
    if (p->index_buckets > std::numeric_limits<std::uint32_t>::max() - next) return nullptr;
    p->first_index_bucket = static_cast<std::uint32_t>(next);
    next += p->index_buckets;

    SsmHeader& n = p->header;
    n = h;
    n.n_buckets = static_cast<std::uint32_t>(next);
    n.nr_idx_buckets = static_cast<std::uint32_t>(p->index_buckets);
    n.first_idx_bucket = static_cast<std::int32_t>(p->first_index_bucket);
    n.idx_bucket_offset = p->index_buckets <= 1 ? 8 : 0;
    n.index_length = static_cast<std::uint32_t>(p->index.size());
    n.nr_indices = h.nr_indices + static_cast<std::uint32_t>(p->columns.size());
    if (n.first_idx_bucket < 0 || ssm::encode_ssm_header(n).size() > ssm_header_area) return nullptr;
    return p;
}

const StandardStMan& ssm_added_blob(const SsmColumnsPlan& plan) { return plan.blob; }

std::size_t held_cell_bytes(const SsmColumnsPlan& plan, std::size_t column) {
    return column < plan.columns.size() ? plan.columns[column].cell_bytes : 0;
}

std::optional<AddedCells> added_cells(const SsmColumnsPlan& plan, std::size_t column) {
    if (column >= plan.columns.size() || plan.big_endian) return std::nullopt;
    const SsmColumnsPlan::Column& col = plan.columns[column];
    if (col.cell_bytes == 0) return std::nullopt;
    AddedCells at;
    at.seq = plan.seq;
    at.cell_bytes = col.cell_bytes;
    at.rows = plan.rows;
    if (col.indirect) {
        // A record of the header and length word only would be a file
        // made by the flush.
        if (!plan.array_exists || col.record.empty() || col.cell_at + col.cell_bytes != col.stride) return std::nullopt;
        at.records = true;
        at.first = col.first_record;
        at.stride = col.stride;
        at.head.assign(static_cast<std::size_t>(col.cell_at), 0);
        const std::size_t skip = static_cast<std::size_t>(col.stride - col.record.size());
        if (skip != 0) store<std::uint32_t>(at.head.data(), 1, true);
        std::copy(col.record.begin(), col.record.begin() + static_cast<std::ptrdiff_t>(col.cell_at - skip),
                  at.head.begin() + static_cast<std::ptrdiff_t>(skip));
    } else {
        if (col.rows_per_bucket == 0) return std::nullopt;
        at.first = ssm_bucket_offset(col.first_bucket, plan.old_header.bucket_size);
        at.bucket_size = plan.old_header.bucket_size;
        at.rows_per_bucket = col.rows_per_bucket;
    }
    return at;
}

std::filesystem::path added_cells_file(const std::filesystem::path& dir, const AddedCells& at) {
    return dir / (at.records ? fmt::format("table.f{}i", at.seq) : fmt::format("table.f{}", at.seq));
}

namespace {

// Calls f(offset, first row, rows) for each run of rows first .. first + n
// - 1 whose cells lie back to back in the file, in row order.
template <class F>
void each_added_run(const AddedCells& at, std::uint64_t first, std::uint64_t n, F&& f) {
    if (at.records) {
        for (std::uint64_t r = first; r < first + n; ++r) f(at.first + r * at.stride + at.head.size(), r, 1);
        return;
    }
    for (std::uint64_t r = first; r < first + n;) {
        const std::uint64_t b = r / at.rows_per_bucket;
        const std::uint64_t take = std::min<std::uint64_t>((b + 1) * at.rows_per_bucket, first + n) - r;
        f(at.first + b * at.bucket_size + (r - b * at.rows_per_bucket) * at.cell_bytes, r, take);
        r += take;
    }
}

}  // namespace

std::uint64_t ssm_place_added(const std::filesystem::path& dir, const AddedCells& at, const std::uint8_t* cells) {
    const std::filesystem::path path = added_cells_file(dir, at);
    File out = open_rw(path);
    const std::uint64_t old_length = file_length(out, path);
    LengthGuard restore(out, path, old_length);
    // Each row takes a slot: a record, or its share of a bucket (a bucket's
    // unused bytes after its last row's).
    const std::uint64_t slot = at.records ? at.stride : at.cell_bytes;
    const std::uint64_t per_group = at.records ? 1 : at.rows_per_bucket;
    const std::uint64_t group_bytes = at.records ? at.stride : at.bucket_size;
    const std::uint64_t groups = (at.rows + per_group - 1) / per_group;
    WritebackPacer writeback(out, at.first);
    if (!at.records && slot * per_group == group_bytes) {
        // Full buckets are the cells back to back, as the caller holds them:
        // written from there, the last bucket's unused rows after them.
        const std::uint64_t total = at.rows * slot;
        for (std::uint64_t done = 0; done < total;) {
            const std::uint64_t n = std::min<std::uint64_t>(write_run, total - done);
            write_at(out, path, at.first + done, std::span<const std::uint8_t>(cells + done, static_cast<std::size_t>(n)));
            done += n;
            writeback.written(at.first + done);
        }
        if (groups * group_bytes > total)
            write_at(out, path, at.first + total,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(groups * group_bytes - total), 0));
    } else {
        // Buckets or records gathered in runs, around the cells what
        // ssm_add_columns lays there: zeros, or the record's head.
        const std::uint64_t per_run = std::max<std::uint64_t>(1, write_run / group_bytes);
        std::vector<std::uint8_t> run(static_cast<std::size_t>(per_run * group_bytes), 0);
        if (at.records)
            for (std::uint64_t k = 0; k < per_run; ++k)
                std::copy(at.head.begin(), at.head.end(), run.begin() + static_cast<std::ptrdiff_t>(k * group_bytes));
        for (std::uint64_t g = 0; g < groups;) {
            const std::uint64_t k = std::min(per_run, groups - g);
            const std::uint64_t row = g * per_group;
            const std::uint64_t rows = std::min(k * per_group, at.rows - row);
            if (at.records) {
                for (std::uint64_t j = 0; j < rows; ++j)
                    std::memcpy(run.data() + j * group_bytes + at.head.size(), cells + (row + j) * at.cell_bytes,
                                at.cell_bytes);
            } else {
                // Only a last bucket partly filled leaves cells of an earlier
                // run in place: the rest of the run is rewritten or stays zero.
                for (std::uint64_t j = 0; j < k; ++j) {
                    const std::uint64_t r = row + j * per_group;
                    const std::uint64_t m = std::min(per_group, at.rows - r);
                    std::uint8_t* bucket = run.data() + j * group_bytes;
                    std::memcpy(bucket, cells + r * slot, static_cast<std::size_t>(m * slot));
                    if (m < per_group) std::memset(bucket + m * slot, 0, static_cast<std::size_t>((per_group - m) * slot));
                }
            }
            const std::uint64_t offset = at.first + g * group_bytes;
            write_at(out, path, offset, std::span<const std::uint8_t>(run.data(), static_cast<std::size_t>(k * group_bytes)));
            g += k;
            writeback.written(offset + k * group_bytes);
        }
    }
    // The rest goes to the device now as well: the flush names the cells
    // only once they are durable, and the fsync it makes for them then
    // finds them written while it laid out the index and table.dat.
    start_writeback_at(out, at.first, groups * group_bytes);
    restore.disarm();
    return old_length;
}

void ssm_read_added(const std::filesystem::path& dir, const AddedCells& at, std::uint64_t first, std::uint64_t n,
                    std::uint8_t* out) {
    const std::filesystem::path path = added_cells_file(dir, at);
    const File in = open_read(path);
    each_added_run(at, first, n, [&](std::uint64_t offset, std::uint64_t row, std::uint64_t k) {
        read_into(in, path, offset,
                  std::span<std::uint8_t>(out + (row - first) * at.cell_bytes, static_cast<std::size_t>(k * at.cell_bytes)));
    });
}

void ssm_unplace_added(const std::filesystem::path& dir, const AddedCells& at, std::uint64_t length) {
    const std::filesystem::path path = added_cells_file(dir, at);
    const File f = open_rw(path);
    const std::uint64_t now = file_length(f, path);
    if (now <= length) return;
    // A flush that failed after it wrote the new header (or length word)
    // left the placed bytes named by it: they stay, or the file's stored
    // columns could no longer be read by anyone.
    std::uint64_t named = now;
    try {
        if (at.records) {
            const std::vector<std::uint8_t> head = read_at(f, path, 0, 12);
            named = static_cast<std::uint64_t>(load<std::int64_t>(head.data() + 4, true));
        } else {
            const SsmHeader h = ssm::parse_header(read_at(f, path, 0, ssm_header_area), false);
            named = ssm_bucket_offset(h.n_buckets, h.bucket_size);
        }
    } catch (const Error&) {
        // What the file names is unknown: nothing is cut.
    }
    length = std::max(length, named);
    if (now > length) set_length(f, path, length);
}

namespace {

// The array file's side of a growth: its new records and length word, and
// what puts it back as it was when the growth fails before it is named.
class ArrayRecords {
public:
    ArrayRecords(const std::filesystem::path& dir, const SsmColumnsPlan& p, const HeldCells& held,
                 const std::vector<bool>& placed)
        : p_(p), held_(held), placed_(placed) {
        if (!p.array_records) return;
        ArrayFile a = ArrayFile::open(dir, p.seq, p.big_endian);
        // The file that was or was not there when the plan was made.
        if (a.exists() != p.array_exists) throw GrowError(fmt::format("{}: changed since the plan", a.path().string()));
        path_ = a.path();
        created_ = !a.exists();
        file_ = a.file();
        armed_ = true;
        try {
            if (!created_) {
                if (file_length(file_, path_) != p.array_old_length)
                    throw GrowError(fmt::format("{}: changed since the plan", path_.string()));
                old_head_ = read_at(file_, path_, 0, 16);
            }
            reserve(file_, path_, p.array_end);
        } catch (...) {
            undo();
            throw;
        }
    }
    ArrayRecords(const ArrayRecords&) = delete;
    ArrayRecords& operator=(const ArrayRecords&) = delete;
    ~ArrayRecords() { undo(); }

    // Every new record, then the length word that covers them.
    void write() {
        if (!armed_) return;
        for (std::size_t i = 0; i < p_.columns.size(); ++i) {
            if (p_.columns[i].record.empty() || (i < placed_.size() && placed_[i])) continue;
            write_records(i, p_.columns[i]);
        }
        ArrayFile::write_length(file_, path_, p_.big_endian, p_.array_end);
    }

    // The records, and a file made here with its entry, durable before a
    // header names them.
    void sync() {
        if (!armed_) return;
        // The flush's own sync of the changed files then passes it by.
        try {
            sync_of_written(file_.fd(), path_);
        } catch (const Error& e) {
            throw GrowError(e.message());
        }
        if (created_) {
            try {
                sync_directory(path_.parent_path());
            } catch (const Error& e) {
                throw GrowError(e.message());
            }
        }
    }

    void disarm() noexcept { armed_ = false; }

private:
    void undo() noexcept {
        if (!armed_) return;
        armed_ = false;
        try {
            if (created_) {
                // Made by this growth under the write lock: no one else
                // knows of it.
                file_.close();
                ::unlink(path_.c_str());
            } else {
                if (!old_head_.empty()) write_at(file_, path_, 0, old_head_);
                set_length(file_, path_, p_.array_old_length);
            }
        } catch (const GrowError&) {
            // Records past what any cell names are never read.
        }
    }

    void write_records(std::size_t column, const SsmColumnsPlan::Column& col) {
        const std::uint64_t zeros_from = created_ ? 16 : p_.array_old_length;
        // Every record is the same: one run of whole records, written again
        // and again, with the cells the caller holds copied in.
        const std::uint64_t per_run = std::max<std::uint64_t>(1, write_run / col.stride);
        const std::uint64_t run_records = std::min<std::uint64_t>(per_run, p_.rows);
        KeptRun kept(static_cast<std::size_t>(run_records * col.stride));
        std::vector<std::uint8_t>& run = kept.bytes;
        const std::size_t skip = col.stride - col.record.size();
        auto lay_defaults = [&] {
            run.assign(static_cast<std::size_t>(run_records * col.stride), 0);
            for (std::uint64_t k = 0; k < run_records; ++k) {
                std::uint8_t* at = run.data() + k * col.stride;
                if (skip != 0) store<std::uint32_t>(at, 1, !p_.big_endian);
                std::copy(col.record.begin(), col.record.end(), at + skip);
            }
        };
        lay_defaults();
        const bool takes_held = held_ && col.cell_bytes != 0;
        bool held_in_run = false;
        // A page of a record holds some record's start whenever the records
        // are no longer than a page: then no page is all zeros.
        const bool dense = col.stride <= 4096;
        WritebackPacer writeback(file_, col.first_record);
        for (std::uint64_t done = 0; done < p_.rows;) {
            const std::uint64_t n = std::min<std::uint64_t>(run_records, p_.rows - done);
            if (takes_held) {
                if (held_in_run) lay_defaults();
                held_in_run = held_(column, done, n, run.data() + col.cell_at, static_cast<std::size_t>(col.stride));
            }
            const std::span<const std::uint8_t> bytes(run.data(), static_cast<std::size_t>(n * col.stride));
            const std::uint64_t offset = col.first_record + done * col.stride;
            if (dense) write_at(file_, path_, offset, bytes);
            else write_over_zeros(file_, path_, offset, bytes, zeros_from);
            done += n;
            writeback.written(offset + bytes.size());
        }
    }

    const SsmColumnsPlan& p_;
    const HeldCells& held_;
    const std::vector<bool>& placed_;
    std::filesystem::path path_;
    File file_;
    std::vector<std::uint8_t> old_head_;
    bool created_ = false;
    bool armed_ = false;
};

// What bucket `b` of a new column holds beyond its template (every row at
// the column's default, or zeros for indirect arrays): the offsets of its
// array records, or, in a last bucket the table's rows do not fill, zeros
// for the rows past the end.
void fill_bucket(const SsmColumnsPlan& p, const SsmColumnsPlan::Column& col, std::uint64_t b,
                 std::span<std::uint8_t> bucket) {
    const std::uint64_t first_row = b * col.rows_per_bucket;
    const std::uint64_t n = std::min<std::uint64_t>(col.rows_per_bucket, p.rows - first_row);
    if (col.indirect) {
        if (col.record.empty()) return;  // undefined cells: offset 0
        for (std::uint64_t r = 0; r < n; ++r)
            store<std::int64_t>(bucket.data() + 8 * r,
                                static_cast<std::int64_t>(col.first_record + (first_row + r) * col.stride),
                                !p.big_endian);
    } else if (n < col.rows_per_bucket) {
        std::fill(bucket.begin(), bucket.end(), 0);
        for (std::uint64_t r = 0; r < n; ++r) put_ssm_default(bucket, 0, r, col.value, nullptr, p.big_endian);
    }
}

// Whether every row's default is zero bits: a false Bool, cleared bits, or
// a cell of zero bytes.
bool zero_default(const SsmDefault& value) {
    if (std::holds_alternative<SsmDefault::ClearedBits>(value.v)) return true;
    if (const auto* bit = std::get_if<SsmDefault::Bit>(&value.v)) return !bit->value;
    if (const auto* bytes = std::get_if<SsmDefault::Bytes>(&value.v))
        return std::all_of(bytes->cell.begin(), bytes->cell.end(), [](std::uint8_t b) { return b == 0; });
    return false;
}

}  // namespace

void ssm_add_columns(const std::filesystem::path& dir, const SsmColumnsPlan& p, const NamingWrites& naming,
                     const HeldCells& held, const std::vector<bool>& placed) {
    const std::filesystem::path path = dir / fmt::format("table.f{}", p.seq);
    const std::uint32_t bs = p.old_header.bucket_size;
    File out = open_rw(path);
    const std::uint64_t old_length = file_length(out, path);
    const std::vector<std::uint8_t> old_head = read_at(out, path, 0, ssm_header_area);
    LengthGuard restore(out, path, old_length);

    // Room for everything first: a full disk fails here.
    reserve(out, path, ssm_bucket_offset(p.header.n_buckets, bs));
    ArrayRecords records(dir, p, held, placed);

    // The new records before the cells that point at them.
    records.write();

    // The new columns' buckets, written in runs. Space reserved past the
    // old end reads as zeros, so all-zero pages there are not written at
    // all.
    for (std::size_t i = 0; i < p.columns.size(); ++i) {
        const SsmColumnsPlan::Column& col = p.columns[i];
        if (i < placed.size() && placed[i] && !col.indirect) continue;
        const bool takes_held = held && !col.indirect && col.cell_bytes != 0;
        // Buckets of zeros only (a zero default, no cells put) past the old
        // end are there already as the space reserved above: laying out a
        // default per row only to find every page zero costs more than the
        // rest of the add.
        if (!col.indirect && !takes_held && zero_default(col.value) &&
            ssm_bucket_offset(col.first_bucket, bs) >= old_length)
            continue;
        std::vector<std::uint8_t> full(bs, 0);
        if (!col.indirect)
            for (std::uint64_t r = 0; r < col.rows_per_bucket; ++r)
                put_ssm_default(full, 0, r, col.value, nullptr, p.big_endian);
        write_new_ssm_buckets(
            out, path, col.first_bucket, col.buckets, full, old_length,
            [&](std::uint64_t b, std::span<std::uint8_t> bucket) {
                fill_bucket(p, col, b, bucket);
                if (!takes_held) return;
                const std::uint64_t first = b * col.rows_per_bucket;
                held(i, first, std::min<std::uint64_t>(col.rows_per_bucket, p.rows - first), bucket.data(),
                     col.cell_bytes);
            },
            [] {});
    }

    // The index chain: every index's bytes, after the new data buckets.
    {
        std::vector<std::uint8_t> chain(static_cast<std::size_t>(p.index_buckets * bs), 0);
        for (std::uint64_t j = 0; j < p.index_buckets; ++j)
            lay_ssm_index_bucket(std::span<std::uint8_t>(chain.data() + j * bs, bs), p.index,
                                 static_cast<std::size_t>(j),
                                 j + 1 < p.index_buckets ? static_cast<std::int32_t>(p.first_index_bucket + j + 1) : -1);
        write_at(out, path, ssm_bucket_offset(p.first_index_bucket, bs), chain);
    }

    // Durable before anything names it.
    records.sync();
    if (naming.prepare) naming.prepare();
    {
        // The buckets and what will name them wait for nothing of each
        // other: their fsyncs made at once share a journal commit instead
        // of adding one device flush after the other. Where this thread's
        // fsyncs are deferred another thread's would not be.
        std::future<void> named;
        if (naming.durable && !DeferredSyncs::active()) {
            try {
                named = std::async(std::launch::async, naming.durable);
            } catch (const std::system_error&) {
            }
        }
        const int err = fsync_descriptor(out.fd());
        if (named.valid()) named.get();
        else if (naming.durable && !err) naming.durable();
        if (err) throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(err)));
    }

    auto head = ssm::encode_ssm_header(p.header);
    head.resize(ssm_header_area, 0);
    const auto g = gate(dir);
    std::unique_lock lock(*g);
    write_at(out, path, 0, head);
    try {
        // Length and allocation are durable since the fsync above: only
        // the header's bytes are left, and the flush that follows has
        // nothing more to sync here.
        try {
            sync_data_of_written(out.fd(), path);
        } catch (const Error& e) {
            throw GrowError(e.message());
        }
    } catch (...) {
        // The old header back: the new buckets are named by nothing again,
        // and the guards cut them and the new records off.
        try {
            write_at(out, path, 0, old_head);
        } catch (const GrowError&) {
            // The new header names complete data; the column set alone
            // does not know the new indices.
            restore.disarm();
            records.disarm();
        }
        throw;
    }
    // From here table.dat may name the new indices: the new header and
    // what it names stay, whatever follows (the old table.dat with the new
    // header is a table whose column set does not know them yet).
    records.disarm();
    restore.disarm();
    if (naming.in_place) naming.in_place();
}

}  // namespace vornakel::grow
