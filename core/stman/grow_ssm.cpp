// In-place growth of StandardStMan files: default cells in the free rows of
// the last bucket, new buckets after the last one, then the index and the
// header.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/stman/elements.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/grow_cells.hpp"
#include "core/stman/grow_internal.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel::grow {

std::optional<std::vector<std::uint8_t>> zero_array_record(bool big_endian, const ColumnDesc& column) {
    const auto n = ssm::direct_nelem(column);
    if (!n) return std::nullopt;
    auto data = empty_array_data(column.data_type);
    if (!data || std::holds_alternative<std::vector<std::string>>(*data)) return std::nullopt;
    ArrayValue value;
    for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it)
        value.shape.push_back(static_cast<std::uint32_t>(*it));
    try {
        std::visit([&](auto& v) { v.resize(static_cast<std::size_t>(*n)); }, *data);
        value.data = std::move(*data);
        return ssm::encode_array_record(big_endian, column.data_type, value);
    } catch (const std::length_error&) {
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

bool is_array_record(const SsmDefault& d) { return std::holds_alternative<SsmDefault::ArrayRecord>(d.v); }

using elements::put_elements;
using elements::same_kind;

// Writes given cells over their default: `count` cells of the run from its
// cell `k` on, into the bucket rows from `j` on. The bytes and bits land
// where a put of the same cells into the grown file puts them.
void put_given(std::span<std::uint8_t> bucket, std::uint32_t column_offset, std::uint64_t j, const SsmDefault& def,
               const NewCells& run, std::uint64_t k, std::uint64_t count, bool swap) {
    const elements::Layout lay = elements::layout_of(run.type);
    const auto* src = static_cast<const std::uint8_t*>(run.data);
    const std::uint64_t m = run.cell_elements;
    auto need = [&](std::uint64_t bit_from, std::uint64_t bits) {
        const std::uint64_t end_byte = (bit_from + bits + 7) / 8;
        if (end_byte > bucket.size())
            throw GrowError(fmt::format("StandardStMan cells of rows {}..{} at bucket offset {} lie outside the bucket of {} bytes",
                                        j, j + count, column_offset, bucket.size()));
    };
    if (const auto* bytes = std::get_if<SsmDefault::Bytes>(&def.v)) {
        const std::uint64_t cell = m * lay.size;
        if (bytes->cell.size() != cell) throw GrowError("a given StandardStMan cell differs in size from its default");
        const std::uint64_t at = column_offset + j * cell;
        need(8 * at, 8 * count * cell);
        put_elements(bucket.data() + at, src + k * cell, static_cast<std::size_t>(count * cell), lay.word, swap);
        return;
    }
    std::uint64_t cell_bits = 0;
    if (std::holds_alternative<SsmDefault::Bit>(def.v)) cell_bits = 1;
    else if (const auto* cleared = std::get_if<SsmDefault::ClearedBits>(&def.v)) cell_bits = cleared->bits;
    if (cell_bits == 0 || cell_bits != m) throw GrowError("given StandardStMan cells do not fit their column's cells");
    const std::uint64_t bit = 8 * std::uint64_t{column_offset} + j * cell_bits;
    need(bit, count * cell_bits);
    pack_bools(src + k * m, count * m, bucket.data() + bit / 8, bit % 8);
}

// The array record of a given cell: `record` holds the record's head (axes
// and extents) and room for its elements, which are filled in.
void fill_record(std::vector<std::uint8_t>& record, std::size_t head, const NewCells& run, std::uint64_t k, bool swap) {
    const elements::Layout lay = elements::layout_of(run.type);
    const auto* src = static_cast<const std::uint8_t*>(run.data);
    const std::uint64_t m = run.cell_elements;
    // Only the elements' bits are replaced: those past the last element
    // stay 0.
    if (same_kind(run.type) == DataType::Bool) pack_bools(src + k * m, m, record.data() + head, 0);
    else put_elements(record.data() + head, src + k * m * lay.size, static_cast<std::size_t>(m * lay.size), lay.word, swap);
}

// Walks a column's given cells in ascending rows.
class GivenCursor {
public:
    explicit GivenCursor(std::span<const NewCells> runs) : runs_(runs) {}
    // The run holding row r, or null; rows are asked in ascending order.
    const NewCells* at(std::uint64_t r) {
        while (i_ < runs_.size() && runs_[i_].first + runs_[i_].n <= r) ++i_;
        return i_ < runs_.size() && runs_[i_].first <= r ? &runs_[i_] : nullptr;
    }
    // After `at` found no run: the first row of the next one (none: the
    // largest row number).
    std::uint64_t next_first() const {
        return i_ < runs_.size() ? runs_[i_].first : std::numeric_limits<std::uint64_t>::max();
    }
    // The runs that hold rows of [lo, hi), in order, from the one at or past lo.
    template <class F>
    void each(std::uint64_t lo, std::uint64_t hi, F&& f) {
        while (i_ < runs_.size() && runs_[i_].first + runs_[i_].n <= lo) ++i_;
        for (std::size_t q = i_; q < runs_.size() && runs_[q].first < hi; ++q) {
            const std::uint64_t a = std::max(lo, runs_[q].first);
            const std::uint64_t b = std::min(hi, runs_[q].first + runs_[q].n);
            if (a < b) f(runs_[q], a, b);
        }
    }

private:
    std::span<const NewCells> runs_;
    std::size_t i_ = 0;
};

}  // namespace

