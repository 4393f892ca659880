#pragma once
// Binding of call arguments to a parsed text signature, and typed access to
// them. Binding checks counts and names; each typed getter checks its
// argument's Python type when it is called, so a function body checks its
// arguments in the order it reads them. Every refusal is a TypeError (or an
// OverflowError for an integer out of range) that names the function and
// the argument.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "python/binding/ref.hpp"
#include "python/binding/signature.hpp"

namespace vornakel::py {

class Args {
public:
    // `defaults` caches the signature's default objects, built on first use.
    Args(std::string_view function, const Signature& sig, std::array<PyObject*, max_params>& defaults,
         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    // The argument bound to the parameter, or its default; never null.
    PyObject* get(std::string_view name) const { return slots_[index(name)].get(); }
    // Whether the caller passed the parameter (by position or keyword).
    bool given(std::string_view name) const { return given_[index(name)]; }
    // None, or the parameter was not passed.
    bool is_none(std::string_view name) const { return get(name) == Py_None; }

    // A str (or str subclass), as UTF-8 text valid while the call runs.
    std::string_view str(std::string_view name) const;
    // A str (or str subclass) object.
    PyObject* str_object(std::string_view name) const;
    // An integer (any object with __index__) within the signed 64-bit range.
    std::int64_t i64(std::string_view name) const;
    // A Python bool or a NumPy bool.
    bool flag(std::string_view name) const;
    // A dict (or dict subclass).
    PyObject* dict(std::string_view name) const;
    // A dict (or dict subclass), or null for None.
    PyObject* dict_or_none(std::string_view name) const;
    // None, or a sequence (not a str) of integers within the signed 64-bit range.
    std::optional<std::vector<std::int64_t>> i64_sequence_or_none(std::string_view name) const;
    // A sequence (a list, a tuple, a one-axis NumPy array; not a str or
    // bytes) of numbers, each converted as Python's float() converts it.
    std::vector<double> f64_sequence(std::string_view name) const;

    // The surplus positional arguments (a tuple) when the signature has *args.
    PyObject* var_positional() const { return varargs_.get(); }
    // The surplus keyword arguments (a dict) when the signature has **kwargs.
    PyObject* var_keyword() const { return varkw_.get(); }

    // TypeError "{function}() argument '{name}' must be {expected}, not {type}".
    [[noreturn]] void type_error(std::string_view name, std::string_view expected) const;

private:
    std::size_t index(std::string_view name) const;

    std::string_view function_;
    const Signature& sig_;
    std::array<Ref, max_params> slots_;
    std::array<bool, max_params> given_{};
    Ref varargs_, varkw_;
};

// The Python object of a default literal of a text signature.
Ref default_object(std::string_view literal);

// The name of an object's type, for messages.
std::string_view type_name(PyObject* o) noexcept;

}  // namespace vornakel::py
