// Positioned reads and writes of files changed in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "core/base/fork_renew.hpp"
#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/grow_internal.hpp"
#include "core/stman/written_files.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel::grow {

namespace {

// Writes still let through before write_at starts to fail; any negative value turns the fault off.
std::atomic<std::int64_t> writes_before_fault{-1};
std::mutex observer_mutex;
fault::WriteObserver observer;
// A fork while another thread holds the mutex would leave it locked in the child for good. The
// bool exists so that the registration runs once, during static initialisation.
const bool observer_renewed = (renew_in_forked_child(observer_mutex), true);

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(err)));
}

// Offsets travel as off_t: anything past its range cannot be addressed.
off_t to_off(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    // The offset is checked first so that max - offset cannot wrap. With offset equal to max, a
    // length of 0 passes and a length of 1 fails with EFBIG.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max || length > max - offset) fail(path, EFBIG);
    return static_cast<off_t>(offset);
}

// Counts down with a compare-exchange so that concurrent writers each use up one permitted write;
// a lost race reloads n and tries again. Starting from 2, two writes pass (2 to 1, 1 to 0) and the
// third fails, as do those after it, since 0 is not decremented.
bool injected_fault() noexcept {
    std::int64_t n = writes_before_fault.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (n == 0) return true;
        if (writes_before_fault.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return false;
    }
    return false;
}

// Files changed through this code and not yet synced. The key is device and inode, so a file is
// found again under another path or after a rename.
struct WrittenFiles {
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> ids;
    // Set when a write could not be recorded. Nothing here clears it, and from then on
    // sync_if_written skips no file.
    bool unknown = false;
};

WrittenFiles& written_files() {
    static WrittenFiles* w = [] {
        auto* made = new WrittenFiles;  // lives as long as the process
        renew_in_forked_child(made->mutex);
        return made;
    }();
    return *w;
}

}  // namespace

// Must not throw, so a failed fstat or a failed insertion falls back to the unknown flag, which
// costs extra syncs but loses none.
void note_written(int fd) noexcept {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    WrittenFiles& w = written_files();
    std::lock_guard lock(w.mutex);
    try {
        if (known) w.ids.emplace(st.st_dev, st.st_ino);
        else w.unknown = true;
    } catch (...) {
        w.unknown = true;
    }
}

namespace {

// With always false, a file that is not noted returns without any device access. A path that
// cannot be examined has no id and goes on to the sync, which is left to report the trouble.
void sync_noted(const std::filesystem::path& path, bool always) {
    struct stat st {};
    std::optional<std::pair<dev_t, ino_t>> id;
    if (!path_has_nul(path) && ::stat(path.c_str(), &st) == 0) id.emplace(st.st_dev, st.st_ino);
    WrittenFiles& w = written_files();
    bool noted = false;
    {
        std::lock_guard lock(w.mutex);
        if (!always && id && !w.unknown && !w.ids.count(*id)) return;
        // Forgotten before the fsync: a write made while it runs is noted
        // again and waits for the next one.
        if (id) noted = w.ids.erase(*id) != 0;
    }
    try {
        // A data file's bytes and length; its timestamps need no device
        // write of their own.
        sync_file_data(path);
    } catch (...) {
        // The data may not have reached the disk, so the note goes back; otherwise a later
        // sync_if_written would skip the file.
        if (noted) {
            std::lock_guard lock(w.mutex);
            w.ids.insert(*id);
        }
        throw;
    }
}

// Only gets the kernel going on the dirty pages. Failures are ignored and the note stays in place,
// because durability still depends on a later sync.
void start_writeback_noted(const std::filesystem::path& path, bool always) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    if (DeferredSyncs::active() || path_has_nul(path)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!always) {
        WrittenFiles& w = written_files();
        std::lock_guard lock(w.mutex);
        if (!w.unknown && !w.ids.count({st.st_dev, st.st_ino})) return;
    }
    // Read-only access is enough to start writeback. The range of offset 0 and length 0 below
    // means everything up to the end of the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
#else
    (void)path;
    (void)always;
#endif
}

}  // namespace

