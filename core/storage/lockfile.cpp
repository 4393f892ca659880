#include "core/storage/lockfile.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"

namespace vornakel {

namespace {

using namespace lock_layout;

constexpr std::array<std::pair<LockMode, std::string_view>, 8> mode_words{{
    {LockMode::Permanent, "permanent"},
    {LockMode::PermanentWait, "permanentwait"},
    {LockMode::Auto, "auto"},
    {LockMode::User, "user"},
    {LockMode::AutoNoRead, "autonoread"},
    {LockMode::UserNoRead, "usernoread"},
    {LockMode::NoLock, "nolock"},
    {LockMode::Default, "default"},
}};

std::atomic<bool> enolck_noted{false};

short fcntl_type(LockType type) {
    switch (type) {
        case LockType::Read: return F_RDLCK;
        case LockType::Write: return F_WRLCK;
        case LockType::Unlock: break;
    }
    return F_UNLCK;
}

struct flock range_lock(LockType type, std::int64_t start, std::int64_t length) {
    struct flock fl {};
    fl.l_type = fcntl_type(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    return fl;
}

// Reads up to n bytes at off; returns the count read (short only at end of
// file) or -1 with errno set.
ssize_t read_at(int fd, void* buf, std::size_t n, off_t off) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Writes all n bytes at off; throws OsError.
void write_at(int fd, const void* buf, std::size_t n, off_t off) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r =
            ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno);
        }
        if (r == 0) throw OsError(EIO);
        done += static_cast<std::size_t>(r);
    }
}

void fsync_quietly(int fd) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
}

