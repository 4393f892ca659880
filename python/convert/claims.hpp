#pragma once
// The process-wide registry of claims on NumPy array memory. Readers of an
// array take a shared claim while they read it; the column-buffer fill takes
// an exclusive claim on its buffer while it writes with the interpreter lock
// released. Claims cover the bytes an array spans, so views that overlap a
// claimed array conflict with it as the array itself does.

#include <cstdint>
#include <string_view>

#include "python/binding/numpy.hpp"

namespace vornakel::py {

class ArrayClaim {
public:
    enum class Mode : std::uint8_t { Shared, Exclusive };

    // Claims the array's memory; a claim that conflicts with one held raises
    // ValueError "{what}: array is being written by another thread" (for a
    // shared claim) or "{what}: array is in use by another read or write".
    ArrayClaim(PyArrayObject* array, Mode mode, std::string_view what);
    ~ArrayClaim();
    ArrayClaim(const ArrayClaim&) = delete;
    ArrayClaim& operator=(const ArrayClaim&) = delete;

private:
    std::uintptr_t begin_ = 0, end_ = 0;
    Mode mode_;
};

}  // namespace vornakel::py