namespace {

// Follows the same forget, sync, restore order as sync_noted, but takes the identity from the open
// descriptor, so it concerns the file actually held open even if the path has come to name
// another.
void sync_forgetting_note(int fd, const std::filesystem::path& path, bool data_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileIoError(path, errno);
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    WrittenFiles& w = written_files();
    bool noted = false;
    {
        std::lock_guard lock(w.mutex);
        noted = w.ids.erase(id) != 0;
    }
    if (const int err = data_only ? fdatasync_descriptor(fd) : fsync_descriptor(fd)) {
        if (noted) {
            std::lock_guard lock(w.mutex);
            w.ids.insert(id);
        }
        throw FileIoError(path, err);
    }
}

}  // namespace

void sync_data_of_written(int fd, const std::filesystem::path& path) { sync_forgetting_note(fd, path, true); }

void sync_of_written(int fd, const std::filesystem::path& path) { sync_forgetting_note(fd, path, false); }

void sync_if_written(const std::filesystem::path& path) { sync_noted(path, false); }

// Answers true when the file cannot be examined: a needless sync is harmless, a skipped one is
// not.
bool noted_as_written(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (path_has_nul(path) || ::stat(path.c_str(), &st) != 0) return true;
    WrittenFiles& w = written_files();
    std::lock_guard lock(w.mutex);
    return w.unknown || w.ids.count({st.st_dev, st.st_ino}) != 0;
}

bool any_noted_as_written() noexcept {
    WrittenFiles& w = written_files();
    std::lock_guard lock(w.mutex);
    return w.unknown || !w.ids.empty();
}

void sync_written_or_not(const std::filesystem::path& path) { sync_noted(path, true); }

void start_writeback_if_written(const std::filesystem::path& path) noexcept { start_writeback_noted(path, false); }

void start_writeback(const std::filesystem::path& path) noexcept { start_writeback_noted(path, true); }

namespace fault {
// With 0 the very next write_at fails; negative values all become -1, which lets writes through.
void fail_writes_after(std::int64_t n) noexcept { writes_before_fault.store(n < 0 ? -1 : n); }
void observe_writes(WriteObserver o) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(o);
}
}  // namespace fault

namespace {

// The type is checked on the opened descriptor, not on the path, so the file that was checked is
// the file that gets used. A read-only open succeeds on a directory, hence the explicit EISDIR.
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

// Either the whole span is written or GrowError is thrown; after a throw, part of the bytes may
// already be in the file.
void write_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
              std::span<const std::uint8_t> bytes) {
    to_off(path, offset, bytes.size());
    {
        // The observer runs under this lock, so it must not itself call write_at or
        // observe_writes. It is told of a write before the injected fault is decided, and so also
        // sees writes that then fail.
        std::lock_guard lock(observer_mutex);
        if (observer) observer(path, offset, bytes);
    }
    if (injected_fault()) fail(path, EIO);
    // Noted before the write, because a write that fails halfway has still changed the file and
    // needs its sync.
    note_written(file.fd());
    const IoResult r = write_fully_at(file.fd(), bytes.data(), bytes.size(), offset);
    if (r.error) fail(path, r.error);
    // A short write without an error code is reported as a full disk.
    if (!r.complete(bytes.size())) fail(path, ENOSPC);
}

void start_writeback_at(const File& file, std::uint64_t offset, std::uint64_t length) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    // A length of 0 would mean "to the end of the file" to sync_file_range, not an empty range.
    if (length == 0 || DeferredSyncs::active()) return;
    (void)::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