void sleep_one_second() {
    struct timespec left {1, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// Opens table.lock without following a symbolic link and without blocking on
// a special file; anything but a regular file is refused. Returns the
// descriptor or -1 with errno set.
int open_lock_file(const std::filesystem::path& path, int flags, struct stat* st) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int err = 0;
    if (::fstat(fd, st) != 0) err = errno;
    else if (!S_ISREG(st->st_mode)) err = EINVAL;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

}  // namespace

// ---------------------------------------------------------------------------

std::optional<LockMode> parse_lock_mode(std::string_view word) {
    for (const auto& [mode, w] : mode_words)
        if (w == word) return mode;
    return std::nullopt;
}

std::string_view lock_mode_word(LockMode mode) {
    for (const auto& [m, w] : mode_words)
        if (m == mode) return w;
    return "default";
}

void enolck_note() {
    if (enolck_noted.exchange(true)) return;
    static constexpr std::string_view text = "LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

bool FileLocker::try_flock(LockType type) const {
    struct flock fl = range_lock(type, start_, length_);
    for (;;) {
        if (::fcntl(fd_, F_SETLK, &fl) == 0) return true;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EACCES) return false;
        if (err == ENOLCK) {
            enolck_note();
            return true;
        }
        throw OsError(err);
    }
}

void FileLocker::wait_flock(LockType type) const {
    struct flock fl = range_lock(type, start_, length_);
    for (;;) {
        if (::fcntl(fd_, F_SETLKW, &fl) == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENOLCK) {
            enolck_note();
            return;
        }
        throw OsError(err);
    }
}

// ---------------------------------------------------------------------------
// Sync record

TableSyncData next_sync_record(const std::optional<TableSyncData>& now, const SyncChange& change) {
    TableSyncData out;
    out.row_count = change.rows;
    out.column_count = change.columns;
    if (!now) {
        out.dm_change_counters.assign(change.data_managers, 1);
        out.modify_counter = 1;
        out.table_change_counter = 1;
        return out;
    }
    out.modify_counter = now->modify_counter + 1;
    out.table_change_counter = now->table_change_counter + (change.table_changed ? 1 : 0);
    // A data manager new to the record has never been seen by a reader.
    out.dm_change_counters = now->dm_change_counters;
    out.dm_change_counters.resize(change.data_managers, 0);
    for (const std::size_t i : change.changed)
        if (i < out.dm_change_counters.size()) ++out.dm_change_counters[i];
    return out;
}

std::vector<std::uint8_t> encode_sync_record(const TableSyncData& data) {
    const bool wide = data.row_count > UINT32_MAX;
    Writer w(false);
    w.put_magic();
    w.put_object_start("sync", wide ? 2 : 1);
    if (wide) w.put_u64(data.row_count);
    else w.put_u32(static_cast<std::uint32_t>(data.row_count));
    w.put_i32(data.column_count);
    w.put_u32(data.modify_counter);
    if (data.column_count >= 0) {
        w.put_u32(data.table_change_counter);
        w.put_object_start("Block", 1);
        w.put_u32(static_cast<std::uint32_t>(data.dm_change_counters.size()));
        for (auto c : data.dm_change_counters) w.put_u32(c);
        w.put_object_end();
    }
    w.put_object_end();
    return w.take();
}

TableSyncData parse_sync_record(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    TableSyncData out;
    ObjectHeader head;
    try {
        head = r.read_object(true, "sync");
    } catch (const AipsIoError& e) {
        throw LockFileError(fmt::format("table.lock sync record: {}", e.message()));
    }
    if (head.version != 1 && head.version != 2)
        throw LockFileError(fmt::format("unsupported table.lock sync version {}", head.version));
    try {
        out.row_count = head.version == 1 ? r.read_u32() : r.read_u64();
        out.column_count = r.read_i32();
        out.modify_counter = r.read_u32();
        if (out.column_count >= 0) {
            out.table_change_counter = r.read_u32();
            ObjectHeader block;
            try {
                block = r.read_object(false, "Block");
            } catch (const AipsIoError& e) {
                throw LockFileError(fmt::format("table.lock sync Block: {}", e.message()));
            }
            if (block.version != 1)
                throw LockFileError(fmt::format("unsupported table.lock Block version {}", block.version));
            const std::uint32_t n = r.read_u32();
            if (static_cast<std::uint64_t>(n) * 4 > r.remaining())
                throw AipsIoError::truncated(static_cast<std::uint64_t>(n) * 4, r.pos(), r.len());
            out.dm_change_counters.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) out.dm_change_counters.push_back(r.read_u32());
        }
    } catch (const AipsIoError& e) {
        throw LockFileError(e.message());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Registry

struct LockRegistry {
    using Guard = std::unique_lock<std::recursive_mutex>;
    struct Entry {
        std::weak_ptr<LockFile> weak;
        LockFile* raw = nullptr;
    };

    // Recursive, so that a LockFile whose last reference goes while this
    // thread holds the registry can still be closed under it.
    std::recursive_mutex mutex;
    // Signalled when a LockFile has been closed and its entry erased.
    std::condition_variable_any closed;
    std::map<FileId, Entry> files;
    std::map<std::filesystem::path, Entry> absent;  // no_lock objects by directory

    static LockRegistry& get() {
        static LockRegistry* r = new LockRegistry;  // lives for the process
        return *r;
    }

    // The deleter of every LockFile: its descriptors are closed under the
    // registry mutex, so no new LockFile of the same file can take locks
    // between the moment this one expires and its close.
    static void destroy(LockFile* p) {
        auto& reg = get();
        {
            std::lock_guard guard(reg.mutex);
            if (p->no_lock_) {
                auto it = reg.absent.find(p->key_);
                if (it != reg.absent.end() && it->second.raw == p) reg.absent.erase(it);
            } else {
                auto it = reg.files.find(FileId{p->dev_, p->ino_});
                if (it != reg.files.end() && it->second.raw == p) reg.files.erase(it);
            }
            if (p->fd_ >= 0) ::close(p->fd_);
            for (int fd : p->spare_fds_) ::close(fd);
            p->fd_ = -1;
            p->spare_fds_.clear();
        }
        reg.closed.notify_all();
        delete p;
    }

    static std::shared_ptr<LockFile> make() { return std::shared_ptr<LockFile>(new LockFile, &destroy); }

    // Runs `write(fd)` on a writable descriptor of dir/table.lock, then
    // fsyncs, all under the registry mutex. The descriptor is that of a live
    // writable LockFile of the file when there is one; else a new one, handed
    // to a LockFile of the file as a spare when one is live (closing it would
    // drop that LockFile's record locks) and closed otherwise. Throws OsError.
    template <class Write>
    static void write_lock_file(const std::filesystem::path& dir, Write&& write);

    // A live entry for the file, or nullptr. Waits while an expired entry of
    // the file is still being closed. `keep` receives every strong reference
    // made here, so that none is dropped while the mutex is held.
    std::shared_ptr<LockFile> live(Guard& guard, const FileId& id) {
        for (;;) {
            auto it = files.find(id);
            if (it == files.end()) return nullptr;
            if (auto sp = it->second.weak.lock()) return sp;
            closed.wait(guard);
        }
    }

    // Hand a descriptor of a registered file to its LockFile (closing it
    // would drop the locks held through the other descriptor), else close it.
    void dispose(int fd, const FileId& id, Guard& guard,
                 std::vector<std::shared_ptr<LockFile>>& keep) {
        auto sp = live(guard, id);
        if (sp) {
            sp->spare_fds_.push_back(fd);
            keep.push_back(std::move(sp));
        } else {
            ::close(fd);
        }
    }

    std::shared_ptr<LockFile> attach(const std::filesystem::path& dir, std::uint32_t interval, LockMode mode,
                                     bool writing, std::vector<std::shared_ptr<LockFile>>& keep);
    std::shared_ptr<LockFile> attach_absent(const std::filesystem::path& dir, const std::filesystem::path& path,
                                            std::uint32_t interval, std::vector<std::shared_ptr<LockFile>>& keep);
    std::shared_ptr<LockFile> reuse(const std::shared_ptr<LockFile>& lf, int new_fd, bool new_fd_rw, bool writing,
                                    std::int64_t use_length, Guard& guard,
                                    std::vector<std::shared_ptr<LockFile>>& keep);
};

namespace {

std::filesystem::path dir_key(const std::filesystem::path& dir) {
    std::error_code ec;
    auto key = std::filesystem::canonical(dir, ec);
    return ec ? dir : key;
}

// The write probe: true when the file can be locked for writing. A refusal
// only means that another process holds the probe byte just now.
bool probe_writable(int fd, int& err) {
    const FileLocker probe(fd, probe_start, probe_length);
    try {
        if (!probe.try_flock(LockType::Write)) return true;
        probe.try_flock(LockType::Unlock);
        return true;
    } catch (const OsError& e) {
        err = e.code();
        return false;
    }
}

void zero_fill_if_short(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno);
    if (st.st_size >= sync_length_offset) return;
    const std::array<std::uint8_t, sync_length_offset> zeros{};
    write_at(fd, zeros.data(), zeros.size(), 0);
    fsync_quietly(fd);
}

}  // namespace

std::shared_ptr<LockFile> LockRegistry::attach_absent(const std::filesystem::path& dir,
                                                      const std::filesystem::path& path, std::uint32_t interval,
                                                      std::vector<std::shared_ptr<LockFile>>& keep) {
    auto key = dir_key(dir);
    auto it = absent.find(key);
    if (it != absent.end()) {
        if (auto sp = it->second.weak.lock()) {
            keep.push_back(sp);
            if (sp->is_current()) return sp;
        }
    }
    auto lf = make();
    lf->path_ = path;
    lf->key_ = key;
    lf->no_lock_ = true;
    lf->read_only_ = true;
    lf->owner_pid_ = ::getpid();
    lf->interval_ = interval;
    absent[key] = Entry{lf, lf.get()};
    return lf;
}

// The registry mutex guards the descriptors, the read_only flag and the use
// locker of every LockFile: they change only with both mutexes held, so the
// common path here never waits for a LockFile's mutex (which an acquire may
// hold for as long as it waits for another process).
std::shared_ptr<LockFile> LockRegistry::reuse(const std::shared_ptr<LockFile>& lf, int new_fd, bool new_fd_rw,
                                              bool writing, std::int64_t use_length, Guard& guard,
                                              std::vector<std::shared_ptr<LockFile>>& keep) {
    const FileId id{lf->dev_, lf->ino_};
    // Descriptors of the file are never closed while the object lives (that
    // would drop this process's locks on it): extra ones join the spares.
    if (writing && lf->read_only_) {
        // A writer needs a descriptor that can take write locks; it becomes
        // the main descriptor.
        const int ro_errno = lf->read_only_errno_ ? lf->read_only_errno_ : EBADF;
        int fd = -1;
        if (new_fd >= 0 && new_fd_rw) {
            fd = new_fd;
        } else {
            if (new_fd >= 0) lf->spare_fds_.push_back(new_fd);
            if (lf->spare_fds_.size() >= 8) throw OsError(ro_errno);
            struct stat st {};
            fd = open_lock_file(lf->path_, O_RDWR, &st);
            if (fd < 0) throw OsError(errno);
            if (FileId{st.st_dev, st.st_ino} != id) {
                // The name moved to another file meanwhile: not ours to use.
                dispose(fd, FileId{st.st_dev, st.st_ino}, guard, keep);
                throw OsError(ro_errno);
            }
        }
        new_fd = -1;
        int err = 0;
        if (!probe_writable(fd, err)) {
            lf->spare_fds_.push_back(fd);
            throw OsError(err);
        }
        std::lock_guard lg(lf->mutex_);
        lf->spare_fds_.push_back(lf->fd_);
        lf->set_fd(fd);
        lf->read_only_ = false;
        lf->read_only_errno_ = 0;
    }
    if (new_fd >= 0) lf->spare_fds_.push_back(new_fd);
    if (writing) zero_fill_if_short(lf->fd_);
    if (use_length > lf->use_locker_.length()) {
        std::lock_guard lg(lf->mutex_);
        if (lf->owner_pid_ == ::getpid()) {
            lf->use_locker_ = FileLocker(lf->fd_, use_start, use_length);
            try {
                lf->use_locker_.try_flock(LockType::Read);
            } catch (const OsError&) {
            }
        }
    }
    return lf;
}

std::shared_ptr<LockFile> LockRegistry::attach(const std::filesystem::path& dir, std::uint32_t interval,
                                               LockMode mode, bool writing,
                                               std::vector<std::shared_ptr<LockFile>>& keep) {
    const auto path = dir / "table.lock";
    const std::int64_t use_length =
        mode == LockMode::Permanent || mode == LockMode::PermanentWait ? use_length_permanent : use_length_other;
    Guard guard(mutex);

    // A live object for the file that the name designates now: no new
    // descriptor is opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto lf = live(guard, FileId{st.st_dev, st.st_ino})) {
            keep.push_back(lf);
            return reuse(lf, -1, false, writing, use_length, guard, keep);
        }
    }

    int ro_errno = 0;
    int fd = open_lock_file(path, writing ? O_RDWR | O_CREAT : O_RDWR, &st);
    if (fd < 0) {
        const int err = errno;
        if (writing) throw OsError(err);
        if (err == ENOENT) return attach_absent(dir, path, interval, keep);
        if (err != EACCES && err != EPERM && err != EROFS) throw OsError(err);
        fd = open_lock_file(path, O_RDONLY, &st);
        if (fd < 0) throw OsError(errno);
        ro_errno = err;
    }
    const FileId id{st.st_dev, st.st_ino};
    if (auto lf = live(guard, id)) {
        keep.push_back(lf);
        return reuse(lf, fd, ro_errno == 0, writing, use_length, guard, keep);
    }

    // A new object. Until it is registered no lock of this process exists on
    // the file, so closing the descriptor on failure is harmless.
    int probe_err = 0;
    bool writable = false;
    FileLocker use(fd, use_start, use_length);
    std::shared_ptr<LockFile> lf;
    try {
        writable = ro_errno == 0 && probe_writable(fd, probe_err);
        if (!writable && writing) throw OsError(probe_err ? probe_err : ro_errno);
        try {
            use.try_flock(LockType::Read);
        } catch (const OsError&) {
        }
        if (writing) zero_fill_if_short(fd);
        lf = make();
    } catch (...) {
        ::close(fd);
        throw;
    }
    keep.push_back(lf);
    lf->path_ = path;
    lf->dev_ = id.dev;
    lf->ino_ = id.ino;
    lf->set_fd(fd);
    lf->use_locker_ = use;
    lf->read_only_ = !writable;
    lf->read_only_errno_ = writable ? 0 : (ro_errno ? ro_errno : probe_err);
    lf->owner_pid_ = ::getpid();
    lf->interval_ = interval;
    files[id] = Entry{lf, lf.get()};
    return lf;
}

