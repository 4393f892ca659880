// Table locking from Python: the lockoptions argument, lock, unlock,
// haslock, ismultiused and the automatic-lock inspection of readers.
//
// Lock-file calls can wait on the lock file's own mutex (a thread of this
// process may be waiting for a record lock under it), so they all run with
// the interpreter lock released.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

namespace {

constexpr std::string_view unknown_option =
    "'{}' is an unknown lock option; valid are default,auto,autonoread,user,usernoread,permanent,permanentwait";

LockMode parse_word(std::string_view word) {
    if (auto m = parse_lock_mode(word)) return *m;
    raise(PyExc_RuntimeError, fmt::format(fmt::runtime(unknown_option), word));
}

// The value of `key` in `dict`, or null when absent; a failing lookup is
// raised unchanged.
Ref dict_item(PyObject* dict, const char* key) {
    Ref k = make_str(key);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, k.get(), &found) < 0) throw_python_error();
    return Ref::steal(found);
}

[[noreturn]] void conversion_failed() { raise(PyExc_RuntimeError, take_python_error_text()); }

std::string error_text(const Error& e) { return e.message(); }

}  // namespace

std::string take_python_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string name = "Exception";
    if (t) {
        Ref qual = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
        if (qual && PyUnicode_Check(qual.get())) {
            Py_ssize_t n = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(qual.get(), &n)) name.assign(s, static_cast<std::size_t>(n));
        }
        PyErr_Clear();
    }
    if (v) {
        Ref s = Ref::steal(PyObject_Str(v.get()));
        if (s) {
            Py_ssize_t n = 0;
            if (const char* text = PyUnicode_AsUTF8AndSize(s.get(), &n))
                return fmt::format("{}: {}", name, std::string_view(text, static_cast<std::size_t>(n)));
        }
        PyErr_Clear();
    }
    return name + ": <exception str() failed>";
}

LockOptions parse_lockoptions(PyObject* value) {
    LockOptions out;
    if (!value || value == Py_None) return out;
    if (PyUnicode_Check(value)) {
        out.mode = parse_word(utf8_view(value));
        return out;
    }
    if (!PyDict_Check(value)) raise(PyExc_RuntimeError, "lockoptions must be a string or a dict");

    Ref option = dict_item(value, "option");
    if (option) {
        if (!PyUnicode_Check(option.get())) {
            PyErr_Format(PyExc_TypeError, "'option' must be a str, not %.100s", Py_TYPE(option.get())->tp_name);
            conversion_failed();
        }
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(option.get(), &n);
        if (!s) conversion_failed();
        out.mode = parse_word(std::string_view(s, static_cast<std::size_t>(n)));
    }
    Ref interval = dict_item(value, "interval");
    if (interval) {
        const double d = PyFloat_AsDouble(interval.get());
        if (d == -1.0 && PyErr_Occurred()) conversion_failed();
        const double up = std::ceil(d);
        if (std::isnan(up) || up <= 0)
            out.interval = 0;
        else if (up >= 4294967295.0)
            out.interval = std::numeric_limits<std::uint32_t>::max();
        else
            out.interval = static_cast<std::uint32_t>(up);
    }
    Ref maxwait = dict_item(value, "maxwait");
    if (maxwait) {
        Ref index = Ref::steal(PyNumber_Index(maxwait.get()));
        if (!index) conversion_failed();
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed();
        if (v > std::numeric_limits<std::uint32_t>::max()) {
            PyErr_SetString(PyExc_OverflowError, "maxwait does not fit in 32 bits");
            conversion_failed();
        }
        out.maxwait = static_cast<std::uint32_t>(v);
    }
    return out;
}

Ref lockoptions_dict(const LockOptions& options) {
    Ref d = Ref::check(PyDict_New());
    Ref word = make_str(lock_mode_word(options.mode));
    Ref interval = Ref::check(PyLong_FromUnsignedLong(options.interval));
    Ref maxwait = Ref::check(PyLong_FromUnsignedLong(options.maxwait));
    if (PyDict_SetItemString(d.get(), "option", word.get()) < 0 ||
        PyDict_SetItemString(d.get(), "interval", interval.get()) < 0 ||
        PyDict_SetItemString(d.get(), "maxwait", maxwait.get()) < 0)
        throw_python_error();
    return d;
}

// ---------------------------------------------------------------- the handle

void Table::release_table_read_lock() {
    const Inner in = inner();
    const auto* t = std::get_if<CoreTablePtr>(&in);
    if (!t || !(*t)->lock_file() || (*t)->held() != HeldLock::Read) return;
    // The table keeps its read claim as long as it lives: move to a copy
    // without lock file, and take the lock again at the next read.
    CoreTablePtr copy = without_gil([&] { return CoreTable::open(dir()); });
    {
        auto lock = lock_holding_gil(auto_mutex_);
        reload_pending_ = true;
    }
    replace_table(std::move(copy));
}

void Table::auto_tick() {
    auto auto_lock = lock_holding_gil(auto_mutex_);
    if (reload_pending_) {
        reload_pending_ = false;
        // May wait for the read lock while another process writes.
        CoreTablePtr t = without_gil([&] { return CoreTable::open_with_lock(dir(), true, options_.core()); });
        replace_table(std::move(t));
        return;
    }
    CoreTablePtr table;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        const auto* t = std::get_if<CoreTablePtr>(&inner_);
        if (!t || !*t) return;
        table = *t;
    }
    const vornakel::LockOptions& o = table->lock_options();
    const std::shared_ptr<LockFile>& lf = table->lock_file();
    if (o.mode != LockMode::Auto || !o.read_locking || !lf) return;
    bool waiting = false;
    try {
        waiting = without_gil([&] { return lf->inspect_requests(); });
    } catch (const Error& e) {
        raise(PyExc_RuntimeError, error_text(e));
    }
    if (!waiting) return;
    // Another process waits for the table: give the read lock up now and
    // take it again lazily, at the next read.
    reload_pending_ = true;
    CoreTablePtr copy = without_gil([&] {
        table.reset();
        return CoreTable::open_with_lock(dir(), true, LockOptions::nolock().core());
    });
    replace_table(std::move(copy));
}

