#pragma once
// A thread ended by pthread_exit (the interpreter ends its daemon threads
// so when they take its lock back during its exit) unwinds its stack with
// an exception of this type. It runs destructors on its way, but a
// catch (...) that does not throw it on aborts the process ("exception not
// rethrown"), and so does passing a noexcept frame ("terminate called
// without an active exception"). A catch (...) that may see one catches
// this first and throws it on, and nothing on its way is noexcept.

#include <cxxabi.h>

namespace vornakel {

using ThreadExit = abi::__forced_unwind;

}  // namespace vornakel
