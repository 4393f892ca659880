#pragma once
// An owning reference to a Python object.

#include <utility>

#include "python/binding/gil.hpp"
#include "python/binding/python.hpp"

namespace vornakel::py {

class Ref {
public:
    Ref() noexcept = default;
    // A thread the interpreter ends at its exit unwinds without the
    // interpreter lock: what it held is left as it is (see gil.hpp).
    ~Ref() {
        if (p_ && !thread_ending()) Py_DECREF(p_);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a new reference (null allowed).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a reference of its own to a borrowed object (null allowed).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Takes over a new reference returned by a C-API call; a null result
    // means the call failed with a Python exception, which is passed on.
    static Ref check(PyObject* p);

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace vornakel::py