// What growth will do, worked out from the header and index alone.
struct SsmPlan {
    SsmHeader header;
    // One per index of the file, in its order: the rows of the columns it
    // serves grow in buckets of its own.
    struct Index {
        std::uint32_t rows_per_bucket = 0;
        std::vector<std::uint64_t> last_rows;
        std::vector<std::uint32_t> bucket_numbers;
        std::vector<std::size_t> columns;  // positions in the data manager
        std::uint64_t fill_first = 0;      // first row of the last bucket
        std::uint64_t fill_end = 0;        // rows D .. fill_end - 1 go into the last bucket
        std::uint64_t new_buckets = 0;     // data buckets to append
    };
    std::vector<Index> indexes;
    std::vector<std::uint32_t> old_chain;
    std::vector<SsmDefault> defaults;
    std::uint64_t records = 0;      // array records per new row
    std::uint64_t record_bytes = 0; // bytes of those records per new row (counts excluded)
};

namespace {

// The checks of both passes; nullopt when the file cannot grow in place.
std::optional<SsmPlan> plan_growth(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                                const StandardStMan& blob, std::span<const ColumnDesc> columns, std::uint64_t D,
                                std::uint64_t N) {
    std::optional<StandardStManFile> file;
    try {
        file.emplace(StandardStManFile::open(dir, seq, big_endian));
    } catch (const Error&) {
        return std::nullopt;
    }
    SsmPlan p;
    p.header = file->header();
    const SsmHeader& h = p.header;
    const std::size_t n_indexes = file->indexes().size();
    if (n_indexes == 0 || h.nr_indices != n_indexes || (h.version != 2 && h.version != 3)) return std::nullopt;
    if (columns.size() != blob.column_offsets.size() || blob.column_index_map.size() != columns.size())
        return std::nullopt;
    if (std::any_of(blob.column_index_map.begin(), blob.column_index_map.end(), [&](auto i) { return i >= n_indexes; }))
        return std::nullopt;
    // An index bucket must have room for index bytes after its two words.
    if (h.bucket_size <= 8) return std::nullopt;
    for (const SsmIndex& index : file->indexes()) {
        if (index.rows_per_bucket == 0 || index.last_rows.size() != index.bucket_numbers.size()) return std::nullopt;
        const std::size_t k = index.last_rows.size();
        if ((k == 0 ? 0 : index.last_rows[k - 1] + 1) != D) return std::nullopt;
        for (std::size_t i = 1; i < k; ++i)
            if (index.last_rows[i] <= index.last_rows[i - 1]) return std::nullopt;
    }

    // Buckets are written by number: every number in use must be one the
    // header counts, and no bucket may serve two purposes.
    const std::uint64_t file_length = file->data().size();
    if (ssm_bucket_offset(h.n_buckets, h.bucket_size) > file_length) return std::nullopt;
    // What each bucket is used for (0: nothing, 1: data, 2: index); the
    // header counts no more buckets than the file holds.
    std::vector<std::uint8_t> use(h.n_buckets, 0);
    for (const SsmIndex& index : file->indexes())
        for (const auto b : index.bucket_numbers) {
            if (b >= h.n_buckets || use[b] != 0) return std::nullopt;
            use[b] = 1;
        }
    p.old_chain = ssm_index_chain(*file);
    for (const auto b : p.old_chain) {
        if (b >= h.n_buckets || use[b] != 0) return std::nullopt;
        use[b] = 2;
    }

    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnDesc& c = columns[i];
        SsmDefault d;
        std::uint64_t bits = 0;
        if (c.kind.is_record()) return std::nullopt;
        if (c.kind.is_array()) {
            if (ssm::is_direct_array(c)) {
                if (!file->direct_cells_inline(blob, i, c)) return std::nullopt;
                bits = ssm::direct_cell_bits(c);
                if (c.data_type == DataType::Bool) d.v = SsmDefault::ClearedBits{bits};
                else d.v = SsmDefault::Bytes{std::vector<std::uint8_t>(static_cast<std::size_t>(bits / 8), 0)};
            } else if (element_type(c.data_type) == DataType::String) {
                // A reference to no array; a default with strings is put by
                // the flush, through the string buckets.
                d.v = SsmDefault::Bytes{std::vector<std::uint8_t>(12, 0)};
                bits = 96;
            } else {
                if (ssm::direct_nelem(c)) {
                    auto rec = zero_array_record(big_endian, c);
                    if (!rec) return std::nullopt;
                    p.records += 1;
                    p.record_bytes += rec->size();
                    d.v = SsmDefault::ArrayRecord{std::move(*rec)};
                } else {
                    d.v = SsmDefault::EmptyArray{};
                }
                bits = 64;
            }
        } else {
            auto cell = encode_default_cell(big_endian, c);
            // A default text too long for its cell: an empty reference, the
            // flush puts the default.
            if (!cell && ssm_default_in_string_buckets(c)) cell.emplace(12, 0);
            if (!cell || cell->empty()) return std::nullopt;
            if (c.data_type == DataType::Bool) {
                d.v = SsmDefault::Bit{(*cell)[0] != 0};
                bits = 1;
            } else {
                bits = 8 * static_cast<std::uint64_t>(cell->size());
                d.v = SsmDefault::Bytes{std::move(*cell)};
            }
        }
        const auto span_bits = checked_mul<std::uint64_t>(bits, file->indexes()[blob.column_index_map[i]].rows_per_bucket);
        if (!span_bits || blob.column_offsets[i] + (*span_bits + 7) / 8 > h.bucket_size) return std::nullopt;
        p.defaults.push_back(std::move(d));
    }

