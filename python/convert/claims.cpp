#include "python/convert/claims.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/base/fork_renew.hpp"
#include "python/binding/errors.hpp"

namespace vornakel::py {

namespace {

struct Entry {
    std::uintptr_t begin, end;
    ArrayClaim::Mode mode;
};

// Few arrays are claimed at once, so a list serves. The mutex is held only
// for the scan, never while waiting for anything else.
std::mutex registry_mutex;
const bool registry_renewed = (renew_in_forked_child(registry_mutex), true);
std::vector<Entry>& registry() {
    static std::vector<Entry>* entries = new std::vector<Entry>();  // outlives every claim
    return *entries;
}

// The byte range [begin, end) the array's elements occupy; empty for an
// array without elements.
std::pair<std::uintptr_t, std::uintptr_t> extent(PyArrayObject* a) {
    if (PyArray_SIZE(a) == 0) return {0, 0};
    const auto base = reinterpret_cast<std::uintptr_t>(PyArray_BYTES(a));
    std::intptr_t low = 0, high = 0;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        const std::intptr_t span = (PyArray_DIM(a, k) - 1) * PyArray_STRIDE(a, k);
        (span < 0 ? low : high) += span;
    }
    return {base + static_cast<std::uintptr_t>(low),
            base + static_cast<std::uintptr_t>(high) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

}  // namespace

ArrayClaim::ArrayClaim(PyArrayObject* array, Mode mode, std::string_view what) : mode_(mode) {
    std::tie(begin_, end_) = extent(array);
    if (begin_ == end_) return;
    std::lock_guard lock(registry_mutex);
    for (const Entry& e : registry()) {
        const bool overlap = e.begin < end_ && begin_ < e.end;
        if (overlap && (mode == Mode::Exclusive || e.mode == Mode::Exclusive)) {
            begin_ = end_ = 0;
            raise_value_error(mode == Mode::Shared
                                  ? fmt::format("{}: array is being written by another thread", what)
                                  : fmt::format("{}: array is in use by another read or write", what));
        }
    }
    registry().push_back({begin_, end_, mode});
}

ArrayClaim::~ArrayClaim() {
    if (begin_ == end_) return;
    std::lock_guard lock(registry_mutex);
    auto& r = registry();
    auto it = std::find_if(r.begin(), r.end(),
                           [&](const Entry& e) { return e.begin == begin_ && e.end == end_ && e.mode == mode_; });
    if (it != r.end()) r.erase(it);
}

}  // namespace vornakel::py
