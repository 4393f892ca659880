#pragma once
// Bounds the depth of nested values a conversion descends into, so that a
// self-containing or absurdly deep structure raises RecursionError instead
// of exhausting the C stack, whatever Python's own recursion limit is.

#include "python/binding/errors.hpp"

namespace vornakel::py {

inline constexpr int max_value_nesting = 256;

class Nesting {
public:
    Nesting() {
        if (depth() >= max_value_nesting)
            raise(PyExc_RecursionError, "maximum nesting depth exceeded while converting a value");
        if (Py_EnterRecursiveCall(" while converting a value")) throw_python_error();
        ++depth();
    }
    ~Nesting() {
        --depth();
        Py_LeaveRecursiveCall();
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

}  // namespace vornakel::py
