// run_benchmark: times a whole-column write, a whole-column read and a TaQL
// selection with sorting on a scratch table, through the public Python
// interface, and compares with python-casacore when that is importable as a
// module of its own.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/console.hpp"
#include "core/storage/scratch.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/selftest/client.hpp"
#include "python/selftest/selftest.hpp"

namespace vornakel::py::selftest {

namespace {

constexpr std::int64_t bench_rows = 20000;

struct ScratchTable {
    Ref handle;
    ScratchPath path;
};

// A new table of n rows with double columns TIME (0 to n-1) and WEIGHT (1),
// flushed. On failure, whatever was made on disk stays.
ScratchTable bench_setup_base(PyObject* numpy, PyObject* tables, std::string_view label, std::int64_t n) {
    ScratchPath path =
        ScratchPath::hand_out(fmt::format("vornakel-bench-{}-{}-{}", label, ::getpid(), wall_clock_nanos()));
    Ref desc = py_dict({{"TIME", column_fields("double").get()}, {"WEIGHT", column_fields("double").get()}});
    // python-casacore announces every table it makes unless told not to;
    // vornakel takes the keyword and says nothing either way.
    Ref quiet = py_dict({{"ack", Py_False}});
    Ref handle =
        call(attr(tables, "table").get(), {make_str(path.path()).get(), desc.get(), py_int(n).get()}, quiet.get());
    call_method(handle.get(), "putcol", {make_str("TIME").get(), call_method(numpy, "arange", {py_int(n).get()}).get()});
    call_method(handle.get(), "putcol", {make_str("WEIGHT").get(), call_method(numpy, "ones", {py_int(n).get()}).get()});
    call_method(handle.get(), "flush");
    return {std::move(handle), std::move(path)};
}

void bench_putcol(PyObject* handle, PyObject* numpy, PyObject*, std::int64_t n) {
    Ref ones = call_method(numpy, "ones", {py_int(n).get()});
    call_method(handle, "putcol", {make_str("WEIGHT").get(), ones.get()});
}

void bench_getcol(PyObject* handle, PyObject*, PyObject*, std::int64_t) {
    call_method(handle, "getcol", {make_str("TIME").get()});
}

void bench_taql(PyObject* handle, PyObject*, PyObject* tables, std::int64_t n) {
    Ref kwargs = py_dict({{"tables", py_list({handle}).get()}});
    Ref taql = attr(tables, "taql");
    Ref statement = make_str(fmt::format("SELECT * FROM $1 WHERE TIME > {} ORDERBY TIME", n / 2));
    Ref result = call(taql.get(), {statement.get()}, kwargs.get());
    call_method(result.get(), "nrows");
}

struct Operation {
    std::string_view name;
    void (*run)(PyObject* handle, PyObject* numpy, PyObject* tables, std::int64_t n);
};

constexpr Operation operations[] = {
    {"putcol", bench_putcol},
    {"getcol", bench_getcol},
    {"taql WHERE+ORDERBY", bench_taql},
};

// Milliseconds of one call of the operation on the monotonic clock.
double timed_ms(const Operation& op, PyObject* handle, PyObject* numpy, PyObject* tables, std::int64_t n) {
    const auto start = std::chrono::steady_clock::now();
    op.run(handle, numpy, tables, n);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count() * 1000.0;
}

// Whether casacore.tables imports as a module of its own: not when its
// `table` is the very object vornakel.tables offers (an alias).
Ref distinct_casacore_tables(PyObject* tables) {
    Ref casacore = Ref::steal(PyImport_ImportModule("casacore.tables"));
    if (!casacore) {
        PyErr_Clear();
        return Ref();
    }
    Ref own = Ref::steal(PyObject_GetAttrString(tables, "table"));
    if (!own) PyErr_Clear();
    Ref other = Ref::steal(PyObject_GetAttrString(casacore.get(), "table"));
    if (!other) PyErr_Clear();
    if (own && other && own.get() == other.get()) return Ref();
    return casacore;
}

}  // namespace

std::string benchmark_report(std::uint64_t n, const std::vector<BenchRow>& rows) {
    std::string out = fmt::format("\nvornakel benchmark (n = {} rows, double scalar columns TIME and WEIGHT):\n", n);
    out += fmt::format("{:<22} {:>11} {:>11} {:>11}\n", "op", "vornakel ms", "casacore ms", "vornakel/core");
    bool compared = false;
    for (const BenchRow& row : rows) {
        if (row.compared_ms) {
            compared = true;
            const double ratio = row.own_ms / std::max(*row.compared_ms, 1e-6);
            out += fmt::format("{:<22} {:>11.2f} {:>11.2f} {:>11.2f}\n", row.name, row.own_ms, *row.compared_ms, ratio);
        } else {
            out += fmt::format("{:<22} {:>11.2f} {:>11} {:>11}\n", row.name, row.own_ms, "n/a", "n/a");
        }
    }
    if (!compared)
        out += "\n(real casacore is not importable as a distinct module here \u2014 the shim aliases it; run with "
               "python-casacore installed alongside vornakel for the ratio)\n";
    return out;
}

Ref run_benchmark(PyObject*) {
    const std::int64_t n = bench_rows;
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    Ref tables = Ref::check(PyImport_ImportModule("vornakel.tables"));
    Ref casacore = distinct_casacore_tables(tables.get());

    std::vector<BenchRow> rows;
    {
        ScratchTable own = bench_setup_base(numpy.get(), tables.get(), "vornakel", n);
        for (const Operation& op : operations)
            rows.push_back({std::string(op.name), timed_ms(op, own.handle.get(), numpy.get(), tables.get(), n), {}});
        call_method(own.handle.get(), "close");
        own.path.remove();
    }
    if (casacore) {
        ScratchTable other = bench_setup_base(numpy.get(), casacore.get(), "casacore", n);
        for (const Operation& op : operations) {
            const double ms = timed_ms(op, other.handle.get(), numpy.get(), casacore.get(), n);
            for (BenchRow& row : rows) {
                if (row.name == op.name) {
                    row.compared_ms = ms;
                    break;
                }
            }
        }
        call_method(other.handle.get(), "close");
        other.path.remove();
    }
    write_stdout(benchmark_report(static_cast<std::uint64_t>(n), rows));
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::selftest
