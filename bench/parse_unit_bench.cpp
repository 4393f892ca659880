// parse_unit over ten typical unit texts: nanoseconds per parse, and the heap
// allocations per parse (counted by replacing the global operator new in this
// program). The only allocation a parse may make is the result's text, and
// that only when the text is too long for the string's inline buffer.
//
//     ./build/bench/parse_unit_bench [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "core/quanta/unit.hpp"

namespace {
std::size_t allocations = 0;
}

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    using namespace vornakel;
    constexpr std::string_view texts[] = {"km/s", "m", "Jy", "MHz", "deg", "kg.m2/s2", "(m/s)2", "mJy",
                                          "m/s/s", "J/(mol.K)"};
    const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
    double sink = 0;
    for (const auto t : texts) sink += parse_unit(t).factor;  // warm up
    allocations = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r)
        for (const auto t : texts) sink += parse_unit(t).factor;
    const auto t1 = std::chrono::steady_clock::now();
    const double parses = static_cast<double>(rounds) * std::size(texts);
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / parses;
    std::printf("parse_unit: %.1f ns per parse, %.3f heap allocations per parse (%ld rounds of %zu texts)\n", ns,
                static_cast<double>(allocations) / parses, rounds, std::size(texts));
    return sink == 0 ? 1 : 0;
}
