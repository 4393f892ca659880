#pragma once
// Pieces shared by the growth operations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/stman/grow.hpp"

namespace vornakel::grow {

// A StandardStMan file: its header area, then buckets of one size.
inline constexpr std::uint64_t ssm_header_area = 512;
inline std::uint64_t ssm_bucket_offset(std::uint64_t bucket, std::uint32_t bucket_size) {
    return ssm_header_area + bucket * bucket_size;
}
// The zero array of a column's fixed shape, as a record of the array file:
// the extents in the column's shape order, then zero elements. Null for a
// column without such a shape (an extent below 1 included), for string
// elements, or for a record too big to make.
std::optional<std::vector<std::uint8_t>> zero_array_record(bool big_endian, const ColumnDesc& column);

// Bytes a growth writes with one call at the most.
inline constexpr std::size_t write_run = std::size_t{1} << 20;

// Cuts a file back to its old length when a change fails before anything
// that readers parse has been overwritten, so that a failed growth leaves the
// file as it was.
class LengthGuard {
public:
    LengthGuard(const File& file, const std::filesystem::path& path, std::uint64_t length)
        : file_(file), path_(path), length_(length) {}
    ~LengthGuard() {
        if (armed_) {
            try {
                set_length(file_, path_, length_);
            } catch (const GrowError&) {
                // Bytes past what the header describes are never read.
            }
        }
    }
    LengthGuard(const LengthGuard&) = delete;
    LengthGuard& operator=(const LengthGuard&) = delete;
    void disarm() noexcept { armed_ = false; }

private:
    const File& file_;
    const std::filesystem::path& path_;
    std::uint64_t length_;
    bool armed_ = true;
};

// The buffer growth gathers a run of new buckets in.
using KeptRun = KeptBytes<struct KeptRunTag>;

// Writes `bytes` at `offset` into a file that reads as zeros from
// `zeros_from` on (space reserved past its old end): the pages there that
// would hold nothing but zeros are left as they are, so a fresh region costs
// only its non-zero bytes. The rest goes out through write_at, runs of
// adjacent pages in one write each.
void write_over_zeros(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes, std::uint64_t zeros_from);

// Lays out bucket j of a StandardStMan index chain in `bucket`: the chain
// link (`next`, -1 after the last) and the j-th stretch of the index bytes
// that fits behind it.
inline void lay_ssm_index_bucket(std::span<std::uint8_t> bucket, std::span<const std::uint8_t> index, std::size_t j,
                                 std::int32_t next) {
    store_be<std::int32_t>(bucket.data(), -1);
    store_be<std::int32_t>(bucket.data() + 4, next);
    const std::size_t room = bucket.size() - 8;
    const std::size_t from = std::min(j * room, index.size());
    const std::size_t to = std::min(from + room, index.size());
    std::copy(index.begin() + static_cast<std::ptrdiff_t>(from), index.begin() + static_cast<std::ptrdiff_t>(to),
              bucket.begin() + 8);
}

// Writes `count` new buckets of a StandardStMan file, from bucket `first`
// on, in runs of about write_run bytes over space reserved past `zeros_from`
// (write_over_zeros). Each bucket starts as a copy of `tmpl` (one bucket's
// bytes); fill(b, bucket) puts in what the b-th of them holds beyond it.
// before_write() runs before each run goes out, for what the run's cells
// point at to reach the disk first.
template <class Fill, class BeforeWrite>
void write_new_ssm_buckets(const File& file, const std::filesystem::path& path, std::uint64_t first,
                           std::uint64_t count, std::span<const std::uint8_t> tmpl, std::uint64_t zeros_from,
                           Fill&& fill, BeforeWrite&& before_write) {
    if (count == 0) return;
    const auto bs = static_cast<std::uint32_t>(tmpl.size());
    // Grown in place, never moved: the buckets are filled where they lie.
    KeptRun kept(static_cast<std::size_t>(std::min<std::uint64_t>(write_run, count * bs) + bs));
    std::vector<std::uint8_t>& run = kept.bytes;
    std::uint64_t run_first = first;
    for (std::uint64_t b = 0; b < count; ++b) {
        const std::size_t at = run.size();
        run.insert(run.end(), tmpl.begin(), tmpl.end());
        fill(b, std::span<std::uint8_t>(run.data() + at, bs));
        if (run.size() >= write_run || b + 1 == count) {
            before_write();
            write_over_zeros(file, path, ssm_bucket_offset(run_first, bs), run, zeros_from);
            run.clear();
            run_first = first + b + 1;
        }
    }
}

}  // namespace vornakel::grow
