// The imaging columns of a MeasurementSet: MODEL_DATA and CORRECTED_DATA
// shaped like DATA, IMAGING_WEIGHT with one weight per channel, and the
// channel selection that MODEL_DATA carries. Columns are added and removed
// in the directory's shared write state, so every live handle sees them at
// once, and the state is flushed afterwards.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/storage/paths.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/misc_methods.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/table_class.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py::tables {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> imaging_columns = {"MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"};

// The write state of a handle that accepts changes; ValueError otherwise.
WriteStatePtr writable_state(Table& h) { return h.core().writable(gil_hook); }

bool has_column(const TableDesc& desc, std::string_view name) { return desc.column(name) != nullptr; }

// The channel count of DATA's fixed shape: its slowest axis (the first
// entry of the shape as Python lists it); 0 without one.
std::int64_t channel_count(const ColumnDesc& data) {
    if (!data.shape || data.shape->empty()) return 0;
    const std::int64_t n = data.shape->back();
    return n < 0 ? 0 : n;
}

// MODEL_DATA or CORRECTED_DATA: DATA's description under a new name, in a
// data manager of its own, without DATA's keywords.
ColumnDesc data_like(const ColumnDesc& data, std::string_view name, std::string_view comment) {
    ColumnDesc c = data;
    c.keywords = TableRecord{};
    c.name = std::string(name);
    c.comment = std::string(comment);
    c.data_manager_group = std::string(name);
    if (!data.data_manager_type.starts_with("Tiled")) c.data_manager_type = "TiledShapeStMan";
    c.default_tile_shape.reset();
    return c;
}

// One weight per channel. Without a channel count (0: DATA has no fixed
// shape and the spectral windows do not agree on one) the column has no
// fixed shape: a fixed shape of no channels cannot be stored.
ColumnDesc imaging_weight(std::int64_t nchan) {
    ColumnDesc c;
    c.name = "IMAGING_WEIGHT";
    c.data_type = DataType::Float;
    c.data_manager_type = "TiledShapeStMan";
    c.data_manager_group = "imagingweight";
    c.option = nchan > 0 ? 4 : 0;
    c.maxlen = 0;
    c.ndim = 1;
    if (nchan > 0) c.shape = std::vector<std::int64_t>{nchan};
    c.kind = ColumnKind{ColumnKind::Array{}};
    return c;
}

void add_column(const WriteStatePtr& w, ColumnDesc column) {
    w->edit([&](WritableTable& edit) {
        edit.addcol(std::move(column));
    }, gil_hook);
}

// NUM_CHAN of the SPECTRAL_WINDOW subtable as the flat pairs
// [0, nch0, 0, nch1, ...]; none when there is no such subtable or column.
std::optional<std::vector<std::int32_t>> spectral_window_pairs(Table& h) {
    const fs::path dir = h.dir() / "SPECTRAL_WINDOW";
    if (!path_exists((dir / "table.dat").string())) return std::nullopt;
    const std::string text = dir.string();
    std::shared_ptr<Table> sub = without_gil([&] { return Table::open_or_create(text, false, LockOptions{}); });
    // A handle of its own, read-only: its table stays as it was opened.
    const TableSnapshot snapshot = sub->snapshot();
    if (!has_column(snapshot.desc(), "NUM_CHAN")) return std::nullopt;
    const ColumnSnapshot column = snapshot.column("NUM_CHAN");
    const RowRange range{0, snapshot.rows()};
    const std::vector<RecordValue> cells = without_gil([&] { return read_col(*sub, column, range); });
    std::vector<std::int32_t> pairs;
    for (const RecordValue& cell : cells) {
        std::int32_t n = 0;
        if (const auto* i = cell.if_<std::int32_t>()) n = *i;
        else if (const auto* l = cell.if_<std::int64_t>()) n = static_cast<std::int32_t>(static_cast<std::uint32_t>(*l));
        pairs.push_back(0);
        pairs.push_back(n);
    }
    // The subtable handle goes here, with the interpreter lock released.
    without_gil([&] { sub.reset(); });
    return pairs;
}

