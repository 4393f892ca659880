/*
 * Sends text straight to a file descriptor with write(2), advancing past whatever part each call
 * accepted.
 */
#include "core/base/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace vornakel {

namespace {

void write_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which could otherwise spin without progress.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_stdout(std::string_view text) noexcept { write_fd(STDOUT_FILENO, text); }

void write_stderr(std::string_view text) noexcept { write_fd(STDERR_FILENO, text); }

}  // namespace vornakel
