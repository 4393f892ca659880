#include "core/stman/ssm_add_columns.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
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
        std::uint32_t rows_per_bucket = 0;
        std::uint32_t first_bucket = 0;
        std::uint64_t buckets = 0;
    };
    std::vector<Column> columns;
    std::uint64_t rows = 0;
    std::uint32_t first_index_bucket = 0;
    std::uint64_t index_buckets = 0;
};

std::shared_ptr<const SsmColumnsPlan> plan_ssm_add_columns(const std::filesystem::path& dir, std::uint32_t seq,
                                                           bool big_endian, const StandardStMan& blob,
                                                           std::span<const ColumnDesc> added, std::uint64_t rows) {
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

    std::uint64_t next = h.n_buckets;
    const std::uint64_t bucket_bits = 8 * std::uint64_t{h.bucket_size};
    for (const ColumnDesc& c : added) {
        SsmColumnsPlan::Column col;
        std::uint64_t bits = 0;
        if (c.kind.is_record() || element_type(c.data_type) == DataType::String) return nullptr;
        if (c.kind.is_array()) {
            // Only cells held whole in the buckets; others live in the
            // array file.
            if (!ssm::is_direct_array(c)) return nullptr;
            bits = ssm::direct_cell_bits(c);
            if (bits == 0) return nullptr;
            if (c.data_type == DataType::Bool) col.value.v = SsmDefault::ClearedBits{bits};
            else if (bits % 8 != 0) return nullptr;
            else col.value.v = SsmDefault::Bytes{std::vector<std::uint8_t>(static_cast<std::size_t>(bits / 8), 0)};
        } else {
            auto cell = encode_default_cell(big_endian, c);
            if (!cell || cell->empty()) return nullptr;
            if (c.data_type == DataType::Bool) {
                bits = 1;
                col.value.v = SsmDefault::Bit{(*cell)[0] != 0};
            } else {
                bits = 8 * static_cast<std::uint64_t>(cell->size());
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

void ssm_add_columns(const std::filesystem::path& dir, const SsmColumnsPlan& p, const NamingWrites& naming) {
    const std::filesystem::path path = dir / fmt::format("table.f{}", p.seq);
    const std::uint32_t bs = p.old_header.bucket_size;
    File out = open_rw(path);
    const std::uint64_t old_length = file_length(out, path);
    const std::vector<std::uint8_t> old_head = read_at(out, path, 0, ssm_header_area);
    LengthGuard restore(out, path, old_length);

    // Room for everything first: a full disk fails here.
    reserve(out, path, ssm_bucket_offset(p.header.n_buckets, bs));

    // The new columns' buckets: each one its default in every row it holds,
    // written in runs. Space reserved past the old end reads as zeros, so
    // all-zero pages there are not written at all.
    for (const SsmColumnsPlan::Column& col : p.columns) {
        std::vector<std::uint8_t> full(bs, 0);
        for (std::uint64_t r = 0; r < col.rows_per_bucket; ++r)
            put_ssm_default(full, 0, r, col.value, nullptr, p.big_endian);
        KeptRun kept(static_cast<std::size_t>(std::min<std::uint64_t>(write_run, col.buckets * bs) + bs));
        std::vector<std::uint8_t>& run = kept.bytes;
        std::uint64_t run_first = col.first_bucket;
        for (std::uint64_t b = 0; b < col.buckets; ++b) {
            const std::uint64_t first_row = b * col.rows_per_bucket;
            const std::uint64_t n = std::min<std::uint64_t>(col.rows_per_bucket, p.rows - first_row);
            if (n == col.rows_per_bucket) {
                run.insert(run.end(), full.begin(), full.end());
            } else {
                // The last bucket: rows past the table's end stay zero.
                const std::size_t at = run.size();
                run.resize(at + bs, 0);
                for (std::uint64_t r = 0; r < n; ++r)
                    put_ssm_default(std::span<std::uint8_t>(run.data() + at, bs), 0, r, col.value, nullptr, p.big_endian);
            }
            if (run.size() >= write_run || b + 1 == col.buckets) {
                write_over_zeros(out, path, ssm_bucket_offset(run_first, bs), run, old_length);
                run.clear();
                run_first = col.first_bucket + b + 1;
            }
        }
    }

    // The index chain: every index's bytes, after the new data buckets.
    {
        const std::uint64_t room = bs - 8;
        std::vector<std::uint8_t> chain(static_cast<std::size_t>(p.index_buckets * bs), 0);
        for (std::uint64_t j = 0; j < p.index_buckets; ++j) {
            std::uint8_t* bucket = chain.data() + j * bs;
            store_be<std::int32_t>(bucket, -1);
            store_be<std::int32_t>(bucket + 4, j + 1 < p.index_buckets
                                                   ? static_cast<std::int32_t>(p.first_index_bucket + j + 1)
                                                   : -1);
            const std::uint64_t from = j * room;
            const std::uint64_t to = std::min<std::uint64_t>(from + room, p.index.size());
            std::copy(p.index.begin() + static_cast<std::ptrdiff_t>(from),
                      p.index.begin() + static_cast<std::ptrdiff_t>(to), bucket + 8);
        }
        write_at(out, path, ssm_bucket_offset(p.first_index_bucket, bs), chain);
    }

    // Durable before anything names it.
    if (naming.prepare) naming.prepare();
    if (const int err = fsync_descriptor(out.fd())) throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(err)));
    if (naming.durable) naming.durable();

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
        if (naming.in_place) naming.in_place();
    } catch (...) {
        // The old header back: the new buckets are named by nothing again,
        // and the guard cuts them off.
        try {
            write_at(out, path, 0, old_head);
        } catch (const GrowError&) {
            // The new header names complete data; the column set alone
            // does not know the new indices.
            restore.disarm();
        }
        throw;
    }
    restore.disarm();
}

}  // namespace vornakel::grow
