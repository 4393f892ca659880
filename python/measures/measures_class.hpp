#pragma once
// The Python class `measures` of vornakel.measures: a measures server that
// holds one frame per object.

#include "python/binding/python.hpp"

namespace vornakel::py {

// Builds the class (once per process) and adds it to the module as "measures".
void add_measures_class(PyObject* module);

}  // namespace vornakel::py
