#pragma once
// Shared pieces of the module-level table functions: path arguments, dminfo
// arguments, the table factory and error messages that may hold any byte.

#include <string>
#include <string_view>

#include "core/storage/types.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py::util {

// The path text of a str, or of an os.PathLike whose __fspath__ gives a str.
// Anything else is refused with TypeError "expected a str or os.PathLike";
// a text that has no UTF-8 form (lone surrogates) or holds a NUL character
// with ValueError, so that a path is never silently replaced by something
// else. Nothing touches the disk before this check.
std::string path_text(PyObject* obj);

// A dminfo dict as a record; anything else is refused with TypeError
// "dminfo must be a dict" (after the value conversion's own errors).
TableRecord dminfo_record(PyObject* obj);

// Calls the module's table factory (the attribute "table", looked up now).
Ref call_table_factory(PyObject* module, PyObject* args, PyObject* kwargs);

// Raises `type` with the whole message, NUL bytes and all (invalid UTF-8
// becomes U+FFFD).
[[noreturn]] void raise_text(PyObject* type, std::string_view message);

}  // namespace vornakel::py::util
