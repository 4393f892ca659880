/*
 * Makes a uniquely named directory on construction, keeps its path, and removes the whole tree on
 * destruction.
 */
#include "core/storage/private_temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/storage/dir_walk.hpp"
#include "core/storage/paths.hpp"
#include "core/storage/scratch.hpp"

namespace vornakel {

PrivateTempDir::PrivateTempDir(std::string_view prefix) {
    const std::string dir = system_temp_dir();
    std::string pattern = join_path(dir, std::string(prefix) + "XXXXXX");
    // mkdtemp replaces the X's in place, so the pattern moved below is the real path. A NUL would
    // cut the template short.
    if (pattern.find('\0') != std::string::npos || !::mkdtemp(pattern.data()))
        throw Error(fmt::format("cannot create a scratch directory in {}: {}", lossy_utf8(dir),
                                os_error_text(pattern.find('\0') != std::string::npos ? EINVAL : errno)));
    path_ = std::move(pattern);
}

PrivateTempDir::~PrivateTempDir() {
    // An exception leaving a destructor would terminate the program.
    try {
        remove_tree(path_);
    } catch (...) {
        // Nothing to report to: the directory stays.
    }
}

}  // namespace vornakel
