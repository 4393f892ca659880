// The root module's run_tests and run_benchmark.

#include "python/binding/module.hpp"
#include "python/selftest/selftest.hpp"

namespace vornakel::py {

namespace {

inline constexpr FunctionDef run_tests_def{
    "run_tests", "",
    "Run the self-test battery, printing one line per check; returns the number\n"
    "of failed checks (0 = all passed), e.g. for\n"
    "raise SystemExit(vornakel.run_tests())."};
// Returns None, unlike run_tests, whose count of failures can serve as an exit status.
inline constexpr FunctionDef run_benchmark_def{"run_benchmark", "",
                                               "Run the built-in benchmark and print its figures."};

}  // namespace

// Each definition is tied to its function as a template argument, so the pairing of name, help
// text and code is fixed at compile time.
void add_selftest_functions(PyObject* root) {
    add_function<run_tests_def, selftest::run_tests>(root);
    add_function<run_benchmark_def, selftest::run_benchmark>(root);
}

}  // namespace vornakel::py
