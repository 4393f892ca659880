#pragma once
// The Python class `table` of vornakel.tables and what stands behind it.
//
// A handle (`Table`) is a view on one table directory. A read-only handle
// holds a shared, immutable core table; a writable handle holds the write
// state (`WriteData`) of its directory, which every writable handle of that
// directory in the process shares through the write registry, so a cell put
// through one handle is read back at once through all of them.
//
// Mutex order: the registry before a write state; a handle's automatic-lock
// state before its inner state; a handle's inner state before its write
// state; any of them before a lock file. A thread holding the interpreter
// lock takes these mutexes only through lock_holding_gil (gil.hpp).
//
// The names live in vornakel::py::tables because the handle is called
// `Table`, like the core's table that it wraps (vornakel::Table).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/storage/dminfo.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py::tables {

using CoreTable = vornakel::Table;
using CoreTablePtr = std::shared_ptr<const CoreTable>;

// Lock options as the caller gave them; the mode is kept unmapped.
struct LockOptions {
    std::uint32_t interval = 5;
    std::uint32_t maxwait = 0;
    LockMode mode = LockMode::Default;

    // The options handed to the core, which maps the mode itself.
    vornakel::LockOptions core() const noexcept { return {interval, maxwait, mode, false}; }
    static LockOptions nolock() noexcept { return {5, 0, LockMode::NoLock}; }
};

// The write state of one table directory: the table as last read from disk
// and what is pending for it. Guarded by WriteState::mutex.
struct WriteData {
    std::filesystem::path dir;     // absolute, normalised
    CoreTablePtr snapshot;         // the directory as it stood at the last (re)opening
    std::optional<WritableTable> edit;  // the edit buffer: description, pending cells, rows, lock
    int dir_fd = -1;               // the directory, kept open: its identity
    bool dirty = false;            // something waits to be flushed
    std::thread::id editor;        // the thread of every pending edit; none when several made them
    std::optional<std::filesystem::path> scratch;  // a query result's directory, removed with the state

    // Notes an edit of the calling thread.
    void mark_dirty() noexcept {
        const std::thread::id me = std::this_thread::get_id();
        editor = !dirty || editor == me ? me : std::thread::id();
        dirty = true;
    }
    // Whether edits are pending and the calling thread made all of them.
    bool edited_only_here() const noexcept { return dirty && editor == std::this_thread::get_id(); }

    WriteData() = default;
    WriteData(const WriteData&) = delete;
    WriteData& operator=(const WriteData&) = delete;
    ~WriteData();
};

struct WriteState {
    std::mutex mutex;
    WriteData data;
};
using WriteStatePtr = std::shared_ptr<WriteState>;

// What a handle reads and writes through.
using Inner = std::variant<CoreTablePtr, WriteStatePtr>;

class Table {
public:
    Table(std::string name, Inner inner, LockOptions options, bool writable, bool reference)
        : name_(std::move(name)), inner_(std::move(inner)), options_(options), writable_(writable),
          reference_(reference) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    // Opens (or, with a description, creates) a table and makes its handle.
    // Runs without the interpreter lock: touches no Python object. Throws
    // vornakel::Error or PyException.
    static std::shared_ptr<Table> open_or_create(std::string_view text, bool writable, const LockOptions& options,
                                                 const TableRecord* tabledesc = nullptr,
                                                 const TableRecord* dminfo = nullptr, std::uint64_t rows = 0);

    // The name the handle reports: the absolute, normalised path (for
    // "parent::child", the absolute parent, "::" and the child).
    const std::string& name() const noexcept { return name_; }
    // The directory behind a handle name: the part after "::" joined to
    // the part before, else the name itself.
    static std::filesystem::path dir_of(std::string_view name);
    std::filesystem::path dir() const { return dir_of(name_); }

    const LockOptions& options() const noexcept { return options_; }
    bool writable() const noexcept { return writable_; }
    bool reference() const noexcept { return reference_; }
    // After close every method but close refuses the handle.
    bool closed() const noexcept { return closed_.load(); }

    // ---- with the interpreter lock held

    // The inner state, read under its mutex; ValueError "table is closed"
    // once the handle is closed.
    Inner inner();
    // The same from a thread that has released the interpreter lock.
    Inner inner_nogil() {
        std::lock_guard lock(inner_mutex_);
        if (closed_) throw_closed();
        return inner_;
    }
    // The description reads go by (the edit buffer's on a writable handle).
    TableDesc desc();
    // KeyError "no such column: {}".
    std::size_t col_index(std::string_view column);
    // Read-only: the table's rows (a view's length); writable: the edit
    // buffer's row count, or 0 when it has no columns.
    std::uint64_t row_count();
    std::uint64_t store_col_len(std::uint64_t column);
    // Flushes a writable handle's write state; nothing for a read-only one.
    void flush();
    // flush, then the handle lets go of its table and its locks: it is
    // closed. Closing a closed handle does nothing.
    void close();

