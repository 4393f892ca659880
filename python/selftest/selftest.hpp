#pragma once
// The root module's self-test and benchmark.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/ref.hpp"

namespace vornakel::py {

// Adds run_tests and run_benchmark to the root module.
void add_selftest_functions(PyObject* root);

namespace selftest {

Ref run_tests(PyObject* module);
Ref run_benchmark(PyObject* module);

// One timed operation of the benchmark: its own time and, after a
// comparison run, the other module's time (milliseconds).
struct BenchRow {
    std::string name;
    double own_ms = 0.0;
    std::optional<double> compared_ms;
};

// The benchmark's report for `n` rows, every line ending in "\n".
std::string benchmark_report(std::uint64_t n, const std::vector<BenchRow>& rows);

}  // namespace selftest

}  // namespace vornakel::py
