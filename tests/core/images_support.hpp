#pragma once
// Helpers shared by the image tests.

#include <string>

#include "core/base/error.hpp"

namespace vornakel::test {

// The message of the error `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace vornakel::test
