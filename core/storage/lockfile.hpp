#pragma once
// table.lock: the record locks, request list and sync record through which
// processes that share a table (this system and casacore alike) coordinate.
//
// Usage by the table layer:
//
//   // Opening a table (reader) with a lock option:
//   auto lf = attach(dir, interval, mode, /*writing=*/false);   // nullptr for NoLock
//   std::optional<LockHold> read_hold;
//   if (lf) read_hold = lf->acquire(/*write=*/false, /*attempts=*/0);  // waits
//   // keep read_hold (and lf) in the Table; dropping it releases the read lock.
//
//   // Flushing under the write lock (the table directory must exist):
//   auto lf = attach(dir, 5, LockMode::Auto, /*writing=*/true);
//   std::optional<LockHold> w = lf->acquire(true, 0);  // nullopt only when refused
//   auto sync = lf->get_info();                         // row count on disk
//   ... write data files; sync_file()/sync_directory() them ...
//   lf->put_info(new_sync);                             // only after the data is durable
//   w.reset();                                          // back to read if another holder reads
//
// Record locks belong to the process and closing any descriptor of the file
// drops them all, so the process keeps exactly one LockFile (one descriptor)
// per lock file, keyed on the file's device and inode, and never closes it
// while any holder remains. Holders are counted: the main lock this process
// holds is write while any write hold exists, read while any read hold
// exists, and none otherwise. Other code must not open and close table.lock
// itself: use read_lock_file_bytes / write_lock_file_bytes.
//
// Every LockFile operation runs under the LockFile's mutex; the registry's
// mutex is always taken before it. A forked child holds none of its parent's
// locks: holds taken in the parent are inert in the child, and the child's
// first operation on a LockFile starts from "none".

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fork_renew.hpp"
#include "core/storage/sync_record.hpp"

namespace vornakel {

// Byte layout of table.lock (all numbers big-endian).
namespace lock_layout {
inline constexpr std::int64_t request_count_offset = 0;
inline constexpr std::int64_t request_list_offset = 4;
inline constexpr std::uint32_t request_list_capacity = 32;
inline constexpr std::int64_t request_entry_size = 8;
inline constexpr std::int64_t sync_length_offset = 260;
inline constexpr std::int64_t sync_record_offset = 264;
inline constexpr std::uint32_t sync_length_max = 64u << 20;
inline constexpr std::int64_t main_start = 0;
inline constexpr std::int64_t main_length = 1;
inline constexpr std::int64_t use_start = 1;
inline constexpr std::int64_t use_length_permanent = 2;
inline constexpr std::int64_t use_length_other = 1;
inline constexpr std::int64_t probe_start = 1048576;
inline constexpr std::int64_t probe_length = 1;
}  // namespace lock_layout

enum class LockMode : std::uint8_t {
    Permanent = 0,
    PermanentWait = 1,
    Auto = 2,
    User = 3,
    AutoNoRead = 4,
    UserNoRead = 5,
    NoLock = 6,
    Default = 7,
};

// The mode whose option word matches exactly ("permanent", ..., "default").
std::optional<LockMode> parse_lock_mode(std::string_view word);
std::string_view lock_mode_word(LockMode mode);

enum class LockType { Read, Write, Unlock };
// The main lock this process holds on a lock file.
enum class LockState : std::uint8_t { Read = 0, Write = 1, None = 2 };

// One byte range of an open file (the descriptor is not owned).
class FileLocker {
public:
    FileLocker() = default;
    FileLocker(int fd, std::int64_t start, std::int64_t length) : fd_(fd), start_(start), length_(length) {}

    // One non-waiting attempt: true when held now (or unlocked), false when
    // another process holds a conflicting lock. On a file system without
    // record locks the one-time note is printed and the lock counts as held.
    // Throws OsError for any other failure.
    bool try_flock(LockType type) const;
    // Waits until granted. Throws OsError (EDEADLK, ...).
    void wait_flock(LockType type) const;

