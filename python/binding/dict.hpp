#pragma once
// Building result dictionaries: an entry set by str key and an int value,
// each passing a failed call on as a Python exception.

#include <cstdint>

#include "python/binding/errors.hpp"
#include "python/binding/python.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

inline void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw_python_error();
}

inline void set_item(PyObject* dict, const char* key, const Ref& value) { set_item(dict, key, value.get()); }

inline Ref int_object(std::int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }

}  // namespace vornakel::py
