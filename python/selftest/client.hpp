#pragma once
// What the self-test and the benchmark need to drive the public Python
// interface as a client would: calls by name, the native values of results,
// and the one-line rendering of an exception.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/ref.hpp"

namespace vornakel::py::selftest {

// obj.name(*args); raises what the call raises.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});
// callable(*args, **kwargs); `kwargs` may be null.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr);
// The attribute, looked up now.
Ref attr(PyObject* obj, const char* name);

Ref py_float(double v);
Ref py_int(std::int64_t v);
Ref py_list(std::initializer_list<PyObject*> items);
Ref py_float_list(std::initializer_list<double> values);
Ref py_str_list(const std::vector<std::string>& values);
// A dict of str keys, in the order given.
Ref py_dict(std::initializer_list<std::pair<const char*, PyObject*>> items);

// The fields of one column in a table description dict: "valueType",
// "option" 0, "comment" "", then, for a two-axis array column, "ndim" 2 and
// "shape", and last "keywords" {}.
Ref column_fields(const char* value_type, const int* shape2 = nullptr);

// Native values of Python results; a value of another kind raises TypeError
// (OverflowError for an integer out of range).
std::string native_str(PyObject* o);
double native_f64(PyObject* o);
std::uint64_t native_u64(PyObject* o);
std::vector<std::string> native_str_list(PyObject* o);
std::vector<double> native_f64_list(PyObject* o);
std::vector<std::int64_t> native_i64_list(PyObject* o);
std::vector<std::uint64_t> native_u64_list(PyObject* o);
// The truth value of a result; raises what its __bool__ raises.
bool native_bool(PyObject* o);

// Takes the pending Python exception (one must be set) and renders it as
// "{qualified type name}: {str}", or "{name}: <exception str() failed>" when
// taking its str raises. The exception is cleared.
std::string take_exception_line();

}  // namespace vornakel::py::selftest
