#pragma once
// The methods of the class `table` that look at a MeasurementSet's imaging
// columns or at a table as a whole (copy, subtables, ASCII export), and the
// module functions built on them.

#include "python/binding/function.hpp"

namespace vornakel::py::tables {

// ---- imaging columns (imaging.cpp)
inline constexpr FunctionDef add_imaging_columns_impl_def{
    "add_imaging_columns_impl", "$self",
    "Add MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT (whichever are missing)\n"
    "through the shared write state, so that live `table` handles of the\n"
    "directory see them at once, and flush. Returns the names added."};
inline constexpr FunctionDef remove_imaging_columns_impl_def{
    "remove_imaging_columns_impl", "$self",
    "Remove MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT (whichever\nexist) and flush. Returns the names removed."};
inline constexpr FunctionDef channel_selection_rows_def{
    "channel_selection_rows", "$self",
    "`MODEL_DATA`'s `CHANNEL_SELECTION` value: an int32 `[[0, nch], ...]`\n"
    "array, one pair for each spectral window (from `SPECTRAL_WINDOW.NUM_CHAN`)."};

Ref add_imaging_columns_impl(PyObject* self);
Ref remove_imaging_columns_impl(PyObject* self);
Ref channel_selection_rows(PyObject* self);

// ---- copy, subtables and ASCII export (copy_export.cpp)
inline constexpr FunctionDef getsubtables_def{"getsubtables", "$self",
                                              "The paths of the subtables the table's keywords refer to."};
inline constexpr FunctionDef copy_def{
    "copy",
    R"($self, new_table_name, deep=False, valuecopy=False, dminfo=None, _endian="aipsrc", _memorytable=False, _copynorows=False)",
    "Copy the table on disk to `new_table_name`. With `deep`, the subtable\n"
    "directories that its Table keywords reference are copied too. A\n"
    "reference table (a query()/sort() result) copies its selected rows in\n"
    "their order. Pending edits are written first, so the copy holds them.\n"
    "Returns the new table, opened for writing."};
inline constexpr FunctionDef toascii_def{
    "toascii", "$self, filename, columnnames=None",
    "Write the table, or the given columns, to an ASCII file in the format\n"
    "that `tablefromascii` reads: a line of names, a line of type letters,\n"
    "then one line per row."};

Ref getsubtables(PyObject* self);
Ref copy(PyObject* self, Args& a);
Ref toascii(PyObject* self, Args& a);

}  // namespace vornakel::py::tables

namespace vornakel::py {

// addImagingColumns, removeImagingColumns.
void add_imaging_functions(PyObject* module);

}  // namespace vornakel::py
