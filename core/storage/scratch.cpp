#include "core/storage/scratch.hpp"

#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/error.hpp"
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

// ---------------------------------------------------------------- result directories

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scratch_prefix = "vornakel-taql-";
constexpr std::int64_t stale_seconds = 86400;

struct ScratchSet {
    std::mutex mutex;
    std::unordered_set<std::string> dirs;
};

ScratchSet& scratch_set();

// The directories listed are the parent's: a forked child that removed them
// when its result tables went or at its exit would take them from under the
// parent, which still reads and writes them. The child starts with none,
// and a mutex afresh (a parent thread may have held it at the fork). The
// old set is left as it lies: a parent thread may have been changing it.
void renew_scratch_set_in_child() noexcept {
    ScratchSet& s = scratch_set();
    new (&s.mutex) std::mutex;
    new (&s.dirs) std::unordered_set<std::string>();
}

ScratchSet& scratch_set() {
    static ScratchSet* s = [] {
        auto* made = new ScratchSet();  // lives past every table, up to the exit hook
        ::pthread_atfork(nullptr, nullptr, renew_scratch_set_in_child);
        return made;
    }();
    return *s;
}

// Removes a tree without following symbolic links in it.
bool remove_scratch_tree(const fs::path& dir) noexcept {
    try {
        remove_tree(dir.native());
        return true;
    } catch (...) {
        return false;
    }
}

// The process id of a result directory's name, or none when it does not parse.
std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::string_view text = name.substr(scratch_prefix.size());
    text = text.substr(0, text.find('-'));
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

void sweep() noexcept {
    try {
        struct stat st {};
        if (::stat("/proc/self", &st) != 0) return;
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (ec) return;
        const auto me = static_cast<std::uint32_t>(::getpid());
        const auto now = std::chrono::system_clock::now();
        for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!is_valid_utf8(name) || name.size() < 14 || !name.starts_with(scratch_prefix)) continue;
            const auto pid = pid_of(name);
            if (!pid || *pid == me) continue;
            if (::stat(fmt::format("/proc/{}", *pid).c_str(), &st) == 0) continue;
            // Only real directories of this user: a link or another user's
            // entry is not ours to remove.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
            const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
            if (mtime > now) continue;
            if (std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() > stale_seconds)
                remove_scratch_tree(it->path());
        }
    } catch (...) {
        // The sweep is a courtesy; nothing it meets is reported.
    }
}

}  // namespace

fs::path make_scratch_dir() {
    const fs::path tmp = fs::temp_directory_path();
    const auto pid = ::getpid();
    for (int attempt = 0;; ++attempt) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        fs::path dir = tmp / fmt::format("{}{}-{}", scratch_prefix, pid, ns + attempt);
        // An existing path is never taken over: it may be anyone's.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            ScratchSet& s = scratch_set();
            std::lock_guard lock(s.mutex);
            s.dirs.insert(dir.string());
            return dir;
        }
        if (errno != EEXIST || attempt >= 1000)
            throw Error(fmt::format("cannot create {}: {}", lossy_utf8(dir.native()), os_error_text(errno)));
    }
}

NewScratchDir::NewScratchDir() {
    sweep_stale_scratch_once();
    path_ = make_scratch_dir();
}

void remove_scratch_dir(const fs::path& dir) noexcept {
    ScratchSet& s = scratch_set();
    bool ours = false;
    {
        std::lock_guard lock(s.mutex);
        ours = s.dirs.erase(dir.string()) > 0;
    }
    // Drained by the exit hook already (or never ours): nothing to remove.
    if (ours) remove_scratch_tree(dir);
}

std::size_t cleanup_scratch_dirs() noexcept {
    std::unordered_set<std::string> dirs;
    {
        ScratchSet& s = scratch_set();
        std::lock_guard lock(s.mutex);
        dirs.swap(s.dirs);
    }
    std::size_t removed = 0;
    for (const auto& d : dirs)
        if (remove_scratch_tree(d)) ++removed;
    return removed;
}

void sweep_stale_scratch_once() noexcept {
    static std::once_flag once;
    std::call_once(once, sweep);
}

}  // namespace vornakel
