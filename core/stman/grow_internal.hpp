#pragma once
// Pieces shared by the growth operations.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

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

}  // namespace vornakel::grow
