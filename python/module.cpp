// The extension's entry point: PyInit_vornakel builds the module once per
// process, in the first interpreter that imports it.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/types.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/convert/dtypes.hpp"
#include "python/selftest/selftest.hpp"
#include "python/submodules.hpp"

namespace vornakel::py {

namespace {

// The names casa_type returns, in value-type order.
struct TypeNames {
    ValueType type;
    std::string_view casa;
};
constexpr TypeNames type_names[] = {
    {ValueType::Bool, "BOOL"},     {ValueType::UChar, "BYTE"},     {ValueType::Short, "SHORT"},
    {ValueType::UShort, "USHORT"}, {ValueType::Int, "INT"},        {ValueType::UInt, "UINT"},
    {ValueType::Int64, "INT64"},   {ValueType::Float, "FLOAT"},    {ValueType::Double, "DOUBLE"},
    {ValueType::Complex, "COMPLEX"}, {ValueType::DComplex, "DCOMPLEX"}, {ValueType::String, "STRING"},
    {ValueType::Record, "RECORD"},
};

// The NumPy name of a value type: its row in the NumPy table ("object" for
// String), or "record".
std::string_view numpy_name_of(ValueType t) {
    if (t == ValueType::Record) return "record";
    const DataType d = value_type_data_type(t);
    return find_numpy_row([&](const auto& row) { return row.use != NumpyUse::Buffer && row.type == d; })->name;
}

inline constexpr FunctionDef numpy_dtype_def{
    "numpy_dtype", "casa_type", "The NumPy dtype name of a casacore value-type name (any case), e.g. DOUBLE -> float64."};
Ref numpy_dtype(PyObject*, Args& a) {
    const std::string_view name = a.str("casa_type");
    if (auto t = value_type_from_casa_name(name)) return make_str(numpy_name_of(*t));
    raise_value_error(fmt::format("unknown CASA value type name: {}", debug_quote(name)));
}

inline constexpr FunctionDef casa_type_def{
    "casa_type", "numpy_dtype", "The casacore value-type name of a NumPy dtype name, e.g. float64 -> DOUBLE."};
Ref casa_type(PyObject*, Args& a) {
    const std::string_view name = a.str("numpy_dtype");
    for (const auto& row : type_names)
        if (numpy_name_of(row.type) == name) return make_str(row.casa);
    raise_value_error(fmt::format("unknown numpy dtype: {}", debug_quote(name)));
}

void module_body(PyObject* m) {
    module_add(m, "__version__", make_str("3.8.34"));
    add_function<numpy_dtype_def, numpy_dtype>(m);
    add_function<casa_type_def, casa_type>(m);
    add_selftest_functions(m);
    tables_submodule(m);
    quanta_submodule(m);
    measures_submodule(m);
    images_submodule(m);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vornakel",  // m_name
    "Reads, writes, creates and queries casacore tables (MeasurementSets and images)\n"
    "in casacore's on-disk format, for programs written for python-casacore.\n"
    "\n"
    "Submodules: tables, quanta, measures, images. run_tests() checks the module\n"
    "and run_benchmark() times it.",
    0,           // m_size: no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first imported the module; -1 until then.
std::atomic<std::int64_t> owner_interpreter{-1};
// The built module, set once and kept for the process.
PyObject* built_module = nullptr;
std::mutex build_mutex;
std::atomic<std::thread::id> builder{};

PyObject* init() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, "vornakel does not support sub-interpreters");
        return nullptr;
    }
    if (builder.load() == std::this_thread::get_id()) {
        PyErr_SetString(PyExc_ImportError, "vornakel is imported again while it is being initialised");
        return nullptr;
    }
    // Wait for a build under way in another thread without holding the
    // interpreter lock, which that build may need.
    std::unique_lock<std::mutex> lock(build_mutex, std::defer_lock);
    without_gil([&] { lock.lock(); });
    if (built_module) return Py_NewRef(built_module);
    builder.store(std::this_thread::get_id());
    PyObject* m = guard([] {
        Ref module = Ref::check(PyModule_Create(&module_def));
        module_body(module.get());
        return module.release();
    });
    builder.store(std::thread::id{});
    if (!m) return nullptr;
    built_module = m;  // the process keeps this reference
    return Py_NewRef(m);
}

}  // namespace

}  // namespace vornakel::py

PyMODINIT_FUNC PyInit_vornakel() { return vornakel::py::init(); }
