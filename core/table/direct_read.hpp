#pragma once
// Long runs of stored bytes read with pread from the data file behind their
// mapping instead of copied out of the mapping: the kernel copies straight
// from the page cache, with no page faults and no page-table entries to set
// up and tear down again, which on virtual machines costs as much as the
// copy itself.

#include <cstdint>
#include <span>

#include "core/table/table.hpp"

namespace vornakel {

// Size of the thread's staging buffer for windows of a file.
inline constexpr std::uint64_t direct_read_window = 1024 * 1024;
// Pieces this long are read straight into the destination; shorter ones
// come from a window of the file in the staging buffer.
inline constexpr std::uint64_t direct_read_piece = 64 * 1024;
// This thread's staging buffer of direct_read_window bytes, kept: fresh
// memory costs a page fault per page on first touch. The caller is about to
// overwrite it: a window a StagingShare kept in it is dropped.
std::uint8_t* direct_read_staging();
// The same, only when this thread made it already (null otherwise): for a
// caller that has short-lived room of its own, for which a huge page zeroed
// afresh would cost more than the page faults it saves.
std::uint8_t* direct_read_staging_if_made();

// While one lives on a thread, the windows of data files read into the
// staging buffer (FileWindow) are kept from one read to the next: a
// condition over several columns of one StandardStMan reads a window of
// rows of each in turn, and those lie in the same buckets, which are then
// read from the file once instead of once a column. Only for a stretch of
// work in which the files do not change (one evaluation over a table).
class StagingShare {
public:
    StagingShare();
    ~StagingShare();
    StagingShare(const StagingShare&) = delete;
    StagingShare& operator=(const StagingShare&) = delete;
};

// The window of a file the staging buffer holds for a StagingShare.
struct SharedWindow {
    std::uint64_t file = 0;  // the serial of the file's buffer; 0: nothing kept
    std::uint64_t begin = 0, end = 0;
    std::uint64_t next = 8 * 1024;  // the length of the next refill
    const std::uint8_t* data = nullptr;  // [begin, end) of the file, in the staging buffer
};
// This thread's kept window; none outside a StagingShare.
SharedWindow* shared_staging_window();

class DirectRuns : public RawStep {
public:
    // Runs it does not serve go to `fallback`. `out` holds cells of
    // `cell_bytes` bytes; `swap_width` as RawFill's (0 or 1: no swap).
    DirectRuns(const Table& table, RawStep& fallback, std::span<std::uint8_t> out, std::uint64_t cell_bytes,
               std::uint32_t swap_width);
    DirectRuns(const DirectRuns&) = delete;
    DirectRuns& operator=(const DirectRuns&) = delete;

    void cells(const RawCells& run) override;

private:
    // Reads the window of the mapped file that holds [p, p + extent).
    void refill(const std::uint8_t* p, std::uint64_t extent);

    const Table& table_;
    RawStep& fallback_;
    std::span<std::uint8_t> out_;
    std::uint64_t cell_bytes_;
    std::uint32_t swap_width_;
    bool window_ = false;  // the staging buffer holds [window_begin_, window_end_) of a mapping
    std::uintptr_t window_begin_ = 0, window_end_ = 0;
    std::uint64_t next_window_ = 16 * 1024;
    std::uint8_t* staging_ = nullptr;  // this thread's staging buffer
};

}  // namespace vornakel
