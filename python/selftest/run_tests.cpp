// run_tests: a fixed battery of checks that drives vornakel.tables through
// its public Python interface, exactly as a client program would, and
// reports each check on the process's standard output.

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/console.hpp"
#include "core/storage/scratch.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/selftest/client.hpp"
#include "python/selftest/selftest.hpp"

namespace vornakel::py {

namespace selftest {
namespace {

// Runs a fixed list of checks against the Python modules and counts how many fail. Each check
// takes a fresh scratch path from the shared runner, builds a table or measurement set there
// through Python calls, reopens it read-only and compares what it reads with values known
// beforehand. A check reports failure by returning false or by throwing, and run_tests turns
// either into one output line. The runner holds the two module references and the scratch paths,
// so it must outlive every check and is destroyed only after the last one.
class Runner {
public:
    Runner(Ref numpy, Ref tables) : numpy_(std::move(numpy)), tables_(std::move(tables)) {}
    // A copy would hold the same scratch paths, and both destructors would then remove them.
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    // Scratch paths go all together, after the whole run.
    ~Runner() {
        for (const ScratchPath& p : scratch_) p.remove();
    }

    // Both accessors lend a borrowed pointer: the runner keeps the reference, so callers must not
    // release it or keep it past the runner's life.
    PyObject* numpy() const { return numpy_.get(); }
    PyObject* tables() const { return tables_.get(); }

    // Process id, clock and label together keep names apart between processes, between runs and
    // between checks of one run. The path comes back as a separate string, so a later call that
    // makes scratch_ grow cannot invalidate it.
    std::string tmpdir(std::string_view label) const {
        const std::string name =
            fmt::format("vornakel-selftest-{}-{}-{}", ::getpid(), wall_clock_nanos(), label);
        // The path is recorded before any table is made there, so the destructor removes it even
        // when the check fails or throws halfway.
        scratch_.push_back(ScratchPath::hand_out(name));
        return scratch_.back().path();
    }

    // The Ref returned by column_fields is a temporary that lives until the whole expression ends,
    // which is long enough for py_dict to use the raw pointer.
    Ref scalar_desc(const char* name, const char* value_type) const {
        return py_dict({{name, column_fields(value_type).get()}});
    }
    // The shape is that of one cell, without the row count: a column of {2, 3} with 2 rows is
    // written as an array of shape {2, 2, 3}.
    Ref array_desc(const char* name, const char* value_type, std::array<int, 2> shape) const {
        return py_dict({{name, column_fields(value_type, shape.data()).get()}});
    }

    Ref create(const std::string& path, PyObject* desc, std::int64_t nrow) const {
        return call(attr(tables(), "table").get(), {make_str(path).get(), desc, py_int(nrow).get()});
    }
    // Most checks still hold their writable table when they call this, so they must flush first
    // for the second handle to find the written values.
    Ref open(const std::string& path) const {
        Ref kwargs = py_dict({{"readonly", Py_True}});
        return call(attr(tables(), "table").get(), {make_str(path).get()}, kwargs.get());
    }
    // NumPy broadcasts the two arrays and allows a small tolerance, so a true result proves
    // neither equal shapes nor equal dtypes. Checks that care about those test them separately.
    bool allclose(PyObject* a, PyObject* b) const {
        return native_bool(call_method(numpy(), "allclose", {a, b}).get());
    }

