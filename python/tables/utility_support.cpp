/*
 * Turns Python arguments into C++ values for the module-level table functions and reports bad ones
 * as Python errors. A str and the result of __fspath__ both go through utf8_path and then one
 * shared NUL check, so path_text returns only text that passed both. Failures leave by C++
 * exception, so callers need no error return to test.
 */
#include "python/tables/utility_support.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_record.hpp"

namespace vornakel::py::util {

namespace {

std::string utf8_path(PyObject* str) {
    Py_ssize_t len = 0;
    // The explicit length keeps embedded NULs in the returned string, where path_text looks for
    // them.
    const char* p = PyUnicode_AsUTF8AndSize(str, &len);
    if (!p) {
        // Only an encoding failure becomes a ValueError; others, such as running out of memory,
        // pass on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
        PyErr_Clear();
        // The ASCII form escapes lone surrogates, so the message itself can be encoded.
        Ref shown = Ref::check(PyObject_ASCII(str));
        raise_value_error(fmt::format("path {} is not valid UTF-8", utf8_view(shown.get())));
    }
    return std::string(p, static_cast<std::size_t>(len));
}

}  // namespace

std::string path_text(PyObject* obj) {
    std::string path;
    if (PyUnicode_Check(obj)) {
        path = utf8_path(obj);
    } else {
        Ref fspath = Ref::steal(PyObject_CallMethod(obj, "__fspath__", nullptr));
        if (!fspath) {
            PyErr_Clear();
            raise_type_error("expected a str or os.PathLike");
        }
        if (!PyUnicode_Check(fspath.get()))
            raise_type_error(fmt::format("expected str from __fspath__, not {}", type_name(fspath.get())));
        path = utf8_path(fspath.get());
    }
    // The system ends a path at its first NUL: the rest would be dropped
    // silently and another path used.
    if (path.find('\0') != std::string::npos)
        raise_value_error(fmt::format("path {} contains a NUL character", quote_path(path)));
    return path;
}

TableRecord dminfo_record(PyObject* obj) {
    RecordValue value = pyobject_to_record(obj, ArrayOrder::Record);
    if (auto* record = std::get_if<TableRecord>(&value.v)) return std::move(*record);
    raise_type_error("dminfo must be a dict");
}

Ref call_table_factory(PyObject* module, PyObject* args, PyObject* kwargs) {
    Ref factory = Ref::check(PyObject_GetAttrString(module, "table"));
    return Ref::check(PyObject_Call(factory.get(), args, kwargs));
}

void raise_text(PyObject* type, std::string_view message) {
    // A str object carries its length, so a NUL does not cut the message short, as it would with
    // PyErr_SetString.
    Ref text = make_str(message);
    PyErr_SetObject(type, text.get());
    throw PythonError();
}

}  // namespace vornakel::py::util