std::shared_ptr<LockFile> attach(const std::filesystem::path& dir, std::uint32_t interval, LockMode mode,
                                 bool writing) {
    if (mode == LockMode::NoLock) return nullptr;
    if (path_has_nul(dir)) throw OsError(EINVAL);
    std::vector<std::shared_ptr<LockFile>> keep;  // dropped after the registry mutex
    keep.reserve(8);
    return LockRegistry::get().attach(dir, interval, mode, writing, keep);
}

std::shared_ptr<LockFile> lookup(const std::filesystem::path& dir) {
    if (path_has_nul(dir)) return nullptr;
    auto& reg = LockRegistry::get();
    const auto path = dir / "table.lock";
    std::shared_ptr<LockFile> result;
    std::vector<std::shared_ptr<LockFile>> keep;
    LockRegistry::Guard guard(reg.mutex);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) result = reg.live(guard, FileId{st.st_dev, st.st_ino});
        return result;
    }
    auto it = reg.absent.find(dir_key(dir));
    if (it != reg.absent.end()) {
        if (auto sp = it->second.weak.lock()) {
            if (sp->is_current()) result = sp;
            else keep.push_back(std::move(sp));
        }
    }
    guard.unlock();
    return result;
}

std::optional<std::vector<std::uint8_t>> read_lock_file_bytes(const std::filesystem::path& dir) {
    if (path_has_nul(dir)) return std::nullopt;
    auto& reg = LockRegistry::get();
    const auto path = dir / "table.lock";
    std::vector<std::shared_ptr<LockFile>> keep;
    LockRegistry::Guard guard(reg.mutex);
    struct stat st {};
    int fd = -1;
    bool own = false;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto lf = reg.live(guard, FileId{st.st_dev, st.st_ino})) {
            fd = lf->fd_;  // changed only under the registry mutex
            keep.push_back(std::move(lf));
        }
    }
    if (fd < 0) {
        fd = open_lock_file(path, O_RDONLY, &st);
        if (fd < 0) return std::nullopt;
        own = true;
        if (auto lf = reg.live(guard, FileId{st.st_dev, st.st_ino})) {
            // Became one of ours between the two looks: keep the descriptor.
            lf->spare_fds_.push_back(fd);
            own = false;
            keep.push_back(std::move(lf));
        }
    }
    std::optional<std::vector<std::uint8_t>> out;
    struct stat now {};
    if (::fstat(fd, &now) == 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(now.st_size));
        const ssize_t n = read_at(fd, bytes.data(), bytes.size(), 0);
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            out = std::move(bytes);
        }
    }
    if (own) ::close(fd);
    guard.unlock();
    return out;
}

