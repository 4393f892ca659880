#pragma once
// The Python class `Quantity` of vornakel.quanta: a core Quantity per
// instance, shared with the measures module, which takes and returns
// quantities through these helpers.

#include "core/quanta/unit.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

// Builds the class and adds it to the module as "Quantity".
void add_quantity_class(PyObject* module);

// A new instance holding `q`.
Ref wrap_quantity(Quantity q);

// The quantity held by an instance of the class (or of a subclass), or null
// for any other object.
Quantity* quantity_if(PyObject* o) noexcept;

// The same, but any other object raises TypeError
// "'{type}' object cannot be cast as 'Quantity'".
Quantity& quantity_arg(PyObject* o);

}  // namespace vornakel::py