// Starts writeback in whole folios and in pieces of at least least_ bytes. If folio were 4 and
// least_ 8, with started_ at 0, an end of 7 rounds down to 4 and does nothing, while an end of 10
// rounds to 8 and sends [0, 8). The tail behind the last full folio is left to the later sync.
void WritebackPacer::written(std::uint64_t end) noexcept {
    const std::uint64_t until = end / folio * folio;
    if (until < started_ + least_) return;
    start_writeback_at(file_, started_, until - started_);
    started_ = until;
}

// Steps through the range by file page, not by position in the span. Take 10000 bytes at offset
// 1000 with zeros_from 0: the pieces are [1000, 4096), [4096, 8192) and [8192, 11000). If only the
// middle one is all zeros, the first and the last go out as two separate writes.
void write_over_zeros(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes, std::uint64_t zeros_from) {
    constexpr std::uint64_t page = 4096;
    static const std::array<std::uint8_t, page> zero_page{};
    const std::uint64_t end = offset + bytes.size();
    std::uint64_t run_start = offset;  // the pending write covers [run_start, at)
    std::uint64_t at = offset;
    while (at < end) {
        const std::uint64_t next = std::min(end, (at / page + 1) * page);
        const std::uint8_t* p = bytes.data() + (at - offset);
        // A piece that begins before zeros_from may lie over old data, so it is written even when
        // all zeros. No piece exceeds one page, which keeps the comparison inside zero_page.
        const bool needed = at < zeros_from || std::memcmp(p, zero_page.data(), next - at) != 0;
        if (!needed) {
            // The zero piece ends the pending run: what came before it is written, and the next
            // run begins behind it.
            if (run_start < at) write_at(file, path, run_start, bytes.subspan(run_start - offset, at - run_start));
            run_start = next;
        }
        at = next;
    }
    if (run_start < end) write_at(file, path, run_start, bytes.subspan(run_start - offset, end - run_start));
}

std::vector<std::uint8_t> read_at(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                                  std::size_t length) {
    // Also keeps offset + length from wrapping in the comparison below.
    to_off(path, offset, length);
    // The length is the caller's (a bucket size, a header), never a count
    // read from the file, but a file shorter than it must not make us hold
    // the memory: check the length first.
    if (file_length(file, path) < offset + length)
        throw GrowError(fmt::format("{}: unexpected end of file at offset {}", path.string(), offset));
    std::vector<std::uint8_t> out(length);
    read_into(file, path, offset, out);
    return out;
}

void read_into(const File& file, const std::filesystem::path& path, std::uint64_t offset, std::span<std::uint8_t> out) {
    to_off(path, offset, out.size());
    const IoResult r = read_fully_at(file.fd(), out.data(), out.size(), offset);
    if (r.error) fail(path, r.error);
    // The file may have become shorter since any earlier length check; the message gives the
    // offset where the data ended.
    if (r.done < out.size())
        throw GrowError(
            fmt::format("{}: unexpected end of file at offset {}", path.string(), offset + r.done));
}

std::uint64_t file_length(const File& file, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) fail(path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Only ever lengthens the file. Allocating the blocks here makes a full disk show up before data
// is written, and the added space reads as zeros, which write_over_zeros relies on.
void reserve(const File& file, const std::filesystem::path& path, std::uint64_t length) {
    const std::uint64_t now = file_length(file, path);
    if (length <= now) return;
    to_off(path, 0, length);
    note_written(file.fd());
    int rc;
    do {
        // posix_fallocate returns its error code and does not set errno.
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
    before_write();
    to_off(path, 0, length);
    note_written(file.fd());
    // Only an interrupted call is repeated; other errors are thrown.
    while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) fail(path, errno);
    }
}

}  // namespace vornakel::grow

