/*
 * Copies a directory tree by working relative to open directory descriptors, so an entry is
 * reached from its parent's descriptor and not by resolving the whole path again. Both entry
 * points check the paths, open the source, create the target exclusively, and then hand both
 * descriptors to TreeCopy, which recurses through the subdirectories. Files go through copy_file,
 * which lets the kernel move the bytes and falls back to a buffer. A failure is thrown as
 * TreeCopyError, and nothing already made is removed.
 */
#include "core/storage/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/dir_walk.hpp"
#include "core/storage/file.hpp"
#include "core/storage/paths.hpp"

namespace vornakel {

namespace {

using Fd = FileDescriptor;

[[noreturn]] void fail(TreeCopyErrorKind kind, std::string text) { throw TreeCopyError(kind, std::move(text)); }

// The error number comes in as an argument because building the message may itself change errno.
[[noreturn]] void fail_at(const char* what, const std::string& path, int err) {
    fail(TreeCopyErrorKind::Os, fmt::format("cannot {} {}: {}", what, quote_path(path), os_error_text(err)));
}

// O_NOFOLLOW guards only the last component of a path, so callers pass a single name here, and a
// link under that name makes the open fail.
Fd open_dir_at(int parent, const char* name) { return open_file_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); }

// A new directory `name` in `parent_fd` (never an existing one), opened.
Fd make_dir(int parent_fd, const std::string& name, const std::string& shown) {
    // mkdirat fails with EEXIST for anything already under this name, a link included, which is
    // what keeps the copy from merging into an existing directory.
    if (::mkdirat(parent_fd, name.c_str(), 0777) != 0) fail_at("create", shown, errno);
    Fd fd = open_dir_at(parent_fd, name.c_str());
    if (!fd) fail_at("create", shown, errno);
    return fd;
}

// Moves the bytes of `in` from `offset` on to the end of `out` through a
// buffer: where the kernel cannot copy between the two files itself.
IoResult copy_through_buffer(int in, int out, std::uint64_t offset) {
    // Works in blocks of 1 MiB at explicit positions, the same one in both files. A file of 2.5
    // MiB takes two full reads and one short read, which ends the loop; one of exactly 2 MiB needs
    // a third read that returns nothing.
    std::vector<char> buf(std::size_t{1} << 20);
    IoResult total;
    for (;;) {
        const IoResult r = read_fully_at(in, buf.data(), buf.size(), offset);
        if (r.error != 0) return {total.done, r.error};
        if (r.done == 0) return total;
        const IoResult w = write_fully_at(out, buf.data(), r.done, offset);
        // A short write without an error number becomes EIO, since a 0 here would tell the caller
        // that the copy had succeeded.
        if (!w.complete(r.done)) return {total.done, w.error != 0 ? w.error : EIO};
        offset += r.done;
        total.done += r.done;
        if (r.done < buf.size()) return total;  // end of file
    }
}

// Copies the whole of `in` to the empty file `out`, in the kernel where it
// can (no trip of the bytes through this process), until the end of `in`
// as it stands then: a file that grows meanwhile is copied as far as it got.
int copy_contents(int in, int out) {
    before_write();
    std::uint64_t offset = 0;
    for (;;) {
        // With null offsets the kernel advances the file positions of both descriptors itself. The
        // separate count in offset is kept for the fallback, which needs an explicit position: if
        // the call is refused after 1 GiB, the buffer copy goes on at byte 1073741824.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // Filesystems and kernels that refuse the call for this pair of files.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
            errno == ETXTBSY || errno == EPERM)
            return copy_through_buffer(in, out, offset).error;
        return errno;
    }
}

