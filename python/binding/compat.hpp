#pragma once
// C-API calls newer than the CPython we build against (Debian's 3.11),
// supplied with the meaning of their upstream versions for the uses here.
// Included through python/binding/python.hpp only.

#include <cstring>

#if PY_VERSION_HEX < 0x030D0000

// 1 and a new reference when the key is present, 0 and null when absent, -1
// with an exception set on error. Only a dict's own storage is consulted.
static inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
    PyObject* item = PyDict_GetItemWithError(dict, key);
    if (item) {
        Py_INCREF(item);
        *result = item;
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}

// Writes the integer `v` (an int, or an object with __index__) into `buffer`
// as an n_bytes-wide two's-complement value in native byte order. Returns the
// number of bytes the value needs: when that is more than n_bytes, the buffer
// holds the low n_bytes of the value. -1 with an exception set on error.
// Only the default flags (-1) are supported.
static inline Py_ssize_t PyLong_AsNativeBytes(PyObject* v, void* buffer, Py_ssize_t n_bytes, int flags) {
    (void)flags;
    PyObject* num = PyNumber_Index(v);
    if (!num) return -1;
    const int little = PY_LITTLE_ENDIAN;
    // Bytes needed for a signed value: the bits of v (or of ~v when negative)
    // plus a sign bit.
    auto needed = [](PyObject* n) -> Py_ssize_t {
        PyObject* magnitude = n;
        const int negative = _PyLong_Sign(n) < 0;
        if (negative) {
            magnitude = PyNumber_Invert(n);
            if (!magnitude) return -1;
        }
        const std::size_t bits = _PyLong_NumBits(magnitude);
        if (negative) Py_DECREF(magnitude);
        if (bits == static_cast<std::size_t>(-1)) return -1;
        return static_cast<Py_ssize_t>(bits / 8 + 1);
    };
    Py_ssize_t result = -1;
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(num), static_cast<unsigned char*>(buffer),
                            static_cast<std::size_t>(n_bytes), little, 1) == 0) {
        result = needed(num);
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        // Keep the low n_bytes: v & (2**(8*n_bytes) - 1), written unsigned.
        PyObject* one = PyLong_FromLong(1);
        PyObject* width = PyLong_FromSsize_t(8 * n_bytes);
        PyObject* top = (one && width) ? PyNumber_Lshift(one, width) : nullptr;
        PyObject* mask = top ? PyNumber_Subtract(top, one) : nullptr;
        PyObject* low = mask ? PyNumber_And(num, mask) : nullptr;
        if (low && _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(low), static_cast<unsigned char*>(buffer),
                                       static_cast<std::size_t>(n_bytes), little, 0) == 0)
            result = needed(num);
        Py_XDECREF(low);
        Py_XDECREF(mask);
        Py_XDECREF(top);
        Py_XDECREF(width);
        Py_XDECREF(one);
    }
    Py_DECREF(num);
    return result;
}

// Whether the interpreter is shutting down (objects freed then must not
// call back into Python code).
static inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }

#endif

#if PY_VERSION_HEX < 0x030E0000

// Makes a heap type immutable: its attributes can no longer be set or deleted.
static inline int PyType_Freeze(PyTypeObject* type) {
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
    return 0;
}

#endif