    for (std::size_t x = 0; x < n_indexes; ++x) {
        const SsmIndex& index = file->indexes()[x];
        SsmPlan::Index& g = p.indexes.emplace_back();
        const std::uint32_t R = index.rows_per_bucket;
        const std::size_t k = index.last_rows.size();
        g.rows_per_bucket = R;
        g.last_rows = index.last_rows;
        g.bucket_numbers = index.bucket_numbers;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (blob.column_index_map[i] == x) g.columns.push_back(i);
        std::uint64_t covered = D;
        if (k > 0) {
            g.fill_first = k == 1 ? 0 : index.last_rows[k - 2] + 1;
            g.fill_end = std::min<std::uint64_t>(N, g.fill_first + R);
            if (g.fill_end > D) covered = g.fill_end;
            else g.fill_end = D;
            // The bucket filled in place must lie wholly within the file.
            if (ssm_bucket_offset(index.bucket_numbers[k - 1] + std::uint64_t{1}, h.bucket_size) > file_length)
                return std::nullopt;
        }
        g.new_buckets = (N - covered + R - 1) / R;
    }
    return p;
}

}  // namespace

bool ssm_new_cells_fit(bool big_endian, const ColumnDesc& column, const NewCells& cells) {
    if (column.kind.is_record() || element_type(column.data_type) == DataType::String) return false;
    const elements::Layout lay = elements::layout_of(cells.type);
    if (lay.size == 0 || same_kind(cells.type) != same_kind(column.data_type)) return false;
    if (cells.first + cells.n < cells.first || cells.cell_elements == 0 || (cells.n > 0 && cells.data == nullptr))
        return false;
    const auto elements = checked_mul<std::uint64_t>(cells.n, cells.cell_elements);
    if (!elements || !checked_mul<std::uint64_t>(*elements, lay.size)) return false;
    const bool is_bool = same_kind(column.data_type) == DataType::Bool;
    if (!column.kind.is_array())
        return cells.cell_elements == 1 && fixed_element_bits(column.data_type) == (is_bool ? 1 : 8 * lay.size);
    const auto fixed = ssm::direct_nelem(column);
    if (!fixed || *fixed != cells.cell_elements) return false;
    if (ssm::is_direct_array(column)) {
        const std::uint64_t bits = ssm::direct_cell_bits(column);
        return is_bool ? bits == *fixed : bits == *fixed * lay.size * 8;
    }
    // An array record of the default's size, so that records come out
    // where the default's would have been.
    const auto record = zero_array_record(big_endian, column);
    const std::uint64_t head = 4 + 4 * static_cast<std::uint64_t>(column.shape->size());
    return record && record->size() == head + (is_bool ? (*fixed + 7) / 8 : *fixed * lay.size);
}

