#pragma once
// Python-facing functions and methods, each declared once by a FunctionDef:
//
//     inline constexpr FunctionDef casa_type_def{"casa_type", "numpy_dtype", "Map a NumPy dtype name ..."};
//     Ref casa_type(PyObject* module, Args& args);          // or Ref f(PyObject* self) without parameters
//     add_function<casa_type_def, casa_type>(module);      // or method_def<...>() in a type's method table
//
// The signature text is parsed at compile time; the docstring is
// "name(params)\n--\n\n" followed by the description, which is what gives
// the object its __text_signature__, and the same parsed signature binds the
// arguments of every call. A function whose signature has no parameters
// (other than "$self") uses METH_NOARGS and refuses any argument.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"
#include "python/binding/signature.hpp"

namespace vornakel::py {

struct FunctionDef {
    std::string_view name;
    std::string_view params;  // the text signature between the parentheses
    std::string_view doc;     // the description after the signature line
};

using ArgsImpl = Ref (*)(PyObject* self, Args& args);
using NoArgsImpl = Ref (*)(PyObject* self);

namespace function_detail {

template <std::size_t N>
constexpr std::array<char, N + 1> compose_doc(const FunctionDef& d) {
    std::array<char, N + 1> out{};
    std::size_t i = 0;
    auto put = [&](std::string_view s) {
        for (char c : s) out[i++] = c;
    };
    put(d.name);
    put("(");
    put(d.params);
    put(")\n--\n\n");
    put(d.doc);
    out[i] = '\0';
    return out;
}

}  // namespace function_detail

template <const FunctionDef& D>
struct Function {
    static constexpr Signature signature = parse_signature(D.params);
    static constexpr std::size_t doc_size = D.name.size() + D.params.size() + D.doc.size() + 7;
    static constexpr std::array<char, doc_size + 1> docstring = function_detail::compose_doc<doc_size>(D);
    static inline std::array<PyObject*, max_params> defaults{};
};

template <const FunctionDef& D, ArgsImpl Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        Args a(D.name, Function<D>::signature, Function<D>::defaults, args, nargs, kwnames);
        return Impl(self, a).release();
    });
}

template <NoArgsImpl Impl>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return guard([&] { return Impl(self).release(); });
}

// The method-table entry of the function (for a type's method table, or for
// make_function). The docstring and the entry point are static.
template <const FunctionDef& D, auto Impl>
PyMethodDef method_def() noexcept {
    using Sig = Function<D>;
    if constexpr (std::is_convertible_v<decltype(Impl), NoArgsImpl>) {
        static_assert(Sig::signature.takes_no_arguments(), "a function without Args takes no parameters");
        return {D.name.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Impl>)),
                METH_NOARGS, Sig::docstring.data()};
    } else {
        static_assert(std::is_convertible_v<decltype(Impl), ArgsImpl>, "Impl must be Ref(PyObject*, Args&)");
        static_assert(!Sig::signature.takes_no_arguments(), "a function without parameters takes no Args");
        return {D.name.data(),
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<D, Impl>)),
                METH_FASTCALL | METH_KEYWORDS, Sig::docstring.data()};
    }
}

// A built-in function object created for `module`: its __self__ is the
// module and its __module__ the module's __name__.
template <const FunctionDef& D, auto Impl>
Ref make_function(PyObject* module) {
    static_assert(D.name.data()[D.name.size()] == '\0', "function names are NUL-terminated literals");
    static PyMethodDef def = method_def<D, Impl>();
    Ref module_name = Ref::check(PyModule_GetNameObject(module));
    return Ref::check(PyCFunction_NewEx(&def, module, module_name.get()));
}

}  // namespace vornakel::py
