#pragma once
// The builders of vornakel's submodules. Each takes the root module, builds
// its submodule, attaches it (attribute and __all__ entry) and enters it in
// sys.modules as "vornakel.{name}"; failures are thrown as Python errors.

#include "python/binding/python.hpp"

namespace vornakel::py {

void tables_submodule(PyObject* parent);
void quanta_submodule(PyObject* parent);
void measures_submodule(PyObject* parent);
void images_submodule(PyObject* parent);

}  // namespace vornakel::py