template <class Write>
void LockRegistry::write_lock_file(const std::filesystem::path& dir, Write&& write) {
    auto& reg = get();
    const auto path = dir / "table.lock";
    std::vector<std::shared_ptr<LockFile>> keep;
    Guard guard(reg.mutex);
    struct stat st {};
    int fd = -1;
    bool own = false;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto lf = reg.live(guard, FileId{st.st_dev, st.st_ino})) {
            if (!lf->read_only_) fd = lf->fd_;
            keep.push_back(std::move(lf));
        }
    }
    if (fd < 0) {
        fd = open_lock_file(path, O_RDWR, &st);
        if (fd < 0) throw OsError(errno);
        own = true;
        if (auto lf = reg.live(guard, FileId{st.st_dev, st.st_ino})) {
            lf->spare_fds_.push_back(fd);
            own = false;
            keep.push_back(std::move(lf));
        }
    }
    int err = 0;
    try {
        write(fd);
        fsync_quietly(fd);
    } catch (const OsError& e) {
        err = e.code();
    }
    if (own) ::close(fd);
    guard.unlock();
    if (err) throw OsError(err);
}

void write_lock_file_bytes(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes) {
    if (path_has_nul(dir)) throw OsError(EINVAL);
    LockRegistry::write_lock_file(dir, [&](int fd) {
        write_at(fd, bytes.data(), bytes.size(), 0);
        while (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
            if (errno != EINTR) throw OsError(errno);
        }
    });
}

