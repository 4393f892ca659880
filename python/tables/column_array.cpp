/*
 * Makes NumPy arrays on top of cached page blocks. A large array has a capsule as its base object,
 * and the capsule owns the block, so the block goes back when the last array or view using it is
 * gone.
 */
#include "python/tables/column_array.hpp"

#include "core/base/bytes.hpp"
#include "core/base/page_blocks.hpp"
#include "python/binding/errors.hpp"

namespace vornakel::py::tables {

namespace {

constexpr const char* capsule_name = "vornakel.column_array";

void free_capsule(PyObject* capsule) noexcept {
    auto* b = static_cast<PageBlock*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!b) {
        // A destructor must not leave a Python exception behind.
        PyErr_Clear();
        return;
    }
    give_back_page_block(*b);
    delete b;
}

}  // namespace

Ref new_column_array(int typenum, std::span<const npy_intp> shape) {
    ensure_numpy();
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) throw_python_error();
    std::size_t bytes = static_cast<std::size_t>(descr->elsize);
    // The running product is the byte size: 8-byte elements of shape (3, 4) give 8, 24, 96. A
    // negative length counts as zero.
    for (npy_intp d : shape) {
        auto m = checked_mul<std::size_t>(bytes, static_cast<std::size_t>(d < 0 ? 0 : d));
        if (!m || *m > static_cast<std::size_t>(NPY_MAX_INTP)) {
            Py_DECREF(descr);
            throw std::bad_alloc();
        }
        bytes = *m;
    }
    const int nd = static_cast<int>(shape.size());
    auto* dims = const_cast<npy_intp*>(shape.data());
    if (bytes < min_page_block) {
        // PyArray_EMPTY looks up its own descriptor from typenum, so this one is released.
        Py_DECREF(descr);
        return Ref::check(PyArray_EMPTY(nd, dims, typenum, 0));
    }
    auto* block = new PageBlock(take_page_block(bytes));
    Ref owner = Ref::steal(PyCapsule_New(block, capsule_name, &free_capsule));
    if (!owner) {
        give_back_page_block(*block);
        delete block;
        Py_DECREF(descr);
        throw_python_error();
    }
    // This call takes over the descr reference even when it fails, so no release follows.
    Ref array = Ref::check(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, block->data,
                                                NPY_ARRAY_CARRAY, nullptr));
    // The base reference is likewise consumed on failure, hence release().
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        throw_python_error();
    return array;
}

void trim_column_arrays() noexcept { trim_page_blocks(); }

}  // namespace vornakel::py::tables