namespace vornakel::grow {

namespace {
// The innermost live RootWrites of this thread, or null when root writes go straight to the file.
thread_local RootWrites* collecting = nullptr;
}  // namespace

// One queued change: bytes to put at an offset and, if length is set, the length the file has
// afterwards.
struct RootWrites::Item {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> length;
    // Written only once all the roots are in place, and a failure there is not reported.
    bool after = false;
    std::unique_ptr<AtomicFile> replacement;
    // What a committed root overwrote, for putting it back.
    std::optional<std::vector<std::uint8_t>> old_bytes;
    std::optional<std::uint64_t> old_length;
};

// Collectors nest as a stack through outer_, so they must be destroyed on the thread that made
// them, in reverse order.
RootWrites::RootWrites() : outer_(collecting) { collecting = this; }

// Does not commit: queued items that were not committed are discarded.
RootWrites::~RootWrites() { collecting = outer_; }

RootWrites* RootWrites::active() noexcept { return collecting; }

void RootWrites::add(const std::filesystem::path& path, std::uint64_t offset, std::vector<std::uint8_t> bytes,
                     std::optional<std::uint64_t> length, bool after) {
    Item item;
    item.path = path;
    item.offset = offset;
    item.bytes = std::move(bytes);
    item.length = length;
    item.after = after;
    items_.push_back(std::move(item));
}

// Writes and finishes the new file right away, so that running out of space shows before any root
// is touched; commit() only has to put it in place.
void RootWrites::add_replacement(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Item item;
    item.path = path;
    item.bytes.assign(bytes.begin(), bytes.end());
    // Marks the item as covering the whole file, which lets pending_header return its bytes.
    item.length = bytes.size();
    try {
        item.replacement = std::make_unique<AtomicFile>(path);
        item.replacement->write(bytes);
        item.replacement->finish();
    } catch (const OsError& e) {
        throw GrowError(fmt::format("{}: {}", path.string(), static_cast<const Error&>(e).message()));
    }
    items_.push_back(std::move(item));
}

// Searches from the newest item back, so the latest queued state wins. It accepts only an item
// whose bytes are the whole file. The span borrows from the item and ends when the item is dropped
// or its bytes change.
std::optional<std::span<const std::uint8_t>> RootWrites::pending_header(const std::filesystem::path& path) const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
        if (it->path == path && !it->after && it->offset == 0 && it->length == it->bytes.size()) return std::span(it->bytes);
    return std::nullopt;
}

bool RootWrites::empty() const noexcept { return items_.empty(); }

void RootWrites::drop(const std::filesystem::path& path) {
    std::erase_if(items_, [&](const Item& item) { return item.path == path; });
}

bool RootWrites::holds(const std::filesystem::path& path) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& item) { return item.path == path; });
}

// Unlike pending_header, also accepts a header that is only the start of a longer file.
std::optional<std::span<const std::uint8_t>> RootWrites::pending_root_header(const std::filesystem::path& path) const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
        if (it->path == path && !it->after && it->offset == 0 && !it->bytes.empty()) return std::span(it->bytes);
    return std::nullopt;
}

// Replacements are passed over because their bytes have already gone into the new file, where a
// change here would not reach.
void RootWrites::amend(const std::filesystem::path& path, const Amend& change) {
    for (Item& item : items_)
        if (item.path == path && !item.replacement) change(item.offset, item.bytes, item.length);
}

