// The Python class `table`, its method table and the factory `table(...)`.

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/storage/file.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/methods.hpp"
#include "python/tables/misc_methods.hpp"
#include "python/tables/table_class.hpp"
#include "python/tables/taql_methods.hpp"
#include "python/tables/utility_support.hpp"
#include "python/tables/write_methods.hpp"

namespace vornakel::py::tables {

namespace {

using HandlePtr = std::shared_ptr<Table>;

// Set by add_table_class and kept with a reference of its own, so the type object outlives every
// module that shows it. The type checks in this file compare against it. While it is null,
// is_table_object answers false, handle_of raises TypeError and wrap_handle throws.
PyTypeObject* table_type = nullptr;  // the class, kept for the process

// The handle is moved out of the object first, so that dropping it with the interpreter lock
// released works on a local and never on the object's memory. The memory is freed only after that,
// and the type is given back last.
void table_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The move leaves an empty pointer in the object, so the explicit destructor call on the next
    // line ends the member's lifetime without dropping the table.
    HandlePtr handle = std::move(held<HandlePtr>(self));
    held<HandlePtr>(self).~HandlePtr();
    // The last handle of a table may give a record lock back, which can
    // wait on the lock file's mutex, and may flush its edits: not with the
    // interpreter lock held. While the interpreter is finalising, the lock
    // stays taken and nothing waits for a mutex another thread may hold
    // (edits made before the exit hook ran are on disk already).
    if (handle && !Py_IsFinalizing()) without_gil([&] { handle.reset(); });
    // Still set only while the interpreter is finalising, as the reset above has emptied it
    // otherwise. The same holds for the reset that follows.
    if (handle) handle->core().release(false);
    handle.reset();
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It goes after tp_free, which is
    // reached through the type, and uses the pointer saved at the top because the object no longer
    // exists.
    Py_DECREF(type);
}

// Refuses a closed handle with "table is closed". Methods that must also accept a closed one,
// close and __exit__, call handle_of with true instead.
Table& self_of(PyObject* self) { return handle_of(self); }

// Takes an int or anything with __index__, so a float is refused rather than truncated. A
// TypeError is replaced by one that names the argument; another exception raised inside __index__
// reaches the caller unchanged. A negative number ends as the OverflowError of the conversion.
std::uint32_t u32_arg(const Args& a, std::string_view name) {
    Ref index = Ref::steal(PyNumber_Index(a.get(name)));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        a.type_error(name, "int");
    }
    const unsigned long v = PyLong_AsUnsignedLong(index.get());
    // The error value is also the largest unsigned long, so only a pending exception tells failure
    // from a real number.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_python_error();
    // Needed where unsigned long has 64 bits: 4294967295 passes, while 4294967296 converts without
    // error and would become 0 in the cast below.
    if (v > UINT32_MAX) raise(PyExc_OverflowError, fmt::format("{} does not fit in 32 bits", name));
    return static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------- handle methods

Ref name_method(PyObject* self) { return make_str(self_of(self).name()); }
// The flag fixed when the handle was made; it says nothing about whether a write lock is held now.
Ref iswritable_method(PyObject* self) { return Ref::borrow(self_of(self).writable() ? Py_True : Py_False); }

Ref nrows_method(PyObject* self) {
    Table& h = self_of(self);
    // Has to come before the count, or the number returned could be from before another process's
    // change.
    h.auto_tick();
    return Ref::check(PyLong_FromUnsignedLongLong(h.row_count()));
}

Ref colnames_method(PyObject* self) {
    // The columns a statement or another process has changed since the last
    // read, as for the row count.
    Table& h = self_of(self);
    h.auto_tick();
    // A copy, so the list's length and the names put in it come from one state of the table.
    const TableDesc desc = h.desc();
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(desc.columns.size())));
    // PyList_SET_ITEM takes over the reference, hence the release. Should make_str throw midway,
    // the slots still null do no harm when the list is freed.
    for (std::size_t i = 0; i < desc.columns.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(desc.columns[i].name).release());
    return list;
}

Ref flush_method(PyObject* self) {
    self_of(self).flush();
    return Ref::borrow(Py_None);
}

