#pragma once
// Module objects: adding attributes (recorded in __all__) and submodules.

#include <string_view>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"

namespace vornakel::py {

// Appends `name` to the module's __all__ (a list created on the first
// addition; a name added twice stands twice), then sets the attribute.
void module_add(PyObject* module, std::string_view name, Ref value);

// make_function for the module, then module_add under the function's name.
template <const FunctionDef& D, auto Impl>
void add_function(PyObject* module) {
    module_add(module, D.name, make_function<D, Impl>(module));
}

// A new, empty module whose __name__ is `name` and whose __doc__ is `doc`.
Ref new_module(std::string_view name, const char* doc);

// Adds `child`, whose __name__ is "{parent.__name__}.{attribute}", to
// `parent` under that last part (module_add) and enters it in sys.modules
// under its whole name, so that `import parent.attribute` finds it.
void attach_submodule(PyObject* parent, PyObject* child);

}  // namespace vornakel::py
