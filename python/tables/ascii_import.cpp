// tablefromascii: a new table from a whitespace-separated text file.

#include "python/binding/module.hpp"
#include "python/tables/utilities.hpp"

namespace vornakel::py {

void add_ascii_import(PyObject* module) { (void)module; }

}  // namespace vornakel::py
