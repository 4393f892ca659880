#define VORNAKEL_NUMPY_API_DEFINITION
#include "python/binding/numpy.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

namespace {

Ref import_core_module() {
    // NumPy 2 keeps its core under numpy._core, NumPy 1 under numpy.core.
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        if (PyObject* m = PyImport_ImportModule(name)) return Ref::steal(m);
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_python_error();
        PyErr_Clear();
    }
    raise(PyExc_ImportError, "vornakel needs NumPy, which cannot be imported");
}

}  // namespace

void ensure_numpy() {
    if (vornakel_numpy_api) return;
    Ref core = import_core_module();
    Ref capsule = Ref::check(PyObject_GetAttrString(core.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) raise(PyExc_ImportError, "NumPy's _ARRAY_API is not a capsule");
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) throw_python_error();
    vornakel_numpy_api = table;
    // The capsule lives as long as NumPy's core module, which is never
    // unloaded; the table stays valid after our references go.
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (abi != NPY_ABI_VERSION || feature < NPY_FEATURE_VERSION) {
        vornakel_numpy_api = nullptr;
        raise(PyExc_ImportError,
              fmt::format("vornakel was built for NumPy C API {:#x} (feature {:#x}) but NumPy offers {:#x} "
                          "(feature {:#x})",
                          NPY_ABI_VERSION, NPY_FEATURE_VERSION, abi, feature));
    }
}

bool numpy_if_loaded() {
    if (vornakel_numpy_api) return true;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed, lives with the interpreter
    static PyObject* key = nullptr;  // kept for the process
    if (!key && !(key = PyUnicode_InternFromString("numpy"))) throw_python_error();
    PyObject* numpy = nullptr;
    const int found = PyDict_GetItemRef(modules, key, &numpy);
    if (found < 0) throw_python_error();
    Py_XDECREF(numpy);
    if (found == 0) return false;
    ensure_numpy();
    return true;
}

bool is_ndarray(PyObject* o) { return numpy_if_loaded() && PyArray_Check(o); }

bool dtype_is(PyArrayObject* a, int typenum) {
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    if (!want) throw_python_error();
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want) != 0;
    Py_DECREF(want);
    return same;
}

bool byte_swapped(PyArrayObject* a) {
    const PyArray_Descr* d = PyArray_DESCR(a);
    return !PyArray_ISNOTSWAPPED(a) && d->elsize > 1 && d->kind != 'O';
}

namespace {

// Bytes from which swapped_copy lets the interpreter lock go for the copy.
constexpr std::size_t swap_without_gil_bytes = std::size_t{1} << 20;

// A row-major array of numbers in the other byte order, copied into the
// machine's by reversing the bytes of each number (both parts of a
// complex one): NumPy's cast does that at a third of a plain copy's speed.
// Null for any other array.
Ref swapped_copy(PyArrayObject* a) {
    const PyArray_Descr* d = PyArray_DESCR(a);
    const char kind = d->kind;
    if (!byte_swapped(a) || !PyArray_IS_C_CONTIGUOUS(a) || (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c'))
        return {};
    const int part = kind == 'c' ? d->elsize / 2 : d->elsize;
    if (part != 2 && part != 4 && part != 8) return {};
    PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(a), NPY_NATIVE);
    if (!native) throw_python_error();
    // NewFromDescr takes the descr's reference.
    Ref out = Ref::check(PyArray_NewFromDescr(&PyArray_Type, native, PyArray_NDIM(a), PyArray_DIMS(a), nullptr,
                                              nullptr, 0, nullptr));
    const auto count = static_cast<std::size_t>(PyArray_SIZE(a)) * static_cast<std::size_t>(d->elsize / part);
    const char* from = PyArray_BYTES(a);
    char* to = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
    const auto copy = [&] { copy_swapped_elements(from, to, count, static_cast<std::size_t>(part)); };
    // Other threads run while a large array is copied; a small one is
    // copied sooner than the lock, once let go, may be had back.
    if (count * static_cast<std::size_t>(part) >= swap_without_gil_bytes) without_gil(copy);
    else copy();
    return out;
}

}  // namespace

Ref native_array(PyArrayObject* a, std::optional<int> typenum) {
    if (!typenum || PyArray_EquivTypenums(PyArray_TYPE(a), *typenum))
        if (Ref copy = swapped_copy(a)) return copy;
    PyArray_Descr* want = typenum ? PyArray_DescrFromType(*typenum)
                                  : PyArray_DescrNewByteorder(PyArray_DESCR(a), NPY_NATIVE);
    if (!want) throw_python_error();
    // FORCECAST: every cast astype makes (the callers refuse the ones that
    // would change a value first). FromAny takes the descr's reference.
    constexpr int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_FORCECAST;
    return Ref::check(PyArray_FromAny(reinterpret_cast<PyObject*>(a), want, 0, 0, flags, nullptr));
}

}  // namespace vornakel::py
