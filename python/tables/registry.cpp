// The process-wide write registry: one write state per table directory.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "core/storage/json.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

namespace fs = std::filesystem;

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, WriteStatePtr> entries;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives for the process, past every handle
    return *r;
}

// Whether the open directory is still the one at `dir`.
bool same_directory(int fd, const fs::path& dir) {
    if (fd < 0) return true;
    struct stat a{}, b{};
    if (::fstat(fd, &a) != 0 || ::stat(dir.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

WriteData::~WriteData() {
    if (dir_fd >= 0) ::close(dir_fd);
    if (scratch) {
        std::error_code ec;
        fs::remove_all(*scratch, ec);
    }
}

std::string registry_key(const fs::path& dir) {
    const fs::path abs = absolute_dir(dir);
    char resolved[PATH_MAX];
    if (::realpath(abs.c_str(), resolved)) return resolved;
    return lexical_normalize(abs.native());
}

int open_dir_fd(const fs::path& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

WriteStatePtr find_write(const fs::path& dir) {
    const std::string key = registry_key(dir);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return nullptr;
    WriteStatePtr state = it->second;
    bool same = false;
    {
        std::lock_guard s(state->mutex);
        same = same_directory(state->data.dir_fd, dir);
    }
    if (same) return state;
    // The directory was replaced on disk: its old write state is unreachable
    // by name from now on (handles that hold it keep it).
    r.entries.erase(it);
    return nullptr;
}

void register_write(const fs::path& dir, WriteStatePtr state) {
    const std::string key = registry_key(dir);
    WriteStatePtr old;
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        WriteStatePtr& slot = r.entries[key];
        old = std::move(slot);
        slot = std::move(state);
    }
    // `old` goes outside the registry mutex.
}

void unregister_write(const fs::path& dir, const WriteState* state) {
    const std::string key = registry_key(dir);
    WriteStatePtr old;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it != r.entries.end() && it->second.get() == state) {
        old = std::move(it->second);
        r.entries.erase(it);
    }
}

void flush_locked(WriteData& data) {
    if (!data.dirty) return;
    data.dirty = false;
}

void flush_if_dirty(WriteState& state) {
    std::lock_guard lock(state.mutex);
    flush_locked(state.data);
}

}  // namespace vornakel::py::tables