    // ---- locking (locking.cpp), with the interpreter lock held

    // The automatic-lock inspection that reads run first.
    void auto_tick();
    void lock(bool write, std::uint32_t attempts);
    void unlock();
    bool haslock(bool write);
    bool ismultiused();

    // Replaces the core table of a read-only handle.
    void replace_table(CoreTablePtr table);
    // A read-only handle whose table holds a read lock moves to a copy
    // without lock file; its next read takes the lock again.
    void release_table_read_lock();

private:
    friend struct HandleAccess;
    [[noreturn]] static void throw_closed();

    const std::string name_;
    std::mutex inner_mutex_;
    Inner inner_;
    // Locks taken through `lock` on a read-only handle; guarded by inner_mutex_.
    std::optional<LockHold> user_read_;
    std::optional<LockHold> user_write_;
    std::mutex auto_mutex_;
    bool reload_pending_ = false;  // guarded by auto_mutex_
    const LockOptions options_;
    const bool writable_;
    const bool reference_;
    std::atomic<bool> closed_ = false;
};

// ---- the write registry (registry.cpp)

// The key of a directory: its real path when it can be resolved (so a
// directory reached through a symbolic link and through its real path share
// one write state), else the absolute, normalised path.
std::string registry_key(const std::filesystem::path& dir);
WriteStatePtr find_write(const std::filesystem::path& dir);
void register_write(const std::filesystem::path& dir, WriteStatePtr state);
// Enters `state` unless a live entry for the directory exists (another
// thread opened it meanwhile); answers the entry that stands.
WriteStatePtr register_write_if_absent(const std::filesystem::path& dir, WriteStatePtr state);
// Removes the entry of `dir` when it holds `state`.
void unregister_write(const std::filesystem::path& dir, const WriteState* state);
// Writes what is pending; the caller holds the write state's mutex.
void flush_locked(WriteData& data);
// Takes the mutex (the interpreter lock is not held), then flush_locked.
void flush_if_dirty(WriteState& state);
// The same, but only when every pending edit was made by the calling thread.
void flush_own_edits(WriteState& state);
// Writes the edit buffer whether or not anything is pending and reads the
// snapshot again; the caller holds the write state's mutex.
void flush_always_locked(WriteData& data);
// Reloads a clean write state from disk (another process changed the
// table); false when the table cannot be read again. Without the
// interpreter lock.
bool refresh_write(const std::filesystem::path& dir, WriteState& state, const LockOptions& options);
// The snapshot column that holds the edit buffer's column `column` (same
// name on disk and same data type); none for a column added since.
std::optional<std::size_t> disk_col_index(const WriteData& data, std::size_t column);
// The options a write state's snapshot is opened with: the automatic modes
// wait for a writer elsewhere at opening but keep no lock.
LockOptions snapshot_options(const LockOptions& options);
// A new write state over the directory as it stands: snapshot, edit buffer
// built from it with the writer's lock options, descriptor. Throws.
WriteStatePtr new_write_state(const std::filesystem::path& dir, const LockOptions& options);
// The directory opened for reading, or -1.
int open_dir_fd(const std::filesystem::path& dir);

// ---- the Python class (table_class.cpp)

// Registers the class `table` in `module` (before the module functions).
void add_table_class(PyObject* module);
// The factory function `table`, added after the class.
void add_table_factory(PyObject* module);
// A new Python handle object.
Ref wrap_handle(std::shared_ptr<Table> handle);
// Whether an object is a Python `table` object.
bool is_table_object(PyObject* object);
// The handle behind a Python `table` object; ValueError "table is closed"
// for a closed one unless `closed_too`.
Table& handle_of(PyObject* self, bool closed_too = false);

// A data-manager info argument as a record; TypeError "dminfo must be a dict".
TableRecord dminfo_record(PyObject* value);
// Raises the Python exception of a data-manager info error.
[[noreturn]] void dm_err(const DmInfoError& e);

// "lockoptions" of the factory (locking.cpp): None, a str or a dict.
LockOptions parse_lockoptions(PyObject* value);
// The three-entry dict of the method `lockoptions`.
Ref lockoptions_dict(const LockOptions& options);
// "{type}: {text}" of the Python exception now set (which is cleared).
std::string take_python_error_text();

}  // namespace vornakel::py::tables
