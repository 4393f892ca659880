/*
 * Copies runs of raw table cells by reading the file behind a memory mapping with pread instead of
 * touching the mapped pages. `cells` sends a long contiguous run straight to its place in the
 * output, points a shorter one at a staging window, and hands the run unchanged to the fallback
 * step when neither way works. `locate` turns a mapped address into a descriptor and file offset,
 * using a table parsed once from /proc/self/maps. `refill` moves the window, whose bounds are kept
 * as mapped addresses so that later runs can be tested against it.
 */
#include "python/tables/direct_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <fstream>

#include "core/base/bytes.hpp"

namespace vornakel::py::tables {

namespace {

// Runs this long are read straight into the destination; shorter ones are
// served from a window of the file read into a staging buffer.
constexpr std::uint64_t direct_from = 64 * 1024;
constexpr std::uint64_t window_bytes = 1024 * 1024;

// One staging buffer per thread, kept: fresh memory costs a page fault per
// page on first touch.
std::vector<std::uint8_t>& staging() {
    thread_local std::vector<std::uint8_t> buffer;
    // Once grown, the buffer is not resized again on this thread, so the pointer that `refill`
    // keeps to its data stays valid.
    if (buffer.size() < window_bytes) buffer.resize(window_bytes);
    return buffer;
}

template <class T>
bool parse_hex(std::string_view s, T& v) {
    // The whole text must be consumed: "1f" gives 31, while "1g", an empty text or a value too
    // large for T is refused.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

// Reads up to n bytes; the count read (short only at the end of the file).
std::uint64_t read_upto(int fd, std::uint8_t* dst, std::uint64_t n, std::uint64_t offset) {
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
        // An interrupted read is retried at the same position. Any other error ends the loop as
        // the end of the file does, so callers see only a smaller count.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

bool read_full(int fd, std::uint8_t* dst, std::uint64_t n, std::uint64_t offset) {
    return read_upto(fd, dst, n, offset) == n;
}

}  // namespace

DirectRuns::DirectRuns(RawStep& fallback, std::span<std::uint8_t> out, std::uint64_t cell_bytes,
                       std::uint32_t swap_width)
    : fallback_(fallback), out_(out), cell_bytes_(cell_bytes), swap_width_(swap_width) {}

DirectRuns::~DirectRuns() {
    for (const Mapping& m : maps_)
        if (m.fd >= 0) ::close(m.fd);
}

// The whole range of n bytes must lie in one readable, file-backed mapping. The descriptor handed
// out still belongs to `maps_` and is closed by the destructor, so callers must not close it.
bool DirectRuns::locate(const std::uint8_t* p, std::uint64_t n, int& fd, std::uint64_t& offset) {
    if (!parsed_) {
        // Set before the parse, so it is tried only once. A file mapped after that is not found
        // here, and its runs go to the fallback.
        parsed_ = true;
        std::ifstream in("/proc/self/maps");
        std::string line;
        while (std::getline(in, line)) {
            // start-end perms offset major:minor inode path
            std::string_view s(line);
            auto field = [&]() {
                while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
                const auto sp = s.find(' ');
                std::string_view f = s.substr(0, sp);
                s.remove_prefix(sp == std::string_view::npos ? s.size() : sp);
                return f;
            };
            // Each declarator is evaluated fully before the next, so these calls take the fields
            // from left to right. What remains in `s` is the path, which may itself contain
            // spaces.
            const std::string_view range = field(), perms = field(), off = field(), dev = field(), ino = field();
            while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
            // Anonymous mappings have no path and special ones such as [heap] do not start with a
            // slash; neither can be reopened as a file.
            if (s.empty() || s.front() != '/' || perms.empty() || perms[0] != 'r') continue;
            Mapping m{};
            const auto dash = range.find('-'), colon = dev.find(':');
            if (dash == std::string_view::npos || colon == std::string_view::npos) continue;
            if (!parse_hex(range.substr(0, dash), m.begin) || !parse_hex(range.substr(dash + 1), m.end) ||
                !parse_hex(off, m.offset) || !parse_hex(dev.substr(0, colon), m.dev_major) ||
                !parse_hex(dev.substr(colon + 1), m.dev_minor))
                continue;
            // The inode is printed in decimal, unlike the hexadecimal fields before it.
            auto [q, ec] = std::from_chars(ino.data(), ino.data() + ino.size(), m.inode);
            if (ec != std::errc() || m.inode == 0) continue;
            m.path = std::string(s);
            // -2 means not opened yet, -1 means tried and refused, and 0 or more is an open
            // descriptor.
            m.fd = -2;
            maps_.push_back(std::move(m));
        }
    }
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (Mapping& m : maps_) {
        // Comparing n with the bytes left after `a` avoids the overflow that a + n could have.
        if (a < m.begin || a >= m.end || n > m.end - a) continue;
        if (m.fd == -2) {
            // Recorded before the attempt, so a file that fails to open or to match is not tried
            // again for each run.
            m.fd = -1;
            const int f = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat st{};
            // The file at the path must still be the one mapped.
            if (f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && major(st.st_dev) == m.dev_major &&
                minor(st.st_dev) == m.dev_minor && static_cast<std::uint64_t>(st.st_ino) == m.inode)
                m.fd = f;
            else if (f >= 0)
                ::close(f);
        }
        if (m.fd < 0) return false;
        fd = m.fd;
        // With a mapping that begins at 0x7000 for file offset 0x2000, address 0x7100 lies at file
        // offset 0x2100.
        offset = m.offset + (a - m.begin);
        return true;
    }
    return false;
}

void DirectRuns::cells(const RawCells& run) {
    const std::uint64_t cb = cell_bytes_;
    const auto bytes = checked_mul(run.count, cb);
    const auto end = checked_add(run.k, run.count);
    const auto out_end = end ? checked_mul(*end, cb) : std::nullopt;
    // A direct read needs cells that are adjacent, in order and of whole bytes, and a destination
    // inside `out_`. With 8-byte cells, 8192 of them make exactly 65536 bytes and qualify; a run
    // with k = 100 then starts at output byte 800.
    if (run.data && !run.order && run.bits_per_cell == 0 && run.stride == cb && run.cell_bytes >= cb && bytes &&
        *bytes >= direct_from && out_end && *out_end <= out_.size()) {
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint8_t* dst = out_.data() + run.k * cb;
        // If the read fails or comes up short, control goes on below and the run is served again
        // in full.
        if (locate(run.data, *bytes, fd, offset) && read_full(fd, dst, *bytes, offset)) {
            if (swap_width_ > 1) swap_elements(dst, *bytes / swap_width_, swap_width_);
            return;
        }
    }
    // A shorter run: through the staging window when it lies in one mapped file.
    if (run.data && run.bits_per_cell == 0 && run.count > 0) {
        // The bytes from the start of the first cell to the end of the last: 3 cells of 8 bytes at
        // stride 16 span 2 * 16 + 8 = 40. A stride of 0 spans a single cell.
        const std::uint64_t extent =
            run.stride ? (run.count - 1) * run.stride + std::max(run.cell_bytes, cb) : std::max(run.cell_bytes, cb);
        const auto a = reinterpret_cast<std::uintptr_t>(run.data);
        if (extent <= window_bytes / 2) {
            // Neighbouring runs often fall in the window already read. The test is repeated after
            // a refill because that may leave no window at all.
            if (!(window_ && a >= window_begin_ && a + extent <= window_end_)) refill(run.data, extent);
            if (window_ && a >= window_begin_ && a + extent <= window_end_) {
                // Only the data pointer changes, so the fallback treats the staged bytes as it
                // would the mapped ones.
                RawCells staged = run;
                staged.data = staging_ + (a - window_begin_);
                return fallback_.cells(staged);
            }
        }
    }
    fallback_.cells(run);
}

void DirectRuns::refill(const std::uint8_t* p, std::uint64_t extent) {
    // Cleared first, so an early return cannot leave old bounds over a buffer that has been
    // overwritten.
    window_ = false;
    int fd = -1;
    std::uint64_t offset = 0;
    if (!locate(p, extent, fd, offset)) return;
    const Mapping* m = nullptr;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    // `locate` gives no bounds, and the mapping's end is needed to limit how far the window reads
    // ahead.
    for (const Mapping& x : maps_)
        if (a >= x.begin && a < x.end) m = &x;
    if (!m) return;
    // From the page of the run, as much of the mapping as the window holds.
    // The window grows with each refill, so a short read stays cheap.
    const std::uintptr_t begin = std::max<std::uintptr_t>(a & ~std::uintptr_t{4095}, m->begin);
    // The extra 4096 bytes cover the gap between the page start and the run. For an extent of
    // 10000 and a previous size of 4096, the larger of 8192 and 14096 is taken.
    next_window_ = std::min<std::uint64_t>(std::max<std::uint64_t>(next_window_ * 2, extent + 4096), window_bytes);
    const std::uint64_t len = std::min<std::uint64_t>(next_window_, m->end - begin);
    if (!staging_) staging_ = staging().data();
    // Steps the file offset back as far as the address was rounded down: 0x2123 becomes 0x2000
    // when `a` is 0x123 past `begin`.
    const std::uint64_t got = read_upto(fd, staging_, len, offset - (a - begin));
    // The bytes read must cover the whole run, or the window stays off.
    if (a + extent > begin + got) return;
    window_ = true;
    window_begin_ = begin;
    window_end_ = begin + got;
}

}  // namespace vornakel::py::tables