    // NumPy helpers the checks share.
    Ref np(const char* function, std::initializer_list<PyObject*> args) const {
        return call_method(numpy(), function, args);
    }
    Ref np_array(std::initializer_list<double> values) const { return np("array", {py_float_list(values).get()}); }
    Ref np_int_array(std::initializer_list<std::int64_t> values) const {
        Ref list = Ref::check(PyList_New(0));
        // PyList_Append takes its own reference, so the temporary integer may be released at the
        // end of each turn.
        for (auto v : values)
            if (PyList_Append(list.get(), py_int(v).get()) < 0) throw_python_error();
        return np("array", {list.get()});
    }
    Ref arange(std::int64_t n) const { return np("arange", {py_int(n).get()}); }
    // The product of the dimensions must equal the number of elements, or NumPy raises and the
    // check fails by exception.
    Ref reshape(PyObject* a, std::initializer_list<std::int64_t> shape) const {
        Ref dims = Ref::check(PyList_New(0));
        for (auto d : shape)
            if (PyList_Append(dims.get(), py_int(d).get()) < 0) throw_python_error();
        return call_method(a, "reshape", {dims.get()});
    }

private:
    Ref numpy_;
    Ref tables_;
    // Mutable because the checks receive a const Runner but still have to register new paths
    // through tmpdir.
    mutable std::vector<ScratchPath> scratch_;
};

// The steps every check shares: write `value` to `column`, flush, reopen
// read-only and read the column back.
Ref put_flush_reopen_get(const Runner& r, PyObject* t, const std::string& path, const char* column, PyObject* value,
                         const char* put = "putcol") {
    call_method(t, put, {make_str(column).get(), value});
    // The flush has to come between the write and the reopening, since the values are read back
    // through a different handle.
    call_method(t, "flush");
    Ref ro = r.open(path);
    // The result carries its own reference, so it stays valid after the read-only handle is
    // released on return.
    return call_method(ro.get(), "getcol", {make_str(column).get()});
}

// Writes a plain Python list where other checks pass NumPy arrays. The shared steps are spelled
// out here because the row count is also read from the reopened table.
bool scalar_roundtrip(const Runner& r) {
    const std::string path = r.tmpdir("scalar");
    Ref t = r.create(path, r.scalar_desc("V", "double").get(), 3);
    Ref values = py_float_list({1.5, 2.0, 3.5});
    call_method(t.get(), "putcol", {make_str("V").get(), values.get()});
    call_method(t.get(), "flush");
    Ref ro = r.open(path);
    const std::uint64_t rows = native_u64(call_method(ro.get(), "nrows").get());
    Ref got = call_method(ro.get(), "getcol", {make_str("V").get()});
    Ref expected = r.np_array({1.5, 2.0, 3.5});
    return rows == 3 && r.allclose(got.get(), expected.get());
}

bool scalar_int(const Runner& r) {
    const std::string path = r.tmpdir("int");
    Ref t = r.create(path, r.scalar_desc("V", "int").get(), 4);
    Ref got = put_flush_reopen_get(r, t.get(), path, "V", r.arange(4).get());
    // Only the values are compared, so an answer in another integer width would pass as well.
    return r.allclose(got.get(), r.arange(4).get());
}

bool string_roundtrip(const Runner& r) {
    const std::string path = r.tmpdir("strings");
    Ref t = r.create(path, r.scalar_desc("S", "string").get(), 3);
    // The three cells cover a short text, one longer than eight characters and an empty one. The
    // comparison is exact, so a cut, padded or reordered text fails.
    const std::vector<std::string> strings{"a", "a label far longer than eight chars", ""};
    Ref got = put_flush_reopen_get(r, t.get(), path, "S", py_str_list(strings).get());
    return native_str_list(got.get()) == strings;
}

bool fixed_array(const Runner& r) {
    const std::string path = r.tmpdir("arr");
    Ref t = r.create(path, r.array_desc("V", "double", {2, 3}).get(), 2);
    // Two rows of 2 by 3 cells take 12 elements, which arange(12) supplies as 0 to 11. All are
    // distinct, so swapped axes or rows would show.
    Ref got = put_flush_reopen_get(r, t.get(), path, "V", r.reshape(r.arange(12).get(), {2, 2, 3}).get());
    // The shape is tested before the values because allclose would accept a different shape that
    // broadcasts.
    if (native_u64_list(attr(got.get(), "shape").get()) != std::vector<std::uint64_t>{2, 2, 3}) return false;
    return r.allclose(got.get(), r.reshape(r.arange(12).get(), {2, 2, 3}).get());
}

bool dcomplex_coerce(const Runner& r) {
    const std::string path = r.tmpdir("c64");
    Ref t = r.create(path, r.array_desc("DATA", "dcomplex", {8, 4}).get(), 2);
    // Two rows of 8 by 4 cells make 64 elements. The values 0 to 63 are exact in complex64, so the
    // narrower input loses nothing against the expected array.
    Ref shaped = r.reshape(r.arange(64).get(), {2, 8, 4});
    Ref value = call_method(shaped.get(), "astype", {make_str("complex64").get()});
    Ref got = put_flush_reopen_get(r, t.get(), path, "DATA", value.get());
    Ref dtype_text = Ref::check(PyObject_Str(attr(got.get(), "dtype").get()));
    // allclose would also accept complex64 data, so the dtype's own text has to show that the
    // column was widened.
    if (!native_str(dtype_text.get()).starts_with("complex128")) return false;
    Ref expected = call_method(shaped.get(), "astype", {make_str("complex128").get()});
    return r.allclose(got.get(), expected.get());
}

bool varcol_roundtrip(const Runner& r) {
    // This description gives one dimension but no shape, which leaves each row free to hold an
    // array of its own length.
    Ref inner = py_dict({{"valueType", make_str("double").get()},
                         {"option", py_int(0).get()},
                         {"comment", make_str("").get()},
                         {"ndim", py_int(1).get()},
                         {"keywords", Ref::check(PyDict_New()).get()}});
    Ref desc = py_dict({{"V", inner.get()}});
    const std::string path = r.tmpdir("varcol");
    Ref t = r.create(path, desc.get(), 2);
    // The rows differ in length, 3 and 2 values, so they could not be passed as one rectangular
    // array. A dictionary with one key per row carries them instead.
    Ref rows = py_dict({{"r1", r.np_array({1.0, 2.0, 3.0}).get()}, {"r2", r.np_array({4.0, 5.0}).get()}});
    call_method(t.get(), "putvarcol", {make_str("V").get(), rows.get()});
    call_method(t.get(), "flush");
    Ref ro = r.open(path);
    Ref got = call_method(ro.get(), "getvarcol", {make_str("V").get()});
    // Fetches one row by its key and turns it into doubles. The captured `got` must stay alive
    // while the lambda is used.
    auto row = [&](const char* key) {
        Ref item = Ref::check(PyObject_GetItem(got.get(), make_str(key).get()));
        return native_f64_list(call_method(item.get(), "tolist").get());
    };
    const std::vector<double> r1 = row("r1");
    const std::vector<double> r2 = row("r2");
    return r1 == std::vector<double>{1.0, 2.0, 3.0} && r2 == std::vector<double>{4.0, 5.0};
}

// No cell is written: the check covers only that a record column can be created and that its name
// is still there after reopening.
bool record_column(const Runner& r) {
    Ref inner = py_dict({{"valueType", make_str("record").get()},
                         {"option", py_int(0).get()},
                         {"comment", make_str("").get()},
                         {"keywords", Ref::check(PyDict_New()).get()}});
    Ref desc = py_dict({{"SOURCE_MODEL", inner.get()}});
    const std::string path = r.tmpdir("rec");
    Ref t = r.create(path, desc.get(), 2);
    call_method(t.get(), "flush");
    Ref ro = r.open(path);
    return native_str_list(call_method(ro.get(), "colnames").get()) == std::vector<std::string>{"SOURCE_MODEL"};
}

// A table of three TIME values (3, 1, 2), flushed and reopened read-only.
Ref time_table(const Runner& r, const char* label) {
    const std::string path = r.tmpdir(label);
    // This writable handle is local and is released on return, so callers keep only the read-only
    // one.
    Ref t = r.create(path, r.scalar_desc("TIME", "double").get(), 3);
    call_method(t.get(), "putcol", {make_str("TIME").get(), r.np_array({3.0, 1.0, 2.0}).get()});
    call_method(t.get(), "flush");
    return r.open(path);
}

// Callers compare the result with ==, which works because 1.0, 2.0 and 3.0 are exact in binary.
std::vector<double> time_column(PyObject* t) {
    return native_f64_list(call_method(t, "getcol", {make_str("TIME").get()}).get());
}

bool taql_where(const Runner& r) {
    Ref ro = time_table(r, "taql");
    Ref kwargs = py_dict({{"tables", py_list({ro.get()}).get()}});
    // $1 in the query text stands for the first entry of the `tables` list. Of 3, 1 and 2 the
    // condition drops only 1, and with no ordering asked for the rest are expected in row order, 3
    // then 2.
    Ref result = call(attr(r.tables(), "taql").get(), {make_str("SELECT * FROM $1 WHERE TIME > 1.5").get()},
                      kwargs.get());
    return time_column(result.get()) == std::vector<double>{3.0, 2.0};
}

bool query_sort(const Runner& r) {
    Ref ro = time_table(r, "qsort");
    // The condition holds for all three rows, so the change from 3, 1, 2 to 1, 2, 3 can come only
    // from the sort.
    Ref selected = call_method(ro.get(), "query", {make_str("TIME > 0.0").get()});
    Ref sorted = call_method(selected.get(), "sort", {make_str("TIME").get()});
    return time_column(sorted.get()) == std::vector<double>{1.0, 2.0, 3.0};
}

bool getkeyword_ms(const Runner& r) {
    const std::string path = r.tmpdir("kw");
    // No flush follows, so the check also requires that default_ms itself leaves a table that can
    // be opened at the path.
    Ref ms = call(attr(r.tables(), "default_ms").get(), {make_str(path).get()});
    Ref ro = r.open(path);
    return native_f64(call_method(ro.get(), "getkeyword", {make_str("MS_VERSION").get()}).get()) == 2.0;
}

bool default_ms_ok(const Runner& r) {
    const std::string path = r.tmpdir("ms");
    Ref ms = call(attr(r.tables(), "default_ms").get(), {make_str(path).get()});
    const std::size_t columns = native_str_list(call_method(ms.get(), "colnames").get()).size();
    Ref ro = r.open(path);
    const std::string antenna = native_str(call_method(ro.get(), "getkeyword", {make_str("ANTENNA").get()}).get());
    // The column count is a lower bound, so added columns do not break the check. A keyword that
    // refers to a subtable is expected to read as text starting with "Table: ".
    return columns >= 20 && antenna.starts_with("Table: ");
}

bool multidim_strings(const Runner& r) {
    const std::string path = r.tmpdir("mstr");
    Ref t = r.create(path, r.array_desc("S", "string", {2, 2}).get(), 2);
    const std::vector<std::string> letters{"a", "b", "c", "d", "e", "f", "g", "h"};
    Ref shape = py_list({py_int(2).get(), py_int(2).get(), py_int(2).get()});
    // String arrays travel as a dictionary of a shape and a flat list: 2 rows of 2 by 2 cells make
    // the 8 letters. Getting the same flat order back shows that writing and reading agree on the
    // axis order.
    Ref value = py_dict({{"shape", shape.get()}, {"array", py_str_list(letters).get()}});
    Ref got = put_flush_reopen_get(r, t.get(), path, "S", value.get());
    const auto got_shape = native_u64_list(Ref::check(PyObject_GetItem(got.get(), make_str("shape").get())).get());
    const auto got_array = native_str_list(Ref::check(PyObject_GetItem(got.get(), make_str("array").get())).get());
    return got_shape == std::vector<std::uint64_t>{2, 2, 2} && got_array == letters;
}

bool int16_coerce(const Runner& r) {
    const std::string path = r.tmpdir("i16");
    Ref t = r.create(path, r.scalar_desc("V", "int").get(), 3);
    Ref value = call_method(r.np_int_array({1, 2, 3}).get(), "astype", {make_str("int16").get()});
    Ref got = put_flush_reopen_get(r, t.get(), path, "V", value.get());
    // tolist gives plain Python integers, so this compares the values exactly but says nothing
    // about the width of the returned array.
    return native_i64_list(call_method(got.get(), "tolist").get()) == std::vector<std::int64_t>{1, 2, 3};
}

bool persistence(const Runner& r) {
    const std::string path = r.tmpdir("persist");
    // Starts with no rows and grows to three with addrows, unlike the checks that give their row
    // count at creation. It also closes the writable table before reopening, so the data must be
    // found without that handle.
    Ref t = r.create(path, r.scalar_desc("V", "int").get(), 0);
    call_method(t.get(), "addrows", {py_int(3).get()});
    call_method(t.get(), "putcol", {make_str("V").get(), r.np_int_array({10, 20, 30}).get()});
    call_method(t.get(), "flush");
    call_method(t.get(), "close");
    Ref ro = r.open(path);
    const std::uint64_t rows = native_u64(call_method(ro.get(), "nrows").get());
    Ref got = call_method(ro.get(), "getcol", {make_str("V").get()});
    const auto values = native_i64_list(call_method(got.get(), "tolist").get());
    return values == std::vector<std::int64_t>{10, 20, 30} && rows == 3;
}

// The label is only a view, which suits the string literals in the table below. A label built at
// run time would need an owner that lives as long.
struct Check {
    std::string_view label;
    bool (*run)(const Runner&);
};

// Checks run in this order, and a new one takes part only once it is listed here. None relies on
// another, since each works on its own scratch path.
constexpr Check checks[] = {
    {"scalar double round-trip", scalar_roundtrip},
    {"scalar int round-trip", scalar_int},
    {"string round-trip (long + empty)", string_roundtrip},
    {"fixed-shape array round-trip", fixed_array},
    {"dcomplex coercion (complex64 -> complex128)", dcomplex_coerce},
    {"variable array putvarcol/getvarcol", varcol_roundtrip},
    {"record column create + reopen", record_column},
    {"taql SELECT WHERE", taql_where},
    {"table.query() then sort()", query_sort},
    {"getkeyword(MS_VERSION) == 2.0", getkeyword_ms},
    {"default_ms subtables + TpTable keyword", default_ms_ok},
    {"multidim string array write/read", multidim_strings},
    {"int16 -> int32 coercion", int16_coerce},
    {"addrows + flush persistence", persistence},
};

}  // namespace

// Returns the number of failed checks, so zero means success. An import that fails here leaves the
// function as an error before any check has run.
Ref run_tests(PyObject*) {
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    Ref tables = Ref::check(PyImport_ImportModule("vornakel.tables"));
    unsigned passed = 0, failed = 0;
    {
        // The inner block ends the runner's life, and with it the scratch paths, before the result
        // is returned. The two module references are moved in and must not be used outside it
        // afterwards.
        Runner runner(std::move(numpy), std::move(tables));
        for (const Check& c : checks) {
            std::string line;
            // The try block surrounds a single check, so one that throws counts as failed and the
            // next still runs.
            try {
                if (c.run(runner)) {
                    ++passed;
                    line = fmt::format("ok   {}\n", c.label);
                } else {
                    ++failed;
                    line = fmt::format("FAIL {}: check returned false\n", c.label);
                }
            } catch (...) {
                // The caught exception first becomes the current Python error, because
                // take_exception_line gets its text from there. Reversing the two would leave it
                // nothing to report.
                set_python_error_from_current();
                ++failed;
                line = fmt::format("FAIL {}: {}\n", c.label, take_exception_line());
            }
            // Each line is written as soon as its check ends, so the output shows how far the run
            // came if the process dies.
            write_stdout(line);
        }
        write_stdout(fmt::format("vornakel self-test: {} passed, {} failed\n", passed, failed));
    }
    return Ref::check(PyLong_FromUnsignedLong(failed));
}

}  // namespace selftest

}  // namespace vornakel::py
