#pragma once
// Classes as heap types built from type specs. Every class is immutable (its
// attributes cannot be set or deleted from Python); a class whose spec has no
// Py_tp_new slot cannot be instantiated from Python at all.

#include "python/binding/ref.hpp"

namespace vornakel::py {

// Builds the type from `spec` (flags are completed here), with `module` as
// its defining module (may be null) and `base` as its base (may be null).
// The type is frozen before it is returned.
Ref make_class(PyType_Spec& spec, PyObject* module = nullptr, PyObject* base = nullptr);

// The object's payload when its type was made from a spec whose basicsize
// is sizeof(Holder<T>): a placement-new constructed T after the header.
template <class T>
struct Holder {
    PyObject_HEAD
    T value;
};

}  // namespace vornakel::py
