/*
 * Matches the arguments of a Python call to the parameters of a parsed signature, then converts
 * them on request. The Args constructor fills the slots in a fixed order: positional arguments,
 * keywords, then defaults, with given_ recording what the caller passed. Each slot owns a
 * reference, so the getters can return borrowed pointers that stay valid as long as the Args
 * object. Failures leave as C++ exceptions, so a getter that returns has a usable value.
 */
#include "python/binding/args.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"

namespace vornakel::py {

std::string_view type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

// The spelling decides the type: a known constant, a quoted string, an integer if there is no
// point or exponent letter, otherwise a float. The text must not be empty, since its first
// character is read.
Ref default_object(std::string_view s) {
    if (s == "None") return Ref::borrow(Py_None);
    if (s == "True") return Ref::borrow(Py_True);
    if (s == "False") return Ref::borrow(Py_False);
    if (s.front() == '"' || s.front() == '\'') {
        std::string text;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            char c = s[i];
            // The bound keeps the closing quote from being taken as the escaped character. Escapes
            // other than the four below yield the character itself, so a doubled backslash gives
            // one.
            if (c == '\\' && i + 2 < s.size()) {
                c = s[++i];
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
                else if (c == 'r') c = '\r';
                else if (c == '0') c = '\0';
            }
            text += c;
        }
        return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    if (s.find_first_of(".eE") == std::string_view::npos) {
        if (auto v = parse_i64(s[0] == '+' ? s.substr(1) : s)) return Ref::check(PyLong_FromLongLong(*v));
        // PyLong_FromString has no 64-bit limit, so larger integers work too; it needs a
        // null-terminated string, hence the copy.
        const std::string digits(s);
        return Ref::check(PyLong_FromString(digits.c_str(), nullptr, 10));
    }
    if (auto v = parse_f64(s)) return Ref::check(PyFloat_FromDouble(*v));
    // A logic_error, because a bad default is a mistake in the signature and not in the caller's
    // arguments.
    throw std::logic_error(fmt::format("unsupported default {} in a text signature", s));
}

Args::Args(std::string_view function, const Signature& sig, std::array<PyObject*, max_params>& defaults,
           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : function_(function), sig_(sig) {
    const auto n = static_cast<std::size_t>(nargs);
    if (n > sig.positional && sig.var_positional.empty())
        raise_type_error(fmt::format("{}() takes at most {} positional argument{} ({} given)", function,
                                     sig.positional, sig.positional == 1 ? "" : "s", n));
    // With two positional parameters, *args and five arguments, bound is 2 and the other three go
    // into the tuple. With one argument, bound is 1 and the tuple is empty.
    const std::size_t bound = n < sig.positional ? n : sig.positional;
    for (std::size_t i = 0; i < bound; ++i) {
        slots_[i] = Ref::borrow(args[i]);
        given_[i] = true;
    }
    if (!sig.var_positional.empty()) {
        varargs_ = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(n - bound)));
        // PyTuple_SET_ITEM steals a reference, so each argument gets a new one that is released
        // into the tuple.
        for (std::size_t i = bound; i < n; ++i)
            PyTuple_SET_ITEM(varargs_.get(), static_cast<Py_ssize_t>(i - bound), Ref::borrow(args[i]).release());
    }
    // Left null when the signature has no **kwargs; the keyword loop uses that to decide whether
    // unknown names are accepted.
    if (!sig.var_keyword.empty()) varkw_ = Ref::check(PyDict_New());

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the same array: for f(1, 2, x=3), nargs is
        // 2 and the value of x is args[2].
        PyObject* value = args[nargs + k];
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
        if (!utf8) throw_python_error();
        const std::string_view kw(utf8, static_cast<std::size_t>(len));
        const auto i = sig.index_of(kw);
        // A positional-only name given as a keyword counts as unknown, so it goes into **kwargs or
        // is refused.
        if (i && sig.params[*i].kind != ParamKind::PositionalOnly) {
            if (given_[*i])
                raise_type_error(fmt::format("{}() got multiple values for argument '{}'", function, kw));
            slots_[*i] = Ref::borrow(value);
            given_[*i] = true;
        } else if (varkw_) {
            if (PyDict_SetItem(varkw_.get(), key, value) < 0) throw_python_error();
        } else {
            raise_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, kw));
        }
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (given_[i]) continue;
        const Param& p = sig.params[i];
        if (!p.has_default)
            raise_type_error(fmt::format("{}() missing required argument '{}' (pos {})", function, p.name, i + 1));
        // release() hands the reference to the cache, so the object outlives this Args, and the
        // slot takes its own. given_ stays false, which lets given() tell a default from a passed
        // value.
        if (!defaults[i]) defaults[i] = default_object(p.default_text).release();  // kept for the process
        slots_[i] = Ref::borrow(defaults[i]);
    }
}

