// The class `measures`: one measures frame per object, with the methods that
// build measure dictionaries, record them in the frame and convert them.
//
// Every method holds the object's borrow flag for its whole call: do_frame
// and doframe exclusively (taken before the dictionary is read, whose float
// conversions may run Python code), the others shared. A Python callback
// that re-enters the object while it records a measure is therefore refused,
// and the frame is only changed once the whole dictionary has been read.

#include "python/measures/measures_class.hpp"

#include <fmt/format.h>

#include "core/quanta/measures.hpp"
#include "python/binding/args.hpp"
#include "python/binding/borrow.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/measures/measure_dict.hpp"
#include "python/quanta/quantity_class.hpp"

namespace vornakel::py {

namespace {

struct MeasuresObject {
    Measures frame;
    // Guards frame. It sits in the object itself, so two measures objects never block each other,
    // and a method must take it before it touches frame.
    BorrowFlag borrow;
};

MeasuresObject& self_of(PyObject* self) { return held<MeasuresObject>(self); }

// Core measures errors become the module's Python errors.
template <class F>
auto mapped(F&& f) -> decltype(f()) {
    // Only MeasuresError is caught; any other exception passes through unchanged. Since merr does
    // not return, the catch branch needs no value to give back.
    try {
        return f();
    } catch (const MeasuresError& e) {
        merr(e);
    }
}

// The quantity's value in `unit`; a unit that does not conform is a quantity
// error.
double value_in(const Quantity& q, std::string_view unit) {
    try {
        return q.value_in(unit);
    } catch (const UnitError& e) {
        // qerr turns the unit's message into a measures error first, so a wrong unit reaches
        // Python by the same route as the other measures errors, as a ValueError.
        merr(qerr(e.message()));
    }
}

// The argument checks of the text signatures: `refer` a str, measures dicts.
std::string_view refer_arg(Args& a) {
    PyObject* o = a.get("refer");
    if (!PyUnicode_Check(o))
        raise_type_error(fmt::format("argument 'refer': '{}' object cannot be cast as 'str'", type_name(o)));
    // The view borrows the argument's own text, so it is good only while the call's arguments are
    // alive.
    return utf8_view(o);
}

// Checks the container only; its keys and components are checked later by measure_from_dict. The
// result is a borrowed pointer that callers do not release.
PyObject* dict_arg(Args& a, std::string_view name) {
    PyObject* o = a.get(name);
    if (!PyDict_Check(o))
        raise_type_error(fmt::format("argument '{}': '{}' object cannot be cast as 'dict'", name, type_name(o)));
    return o;
}

Ref quantity_object(std::string_view unit, double value) { return wrap_quantity(Quantity::make(unit, value)); }

// ---------------------------------------------------------------- methods

inline constexpr FunctionDef do_frame_def{
    "do_frame", "$self, m",
    "`do_frame(m)` / `doframe(m)` — record a measure as the current frame\ncomponent; returns True."};
inline constexpr FunctionDef doframe_def{"doframe", "$self, m",
                                         "Record a measure as the current frame component; returns True."};
Ref do_frame(PyObject* self, Args& a) {
    // The type check comes before the flag is taken, so a wrong argument gives a TypeError even
    // when the object is already in use.
    PyObject* m = dict_arg(a, "m");
    MeasuresObject& obj = self_of(self);
    BorrowFlag::Exclusive borrow(obj.borrow);
    Measure measure = measure_from_dict(m);
    obj.frame.do_frame(std::move(measure));
    return Ref::borrow(Py_True);
}

inline constexpr FunctionDef epoch_def{
    "epoch", "$self, refer, q",
    "`epoch(refer, quantity)` — a time measure. The quantity is\n"
    "interpreted as **days since MJD 0** (casacore's `MEpoch` semantics)."};
Ref epoch(PyObject* self, Args& a) {
    const std::string_view refer = refer_arg(a);
    // The frame is not read here, yet the shared hold still counts: while do_frame has the object
    // exclusively, a callback that calls epoch on it is refused.
    BorrowFlag::Shared borrow(self_of(self).borrow);
    const Quantity q = quantity_from_py(a.get("q"));
    std::string upper = ascii_upper(refer);
    // The unit is converted before the reference is tested, so when both are wrong the quantity
    // error is the one raised. A quantity of 43200 s becomes 0.5 d.
    const double days = value_in(q, "d");
    if (!is_epoch_refer(upper)) merr(MeasuresError(MeasuresErrorKind::BadReference, upper));
    // The two zeros only fill the fixed array; measure_to_dict writes an epoch's m0 and leaves
    // them out.
    return measure_to_dict({std::move(upper), {days, 0, 0}, MeasureKind::Epoch});
}

inline constexpr FunctionDef direction_def{
    "direction", "$self, refer, v0, v1",
    "`direction(refer, v0, v1)` — a sky direction (quantities in rad, or\nraw radians)."};
Ref direction(PyObject* self, Args& a) {
    const std::string_view refer = refer_arg(a);
    BorrowFlag::Shared borrow(self_of(self).borrow);
    const Quantity q0 = quantity_from_py(a.get("v0"));
    const Quantity q1 = quantity_from_py(a.get("v1"));
    // Both quantities are read first, then the reference is normalised, then the units are
    // converted. A bad reference is therefore reported ahead of a unit that is not an angle, the
    // reverse of epoch.
    std::string upper = mapped([&] { return normalize_dir_refer(refer); });
    // Values are stored in radians, matching the units measure_to_dict will write beside them: 180
    // deg goes in as 3.14159 rad.
    const double v0 = value_in(q0, "rad");
    const double v1 = value_in(q1, "rad");
    return measure_to_dict({std::move(upper), {v0, v1, 0}, MeasureKind::Direction});
}

inline constexpr FunctionDef position_def{
    "position", "$self, refer, v0, v1, v2",
    "`position(refer, v0, v1, v2)` — ITRF Cartesian metres or WGS84\n(lon, lat, height)."};
Ref position(PyObject* self, Args& a) {
    const std::string_view refer = refer_arg(a);
    BorrowFlag::Shared borrow(self_of(self).borrow);
    // Braced initialisers are evaluated left to right, so v0, v1 and v2 are read in that order and
    // the first bad one is reported.
    const Quantity q[] = {quantity_from_py(a.get("v0")), quantity_from_py(a.get("v1")),
                          quantity_from_py(a.get("v2"))};
    std::string upper = ascii_upper(refer);
    // Tested in upper case, so "itrf" is accepted and written back as "ITRF". The check runs after
    // the quantities are read and before any of their units is converted.
    if (upper != "WGS84" && upper != "ITRF") merr(MeasuresError(MeasuresErrorKind::BadReference, upper));
    // Angles, angles and a length give longitude, latitude and radius also
    // for ITRF, as in a measure dictionary.
    const std::array<MeasureComponent, 3> components{{{q[0].value, &q[0].unit},
                                                      {q[1].value, &q[1].unit},
                                                      {q[2].value, &q[2].unit}}};
    // The components hold pointers to the units inside q, which outlives this call. Unlike epoch
    // and direction, no value is converted here: make_measure gets the numbers as given, along
    // with their units, and its errors pass through mapped.
    return measure_to_dict(mapped([&] { return make_measure(MeasureKind::Position, std::move(upper), components); }));
}

inline constexpr FunctionDef measure_def{"measure", "$self, m, refer",
                                         "`measure(m, refer)` — convert `m` to `refer` using the frame."};
// Reads the dictionary, converts by kind and writes a new dictionary; the argument is not changed.
// Only a direction uses the object's frame, so position and epoch conversions give the same result
// whatever do_frame has recorded.
Ref measure(PyObject* self, Args& a) {
    PyObject* m = dict_arg(a, "m");
    const std::string_view refer = refer_arg(a);
    MeasuresObject& obj = self_of(self);
    BorrowFlag::Shared borrow(obj.borrow);
    const Measure in = measure_from_dict(m);
    return measure_to_dict(mapped([&] {
        switch (in.kind) {
            case MeasureKind::Direction: return obj.frame.convert_direction(in, refer);
            case MeasureKind::Position: return convert_position(in, refer);
            // Epoch leaves the switch for the return below it, which also gives the lambda a
            // result on every path.
            case MeasureKind::Epoch: break;
        }
        return convert_epoch(in, refer);
    }));
}

inline constexpr FunctionDef posangle_def{
    "posangle", "$self, m0, m1",
    "`posangle(m0, m1)` — the position angle at `m0` toward `m1`, as a\n"
    "quantity in degrees (casacore returns a `Quantity`)."};
Ref posangle(PyObject* self, Args& a) {
    PyObject* d0 = dict_arg(a, "m0");
    PyObject* d1 = dict_arg(a, "m1");
    MeasuresObject& obj = self_of(self);
    BorrowFlag::Shared borrow(obj.borrow);
    // Both dictionaries are read in full before the frame is used, and an error in m0 is raised
    // before m1 is looked at.
    const Measure m0 = measure_from_dict(d0);
    const Measure m1 = measure_from_dict(d1);
    const double angle = mapped([&] { return obj.frame.posangle(m0, m1); });
    // The core angle is in radians and the factor is 180/pi: 0.5 rad becomes about 28.648 deg.
    return quantity_object("deg", angle * 57.29577951308232);
}

inline constexpr FunctionDef get_value_def{
    "get_value", "$self, m", "`get_value(m)` — the measure's components as quantities (a list)."};
Ref get_value(PyObject* self, Args& a) {
    PyObject* d = dict_arg(a, "m");
    BorrowFlag::Shared borrow(self_of(self).borrow);
    const Measure m = measure_from_dict(d);
    const auto units = component_units(m);
    // The list length follows the measure's kind: one quantity for an epoch, two for a direction,
    // three for a position. Its slots start out null, and the loop must fill each one before the
    // list is returned.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(units.size())));
    for (std::size_t i = 0; i < units.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), quantity_object(units[i], m.values[i]).release());
    return list;
}

// The table must be static, since the class's method descriptors keep pointing at its entries.
// do_frame and doframe run the same function and differ only in name and help text, and the
// all-null last entry ends the table.
PyMethodDef* method_table() {
    static PyMethodDef methods[] = {
        method_def<do_frame_def, do_frame>(),
        method_def<doframe_def, do_frame>(),
        method_def<epoch_def, epoch>(),
        method_def<direction_def, direction>(),
        method_def<position_def, position>(),
        method_def<measure_def, measure>(),
        method_def<posangle_def, posangle>(),
        method_def<get_value_def, get_value>(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // kwargs is null when the call has no keyword arguments, so it is tested before its size
        // is read. Stray arguments raise instead of being ignored.
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
            raise_type_error("measures() takes no arguments");
        // release hands the only reference to the interpreter, as a tp_new slot must return an
        // owned object.
        return make_instance<MeasuresObject>(type).release();
    });
}

}  // namespace

void add_measures_class(PyObject* module) {
    // The first line of the doc text, up to the "--" line, is what CPython exposes as the
    // signature, so that layout must stay as it is.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("measures()\n--\n\n`vornakel.measures.measures` — the measures server (holds "
                                      "the current\nframe: position + epoch).")},
        {Py_tp_new, reinterpret_cast<void*>(&new_slot)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<MeasuresObject>)},
        {Py_tp_methods, method_table()},
        {0, nullptr},
    };
    // The instance size is that of Holder, not of MeasuresObject alone, because the Python object
    // header has to fit as well. Without the base-type flag, Python code cannot subclass measures.
    static PyType_Spec spec = {"vornakel.measures.measures", static_cast<int>(sizeof(Holder<MeasuresObject>)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    // Built once per process; a module built again reuses the class.
    static PyObject* type = make_class(spec, module).release();
    // The static pointer keeps its own reference to the class, so the module is given a further
    // one and dropping the module does not free the type.
    module_add(module, "measures", Ref::borrow(type));
}

}  // namespace vornakel::py
