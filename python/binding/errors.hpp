#pragma once
// Errors at the Python boundary. Code below an entry point throws; the entry
// guard turns whatever it catches into a Python exception, so that no C++
// exception ever unwinds into the interpreter (only a thread's forced
// unwinding at its end passes, see guarded).

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/thread_exit.hpp"
#include "python/binding/python.hpp"

namespace vornakel::py {

// A Python exception is already set; unwinding only has to reach the guard.
class PythonError final : public std::exception {
public:
    const char* what() const noexcept override { return "Python exception set"; }
};

// A Python exception to raise at the guard: its type and message.
class PyException : public std::exception {
public:
    PyException(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    PyObject* type() const noexcept { return type_; }
    // Sets this exception in the interpreter.
    void restore() const { PyErr_SetString(type_, message_.c_str()); }

private:
    PyObject* type_;
    std::string message_;
};

// Throws PythonError when a call has failed (the interpreter has the error).
[[noreturn]] void throw_python_error();
[[noreturn]] void raise(PyObject* type, std::string message);
[[noreturn]] inline void raise_type_error(std::string message) { raise(PyExc_TypeError, std::move(message)); }
[[noreturn]] inline void raise_value_error(std::string message) { raise(PyExc_ValueError, std::move(message)); }

// Errors of a caller's table operation that python-casacore raises as
// RuntimeError. Each has a class of its own that derives from the type
// vornakel documents for it and from RuntimeError, so that code written for
// either catches it.
enum class TableErrorClass {
    NoSuchColumn,   // NoSuchColumnError(KeyError, RuntimeError)
    RowOutOfRange,  // RowOutOfRangeError(ValueError, RuntimeError)
    NotWritable,    // TableNotWritableError(ValueError, RuntimeError)
    Closed,         // TableClosedError(ValueError, RuntimeError)
};

// Makes the classes (once per process) and adds them to `module`, whose
// __name__ they carry as their __module__.
void add_table_error_classes(PyObject* module);
// The class; its documented base type before add_table_error_classes ran.
PyObject* table_error_class(TableErrorClass which) noexcept;
[[noreturn]] inline void raise(TableErrorClass which, std::string message) {
    raise(table_error_class(which), std::move(message));
}

// Sets the Python exception for the exception being handled. Core errors
// become RuntimeError carrying their message.
void set_python_error_from_current() noexcept;

// Runs `f` and returns its result; anything it throws becomes a Python
// exception and `failed` is returned instead. The one exception is the
// unwinding of a thread the interpreter ends at its exit, which passes on
// through the interpreter's frames to the thread's end: entry points (and
// whatever they call) are not noexcept for its sake.
template <class F, class R>
R guarded(F&& f, R failed) {
    try {
        return std::forward<F>(f)();
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        set_python_error_from_current();
        return failed;
    }
}

// The guard of functions that return an object (null on failure).
template <class F>
PyObject* guard(F&& f) {
    return guarded(std::forward<F>(f), static_cast<PyObject*>(nullptr));
}

}  // namespace vornakel::py
