/*
 * Creates modules and publishes names in them. Attributes and submodules both go through
 * module_add, which keeps __all__ in step with what is added; attach_submodule then also registers
 * the child in sys.modules. A failed call throws, for the entry guard to report.
 */
#include "python/binding/module.hpp"

#include <string>

#include "python/binding/errors.hpp"

namespace vornakel::py {

namespace {

Ref text(std::string_view s) {
    return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string module_name(PyObject* module) {
    const char* name = PyModule_GetName(module);
    if (!name) throw_python_error();
    return name;
}

}  // namespace

void module_add(PyObject* module, std::string_view name, Ref value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed, lives with the module
    if (!dict) throw_python_error();
    Ref all_key = text("__all__");
    PyObject* found = nullptr;
    // An absent key leaves found null, so a new list is stored; the dict and this Ref share it,
    // and the append below reaches the stored list.
    if (PyDict_GetItemRef(dict, all_key.get(), &found) < 0) throw_python_error();
    Ref all = Ref::steal(found);
    if (!all) {
        all = Ref::check(PyList_New(0));
        if (PyDict_SetItem(dict, all_key.get(), all.get()) < 0) throw_python_error();
    }
    Ref key = text(name);
    if (PyList_Append(all.get(), key.get()) < 0) throw_python_error();
    if (PyObject_SetAttr(module, key.get(), value.get()) < 0) throw_python_error();
}

Ref new_module(std::string_view name, const char* doc) {
    // PyModule_New needs a NUL-terminated name, which a string_view does not promise.
    const std::string n(name);
    Ref module = Ref::check(PyModule_New(n.c_str()));
    if (PyModule_SetDocString(module.get(), doc) < 0) throw_python_error();
    return module;
}

void attach_submodule(PyObject* parent, PyObject* child) {
    const std::string dotted = module_name(child);
    const std::string prefix = module_name(parent) + ".";
    // Parent a.b gives the prefix "a.b.", so child a.b.c is added as c; a child named just "a.b."
    // would leave an empty attribute name and is refused.
    if (!dotted.starts_with(prefix) || dotted.size() == prefix.size()) {
        PyErr_Format(PyExc_SystemError, "submodule %s is not named below %s", dotted.c_str(), prefix.c_str());
        throw_python_error();
    }
    module_add(parent, std::string_view(dotted).substr(prefix.size()), Ref::borrow(child));
    Ref sys = Ref::check(PyImport_ImportModule("sys"));
    Ref modules = Ref::check(PyObject_GetAttrString(sys.get(), "modules"));
    if (PyObject_SetItem(modules.get(), text(dotted).get(), child) < 0) throw_python_error();
}

}  // namespace vornakel::py
