// Positioned reads and writes of files changed in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/datafile.hpp"

namespace vornakel::grow {

namespace {

std::atomic<std::int64_t> writes_before_fault{-1};
std::mutex observer_mutex;
fault::WriteObserver observer;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(err)));
}

// Offsets travel as off_t: anything past its range cannot be addressed.
off_t to_off(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max || length > max - offset) fail(path, EFBIG);
    return static_cast<off_t>(offset);
}

bool injected_fault() noexcept {
    std::int64_t n = writes_before_fault.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (n == 0) return true;
        if (writes_before_fault.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return false;
    }
    return false;
}

}  // namespace

namespace fault {
void fail_writes_after(std::int64_t n) noexcept { writes_before_fault.store(n < 0 ? -1 : n); }
void observe_writes(WriteObserver o) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(o);
}
}  // namespace fault

namespace {

File open_regular(const std::filesystem::path& path, int flags) {
    if (path_has_nul(path)) fail(path, EINVAL);
    File file = open_file(path, flags);
    if (!file) fail(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(path, errno);
    if (!S_ISREG(st.st_mode)) fail(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return file;
}

}  // namespace

File open_rw(const std::filesystem::path& path) { return open_regular(path, O_RDWR); }

File open_read(const std::filesystem::path& path) { return open_regular(path, O_RDONLY); }

void write_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
              std::span<const std::uint8_t> bytes) {
    to_off(path, offset, bytes.size());
    {
        std::lock_guard lock(observer_mutex);
        if (observer) observer(path, offset, bytes);
    }
    if (injected_fault()) fail(path, EIO);
    const IoResult r = write_fully_at(file.fd(), bytes.data(), bytes.size(), offset);
    if (r.error) fail(path, r.error);
    if (!r.complete(bytes.size())) fail(path, ENOSPC);
}

std::vector<std::uint8_t> read_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                                  std::size_t length) {
    to_off(path, offset, length);
    // The length is the caller's (a bucket size, a header), never a count
    // read from the file, but a file shorter than it must not make us hold
    // the memory: check the length first.
    if (file_length(file, path) < offset + length)
        throw GrowError(fmt::format("{}: unexpected end of file at offset {}", path.string(), offset));
    std::vector<std::uint8_t> out(length);
    const IoResult r = read_fully_at(file.fd(), out.data(), length, offset);
    if (r.error) fail(path, r.error);
    if (r.done < length)
        throw GrowError(
            fmt::format("{}: unexpected end of file at offset {}", path.string(), offset + r.done));
    return out;
}

std::uint64_t file_length(const File& file, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) fail(path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void reserve(const File& file, const std::filesystem::path& path, std::uint64_t length) {
    const std::uint64_t now = file_length(file, path);
    if (length <= now) return;
    to_off(path, 0, length);
    int rc;
    do {
        rc = ::posix_fallocate(file.fd(), static_cast<off_t>(now), static_cast<off_t>(length - now));
    } while (rc == EINTR);
    if (rc == 0) return;
    // File systems that cannot allocate ahead still take a longer length.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        set_length(file, path, length);
        return;
    }
    fail(path, rc);
}

void set_length(const File& file, const std::filesystem::path& path, std::uint64_t length) {
    to_off(path, 0, length);
    while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) fail(path, errno);
    }
}

}  // namespace vornakel::grow
