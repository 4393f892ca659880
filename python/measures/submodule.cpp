// vornakel.measures: the measures class and is_measure.

#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/measures/measures_class.hpp"
#include "python/submodules.hpp"

namespace vornakel::py {

namespace {

inline constexpr FunctionDef is_measure_def{"is_measure", "v",
                                            "Whether a value is a measure (a dict holding \"type\")."};
// A dictionary holding "type"; a failing membership test counts as no.
Ref is_measure(PyObject*, Args& a) {
    PyObject* v = a.get("v");
    bool yes = false;
    // Only the key counts, not its value: {"type": 3} is a measure here, although
    // measure_from_dict would refuse it.
    if (PyDict_Check(v)) {
        Ref key = Ref::check(PyUnicode_FromString("type"));
        const int found = PySequence_Contains(v, key.get());
        // A dict subclass may raise from its own membership test. The error must be cleared,
        // because CPython rejects a result returned while an exception is set.
        if (found < 0) PyErr_Clear();
        yes = found > 0;
    }
    return Ref::borrow(yes ? Py_True : Py_False);
}

}  // namespace

void measures_submodule(PyObject* parent) {
    Ref module = new_module("vornakel.measures",
                            "Measures: the class measures, a frame (position, epoch) in which directions and\n"
                            "epochs are made and converted, and is_measure.");
    add_measures_class(module.get());
    add_function<is_measure_def, is_measure>(module.get());
    // Attached last, so parent sees the submodule only once the class and the function are in it.
    attach_submodule(parent, module.get());
}

}  // namespace vornakel::py
