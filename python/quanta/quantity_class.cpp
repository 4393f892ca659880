// The class `Quantity`: conversion, the text forms, `==` and arithmetic.
// Instances change only through set_value and convert; both read everything
// they need (and may fail) before they change the instance, and nothing in
// them calls back into Python, so a failed call leaves it as it was and no
// other code can see it half changed.

#include "python/quanta/quantity_class.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/quanta/quantity_text.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"

namespace vornakel::py {

namespace {

// Null until add_quantity_class has run. Until then quantity_if answers null for any object and
// wrap_quantity throws.
PyTypeObject* quantity_type = nullptr;  // the class, kept for the process

[[noreturn]] void runtime_error(std::string message) { raise(PyExc_RuntimeError, std::move(message)); }

Quantity& self_of(PyObject* self) { return held<Quantity>(self); }

// Called by set_value and convert before they write. Only the dimensions must agree, not the
// scale, so km against m passes while km against s raises RuntimeError.
void require_conforming(const Quantity& own, const Quantity& other) {
    if (!own.unit.conforms(other.unit)) runtime_error("Quantum::assure non-conforming unit type");
}

// ---------------------------------------------------------------- methods

inline constexpr FunctionDef get_value_def{"get_value", "$self, target=None",
                                           "`get_value(unit=None)` — the value in its own unit, or converted."};
// The target may be None, a unit string or another quantity. From a quantity only the unit is used
// and its value is ignored, so a target of 5 m acts like "m".
Ref get_value(PyObject* self, Args& a) {
    const Quantity& q = self_of(self);
    PyObject* target = a.get("target");
    if (target == Py_None) return Ref::check(PyFloat_FromDouble(q.value));
    if (PyUnicode_Check(target)) return Ref::check(PyFloat_FromDouble(q.value_in(utf8_view(target))));
    const Quantity& other = quantity_arg(target);
    if (!q.unit.conforms(other.unit)) runtime_error("non-conforming unit type");
    // Goes through SI by multiplying with one factor and dividing by the other: 2 km for a target
    // in m gives 2 * 1000 / 1 = 2000.
    return Ref::check(PyFloat_FromDouble((q.value * q.unit.factor) / other.unit.factor));
}

inline constexpr FunctionDef get_unit_def{"get_unit", "$self", "`get_unit()` — the unit string."};
Ref get_unit(PyObject* self) { return make_str(self_of(self).unit.text); }

inline constexpr FunctionDef set_value_def{
    "set_value", "$self, other",
    "`set_value(other)` — replace the value (converting `other` into this\nquantity's unit)."};
Ref set_value(PyObject* self, Args& a) {
    Quantity& q = self_of(self);
    const Quantity& other = quantity_arg(a.get("other"));
    require_conforming(q, other);
    // The unit of this quantity stays and only the number changes. Setting a quantity in m from 3
    // km stores 3 * 1000 / 1 = 3000.
    q.value = (other.value * other.unit.factor) / q.unit.factor;
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef to_string_def{"to_string", "$self",
                                           "`to_string()` — `\"<value> <unit>\"` (plain form, no sexagesimal)."};
Ref to_string(PyObject* self) {
    const Quantity& q = self_of(self);
    return make_str(format_g(6, q.value) + " " + q.unit.text);
}

inline constexpr FunctionDef formatted_def{"formatted", "$self",
                                           "`formatted()` — the display form (sexagesimal for angle/time units)."};
// Only a pure time or a pure angle goes to display_text. Every other unit takes the same
// plain_text that str() gives.
Ref formatted(PyObject* self) {
    const Quantity& q = self_of(self);
    const bool sexagesimal = q.unit.is_exactly(second_dim) || q.unit.is_exactly(rad_dim);
    return make_str(sexagesimal ? display_text(q) : plain_text(q));
}

inline constexpr FunctionDef canonical_def{"canonical", "$self",
                                           "`canonical()` / `get()` — the SI value and unit string."};
inline constexpr FunctionDef get_def{"get", "$self", "The SI value and unit string (the same as canonical())."};
// Serves both `canonical` and `get` in the method table, so a change here shows under both names.
// The value is scaled to SI first, so 2 km is written from 2 * 1000 = 2000.
Ref canonical(PyObject* self) {
    const Quantity& q = self_of(self);
    return make_str(format_g(5, q.value * q.unit.factor) + " " + q.unit.canonical_string());
}

inline constexpr FunctionDef conforms_def{"conforms", "$self, other", "`conforms(other)` — same dimensions."};
// An argument that is not a quantity raises TypeError through quantity_arg; it does not count as
// non-conforming and give False.
Ref conforms(PyObject* self, Args& a) {
    const Quantity& other = quantity_arg(a.get("other"));
    return Ref::borrow(self_of(self).unit.conforms(other.unit) ? Py_True : Py_False);
}

inline constexpr FunctionDef convert_def{
    "convert", "$self, other",
    "`convert(other)` — convert this quantity in place to `other`'s unit;\n"
    "returns `None` (casacore's in-place `Quantum::convert`)."};
Ref convert(PyObject* self, Args& a) {
    Quantity& q = self_of(self);
    const Quantity& other = quantity_arg(a.get("other"));
    require_conforming(q, other);
    // Parsed into a local before either field is written, because parsing may throw. It also gives
    // this quantity a Unit of its own to move in, leaving the one in `other` untouched.
    Unit unit = parse_unit(other.unit.text);
    // Needs the old factor, so it must come before the unit is replaced. Converting 2 km to m
    // gives 2 * 1000 / 1 = 2000; with the new unit already in place the factors would cancel and
    // leave 2.
    q.value = (q.value * q.unit.factor) / other.unit.factor;
    q.unit = std::move(unit);
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef to_dict_def{"to_dict", "$self", "`to_dict()` — `{\"value\": ..., \"unit\": ...}`."};
// The value is given in the quantity's own unit, not in SI, so the two entries belong together.
// Each call makes a new dict, so editing it does not change the quantity.
Ref to_dict(PyObject* self) {
    const Quantity& q = self_of(self);
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "value", Ref::check(PyFloat_FromDouble(q.value)));
    set_item(d.get(), "unit", make_str(q.unit.text));
    return d;
}

inline constexpr FunctionDef to_unix_time_def{"to_unix_time", "$self",
                                              "`to_unix_time()` — seconds since the Unix epoch (MJD quantity)."};
// Takes the quantity in days, moves the zero point to the Unix epoch at MJD 40587 and scales to
// seconds. An MJD of 40588 d gives (40588 - 40587) * 86400 = 86400.
Ref to_unix_time(PyObject* self) {
    return Ref::check(PyFloat_FromDouble((self_of(self).value_in("d") - 40587) * 86400));
}

inline constexpr FunctionDef to_angle_def{"to_angle", "$self",
                                          "`to_angle()` — the angle as a `+DDD.MM.SS` string."};
// angle_text is given radians whatever angle unit is held, so 180 deg goes in as about 3.14159.
Ref to_angle(PyObject* self) { return make_str(angle_text(self_of(self).value_in("rad"))); }

inline constexpr FunctionDef to_time_def{"to_time", "$self",
                                         "`to_time()` — the time-of-day as an `HH:MM:SS` string."};
Ref to_time(PyObject* self) { return make_str(time_of_day_text(self_of(self).value_in("d"))); }

inline constexpr FunctionDef norm_def{"norm", "$self", "`norm()` — the absolute value (for a real quantity)."};
// Returns a bare float in the quantity's own unit, without scaling to SI: -3 km gives 3.0, not
// 3000.
Ref norm(PyObject* self) { return Ref::check(PyFloat_FromDouble(std::fabs(self_of(self).value))); }

// The table is static because Python keeps pointers into it for as long as the class lives. The
// entry of nulls marks its end, so new methods go above it.
PyMethodDef* method_table() {
    static PyMethodDef methods[] = {
        method_def<get_value_def, get_value>(),
        method_def<get_unit_def, get_unit>(),
        method_def<set_value_def, set_value>(),
        method_def<to_string_def, to_string>(),
        method_def<formatted_def, formatted>(),
        method_def<canonical_def, canonical>(),
        method_def<get_def, canonical>(),
        method_def<conforms_def, conforms>(),
        method_def<convert_def, convert>(),
        method_def<to_dict_def, to_dict>(),
        method_def<to_unix_time_def, to_unix_time>(),
        method_def<to_angle_def, to_angle>(),
        method_def<to_time_def, to_time>(),
        method_def<norm_def, norm>(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// ---------------------------------------------------------------- slots

PyObject* str_slot(PyObject* self) {
    return guard([&] { return make_str(plain_text(self_of(self))).release(); });
}

// Uses display_text for every unit, where str() uses plain_text. For time and angle units it
// therefore agrees with formatted().
PyObject* repr_slot(PyObject* self) {
    return guard([&] { return make_str(display_text(self_of(self))).release(); });
}

PyObject* negative_slot(PyObject* self) {
    return guard([&] {
        // A copy, so that negating leaves the operand itself unchanged.
        Quantity q = self_of(self);
        q.value = -q.value;
        return wrap_quantity(std::move(q)).release();
    });
}

// A binary operator: NotImplemented when the left operand is not a
// quantity (Python then reports the unsupported operand types); a right
// operand that is not one is refused.
template <class F>
PyObject* binary(PyObject* left, PyObject* right, F&& op) {
    // Python also calls this slot when only the right operand is a quantity: `2 * q` arrives with
    // 2 on the left and gets NotImplemented. `q * 2` raises TypeError in quantity_arg instead, so
    // Python does not go on to try the right operand's reflected method.
    return guard([&]() -> PyObject* {
        const Quantity* a = quantity_if(left);
        if (!a) return Py_NewRef(Py_NotImplemented);
        return wrap_quantity(op(*a, quantity_arg(right))).release();
    });
}

PyObject* add_slot(PyObject* l, PyObject* r) {
    return binary(l, r, [](const Quantity& a, const Quantity& b) {
        if (!a.unit.conforms(b.unit)) runtime_error("cannot add quantities of different dimensions");
        // The result keeps the left operand's unit, so the right one is converted first: 1 km +
        // 500 m gives 1 + 500 * 1 / 1000 = 1.5 km, while 500 m + 1 km gives 1500 m.
        return Quantity{a.unit, a.value + (b.value * b.unit.factor) / a.unit.factor};
    });
}

PyObject* subtract_slot(PyObject* l, PyObject* r) {
    return binary(l, r, [](const Quantity& a, const Quantity& b) {
        if (!a.unit.conforms(b.unit)) runtime_error("cannot subtract quantities of different dimensions");
        return Quantity{a.unit, a.value - (b.value * b.unit.factor) / a.unit.factor};
    });
}

PyObject* multiply_slot(PyObject* l, PyObject* r) {
    // Unlike addition, this needs no conforming units, as a product of different dimensions has a
    // meaning of its own.
    return binary(l, r, [](const Quantity& a, const Quantity& b) { return a.times(b); });
}

PyObject* divide_slot(PyObject* l, PyObject* r) {
    return binary(l, r, [](const Quantity& a, const Quantity& b) { return a.over(b); });
}

// Only == and != compare, relative to the values' size; the orderings are
// left to Python, which refuses them. Equality refuses a right operand that
// is not a quantity.
PyObject* richcompare_slot(PyObject* left, PyObject* right, int op) {
    return guard([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) return Py_NewRef(Py_NotImplemented);
        const Quantity* a = quantity_if(left);
        if (!a) return Py_NewRef(Py_NotImplemented);
        // Python swaps the operands when the left type declines, so `5 == q` arrives here with the
        // quantity on the left and raises TypeError just as `q == 5` does.
        const bool equal = a->equals(quantity_arg(right));
        // Covers both operators in one test. For !=, the second part is false, so unequal values
        // give false == false, which is True.
        return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
    });
}

}  // namespace

// The pointer leads into the Python object and carries no reference, so the caller must keep `o`
// alive while using it.
Quantity* quantity_if(PyObject* o) noexcept {
    if (!quantity_type || !PyObject_TypeCheck(o, quantity_type)) return nullptr;
    return &held<Quantity>(o);
}

Quantity& quantity_arg(PyObject* o) {
    Quantity* q = quantity_if(o);
    if (!q) raise_type_error(fmt::format("'{}' object cannot be cast as 'Quantity'", type_name(o)));
    return *q;
}

// The class must have been built first; a call before that is a programming error and throws
// std::logic_error.
Ref wrap_quantity(Quantity q) {
    if (!quantity_type) throw std::logic_error("the Quantity class is not built");
    return make_instance<Quantity>(quantity_type, std::move(q));
}

void add_quantity_class(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A value with an attached unit (`casacore.quanta.Quantity`).")},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Quantity>)},
        {Py_tp_methods, method_table()},
        {Py_tp_str, reinterpret_cast<void*>(&str_slot)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr_slot)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_slot)},
        {Py_nb_negative, reinterpret_cast<void*>(&negative_slot)},
        {Py_nb_add, reinterpret_cast<void*>(&add_slot)},
        {Py_nb_subtract, reinterpret_cast<void*>(&subtract_slot)},
        {Py_nb_multiply, reinterpret_cast<void*>(&multiply_slot)},
        {Py_nb_true_divide, reinterpret_cast<void*>(&divide_slot)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vornakel.quanta.Quantity", static_cast<int>(sizeof(Holder<Quantity>)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    Ref type = make_class(spec, module);
    // Ref(type) makes a second reference and gives that one away, so `type` is still valid for
    // module_add below. Only the first class built is stored, and wrap_quantity and quantity_if
    // stay with it.
    if (!quantity_type) quantity_type = reinterpret_cast<PyTypeObject*>(Ref(type).release());  // kept for the process
    module_add(module, "Quantity", type);
}

}  // namespace vornakel::py
