#include "fsync_probe.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

namespace {

std::mutex probe_mutex;
bool recording = false;
std::vector<std::string> calls;

}  // namespace

extern "C" int fsync(int fd) {
    {
        std::lock_guard lg(probe_mutex);
        if (recording) {
            char buf[PATH_MAX];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            calls.emplace_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?"));
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace vornakel::test {

void fsync_probe_start() {
    std::lock_guard lg(probe_mutex);
    calls.clear();
    recording = true;
}

std::vector<std::string> fsync_probe_stop() {
    std::lock_guard lg(probe_mutex);
    recording = false;
    return std::move(calls);
}

}  // namespace vornakel::test