// Reads the entry under its raw name but creates it under `text`, the readable form; `shown`
// serves only for messages.
void copy_file(int from_dir, const std::string& name, int to_dir, const std::string& text, const std::string& shown) {
    Fd in = open_file_at(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!in) fail_at("copy to", shown, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail_at("copy to", shown, errno);
    // The type from the directory listing may be out of date by now, so the opened file itself is
    // checked.
    if (!S_ISREG(st.st_mode)) fail_at("copy to", shown, EINVAL);
    // The file stays private to its owner (0600) while it is being filled. The final mode is set
    // only afterwards through the descriptor, where the umask has no effect; a read-only source
    // such as 0444 can be copied this way too.
    Fd out = open_file_at(to_dir, text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) fail_at("copy to", shown, errno);
    if (const int err = copy_contents(in.get(), out.get()); err != 0) fail_at("copy to", shown, err);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail_at("copy to", shown, errno);
    // Closing can report a write error that was held back until then, so its result counts as part
    // of the copy.
    if (const int err = out.close_checked(); err != 0) fail_at("copy to", shown, err);
}

class TreeCopy {
public:
    // `to_root`: the open directory the copy started in, never copied into itself.
    TreeCopy(const Fd& to_root, const CopiedDirHook& on_dir) : on_dir_(on_dir) {
        struct stat st {};
        if (::fstat(to_root.get(), &st) != 0) fail(TreeCopyErrorKind::Os, os_error_text(errno));
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }

    // Copies the contents of the directory `from` (open as `from_fd`) into
    // the new, empty directory `to` (open as `to_fd`).
    void copy(const std::string& from, const Fd& from_fd, const std::string& to, const Fd& to_fd, int depth) {
        // The starting directory has depth 0, so directories up to max_walk_depth levels below it
        // are copied.
        if (depth > max_walk_depth)
            fail(TreeCopyErrorKind::TooDeep,
                 fmt::format("cannot read {}: directory tree deeper than {} levels", quote_path(from), max_walk_depth));
        std::vector<DirEntry> entries;
        try {
            entries = list_directory(from_fd.get());
        } catch (const DirWalkError& e) {
            fail(TreeCopyErrorKind::Os, fmt::format("cannot read {}: {}", quote_path(from), e.message()));
        }
        for (const DirEntry& e : entries) {
            const std::string text = lossy_utf8(e.name);
            // The filter looks at the converted name, the one the copy would get. If two source
            // names convert to the same text, the second creation fails instead of replacing the
            // first.
            if (text.starts_with(".") || text.ends_with(".lock")) continue;
            const std::string target = join_path(to, text);
            if (e.type == S_IFREG) {
                copy_file(from_fd.get(), e.name, to_fd.get(), text, target);
            } else if (e.type == S_IFDIR) {
                const std::string source = join_path(from, e.name);
                Fd sub_from = open_dir_at(from_fd.get(), e.name.c_str());
                if (!sub_from) fail_at("read", source, errno);
                struct stat st {};
                // Device and inode identify the copy's own root whatever path leads to it. The
                // test comes before make_dir, so no empty directory is left behind for it.
                if (::fstat(sub_from.get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) continue;
                const Fd sub_to = make_dir(to_fd.get(), text, target);
                copy(source, sub_from, target, sub_to, depth + 1);
            }
        }
        // Runs after the recursion, so subdirectories are reported before their parent and the
        // root comes last.
        if (on_dir_) on_dir_(from, to);
    }

private:
    const CopiedDirHook& on_dir_;
    dev_t dev_;
    ino_t ino_;
};

void refuse_into_itself(const std::string& source, const std::string& target) {
    if (lies_inside(source, target))
        fail(TreeCopyErrorKind::IntoItself, fmt::format("cannot copy {} into {}, which lies inside it", source, target));
}

// The source directory, opened before anything is made for the copy.
Fd open_source(const std::string& source) {
    // Unlike open_dir_at this follows a link, because the caller may name the source through one.
    Fd from = open_file(source, O_RDONLY | O_DIRECTORY);
    if (!from) fail_at("read", source, errno);
    return from;
}

}  // namespace

void copy_tree(const std::string& source, const std::string& target, const CopiedDirHook& on_dir) {
    // c_str() would end at an embedded NUL and address a different, shorter path.
    if (source.find('\0') != std::string::npos) fail_at("read", source, EINVAL);
    if (target.find('\0') != std::string::npos) fail_at("create", target, EINVAL);
    refuse_into_itself(source, target);
    const Fd from = open_source(source);
    const std::string parent = parent_of(target);
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        // An error is ignored if the parent is a directory after all, for instance because another
        // process made it meanwhile.
        if (ec && !is_directory(parent)) fail_at("create", parent, ec.value());
    }
    if (::mkdir(target.c_str(), 0777) != 0) fail_at("create", target, errno);
    const Fd to = open_file(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!to) fail_at("create", target, errno);
    TreeCopy(to, on_dir).copy(source, from, target, to, 0);
}

void copy_tree_below(const std::string& top, const std::string& source, const std::string& target,
                     const CopiedDirHook& on_dir) {
    if (source.find('\0') != std::string::npos) fail_at("read", source, EINVAL);
    if (top.find('\0') != std::string::npos || target.find('\0') != std::string::npos)
        fail_at("create", target, EINVAL);
    const auto top_parts = path_components(top.empty() ? "." : top);
    const auto parts = path_components(target);
    // Guarantees that the target has at least one component more than top, so parts.back() below
    // is a name of its own.
    if (!strictly_inside(parts, top_parts)) fail_at("create", target, EINVAL);
    refuse_into_itself(source, target);
    const Fd from = open_source(source);
    Fd dir = open_file(top.empty() ? std::string(".") : top, O_RDONLY | O_DIRECTORY);
    if (!dir) fail_at("create", target, errno);
    // Makes the levels between top and the target. If top has 2 components and the target 5,
    // indices 2 and 3 are handled here and index 4 is left for make_dir.
    for (std::size_t i = top_parts.size(); i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        // An existing entry is accepted at this point, but the open that follows still refuses it
        // if it is a link or not a directory.
        if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) fail_at("create", target, errno);
        Fd next = open_dir_at(dir.get(), name);
        if (!next) fail_at("create", target, errno);
        dir = std::move(next);
    }
    struct stat st {};
    // This check exists to give the Exists error. A target that appears after it is still refused
    // by make_dir, then with kind Os.
    if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        fail(TreeCopyErrorKind::Exists, fmt::format("Table {} already exists", target));
    const Fd to = make_dir(dir.get(), parts.back(), target);
    TreeCopy(to, on_dir).copy(source, from, target, to, 0);
}

}  // namespace vornakel
