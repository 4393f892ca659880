/*
 * Moves text between Python str objects and UTF-8, with a shortcut for pure ASCII that skips the
 * decoder.
 */
#include "python/binding/text.hpp"

#include <cstring>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"

namespace vornakel::py {

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &len);
    if (!p) throw_python_error();
    return {p, static_cast<std::size_t>(len)};
}

Ref make_ascii_str(std::string_view ascii) {
    // A maximum character of 127 gives a str with one byte per character, so the bytes can be
    // copied straight in.
    Ref s = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127));
    if (!ascii.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s.get()), ascii.data(), ascii.size());
    return s;
}

Ref make_str(std::string_view utf8) {
    if (is_ascii(utf8)) return make_ascii_str(utf8);
    return Ref::check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

}  // namespace vornakel::py
