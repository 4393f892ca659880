#pragma once
// The system-call idioms every file operation of the core goes through.
//
// Every descriptor is opened with O_CLOEXEC, and an open interrupted by a
// signal is tried again. Positioned reads and writes loop until the whole
// count is moved: a signal retries, a short transfer continues where it
// stopped. The loops answer what they did rather than throwing, because each
// caller words its own error (a path, an offset, a fixed prefix):
//
//   FileDescriptor fd = open_file(path, O_RDWR);        // -1 and errno when refused
//   if (!fd) throw FileIoError(path, errno);
//   const IoResult r = write_fully_at(fd.get(), bytes, size, offset);
//   if (r.error) ...;            // the system's refusal
//   else if (!r.complete(size)) ...;   // no progress: a full disk, or end of file for reads
//
// Never open and close table.lock with these: record locks belong to the
// process, and closing any descriptor of the file drops them all (the lock
// file keeps its own descriptor; see lockfile.hpp).

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace vornakel {

// An operating-system error: errno and its rendering "{text} (os error {n})".
class OsError : public Error {
public:
    explicit OsError(int err);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A file that could not be opened, read or written: "{path}: {os error}".
enum class FileIoErrorKind { Io };
class FileIoError : public KindError<FileIoErrorKind> {
public:
    FileIoError(std::filesystem::path path, int err);
    const std::filesystem::path& path() const noexcept { return path_; }
    int code() const noexcept { return code_; }

private:
    std::filesystem::path path_;
    int code_;
};

// Refuse paths with an embedded NUL before they reach a system call.
bool path_has_nul(const std::filesystem::path& p) noexcept;

// An open descriptor, closed when the object goes (a close error is ignored:
// callers that must know use close_checked). Moves only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const noexcept { return fd_; }
    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // The descriptor, no longer owned.
    int release() noexcept { return std::exchange(fd_, -1); }
    void close() noexcept;
    // Closes now and answers 0 or the errno of a failed close (EINTR counts
    // as closed: Linux has released the descriptor by then).
    int close_checked() noexcept;

private:
    int fd_ = -1;
};

// open(2) and openat(2) with O_CLOEXEC added and EINTR retried. An invalid
// descriptor (errno set) when refused; a path with a NUL is refused EINVAL.
FileDescriptor open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;
FileDescriptor open_file_at(int dir_fd, const char* name, int flags, mode_t mode = 0) noexcept;

// Whether `fd` is open on the file (device, inode). A forked child cannot
// take an inherited descriptor number on trust: the system copies the
// descriptor table before memory, and the parent's other threads go on
// meanwhile, so a number that one of them opened in between is in the
// child's memory but not open there, or open on another file (one that
// thread had closed). Used (or closed) blindly it would read another file,
// or close a descriptor the child opened since.
bool descriptor_is(int fd, std::uint64_t dev, std::uint64_t ino) noexcept;

// What a transfer loop moved, and the errno that stopped it (0 when it
// stopped for end of file or a write that made no progress).
struct IoResult {
    std::size_t done = 0;
    int error = 0;
    bool complete(std::size_t wanted) const noexcept { return error == 0 && done == wanted; }
};

// pread/pwrite until `n` bytes are moved, end of file is reached (reads), no
// progress is made (writes) or the system refuses.
IoResult read_fully_at(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept;
IoResult write_fully_at(int fd, const void* buf, std::size_t n, std::uint64_t offset) noexcept;
// The same at the file position (pipes, freshly created files).
IoResult read_fully(int fd, void* buf, std::size_t n) noexcept;
IoResult write_fully(int fd, const void* buf, std::size_t n) noexcept;

// Test hook: a function called before every write these functions make
// (and before the renames and length changes of the storage layers), in
// the writing thread; null for none. For tests that stop a writer at each
// of its writes in turn.
using BeforeWrite = void (*)();
void set_before_write(BeforeWrite hook) noexcept;
void before_write() noexcept;

// The whole of `n` bytes at `offset`, or OsError (EIO when a write makes no
// progress).
void write_all_at(int fd, const void* buf, std::size_t n, std::uint64_t offset);
// The whole of the pieces `parts`, one after another from `offset`, with
// pwritev (a short write goes on where it stopped), or OsError as above.
// `parts` is left emptied.
void write_vector_at(int fd, std::vector<iovec>& parts, std::uint64_t offset);

// fsync with EINTR retried: 0 or the errno. Inside a DeferredSyncs scope
// of the calling thread: nothing, and 0.
int fsync_descriptor(int fd) noexcept;
// The same with fdatasync: the bytes and what reading them back needs
// (length, allocation), without the timestamps.
int fdatasync_descriptor(int fd) noexcept;

// While one lives on a thread, the syncs of that thread (fsync_descriptor,
// fdatasync_descriptor and everything built on them: sync_file_data, sync_file, sync_directory, atomic replacement,
// the lock file's records) are left out and the bytes stay in the page
// cache, where every process reads them. For a new table, whose files each
// cost a device flush when made one by one: its owner makes all of them and
// the directory durable in one pass later, with fsyncs made outside any
// scope. Scopes nest.
class DeferredSyncs {
public:
    DeferredSyncs() noexcept;
    ~DeferredSyncs();
    DeferredSyncs(const DeferredSyncs&) = delete;
    DeferredSyncs& operator=(const DeferredSyncs&) = delete;
    // Whether the calling thread is inside a scope: writers skip what only
    // serves an fsync to come (starting the writeback early) as well.
    static bool active() noexcept;

private:
    bool outer_;
};

// An fsync of one file run on a thread of its own, so that the device
// writes what was put while the caller goes on (the next puts, the rest of a
// flush) and the fsync the flush makes later finds little left to wait for.
// It stands in for none of the flush's fsyncs; its result is taken before
// the flush publishes, because a failed fsync reports its error once, to
// whichever fsync comes first.
class EarlySync {
public:
    // None when the file cannot be opened, no thread can be had, or fsyncs
    // are deferred on the calling thread (DeferredSyncs).
    static std::unique_ptr<EarlySync> start(const std::filesystem::path& path) noexcept;
    EarlySync(const EarlySync&) = delete;
    EarlySync& operator=(const EarlySync&) = delete;
    // Waits for the fsync.
    ~EarlySync();

    const std::filesystem::path& path() const noexcept { return path_; }
    bool done() const noexcept;
    // Waits for the fsync; FileIoError when it failed. In a child forked
    // since it started, which has no such thread, these wait for nothing.
    void wait();

private:
    struct State;
    EarlySync(std::filesystem::path path, std::shared_ptr<State> state) noexcept;
    std::filesystem::path path_;
    std::shared_ptr<State> state_;
    pid_t owner_;
};

// Make a data file's content durable (fsync), and a directory's entries
// (the renames of write_atomic). Writers call these before they publish the
// change through the sync record of table.lock, so that the record never
// reaches the disk ahead of the data it describes. Never use sync_file on
// table.lock itself: closing any descriptor of that file drops the record
// locks this process holds on it. Throw FileIoError.
void sync_file(const std::filesystem::path& path);
void sync_directory(const std::filesystem::path& dir);
// sync_file with fdatasync: the content and what reading it back needs
// (length, allocation) without the timestamps, which nothing here reads
// back after a crash. Where only timestamps changed besides the bytes (a
// file written over in place) it saves a write of the inode, or a commit of
// the file system's journal, before the device flush.
void sync_file_data(const std::filesystem::path& path);

// What tells one file from another that later takes its path: device and
// inode, and the birth time where the file system keeps one (an inode
// freed by a removal is handed to the next file made). Two identities are
// the same file when device and inode agree and so do their birth times,
// where both have one.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::optional<std::pair<std::int64_t, std::uint32_t>> birth;

    bool same_file(const FileIdentity& o) const noexcept {
        return dev == o.dev && ino == o.ino && (!birth || !o.birth || *birth == *o.birth);
    }
};
// The identity of the file at `path` (symbolic links followed); none when it
// cannot be queried.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

// Whether a directory's entries may have changed (a file renamed into it or
// created in it by this process) since its last sync_directory here: a
// flush that only wrote into existing files skips the directory's fsync,
// which costs a device flush. Writers that make entries note them; a
// directory that cannot be identified counts as changed.
void note_entries_changed(const std::filesystem::path& dir) noexcept;
bool entries_changed(const std::filesystem::path& dir) noexcept;

}  // namespace vornakel
