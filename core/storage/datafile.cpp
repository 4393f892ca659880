/*
 * Reads files through memory mappings and replaces files on disk. A Buffer maps a file read-only
 * and, when opened by path, remembers the file's identity so that read_at and read_scattered_at
 * can later read it through a descriptor of their own. AtomicFile collects new content in a
 * temporary file beside the target, syncs it and renames it into place; until that rename the
 * target keeps its old content. write_whole_file chooses between that road and overwriting in
 * place. Most failures surface as OsError, or as FileIoError where a path is attached, while the
 * Buffer's positioned reads answer false.
 */
#include "core/storage/datafile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

// Asked of the system once and kept; 4096 stands in if sysconf gives no positive answer.
std::size_t system_page_size() noexcept {
    static const std::size_t size = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
    }();
    return size;
}

namespace {
// madvise wants a page-aligned address, so the start is rounded down and the length grown by the
// same amount. With 4096-byte pages, start 10000 and length 100 become 8192 and 1908. The result
// is ignored, as a refused hint changes no data.
void advise(const std::uint8_t* start, std::size_t len, int advice) noexcept {
    const std::size_t page = system_page_size();
    const auto addr = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = addr & ~(static_cast<std::uintptr_t>(page) - 1);
    ::madvise(reinterpret_cast<void*>(aligned), len + (addr - aligned), advice);
}
}  // namespace

Buffer::Source::~Source() = default;

Buffer::Buffer(Buffer&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), owned_(std::move(o.owned_)), source_(std::move(o.source_)) {
    // The moved-from buffer gives up the mapping; otherwise both destructors would unmap the same
    // range.
    o.map_ = nullptr;
    o.map_len_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        // The old mapping goes first, as its address is lost once map_ is overwritten. The
        // self-assignment test above keeps this from unmapping the range about to be kept.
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

// The first serial is 1. Relaxed order is enough because only the distinctness of the numbers
// matters, not their order against other memory.
std::uint64_t Buffer::next_serial() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Buffer::~Buffer() {
    if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_len_);
}

Buffer Buffer::from_file(int fd) {
    // Takes ownership of `fd` and closes it on every way out, including a throw. A mapping stays
    // valid after its descriptor is closed.
    const FileDescriptor closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno);
    // mmap refuses a length of 0, so an empty file becomes an owned empty vector.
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
    FileDescriptor file = open_file(path, O_RDONLY);
    if (!file) throw FileIoError(path, errno);
    return from_opened(std::move(file), path);
}

Buffer Buffer::from_opened(FileDescriptor file, const std::filesystem::path& path) {
    // Read before release() below empties `file`; the fstat has to precede from_file, which closes
    // the descriptor.
    const int fd = file.get();
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    try {
        Buffer b = from_file(file.release());
        // An empty file has no mapping and so gets no source; read_at answers false for it.
        if (known && b.map_) {
            b.source_ = std::make_unique<Source>();
            b.source_->path = path;
            b.source_->dev = static_cast<std::uint64_t>(st.st_dev);
            b.source_->ino = static_cast<std::uint64_t>(st.st_ino);
        }
        return b;
    } catch (const OsError& e) {
        // from_file knows only a descriptor; the path is added here for the message.
        throw FileIoError(path, e.code());
    }
}

// Copies bytes by a read call instead of through the mapping. Comparing n with map_len_ - offset,
// after offset is known to be in range, avoids an overflow in offset + n. False means the bytes
// were not fully delivered, and `dst` may be partly filled.
bool Buffer::read_at(std::uint64_t offset, std::uint8_t* dst, std::uint64_t n) const noexcept {
    if (!source_ || offset > map_len_ || n > map_len_ - offset) return false;
    Source& s = *source_;
    // The file is reopened once, on first use, and kept only if the path still leads to the same
    // regular file by device and inode. A path since replaced, or one whose last part is a
    // symbolic link, leaves fd empty, and later calls answer false without trying again.
    std::call_once(s.once, [&s] {
        FileDescriptor f = open_file(s.path, O_RDONLY | O_NOFOLLOW);
        struct stat st {};
        if (f && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == s.dev &&
            static_cast<std::uint64_t>(st.st_ino) == s.ino)
            s.fd = std::move(f);
    });
    if (!s.fd) return false;
    return read_fully_at(s.fd.get(), dst, static_cast<std::size_t>(n), offset).complete(static_cast<std::size_t>(n));
}

