#pragma once
// The one way the extension includes Python: the limited set of macros that
// must precede <Python.h>, then the compatibility shims for older CPythons.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/compat.hpp"
