/*
 * Translates between Python objects and the core Quantity and Measure types. Reading goes through
 * lookup, which tells a missing key from a failed lookup, and then through strict casts that throw
 * the Python error at once. A measure dictionary is gathered into a kind, a reference and three
 * optional components before make_measure builds the result; writing takes the number and units of
 * the components from the measure's kind. Core measures errors leave through merr, which picks the
 * Python exception class and does not return. No state is kept between calls.
 */
#include "python/measures/measure_dict.hpp"

#include <array>

#include <fmt/format.h>

#include "core/quanta/unicode_props.hpp"

#include "python/binding/args.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/quanta/quantity_class.hpp"

namespace vornakel::py {

namespace {

// The value under `key`, or null when the dictionary has none.
Ref lookup(PyObject* dict, const char* key) {
    Ref k = Ref::check(PyUnicode_FromString(key));
    PyObject* found = nullptr;
    // A missing key is no error: the call returns 0 and leaves found null, so the caller gets an
    // empty Ref to test. A negative result means that hashing or comparing the key raised. On
    // success found is a new reference, which is why it is stolen below.
    if (PyDict_GetItemRef(dict, k.get(), &found) < 0) throw_python_error();
    return Ref::steal(found);
}

double float_of(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so the error indicator
    // decides which of the two it was.
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

// The view points into the str object, so callers keep their Ref to it alive for as long as they
// use the text.
std::string_view str_of(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error(fmt::format("'{}' object cannot be cast as 'str'", type_name(o)));
    return utf8_view(o);
}

// Decides by the type's slots without converting, so no Python code runs here. A bool passes,
// being an int subclass, while a str has neither slot and is refused.
bool is_number(PyObject* o) {
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    return nb && (nb->nb_float || nb->nb_index);
}

constexpr std::string_view direction_units[] = {"rad", "rad"};
constexpr std::string_view itrf_units[] = {"m", "m", "m"};
constexpr std::string_view wgs84_units[] = {"rad", "rad", "m"};
constexpr std::string_view epoch_units[] = {"d"};

const char* type_text(MeasureKind kind) {
    switch (kind) {
        case MeasureKind::Direction: return "direction";
        case MeasureKind::Position: return "position";
        case MeasureKind::Epoch: return "epoch";
    }
    return "direction";
}

}  // namespace

Quantity quantity_from_py(PyObject* v) {
    if (const Quantity* q = quantity_if(v)) return *q;
    if (PyDict_Check(v)) {
        Ref value = lookup(v, "value");
        if (!value) raise_value_error("quantity dict has no 'value'");
        const double x = float_of(value.get());
        Ref unit = lookup(v, "unit");
        // A missing unit and None both become empty text, whereas a unit of another type, such as
        // 5, raises TypeError in str_of.
        const std::string_view text = unit && unit.get() != Py_None ? str_of(unit.get()) : std::string_view{};
        return Quantity::make(text, x);
    }
    if (is_number(v)) return Quantity{parse_unit("rad"), float_of(v)};
    raise_type_error("expected a Quantity, dict or number");
}

// Steps run in the order type, refer, then m0 to m2, and the first problem found is the one
// reported. The type must match exactly in lower case: "Epoch" is refused.
Measure measure_from_dict(PyObject* d) {
    Ref type = lookup(d, "type");
    if (!type) raise_value_error("measure dict has no 'type'");
    const std::string_view type_name_text = str_of(type.get());
    Ref refer = lookup(d, "refer");
    if (!refer) raise_value_error("measure dict has no 'refer'");
    const std::string_view refer_text = str_of(refer.get());
    MeasureKind kind = MeasureKind::Direction;
    if (type_name_text == "epoch") {
        kind = MeasureKind::Epoch;
    } else if (type_name_text == "position") {
        kind = MeasureKind::Position;
    } else if (type_name_text == "direction") {
        kind = MeasureKind::Direction;
    } else {
        raise_value_error(fmt::format("bad measure type {}", type_name_text));
    }
    const char* keys[] = {"m0", "m1", "m2"};
    // Both arrays have a fixed size and live until make_measure returns. That matters because a
    // component's unit is a pointer into units; a container that moved its elements would leave it
    // dangling.
    std::array<MeasureComponent, 3> components;
    std::array<Unit, 3> units;
    for (std::size_t i = 0; i < 3; ++i) {
        Ref component = lookup(d, keys[i]);
        // A gap is allowed anywhere: a dictionary with m0 and m2 but no m1 keeps the default
        // component at index 1.
        if (!component) continue;
        if (!PyDict_Check(component.get()))
            raise_type_error(fmt::format("'{}' object cannot be cast as 'dict'", type_name(component.get())));
        Ref value = lookup(component.get(), "value");
        if (!value) raise_value_error("measure component has no 'value'");
        components[i].value = float_of(value.get());
        // Without a unit (or with an empty one) the value is taken as being
        // in the unit the measure holds, as measures of old were written.
        Ref unit = lookup(component.get(), "unit");
        if (!unit || unit.get() == Py_None) continue;
        const std::string_view text = str_of(unit.get());
        if (trim_white_space(text).empty()) continue;
        try {
            units[i] = parse_unit(text);
        } catch (const UnitError& e) {
            // The failing key, type and reference are put in front of the parser's message, so the
            // user can tell which component was wrong. merr throws, so the pointer below is set
            // only after a successful parse.
            merr(qerr(fmt::format("{} of {} {}: {}", keys[i], type_name_text, refer_text, e.message())));
        }
        components[i].unit = &units[i];
    }
    try {
        return make_measure(kind, std::string(refer_text), components);
    } catch (const MeasuresError& e) {
        merr(e);
    }
}

std::span<const std::string_view> component_units(const Measure& m) {
    switch (m.kind) {
        case MeasureKind::Direction: return direction_units;
        // Any position reference other than exactly "ITRF" gets the angle, angle, length units, so
        // refer must already be in upper case here.
        case MeasureKind::Position: return m.refer == "ITRF" ? itrf_units : wgs84_units;
        case MeasureKind::Epoch: return epoch_units;
    }
    return direction_units;
}

Ref measure_to_dict(const Measure& m) {
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "type", make_str(type_text(m.kind)));
    set_item(d.get(), "refer", make_str(m.refer));
    const char* keys[] = {"m0", "m1", "m2"};
    const auto units = component_units(m);
    // The unit list sets how many components are written, not the three slots of values: an epoch
    // yields only m0, a direction m0 and m1, a position all three.
    for (std::size_t i = 0; i < units.size(); ++i) {
        Ref component = Ref::check(PyDict_New());
        set_item(component.get(), "value", Ref::check(PyFloat_FromDouble(m.values[i])));
        set_item(component.get(), "unit", make_str(units[i]));
        set_item(d.get(), keys[i], component);
    }
    return d;
}

void merr(const MeasuresError& e) {
    switch (e.kind()) {
        // The cases need no break because raise does not return. The raise after the switch covers
        // a kind outside the enumerators, so the function keeps its promise never to return.
        case MeasuresErrorKind::QuantityError:
        case MeasuresErrorKind::BadReference: raise(PyExc_ValueError, e.message());
        case MeasuresErrorKind::MissingFrame:
        case MeasuresErrorKind::Conversion: raise(PyExc_RuntimeError, e.message());
    }
    raise(PyExc_RuntimeError, e.message());
}

}  // namespace vornakel::py
