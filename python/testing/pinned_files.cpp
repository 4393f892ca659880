// Preloaded into a test process (LD_PRELOAD), this makes it stand in for
// another program that opened the files of a table once and goes on using
// those descriptors, as casacore does: the files named in the environment
// variable VORNAKEL_PINNED_FILES (absolute paths, one a line) are opened when
// the process starts, and every later open of one of those paths answers a
// descriptor on the file that descriptor holds, whatever file the path names
// by then. A file another process renamed over the path is
// thus never seen, and what this process writes goes where its descriptor
// points, as it would for that program.
//
// Test support only: nothing of the extension module uses it.

// The open functions defined here must not meet inline wrappers of them.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_pins = 64;
constexpr std::size_t max_path = 4096;

struct Pin {
    char path[max_path];
    int fd;
};

Pin pins[max_pins];
int pin_count = 0;

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

OpenFn real_open() {
    static OpenFn f = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    return f;
}

OpenAtFn real_openat() {
    static OpenAtFn f = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat"));
    return f;
}

__attribute__((constructor)) void pin_files() {
    const char* list = std::getenv("VORNAKEL_PINNED_FILES");
    if (!list) return;
    while (*list && pin_count < max_pins) {
        const char* end = std::strchr(list, '\n');
        const std::size_t n = end ? static_cast<std::size_t>(end - list) : std::strlen(list);
        if (n > 0 && n < max_path) {
            Pin& p = pins[pin_count];
            std::memcpy(p.path, list, n);
            p.path[n] = '\0';
            p.fd = real_open()(p.path, O_RDWR | O_CLOEXEC);
            if (p.fd >= 0) ++pin_count;
        }
        if (!end) break;
        list = end + 1;
    }
}

// A new descriptor on the file the pinned descriptor of `path` holds, or -2
// when the path is not pinned. Opened through /proc so that it has an offset
// of its own, as a second open of the path would.
int pinned(const char* path, int flags) {
    if (!path || path[0] != '/') return -2;
    for (int i = 0; i < pin_count; ++i) {
        if (std::strcmp(pins[i].path, path) != 0) continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", pins[i].fd);
        return real_open()(link, flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), 0);
    }
    return -2;
}

mode_t mode_of(int flags, va_list& args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = pinned(path, flags);
    return fd != -2 ? fd : real_open()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = pinned(path, flags);
    return fd != -2 ? fd : real_open()(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = pinned(path, flags);
    return fd != -2 ? fd : real_openat()(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = pinned(path, flags);
    return fd != -2 ? fd : real_openat()(dir, path, flags, mode);
}

}  // extern "C"
