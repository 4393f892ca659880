#include "core/table/direct_read.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"

namespace vornakel {

namespace {

constexpr std::uint64_t window_bytes = direct_read_window;

struct ShareState {
    int depth = 0;
    SharedWindow window;
};
thread_local ShareState share;

struct Staging {
    std::uint8_t* data = nullptr;
    ~Staging() { std::free(data); }
};
thread_local Staging staging_buffer;

}  // namespace

StagingShare::StagingShare() { ++share.depth; }

StagingShare::~StagingShare() {
    if (--share.depth == 0) share.window = SharedWindow{};
}

SharedWindow* shared_staging_window() { return share.depth > 0 ? &share.window : nullptr; }

std::uint8_t* direct_read_staging_if_made() {
    if (!staging_buffer.data) return nullptr;
    return direct_read_staging();
}

std::uint8_t* direct_read_staging() {
    share.window.file = 0;
    // One huge page, aligned to it and advised so: pread into memory of
    // 4 KiB pages misses the address translation cache page after page,
    // and on a virtual machine each miss walks two sets of page tables;
    // reading a file's windows so took three times as long as into a
    // huge page.
    constexpr std::size_t huge = std::size_t{2} << 20;
    static_assert(direct_read_window <= huge);
    Staging& buffer = staging_buffer;
    if (!buffer.data) {
        buffer.data = static_cast<std::uint8_t*>(std::aligned_alloc(huge, huge));
        if (!buffer.data) throw std::bad_alloc();
        advise_huge_pages(buffer.data, huge);
    }
    return buffer.data;
}

DirectRuns::DirectRuns(const Table& table, RawStep& fallback, std::span<std::uint8_t> out, std::uint64_t cell_bytes,
                       std::uint32_t swap_width)
    : table_(table), fallback_(fallback), out_(out), cell_bytes_(cell_bytes), swap_width_(swap_width) {}

void DirectRuns::cells(const RawCells& run) {
    const std::uint64_t cb = cell_bytes_;
    const auto bytes = checked_mul(run.count, cb);
    const auto end = checked_add(run.k, run.count);
    const auto out_end = end ? checked_mul(*end, cb) : std::nullopt;
    if (run.data && !run.order && run.bits_per_cell == 0 && run.stride == cb && run.cell_bytes >= cb && bytes &&
        *bytes >= direct_read_piece && out_end && *out_end <= out_.size()) {
        std::uint8_t* dst = out_.data() + run.k * cb;
        if (const Buffer* b = table_.buffer_containing(run.data, *bytes);
            b && b->read_at(static_cast<std::uint64_t>(run.data - b->data()), dst, *bytes)) {
            if (swap_width_ > 1) swap_elements(dst, *bytes / swap_width_, swap_width_);
            return;
        }
    }
    // A shorter run: through the staging window when it lies in one mapped file.
    if (run.data && run.bits_per_cell == 0 && run.count > 0) {
        const std::uint64_t extent =
            run.stride ? (run.count - 1) * run.stride + std::max(run.cell_bytes, cb) : std::max(run.cell_bytes, cb);
        const auto a = reinterpret_cast<std::uintptr_t>(run.data);
        if (extent <= window_bytes / 2) {
            if (!(window_ && a >= window_begin_ && a + extent <= window_end_)) refill(run.data, extent);
            if (window_ && a >= window_begin_ && a + extent <= window_end_) {
                RawCells staged = run;
                staged.data = staging_ + (a - window_begin_);
                return fallback_.cells(staged);
            }
        }
    }
    fallback_.cells(run);
}

void DirectRuns::refill(const std::uint8_t* p, std::uint64_t extent) {
    window_ = false;
    const Buffer* b = table_.buffer_containing(p, extent);
    if (!b) return;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto map_begin = reinterpret_cast<std::uintptr_t>(b->data());
    const std::uintptr_t map_end = map_begin + b->size();
    // From the page of the run, as much of the file as the window holds.
    // The window grows with each refill, so a short read stays cheap.
    const std::uintptr_t begin = std::max<std::uintptr_t>(a & ~std::uintptr_t{4095}, map_begin);
    next_window_ = std::min<std::uint64_t>(std::max<std::uint64_t>(next_window_ * 2, extent + 4096), window_bytes);
    const std::uint64_t len = std::min<std::uint64_t>(next_window_, map_end - begin);
    if (!staging_) staging_ = direct_read_staging();
    if (!b->read_at(begin - map_begin, staging_, len)) return;
    if (a + extent > begin + len) return;
    window_ = true;
    window_begin_ = begin;
    window_end_ = begin + len;
}

}  // namespace vornakel
