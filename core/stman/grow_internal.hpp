#pragma once
// Pieces shared by the growth operations.

#include <cstdint>
#include <filesystem>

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

}  // namespace vornakel::grow
