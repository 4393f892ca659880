#pragma once
// Mapped data files and atomic whole-file replacement.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "core/base/error.hpp"
#include "core/storage/file.hpp"

namespace vornakel {

// The whole content of a data file: a read-only shared map, or owned bytes
// for an empty file. Moves only; unmaps on destruction.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    // Takes ownership of the descriptor and closes it whatever the outcome.
    // Throws OsError.
    static Buffer from_file(int fd);
    // Opens (O_RDONLY|O_CLOEXEC) and maps; throws FileIoError naming the path.
    static Buffer open(const std::filesystem::path& path);
    // Maps `file`, opened read-only from `path` earlier (the file it was
    // then, whatever has since been put at the path); throws FileIoError
    // naming the path.
    static Buffer from_opened(FileDescriptor file, const std::filesystem::path& path);

    std::span<const std::uint8_t> bytes() const noexcept {
        return map_ ? std::span<const std::uint8_t>(map_, map_len_) : std::span<const std::uint8_t>(owned_);
    }
    const std::uint8_t* data() const noexcept { return map_ ? map_ : owned_.data(); }
    std::size_t size() const noexcept { return map_ ? map_len_ : owned_.size(); }
    bool mapped() const noexcept { return map_ != nullptr; }
    // For a buffer opened by path, a number no other such buffer of this
    // process has had (addresses of buffers and maps are reused once freed);
    // 0 for the others.
    std::uint64_t serial() const noexcept { return source_ ? source_->serial : 0; }

    // Copy n bytes at `offset` of the mapped file with pread into dst: the
    // kernel copies from the page cache with no page faults on the map. False
    // (dst undefined) when the buffer was not opened by path, the file at the
    // path is no longer the mapped one, or the read comes up short.
    bool read_at(std::uint64_t offset, std::uint8_t* dst, std::uint64_t n) const noexcept;
    // The same for consecutive bytes from `offset` on scattered over
    // `parts` in order (one system call for up to IOV_MAX parts); the
    // entries of `parts` may be changed. False as for read_at.
    bool read_scattered_at(std::uint64_t offset, std::span<struct iovec> parts) const noexcept;
    // True when [p, p + n) lies inside this buffer's bytes.
    bool contains(const std::uint8_t* p, std::uint64_t n) const noexcept {
        const auto b = reinterpret_cast<std::uintptr_t>(data());
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= b && a - b <= size() && n <= size() - (a - b);
    }

    // Let the system drop the cached pages; the map stays valid.
    void drop_pages() const noexcept;
    // The same for the pages of [lo, hi) that lie inside this buffer's map.
    void drop_pages_in(const std::uint8_t* lo, const std::uint8_t* hi) const noexcept;

private:
    // The file a buffer opened by path was mapped from, reopened for reads
    // on first use (and checked to be the same file).
    struct Source {
        std::filesystem::path path;
        const std::uint64_t serial = next_serial();
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::once_flag once;
        FileDescriptor fd;
        ~Source();
    };
    static std::uint64_t next_serial() noexcept;

    const std::uint8_t* map_ = nullptr;
    std::size_t map_len_ = 0;
    std::vector<std::uint8_t> owned_;
    std::unique_ptr<Source> source_;
};

std::size_t system_page_size() noexcept;

// Replace (or create) `target` with exactly `bytes`, through a temporary file
// beside it and a rename: ".{name}.vornakel-tmp-{pid}-{seq}", created
// exclusively (never through a symbolic link), written, fsync'ed and closed
// before the rename. The new file keeps the permission bits of the regular
// file it replaces. On failure the temporary file is removed and the target
// is untouched. Throws OsError.
void write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// How a whole file of a table gets new content. A table that another
// process has open keeps its files: that process holds descriptors on them,
// and what it reads or writes through them after a rename would be the old
// file, lost to everyone else.
enum class Replace {
    Atomic,   // a new file renamed over the old one (write_atomic)
    InPlace,  // the bytes written into the existing file, which keeps its inode
};

// Makes `bytes` the whole content of `target`. Atomic: write_atomic. InPlace:
// written over the existing regular file from offset 0, the file then cut or
// extended to the new length and fsync'ed; a target that does not exist yet
// is created through write_atomic, since nobody can hold it open. Throws
// OsError; an in-place write that fails part-way leaves the file mixed.
void write_whole_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, Replace how);

// The same in steps, for content written piece by piece: the temporary file
// is created when the object is made, filled by write, and renamed over the
// target by commit. Until commit succeeds the target is untouched; a file
// never committed is removed when the object goes. Each step throws OsError.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    void write(std::span<const std::uint8_t> bytes);
    // Asks the kernel to start writing bytes offset .. offset + length - 1
    // to the device now, so that the fsync of commit() waits for little.
    // Advice only: nothing happens where the system has no such call.
    void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
    // Makes the file `length` bytes long, the bytes past what was written
    // zeros that are not written one by one (reserved where the file system
    // can, so that a full disk fails here).
    void zero_extend(std::uint64_t length);
    // Makes the content durable and closes the temporary file: after it,
    // commit only renames, so that several files finished first are then
    // put in place together, or none of them when finishing one fails.
    void finish();
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path tmp_;
    FileDescriptor fd_;
    bool finished_ = false;
    bool committed_ = false;
};

// The whole content of a small file, read into memory (not mapped); throws
// OsError. Never use it on table.lock: closing the descriptor would drop the
// record locks this process holds on that file.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

}  // namespace vornakel
