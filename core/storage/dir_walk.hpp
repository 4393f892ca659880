#pragma once
// Walking directory trees through descriptors without ever following a
// symbolic link: listing an open directory, and removing a tree, where a link
// met anywhere (the top included) is unlinked itself and its target is left
// alone.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace vornakel {

enum class DirWalkErrorKind { Os, TooDeep };

// Os: the operating-system error text "{text} (os error {n})", with `code`;
// TooDeep: "directory tree deeper than {} levels".
class DirWalkError : public KindError<DirWalkErrorKind> {
public:
    DirWalkError(DirWalkErrorKind kind, std::string message, int code)
        : KindError(kind, std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Trees deeper than this are refused rather than walked.
inline constexpr int max_walk_depth = 256;

struct DirEntry {
    std::string name;
    // S_IFDIR, S_IFREG or S_IFLNK; S_IFIFO for every other kind (pipes,
    // sockets, devices), which a walk never follows.
    mode_t type;
};

// The entries of the open directory `dir` (which stays open), "." and ".."
// left out, each with its own type (a link to a directory is a link).
// Throws DirWalkError.
std::vector<DirEntry> list_directory(int dir);

// Removes the directory tree at `path`, or the symbolic link at `path`
// itself. Anything else at `path` (a regular file, a pipe) is refused with
// ENOTDIR, and "." or ".." as the last component with EINVAL, before anything
// is touched. Throws DirWalkError; what was removed before a failure stays
// removed.
void remove_tree(const std::string& path);

}  // namespace vornakel
