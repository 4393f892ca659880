#pragma once
// Constructors of classes, declared like functions by a FunctionDef whose
// name is the class's name:
//
//     inline constexpr FunctionDef image_def{"image", "imagename=None, shape=None", "An image."};
//     Ref make_image(PyTypeObject* type, Args& args);
//     {Py_tp_new, new_slot<image_def, make_image>()}, {Py_tp_doc, class_doc<image_def>()}
//
// The class docstring is the function's ("image(imagename=None, ...)\n--\n\n..."),
// which gives the class its __text_signature__, and the same parsed
// signature binds the constructor's arguments.

#include <vector>

#include "python/binding/function.hpp"

namespace vornakel::py {

using ConstructorImpl = Ref (*)(PyTypeObject* type, Args& args);

template <const FunctionDef& D, ConstructorImpl Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // The tuple-and-dict call in the vectorcall form Args binds.
        std::vector<PyObject*> items;
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
        Ref kwnames;
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            kwnames = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames.get(), k++, Ref::borrow(key).release());
                items.push_back(value);
            }
        }
        Args a(D.name, Function<D>::signature, Function<D>::defaults, items.data(), nargs, kwnames.get());
        return Impl(type, a).release();
    });
}

template <const FunctionDef& D, ConstructorImpl Impl>
void* new_slot() noexcept {
    return reinterpret_cast<void*>(&constructor_entry<D, Impl>);
}

template <const FunctionDef& D>
char* class_doc() noexcept {
    return const_cast<char*>(Function<D>::docstring.data());
}

}  // namespace vornakel::py