// The channel count every spectral window shares; 0 when they differ or
// there are none.
std::int64_t common_channel_count(const std::vector<std::int32_t>& pairs) {
    std::int64_t n = 0;
    for (std::size_t i = 1; i < pairs.size(); i += 2) {
        if (pairs[i] <= 0 || (n != 0 && pairs[i] != n)) return 0;
        n = pairs[i];
    }
    return n;
}

std::vector<std::int32_t> channel_selection(Table& h) {
    std::vector<std::int32_t> pairs = spectral_window_pairs(h).value_or(std::vector<std::int32_t>{});
    if (pairs.empty()) pairs = {0, 0};
    return pairs;
}

Ref str_list(const std::vector<std::string>& names) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
    return list;
}

// The one shape (in Python's axis order) of the cells of DATA, a column
// without a fixed shape. New columns shaped like DATA then get cells of that
// shape in every row: the tiled writer lays out one hypercube and has no
// way to leave cells undefined. Reads the whole column; raises ValueError
// before anything is changed when the cells do not share a usable shape.
std::vector<std::uint32_t> common_cell_shape(Table& h, const ColumnSnapshot& column) {
    const RowRange range{0, column.rows()};
    const std::vector<RecordValue> cells = without_gil([&] { return read_col(h, column, range); });
    const std::vector<std::uint32_t>* shape = nullptr;
    for (const RecordValue& cell : cells) {
        const auto* a = cell.if_<ArrayValue>();
        if (!a || a->shape.empty() || a->size() == 0 || (shape && a->shape != *shape))
            raise_value_error(
                "cannot add imaging columns: DATA has no fixed shape and its cells do not all have one shape");
        shape = &a->shape;
    }
    if (!shape) raise_value_error("cannot add imaging columns: DATA has no fixed shape and no cells");
    return *shape;
}

// A zero cell of the given shape (Python's axis order) for the column.
RecordValue zero_cell(ColumnDesc column, const std::vector<std::uint32_t>& shape) {
    column.shape = std::vector<std::int64_t>(shape.rbegin(), shape.rend());
    return default_cell_value(column);
}

std::vector<std::string> add_imaging(Table& h) {
    const TableDesc desc = h.desc();
    const ColumnDesc* data = desc.column("DATA");
    if (!data) raise_value_error("Column DATA does not exist");
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> data_columns = {{
        {"MODEL_DATA", "The model data column"},
        {"CORRECTED_DATA", "The corrected data column"},
    }};
    bool missing = false;
    for (std::string_view name : imaging_columns) missing = missing || !has_column(desc, name);

    std::optional<std::vector<std::uint32_t>> cell_shape;
    const bool fixed = data->shape && !data->shape->empty();
    const std::uint64_t nrow = h.row_count();
    if (missing) {
        (void)writable_state(h);
        if (!fixed && nrow > 0) cell_shape = common_cell_shape(h, h.column("DATA"));
    }

    std::vector<std::string> added;
    for (const auto& [name, comment] : data_columns) {
        if (has_column(desc, name)) continue;
        ColumnDesc column = data_like(*data, name, comment);
        const WriteStatePtr w = writable_state(h);
        w->edit([&](WritableTable& edit) {
            std::optional<RecordValue> zero;
            if (cell_shape) zero = zero_cell(column, *cell_shape);
            edit.addcol(std::move(column));
            if (zero) edit.putcol(edit.desc->columns.size() - 1, 0, std::vector<RecordValue>(nrow, *zero));
        }, gil_hook);
        added.emplace_back(name);
    }
    if (!has_column(desc, "IMAGING_WEIGHT")) {
        std::int64_t nchan = channel_count(*data);
        if (nchan == 0 && cell_shape) nchan = cell_shape->front();
        if (nchan == 0) nchan = common_channel_count(spectral_window_pairs(h).value_or(std::vector<std::int32_t>{}));
        add_column(writable_state(h), imaging_weight(nchan));
        added.emplace_back("IMAGING_WEIGHT");
    }
    if (!added.empty() && added.front() == "MODEL_DATA") {
        const std::vector<std::int32_t> pairs = channel_selection(h);
        // Keyword arrays list their extents fastest axis first: (n, 2) in
        // Python's order is [2, n] here, over the same elements.
        ArrayValue value{{2, static_cast<std::uint32_t>(pairs.size() / 2)}, pairs};
        const WriteStatePtr w = writable_state(h);
        w->edit([&](WritableTable& edit) {
            for (ColumnDesc& c : edit.desc.mut().columns)
                if (c.name == "MODEL_DATA") c.keywords.set("CHANNEL_SELECTION", std::move(value));
            edit.desc_changed = true;
        }, gil_hook);
    }
    h.flush();
    return added;
}

