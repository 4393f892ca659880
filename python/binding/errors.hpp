#pragma once
// Errors at the Python boundary. Code below an entry point throws; the entry
// guard turns whatever it catches into a Python exception, so that no C++
// exception ever unwinds into the interpreter.

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "python/binding/python.hpp"

namespace vornakel::py {

// A Python exception is already set; unwinding only has to reach the guard.
class PythonError final : public std::exception {
public:
    const char* what() const noexcept override { return "Python exception set"; }
};

// A Python exception to raise at the guard: its type and message.
class PyException final : public std::exception {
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

// Sets the Python exception for the exception being handled. Core errors
// become RuntimeError carrying their message.
void set_python_error_from_current() noexcept;

// Runs `f` and returns its result; anything it throws becomes a Python
// exception and `failed` is returned instead.
template <class F, class R>
R guarded(F&& f, R failed) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        set_python_error_from_current();
        return failed;
    }
}

// The guard of functions that return an object (null on failure).
template <class F>
PyObject* guard(F&& f) noexcept {
    return guarded(std::forward<F>(f), static_cast<PyObject*>(nullptr));
}

}  // namespace vornakel::py