// Works in two passes: first the roots, which are rolled back on failure, then the items marked
// after. The gate comes from the first item's directory, so the items must share one directory.
// Pass gate_held when the caller already has that gate locked.
void RootWrites::commit(bool gate_held) {
    if (items_.empty()) return;
    // Readers in this process never see a root half written.
    const auto g = gate(items_.front().path.parent_path());
    std::unique_lock lock(*g, std::defer_lock);
    if (!gate_held) lock.lock();
    // The roots first, back to back: every byte they name is on disk.
    std::size_t done = 0;
    try {
        for (; done < items_.size(); ++done) {
            Item& item = items_[done];
            if (item.after) continue;
            if (item.replacement) {
                try {
                    item.replacement->commit();
                } catch (const OsError& e) {
                    throw GrowError(fmt::format("{}: {}", item.path.string(), static_cast<const Error&>(e).message()));
                }
                renamed_ = true;
                continue;
            }
            const File file = open_rw(item.path);
            const std::uint64_t length = file_length(file, item.path);
            // Only bytes that exist can be saved. Writing 300 bytes at offset 900 of a 1000-byte
            // file keeps 100; old_length then lets the rollback cut off the other 200. An offset
            // past the end keeps none.
            const std::uint64_t keep = item.offset < length ? std::min<std::uint64_t>(length - item.offset, item.bytes.size()) : 0;
            item.old_bytes = read_at(file, item.path, item.offset, static_cast<std::size_t>(keep));
            item.old_length = length;
            write_at(file, item.path, item.offset, item.bytes);
            if (item.length && *item.length != file_length(file, item.path)) set_length(file, item.path, *item.length);
        }
    } catch (const Error&) {
        // The roots already written get their old bytes back: a root that was
        // replaced whole stays, and so do those that cannot be put back.
        for (std::size_t k = done; k-- > 0;) {
            // Going backwards matters when two items overlap in one file: the oldest saved bytes
            // are put back last. Replacements have no old_bytes and are skipped.
            Item& item = items_[k];
            if (item.after || !item.old_bytes) continue;
            try {
                const File file = open_rw(item.path);
                write_at(file, item.path, item.offset, *item.old_bytes);
                if (item.old_length && *item.old_length != file_length(file, item.path))
                    set_length(file, item.path, *item.old_length);
            } catch (const Error&) {
            }
        }
        throw;
    }
    for (Item& item : items_) {
        if (!item.after) continue;
        try {
            const File file = open_rw(item.path);
            if (!item.bytes.empty()) write_at(file, item.path, item.offset, item.bytes);
            if (item.length && *item.length != file_length(file, item.path)) set_length(file, item.path, *item.length);
        } catch (const Error&) {
            // The roots name complete data whether or not this tidying is
            // done; a later step may rely on an earlier one (a header naming
            // a rewritten index), so none is taken past a failure.
            break;
        }
    }
}

// Call after commit(): renamed_ is set there. The set holds each path once, however many items
// name it.
void RootWrites::make_durable(const std::filesystem::path& dir) {
    std::set<std::filesystem::path> files;
    for (const Item& item : items_)
        if (!item.replacement) files.insert(item.path);
    // Writeback is started on all the files before the first wait, so that the device can work on
    // them together.
    for (const auto& f : files) start_writeback_if_written(f);
    if (files.size() < 2 || DeferredSyncs::active()) {
        for (const auto& f : files) sync_if_written(f);
    } else {
        // Each fsync waits for a journal commit: made at once, one commit
        // serves them all instead of one after another. The first failure is
        // reported once every file was tried.
        std::vector<std::future<void>> others;
        auto it = files.begin();
        try {
            // The tasks hold references into files, which is declared before the futures and so
            // outlives them.
            for (auto next = std::next(it); next != files.end(); ++next)
                others.push_back(std::async(std::launch::async, [&f = *next] { sync_if_written(f); }));
        } catch (const std::system_error&) {
            // No thread to be had: the ones not started are synced here.
        }
        std::exception_ptr failure;
        try {
            sync_if_written(*it);
        } catch (...) {
            failure = std::current_exception();
        }
        // Picks up where thread creation stopped. With five files and two threads started, the
        // first file was synced above, the next two belong to the threads, and this loop takes the
        // fourth and fifth.
        for (auto next = std::next(it, static_cast<std::ptrdiff_t>(others.size()) + 1); next != files.end(); ++next) {
            try {
                sync_if_written(*next);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        for (auto& other : others) {
            try {
                other.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    // A rename lasts through a crash only once its directory is synced. This is not reached when a
    // file sync above failed.
    if (renamed_) sync_directory(dir);
}

}  // namespace vornakel::grow
