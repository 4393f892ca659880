#include "core/storage/datafile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

OsError::OsError(int err) : Error(os_error_text(err)), code_(err) {}

FileIoError::FileIoError(std::filesystem::path path, int err)
    : KindError(FileIoErrorKind::Io, fmt::format("{}: {}", path.string(), os_error_text(err))),
      path_(std::move(path)),
      code_(err) {}

std::size_t system_page_size() noexcept {
    static const std::size_t size = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
    }();
    return size;
}

namespace {
void advise(const std::uint8_t* start, std::size_t len, int advice) noexcept {
    const std::size_t page = system_page_size();
    const auto addr = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = addr & ~(static_cast<std::uintptr_t>(page) - 1);
    ::madvise(reinterpret_cast<void*>(aligned), len + (addr - aligned), advice);
}
}  // namespace

Buffer::Source::~Source() {
    if (fd >= 0) ::close(fd);
}

Buffer::Buffer(Buffer&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), owned_(std::move(o.owned_)), source_(std::move(o.source_)) {
    o.map_ = nullptr;
    o.map_len_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_len_);
        map_ = o.map_;
        map_len_ = o.map_len_;
        owned_ = std::move(o.owned_);
        source_ = std::move(o.source_);
        o.map_ = nullptr;
        o.map_len_ = 0;
    }
    return *this;
}

Buffer::~Buffer() {
    if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_len_);
}

Buffer Buffer::from_file(int fd) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno);
    if (st.st_size == 0) return Buffer(std::vector<std::uint8_t>{});
    const auto len = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw OsError(errno);
    Buffer b;
    b.map_ = static_cast<const std::uint8_t*>(p);
    b.map_len_ = len;
    advise(b.map_, len, MADV_SEQUENTIAL);
    return b;
}

Buffer Buffer::open(const std::filesystem::path& path) {
    if (path_has_nul(path)) throw FileIoError(path, EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileIoError(path, errno);
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    try {
        Buffer b = from_file(fd);
        if (known && b.map_) {
            b.source_ = std::make_unique<Source>();
            b.source_->path = path;
            b.source_->dev = static_cast<std::uint64_t>(st.st_dev);
            b.source_->ino = static_cast<std::uint64_t>(st.st_ino);
        }
        return b;
    } catch (const OsError& e) {
        throw FileIoError(path, e.code());
    }
}

bool Buffer::read_at(std::uint64_t offset, std::uint8_t* dst, std::uint64_t n) const noexcept {
    if (!source_ || offset > map_len_ || n > map_len_ - offset) return false;
    Source& s = *source_;
    std::call_once(s.once, [&s] {
        const int f = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == s.dev &&
            static_cast<std::uint64_t>(st.st_ino) == s.ino)
            s.fd = f;
        else if (f >= 0)
            ::close(f);
    });
    if (s.fd < 0) return false;
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(s.fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

void Buffer::drop_pages() const noexcept {
    if (map_) advise(map_, map_len_, MADV_DONTNEED);
}

void Buffer::drop_pages_in(const std::uint8_t* lo, const std::uint8_t* hi) const noexcept {
    if (!map_ || lo == nullptr || hi <= lo) return;
    const auto b = reinterpret_cast<std::uintptr_t>(map_);
    const auto e = b + map_len_;
    const auto l = std::max(reinterpret_cast<std::uintptr_t>(lo), b);
    const auto h = std::min(reinterpret_cast<std::uintptr_t>(hi), e);
    if (l >= h) return;
    advise(reinterpret_cast<const std::uint8_t*>(l), h - l, MADV_DONTNEED);
}

bool path_has_nul(const std::filesystem::path& p) noexcept {
    return p.native().find('\0') != std::string::npos;
}

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
    if (path_has_nul(path)) throw OsError(EINVAL);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OsError(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

namespace {
std::atomic<std::uint64_t> write_atomic_seq{0};

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno);
        }
        if (n == 0) throw OsError(EIO);
        done += static_cast<std::size_t>(n);
    }
}

void fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw OsError(errno);
    }
}

void sync_path(const std::filesystem::path& path, int flags) {
    if (path_has_nul(path)) throw FileIoError(path, EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileIoError(path, errno);
    try {
        fsync_fd(fd);
    } catch (const OsError& e) {
        ::close(fd);
        throw FileIoError(path, e.code());
    }
    ::close(fd);
}
}  // namespace

void sync_file(const std::filesystem::path& path) { sync_path(path, O_RDONLY); }

void sync_directory(const std::filesystem::path& dir) { sync_path(dir, O_RDONLY | O_DIRECTORY); }

AtomicFile::AtomicFile(const std::filesystem::path& target) : target_(target) {
    if (path_has_nul(target)) throw OsError(EINVAL);
    const auto fname = target.filename();
    std::string name = fname.empty() || fname == "." || fname == ".." ? std::string("file")
                                                                      : lossy_utf8(fname.native());
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    // Keep the permission bits of the file being replaced.
    struct stat old {};
    const bool had_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    for (;;) {
        const auto seq = write_atomic_seq.fetch_add(1, std::memory_order_relaxed);
        tmp_ = dir / fmt::format(".{}.vornakel-tmp-{}-{}", name, ::getpid(), seq);
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno == EINTR || errno == EEXIST) continue;
        throw OsError(errno);
    }
    if (had_old && ::fchmod(fd_, old.st_mode & 07777) != 0) {
        const int err = errno;
        ::close(std::exchange(fd_, -1));
        ::unlink(tmp_.c_str());
        throw OsError(err);
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) { write_all(fd_, bytes); }

void AtomicFile::commit() {
    fsync_fd(fd_);
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) throw OsError(errno);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw OsError(errno);
    committed_ = true;
}

void write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

}  // namespace vornakel
