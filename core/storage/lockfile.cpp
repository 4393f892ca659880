// The record locks of table.lock: lock modes, byte-range locks, and the
// counted holds of one process's LockFile.

#include "core/storage/lockfile.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/bytes.hpp"
#include "core/storage/file.hpp"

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

// Shared by the whole process, so the note appears once however many lock files hit ENOLCK.
std::atomic<bool> enolck_noted{false};

short fcntl_type(LockType type) {
    switch (type) {
        case LockType::Read: return F_RDLCK;
        case LockType::Write: return F_WRLCK;
        case LockType::Unlock: break;
    }
    return F_UNLCK;
}

// The range counts from the start of the file, whatever the descriptor's position. To fcntl a
// length of 0 means "to the end of the file and beyond", so a locker needs a real length before it
// is used.
struct flock range_lock(LockType type, std::int64_t start, std::int64_t length) {
    struct flock fl {};
    fl.l_type = fcntl_type(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    return fl;
}

// An interrupted sleep writes the remaining time back into left, so signals do not stretch the
// second. clock_nanosleep returns its error number instead of setting errno.
void sleep_one_second() {
    struct timespec left {1, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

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

// The exchange lets exactly one thread through. The loop finishes short writes and gives up on any
// error but EINTR, since a lost note must not disturb locking.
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
        // POSIX allows either value for a conflicting lock, so both mean "held by another
        // process".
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
        // A signal restarts the wait rather than ending it. EDEADLK is not handled here and
        // reaches the caller as an OsError.
        if (err == EINTR) continue;
        if (err == ENOLCK) {
            enolck_note();
            return;
        }
        throw OsError(err);
    }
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
    // A use length already chosen survives a change of descriptor: 2 stays 2, while the 0 of a
    // default-made locker becomes 1.
    use_locker_ = FileLocker(fd, use_start, use_locker_.length() ? use_locker_.length() : use_length_other);
}

bool LockFile::read_only() const {
    std::lock_guard lg(mutex_);
    return read_only_;
}

LockState LockFile::held() const {
    std::lock_guard lg(mutex_);
    // This const query cannot reset the state after a fork, so it compares process ids: a child
    // sees None even before its first acquire.
    return owner_pid_ == ::getpid() ? held_ : LockState::None;
}

// Call with mutex_ held, before held_ or the counts are relied on. Clearing them stops a child
// from treating its parent's claims as its own. The shared use lock is then taken again for the
// child, and failure to get it is tolerated.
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
    // Every successful path ends here, so counts, held_ and the returned hold stay in step. A read
    // granted under a write lock leaves held_ at Write.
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
    // Record locks belong to the process, so a claim the held lock already covers only raises a
    // count. A write request over a read lock goes on to the kernel, which converts the range.
    if (held_ == LockState::Write || (!write && held_ == LockState::Read)) return granted();

    const LockType type = write ? LockType::Write : LockType::Read;
    if (main_locker_.try_flock(type)) return granted();
    if (attempts == 1) return std::nullopt;

