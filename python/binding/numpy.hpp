#pragma once
// NumPy's C API, reached through the capsule of NumPy's core module and
// loaded on first use, never at module import.

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "python/binding/python.hpp"
#include "python/binding/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vornakel_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef VORNAKEL_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace vornakel::py {

// Loads the API table (importing NumPy when needed); throws PythonError
// (ImportError) when NumPy is missing or its C API does not fit the one
// this module was built for.
void ensure_numpy();

// Loads the API table only when NumPy is already imported in the process,
// and tells whether it is available. An object can only be a NumPy array or
// scalar when NumPy has been imported, so callers that merely ask "is this
// a NumPy object?" need not import it.
bool numpy_if_loaded();

// True when `o` is a NumPy array (the API table is loaded when needed).
bool is_ndarray(PyObject* o);

// NumPy's type equivalence of the array's element type with a built-in type
// number (native byte order required).
bool dtype_is(PyArrayObject* a, int typenum);

// True when the array's elements are in the other byte order than the
// machine's (one-byte and object elements never are).
bool byte_swapped(PyArrayObject* a);

// The array's values in an array whose elements are in the machine's byte
// order, row-major and aligned, so that they can be read, or copied, as C++
// values: of element type `typenum` when one is given (NumPy's cast, which
// astype makes), else of the array's own. The array itself when it is all
// that already, else made with one copy; a row-major array of numbers in
// the other byte order is swapped here, not by NumPy.
Ref native_array(PyArrayObject* a, std::optional<int> typenum = std::nullopt);

// Calls f(const char* element) for the elements of the (sub-)array at
// `base` over `nd` axes, in row-major order of their logical indices,
// following the strides (any sign, any alignment). Elements must be read
// with memcpy or read_element.
template <class F>
void for_each_element_at(const char* base, int nd, const npy_intp* dims, const npy_intp* strides, F&& f) {
    if (nd == 0) {
        f(base);
        return;
    }
    for (int k = 0; k < nd; ++k)
        if (dims[k] == 0) return;
    std::vector<npy_intp> index(static_cast<std::size_t>(nd), 0);
    const npy_intp inner = dims[nd - 1], inner_stride = strides[nd - 1];
    const char* row = base;
    for (;;) {
        for (npy_intp i = 0; i < inner; ++i) f(row + i * inner_stride);
        int axis = nd - 2;
        for (; axis >= 0; --axis) {
            row += strides[axis];
            if (++index[static_cast<std::size_t>(axis)] < dims[axis]) break;
            row -= strides[axis] * dims[axis];
            index[static_cast<std::size_t>(axis)] = 0;
        }
        if (axis < 0) return;
    }
}

// Calls f(const char* element) for every element of the array, as above.
template <class F>
void for_each_element(PyArrayObject* a, F&& f) {
    for_each_element_at(PyArray_BYTES(a), PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a),
                        std::forward<F>(f));
}

template <class T>
T read_element(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace vornakel::py
