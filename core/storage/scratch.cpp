#include "core/storage/scratch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/base/text.hpp"
#include "core/storage/dir_walk.hpp"

namespace vornakel {

std::string system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir ? std::string(dir) : std::string("/tmp");
}

std::uint32_t wall_clock_nanos() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint32_t>(ts.tv_nsec);
}

ScratchPath ScratchPath::hand_out(std::string_view name) {
    std::string dir = system_temp_dir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string path = lossy_utf8(dir + std::string(name));
    struct stat st {};
    const bool occupied =
        path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
    return ScratchPath(std::move(path), occupied);
}

void ScratchPath::remove() const noexcept {
    if (existed_before_) return;
    try {
        remove_tree(path_);
    } catch (...) {
    }
}

}  // namespace vornakel