void write_lock_file_at(const std::filesystem::path& dir, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (path_has_nul(dir)) throw OsError(EINVAL);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size()) throw OsError(EFBIG);
    LockRegistry::write_lock_file(
        dir, [&](int fd) { write_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
}

// ---------------------------------------------------------------------------
// LockFile

LockFile::~LockFile() {
    // The registry's deleter closes the descriptors; this only covers objects
    // that never reached it.
    if (fd_ >= 0) ::close(fd_);
    for (int fd : spare_fds_) ::close(fd);
}

void LockFile::set_fd(int fd) {
    fd_ = fd;
    main_locker_ = FileLocker(fd, main_start, main_length);
    use_locker_ = FileLocker(fd, use_start, use_locker_.length() ? use_locker_.length() : use_length_other);
}

bool LockFile::read_only() const {
    std::lock_guard lg(mutex_);
    return read_only_;
}

LockState LockFile::held() const {
    std::lock_guard lg(mutex_);
    return owner_pid_ == ::getpid() ? held_ : LockState::None;
}

void LockFile::adopt_if_forked() {
    const pid_t me = ::getpid();
    if (owner_pid_ == me) return;
    // Record locks are not inherited: this process holds nothing yet.
    owner_pid_ = me;
    held_ = LockState::None;
    readers_ = writers_ = 0;
    if (!no_lock_) {
        try {
            use_locker_.try_flock(LockType::Read);
        } catch (const OsError&) {
        }
    }
}

std::optional<LockHold> LockFile::acquire(bool write, std::uint32_t attempts) {
    std::lock_guard lg(mutex_);
    adopt_if_forked();
    auto granted = [&] {
        if (write) {
            ++writers_;
            held_ = LockState::Write;
        } else {
            ++readers_;
            if (held_ == LockState::None) held_ = LockState::Read;
        }
        return LockHold(shared_from_this(), write, owner_pid_);
    };
    if (no_lock_) return granted();
    if (write && read_only_) throw OsError(read_only_errno_ ? read_only_errno_ : EBADF);
    if (held_ == LockState::Write || (!write && held_ == LockState::Read)) return granted();

    const LockType type = write ? LockType::Write : LockType::Read;
    if (main_locker_.try_flock(type)) return granted();
    if (attempts == 1) return std::nullopt;

    if (!read_only_) enter_request();
    if (attempts == 0) {
        main_locker_.wait_flock(type);
    } else {
        bool got = false;
        for (std::uint32_t i = 0; i < attempts && !got; ++i) {
            got = main_locker_.try_flock(type);
            if (!got && i + 1 < attempts) sleep_one_second();
        }
        if (!got) {
            remove_req_id_locked();
            return std::nullopt;
        }
    }
    remove_req_id_locked();
    return granted();
}

void LockFile::release_hold(bool write, bool keep_on_error) {
    std::lock_guard lg(mutex_);
    std::uint32_t& count = write ? writers_ : readers_;
    if (count == 0) return;
    --count;
    const LockState want = writers_ > 0 ? LockState::Write : readers_ > 0 ? LockState::Read : LockState::None;
    if (want == held_) return;
    if (!no_lock_ && held_ != LockState::None) {
        try {
            // Write to read converts the range in place; no other process
            // can take it in between.
            main_locker_.try_flock(want == LockState::Read ? LockType::Read : LockType::Unlock);
        } catch (const OsError&) {
            if (keep_on_error) {
                ++count;
                throw;
            }
            return;  // the state stays as the kernel has it
        }
    }
    held_ = want;
}

LockHold::LockHold(LockHold&& other) noexcept
    : file_(std::move(other.file_)), write_(other.write_), pid_(other.pid_) {
    other.file_.reset();
}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
    if (this != &other) {
        LockHold old(std::move(*this));
        file_ = std::move(other.file_);
        other.file_.reset();
        write_ = other.write_;
        pid_ = other.pid_;
    }
    return *this;
}

