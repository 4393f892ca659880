/*
 * Lets C++ code use Python objects as a client would: it builds arguments, calls attributes by
 * name and turns the results into native values. Builders return a Ref that owns its object, while
 * calls and containers take plain pointers and add references of their own, so temporaries may be
 * passed inline. The native readers check the Python type before converting, and list readers
 * apply the scalar reader to each item. Failed Python calls leave as C++ exceptions, except in
 * take_exception_line, which consumes the interpreter's pending error and turns it into text.
 */
#include "python/selftest/client.hpp"

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"

namespace vornakel::py::selftest {

namespace {

// The items of a sequence result, as a list or tuple that holds them.
Ref sequence_items(PyObject* o, std::string_view what) {
    // PySequence_Fast would accept these three: "abc" would become a, b, c, and a dict would
    // become its keys. They are refused so that a wrong kind of result is not read as a list.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o))
        raise_type_error(fmt::format("expected a sequence of {}, got {}", what, type_name(o)));
    const std::string message = fmt::format("expected a sequence of {}", what);
    return Ref::check(PySequence_Fast(o, message.c_str()));
}

template <class T, class F>
std::vector<T> native_list(PyObject* o, std::string_view what, F&& item) {
    // Must live through the loop, because the items read below are borrowed from it. The first
    // item that `item` refuses ends the conversion with its exception.
    Ref seq = sequence_items(o, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return out;
}

std::int64_t native_i64(PyObject* o) {
    if (!PyLong_Check(o)) raise_type_error(fmt::format("expected an int, got {}", type_name(o)));
    const long long v = PyLong_AsLongLong(o);
    // -1 is both a valid value and the error mark, so only a pending exception tells an overflow
    // from a real -1.
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return v;
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    // The tuple takes over the reference it is given, so each argument gets a new one first.
    // Without that, freeing the tuple would drop a reference the caller still owns.
    for (PyObject* a : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(a));
    return Ref::check(PyObject_Call(callable, tuple.get(), kwargs));
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    return call(attr(obj, name).get(), args);
}

Ref attr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref py_int(std::int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }

Ref py_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
    return list;
}

Ref py_float_list(std::initializer_list<double> values) {
    Ref list = Ref::check(PyList_New(0));
    // PyList_Append adds its own reference, unlike PyList_SET_ITEM in py_list, so the temporary
    // float may be released at once.
    for (double v : values)
        if (PyList_Append(list.get(), py_float(v).get()) < 0) throw_python_error();
    return list;
}

Ref py_str_list(const std::vector<std::string>& values) {
    Ref list = Ref::check(PyList_New(0));
    for (const auto& v : values)
        if (PyList_Append(list.get(), make_str(v).get()) < 0) throw_python_error();
    return list;
}

// Values are borrowed and the dict adds its own references. If a key is repeated, the last value
// wins.
Ref py_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref dict = Ref::check(PyDict_New());
    for (const auto& [key, value] : items)
        if (PyDict_SetItemString(dict.get(), key, value) < 0) throw_python_error();
    return dict;
}

Ref column_fields(const char* value_type, const int* shape2) {
    Ref fields = py_dict({{"valueType", make_str(value_type).get()}, {"option", py_int(0).get()},
                          {"comment", make_str("").get()}});
    // When not null, shape2 must point to two ints: {4, 2} gives "ndim" 2 and "shape" [4, 2].
    if (shape2) {
        if (PyDict_SetItemString(fields.get(), "ndim", py_int(2).get()) < 0) throw_python_error();
        Ref dims = py_list({py_int(shape2[0]).get(), py_int(shape2[1]).get()});
        if (PyDict_SetItemString(fields.get(), "shape", dims.get()) < 0) throw_python_error();
    }
    Ref keywords = Ref::check(PyDict_New());
    if (PyDict_SetItemString(fields.get(), "keywords", keywords.get()) < 0) throw_python_error();
    return fields;
}

std::string native_str(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error(fmt::format("expected a str, got {}", type_name(o)));
    return std::string(utf8_view(o));
}

// Ints are accepted too, so 3 gives 3.0; one too large for a double raises OverflowError.
double native_f64(PyObject* o) {
    if (!PyFloat_Check(o) && !PyLong_Check(o))
        raise_type_error(fmt::format("expected a float, got {}", type_name(o)));
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

std::uint64_t native_u64(PyObject* o) {
    if (!PyLong_Check(o)) raise_type_error(fmt::format("expected an int, got {}", type_name(o)));
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The error mark equals the largest 64-bit value, 18446744073709551615, which is also a valid
    // result, so the pending exception decides. A negative int raises OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

std::vector<std::string> native_str_list(PyObject* o) {
    return native_list<std::string>(o, "str", native_str);
}
std::vector<double> native_f64_list(PyObject* o) { return native_list<double>(o, "float", native_f64); }
std::vector<std::int64_t> native_i64_list(PyObject* o) { return native_list<std::int64_t>(o, "int", native_i64); }
std::vector<std::uint64_t> native_u64_list(PyObject* o) {
    return native_list<std::uint64_t>(o, "int", native_u64);
}

bool native_bool(PyObject* o) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_python_error();
    return truth == 1;
}

std::string take_exception_line() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the error indicator and hands over the three references, so the calls below
    // start with no error pending. Normalizing then makes `value` a real exception instance for
    // str().
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    std::string name = "<unknown exception>";
    if (t && PyType_Check(t.get())) {
        Ref qualname = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
        const char* text = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
        if (text) name = text;
        // Clears any error from reading the name, in which case the placeholder name stays.
        PyErr_Clear();
    }
    Ref str = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    // A message with lone surrogates still shows, with them replaced.
    Ref bytes = Ref::steal(str ? PyUnicode_AsEncodedString(str.get(), "utf-8", "replace") : nullptr);
    // Reached with null when there is no value, when str() raised or when encoding failed. The new
    // error has to be cleared, or it would stay pending after the return.
    if (!bytes) {
        PyErr_Clear();
        return name + ": <exception str() failed>";
    }
    // The length is passed explicitly, so a message with a null character inside is kept whole.
    return fmt::format("{}: {}", name,
                       std::string_view(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

}  // namespace vornakel::py::selftest