// Lets a closed handle through, so a second close is not refused with "table is closed".
Ref close_method(PyObject* self) {
    handle_of(self, true).close();
    return Ref::borrow(Py_None);
}

// Reads both arguments and checks the handle, so a call on a closed table still raises, but uses
// neither value: nothing about caching changes.
Ref setmaxcachesize_method(PyObject* self, Args& a) {
    (void)a.str("_col");
    (void)a.i64("_size");
    (void)self_of(self);
    return Ref::borrow(Py_None);
}

// Converts like u32_arg, but to 64 bits and without a further range check; the index is handed to
// the core handle as it is.
Ref store_col_len_method(PyObject* self, Args& a) {
    Ref index = Ref::steal(PyNumber_Index(a.get("col_idx")));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        a.type_error("col_idx", "int");
    }
    const unsigned long long column = PyLong_AsUnsignedLongLong(index.get());
    // As in u32_arg, the all-ones value may be genuine, so the pending exception decides.
    if (column == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return Ref::check(PyLong_FromUnsignedLongLong(self_of(self).store_col_len(column)));
}

// Returns the same object, so the name bound by "with ... as t" is the handle itself and not a
// second one. A closed handle cannot be entered.
Ref enter_method(PyObject* self) {
    (void)self_of(self);
    return Ref::borrow(self);
}