namespace {

std::string gave_up(bool write, const std::filesystem::path& dir) {
    return fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}", write ? "write" : "read",
                       lossy_utf8(dir.native()));
}

LockMode derived_mode(LockMode m) {
    if (m == LockMode::AutoNoRead || m == LockMode::Default) return LockMode::Auto;
    if (m == LockMode::UserNoRead) return LockMode::User;
    return m;
}

}  // namespace

void Table::lock(bool write, std::uint32_t attempts) {
    {
        auto a = lock_holding_gil(auto_mutex_);
        reload_pending_ = false;
    }
    const std::filesystem::path d = dir();
    // The wait for the record lock runs without the interpreter lock.
    std::string failure;
    without_gil([&] {
        CoreTablePtr old;  // released after the mutex: it may give a lock back
        std::lock_guard guard(inner_mutex_);
        if (const auto* w = std::get_if<WriteStatePtr>(&inner_)) {
            std::lock_guard state_lock((*w)->mutex);
            WriteData& data = (*w)->data;
            try {
                data.edit->lock(write, attempts);
            } catch (const Error& e) {
                failure = e.message();
                return;
            }
            // Rows another process added, and files it changed (its sync
            // record says so), show through a fresh snapshot.
            if (data.snapshot->nrows() < data.edit->nrow || data.snapshot->outdated())
                old = std::exchange(data.snapshot,
                                    CoreTable::open_with_lock(d, false, LockOptions::nolock().core()));
            return;
        }
        auto* t = std::get_if<CoreTablePtr>(&inner_);
        if (!t || !*t) return;
        std::shared_ptr<LockFile> lf = (*t)->lock_file();
        try {
            // A table that gave its lock up has no lock file; the handle's own
            // options still ask for one.
            if (!lf && options_.mode != LockMode::NoLock)
                lf = attach(absolute_dir(d), options_.interval, derived_mode(options_.mode), false);
            if (!lf) return;
            std::optional<LockHold> hold = lf->acquire(write, attempts);
            if (!hold) {
                failure = gave_up(write, d);
                return;
            }
            // A write claim is kept beside a read one: locks do not nest.
            (write ? user_write_ : user_read_) = std::move(hold);
        } catch (const Error& e) {
            failure = e.message();
            return;
        }
        // Read the table again under the lock just taken.
        old = std::exchange(*t, CoreTable::open_with_lock(d, true, options_.core()));
    });
    if (!failure.empty()) raise(PyExc_RuntimeError, failure);
}

void Table::unlock() {
    const Inner in = inner();
    if (const auto* w = std::get_if<WriteStatePtr>(&in)) {
        // Flush (whatever is pending) and give the write lock up: the flush
        // takes table.lock's write lock, so no interpreter lock here.
        without_gil([&] {
            std::lock_guard guard(inner_mutex_);
            std::lock_guard state_lock((*w)->mutex);
            WriteData& data = (*w)->data;
            flush_always_locked(data);
            // A read lock taken through lock(False) goes too: kept, it would
            // keep every writer in other processes waiting for good.
            if (data.edit->holds_write_lock() || data.edit->holds_read_lock()) data.edit->unlock();
        });
        return;
    }
    std::optional<LockHold> hold;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (!std::holds_alternative<CoreTablePtr>(inner_)) return;
        hold = std::move(user_read_);
        user_read_.reset();
    }
    if (hold) {
        try {
            without_gil([&] { hold->release(); });
        } catch (const Error& e) {
            auto lock = lock_holding_gil(inner_mutex_);
            if (!user_read_) user_read_ = std::move(hold);
            raise(PyExc_RuntimeError, e.message());
        }
    }
    release_table_read_lock();
}

bool Table::haslock(bool write) {
    std::shared_ptr<LockFile> lf;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (const auto* w = std::get_if<WriteStatePtr>(&inner_)) {
            auto state_lock = lock_holding_gil((*w)->mutex);
            return (*w)->data.edit->holds_write_lock();
        }
        const auto* t = std::get_if<CoreTablePtr>(&inner_);
        if (!t || !*t) return false;
        lf = (*t)->lock_file();
        if (!lf && user_write_) lf = user_write_->lock_file();
        if (!lf && user_read_) lf = user_read_->lock_file();
    }
    if (!lf) return false;
    const LockState held = without_gil([&] { return lf->held(); });
    if (held == LockState::Write) return true;
    return held == LockState::Read && !write;
}

bool Table::ismultiused() {
    std::shared_ptr<LockFile> lf;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (const auto* t = std::get_if<CoreTablePtr>(&inner_)) {
            if (*t) lf = (*t)->lock_file();
        } else if (const auto* w = std::get_if<WriteStatePtr>(&inner_)) {
            auto state_lock = lock_holding_gil((*w)->mutex);
            lf = (*w)->data.edit->lock_file;
        }
    }
    if (!lf) return false;
    try {
        return without_gil([&] { return lf->is_multi_used(); });
    } catch (const Error& e) {
        raise(PyExc_RuntimeError, fmt::format("storage error: {}: {}", lossy_utf8(dir().native()), e.message()));
    }
}

}  // namespace vornakel::py::tables
