#pragma once
// The module-level table functions of vornakel.tables beside the table class
// and the description builders.

#include "python/binding/python.hpp"

namespace vornakel::py {

// default_ms, default_ms_subtable, required_ms_desc, complete_ms_desc.
void add_ms_functions(PyObject* module);
// tablefromascii.
void add_ascii_import(PyObject* module);
// tableexists, tabledelete, tablecopy.
void add_table_utilities(PyObject* module);

}  // namespace vornakel::py
