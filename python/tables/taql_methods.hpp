/*
 * Pairs the Python signature and help text of each TaQL entry point with the C++ function that
 * serves it. The parameter names in a signature string are the keys its function looks up in Args,
 * so both must change together. The query methods run their text with the table itself as $1.
 */
#pragma once
// TaQL from Python: the query methods of `table` and the module functions
// `taql`, `_cleanup_scratch` and `_flush_pending` (taql.cpp).

#include "python/binding/function.hpp"

namespace vornakel::py::tables {

inline constexpr FunctionDef select_run_def{
    "select_run", "$self, sql",
    "Run `sql` with $1 = this table. A plain selection of rows gives a\n"
    "reference table; any other statement a result table."};
inline constexpr FunctionDef query_def{
    "query", "$self, query, name=None",
    "The rows satisfying a TaQL condition, as a reference table.\n"
    "`name` (a table name in python-casacore) is refused: write the rows\n"
    "into a table with SELECT ... INTO through taql."};
// The condition is pasted after "SELECT * FROM $1 WHERE ", so "A > 3" runs as "SELECT * FROM $1
// WHERE A > 3".
inline constexpr FunctionDef select_def{"select", "$self, query, _sort=False, _only_unnamed=False",
                                        "The rows satisfying a TaQL condition, as a reference table."};
inline constexpr FunctionDef sort_def{"sort", "$self, column, _addtoprefix=False",
                                      "The rows sorted by a TaQL sort list, as a reference table."};
inline constexpr FunctionDef taql_method_def{"taql", "$self, query",
                                             "Run one TaQL statement with $1 standing for this table."};
// Executes "SELECT * FROM $1" directly, skipping the row-number path that would answer with a
// reference table, so the cells are copied.
inline constexpr FunctionDef materialise_result_def{
    "materialise_result", "$self",
    "A result table holding this table's rows in its order (for a reference\ntable, the selected rows)."};

Ref select_run(PyObject* self, Args& a);
Ref query_method(PyObject* self, Args& a);
Ref select_method(PyObject* self, Args& a);
Ref sort_method(PyObject* self, Args& a);
// Puts the table in a one-element list and takes the same path as the module function, so
// statements that edit the table work here too.
Ref taql_method(PyObject* self, Args& a);
Ref materialise_result(PyObject* self);

// `tables` must be a real list or None; a tuple raises TypeError.
inline constexpr FunctionDef taql_def{"taql", R"(query, tables=None, style="Python", _readonly=None)",
                                      "Run one TaQL statement; $1, $2, ... stand for `tables`."};
inline constexpr FunctionDef cleanup_scratch_def{
    "_cleanup_scratch", "",
    "Remove the scratch directories of query results; the number removed.\nRegistered with atexit."};

inline constexpr FunctionDef flush_pending_def{
    "_flush_pending", "",
    "Write what every table opened for writing has pending; a failure is a warning on stderr.\nRegistered "
    "with atexit, to run before _cleanup_scratch."};

Ref taql_function(PyObject* self, Args& a);
Ref cleanup_scratch_function(PyObject* self);
Ref flush_pending_function(PyObject* self);

}  // namespace vornakel::py::tables