LockHold::~LockHold() {
    if (file_ && pid_ == ::getpid()) {
        try {
            file_->release_hold(write_, false);
        } catch (...) {
        }
    }
}

void LockHold::release() {
    if (!file_) return;
    if (pid_ == ::getpid()) file_->release_hold(write_, true);
    file_.reset();
}

bool LockFile::is_multi_used() {
    std::lock_guard lg(mutex_);
    adopt_if_forked();
    if (no_lock_ || read_only_) return false;
    if (!use_locker_.try_flock(LockType::Write)) return true;
    // Back to the shared use lock this process keeps while it has the table.
    use_locker_.try_flock(LockType::Read);
    return false;
}

std::uint32_t LockFile::request_count() {
    std::lock_guard lg(mutex_);
    if (no_lock_) return 0;
    std::uint8_t b[4];
    const ssize_t n = read_at(fd_, b, 4, request_count_offset);
    if (n < 0) throw OsError(errno);
    return n < 4 ? 0 : load_be<std::uint32_t>(b);
}

bool LockFile::inspect_requests() {
    std::lock_guard lg(mutex_);
    if (no_lock_) return false;
    if (interval_ != 0 && inspection_counter_ < 25) {
        ++inspection_counter_;
        return false;
    }
    inspection_counter_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (interval_ != 0 && last_inspection_) {
        const auto secs = now < *last_inspection_
                              ? 0
                              : std::chrono::duration_cast<std::chrono::seconds>(now - *last_inspection_).count();
        if (secs < static_cast<std::int64_t>(interval_)) return false;
    }
    std::uint8_t b[4];
    const ssize_t n = read_at(fd_, b, 4, request_count_offset);
    if (n < 0) throw OsError(errno);
    last_inspection_ = now;
    return n == 4 && (b[0] | b[1] | b[2] | b[3]) != 0;
}

