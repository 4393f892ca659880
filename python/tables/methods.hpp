/*
 * Describes the handle, locking and read methods of the Python class as compile-time constants,
 * each holding a Python name, a text signature and a docstring. For the read methods it also
 * declares the C++ functions that do the work. Those functions get the Python object as self and,
 * where the signature has more than $self, an Args holding the call's arguments. Implementations
 * ask Args for a value by its parameter name, so a parameter renamed in a signature must be
 * renamed in the function that reads it too.
 */
#pragma once
// The methods of the class `table`: each declared once with its text
// signature, implemented in the file of its concern, and entered in the
// method table in table_class.cpp.

#include "python/binding/function.hpp"

namespace vornakel::py::tables {

// ---- handle (table_class.cpp)
inline constexpr FunctionDef name_def{"name", "$self", "The table's path."};
inline constexpr FunctionDef iswritable_def{"iswritable", "$self", "Whether the table was opened for writing."};
inline constexpr FunctionDef nrows_def{"nrows", "$self", "The number of rows."};
inline constexpr FunctionDef colnames_def{"colnames", "$self", "The column names, in table order."};
inline constexpr FunctionDef colnames2_def{"colnames2", "$self",
                                           "The column names, in table order (the same as colnames())."};
inline constexpr FunctionDef flush_def{"flush", "$self", "Write pending changes to disk."};
inline constexpr FunctionDef close_def{"close", "$self", "Flush pending changes and release the table."};
// Neither parameter has a default, so callers must pass both even though they have no effect.
inline constexpr FunctionDef setmaxcachesize_def{"setmaxcachesize", "$self, _col, _size",
                                                 "Accepted for compatibility; the cache needs no limit here."};
// Takes a column index, not a name as the read methods do. If the store holds 100 rows, a putcol
// of all 100 replaces the whole column, while one of 40 rows must keep the other 60 values.
inline constexpr FunctionDef store_col_len_def{
    "store_col_len", "$self, col_idx",
    "Number of rows the shared writable store holds for `col_idx` (0 on a\n"
    "read-only handle).  Used to tell a full-column `putcol` (which can be\n"
    "written without reading the old values) from a partial one."};
inline constexpr FunctionDef enter_def{"__enter__", "$self", "Enter a with block; returns the table."};
// Python passes the exception type, value and traceback to __exit__ on every exit, with None for
// all three when the block ended normally, so none of them needs a default.
inline constexpr FunctionDef exit_def{"__exit__", "$self, _ty, _value, _tb",
                                      "Leave a with block: flush pending changes; the table stays open."};

// ---- locking (locking_methods in table_class.cpp)
inline constexpr FunctionDef lock_def{
    "lock", "$self, write=True, nattempts=0",
    "`lock(write=True, nattempts=0)`: acquire the table's lock (a real\n"
    "fcntl lock on `table.lock`; `nattempts == 0` waits indefinitely,\n"
    "otherwise that many one-second-apart attempts are made). Locks do\n"
    "not nest: an already-held write lock satisfies a read request."};
// The flush has to come before the release: otherwise another process could take the lock and read
// the table without the pending writes.
inline constexpr FunctionDef unlock_def{
    "unlock", "$self",
    "`unlock()`: flush pending writes and release the lock. Nothing is\ndone when no lock is held."};
// Without an argument this asks about the write lock; pass write=False to ask about the read lock.
inline constexpr FunctionDef haslock_def{"haslock", "$self, write=True",
                                         "`haslock(write=True)`: whether the write (or read) lock is held."};
inline constexpr FunctionDef lockoptions_def{
    "lockoptions", "$self",
    "`lockoptions()`: the option word, inspection interval (seconds) and\nmaximum wait this handle was opened with."};
inline constexpr FunctionDef ismultiused_def{"ismultiused", "$self",
                                             "`ismultiused()`: whether another process has the table open."};

// ---- reads (reads.cpp)
inline constexpr FunctionDef getcol_def{"getcol", "$self, column, startrow=0, nrow=-1, rowincr=1",
                                        "The values of a column over a range of rows."};
// The caller supplies the array to fill. There is no rowincr here, so unlike getcol this form
// cannot step over rows.
inline constexpr FunctionDef getcolnp_def{"getcolnp", "$self, column, buf, startrow=0, nrow=-1",
                                          "Fill a NumPy array with the values of a column over a range of rows."};
// In the legacy call getcolslice(c, blc, trc, 10, 5), the 10 lands in inc and the 5 in startrow;
// they are taken as startrow 10 and nrow 5. Only a positional integer is shifted this way, so the
// order of the parameters after trc must not change.
inline constexpr FunctionDef getcolslice_def{
    "getcolslice", "$self, column, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1",
    "python-casacore's getcolslice(columnname, blc, trc, inc=[], startrow=0, nrow=-1, rowincr=1).\n"
    "The legacy form getcolslice(column, blc, trc, startrow, nrow), in which the start\n"
    "row and the row count follow `trc` directly, is accepted too: an integer `inc`\n"
    "given by position is taken as `startrow`."};
// The buffer in second place moves blc and all that follows one position to the right of
// getcolslice, so the legacy integer is the fifth argument after self here, not the fourth.
inline constexpr FunctionDef getcolslicenp_def{
    "getcolslicenp", "$self, column, buf, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1",
    "python-casacore's getcolslicenp(columnname, nparray, blc, trc, inc=[], startrow=0, nrow=-1, rowincr=1).\n"
    "The legacy form with the start row and the row count right after `trc` is\n"
    "accepted too: an integer `inc` given by position is taken as `startrow`."};
inline constexpr FunctionDef getcell_def{"getcell", "$self, column, row", "The value of one cell."};
inline constexpr FunctionDef getcellslice_def{"getcellslice", "$self, column, row, blc, trc",
                                              "A slice of the array in one cell, from blc to trc."};
// A dict with one entry per cell, rather than one array, leaves room for cells whose shapes
// differ.
inline constexpr FunctionDef getvarcol_def{
    "getvarcol", "$self, column, startrow=0, nrow=-1",
    "The cells of a column over a range of rows, as a dict keyed \"r1\", \"r2\", ..."};
// For a selection that holds rows 4 and 7 of another table, these are 4 and 7, not 0 and 1.
inline constexpr FunctionDef rownumbers_def{"rownumbers", "$self",
                                            "The row numbers in the underlying table of this table's rows."};

Ref getcol(PyObject* self, Args& a);
Ref getcolnp(PyObject* self, Args& a);
Ref getcolslice(PyObject* self, Args& a);
Ref getcolslicenp(PyObject* self, Args& a);
Ref getcell(PyObject* self, Args& a);
Ref getcellslice(PyObject* self, Args& a);
Ref getvarcol(PyObject* self, Args& a);
// Has no Args parameter because its signature is $self alone.
Ref rownumbers(PyObject* self);
// The mapping subscript: a column name or a row number.
Ref subscript(PyObject* self, PyObject* key);

}  // namespace vornakel::py::tables