    int fd() const noexcept { return fd_; }
    std::int64_t start() const noexcept { return start_; }
    std::int64_t length() const noexcept { return length_; }

private:
    int fd_ = -1;
    std::int64_t start_ = 0;
    std::int64_t length_ = 0;
};

class LockFile;

// The bytes of a directory's table.lock (nullopt when unreadable), read
// without closing a descriptor on which this process holds locks.
std::optional<std::vector<std::uint8_t>> read_lock_file_bytes(const std::filesystem::path& dir);
// Replace the content of an existing table.lock in place (written at offset
// 0, then truncated to the new length), likewise safely. Throws OsError.
void write_lock_file_bytes(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes);
// Write bytes at an offset of an existing table.lock, leaving every other
// byte and the file's length as they are, likewise safely. Throws OsError.
void write_lock_file_at(const std::filesystem::path& dir, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// A counted claim on the main lock of a LockFile. Move-only; dropping it
// releases the claim (an unlock error is then ignored). A hold taken before
// a fork is inert in the child.
class LockHold {
public:
    LockHold(LockHold&& other) noexcept;
    LockHold& operator=(LockHold&& other) noexcept;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold();

    bool write() const noexcept { return write_; }
    bool active() const noexcept { return file_ != nullptr; }
    // Whether the claim is this process's: a forked child inherits the
    // object, not the record lock, which stays the parent's.
    bool here() const noexcept { return file_ != nullptr && pid_ == ::getpid(); }
    const std::shared_ptr<LockFile>& lock_file() const noexcept { return file_; }

    // Give the claim up now. Throws OsError when the unlock (or the return
    // from write to read) fails; the hold then stays active.
    void release();

private:
    friend class LockFile;
    LockHold(std::shared_ptr<LockFile> file, bool write, pid_t pid) : file_(std::move(file)), write_(write), pid_(pid) {}

    std::shared_ptr<LockFile> file_;
    bool write_ = false;
    pid_t pid_ = 0;
};

class LockFile : public std::enable_shared_from_this<LockFile> {
public:
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // The directory as first attached, joined with "table.lock".
    const std::filesystem::path& path() const noexcept { return path_; }
    // The file cannot be locked for writing: read locks work, nothing is
    // written into the file, and write requests are refused with OsError.
    bool read_only() const;
    // The table has no table.lock: every request is granted, nothing is read
    // or written.
    bool no_lock() const noexcept { return no_lock_; }
    // The main lock this process holds.
    LockState held() const;
    std::uint32_t inspection_interval() const noexcept { return interval_; }

    // attempts 1: one try; 0: wait without limit; n >= 2: one try, then up to
    // n further tries one second apart. A waiting process enters itself in
    // the request list and leaves it when done. Returns the hold, nullopt
    // when refused, or throws OsError. A write hold satisfies read requests;
    // a read hold upgrades to write in place.
    std::optional<LockHold> acquire(bool write, std::uint32_t attempts);

    // Whether another process has the table open (holds the use lock). This
    // process's own use lock stays held.
    bool is_multi_used();

    // The count at the head of the request list (0 for a short file or no
    // lock file). Throws OsError on a read error.
    std::uint32_t request_count();
    // The automatic inspection of a reader: lets 25 calls pass, then reads
    // the request count at most once per inspection interval (every call
    // when the interval is 0). True when another process waits for the lock.
    bool inspect_requests();

    // Drop this process's entries and those of dead processes from the
    // request list. Errors are ignored.
    void remove_req_id();

    // The sync record; nullopt when there is none to read (or no lock file).
    // Throws LockFileError on a malformed record.
    std::optional<TableSyncData> get_info();
    // Write the sync record at offset 260 and fdatasync the lock file. Callers
    // hold the write lock and have made the data the record describes
    // durable first (write_atomic, sync_file, sync_directory). Does nothing
    // when read_only or no_lock. Throws OsError.
    void put_info(const TableSyncData& data);
    // The same without the fsync, for a writer that publishes the record
    // back to back with other writes and makes it durable with them
    // (sync_info: the lock file is never opened a second time, whose close
    // would drop the process's locks).
    void put_info_unsynced(const TableSyncData& data);
    // fdatasyncs the lock file. Throws OsError.
    void sync_info();
    // The row count of the sync record, if there is one.
    std::optional<std::uint64_t> sync_row_count();
    // Set the row count of an existing sync record (other fields kept);
    // false when there is no record. Throws LockFileError / OsError.
    bool set_sync_row_count(std::uint64_t rows);

    // Whether table.lock still names the file this object has open.
    bool is_current() const;

    // How often this process has written into the file through this object
    // or its descriptors (sync records above all). Every writer of the
    // process publishes its change there, and its record locks never keep
    // a reader of the process out: a reader that read its table at another
    // count may show a table this process has changed since.
    std::uint64_t writes() const noexcept { return writes_.load(std::memory_order_acquire); }
    // The table this file belonged to is gone from its directory (removed,
    // or made again there with a new table.lock): counted as a write, so
    // the process's readers of the old table read the directory again
    // rather than showing the old table for good.
    void note_replaced() noexcept { writes_.fetch_add(1, std::memory_order_acq_rel); }

    ~LockFile();

private:
    friend class LockHold;
    friend struct LockRegistry;
    friend std::optional<std::vector<std::uint8_t>> read_lock_file_bytes(const std::filesystem::path& dir);
    friend void write_lock_file_bytes(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes);
    friend void write_lock_file_at(const std::filesystem::path& dir, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes);

    LockFile() = default;

    void adopt_if_forked();
    void release_hold(bool write, bool keep_on_error);
    void enter_request();
    void remove_req_id_locked();
    std::optional<TableSyncData> get_info_locked();
    void put_info_locked(const TableSyncData& data, bool durable = true);
    void set_fd(int fd);

    // fd_, the lockers and read_only_ change only with the registry mutex and
    // mutex_ both held; spare_fds_ belongs to the registry mutex; the rest is
    // guarded by mutex_. An acquire holds mutex_ while it waits for another
    // process: a child forked meanwhile finds it taken by a thread it does
    // not have, and makes it afresh at its first use (adopt_if_forked then
    // starts from holding nothing).
    mutable ForkSafeMutex mutex_{ForkSafeMutex::IfHeldAtFork::renew};
    std::filesystem::path path_;
    // The directory's canonical path: the registry key of a no_lock object,
    // and how a new table.lock of the directory finds the one it replaces.
    std::filesystem::path key_;
    dev_t dev_ = 0;              // identity of the open file
    ino_t ino_ = 0;
    int fd_ = -1;
    std::vector<int> spare_fds_;  // other descriptors of the same file, closed with this object
    FileLocker main_locker_;
    FileLocker use_locker_;
    bool read_only_ = false;
    int read_only_errno_ = 0;  // why write locks cannot be had
    bool no_lock_ = false;
    LockState held_ = LockState::None;
    std::uint32_t readers_ = 0;
    std::uint32_t writers_ = 0;
    pid_t owner_pid_ = 0;
    std::uint32_t interval_ = 0;
    std::uint32_t inspection_counter_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_inspection_;
    std::atomic<std::uint64_t> writes_{0};
};

// The shared LockFile of a table directory; nullptr for LockMode::NoLock.
// A reader of a directory without table.lock gets a no_lock object and
// creates nothing. A writer creates table.lock (260 zero bytes) in an
// existing directory (never the directory itself) and fails when the file
// cannot be locked for writing. table.lock must be a regular file (a symbolic
// link is refused). Throws OsError.
std::shared_ptr<LockFile> attach(const std::filesystem::path& dir, std::uint32_t interval, LockMode mode,
                                 bool writing);

// The live, current LockFile of a directory, if the process has one. With
// `on_disk`, also whether anything stands at the directory's table.lock (a
// held lock file may have none).
std::shared_ptr<LockFile> lookup(const std::filesystem::path& dir, bool* on_disk = nullptr);

// A table was made in `dir` over one that was removed, without a lock file
// of its own (a copy): the process's lock files of the removed one are
// marked as LockFile::note_replaced, so their readers read the directory
// again.
void note_table_replaced(const std::filesystem::path& dir);

// The key the process's lock files of `dir` are known by: its canonical
// path, or `dir` as given when it cannot be resolved (a table removed).
// Taken before a removal, it names the removed table's lock files after.
std::filesystem::path dir_key(const std::filesystem::path& dir);

// The one-time note on standard error when record locks are refused.
void enolck_note();

}  // namespace vornakel
