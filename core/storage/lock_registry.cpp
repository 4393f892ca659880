// The process registry of lock files: one LockFile, and so one descriptor,
// per table.lock in the process, and the reads and writes of table.lock
// that must go through that descriptor.

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/storage/file.hpp"
#include "core/storage/lockfile.hpp"

namespace vornakel {

namespace {

using namespace lock_layout;

// Opens table.lock without following a symbolic link and without blocking on
// a special file; anything but a regular file is refused. Returns the
// descriptor or -1 with errno set. A descriptor that is only read from and
// closed keeps O_NONBLOCK, which a regular file ignores: clearing it costs
// two system calls.
int open_lock_file(const std::filesystem::path& path, int flags, struct stat* st, bool kept = true) {
    FileDescriptor file = open_file(path, flags | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!file) return -1;
    int err = 0;
    if (::fstat(file.get(), st) != 0) err = errno;
    else if (!S_ISREG(st->st_mode)) err = EINVAL;
    if (err) {
        file.close();
        errno = err;
        return -1;
    }
    if (kept) {
        const int fl = ::fcntl(file.get(), F_GETFL);
        if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return file.release();
}

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

}  // namespace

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

    // Non-zero while a thread changes the maps or the spare descriptors of
    // `changing_file` (always under the mutex). The mutex alone cannot tell a
    // forked child whether they are whole: a thread may hold it for as long
    // as it waits for a lock file's mutex (reuse), which an acquire holds
    // while it waits for another process, and taking it before the fork
    // could hold the fork up as long. The marks can: a child that finds none
    // set has every map and list whole.
    std::atomic<int> changing{0};
    std::atomic<LockFile*> changing_file{nullptr};

    // Marks a change for the scope; stores made in it come after the mark
    // and before its end for any observer, a forked child included.
    class Change {
    public:
        explicit Change(LockRegistry& reg, LockFile* file = nullptr) noexcept : reg_(reg) {
            reg_.changing_file.store(file, std::memory_order_relaxed);
            reg_.changing.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        ~Change() { reg_.changing.fetch_sub(1, std::memory_order_release); }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        LockRegistry& reg_;
    };

    // A descriptor joins the spares of `lf`, under the registry mutex.
    void add_spare(LockFile& lf, int fd) {
        const Change change(*this, &lf);
        lf.spare_fds_.push_back(fd);
    }

    static LockRegistry& get() {
        static LockRegistry* r = [] {
            auto* made = new LockRegistry;  // lives for the process
            ::pthread_atfork(nullptr, nullptr, renew_in_child);
            return made;
        }();
        return *r;
    }

    // A child forked while another thread held the registry (an attach
    // holds it while it waits for a lock file's mutex, and an acquire holds
    // that while it waits for another process) would wait for it forever:
    // that thread does not exist in the child. No thread of the child holds
    // it, so it is made afresh where it lies. A map, or a LockFile's spare
    // descriptors, that a thread was changing at the fork may be half
    // changed: the maps are left as they lie and replaced by empty ones (the child opens
    // the lock files of tables it opens anew) and the list for an empty one
    // (its descriptors stay open in the child). A lock file's own mutex is
    // renewed at its first use in the child (ForkSafeMutex), which starts
    // from holding nothing (adopt_if_forked), as record locks are not
    // inherited.
    static void renew_in_child() noexcept {
        LockRegistry& reg = get();
        const bool whole = reg.changing.load(std::memory_order_relaxed) == 0;
        LockFile* half = reg.changing_file.load(std::memory_order_relaxed);
        new (&reg.mutex) std::recursive_mutex;
        new (&reg.closed) std::condition_variable_any;
        reg.changing.store(0, std::memory_order_relaxed);
        reg.changing_file.store(nullptr, std::memory_order_relaxed);
        if (!whole) {
            new (&reg.files) std::map<FileId, Entry>();
            new (&reg.absent) std::map<std::filesystem::path, Entry>();
            if (half) new (&half->spare_fds_) std::vector<int>();
            return;
        }
        // An entry whose object expired was being closed by a thread the
        // child does not have: it would make the child wait for that close
        // for good. Its object is left as it is.
        std::erase_if(reg.files, [](const auto& entry) { return entry.second.weak.expired(); });
        std::erase_if(reg.absent, [](const auto& entry) { return entry.second.weak.expired(); });
        for (auto& entry : reg.files) own_descriptors_in_child(*entry.second.raw);
    }

