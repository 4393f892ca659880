// The Python class `coordinates`: a copy of an image's coordinate system,
// its record as a dict and the per-coordinate increments, reference values
// and reference pixels.

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "python/binding/errors.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_python.hpp"
#include "python/images/images.hpp"

namespace vornakel::py::images {

using vornakel::images::Coordinate;
using vornakel::images::Direction;
using vornakel::images::Linear;

namespace {

// Null until add_coordinates_class sets it, which happens once; wrap_coordinates and
// coordinates_of test for null before they use it.
PyTypeObject* coordinates_type = nullptr;  // the class, kept for the process

CoordinatesObject& self_of(PyObject* self) { return held<CoordinatesObject>(self); }

enum class Field { Increment, ReferenceValue, ReferencePixel };

// Returns a reference into the coordinate itself, so it is valid only while the coordinate exists
// and should be used under the object's lock. ReferencePixel is the fall-through case: a new Field
// value would silently select crpix here and in linear_field.
std::array<double, 2>& direction_field(Direction& d, Field f) {
    return f == Field::Increment ? d.cdelt : f == Field::ReferenceValue ? d.crval : d.crpix;
}
std::vector<double>& linear_field(Linear& l, Field f) {
    return f == Field::Increment ? l.cdelt : f == Field::ReferenceValue ? l.crval : l.crpix;
}

// One coordinate's values of a field, and whether they are handed out as a
// single float.
struct Values {
    std::vector<double> values;
    // Set only for a Linear coordinate whose name starts with "spectral" and that has exactly one
    // reference value.
    bool scalar = false;
};

// Takes the vector by value and moves it into the array. The shape is worked out first, since the
// vector's size can't be relied on after the move: three values give the shape (3,).
Ref float64_array(std::vector<double> values) {
    ensure_numpy();
    const std::array<npy_intp, 1> shape{static_cast<npy_intp>(values.size())};
    return reshape_from(std::move(values), shape);
}

template <Field F>
Ref get_values(PyObject* self) {
    CoordinatesObject& o = self_of(self);
    // The values are copied out under the read lock and turned into Python objects only after it
    // is released, because allocating those may run Python code that comes back to this object.
    std::vector<Values> per_coord;
    {
        auto lock = read_lock(o.lock);
        // A non-const reference only because the field helpers take one; nothing is written, so
        // the read lock is enough.
        for (Coordinate& c : o.cs.coordinates) {
            if (auto* d = std::get_if<Direction>(&c)) {
                const auto& v = direction_field(*d, F);
                per_coord.push_back({{v.begin(), v.end()}, false});
            } else {
                Linear& l = std::get<Linear>(c);
                const bool spectral = l.name.size() >= 8 && l.name.starts_with("spectral");
                // The form depends on crval's length whichever field is read, so all three getters
                // agree on it. A one-value Linear of another name still gives a one-element array.
                per_coord.push_back({linear_field(l, F), spectral && l.crval.size() == 1});
            }
        }
    }
    // The last coordinate first.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(per_coord.size())));
    for (std::size_t i = 0; i < per_coord.size(); ++i) {
        // With three coordinates, i = 0 takes index 2 and i = 2 takes index 0.
        Values& v = per_coord[per_coord.size() - 1 - i];
        // The scalar flag was decided from crval, so at() checks that the field being read has a
        // value too.
        Ref item = v.scalar ? Ref::check(PyFloat_FromDouble(v.values.at(0))) : float64_array(std::move(v.values));
        // PyList_SET_ITEM takes over the reference, hence release(). If a later item throws, the
        // slots not yet filled are null, which freeing a list allows for.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// The length each entry must have for any of the three fields: two for a direction, the size of
// crval for a Linear.
std::size_t field_length(const Coordinate& c) {
    if (std::get_if<Direction>(&c)) return 2;
    return std::get<Linear>(c).crval.size();
}

// What one entry for a coordinate must hold, as a refusal names it.
std::string entry_form(std::size_t length) {
    // Both forms are accepted because per_coord_values turns 5.0 and [5.0] alike into a
    // single-element vector.
    if (length == 1) return "a number or a one-element sequence";
    return fmt::format("a sequence of {} numbers", length);
}

// The values must give every coordinate its own length: a flat list, or
// one entry of another length, would set one coordinate with another's
// values or leave some unset without a word. Nothing is set unless every
// entry fits.
void check_entries(std::string_view method, const CoordinateSystem& cs,
                   const std::vector<std::vector<double>>& reversed) {
    // The count is compared first, since the loop below indexes the entries by coordinate number.
    const std::size_t n = cs.coordinates.size();
    if (reversed.size() != n) {
        std::vector<std::string> names;
        for (std::size_t k = n; k-- > 0;) names.push_back(coordinate_name(cs.coordinates[k]));
        // substr(4) drops the "set_" prefix, so "set_increment" points the caller to
        // get_increment; a method name passed in here must start with those four characters.
        raise_value_error(fmt::format("{}: {} entries given; it takes one per coordinate, {} ({}), each as "
                                      "get_{} gives it",
                                      method, reversed.size(), n, fmt::join(names, ", "), method.substr(4)));
    }
    // Entry i belongs to coordinate n - 1 - i. The message gives i, the position in the caller's
    // own list.
    for (std::size_t i = 0; i < n; ++i) {
        const Coordinate& c = cs.coordinates[n - 1 - i];
        const std::size_t length = field_length(c);
        if (reversed[i].size() != length)
            raise_value_error(fmt::format("{}: entry {} (coordinate {}) holds {} value{}; it should hold {}", method, i,
                                          coordinate_name(c), reversed[i].size(), reversed[i].size() == 1 ? "" : "s",
                                          entry_form(length)));
    }
}

template <Field F>
Ref set_values(PyObject* self, Args& a) {
    // Converted before the lock is taken: iterating the argument can run Python code, which may
    // use this same object.
    std::vector<std::vector<double>> values = per_coord_values(a.get("value"));
    constexpr std::string_view method = F == Field::Increment        ? "set_increment"
                                        : F == Field::ReferenceValue ? "set_referencevalue"
                                                                     : "set_referencepixel";
    constexpr auto field = F == Field::Increment        ? CoordinateSystem::Field::Increment
                           : F == Field::ReferenceValue ? CoordinateSystem::Field::ReferenceValue
                                                        : CoordinateSystem::Field::ReferencePixel;
    CoordinatesObject& o = self_of(self);
    auto lock = write_lock(o.lock);
    // Checked while still in the caller's order, which check_entries expects, and under the same
    // write lock as the change, so the coordinates can't alter in between. After the reversal,
    // values[k] belongs to coordinate k.
    check_entries(method, o.cs, values);
    std::reverse(values.begin(), values.end());
    o.cs.set_field(field, values);
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef dict_def{"dict", "$self", "The coordinate system in casacore's record layout."};
Ref dict(PyObject* self) {
    CoordinatesObject& o = self_of(self);
    TableRecord r;
    {
        auto lock = read_lock(o.lock);
        // A copy, so the dict is built with the lock released.
        r = o.cs.to_record();
    }
    return table_record_to_dict_ctx(r, std::nullopt);
}

inline constexpr FunctionDef get_increment_def{
    "get_increment", "$self",
    "The increments (cdelt): one scalar (single-axis coordinate) or one array per coordinate, in reverse "
    "coordinate-system order (spectral, Stokes, direction)."};
inline constexpr FunctionDef set_increment_def{"set_increment", "$self, value",
                                               "Set the increments (cdelt), in the form get_increment gives them."};
inline constexpr FunctionDef get_referencevalue_def{
    "get_referencevalue", "$self", "The reference values (crval), in reverse coordinate-system order."};
inline constexpr FunctionDef set_referencevalue_def{
    "set_referencevalue", "$self, value",
    "Set the reference values (crval), in the form get_referencevalue gives them."};
inline constexpr FunctionDef get_referencepixel_def{
    "get_referencepixel", "$self", "The reference pixels (crpix), in reverse coordinate-system order."};
inline constexpr FunctionDef set_referencepixel_def{
    "set_referencepixel", "$self, value",
    "Set the reference pixels (crpix), in the form get_referencepixel gives them."};

// Ordinary attributes first; "_csys" falls back to the record dict.
PyObject* getattro_slot(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    // Only an AttributeError gets here; it must be cleared before dict runs, as Python calls
    // should not be made with an exception set.
    PyErr_Clear();
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "_csys") == 0)
        return guard([&] { return dict(self).release(); });
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
}

PyMethodDef* method_table() {
    // Static because the class's method objects keep pointing into this table; the null entry
    // marks its end.
    static PyMethodDef methods[] = {
        method_def<dict_def, dict>(),
        method_def<get_increment_def, get_values<Field::Increment>>(),
        method_def<set_increment_def, set_values<Field::Increment>>(),
        method_def<get_referencevalue_def, get_values<Field::ReferenceValue>>(),
        method_def<set_referencevalue_def, set_values<Field::ReferenceValue>>(),
        method_def<get_referencepixel_def, get_values<Field::ReferencePixel>>(),
        method_def<set_referencepixel_def, set_values<Field::ReferencePixel>>(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// A float, or nothing when the object has no float form.
std::optional<double> as_float(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid value and the error sign, so only a pending exception tells them apart.
    if (v != -1.0 || !PyErr_Occurred()) return v;
    // Only a TypeError means "not a number". Others, such as the OverflowError for an integer too
    // large for a double, go on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    PyErr_Clear();
    return std::nullopt;
}

}  // namespace

// Takes any iterable and keeps its order: [1.5, [2, 3]] becomes {1.5} and {2, 3}. Lengths are left
// to check_entries. It can run Python code, so call it without holding a coordinates lock.
std::vector<std::vector<double>> per_coord_values(PyObject* value) {
    Ref it = Ref::check(PyObject_GetIter(value));
    std::vector<std::vector<double>> out;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (auto v = as_float(item.get())) {
            out.push_back({*v});
            continue;
        }
        // A str counts as a sequence in Python, so it is refused by name here.
        if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get()))
            raise_type_error(fmt::format("expected a number or a sequence of numbers, not {}", type_name(item.get())));
        Ref seq = Ref::check(PySequence_Fast(item.get(), "expected a sequence of numbers"));
        std::vector<double> values;
        // The size is read again on each turn: PySequence_Fast hands back a list itself, and an
        // element's __float__ could change its length.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (v == -1.0 && PyErr_Occurred()) throw_python_error();
            values.push_back(v);
        }
        out.push_back(std::move(values));
    }
    // PyIter_Next gives null both at the end and on an error; without this test a failing iterator
    // would pass for a shorter input.
    if (PyErr_Occurred()) throw_python_error();
    return out;
}

Ref wrap_coordinates(CoordinateSystem cs) {
    if (!coordinates_type) throw std::logic_error("the coordinates class is not registered");
    // The new object owns the coordinate system moved into it, so setters on it don't reach the
    // image it came from.
    return make_instance<CoordinatesObject>(coordinates_type, std::move(cs));
}

CoordinatesObject& coordinates_of(PyObject* object, std::string_view function, std::string_view argument) {
    // Before the class is registered no object can be an instance, so each one is refused with the
    // same TypeError.
    if (!coordinates_type || !PyObject_TypeCheck(object, coordinates_type))
        raise_type_error(fmt::format("{}() argument '{}' must be coordinates, not {}", function, argument,
                                     type_name(object)));
    // The reference is into the Python object: the caller must keep that object alive and take its
    // lock before touching cs.
    return self_of(object);
}

void add_coordinates_class(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
                        "python-casacore's coordinates object: a copy of an image's coordinate system, with dict() "
                        "for its casacore record and get/set methods for the increments, reference values and "
                        "reference pixels; the attribute _csys gives the same dict through an attribute "
                        "fallback.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<CoordinatesObject>)},
        {Py_tp_getattro, reinterpret_cast<void*>(&getattro_slot)},
        {Py_tp_methods, method_table()},
        {0, nullptr},
    };
    // The instance size is that of the Holder around the C++ object. Without Py_TPFLAGS_BASETYPE,
    // Python code can't subclass it.
    static PyType_Spec spec = {"vornakel.images.coordinates", static_cast<int>(sizeof(Holder<CoordinatesObject>)),
                               0, Py_TPFLAGS_DEFAULT, slots};
    Ref type = make_class(spec, module);
    // The copied Ref adds a reference that release() hands to the global, so the class outlives
    // the module.
    if (!coordinates_type) coordinates_type = reinterpret_cast<PyTypeObject*>(Ref(type).release());
    module_add(module, "coordinates", type);
}

}  // namespace vornakel::py::images