    // Queue only after the first try has failed, so an uncontended acquire never writes to the
    // file. The entry is what a holder in another process finds through inspect_requests.
    if (!read_only_) enter_request();
    if (attempts == 0) {
        main_locker_.wait_flock(type);
    } else {
        bool got = false;
        // With attempts 3, the immediate try above is followed by three tries with two sleeps
        // between them. No sleep follows the last try, as nothing would come after it.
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
    // The strongest remaining claim decides. Going from one writer and two readers to no writer
    // gives Read, so the lock is converted. Going from two readers to one still gives Read, and no
    // system call is made.
    const LockState want = writers_ > 0 ? LockState::Write : readers_ > 0 ? LockState::Read : LockState::None;
    if (want == held_) return;
    if (!no_lock_ && held_ != LockState::None) {
        try {
            // Write to read converts the range in place; no other process
            // can take it in between.
            main_locker_.try_flock(want == LockState::Read ? LockType::Read : LockType::Unlock);
        } catch (const OsError&) {
            if (keep_on_error) {
                // Restoring the count keeps the claim valid, so the caller's hold stays active and
                // can be released again.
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
        // The old claim moves into a local whose destructor releases it at the end of the block.
        // The incoming claim is already counted, so replacing one read hold by another on the same
        // file goes from 2 to 1 and never unlocks.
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
    // In a forked child only the reference is dropped. If release_hold throws, the reset below is
    // skipped and the hold remains active.
    if (pid_ == ::getpid()) file_->release_hold(write_, true);
    file_.reset();
}

bool LockFile::is_multi_used() {
    std::lock_guard lg(mutex_);
    adopt_if_forked();
    if (no_lock_ || read_only_) return false;
    // A write lock on the use range conflicts with the shared lock of any other process, so a
    // refusal means someone else has the table open. A refused conversion leaves this process's
    // own read lock untouched.
    if (!use_locker_.try_flock(LockType::Write)) return true;
    // Back to the shared use lock this process keeps while it has the table.
    use_locker_.try_flock(LockType::Read);
    return false;
}

std::uint32_t LockFile::request_count() {
    std::lock_guard lg(mutex_);
    if (no_lock_) return 0;
    std::uint8_t b[4];
    const IoResult r = read_fully_at(fd_, b, 4, request_count_offset);
    if (r.error) throw OsError(r.error);
    return r.done < 4 ? 0 : load_be<std::uint32_t>(b);
}

bool LockFile::inspect_requests() {
    std::lock_guard lg(mutex_);
    if (no_lock_) return false;
    // With a nonzero interval, calls 1 to 25 return at once and the 26th goes on to the clock. If
    // the interval has not passed by then, another 25 calls go by before the clock is consulted
    // again.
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
        // Whole seconds are compared: with interval 5, an elapsed 4.9 s counts as 4 and is still
        // too early.
        if (secs < static_cast<std::int64_t>(interval_)) return false;
    }
    std::uint8_t b[4];
    const IoResult r = read_fully_at(fd_, b, 4, request_count_offset);
    if (r.error) throw OsError(r.error);
    // Set only after a successful read, so a failed one does not put off the next inspection by an
    // interval.
    last_inspection_ = now;
    return r.done == 4 && (b[0] | b[1] | b[2] | b[3]) != 0;
}

// The entry is written before the count that covers it. With a count of 2, the process id goes to
// offset 4 + 8 * 2 = 20 and then the count becomes 3. A full list of 32 or a write error leaves
// the process unlisted, but it still waits for the lock.
void LockFile::enter_request() {
    std::uint8_t b[4];
    std::uint32_t count = 0;
    if (read_fully_at(fd_, b, 4, request_count_offset).complete(4)) count = load_be<std::uint32_t>(b);
    if (count >= request_list_capacity) return;
    std::uint8_t entry[8] = {};
    store_be<std::uint32_t>(entry, static_cast<std::uint32_t>(::getpid()));
    try {
        write_all_at(fd_, entry, 8, static_cast<std::uint64_t>(request_list_offset + request_entry_size * count));
        store_be<std::uint32_t>(b, count + 1);
        write_all_at(fd_, b, 4, request_count_offset);
    } catch (const OsError&) {
    }
}

void LockFile::remove_req_id() {
    std::lock_guard lg(mutex_);
    remove_req_id_locked();
}

// Call with mutex_ held. The buffer mirrors the file, count first and entries from byte 4, so a
// single write at offset 0 puts both back. At 4 + 32 * 8 = 260 bytes it ends just where the sync
// length begins.
void LockFile::remove_req_id_locked() {
    if (no_lock_ || read_only_) return;
    std::uint8_t buf[4 + request_list_capacity * request_entry_size];
    if (!read_fully_at(fd_, buf, 4, request_count_offset).complete(4)) return;
    const std::uint32_t count = load_be<std::uint32_t>(buf);
    if (count < 1 || count > request_list_capacity) return;
    const std::size_t list_len = static_cast<std::size_t>(count) * request_entry_size;
    if (!read_fully_at(fd_, buf + 4, list_len, request_list_offset).complete(list_len)) return;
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
        // Signal 0 delivers nothing and only tests for existence. Just ESRCH drops an entry: EPERM
        // means the process is alive under another user.
        if (::kill(pid, 0) != 0 && errno == ESRCH) continue;
        // Survivors slide down over dropped entries. Own, dead, live becomes one entry in slot 0,
        // and 12 bytes are written back. Source and target can be the same slot, hence memmove.
        std::memmove(buf + 4 + kept * request_entry_size, e, request_entry_size);
        ++kept;
    }
    store_be<std::uint32_t>(buf, kept);
    try {
        write_all_at(fd_, buf, 4 + kept * request_entry_size, request_count_offset);
    } catch (const OsError&) {
    }
}

std::optional<TableSyncData> LockFile::get_info() {
    std::lock_guard lg(mutex_);
    return get_info_locked();
}

std::optional<TableSyncData> LockFile::get_info_locked() {
    if (no_lock_) return std::nullopt;
    // Readers look here before every read: the length and a record of
    // common size come in one system call. Anything else takes the long way.
    std::uint8_t b[4 + 1020];
    ssize_t got;
    do {
        got = ::pread(fd_, b, sizeof b, sync_length_offset);
    } while (got < 0 && errno == EINTR);
    if (got >= 4) {
        const std::uint32_t len = load_be<std::uint32_t>(b);
        // The record must lie wholly within the bytes just read. A full read of 1024 bytes serves
        // lengths up to 1020; a length of 3000 falls through to the path below. got is at least 4
        // here, so the subtraction cannot wrap.
        if (len >= 1 && len <= static_cast<std::uint64_t>(got) - 4)
            return parse_sync_record(std::span<const std::uint8_t>(b + 4, len));
    }
    if (!read_fully_at(fd_, b, 4, sync_length_offset).complete(4)) return std::nullopt;
    const std::uint32_t len = load_be<std::uint32_t>(b);
    if (len < 1 || len > sync_length_max) return std::nullopt;
    struct stat st {};
    // The file must really reach the end of the claimed record before memory is allocated for it,
    // so a damaged length costs no large buffer.
    if (::fstat(fd_, &st) != 0 || st.st_size < sync_record_offset + static_cast<off_t>(len)) return std::nullopt;
    std::vector<std::uint8_t> bytes(len);
    if (!read_fully_at(fd_, bytes.data(), len, sync_record_offset).complete(len)) return std::nullopt;
    return parse_sync_record(bytes);
}

void LockFile::put_info(const TableSyncData& data) {
    std::lock_guard lg(mutex_);
    put_info_locked(data);
}

void LockFile::put_info_unsynced(const TableSyncData& data) {
    std::lock_guard lg(mutex_);
    put_info_locked(data, false);
}

void LockFile::sync_info() {
    std::lock_guard lg(mutex_);
    if (read_only_ || no_lock_) return;
    // The record's bytes (and the length, should it have grown) are what
    // readers take; the file's timestamps nobody reads back.
    if (const int err = fdatasync_descriptor(fd_)) throw OsError(err);
}

void LockFile::put_info_locked(const TableSyncData& data, bool durable) {
    if (read_only_ || no_lock_) return;
    const auto record = encode_sync_record(data);
    std::vector<std::uint8_t> out(4 + record.size());
    store_be<std::uint32_t>(out.data(), static_cast<std::uint32_t>(record.size()));
    std::memcpy(out.data() + 4, record.data(), record.size());
    // Length and record are adjacent in the file (260 and 264), so they go out together in one
    // call.
    write_all_at(fd_, out.data(), out.size(), sync_length_offset);
    // Raised only after the bytes are written: a thread that sees the new count through writes()
    // can also read the new record.
    writes_.fetch_add(1, std::memory_order_acq_rel);
    // A failed sync is dropped here; sync_info is the call that reports one.
    if (durable) (void)fdatasync_descriptor(fd_);
}

std::optional<std::uint64_t> LockFile::sync_row_count() {
    auto info = get_info();
    if (!info) return std::nullopt;
    return info->row_count;
}

bool LockFile::set_sync_row_count(std::uint64_t rows) {
    // Reading, changing and writing back happen under one hold of mutex_, so no other thread's
    // record can slip in between and be overwritten. That is why the _locked variants are used.
    std::lock_guard lg(mutex_);
    auto info = get_info_locked();
    if (!info) return false;
    info->row_count = rows;
    put_info_locked(*info);
    return true;
}

bool LockFile::is_current() const {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link put in the file's place fails the
    // regular-file test below. When nothing can be found at the path, only a no_lock object is
    // current, and it stops being so once a table.lock appears.
    if (::lstat(path_.c_str(), &st) != 0) return no_lock_;
    if (no_lock_) return false;
    // Device and inode together identify the open file, so a table.lock made anew under the same
    // name does not match.
    return S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace vornakel

