#pragma once
// Classes as heap types built from type specs. Every class is immutable (its
// attributes cannot be set or deleted from Python); a class whose spec has no
// Py_tp_new slot cannot be instantiated from Python at all.

#include <new>
#include <utility>

#include "python/binding/ref.hpp"

namespace vornakel::py {

// Builds the type from `spec` (flags are completed here), with `module` as
// its defining module (may be null) and `base` as its base (may be null).
// The type is frozen before it is returned.
Ref make_class(PyType_Spec& spec, PyObject* module = nullptr, PyObject* base = nullptr);

// An instance of a class that carries a C++ value: the type's spec has
// basicsize sizeof(Holder<T>) and the slot {Py_tp_dealloc, dealloc<T>}.
template <class T>
struct Holder {
    PyObject_HEAD
    T value;
};

template <class T>
T& held(PyObject* self) noexcept {
    return reinterpret_cast<Holder<T>*>(self)->value;
}

// A new instance of `type` whose value is constructed from `args`.
template <class T, class... A>
Ref make_instance(PyTypeObject* type, A&&... args) {
    Ref self = Ref::check(type->tp_alloc(type, 0));
    try {
        new (&held<T>(self.get())) T(std::forward<A>(args)...);
    } catch (...) {
        // The value was never built: free the bare object, not through dealloc.
        PyObject* raw = self.release();
        type->tp_free(raw);
        Py_DECREF(type);
        throw;
    }
    return self;
}

// The dealloc slot: destroys the value, frees the object, drops the type.
template <class T>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    held<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace vornakel::py
