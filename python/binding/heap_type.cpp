/*
 * Builds a heap type from its spec, completing the flags from the slots before creation and
 * freezing the type afterwards.
 */
#include "python/binding/heap_type.hpp"

#include "python/binding/errors.hpp"

namespace vornakel::py {

Ref make_class(PyType_Spec& spec, PyObject* module, PyObject* base) {
    bool has_new = false;
    for (const PyType_Slot* s = spec.slots; s && s->slot; ++s)
        if (s->slot == Py_tp_new) has_new = true;
    // Written into the caller's spec, where the flags remain after the call.
    spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
    if (!has_new) spec.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    Ref type = Ref::check(PyType_FromModuleAndSpec(module, &spec, base));
    if (PyType_Freeze(reinterpret_cast<PyTypeObject*>(type.get())) < 0) throw_python_error();
    return type;
}

}  // namespace vornakel::py