void LockFile::enter_request() {
    std::uint8_t b[4];
    std::uint32_t count = 0;
    if (read_at(fd_, b, 4, request_count_offset) == 4) count = load_be<std::uint32_t>(b);
    if (count >= request_list_capacity) return;
    std::uint8_t entry[8] = {};
    store_be<std::uint32_t>(entry, static_cast<std::uint32_t>(::getpid()));
    try {
        write_at(fd_, entry, 8, static_cast<off_t>(request_list_offset + request_entry_size * count));
        store_be<std::uint32_t>(b, count + 1);
        write_at(fd_, b, 4, request_count_offset);
    } catch (const OsError&) {
    }
}

void LockFile::remove_req_id() {
    std::lock_guard lg(mutex_);
    remove_req_id_locked();
}

void LockFile::remove_req_id_locked() {
    if (no_lock_ || read_only_) return;
    std::uint8_t buf[4 + request_list_capacity * request_entry_size];
    if (read_at(fd_, buf, 4, request_count_offset) != 4) return;
    const std::uint32_t count = load_be<std::uint32_t>(buf);
    if (count < 1 || count > request_list_capacity) return;
    const std::size_t list_len = static_cast<std::size_t>(count) * request_entry_size;
    if (read_at(fd_, buf + 4, list_len, request_list_offset) != static_cast<ssize_t>(list_len)) return;
    const pid_t me = ::getpid();
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = buf + 4 + i * request_entry_size;
        const std::uint32_t raw = load_be<std::uint32_t>(e);
        // Only real process ids reach kill: 0 and negative values would
        // address process groups or every process.
        if (raw == 0 || raw > static_cast<std::uint32_t>(INT32_MAX)) continue;
        const pid_t pid = static_cast<pid_t>(raw);
        if (pid == me) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) continue;
        std::memmove(buf + 4 + kept * request_entry_size, e, request_entry_size);
        ++kept;
    }
    store_be<std::uint32_t>(buf, kept);
    try {
        write_at(fd_, buf, 4 + kept * request_entry_size, request_count_offset);
    } catch (const OsError&) {
    }
}

std::optional<TableSyncData> LockFile::get_info() {
    std::lock_guard lg(mutex_);
    return get_info_locked();
}

std::optional<TableSyncData> LockFile::get_info_locked() {
    if (no_lock_) return std::nullopt;
    std::uint8_t b[4];
    if (read_at(fd_, b, 4, sync_length_offset) != 4) return std::nullopt;
    const std::uint32_t len = load_be<std::uint32_t>(b);
    if (len < 1 || len > sync_length_max) return std::nullopt;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < sync_record_offset + static_cast<off_t>(len)) return std::nullopt;
    std::vector<std::uint8_t> bytes(len);
    if (read_at(fd_, bytes.data(), len, sync_record_offset) != static_cast<ssize_t>(len)) return std::nullopt;
    return parse_sync_record(bytes);
}

void LockFile::put_info(const TableSyncData& data) {
    std::lock_guard lg(mutex_);
    put_info_locked(data);
}

void LockFile::put_info_locked(const TableSyncData& data) {
    if (read_only_ || no_lock_) return;
    const auto record = encode_sync_record(data);
    std::vector<std::uint8_t> out(4 + record.size());
    store_be<std::uint32_t>(out.data(), static_cast<std::uint32_t>(record.size()));
    std::memcpy(out.data() + 4, record.data(), record.size());
    write_at(fd_, out.data(), out.size(), sync_length_offset);
    fsync_quietly(fd_);
}

std::optional<std::uint64_t> LockFile::sync_row_count() {
    auto info = get_info();
    if (!info) return std::nullopt;
    return info->row_count;
}

bool LockFile::set_sync_row_count(std::uint64_t rows) {
    std::lock_guard lg(mutex_);
    auto info = get_info_locked();
    if (!info) return false;
    info->row_count = rows;
    put_info_locked(*info);
    return true;
}

bool LockFile::is_current() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return no_lock_;
    if (no_lock_) return false;
    return S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace vornakel
