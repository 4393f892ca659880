#include "python/binding/gil.hpp"

namespace vornakel::py {

void take_gil_back(PyThreadState* state) {
    // Marked before: a thread the interpreter ends never returns from the
    // call. The unwinding is not caught to mark it instead: it cannot be
    // caught while this thread handles another exception (the lock is
    // taken back in handlers too).
    detail::ending = true;
    PyEval_RestoreThread(state);
    detail::ending = false;
}

}  // namespace vornakel::py