    // The descriptors of `lf` that the child has (descriptor_is): another
    // thread of the parent may have opened one while the fork copied the
    // descriptor table. A spare the child lacks is forgotten, never closed
    // (its number may be another file's); the main descriptor is opened
    // again on the same file, or left closed when the name no longer
    // designates it (its locks then fail with EBADF).
    static void own_descriptors_in_child(LockFile& lf) noexcept {
        const auto dev = static_cast<std::uint64_t>(lf.dev_);
        const auto ino = static_cast<std::uint64_t>(lf.ino_);
        std::erase_if(lf.spare_fds_, [&](int fd) { return !descriptor_is(fd, dev, ino); });
        if (lf.fd_ < 0 || descriptor_is(lf.fd_, dev, ino)) return;
        struct stat st {};
        int fd = open_lock_file(lf.path_, lf.read_only_ ? O_RDONLY : O_RDWR, &st);
        if (fd >= 0 && !descriptor_is(fd, dev, ino)) {
            ::close(fd);
            fd = -1;
        }
        lf.set_fd(fd);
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
                if (it != reg.absent.end() && it->second.raw == p) {
                    const Change change(reg);
                    reg.absent.erase(it);
                }
            } else {
                auto it = reg.files.find(FileId{p->dev_, p->ino_});
                if (it != reg.files.end() && it->second.raw == p) {
                    const Change change(reg);
                    reg.files.erase(it);
                }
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
            add_spare(*sp, fd);
            keep.push_back(std::move(sp));
        } else {
            ::close(fd);
        }
    }

    // The live objects of directory `key`, and of the tables below it (its
    // subtables went with it), but `fresh` now belong to a table that is
    // gone. The key is read from the raw object, alive while its entry is
    // (entries are erased before their object goes), so that no reference
    // is dropped here: the last one would erase entries of the map walked.
    void replaced(const std::filesystem::path& key, const LockFile* fresh,
                  std::vector<std::shared_ptr<LockFile>>& keep) {
        const std::string& k = key.native();
        if (k.empty()) return;
        const auto mark = [&](const Entry& e) {
            if (e.raw == fresh) return;
            const std::string& own = e.raw->key_.native();
            const bool within = own.size() >= k.size() && own.compare(0, k.size(), k) == 0 &&
                                (own.size() == k.size() || own[k.size()] == '/' || k.ends_with('/'));
            if (!within) return;
            if (auto sp = e.weak.lock()) {
                sp->note_replaced();
                keep.push_back(std::move(sp));
            }
        };
        for (const auto& [id, e] : files) mark(e);
        for (const auto& [dir, e] : absent) mark(e);
    }

