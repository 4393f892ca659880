/*
 * Reads the first three page counts of /proc/self/statm and turns resident less shared into bytes,
 * or 0 when reading or parsing fails.
 */
#include "core/base/process_memory.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vornakel {

std::size_t anonymous_resident() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0, shared = 0;
    // A shared count above resident would wrap the unsigned subtraction below.
    if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3 || shared > resident) return 0;
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return static_cast<std::size_t>(resident - shared) * page;
}

}  // namespace vornakel
