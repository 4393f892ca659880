// vornakel.tables: the table class and the module-level table functions.

#include "python/binding/module.hpp"
#include "python/submodules.hpp"
#include "python/tables/desc_builders.hpp"
#include "python/tables/misc_methods.hpp"
#include "python/tables/table_class.hpp"
#include "python/tables/utilities.hpp"

namespace vornakel::py {

void tables_submodule(PyObject* parent) {
    Ref module = new_module("vornakel.tables",
                            "casacore tables: the factory table() to open or create one, TaQL through taql(),\n"
                            "the description builders (makescacoldesc, maketabdesc, ...), MeasurementSet\n"
                            "defaults and the table utilities (tablecopy, tabledelete, tablefromascii, ...).");
    PyObject* m = module.get();
    tables::add_table_class(m);
    tables::add_table_factory(m);
    add_ms_functions(m);
    add_ascii_import(m);
    add_description_builders(m);
    add_table_utilities(m);
    add_imaging_functions(m);
    add_table_error_classes(m);

    // atexit runs the last registered first: pending edits are written while
    // the scratch tables they may read from are still on disk.
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    for (const char* name : {"_cleanup_scratch", "_flush_pending"}) {
        Ref hook = Ref::check(PyObject_GetAttrString(m, name));
        Ref registered = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    }

    attach_submodule(parent, m);
}

}  // namespace vornakel::py
