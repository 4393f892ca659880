#pragma once
// Pieces shared by the growth operations.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/stman/grow.hpp"

namespace vornakel::grow {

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

// The buffer growth gathers a run of new buckets in, kept in the thread from
// one growth to the next: fresh memory costs a page fault per page when it
// is first touched, which the run of every growth would pay again. Empty
// when taken; emptied, and given back when it grew large, when the holder
// goes.
class KeptRun {
public:
    explicit KeptRun(std::size_t capacity) : bytes(kept()) {
        bytes.clear();
        if (bytes.capacity() < capacity) bytes.reserve(capacity);
    }
    ~KeptRun() {
        if (bytes.capacity() > limit) std::vector<std::uint8_t>().swap(bytes);
        else bytes.clear();
    }
    KeptRun(const KeptRun&) = delete;
    KeptRun& operator=(const KeptRun&) = delete;
    std::vector<std::uint8_t>& bytes;

private:
    static constexpr std::size_t limit = std::size_t{4} << 20;
    static std::vector<std::uint8_t>& kept() {
        thread_local std::vector<std::uint8_t> v;
        return v;
    }
};

// Writes `bytes` at `offset` into a file that reads as zeros from
// `zeros_from` on (space reserved past its old end): the pages there that
// would hold nothing but zeros are left as they are, so a fresh region costs
// only its non-zero bytes. The rest goes out through write_at, runs of
// adjacent pages in one write each.
void write_over_zeros(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes, std::uint64_t zeros_from);

}  // namespace vornakel::grow
