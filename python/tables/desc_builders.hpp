#pragma once
// The description builders of vornakel.tables: column and table description
// dicts and data-manager info dicts in python-casacore's form.

#include "python/binding/module.hpp"

namespace vornakel::py {

// Adds makescacoldesc, makearrcoldesc, makecoldesc, maketabdesc and
// makedminfo to the module, in this order.
void add_description_builders(PyObject* module);

}  // namespace vornakel::py
