#pragma once
// A borrow flag for the C++ value inside an instance: many shared borrows or
// one exclusive borrow at a time. Methods hold a borrow for their whole call,
// so a Python callback that re-enters the same object in the middle of a
// change (a __float__ calling back into it) is refused with RuntimeError
// instead of seeing or changing the value half way. The interpreter lock
// serialises every use, so a plain counter is enough.

#include "python/binding/errors.hpp"

namespace vornakel::py {

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag& f) : f_(f) {
            if (f_.state_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
            ++f_.state_;
        }
        ~Shared() { --f_.state_; }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        BorrowFlag& f_;
    };

    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& f) : f_(f) {
            if (f_.state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
            f_.state_ = -1;
        }
        ~Exclusive() { f_.state_ = 0; }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BorrowFlag& f_;
    };

private:
    int state_ = 0;  // > 0 shared borrows, -1 exclusive, 0 free
};

}  // namespace vornakel::py
