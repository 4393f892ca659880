// The lockoptions argument and its dict form. The locking itself (lock,
// unlock, haslock, ismultiused, the automatic-lock inspection) is the core
// handle's (core/table/table_handle.hpp).

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

namespace {

// Passed through fmt::runtime in parse_word, so its placeholder is not checked at compile time.
// Keep exactly one {} here: a second one, or a stray brace, would fail only when an unknown word
// is reported.
constexpr std::string_view unknown_option =
    "'{}' is an unknown lock option; valid are default,auto,autonoread,user,usernoread,permanent,permanentwait";

// Both the plain string form and the dict's "option" entry come through here, so a wrong word
// gives the same RuntimeError either way.
LockMode parse_word(std::string_view word) {
    if (auto m = parse_lock_mode(word)) return *m;
    raise(PyExc_RuntimeError, fmt::format(fmt::runtime(unknown_option), word));
}

// The value of `key` in `dict`, or null when absent; a failing lookup is
// raised unchanged.
Ref dict_item(PyObject* dict, const char* key) {
    // PyDict_GetItemRef tells three cases apart: 1 with a new reference, 0 with a null pointer
    // when the key is absent, and -1 with an error set. The reference is already owned, hence
    // steal.
    Ref k = make_str(key);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, k.get(), &found) < 0) throw_python_error();
    return Ref::steal(found);
}

// A Python error must be pending when this is called. It is taken off the interpreter and raised
// again as a RuntimeError that keeps the original type only in its text.
[[noreturn]] void conversion_failed() { raise(PyExc_RuntimeError, take_python_error_text()); }

}  // namespace

// Consumes the pending Python error and returns it as type name and message, for example
// "OverflowError: maxwait does not fit in 32 bits".
std::string take_python_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing may replace all three pointers, so the owning Refs are made only afterwards.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string name = "Exception";
    if (t) {
        Ref qual = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
        if (qual && PyUnicode_Check(qual.get())) {
            Py_ssize_t n = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(qual.get(), &n)) name.assign(s, static_cast<std::size_t>(n));
        }
        // A failed attribute lookup or UTF-8 conversion sets a new error. It is dropped so that
        // str() below does not run with an error pending; the name then stays "Exception".
        PyErr_Clear();
    }
    if (v) {
        Ref s = Ref::steal(PyObject_Str(v.get()));
        if (s) {
            Py_ssize_t n = 0;
            if (const char* text = PyUnicode_AsUTF8AndSize(s.get(), &n))
                return fmt::format("{}: {}", name, std::string_view(text, static_cast<std::size_t>(n)));
        }
        PyErr_Clear();
    }
    return name + ": <exception str() failed>";
}

// Null and None give the default options, and a string changes only the mode. In a dict, each of
// the three keys that is absent leaves its default in place.
LockOptions parse_lockoptions(PyObject* value) {
    LockOptions out;
    if (!value || value == Py_None) return out;
    if (PyUnicode_Check(value)) {
        out.mode = parse_word(utf8_view(value));
        return out;
    }
    if (!PyDict_Check(value)) raise(PyExc_RuntimeError, "lockoptions must be a string or a dict");

    Ref option = dict_item(value, "option");
    if (option) {
        if (!PyUnicode_Check(option.get())) {
            PyErr_Format(PyExc_TypeError, "'option' must be a str, not %.100s", Py_TYPE(option.get())->tp_name);
            conversion_failed();
        }
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(option.get(), &n);
        if (!s) conversion_failed();
        out.mode = parse_word(std::string_view(s, static_cast<std::size_t>(n)));
    }
    Ref interval = dict_item(value, "interval");
    if (interval) {
        const double d = PyFloat_AsDouble(interval.get());
        // -1.0 is also a value a caller can pass, so only a pending error marks a failure. A real
        // -1.0 goes on and becomes 0 below.
        if (d == -1.0 && PyErr_Occurred()) conversion_failed();
        // Rounds up to whole seconds: 0.2 becomes 1 and 2.0 stays 2. NaN and anything not above
        // zero give 0, and large values stop at the 32-bit maximum, because casting a double
        // outside the target's range is undefined.
        const double up = std::ceil(d);
        if (std::isnan(up) || up <= 0)
            out.interval = 0;
        else if (up >= 4294967295.0)
            out.interval = std::numeric_limits<std::uint32_t>::max();
        else
            out.interval = static_cast<std::uint32_t>(up);
    }
    Ref maxwait = dict_item(value, "maxwait");
    if (maxwait) {
        // Takes only integers and objects with __index__, so 2.5 is refused here although
        // "interval" accepts it. Negative values fail in the unsigned conversion, and values above
        // 32 bits raise instead of being clamped.
        Ref index = Ref::steal(PyNumber_Index(maxwait.get()));
        if (!index) conversion_failed();
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed();
        if (v > std::numeric_limits<std::uint32_t>::max()) {
            PyErr_SetString(PyExc_OverflowError, "maxwait does not fit in 32 bits");
            conversion_failed();
        }
        out.maxwait = static_cast<std::uint32_t>(v);
    }
    return out;
}

// Uses the same three keys that parse_lockoptions reads. PyDict_SetItemString takes its own
// reference to each value, so the Refs here still release theirs.
Ref lockoptions_dict(const LockOptions& options) {
    Ref d = Ref::check(PyDict_New());
    Ref word = make_str(lock_mode_word(options.mode));
    Ref interval = Ref::check(PyLong_FromUnsignedLong(options.interval));
    Ref maxwait = Ref::check(PyLong_FromUnsignedLong(options.maxwait));
    if (PyDict_SetItemString(d.get(), "option", word.get()) < 0 ||
        PyDict_SetItemString(d.get(), "interval", interval.get()) < 0 ||
        PyDict_SetItemString(d.get(), "maxwait", maxwait.get()) < 0)
        throw_python_error();
    return d;
}

}  // namespace vornakel::py::tables
