// The process-wide write registry: one write state per table directory.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "core/storage/json.hpp"
#include "python/tables/scratch.hpp"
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
    if (scratch) remove_scratch_dir(*scratch);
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

WriteStatePtr register_write_if_absent(const fs::path& dir, WriteStatePtr state) {
    const std::string key = registry_key(dir);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    WriteStatePtr& slot = r.entries[key];
    if (slot) {
        bool same = false;
        {
            std::lock_guard s(slot->mutex);
            same = same_directory(slot->data.dir_fd, dir);
        }
        if (same) return slot;
    }
    slot = state;
    return state;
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

namespace {

// The snapshot read again after a flush; an error leaves the old one.
void reopen_snapshot(WriteData& data) {
    data.snapshot = CoreTable::open_with_lock(data.dir, false, LockOptions::nolock().core());
}

// An edit buffer over `table` with the writer's lock options.
WritableTable edit_buffer_for(const fs::path& dir, const CoreTable& table, const LockOptions& options) {
    WritableTable edit = WritableTable::create_with_lock(dir, table.desc(), options.core());
    edit.set_loaded_nrow(table.nrows());
    return edit;
}

}  // namespace

void flush_locked(WriteData& data) {
    if (!data.dirty) return;
    flush_always_locked(data);
}

void flush_always_locked(WriteData& data) {
    if (data.edit) data.edit->flush();
    reopen_snapshot(data);
    data.dirty = false;
}

void flush_if_dirty(WriteState& state) {
    std::lock_guard lock(state.mutex);
    flush_locked(state.data);
}

void flush_own_edits(WriteState& state) {
    std::lock_guard lock(state.mutex);
    if (state.data.edited_only_here()) flush_locked(state.data);
}

LockOptions snapshot_options(const LockOptions& options) {
    // The snapshot lives as long as the write state: with automatic locking
    // it would keep a read lock that no inspection ever gives up, and every
    // writer in another process would wait for it. It waits for a writer
    // elsewhere to finish, as a user-locked open does, and keeps nothing.
    LockOptions o = options;
    if (o.mode == LockMode::Auto || o.mode == LockMode::Default) o.mode = LockMode::User;
    if (o.mode == LockMode::AutoNoRead) o.mode = LockMode::UserNoRead;
    return o;
}

WriteStatePtr new_write_state(const fs::path& dir, const LockOptions& options) {
    auto state = std::make_shared<WriteState>();
    WriteData& d = state->data;
    d.dir = absolute_dir(dir);
    d.snapshot = CoreTable::open_with_lock(dir, false, snapshot_options(options).core());
    d.edit.emplace(edit_buffer_for(d.dir, *d.snapshot, options));
    d.dir_fd = open_dir_fd(d.dir);
    return state;
}

bool refresh_write(const fs::path& dir, WriteState& state, const LockOptions& options) {
    CoreTablePtr table;
    std::optional<WritableTable> edit;
    try {
        table = CoreTable::open(dir);
        edit.emplace(edit_buffer_for(absolute_dir(dir), *table, options));
    } catch (const std::exception&) {
        return false;
    }
    // The reopened table serves every stored cell; nothing is copied into
    // the edit buffer.
    std::optional<WritableTable> old_edit;
    CoreTablePtr old_snapshot;
    {
        std::lock_guard lock(state.mutex);
        WriteData& d = state.data;
        old_snapshot = std::exchange(d.snapshot, std::move(table));
        old_edit = std::exchange(d.edit, std::move(edit));
        d.dirty = false;
        if (d.dir_fd >= 0) ::close(d.dir_fd);
        d.dir_fd = open_dir_fd(d.dir);
    }
    return true;
}

std::optional<std::size_t> disk_col_index(const WriteData& data, std::size_t column) {
    if (!data.edit || !data.snapshot || column >= data.edit->desc.columns.size()) return std::nullopt;
    const auto name = data.edit->disk_name(column);
    if (!name) return std::nullopt;
    const DataType type = data.edit->desc.columns[column].data_type;
    const auto& cols = data.snapshot->desc().columns;
    auto matches = [&](std::size_t i) { return cols[i].name == *name && cols[i].data_type == type; };
    if (column < cols.size() && matches(column)) return column;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (matches(i)) return i;
    return std::nullopt;
}

}  // namespace vornakel::py::tables