std::size_t Args::index(std::string_view name) const {
    if (auto i = sig_.index_of(name)) return *i;
    // An unknown name here is a mistake in the binding code, not in the Python call.
    throw std::logic_error(fmt::format("{}() has no parameter {}", function_, name));
}

void Args::type_error(std::string_view name, std::string_view expected) const {
    raise_type_error(
        fmt::format("{}() argument '{}' must be {}, not {}", function_, name, expected, type_name(get(name))));
}

PyObject* Args::str_object(std::string_view name) const {
    PyObject* o = get(name);
    if (!PyUnicode_Check(o)) type_error(name, "str");
    return o;
}

std::string_view Args::str(std::string_view name) const {
    Py_ssize_t len = 0;
    // The text belongs to the str object, which the slot keeps alive. The call fails for strings
    // that UTF-8 cannot encode, such as lone surrogates.
    const char* utf8 = PyUnicode_AsUTF8AndSize(str_object(name), &len);
    if (!utf8) throw_python_error();
    return {utf8, static_cast<std::size_t>(len)};
}

std::int64_t Args::i64(std::string_view name) const {
    PyObject* o = get(name);
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        // Only a TypeError is replaced by the message naming the argument; other exceptions raised
        // by __index__ reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        type_error(name, "int");
    }
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is also a valid result, so PyErr_Occurred decides whether the conversion failed.
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return v;
}

bool Args::flag(std::string_view name) const {
    PyObject* o = get(name);
    if (PyBool_Check(o)) return o == Py_True;
    // PyArray_IsScalar needs NumPy's C API, so NumPy must be known to be loaded first. Integers
    // such as 0 and 1 are refused.
    if (numpy_if_loaded() && PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
    type_error(name, "bool");
}

PyObject* Args::dict(std::string_view name) const {
    PyObject* o = get(name);
    if (!PyDict_Check(o)) type_error(name, "dict");
    return o;
}

PyObject* Args::dict_or_none(std::string_view name) const {
    PyObject* o = get(name);
    if (o == Py_None) return nullptr;
    if (!PyDict_Check(o)) type_error(name, "dict or None");
    return o;
}

std::optional<std::vector<std::int64_t>> Args::i64_sequence_or_none(std::string_view name) const {
    PyObject* o = get(name);
    if (o == Py_None) return std::nullopt;
    // A str is itself a sequence in Python, so it has to be ruled out explicitly.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) type_error(name, "a sequence of int or None");
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw_python_error();
    std::vector<std::int64_t> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        Ref index = Ref::steal(PyNumber_Index(item.get()));
        if (!index) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
            PyErr_Clear();
            // Names the type of the offending item; type_error would name the type of the whole
            // argument.
            raise_type_error(fmt::format("{}() argument '{}' must be a sequence of int, not one holding {}",
                                         function_, name, type_name(item.get())));
        }
        const long long v = PyLong_AsLongLong(index.get());
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        out.push_back(v);
    }
    return out;
}

std::vector<double> Args::f64_sequence(std::string_view name) const {
    PyObject* o = get(name);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        type_error(name, "a sequence of float");
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw_python_error();
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        const double v = PyFloat_AsDouble(item.get());
        // -1.0 may be a real element, so only a pending Python error marks a failed conversion.
        if (v == -1.0 && PyErr_Occurred()) throw_python_error();
        out.push_back(v);
    }
    return out;
}

}  // namespace vornakel::py
