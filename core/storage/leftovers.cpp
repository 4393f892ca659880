/*
 * Clears a table directory of abandoned temporary files by parsing the writer's process id out of
 * each name and probing that process with signal 0. Parsing comes first, so a name that doesn't
 * match is skipped before any process or file is examined.
 */
#include "core/storage/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "core/storage/dir_walk.hpp"
#include "core/storage/file.hpp"

namespace vornakel {

namespace {

constexpr std::string_view marker = ".vornakel-tmp-";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether a process of that id runs (one of another user's counts).
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<pid_t> table_temp_file_writer(std::string_view name) {
    if (!name.starts_with(".table.")) return std::nullopt;
    // The last marker counts: ".table.f0.vornakel-tmp-123-4" leaves the tail "123-4" and yields
    // 123.
    const std::size_t at = name.rfind(marker);
    // The marker can't share the prefix's closing dot: in ".table.vornakel-tmp-1-2" it starts at
    // 6, below 7.
    if (at == std::string_view::npos || at < std::string_view(".table.").size()) return std::nullopt;
    const std::string_view tail = name.substr(at + marker.size());
    const std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = tail.substr(0, dash);
    if (!all_digits(pid_text) || !all_digits(tail.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    const auto r = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // Digits too large for pid_t fail here, and so does 0, which kill would take as the caller's
    // own process group.
    if (r.ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

std::uint64_t remove_dead_writers_files(const std::filesystem::path& dir) noexcept {
    std::uint64_t removed = 0;
    try {
        const FileDescriptor fd = open_file(dir, O_RDONLY | O_DIRECTORY);
        if (!fd) return 0;
        for (const DirEntry& e : list_directory(fd.get())) {
            const auto pid = table_temp_file_writer(e.name);
            if (!pid || alive(*pid)) continue;
            struct stat st {};
            // Names resolve against the open descriptor, so renaming the directory meanwhile
            // doesn't redirect the removal.
            if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlinkat(fd.get(), e.name.c_str(), 0) == 0) ++removed;
        }
    } catch (...) {
        // Leftovers are only space: a directory that cannot be read keeps them.
    }
    // After an exception this still counts the files removed before it.
    return removed;
}

}  // namespace vornakel
