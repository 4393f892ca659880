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
// lock takes these mutexes only through the core's with_lock with gil_hook
// (the lock order in core/table/shared_table.hpp).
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
#include "core/table/shared_table.hpp"
#include "core/table/table.hpp"
#include "core/table/table_handle.hpp"
#include "core/table/writable.hpp"
#include "python/binding/ref.hpp"
#include "python/tables/gil.hpp"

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

// The shared table of a directory (core/table/shared_table.hpp) stands
// behind every writable handle of it.
using WriteState = SharedTable;
using WriteStatePtr = SharedTablePtr;

// What a handle reads and writes through.
using Inner = TableHandle::Inner;

// Gives the heap's free memory back to the system when there is much of it.
// A trim walks every arena and gives back each free page with its own
// madvise, which costs more than opening a small table or a small selection.
// Gated, the heap is looked at at most once a millisecond; ungated (after a
// close) as often as keeps the looks a small share of the time.
void trim_heap_if_worth(bool gated = true) noexcept;

// The Python-facing handle: its name and flags beside the core handle,
// which holds the table, the locks and every rule that depends on them.
class Table {
public:
    Table(std::string name, Inner inner, LockOptions options, bool writable, bool reference)
        : name_(std::move(name)), options_(options), writable_(writable), reference_(reference),
          core_(dir_of(name_), std::move(inner), options.core(), reference) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Opens (or, with a description, creates) a table and makes its handle.
    // Runs without the interpreter lock: touches no Python object. Throws
    // vornakel::Error or PyException.
    static std::shared_ptr<Table> open_or_create(std::string_view text, bool writable, const LockOptions& options,
                                                 const TableRecord* tabledesc = nullptr,
                                                 const TableRecord* dminfo = nullptr, std::uint64_t rows = 0);
    // A new table that lives only as long as its handles: made in a scratch
    // directory of its own (as query results are), never at a name of the
    // caller's, and removed when the last handle goes. Throws as
    // open_or_create.
    static std::shared_ptr<Table> create_in_memory(const TableRecord& tabledesc, const TableRecord* dminfo,
                                                   std::uint64_t rows);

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
    bool closed() const noexcept { return core_.closed(); }
    // The core handle, for calls with gil_hook (the interpreter lock held)
    // or without a hook (released).
    TableHandle& core() noexcept { return core_; }

    // ---- with the interpreter lock held (each forwards to the core handle)

    // TableClosedError "table is closed" once the handle is closed.
    Inner inner() { return core_.inner(gil_hook); }
    // The same from a thread that has released the interpreter lock.
    Inner inner_nogil() { return core_.inner(); }
    TableDesc desc() { return core_.desc(gil_hook); }
    std::optional<ColumnDesc> column_desc(std::size_t column) { return core_.column_desc(column, gil_hook); }
    // NoSuchColumnError "no such column: {}".
    std::size_t col_index(std::string_view column) { return core_.column_index(column, gil_hook); }
    std::uint64_t row_count() { return core_.row_count(gil_hook); }
    // The table as it stands now, and one column of it (NoSuchColumnError):
    // a read takes its rows, its column and its cells from one of these.
    TableSnapshot snapshot() { return core_.snapshot(gil_hook); }
    ColumnSnapshot column(std::string_view name) { return core_.column(name, gil_hook); }
    std::uint64_t store_col_len(std::uint64_t column) { return core_.column_length(column, gil_hook); }
    void flush() { core_.flush(gil_hook); }
    // flush, then the handle lets go of its table and its locks.
    void close();
    void auto_tick() { core_.auto_tick(gil_hook); }
    // The cell shape the last bulk read of a column without a fixed shape
    // found, for the next read of that column to try first: a loop of short
    // reads then skips looking for it each time. Only a hint, since the
    // fill checks every record against the shape it is given; a column
    // whose hint once failed (cells of several shapes) gets none again, so
    // that its reads never do the work twice. With the interpreter lock held.
    const std::vector<std::uint32_t>* record_shape_hint(std::size_t column) const {
        return column < record_shapes_.size() && record_shapes_[column].usable ? &record_shapes_[column].shape
                                                                               : nullptr;
    }
    void note_record_shape(std::size_t column, std::vector<std::uint32_t> shape) {
        if (column >= record_shapes_.size()) record_shapes_.resize(column + 1);
        RecordShape& r = record_shapes_[column];
        r.usable = !r.failed;
        r.shape = std::move(shape);
    }
    void record_shape_failed(std::size_t column) {
        if (column >= record_shapes_.size()) return;
        record_shapes_[column].usable = false;
        record_shapes_[column].failed = true;
    }
    void lock(bool write, std::uint32_t attempts) { core_.lock(write, attempts, gil_hook); }
    void unlock() { core_.unlock(gil_hook); }
    bool haslock(bool write) { return core_.haslock(write, gil_hook); }
    bool ismultiused() { return core_.ismultiused(gil_hook); }

private:
    const std::string name_;
    const LockOptions options_;
    const bool writable_;
    const bool reference_;
    TableHandle core_;
    struct RecordShape {
        std::vector<std::uint32_t> shape;
        bool usable = false;
        bool failed = false;
    };
    std::vector<RecordShape> record_shapes_;
};

// ---- the Python class (table_class.cpp)

// Registers the class `table` in `module` (before the module functions).
void add_table_class(PyObject* module);
// The factory function `table`, added after the class.
void add_table_factory(PyObject* module);
// A new Python handle object.
Ref wrap_handle(std::shared_ptr<Table> handle);
// Whether an object is a Python `table` object.
bool is_table_object(PyObject* object);
// The handle behind a Python `table` object; TableClosedError "table is closed"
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
