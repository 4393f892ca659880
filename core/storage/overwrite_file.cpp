#include "core/storage/overwrite_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/storage/datafile.hpp"

namespace vornakel {

void overwrite_file(const std::string& path, std::string_view text) {
    if (path.find('\0') != std::string::npos) throw OsError(EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw OsError(errno);
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can be the first report of a failed write.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) throw OsError(err);
}

}  // namespace vornakel