// Fills `parts` one after another from a single contiguous stretch of the file. The entries
// themselves are changed when a read comes back short, so the caller cannot reuse them as they
// were.
bool Buffer::read_scattered_at(std::uint64_t offset, std::span<struct iovec> parts) const noexcept {
    std::uint64_t total = 0;
    for (const iovec& v : parts) total += v.iov_len;
    if (!source_ || offset > map_len_ || total > map_len_ - offset) return false;
    if (parts.empty()) return true;
    // The descriptor read_at opens (and checks) serves these reads too.
    std::uint8_t probe = 0;
    // A read of no bytes, made for its side effect of opening the descriptor.
    if (!read_at(offset, &probe, 0)) return false;
    const int fd = source_->fd.get();
    std::size_t first = 0;
    while (first < parts.size()) {
        // preadv takes at most IOV_MAX parts per call; the loop goes on with the others.
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
        const ssize_t got = ::preadv(fd, parts.data() + first, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The end of the file came before the requested bytes, so it is shorter now than when it
        // was mapped.
        if (got == 0) return false;
        offset += static_cast<std::uint64_t>(got);
        // A short read leaves the rest of a part and the parts after it.
        auto left = static_cast<std::size_t>(got);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        // For parts of 100 and 50 bytes and a read of 120, the first is passed over and left is
        // 20: the second moves on by 20 and keeps 30 to go.
        if (left > 0) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

// The addresses stay valid; a later access brings the pages back from the file. An owned buffer
// has no mapping and is left alone.
void Buffer::drop_pages() const noexcept {
    if (map_) advise(map_, map_len_, MADV_DONTNEED);
}

// The range is cut to the mapping, so pointers reaching past it do not touch other memory there.
// advise() rounds the start down, so bytes before `lo` on the same page are dropped too and come
// back on the next access.
void Buffer::drop_pages_in(const std::uint8_t* lo, const std::uint8_t* hi) const noexcept {
    if (!map_ || lo == nullptr || hi <= lo) return;
    const auto b = reinterpret_cast<std::uintptr_t>(map_);
    const auto e = b + map_len_;
    const auto l = std::max(reinterpret_cast<std::uintptr_t>(lo), b);
    const auto h = std::min(reinterpret_cast<std::uintptr_t>(hi), e);
    if (l >= h) return;
    advise(reinterpret_cast<const std::uint8_t*>(l), h - l, MADV_DONTNEED);
}

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
    if (path_has_nul(path)) throw OsError(EINVAL);
    const FileDescriptor fd = open_file(path, O_RDONLY);
    if (!fd) throw OsError(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const IoResult r = read_fully(fd.get(), buf, sizeof buf);
        if (r.error) throw OsError(r.error);
        out.insert(out.end(), buf, buf + r.done);
        // A chunk that is not full marks the end of the file. A file of exactly 65536 bytes takes
        // a second pass that adds nothing.
        if (r.done < sizeof buf) break;
    }
    return out;
}

namespace {
// Together with the process id, keeps the temporary names of threads and processes apart.
std::atomic<std::uint64_t> write_atomic_seq{0};

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    const IoResult r = write_fully(fd, bytes.data(), bytes.size());
    if (r.error) throw OsError(r.error);
    // A short count without an error must not pass as success, or a truncated file could be
    // renamed into place.
    if (!r.complete(bytes.size())) throw OsError(EIO);
}
}  // namespace

// Creates the temporary file in the target's own directory, because rename works only within one
// file system. The target itself is not touched here.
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
        // O_EXCL makes an existing name fail with EEXIST instead of being opened; the loop then
        // tries the next number.
        fd_ = open_file(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd_) break;
        if (errno == EEXIST) continue;
        throw OsError(errno);
    }
    // The mode given to open is narrowed by the umask, while fchmod sets the old bits exactly.
    if (had_old && ::fchmod(fd_.get(), old.st_mode & 07777) != 0) {
        // Saved first, as close and unlink may change errno. The cleanup is done by hand because
        // the destructor does not run for an object whose constructor throws.
        const int err = errno;
        fd_.close();
        ::unlink(tmp_.c_str());
        throw OsError(err);
    }
}

// Without a completed commit() the temporary file is removed, which also covers an exception
// between construction and commit.
AtomicFile::~AtomicFile() {
    fd_.close();
    if (!committed_) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) { write_all(fd_.get(), bytes); }

void AtomicFile::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only starts the writing and gives no durability; the fsync in finish() still has to follow.
    // Errors are dropped here, and nothing is started while syncs are deferred.
    if (fd_ && !DeferredSyncs::active()) (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

// The write position does not move, so a later write() goes on where the last one ended, not after
// the zeros.
void AtomicFile::zero_extend(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EFBIG);
    // Blocks are reserved where the file system can (a full disk fails now,
    // not at a later write into the file); they read as zeros unwritten.
    int err = 0;
    // posix_fallocate returns its error number and does not set errno, hence the test on the
    // result.
    while ((err = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(length))) == EINTR) {
    }
    if (err == 0) return;
    if (err != EOPNOTSUPP && err != EINVAL) throw OsError(err);
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
        if (errno != EINTR) throw OsError(errno);
}

// Makes the content durable and closes the file, so writes must come before. finished_ is set only
// after both steps succeed; a repeated call, such as the one from commit(), then does nothing.
void AtomicFile::finish() {
    if (finished_) return;
    if (const int err = fsync_descriptor(fd_.get())) throw OsError(err);
    if (const int err = fd_.close_checked()) throw OsError(err);
    finished_ = true;
}

// The content is synced before the rename, so that a crash cannot leave the target's name on data
// that never reached the disk. If the rename fails, committed_ stays false and the destructor
// removes the temporary file.
void AtomicFile::commit() {
    finish();
    before_write();
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw OsError(errno);
    committed_ = true;
    note_entries_changed(target_.parent_path());
}

void write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

// The in-place road keeps the existing file, with its inode and permissions, but a failure midway
// can leave a mix of old and new bytes. A missing target is created by the atomic road.
void write_whole_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, Replace how) {
    if (how == Replace::Atomic) return write_atomic(target, bytes);
    if (path_has_nul(target)) throw OsError(EINVAL);
    // A target that is a symbolic link is refused with an error instead of being written through.
    FileDescriptor fd = open_file(target, O_WRONLY | O_NOFOLLOW);
    if (!fd) {
        if (errno == ENOENT) return write_atomic(target, bytes);
        throw OsError(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw OsError(errno);
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL);
    write_all_at(fd.get(), bytes.data(), bytes.size(), 0);
    // Cuts off the old tail when the new content is shorter: 100 old bytes overwritten by 60 would
    // otherwise keep the last 40.
    while (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        if (errno != EINTR) throw OsError(errno);
    if (const int err = fsync_descriptor(fd.get())) throw OsError(err);
    if (const int err = fd.close_checked()) throw OsError(err);
}

}  // namespace vornakel
