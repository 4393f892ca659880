/*
 * Wraps the POSIX calls for opening files, transferring whole buffers and syncing, and keeps track
 * of directories whose entries changed. The buffer reads and writes share one loop that resumes
 * after short transfers and interrupted calls. Each fsync or fdatasync goes through
 * fsync_descriptor or fdatasync_descriptor, which do nothing on a thread while its syncs are
 * deferred. EarlySync runs an fsync on a detached thread and passes the result back under a mutex.
 * note_entries_changed records a directory by device and inode, and sync_directory takes the note
 * away again.
 */
#include "core/storage/file.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/fork_renew.hpp"
#include "core/base/text.hpp"

namespace vornakel {

OsError::OsError(int err) : Error(os_error_text(err)), code_(err) {}

FileIoError::FileIoError(std::filesystem::path path, int err)
    : KindError(FileIoErrorKind::Io, fmt::format("{}: {}", path.string(), os_error_text(err))),
      path_(std::move(path)),
      code_(err) {}

// System calls stop at the first NUL, so a path "a\0b" would otherwise act on the file "a".
bool path_has_nul(const std::filesystem::path& p) noexcept {
    return p.native().find('\0') != std::string::npos;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void FileDescriptor::close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The number is given up before the result is known: after EINTR Linux has already released it,
// and a second close could hit a descriptor that another thread has just opened. EINTR therefore
// counts as success.
int FileDescriptor::close_checked() noexcept {
    if (fd_ < 0) return 0;
    if (::close(std::exchange(fd_, -1)) == 0 || errno == EINTR) return 0;
    return errno;
}

FileDescriptor open_file(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
    if (path_has_nul(path)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

bool descriptor_is(int fd, std::uint64_t dev, std::uint64_t ino) noexcept {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
           static_cast<std::uint64_t>(st.st_ino) == ino;
}

FileDescriptor open_file_at(int dir_fd, const char* name, int flags, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

namespace {

constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// One loop for the four transfers: `step(at, want)` moves up to `want`
// bytes starting `at` bytes in and answers what read/write answer.
template <class Step>
IoResult transfer(std::size_t n, Step&& step) noexcept {
    // A step that moves 0 bytes ends the loop without an error, so a read that meets the end of
    // the file returns error 0 with `done` below n; callers have to check both.
    IoResult r;
    while (r.done < n) {
        const ssize_t got = step(r.done, n - r.done);
        if (got < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (got == 0) break;
        r.done += static_cast<std::size_t>(got);
    }
    return r;
}

// Subtracting rather than adding keeps the test from overflowing: at offset max_offset - 10, n =
// 10 passes and n = 11 is refused.
bool addressable(std::uint64_t offset, std::size_t n) noexcept {
    return offset <= max_offset && n <= max_offset - offset;
}

}  // namespace

IoResult read_fully_at(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept {
    if (!addressable(offset, n)) return {0, EINVAL};
    auto* p = static_cast<char*>(buf);
    return transfer(n, [&](std::size_t at, std::size_t want) {
        return ::pread(fd, p + at, want, static_cast<off_t>(offset + at));
    });
}

namespace {
std::atomic<BeforeWrite> before_write_hook{nullptr};
}  // namespace

void set_before_write(BeforeWrite hook) noexcept { before_write_hook.store(hook); }

// Called once per write function call, not per retry, and before the range check, so the hook also
// runs for a write that is then refused.
void before_write() noexcept {
    if (const BeforeWrite hook = before_write_hook.load(std::memory_order_relaxed)) hook();
}

IoResult write_fully_at(int fd, const void* buf, std::size_t n, std::uint64_t offset) noexcept {
    before_write();
    if (!addressable(offset, n)) return {0, EFBIG};
    const auto* p = static_cast<const char*>(buf);
    return transfer(n, [&](std::size_t at, std::size_t want) {
        return ::pwrite(fd, p + at, want, static_cast<off_t>(offset + at));
    });
}

IoResult read_fully(int fd, void* buf, std::size_t n) noexcept {
    auto* p = static_cast<char*>(buf);
    return transfer(n, [&](std::size_t at, std::size_t want) { return ::read(fd, p + at, want); });
}

IoResult write_fully(int fd, const void* buf, std::size_t n) noexcept {
    before_write();
    const auto* p = static_cast<const char*>(buf);
    return transfer(n, [&](std::size_t at, std::size_t want) { return ::write(fd, p + at, want); });
}

// A write that stops short without an errno becomes EIO, so a normal return means that all n bytes
// were accepted.
void write_all_at(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
    const IoResult r = write_fully_at(fd, buf, n, offset);
    if (r.error) throw OsError(r.error);
    if (!r.complete(n)) throw OsError(EIO);
}

// Consumes `parts`: after a short write the finished entries are skipped and the one cut in the
// middle is moved forward. With parts of 4 and 10 bytes and 6 bytes written, `left` goes from 6 to
// 2 and the second entry keeps its last 8 bytes. After a throw the entries may be partly adjusted.
void write_vector_at(int fd, std::vector<iovec>& parts, std::uint64_t offset) {
    before_write();
    std::size_t first = 0;
    while (first < parts.size()) {
        const ssize_t put = ::pwritev(fd, parts.data() + first, static_cast<int>(parts.size() - first),
                                      static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw OsError(errno);
        if (put == 0) throw OsError(EIO);
        offset += static_cast<std::uint64_t>(put);
        auto left = static_cast<std::size_t>(put);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    parts.clear();
}

namespace {
thread_local bool syncs_deferred = false;
}  // namespace

// Saving the outer state lets these objects nest: the end of an inner one leaves syncs deferred
// until the outermost goes. They have to end in reverse order, on the thread that made them.
DeferredSyncs::DeferredSyncs() noexcept : outer_(syncs_deferred) { syncs_deferred = true; }

DeferredSyncs::~DeferredSyncs() { syncs_deferred = outer_; }

bool DeferredSyncs::active() noexcept { return syncs_deferred; }

int fsync_descriptor(int fd) noexcept {
    if (syncs_deferred) return 0;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int fdatasync_descriptor(int fd) noexcept {
    if (syncs_deferred) return 0;
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

namespace {

void sync_path(const std::filesystem::path& path, int flags, bool data_only = false) {
    if (path_has_nul(path)) throw FileIoError(path, EINVAL);
    const FileDescriptor fd = open_file(path, flags);
    if (!fd) throw FileIoError(path, errno);
    if (const int err = data_only ? fdatasync_descriptor(fd.get()) : fsync_descriptor(fd.get()))
        throw FileIoError(path, err);
}

}  // namespace

struct EarlySync::State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int error = 0;
};

EarlySync::EarlySync(std::filesystem::path path, std::shared_ptr<State> state) noexcept
    : path_(std::move(path)), state_(std::move(state)), owner_(::getpid()) {}

std::unique_ptr<EarlySync> EarlySync::start(const std::filesystem::path& path) noexcept {
    // The flag is per thread and would read false on the new thread, so it has to be tested here,
    // on the caller's.
    if (syncs_deferred) return nullptr;
    try {
        FileDescriptor fd = open_file(path, O_RDONLY);
        if (!fd) return nullptr;
        auto state = std::make_shared<State>();
        std::unique_ptr<EarlySync> sync(new EarlySync(path, state));
        // The thread owns the descriptor and shares only the state: it may
        // outlive everything else of the caller's.
        std::thread([state, fd = std::move(fd)]() mutable noexcept {
            const int err = fsync_descriptor(fd.get());
            fd.close();
            {
                // `done` and `error` are set together under the lock, so a waiter that sees `done`
                // also sees the final error.
                std::lock_guard lock(state->mutex);
                state->done = true;
                state->error = err;
            }
            state->finished.notify_all();
        }).detach();
        return sync;
    } catch (...) {
        return nullptr;
    }
}

// Blocks until the thread has finished, and drops an error that wait has not fetched. In a forked
// child that thread does not exist, and waiting could last forever.
EarlySync::~EarlySync() {
    if (owner_ != ::getpid()) return;
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [this] { return state_->done; });
}

// True says only that nothing is left to wait for; a failed fsync shows up in wait.
bool EarlySync::done() const noexcept {
    if (owner_ != ::getpid()) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void EarlySync::wait() {
    // A forked child has no thread to wait for; its own flush fsyncs the
    // file.
    if (owner_ != ::getpid()) return;
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [this] { return state_->done; });
    // Taking the error out makes it throw once; a later wait returns normally.
    if (state_->error) throw FileIoError(path_, std::exchange(state_->error, 0));
}

namespace {

// Directories of this process with entries made since their last fsync,
// by device and inode (the same directory under any name).
struct ChangedDirectories {
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> ids;
    bool unknown = false;  // a directory could not be identified: all count as changed
};

ChangedDirectories& changed_directories() {
    static ChangedDirectories* d = [] {
        auto* made = new ChangedDirectories;  // lives as long as the process
        // A mutex that another thread holds at the moment of a fork would otherwise stay locked in
        // the child, where no thread is left to unlock it.
        renew_in_forked_child(made->mutex);
        return made;
    }();
    return *d;
}

// An empty path stands for the current directory, as the parent path of a bare file name is empty.
// stat follows links, so a link and its target give the same pair.
std::optional<std::pair<dev_t, ino_t>> directory_id(const std::filesystem::path& dir) noexcept {
    struct stat st {};
    const char* name = dir.empty() ? "." : dir.c_str();
    if (path_has_nul(dir) || ::stat(name, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

void sync_file(const std::filesystem::path& path) { sync_path(path, O_RDONLY); }

void sync_file_data(const std::filesystem::path& path) { sync_path(path, O_RDONLY, true); }

void sync_directory(const std::filesystem::path& dir) {
    // The note goes before the fsync: an entry made while it runs is noted
    // again and waits for the next one.
    const auto id = directory_id(dir);
    ChangedDirectories& d = changed_directories();
    bool was_noted = false;
    if (id) {
        std::lock_guard lock(d.mutex);
        was_noted = d.ids.erase(*id) != 0;
    }
    try {
        sync_path(dir, O_RDONLY | O_DIRECTORY);
    } catch (...) {
        // After a failed sync the new entries may not be on the device, so the note goes back; a
        // directory that was not noted before stays unnoted.
        if (was_noted) {
            std::lock_guard lock(d.mutex);
            d.ids.insert(*id);
        }
        throw;
    }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
    FileIdentity id;
    // Major and minor take separate halves: device 8:1 becomes 0x800000001. This is not the st_dev
    // encoding that descriptor_is compares, so the two values must not be mixed.
    id.dev = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    id.ino = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) id.birth.emplace(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    return id;
}

// When the directory cannot be identified or the insert runs out of memory, `unknown` is set so
// that the change is not lost. Nothing here clears that flag, so entries_changed then returns true
// for every directory.
void note_entries_changed(const std::filesystem::path& dir) noexcept {
    ChangedDirectories& d = changed_directories();
    const auto id = directory_id(dir);
    std::lock_guard lock(d.mutex);
    try {
        if (id) d.ids.insert(*id);
        else d.unknown = true;
    } catch (...) {
        d.unknown = true;
    }
}

bool entries_changed(const std::filesystem::path& dir) noexcept {
    ChangedDirectories& d = changed_directories();
    const auto id = directory_id(dir);
    std::lock_guard lock(d.mutex);
    return d.unknown || !id || d.ids.count(*id) != 0;
}

}  // namespace vornakel