std::vector<std::string> remove_imaging(Table& h) {
    const TableDesc desc = h.desc();
    std::vector<std::string> present;
    for (std::string_view name : imaging_columns)
        if (has_column(desc, name)) present.emplace_back(name);
    if (present.empty()) return present;
    const WriteStatePtr w = writable_state(h);
    {
        w->edit([&](WritableTable& edit) {
            std::vector<std::size_t> columns;
            for (const std::string& name : present)
                for (std::size_t i = 0; i < edit.desc->columns.size(); ++i)
                    if (edit.desc->columns[i].name == name) columns.push_back(i);
            edit.removecols(std::move(columns));
        }, gil_hook);
    }
    h.flush();
    return present;
}

}  // namespace

Ref add_imaging_columns_impl(PyObject* self) { return str_list(add_imaging(handle_of(self))); }

Ref remove_imaging_columns_impl(PyObject* self) { return str_list(remove_imaging(handle_of(self))); }

Ref channel_selection_rows(PyObject* self) {
    Table& h = handle_of(self);
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    const std::optional<std::vector<std::int32_t>> pairs = spectral_window_pairs(h);
    if (!pairs) return Ref::check(PyObject_CallMethod(numpy.get(), "zeros", "((ii)s)", 1, 2, "int32"));
    const std::vector<std::int32_t> flat = pairs->empty() ? std::vector<std::int32_t>{0, 0} : *pairs;
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(flat.size())));
    for (std::size_t i = 0; i < flat.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromLong(flat[i])).release());
    Ref array = Ref::check(PyObject_CallMethod(numpy.get(), "asarray", "O", list.get()));
    Ref shaped = Ref::check(
        PyObject_CallMethod(array.get(), "reshape", "((nn))", static_cast<Py_ssize_t>(flat.size() / 2), Py_ssize_t{2}));
    return Ref::check(PyObject_CallMethod(shaped.get(), "astype", "s", "int32"));
}

}  // namespace vornakel::py::tables

namespace vornakel::py {

namespace {

// The MeasurementSet named by `msname`, opened for writing through the
// module's table factory.
Ref open_ms(PyObject* module, PyObject* msname) {
    const std::string path = util::path_text(msname);
    Ref args = Ref::check(PyTuple_Pack(1, make_str(path).get()));
    return util::call_table_factory(module, args.get(), nullptr);
}

inline constexpr FunctionDef add_imaging_columns_def{
    "addImagingColumns", "msname, ack=True",
    "Add the imaging columns MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT to a MeasurementSet\n"
    "(those it lacks), printing \"added column NAME\" for each when `ack` is true. Returns the names added."};
Ref add_imaging_columns(PyObject* module, Args& a) {
    const bool ack = a.flag("ack");
    Ref handle = open_ms(module, a.get("msname"));
    Ref names = tables::add_imaging_columns_impl(handle.get());
    handle = Ref();
    if (ack) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            Ref builtins = Ref::check(PyImport_ImportModule("builtins"));
            Ref print = Ref::check(PyObject_GetAttrString(builtins.get(), "print"));
            Ref line = Ref::check(PyUnicode_FromFormat("added column %U", PyList_GET_ITEM(names.get(), i)));
            Ref printed = Ref::check(PyObject_CallOneArg(print.get(), line.get()));
        }
    }
    return names;
}

inline constexpr FunctionDef remove_imaging_columns_def{
    "removeImagingColumns", "msname",
    "Remove the imaging columns MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT from a MeasurementSet\n"
    "(those it has). Returns the names removed."};
Ref remove_imaging_columns(PyObject* module, Args& a) {
    Ref handle = open_ms(module, a.get("msname"));
    return tables::remove_imaging_columns_impl(handle.get());
}

}  // namespace

void add_imaging_functions(PyObject* module) {
    add_function<add_imaging_columns_def, add_imaging_columns>(module);
    add_function<remove_imaging_columns_def, remove_imaging_columns>(module);
}

}  // namespace vornakel::py