bool ssm_default_in_string_buckets(const ColumnDesc& column) {
    if (column.kind.is_record() || element_type(column.data_type) != DataType::String) return false;
    if (column.kind.is_array()) return ssm::direct_nelem(column).has_value();
    const auto* scalar = std::get_if<ColumnKind::Scalar>(&column.kind.v);
    const auto* text = scalar ? scalar->default_value.if_<std::string>() : nullptr;
    return column.maxlen <= 0 && text && text->size() > 8;
}

std::vector<std::uint32_t> ssm_index_chain(const StandardStManFile& file) {
    const SsmHeader& h = file.header();
    std::vector<std::uint32_t> chain;
    if (h.first_idx_bucket < 0 || h.nr_idx_buckets == 0) return chain;
    if (h.idx_bucket_offset >= 1) {
        chain.push_back(static_cast<std::uint32_t>(h.first_idx_bucket));
        return chain;
    }
    const auto bytes = file.data().bytes();
    std::set<std::uint32_t> seen;
    std::int64_t b = h.first_idx_bucket;
    for (std::uint32_t n = 0; n < h.nr_idx_buckets; ++n) {
        const auto nr = static_cast<std::uint32_t>(b);
        chain.push_back(nr);
        // A chain that comes back to a bucket ends there; the repeat is kept
        // so that callers see it.
        if (!seen.insert(nr).second) break;
        const std::uint64_t end = ssm_bucket_offset(nr + std::uint64_t{1}, h.bucket_size);
        if (end > bytes.size() || h.bucket_size < 8) break;
        b = load_be<std::int32_t>(bytes.data() + ssm_bucket_offset(nr, h.bucket_size) + 4);
        if (b < 0) break;
    }
    return chain;
}

void put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t column_offset, std::uint64_t row_in_bucket,
                     const SsmDefault& value, ArrayFile* appender, bool big_endian) {
    const std::uint64_t o = column_offset;
    const std::uint64_t j = row_in_bucket;
    auto outside = [&] {
        throw GrowError(fmt::format("StandardStMan cell of row {} at bucket offset {} lies outside the bucket of {} bytes",
                                    j, o, bucket.size()));
    };
    auto need = [&](std::uint64_t at, std::uint64_t n) {
        if (at > bucket.size() || bucket.size() - at < n) outside();
    };
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, SsmDefault::Bit>) {
                const std::uint64_t at = o + j / 8;
                need(at, 1);
                const auto mask = static_cast<std::uint8_t>(1u << (j % 8));
                if (d.value) bucket[at] |= mask;
                else bucket[at] &= static_cast<std::uint8_t>(~mask);
            } else if constexpr (std::is_same_v<T, SsmDefault::Bytes>) {
                const auto at = checked_mul<std::uint64_t>(j, d.cell.size());
                if (!at) outside();
                need(o + *at, d.cell.size());
                std::copy(d.cell.begin(), d.cell.end(), bucket.begin() + static_cast<std::ptrdiff_t>(o + *at));
            } else if constexpr (std::is_same_v<T, SsmDefault::ArrayRecord>) {
                need(o + 8 * j, 8);
                if (!appender) throw GrowError("an array-record default needs the array file's appender");
                const std::uint64_t offset = appender->push(d.record);
                store<std::int64_t>(bucket.data() + o + 8 * j, static_cast<std::int64_t>(offset), !big_endian);
            } else if constexpr (std::is_same_v<T, SsmDefault::EmptyArray>) {
                need(o + 8 * j, 8);
                store<std::int64_t>(bucket.data() + o + 8 * j, 0, !big_endian);
            } else {
                const auto first = checked_mul<std::uint64_t>(j, d.bits);
                if (!first) outside();
                const std::uint64_t start = 8 * o + *first;
                if (d.bits > 0) need(start / 8, (start % 8 + d.bits + 7) / 8);
                for (std::uint64_t b = start; b < start + d.bits; ++b)
                    bucket[b / 8] &= static_cast<std::uint8_t>(~(1u << (b % 8)));
            }
        },
        value.v);
}

