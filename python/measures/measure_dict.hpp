#pragma once
// Measures and quantities as the measures module takes and gives them:
// measure dictionaries {"type", "refer", "m0", "m1", "m2"} whose components
// are {"value", "unit"} dictionaries, and quantity arguments given as a
// Quantity, a {"value", "unit"} dictionary or a plain number of radians.

#include <span>
#include <string_view>

#include "core/quanta/measures.hpp"
#include "core/quanta/unit.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

// A Quantity (copied), a dictionary with "value" and an optional "unit", or
// anything with a float value (as radians). Throws the Python error.
Quantity quantity_from_py(PyObject* v);

// The measure of a measure dictionary: its refer as given, missing
// components as 0, each component's unit converted to the one the measure
// holds (make_measure; no unit: the value is taken as it is). Raises the
// Python error, the measures errors through merr.
Measure measure_from_dict(PyObject* d);

// The units of a measure's components, as written in its dictionary.
std::span<const std::string_view> component_units(const Measure& m);

Ref measure_to_dict(const Measure& m);

// Raises a MeasuresError as ValueError (quantity and reference errors) or
// RuntimeError (missing frame, conversion).
[[noreturn]] void merr(const MeasuresError& e);

}  // namespace vornakel::py
