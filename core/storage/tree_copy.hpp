#pragma once
// Copying directory trees through descriptors. A symbolic link met inside a
// tree is never followed: the copy leaves it out, as it leaves out pipes,
// devices, hidden entries (names starting with ".") and lock files (names
// ending in ".lock"). Every directory and file a copy makes is new: made
// exclusively, never through a link, so nothing that exists is replaced.
// Files keep their permission bits.

#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace vornakel {

// Os: "cannot read {path}: …", "cannot create {path}: …" or
// "cannot copy to {path}: …" with the system's error text (paths quoted);
// TooDeep: "cannot read {path}: directory tree deeper than {} levels";
// IntoItself: "cannot copy {source} into {target}, which lies inside it";
// Exists: "Table {target} already exists".
enum class TreeCopyErrorKind { Os, TooDeep, IntoItself, Exists };
class TreeCopyError : public KindError<TreeCopyErrorKind> {
public:
    using KindError::KindError;
};

// Called once a directory's entries are copied, with the source directory
// and its copy; an exception it throws ends the copy.
using CopiedDirHook = std::function<void(const std::string& from, const std::string& to)>;

// Copies the directory `source` (which may be reached through a link) to the
// new directory `target`, made with any missing parents. A target inside the
// source is refused before anything is made; the target itself, met while
// walking, is skipped. Throws TreeCopyError; what was copied before a
// failure stays.
void copy_tree(const std::string& source, const std::string& target, const CopiedDirHook& on_dir = {});

// Copies `source` to `target`, which lies strictly inside the directory
// `top`: the missing directories between them are made one at a time,
// walking down from `top` without following links, and an existing target
// (a dangling link included) is refused with Exists. Throws TreeCopyError.
void copy_tree_below(const std::string& top, const std::string& source, const std::string& target,
                     const CopiedDirHook& on_dir = {});

}  // namespace vornakel