// Leaving the block flushes but does not close: the handle stays usable afterwards, and whoever
// wants its locks given back must still call close.
Ref exit_method(PyObject* self, Args&) {
    // The block's own exception, if any, propagates: None is returned. A
    // handle closed inside the block has been flushed already.
    Table& h = handle_of(self, true);
    if (!h.closed()) h.flush();
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------- locking methods

Ref lock_method(PyObject* self, Args& a) {
    const bool write = a.flag("write");
    const std::uint32_t attempts = u32_arg(a, "nattempts");
    self_of(self).lock(write, attempts);
    return Ref::borrow(Py_None);
}

Ref unlock_method(PyObject* self) {
    self_of(self).unlock();
    return Ref::borrow(Py_None);
}

Ref haslock_method(PyObject* self, Args& a) {
    return Ref::borrow(self_of(self).haslock(a.flag("write")) ? Py_True : Py_False);
}

// The options given at opening, with the mode unmapped, not the state of the locks now; haslock
// answers that.
Ref lockoptions_method(PyObject* self) { return lockoptions_dict(self_of(self).options()); }

Ref ismultiused_method(PyObject* self) { return Ref::borrow(self_of(self).ismultiused() ? Py_True : Py_False); }

// ---------------------------------------------------------------- slots

PyObject* subscript_slot(PyObject* self, PyObject* key) {
    // C++ exceptions must not unwind through the interpreter's C frames, so the slot body runs
    // inside guard. The release passes the new reference to the caller.
    return guard([&] { return subscript(self, key).release(); });
}

// Serves len(t). As the class defines no truth slot, Python also uses it for bool(t), so an open
// table without rows counts as false. A failure is reported as -1 with the exception set.
Py_ssize_t length_slot(PyObject* self) {
    return guarded(
        [&]() -> Py_ssize_t {
            Table& h = self_of(self);
            h.auto_tick();
            const std::uint64_t n = h.row_count();
            // A larger count would turn negative in the cast and be taken for an error without an
            // exception. The method nrows has no such limit, since it returns a Python int of any
            // size.
            if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
                raise(PyExc_OverflowError, "the row count does not fit in a Py_ssize_t");
            return static_cast<Py_ssize_t>(n);
        },
        Py_ssize_t{-1});
}

// The method table, in the class's definition order. Methods of the parts
// not built yet are left out.
PyMethodDef* method_table() {
    // Static because the type keeps pointers into this array for as long as it lives. The all-null
    // entry ends it, so a new method goes above that one. Two pairs of names share one function:
    // colnames with colnames2, and putcol with putcolnp.
    static PyMethodDef methods[] = {
        method_def<name_def, name_method>(),
        method_def<iswritable_def, iswritable_method>(),
        method_def<nrows_def, nrows_method>(),
        method_def<colnames_def, colnames_method>(),
        method_def<colnames2_def, colnames_method>(),
        // writes, schema, keywords and data-manager info
        method_def<getcoldesc_def, getcoldesc>(),
        method_def<getkeyword_def, getkeyword>(),
        method_def<getkeywords_def, getkeywords>(),
        method_def<getcolkeyword_def, getcolkeyword>(),
        method_def<getcolkeywords_def, getcolkeywords>(),
        method_def<getdminfo_def, getdminfo>(),
        method_def<addcols_def, addcols>(),
        method_def<removecols_def, removecols>(),
        method_def<removecol_def, removecol>(),
        method_def<addrows_def, addrows>(),
        method_def<removerows_def, removerows>(),
        method_def<putcell_def, putcell>(),
        method_def<putcol_def, putcol>(),
        method_def<putcolnp_def, putcol>(),
        method_def<putvarcol_def, putvarcol>(),
        method_def<putcolslice_def, putcolslice>(),
        method_def<putkeyword_def, putkeyword>(),
        method_def<putkeywords_def, putkeywords>(),
        method_def<removekeyword_def, removekeyword>(),
        method_def<putcolkeyword_def, putcolkeyword>(),
        method_def<putcolkeywords_def, putcolkeywords>(),
        method_def<removecolkeyword_def, removecolkeyword>(),
        method_def<getdesc_def, getdesc>(),
        method_def<lock_def, lock_method>(),
        method_def<unlock_def, unlock_method>(),
        method_def<haslock_def, haslock_method>(),
        method_def<lockoptions_def, lockoptions_method>(),
        method_def<ismultiused_def, ismultiused_method>(),
        method_def<flush_def, flush_method>(),
        method_def<close_def, close_method>(),
        method_def<setmaxcachesize_def, setmaxcachesize_method>(),
        method_def<getcol_def, getcol>(),
        method_def<getcolnp_def, getcolnp>(),
        method_def<getcolslice_def, getcolslice>(),
        method_def<getcolslicenp_def, getcolslicenp>(),
        method_def<getcell_def, getcell>(),
        method_def<getcellslice_def, getcellslice>(),
        method_def<getvarcol_def, getvarcol>(),
        method_def<store_col_len_def, store_col_len_method>(),
        method_def<rownumbers_def, rownumbers>(),
        method_def<enter_def, enter_method>(),
        method_def<exit_def, exit_method>(),
        method_def<add_imaging_columns_impl_def, add_imaging_columns_impl>(),
        method_def<remove_imaging_columns_impl_def, remove_imaging_columns_impl>(),
        method_def<channel_selection_rows_def, channel_selection_rows>(),
        method_def<getsubtables_def, getsubtables>(),
        method_def<copy_def, copy>(),
        method_def<toascii_def, toascii>(),
        method_def<select_run_def, select_run>(),
        method_def<query_def, query_method>(),
        method_def<select_def, select_method>(),
        method_def<sort_def, sort_method>(),
        method_def<taql_method_def, taql_method>(),
        method_def<materialise_result_def, materialise_result>(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// ---------------------------------------------------------------- the factory

inline constexpr FunctionDef table_factory_def{
    "table",
    "name, tabledesc=None, nrow=0, dminfo=None, readonly=False, _ack=True, lockoptions=None, *_args, **_kwargs",
    "Open the table at `name`, or create one there when `tabledesc` is given.\n"
    "\n"
    "name: the table directory (str or os.PathLike); \"DIR::SUB\" names its subtable SUB.\n"
    "tabledesc: a table description (maketabdesc) for a new table of `nrow` rows,\n"
    "    laid out by the data-manager info `dminfo`; without it the table must exist.\n"
    "readonly: False by default, so the table opens writable (python-casacore opens\n"
    "    read-only by default); pass readonly=True to only read. A new table is\n"
    "    always writable.\n"
    "lockoptions: a mode (\"default\", \"auto\", \"autonoread\", \"user\", \"usernoread\",\n"
    "    \"permanent\", \"permanentwait\") or a dict with \"option\", \"interval\", \"maxwait\".\n"
    "\n"
    "memorytable: with `tabledesc`, True makes the new table in a scratch directory\n"
    "    of its own, never at `name`; it is removed when its last handle goes.\n"
    "\n"
    "python-casacore's ack, concatsubtables, endian, _columnnames, _datatypes,\n"
    "_oper and _delete are accepted and ignored; any other keyword raises TypeError."};

// python-casacore's keywords of table() that change nothing here. Any other
// keyword not in the signature is refused rather than dropped: a misspelt
// readOnly=True would otherwise open the table writable without a word.
void refuse_unknown_keywords(PyObject* kwargs) {
    // Being listed here only means that the keyword raises no error. One of them does have an
    // effect: memorytable is read later by memorytable_requested.
    static constexpr std::string_view ignored[] = {"ack",          "memorytable", "concatsubtables", "endian",
                                                   "_columnnames", "_datatypes",  "_oper",           "_delete"};
    // Used only for the hint. A correctly spelt name is bound to its parameter and does not arrive
    // among the extra keywords.
    static constexpr std::string_view known[] = {"name", "tabledesc", "nrow", "dminfo", "readonly", "lockoptions"};
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    PyObject *key = nullptr, *value = nullptr;
    // A null dictionary, meaning no extra keywords, skips the loop. Key and value are borrowed
    // references, so nothing is released here.
    for (Py_ssize_t pos = 0; kwargs && PyDict_Next(kwargs, &pos, &key, &value);) {
        const std::string_view word = utf8_view(key);
        if (std::ranges::find(ignored, word) != std::end(ignored)) continue;
        std::string hint;
        // Only a difference in case earns a hint: nRow has the length of nrow and equals it in
        // lower case, so nrow is suggested; n_row is one character longer and gets none.
        for (std::string_view k : known)
            if (k.size() == word.size() && std::ranges::equal(k, word, {}, lower, lower))
                hint = fmt::format(" (did you mean '{}'?)", k);
        raise_type_error(fmt::format("table() got an unexpected keyword argument '{}'{}", word, hint));
    }
}

// The keyword memorytable, taken as python-casacore takes it: any true value.
bool memorytable_requested(PyObject* kwargs) {
    // A borrowed reference, null when the keyword is absent.
    PyObject* value = kwargs ? PyDict_GetItemString(kwargs, "memorytable") : nullptr;
    if (!value) return false;
    // Gives -1 when the object's own truth test raises, and that exception is passed on instead of
    // being read as true.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_python_error();
    return truth == 1;
}

// All Python arguments are turned into C++ values first, because the opening runs without the
// interpreter lock and may touch no Python object. A misspelt keyword or a bad argument therefore
// raises before anything is opened or created.
Ref table_factory(PyObject*, Args& a) {
    refuse_unknown_keywords(a.var_keyword());
    const std::int64_t nrow = a.i64("nrow");
    const bool readonly = a.flag("readonly");
    (void)a.flag("_ack");
    std::string text = util::path_text(a.get("name"));
    constexpr std::string_view prefix = "Table: ";
    // Strips one leading prefix, matched exactly: "Table: /data/a" becomes "/data/a".
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    PyObject* tabledesc = a.get("tabledesc");
    std::optional<TableRecord> desc, dminfo;
    // From here on, whether desc is set decides between creating and opening.
    if (tabledesc != Py_None) {
        if (!PyDict_Check(tabledesc)) raise_type_error("tabledesc must be a dict");
        desc = dict_to_table_record(tabledesc);
        // dminfo is looked at only when a table is created.
        if (a.get("dminfo") != Py_None) dminfo = dminfo_record(a.get("dminfo"));
    }
    const LockOptions options = parse_lockoptions(a.get("lockoptions"));
    // A negative nrow counts as 0; cast directly, -1 would ask for 18446744073709551615 rows.
    const std::uint64_t rows = nrow > 0 ? static_cast<std::uint64_t>(nrow) : 0;
    // Without tabledesc the keyword is not even looked at, and the table at the given name is
    // opened as usual.
    const bool memory = desc && memorytable_requested(a.var_keyword());
    HandlePtr handle;
    try {
        // Capturing by reference is fine, as the call finishes before the locals go. The in-memory
        // branch passes on neither the name nor readonly nor the lock options.
        handle = without_gil([&] {
            if (memory) return Table::create_in_memory(*desc, dminfo ? &*dminfo : nullptr, rows);
            return Table::open_or_create(text, !readonly, options, desc ? &*desc : nullptr,
                                         dminfo ? &*dminfo : nullptr, rows);
        });
    } catch (const DmInfoError& e) {
        dm_err(e);
    } catch (const FileIoError& e) {
        // Archives and other users' tables cannot be opened for writing,
        // which python-casacore does not do by default.
        const int code = e.code();
        // Advice on readonly=True helps only if an existing table was to be opened writable and
        // the system refused access. Everything else, such as a missing file (ENOENT), is rethrown
        // unchanged.
        if (readonly || desc || (code != EACCES && code != EPERM && code != EROFS)) throw;
        throw Error(fmt::format("{}; table() opens a table writable unless it is given readonly=True: "
                                "pass readonly=True to open it for reading",
                                e.message()));
    }
    // The interpreter lock is held again here, which creating the Python object requires.
    return wrap_handle(std::move(handle));
}

}  // namespace

// The record is moved out of the local value that if_ points into, so no copy is made. A value
// that converts to something other than a record gives a null pointer and raises TypeError.
TableRecord dminfo_record(PyObject* value) {
    RecordValue v = pyobject_to_keyword(value);
    auto* record = v.if_<TableRecord>();
    if (!record) raise_type_error("dminfo must be a dict");
    return std::move(*record);
}

// Only the exception class depends on the kind; the message is kept. Each raise leaves the
// function, so no case falls into the next. A kind not listed becomes a ValueError.
void dm_err(const DmInfoError& e) {
    switch (e.kind()) {
        case DmInfoErrorKind::ValuesNotRecords: raise(PyExc_TypeError, e.message());
        case DmInfoErrorKind::UnknownColumn: raise(TableErrorClass::NoSuchColumn, e.message());
        default: raise(PyExc_ValueError, e.message());
    }
}

// Looks at the type alone, so a closed table counts too; handle_of is the one that refuses it.
bool is_table_object(PyObject* object) { return table_type && PyObject_TypeCheck(object, table_type); }

// The type check has to precede held, which reads the object's memory as a Holder. The reference
// returned is borrowed from the Python object, so the caller must keep that object alive while
// using it.
Table& handle_of(PyObject* self, bool closed_too) {
    if (!table_type || !PyObject_TypeCheck(self, table_type)) raise_type_error("expected a table object");
    HandlePtr& h = held<HandlePtr>(self);
    if (!h) raise_type_error("the table object holds no table");
    if (!closed_too && h->closed()) raise(TableErrorClass::Closed, "table is closed");
    return *h;
}

// The new object shares ownership of the handle, which goes with the last owner. A missing class
// is a mistake in start-up order, not a user error, hence logic_error.
Ref wrap_handle(std::shared_ptr<Table> handle) {
    if (!table_type) throw std::logic_error("the table class is not registered");
    return make_instance<HandlePtr>(table_type, std::move(handle));
}

// Must run before anything calls wrap_handle. The spec sizes each instance as a Holder, so the
// shared pointer lies inside the Python object, and it leaves out Py_TPFLAGS_BASETYPE, so Python
// code cannot subclass the class.
void add_table_class(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("python-casacore-compatible `table` object.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(&table_dealloc)},
        {Py_tp_methods, method_table()},
        {Py_mp_subscript, reinterpret_cast<void*>(&subscript_slot)},
        {Py_mp_length, reinterpret_cast<void*>(&length_slot)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vornakel.tables.table", static_cast<int>(sizeof(Holder<HandlePtr>)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    Ref type = make_class(spec, module);
    // Copying the Ref takes an extra reference and release gives it to the static pointer, so the
    // class survives even if the module drops its own.
    if (!table_type) table_type = reinterpret_cast<PyTypeObject*>(Ref(type).release());  // kept for the process
    module_add(module, "table", type);
}

// Has to run before tables_submodule looks up the exit hooks by name, since a name not found there
// makes the import fail.
void add_table_factory(PyObject* module) {
    add_function<table_factory_def, table_factory>(module);
    add_function<taql_def, taql_function>(module);
    add_function<cleanup_scratch_def, cleanup_scratch_function>(module);
    add_function<flush_pending_def, flush_pending_function>(module);
}

}  // namespace vornakel::py::tables