bool ssm_grow(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const StandardStMan& blob,
              std::span<const ColumnDesc> columns, std::uint64_t stored_rows, std::uint64_t new_rows, bool dry_run,
              std::span<const std::vector<NewCells>> cells, SsmPlanSlot* plan) {
    const std::uint64_t D = stored_rows;
    const std::uint64_t N = new_rows;
    if (N < D) return false;
    SsmPlanSlot planned;
    if (plan && *plan && !dry_run) {
        planned = *plan;
    } else {
        auto made = plan_growth(dir, seq, big_endian, blob, columns, D, N);
        if (made) planned = std::make_shared<const SsmPlan>(std::move(*made));
        if (plan) *plan = planned;
    }
    if (!planned) return false;
    if (N == D) return true;  // nothing to add
    const SsmPlan& p = *planned;
    const SsmHeader& old = p.header;
    const std::uint32_t bs = old.bucket_size;

    // The new indices: each one's filled last bucket, then its rows per
    // bucket in new buckets, numbered on from the last one, index by index.
    std::uint64_t next = old.n_buckets;
    std::vector<std::uint8_t> index;
    std::vector<std::uint64_t> first_new;  // per index, the number of its first new bucket
    for (const SsmPlan::Index& g : p.indexes) {
        const std::uint32_t R = g.rows_per_bucket;
        std::vector<std::uint64_t> last_rows = g.last_rows;
        std::vector<std::uint32_t> numbers = g.bucket_numbers;
        if (!last_rows.empty()) last_rows.back() = g.fill_end - 1;
        if (g.new_buckets > std::numeric_limits<std::uint32_t>::max() - next) return false;
        first_new.push_back(next);
        std::uint64_t covered = last_rows.empty() ? 0 : last_rows.back() + 1;
        for (std::uint64_t b = 0; b < g.new_buckets; ++b) {
            covered = std::min(N, covered + R);
            last_rows.push_back(covered - 1);
            numbers.push_back(static_cast<std::uint32_t>(next++));
        }
        const auto one = ssm::encode_ssm_index(big_endian, R, static_cast<std::uint32_t>(g.columns.size()), last_rows,
                                               numbers);
        index.insert(index.end(), one.begin(), one.end());
    }
    const std::uint64_t C = bs - 8;
    const std::uint64_t m = (index.size() + C - 1) / C;
    std::vector<std::uint32_t> chain(p.old_chain.begin(), p.old_chain.begin() + std::min<std::size_t>(m, p.old_chain.size()));
    while (chain.size() < m) chain.push_back(static_cast<std::uint32_t>(next++));
    if (next > std::numeric_limits<std::uint32_t>::max() || index.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    if (dry_run) return true;

    const std::filesystem::path path = dir / fmt::format("table.f{}", seq);
    SsmHeader h = old;
    h.n_buckets = static_cast<std::uint32_t>(next);
    h.nr_idx_buckets = static_cast<std::uint32_t>(m);
    h.first_idx_bucket = chain.empty() ? -1 : static_cast<std::int32_t>(chain[0]);
    h.idx_bucket_offset = m <= 1 ? 8 : 0;
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.nr_indices = static_cast<std::uint32_t>(p.indexes.size());
    auto head = ssm::encode_ssm_header(h);
    if (head.size() > ssm_header_area) throw GrowError(fmt::format("{}: header too long", path.string()));
    head.resize(ssm_header_area, 0);

    // Given cells are checked before anything is written.
    if (cells.size() > columns.size())
        throw GrowError(fmt::format("{}: new cells for {} columns, the data manager has {}", path.string(),
                                    cells.size(), columns.size()));
    for (std::size_t c = 0; c < cells.size(); ++c) {
        std::uint64_t prev = D;
        for (const NewCells& run : cells[c]) {
            if (run.first < prev || run.first + run.n > N || !ssm_new_cells_fit(big_endian, columns[c], run))
                throw GrowError(fmt::format("{}: new cells of column {} at rows {}..{} do not fit rows {}..{}",
                                            path.string(), columns[c].name, run.first, run.first + run.n, D, N));
            prev = run.first + run.n;
        }
    }
    std::vector<GivenCursor> given;
    for (std::size_t c = 0; c < columns.size(); ++c)
        given.emplace_back(c < cells.size() ? std::span<const NewCells>(cells[c]) : std::span<const NewCells>());
    const bool swap = big_endian == host_little_endian;
    // Per column, the record of a given cell: its head, room for elements.
    std::vector<std::vector<std::uint8_t>> records(columns.size());
    std::vector<std::size_t> record_heads(columns.size(), 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto* def = std::get_if<SsmDefault::ArrayRecord>(&p.defaults[c].v);
        if (!def || c >= cells.size() || cells[c].empty()) continue;
        record_heads[c] = 4 + 4 * columns[c].shape->size();
        records[c].assign(def->record.begin(), def->record.begin() + static_cast<std::ptrdiff_t>(record_heads[c]));
        records[c].resize(def->record.size(), 0);
    }
    File out = open_rw(path);
    const std::uint64_t old_length = file_length(out, path);
    LengthGuard restore(out, path, old_length);
    std::optional<ArrayFile> arrays;
    const bool any_records = std::any_of(p.defaults.begin(), p.defaults.end(), is_array_record);
    if (any_records) arrays.emplace(ArrayFile::open(dir, seq, big_endian));
    // One new cell: the given one where there is one, else the default.
    auto put_row = [&](std::span<std::uint8_t> bucket, std::size_t c, std::uint64_t row, std::uint64_t j) {
        const NewCells* run = given[c].at(row);
        if (!run) {
            put_ssm_default(bucket, blob.column_offsets[c], j, p.defaults[c], arrays ? &*arrays : nullptr, big_endian);
            return;
        }
        if (!is_array_record(p.defaults[c])) {
            put_given(bucket, blob.column_offsets[c], j, p.defaults[c], *run, row - run->first, 1, swap);
            return;
        }
        fill_record(records[c], record_heads[c], *run, row - run->first, swap);
        const std::uint64_t at = blob.column_offsets[c] + 8 * j;
        if (at > bucket.size() || bucket.size() - at < 8)
            throw GrowError(fmt::format("StandardStMan cell of row {} at bucket offset {} lies outside the bucket of {} bytes",
                                        j, blob.column_offsets[c], bucket.size()));
        const std::uint64_t offset = arrays->push(records[c]);
        store<std::int64_t>(bucket.data() + at, static_cast<std::int64_t>(offset), !big_endian);
    };
    // The records of `count` cells of one column, bucket rows j on, pushed
    // as one: the bytes are those of one push a record (a record's reference
    // count, where the file keeps them, goes before each but the first,
    // which the push puts itself), without the cost of a push each.
    std::array<std::uint8_t, 4> one{};
    store<std::uint32_t>(one.data(), 1, !big_endian);
    const std::size_t count_bytes = arrays && arrays->refcounted() ? 4 : 0;
    // Lays out `count` records into `out`, `record(k)` giving the k-th, all
    // of one size; answers the distance from one record to the next.
    auto lay_records = [&](std::vector<std::uint8_t>& out, std::uint64_t count, auto&& record) {
        std::uint64_t stride = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::span<const std::uint8_t> r = record(k);
            if (k == 0) {
                stride = r.size() + count_bytes;
                out.resize(static_cast<std::size_t>(count * stride - count_bytes));
            }
            std::uint8_t* at = out.data() + k * stride;
            if (k > 0 && count_bytes) std::memcpy(at - count_bytes, one.data(), count_bytes);
            std::memcpy(at, r.data(), r.size());
        }
        return stride;
    };
    auto push_laid = [&](std::span<std::uint8_t> bucket, std::size_t c, std::uint64_t j, std::uint64_t count,
                         std::uint64_t stride, std::span<const std::uint8_t> bytes) {
        const std::uint64_t offset = arrays->push(bytes);
        const std::uint64_t o = blob.column_offsets[c];
        for (std::uint64_t k = 0; k < count; ++k)
            store<std::int64_t>(bucket.data() + o + 8 * (j + k), static_cast<std::int64_t>(offset + k * stride), !big_endian);
    };
    auto check_cells = [&](std::span<std::uint8_t> bucket, std::size_t c, std::uint64_t j, std::uint64_t count) {
        const std::uint64_t o = blob.column_offsets[c];
        if (o + 8 * (j + count) > bucket.size())
            throw GrowError(fmt::format("StandardStMan cells of rows {}..{} at bucket offset {} lie outside the bucket of {} bytes",
                                        j, j + count, o, bucket.size()));
    };
    std::vector<std::uint8_t> batch;
    auto put_records = [&](std::span<std::uint8_t> bucket, std::size_t c, const NewCells& run, std::uint64_t row,
                           std::uint64_t j, std::uint64_t count) {
        check_cells(bucket, c, j, count);
        if (count == 0) return;
        const std::uint64_t stride = lay_records(batch, count, [&](std::uint64_t k) {
            fill_record(records[c], record_heads[c], run, row + k - run.first, swap);
            return std::span<const std::uint8_t>(records[c]);
        });
        push_laid(bucket, c, j, count, stride, batch);
    };
    // Default records are all alike: the longest stretch laid out so far
    // serves every shorter one as well.
    std::vector<std::vector<std::uint8_t>> default_batches(columns.size());
    std::vector<std::uint64_t> default_counts(columns.size(), 0);
    auto put_default_records = [&](std::span<std::uint8_t> bucket, std::size_t c, std::uint64_t j, std::uint64_t count) {
        check_cells(bucket, c, j, count);
        if (count == 0) return;
        const std::vector<std::uint8_t>& def = std::get<SsmDefault::ArrayRecord>(p.defaults[c].v).record;
        if (default_counts[c] < count) {
            lay_records(default_batches[c], count, [&](std::uint64_t) { return std::span<const std::uint8_t>(def); });
            default_counts[c] = count;
        }
        const std::uint64_t stride = def.size() + count_bytes;
        push_laid(bucket, c, j, count, stride,
                  std::span<const std::uint8_t>(default_batches[c].data(), static_cast<std::size_t>(count * stride - count_bytes)));
    };

    // When the new index goes into buckets of the old chain, the header
    // first switches to a copy of it in buckets past the end, so that it
    // only ever names a complete index; the copy is cut off at the end.
    const bool reuses_chain = std::any_of(chain.begin(), chain.end(), [&](auto b) { return b < old.n_buckets; });
    std::vector<std::uint32_t> temp_chain;
    std::vector<std::uint8_t> temp_head;
    if (reuses_chain) {
        for (std::uint64_t j = 0; j < m; ++j) temp_chain.push_back(static_cast<std::uint32_t>(next + j));
        if (next + m > std::numeric_limits<std::uint32_t>::max()) return false;
        SsmHeader t = h;
        t.n_buckets = static_cast<std::uint32_t>(next + m);
        t.first_idx_bucket = static_cast<std::int32_t>(temp_chain[0]);
        temp_head = ssm::encode_ssm_header(t);
        temp_head.resize(ssm_header_area, 0);
    }

    // Room for everything first: a full disk fails here, before any byte
    // that readers use has changed.
    reserve(out, path, ssm_bucket_offset(next + temp_chain.size(), bs));
    if (arrays) {
        const auto per_row = p.record_bytes + (arrays->refcounted() ? 4 * p.records : 0);
        const auto total = checked_mul<std::uint64_t>(per_row, N - D);
        if (!total) throw GrowError(fmt::format("{}: {} rows of array records are too large", arrays->path().string(), N - D));
        arrays->reserve(*total);
    }

    // Each index's last bucket, filled in memory; written back under the gate.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> last_buckets;
    for (const SsmPlan::Index& g : p.indexes) {
        const std::size_t k = g.last_rows.size();
        if (k == 0 || g.fill_end <= D) continue;
        const std::uint64_t at = ssm_bucket_offset(g.bucket_numbers[k - 1], bs);
        std::vector<std::uint8_t> bucket = read_at(out, path, at, bs);
        for (std::uint64_t r = D; r < g.fill_end; ++r)
            for (const std::size_t c : g.columns) put_row(bucket, c, r, r - g.fill_first);
        last_buckets.emplace_back(at, std::move(bucket));
    }

    // New data buckets, appended in runs, index by index; the array records
    // they point at (and the array file's length word) go to disk before
    // each run.
    for (std::size_t x = 0; x < p.indexes.size(); ++x) {
        const SsmPlan::Index& ix = p.indexes[x];
        if (ix.new_buckets == 0) continue;
        const std::uint32_t R = ix.rows_per_bucket;
        std::vector<std::uint8_t> tmpl(bs, 0);
        for (const std::size_t c : ix.columns) {
            if (std::holds_alternative<SsmDefault::ArrayRecord>(p.defaults[c].v) ||
                std::holds_alternative<SsmDefault::EmptyArray>(p.defaults[c].v))
                continue;
            for (std::uint64_t r = 0; r < R; ++r)
                put_ssm_default(tmpl, blob.column_offsets[c], r, p.defaults[c], nullptr, big_endian);
        }
        std::uint64_t covered = ix.fill_end > D ? ix.fill_end : D;
        const auto fill = [&](std::uint64_t, std::span<std::uint8_t> bucket) {
            const std::uint64_t n = std::min<std::uint64_t>(N - covered, R);
            for (const std::size_t c : ix.columns) {
                if (is_array_record(p.defaults[c])) {
                    for (std::uint64_t r = 0; r < n;) {
                        const NewCells* g = given[c].at(covered + r);
                        if (!g) {
                            const std::uint64_t e = std::min(n, given[c].next_first() - covered);
                            put_default_records(bucket, c, r, e - r);
                            r = e;
                            continue;
                        }
                        const std::uint64_t e = std::min(n, g->first + g->n - covered);
                        put_records(bucket, c, *g, covered + r, r, e - r);
                        r = e;
                    }
                    continue;
                }
                // The template holds the defaults; given cells go over them
                // a stretch at a time.
                given[c].each(covered, covered + n, [&](const NewCells& g, std::uint64_t lo, std::uint64_t hi) {
                    put_given(bucket, blob.column_offsets[c], lo - covered, p.defaults[c], g, lo - g.first, hi - lo, swap);
                });
            }
            covered += n;
        };
        // The array records a run points at (and the array file's length
        // word) go to disk before it.
        write_new_ssm_buckets(out, path, first_new[x], ix.new_buckets, tmpl, old_length, fill, [&] {
            if (arrays) arrays->publish();
        });
    }

    // Index buckets: those past the old buckets are new and written now; the
    // ones of the old chain are overwritten under the gate.
    auto index_bucket = [&](const std::vector<std::uint32_t>& in, std::size_t j) {
        std::vector<std::uint8_t> bucket(bs, 0);
        lay_ssm_index_bucket(bucket, index, j, j + 1 < in.size() ? static_cast<std::int32_t>(in[j + 1]) : -1);
        return bucket;
    };
    // New index buckets that follow one another in the file go out as one
    // write: a long index spans hundreds of small buckets.
    std::vector<std::uint8_t> index_run;
    std::uint64_t index_run_at = 0;
    auto put_new_index_bucket = [&](std::uint64_t at, const std::vector<std::uint8_t>& bucket) {
        if (!index_run.empty() && (at != index_run_at + index_run.size() || index_run.size() >= write_run)) {
            write_at(out, path, index_run_at, index_run);
            index_run.clear();
        }
        if (index_run.empty()) index_run_at = at;
        index_run.insert(index_run.end(), bucket.begin(), bucket.end());
    };
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> old_index_buckets;
    for (std::size_t j = 0; j < chain.size(); ++j) {
        auto bucket = index_bucket(chain, j);
        if (chain[j] >= old.n_buckets) put_new_index_bucket(ssm_bucket_offset(chain[j], bs), bucket);
        else old_index_buckets.emplace_back(ssm_bucket_offset(chain[j], bs), std::move(bucket));
    }
    for (std::size_t j = 0; j < temp_chain.size(); ++j)
        put_new_index_bucket(ssm_bucket_offset(temp_chain[j], bs), index_bucket(temp_chain, j));
    if (!index_run.empty()) write_at(out, path, index_run_at, index_run);
    if (arrays) arrays->publish();

    // Every new byte that nothing points at yet is on disk; now the bytes a
    // fresh open parses, under the gate. The rows filled into the last
    // bucket lie past what the old index covers.
    const auto g = gate(dir);
    std::unique_lock lock(*g);
    if (arrays) std::move(*arrays).finish_under_gate();
    for (const auto& [at, bucket] : last_buckets) write_at(out, path, at, bucket);
    restore.disarm();
    // The old chain's buckets lie mostly one after another: one write a run.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> chain_runs;
    for (std::size_t j = 0; j < old_index_buckets.size();) {
        std::size_t e = j + 1;
        std::uint64_t stop = old_index_buckets[j].first + old_index_buckets[j].second.size();
        while (e < old_index_buckets.size() && old_index_buckets[e].first == stop && stop - old_index_buckets[j].first < write_run)
            stop += old_index_buckets[e++].second.size();
        if (e == j + 1) {
            chain_runs.emplace_back(old_index_buckets[j].first, std::move(old_index_buckets[j].second));
        } else {
            std::vector<std::uint8_t> joined;
            for (std::size_t q = j; q < e; ++q)
                joined.insert(joined.end(), old_index_buckets[q].second.begin(), old_index_buckets[q].second.end());
            chain_runs.emplace_back(old_index_buckets[j].first, std::move(joined));
        }
        j = e;
    }
    const std::uint64_t final_length = std::max(old_length, ssm_bucket_offset(next, bs));
    if (RootWrites* roots = RootWrites::active()) {
        // The header that names the new index is the root; with the old
        // chain reused, the root names the copy and the rest follows it.
        if (!reuses_chain) {
            roots->add(path, 0, std::move(head));
            return true;
        }
        roots->add(path, 0, std::move(temp_head));
        for (auto& [at, bytes] : chain_runs) roots->add(path, at, std::move(bytes), std::nullopt, true);
        roots->add(path, 0, std::move(head), std::nullopt, true);
        roots->add(path, 0, {}, final_length, true);
        return true;
    }
    if (reuses_chain) write_at(out, path, 0, temp_head);
    for (const auto& [at, bytes] : chain_runs) write_at(out, path, at, bytes);
    write_at(out, path, 0, head);
    if (reuses_chain) set_length(out, path, final_length);
    return true;
}

}  // namespace vornakel::grow
