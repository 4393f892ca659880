/*
 * Moves errors across the Python boundary in both directions. Failed C-API calls and errors found
 * in C++ become C++ throws, and set_python_error_from_current, run inside the entry guard's
 * handler, turns the exception in flight back into an interpreter exception. Table errors get
 * their Python type from an array of classes indexed by TableErrorClass. add_table_error_classes
 * fills that array while the module is built; until then a lookup gives the documented base type.
 */
#include "python/binding/errors.hpp"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include "core/storage/tabledesc.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table_handle.hpp"
#include "core/table/writable.hpp"
#include "python/binding/module.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

namespace {

struct TableErrorSpec {
    const char* name;
    // The address of the PyExc_ variable rather than its value, so the type is read only when a
    // class is made or looked up.
    PyObject* const* base;  // the documented type; RuntimeError is the second base
    const char* doc;
};

// Entries stand in the order of the TableErrorClass enumerators, which are cast to indices into
// this array and table_error_classes; reordering one alone would raise the wrong class.
const std::array<TableErrorSpec, 4> table_error_specs = {{
    {"NoSuchColumnError", &PyExc_KeyError,
     "A column that the table does not have. Both a KeyError and, as in python-casacore, a RuntimeError."},
    {"RowOutOfRangeError", &PyExc_ValueError,
     "A row or row range outside the table. Both a ValueError and, as in python-casacore, a RuntimeError."},
    {"TableNotWritableError", &PyExc_ValueError,
     "A write through a table opened read-only or through a query result. Both a ValueError and, as in\n"
     "python-casacore, a RuntimeError."},
    {"TableClosedError", &PyExc_ValueError,
     "A table used after close(). Both a ValueError and, as in python-casacore, a RuntimeError."},
}};

// Written once, while the module is built, with the interpreter lock held;
// read by raisers that may have released it.
std::array<std::atomic<PyObject*>, 4> table_error_classes{};

}  // namespace

void add_table_error_classes(PyObject* module) {
    const char* module_name = PyModule_GetName(module);
    if (!module_name) throw_python_error();
    for (std::size_t i = 0; i < table_error_specs.size(); ++i) {
        const TableErrorSpec& spec = table_error_specs[i];
        // A repeated call reuses the stored class and only adds it to the given module, so except
        // clauses keep matching the same type; its dotted name stays that of the first module.
        PyObject* cls = table_error_classes[i].load();
        if (!cls) {
            Ref bases = Ref::check(PyTuple_Pack(2, *spec.base, PyExc_RuntimeError));
            const std::string dotted = std::string(module_name) + "." + spec.name;
            // Kept for the process, like the module itself.
            cls = Ref::check(PyErr_NewExceptionWithDoc(dotted.c_str(), spec.doc, bases.get(), nullptr)).release();
            table_error_classes[i].store(cls);
        }
        module_add(module, spec.name, Ref::borrow(cls));
    }
}

PyObject* table_error_class(TableErrorClass which) noexcept {
    const auto i = static_cast<std::size_t>(which);
    if (PyObject* cls = table_error_classes[i].load()) return cls;
    return *table_error_specs[i].base;
}

Ref Ref::check(PyObject* p) {
    if (!p) throw_python_error();
    return Ref(p);
}

void throw_python_error() {
    // A C-API call can fail without setting an exception; the guard would then return null with
    // nothing set, which the interpreter cannot report properly.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw PythonError();
}

// Sets nothing in the interpreter: the type and message travel in the C++ exception until the
// guard calls restore.
void raise(PyObject* type, std::string message) { throw PyException(type, std::move(message)); }

void set_python_error_from_current() noexcept {
    // Rethrows the exception being handled to sort it by type, so this must run inside a catch
    // block; with none active, throw would terminate. The first matching handler wins, so the
    // specific ones must stay above std::exception.
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PyException& e) {
        e.restore();
    } catch (const vornakel::TableDescError& e) {
        // A shape no column can have is the caller's value, not a failure.
        PyErr_SetString(e.kind() == TableDescErrorKind::BadShape ? PyExc_ValueError : PyExc_RuntimeError, e.what());
    } catch (const vornakel::TableHandleError& e) {
        // Also the result for a kind that no case below matches.
        TableErrorClass which = TableErrorClass::NotWritable;
        switch (e.kind()) {
            case TableHandleErrorKind::NoSuchColumn: which = TableErrorClass::NoSuchColumn; break;
            case TableHandleErrorKind::Closed: which = TableErrorClass::Closed; break;
            case TableHandleErrorKind::NotWritable:
            case TableHandleErrorKind::Reference: which = TableErrorClass::NotWritable; break;
        }
        PyErr_SetString(table_error_class(which), e.what());
    } catch (const vornakel::SharedTableError& e) {
        // A row or range past the end is the caller's value.
        const bool value = e.kind() == SharedTableErrorKind::RowOutOfRange ||
                           e.kind() == SharedTableErrorKind::RangeOutOfRange;
        // For example, RangeOutOfRange gives RowOutOfRangeError, NoSuchColumn gives
        // NoSuchColumnError, and other kinds give a plain RuntimeError.
        PyObject* const type = e.kind() == SharedTableErrorKind::NoSuchColumn
                                   ? table_error_class(TableErrorClass::NoSuchColumn)
                                   : value ? table_error_class(TableErrorClass::RowOutOfRange) : PyExc_RuntimeError;
        PyErr_SetString(type, e.what());
    } catch (const vornakel::WriteTableError& e) {
        const bool row = e.kind() == WriteTableErrorKind::RowOutOfRange;
        PyErr_SetString(row ? table_error_class(TableErrorClass::RowOutOfRange) : PyExc_RuntimeError, e.what());
    } catch (const vornakel::Error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vornakel::py
