#include "fsync_probe.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex probe_mutex;
bool recording = false;
std::vector<std::string> calls;
std::string fail_suffix;
int fail_err = 0;

// Notes the path behind `fd` and fails the call when asked to, else makes
// the system call `number` (fsync or fdatasync: either makes bytes durable).
int probed(long number, int fd) {
    {
        std::lock_guard lg(probe_mutex);
        if (recording || fail_err) {
            char buf[PATH_MAX];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
            if (recording) calls.push_back(path);
            if (fail_err && path.ends_with(fail_suffix)) {
                // The kernel still writes what it can; only the report fails.
                (void)::syscall(number, fd);
                errno = std::exchange(fail_err, 0);
                return -1;
            }
        }
    }
    return static_cast<int>(::syscall(number, fd));
}

}  // namespace

extern "C" int fsync(int fd) { return probed(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return probed(SYS_fdatasync, fd); }

namespace vornakel::test {

void fsync_probe_start() {
    std::lock_guard lg(probe_mutex);
    calls.clear();
    recording = true;
}

void fsync_probe_fail_once(std::string suffix, int err) {
    std::lock_guard lg(probe_mutex);
    fail_suffix = std::move(suffix);
    fail_err = err;
}

std::vector<std::string> fsync_probe_stop() {
    std::lock_guard lg(probe_mutex);
    recording = false;
    return std::move(calls);
}

}  // namespace vornakel::test
