/*
 * Lists a directory and deletes a tree, naming entries relative to open descriptors, so that the
 * work stays in the directories that were opened even if a path is renamed meanwhile. remove_tree
 * splits off the last component, opens its parent and decides by the type found there; clear_dir
 * then empties the directory depth first, taking its entries from list_directory. Failures of
 * system calls reach the caller as DirWalkError, with errno captured before any cleanup call can
 * change it.
 */
#include "core/storage/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/file.hpp"

namespace vornakel {

namespace {

using Fd = FileDescriptor;

[[noreturn]] void fail_os(int err) { throw DirWalkError(DirWalkErrorKind::Os, os_error_text(err), err); }

// With O_NOFOLLOW the open fails if the name has become a symbolic link since its type was read,
// instead of leading into the link's target.
Fd open_dir_at(int parent, const char* name) { return open_file_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); }

mode_t kind_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        case DT_LNK: return S_IFLNK;
        default: return S_IFIFO;
    }
}

}  // namespace

std::vector<DirEntry> list_directory(int dir) {
    // closedir closes the descriptor the stream was given, so the stream works on a duplicate and
    // the caller's `dir` stays open.
    Fd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!listing) fail_os(errno);
    DIR* d = ::fdopendir(listing.get());
    if (!d) fail_os(errno);
    // From here on closedir closes the duplicate; leaving it in `listing` as well would close it
    // twice.
    listing.release();
    ::rewinddir(d);  // the duplicate shares its offset with `dir`
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared first, tells
        // them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) fail_os(err);
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        mode_t type = kind_of(e->d_type);
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                ::closedir(d);
                fail_os(err);
            }
            type = st.st_mode & S_IFMT;
            if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) type = S_IFIFO;
        }
        out.push_back({std::string(name), type});
    }
}

namespace {

// Removes everything inside the open directory `dir`.
void clear_dir(int dir, int depth) {
    // The top directory has depth 0, so one at depth 256 is still emptied and one at depth 257
    // throws before its entries are listed.
    if (depth > max_walk_depth)
        throw DirWalkError(DirWalkErrorKind::TooDeep, fmt::format("directory tree deeper than {} levels", max_walk_depth), 0);
    for (const DirEntry& e : list_directory(dir)) {
        if (e.type == S_IFDIR) {
            Fd sub = open_dir_at(dir, e.name.c_str());
            if (!sub) fail_os(errno);
            clear_dir(sub.get(), depth + 1);
            if (::unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0) fail_os(errno);
        } else if (::unlinkat(dir, e.name.c_str(), 0) != 0) {
            fail_os(errno);
        }
    }
}

}  // namespace

void remove_tree(const std::string& path) {
    if (path.find('\0') != std::string::npos) fail_os(EINVAL);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // "." and ".." (and the root) cannot be removed by name.
    if (name.empty() || name == "." || name == "..") fail_os(EINVAL);
    // "/a" gives the parent "/", "a/b/" gives "a", and a bare "a" gives ".".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    Fd parent_fd = open_file(parent, O_RDONLY | O_DIRECTORY);
    if (!parent_fd) fail_os(errno);
    struct stat st {};
    if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_os(errno);
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) fail_os(errno);
        return;
    }
    if (!S_ISDIR(st.st_mode)) fail_os(ENOTDIR);
    {
        Fd dir = open_dir_at(parent_fd.get(), name.c_str());
        if (!dir) fail_os(errno);
        clear_dir(dir.get(), 0);
    }
    if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) fail_os(errno);
}

}  // namespace vornakel
