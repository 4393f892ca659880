#pragma once
// The module-level functions of vornakel.quanta.

#include "python/binding/python.hpp"

namespace vornakel::py {

// Adds quantity, is_quantity, near, nearabs, from_dict, pow, root, sqrt,
// abs, the trigonometric and exponential family, ceil and floor, in order.
void add_quanta_functions(PyObject* module);

}  // namespace vornakel::py