    std::shared_ptr<LockFile> attach(const std::filesystem::path& dir, std::uint32_t interval, LockMode mode,
                                     bool writing, std::vector<std::shared_ptr<LockFile>>& keep);
    std::shared_ptr<LockFile> attach_absent(const std::filesystem::path& dir, const std::filesystem::path& path,
                                            std::uint32_t interval, std::vector<std::shared_ptr<LockFile>>& keep);
    std::shared_ptr<LockFile> reuse(const std::shared_ptr<LockFile>& lf, int new_fd, bool new_fd_rw, bool writing,
                                    std::int64_t use_length, Guard& guard,
                                    std::vector<std::shared_ptr<LockFile>>& keep);
};

std::filesystem::path dir_key(const std::filesystem::path& dir) {
    std::error_code ec;
    auto key = std::filesystem::canonical(dir, ec);
    return ec ? dir : key;
}

namespace {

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
    write_all_at(fd, zeros.data(), zeros.size(), 0);
    (void)fsync_descriptor(fd);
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
    {
        const Change change(*this);
        absent[key] = Entry{lf, lf.get()};
    }
    replaced(lf->key_, lf.get(), keep);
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
            if (new_fd >= 0) add_spare(*lf, new_fd);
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
            add_spare(*lf, fd);
            throw OsError(err);
        }
        std::lock_guard lg(lf->mutex_);
        add_spare(*lf, lf->fd_);
        lf->set_fd(fd);
        lf->read_only_ = false;
        lf->read_only_errno_ = 0;
    }
    if (new_fd >= 0) add_spare(*lf, new_fd);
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
    lf->key_ = dir_key(dir);
    {
        const Change change(*this);
        files[id] = Entry{lf, lf.get()};
    }
    replaced(lf->key_, lf.get(), keep);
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

void note_table_replaced(const std::filesystem::path& dir) {
    if (path_has_nul(dir)) return;
    auto& reg = LockRegistry::get();
    std::vector<std::shared_ptr<LockFile>> keep;
    LockRegistry::Guard guard(reg.mutex);
    reg.replaced(dir_key(dir), nullptr, keep);
    guard.unlock();
}

std::shared_ptr<LockFile> lookup(const std::filesystem::path& dir, bool* on_disk) {
    if (on_disk) *on_disk = false;
    if (path_has_nul(dir)) return nullptr;
    auto& reg = LockRegistry::get();
    const auto path = dir / "table.lock";
    std::shared_ptr<LockFile> result;
    std::vector<std::shared_ptr<LockFile>> keep;
    LockRegistry::Guard guard(reg.mutex);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (on_disk) *on_disk = true;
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
    // A descriptor opened here was just looked at: its size is known.
    struct stat now {};
    bool sized = false;
    if (fd < 0) {
        fd = open_lock_file(path, O_RDONLY, &st, false);
        if (fd < 0) return std::nullopt;
        own = true;
        now = st;
        sized = true;
        if (auto lf = reg.live(guard, FileId{st.st_dev, st.st_ino})) {
            // Became one of ours between the two looks: keep the descriptor.
            reg.add_spare(*lf, fd);
            own = false;
            keep.push_back(std::move(lf));
        }
    }
    std::optional<std::vector<std::uint8_t>> out;
    if (sized || ::fstat(fd, &now) == 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(now.st_size));
        const IoResult r = read_fully_at(fd, bytes.data(), bytes.size(), 0);
        if (!r.error) {
            bytes.resize(r.done);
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
            reg.add_spare(*lf, fd);
            own = false;
            keep.push_back(std::move(lf));
        }
    }
    int err = 0;
    try {
        write(fd);
        // The bytes written and the length, not the timestamps.
        (void)fdatasync_descriptor(fd);
    } catch (const OsError& e) {
        err = e.code();
    }
    // Written in part or whole: the process's readers read the table again.
    for (const auto& lf : keep) lf->writes_.fetch_add(1, std::memory_order_acq_rel);
    if (own) ::close(fd);
    guard.unlock();
    if (err) throw OsError(err);
}

void write_lock_file_bytes(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes) {
    if (path_has_nul(dir)) throw OsError(EINVAL);
    LockRegistry::write_lock_file(dir, [&](int fd) {
        write_all_at(fd, bytes.data(), bytes.size(), 0);
        while (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
            if (errno != EINTR) throw OsError(errno);
        }
    });
}

void write_lock_file_at(const std::filesystem::path& dir, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (path_has_nul(dir)) throw OsError(EINVAL);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size()) throw OsError(EFBIG);
    LockRegistry::write_lock_file(
        dir, [&](int fd) { write_all_at(fd, bytes.data(), bytes.size(), offset); });
}


}  // namespace vornakel
