#include "python/binding/gil.hpp"

namespace vornakel::py {

namespace {

thread_local bool ending = false;

}  // namespace

void take_gil_back(PyThreadState* state) {
    // Marked before: a thread the interpreter ends never returns from the
    // call. The unwinding is not caught to mark it instead: it cannot be
    // caught while this thread handles another exception (the lock is
    // taken back in handlers too).
    ending = true;
    PyEval_RestoreThread(state);
    ending = false;
}

bool thread_ending() noexcept { return ending; }

}  // namespace vornakel::py
