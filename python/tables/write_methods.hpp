/*
 * Pairs the Python-visible name, signature and docstring of table methods with the C++ functions
 * behind them. The column writes putcol, putvarcol and putcolslice read their arguments by the
 * names in these signatures, so a renamed parameter must change in both places. They then take a
 * snapshot of the named column, convert the value and check its rows against the table before
 * storing through the table's write state.
 */
#pragma once
// The methods of the class `table` that change a table or show its shape:
// cell and column writes, schema, keywords and data-manager info. Each is
// declared once with its text signature and entered in the method table in
// table_class.cpp.

#include "python/binding/function.hpp"

namespace vornakel::py::tables {

// ---- cells and columns (cells.cpp, writes.cpp)
inline constexpr FunctionDef putcell_def{"putcell", "$self, column, row, value", "Write a value into one cell."};
// A negative startrow counts as 0. In a table of 10 rows, startrow=4 with nrow=0 means 6 rows: a
// value of 5 is refused, but passes with nrow=5.
inline constexpr FunctionDef putcol_def{
    "putcol", "$self, column, value, startrow=0, nrow=0",
    "`putcol(column, value, startrow=0, nrow=0)` \u2014 ndarray or list of one value per row: nrow rows from\n"
    "startrow, or with nrow 0 every row from startrow to the end; a value of other rows is refused."};
inline constexpr FunctionDef putcolnp_def{"putcolnp", "$self, column, value, startrow=0, nrow=0",
                                          "`putcolnp` \u2014 same as putcol (buffer is a numpy array)."};
// Any nrow below 1 runs to the end of the table. Keys count from r1 at the start row, so with
// startrow=5 the key r3 writes row 7; in putcol's row-keyed dict r0 is the start row.
inline constexpr FunctionDef putvarcol_def{"putvarcol", "$self, column, rows, startrow=0, nrow=-1",
                                           "`putvarcol(column, dict_of_rows, startrow=0, nrow=-1)`."};
// Both corners are inclusive, slowest axis first. A negative blc entry becomes 0 and a negative
// trc entry is filled in from the value's extent: cells of shape [2, 3] with blc [1, -1] and trc
// [2, -1] go to [1, 0]..[2, 2].
inline constexpr FunctionDef putcolslice_def{"putcolslice", "$self, column, value, blc, trc, startrow=0, nrow=0",
                                             "`putcolslice(column, value, blc, trc, startrow, nrow)`."};

Ref putcell(PyObject* self, Args& a);
// A dict holding both "shape" and "array" is an array of strings; another dict is read as row
// keys. Anything else is tried as one typed block first, then cell by cell.
Ref putcol(PyObject* self, Args& a);
// An empty dict returns before the table is asked for a writable state.
Ref putvarcol(PyObject* self, Args& a);
// If no blc entry is above 0 and every trc entry is negative, with equal lengths, whole cells are
// written by putcol's bulk path. Otherwise blocks of rows are tried before single cells, and
// pending edits are flushed once they reach 64 MiB.
Ref putcolslice(PyObject* self, Args& a);

// ---- schema (schema.cpp)
inline constexpr FunctionDef getcoldesc_def{"getcoldesc", "$self, column", "The description of one column, as a dict."};
inline constexpr FunctionDef getdesc_def{"_getdesc", "$self, actual=True", "The table description, as a dict."};
inline constexpr FunctionDef addcols_def{
    "addcols", "$self, coldesc, dminfo=None",
    "Add columns from a column or table description, optionally with data-manager info."};
inline constexpr FunctionDef removecols_def{"removecols", "$self, columns", "Remove the named columns."};
inline constexpr FunctionDef removecol_def{"removecol", "$self, column", "Remove one column."};
inline constexpr FunctionDef addrows_def{"addrows", "$self, n", "Append n rows holding default values."};
inline constexpr FunctionDef removerows_def{"removerows", "$self, rownrs",
                                            "Remove the given rows; later rows move up."};

Ref getcoldesc(PyObject* self, Args& a);
Ref getdesc(PyObject* self, Args& a);
Ref addcols(PyObject* self, Args& a);
Ref removecols(PyObject* self, Args& a);
Ref removecol(PyObject* self, Args& a);
Ref addrows(PyObject* self, Args& a);
Ref removerows(PyObject* self, Args& a);

// ---- keywords (keywords.cpp)
inline constexpr FunctionDef getkeyword_def{"getkeyword", "$self, name",
                                            "The value of a table keyword (a dotted name reaches into records)."};
inline constexpr FunctionDef getkeywords_def{"getkeywords", "$self", "The table keywords, as a dict."};
inline constexpr FunctionDef getcolkeyword_def{
    "getcolkeyword", "$self, column, name",
    "The value of a keyword of one column (a dotted name reaches into records), or None."};
inline constexpr FunctionDef getcolkeywords_def{"getcolkeywords", "$self, column",
                                                "The keywords of one column, as a dict."};
inline constexpr FunctionDef putkeyword_def{
    "putkeyword", "$self, name, value",
    "Set a table keyword; a dotted name sets a field of a record, making the records on the way."};
inline constexpr FunctionDef putkeywords_def{"putkeywords", "$self, dict", "Set table keywords from a dict."};
inline constexpr FunctionDef removekeyword_def{"removekeyword", "$self, name",
                                               "Remove a table keyword (a dotted name: a field of a record)."};
inline constexpr FunctionDef putcolkeyword_def{
    "putcolkeyword", "$self, column, name, value",
    "Set a keyword of one column; a dotted name sets a field of a record, making the records on the way."};
inline constexpr FunctionDef putcolkeywords_def{"putcolkeywords", "$self, column, dict",
                                                "Set keywords of one column from a dict."};
inline constexpr FunctionDef removecolkeyword_def{
    "removecolkeyword", "$self, column, name", "Remove a keyword of one column (a dotted name: a field of a record)."};

Ref getkeyword(PyObject* self, Args& a);
// Takes no Args because its signature names nothing but $self; getdminfo has the same form.
Ref getkeywords(PyObject* self);
Ref getcolkeyword(PyObject* self, Args& a);
Ref getcolkeywords(PyObject* self, Args& a);
Ref putkeyword(PyObject* self, Args& a);
Ref putkeywords(PyObject* self, Args& a);
Ref removekeyword(PyObject* self, Args& a);
Ref putcolkeyword(PyObject* self, Args& a);
Ref putcolkeywords(PyObject* self, Args& a);
Ref removecolkeyword(PyObject* self, Args& a);

// ---- data-manager info (dminfo.cpp)
inline constexpr FunctionDef getdminfo_def{
    "getdminfo", "$self", "The data-manager info: one record per data manager, keyed \"*1\", \"*2\", ..."};

Ref getdminfo(PyObject* self);

}  // namespace vornakel::py::tables
