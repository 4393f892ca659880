// The shape of a table from Python: description dictionaries, columns added
// and removed, rows added and removed.

#include <algorithm>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_python.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/schema.hpp"
#include "python/tables/write_methods.hpp"
#include "python/tables/writes_impl.hpp"

namespace vornakel::py::tables {

namespace {

// An item of a dict by str key, or null (no error) when absent.
Ref dict_item(PyObject* dict, const char* key) {
    // PyDict_GetItemString returns a borrowed pointer and suppresses lookup errors, so the result
    // is wrapped with borrow and not steal.
    PyObject* found = PyDict_GetItemString(dict, key);
    return Ref::borrow(found);
}

// Only the bytes A to Z change, whatever the locale; the bytes of other UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// The description argument of addcols as a table description dictionary
// (column name -> column description).
Ref coldesc_as_tabdesc(PyObject* coldesc) {
    // Three forms are accepted. A dict without "name" is taken as a table description already,
    // {"name": n, "desc": d} becomes {n: d}, and a flat description with "valueType" becomes {n:
    // the rest}.
    Ref name = dict_item(coldesc, "name");
    if (!name) return Ref::borrow(coldesc);
    if (!PyUnicode_Check(name.get())) raise_type_error("addcols: 'name' must be a string");
    Ref out = Ref::check(PyDict_New());
    Ref desc = dict_item(coldesc, "desc");
    // The size must be exactly two: a dict with further keys beside "desc" has to pass as a flat
    // description instead.
    if (PyDict_GET_SIZE(coldesc) == 2 && desc) {
        if (PyDict_SetItem(out.get(), name.get(), desc.get()) < 0) throw_python_error();
        return out;
    }
    if (!dict_item(coldesc, "valueType"))
        raise_value_error(
            "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)");
    // The changes go into a shallow copy so that the caller's dict stays as it was. "name" is left
    // out because it becomes the outer key.
    Ref copy = Ref::check(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(coldesc, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) raise_type_error("keyword names must be strings");
        if (utf8_view(k) == "name") continue;
        if (PyDict_SetItem(copy.get(), k, v) < 0) throw_python_error();
    }
    // Only managers whose type starts with "Tiled", in that exact case, get their group
    // lowercased: "MyGroup" becomes "mygroup". Any other type keeps its group as given.
    Ref type = dict_item(copy.get(), "dataManagerType");
    Ref group = dict_item(copy.get(), "dataManagerGroup");
    if (type && group && PyUnicode_Check(type.get()) && PyUnicode_Check(group.get()) &&
        utf8_view(type.get()).starts_with("Tiled") && !utf8_view(group.get()).empty())
        set_item(copy.get(), "dataManagerGroup", make_str(ascii_lower(utf8_view(group.get()))));
    if (PyDict_SetItem(out.get(), name.get(), copy.get()) < 0) throw_python_error();
    return out;
}

// Names are compared exactly, case included. The index is valid only for the description searched,
// so callers must look it up again in the edit buffer's own description.
std::optional<std::size_t> find_column(const TableDesc& desc, std::string_view name) {
    for (std::size_t i = 0; i < desc.columns.size(); ++i)
        if (desc.columns[i].name == name) return i;
    return std::nullopt;
}

// The names of the removecols argument: one str or a sequence of str.
std::vector<std::string> column_names(PyObject* columns) {
    // A str is itself a sequence, so it must be caught first; otherwise "DATA" would be read as
    // four names of one letter.
    if (PyUnicode_Check(columns)) return {std::string(utf8_view(columns))};
    auto refuse = [&] {
        raise_type_error(
            fmt::format("removecols() argument 'columns' must be a str or a sequence of str, not {}", type_name(columns)));
    };
    // PySequence_Fast alone would take any iterable. This test keeps out sets, dicts and
    // generators.
    if (!PySequence_Check(columns)) refuse();
    Ref seq = Ref::steal(PySequence_Fast(columns, "columns"));
    if (!seq) {
        PyErr_Clear();
        refuse();
    }
    std::vector<std::string> names;
    // The items are borrowed from seq, which keeps them alive during the loop; the names are
    // copied out, so the result does not depend on it.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(item)) refuse();
        names.emplace_back(utf8_view(item));
    }
    return names;
}

// All names are checked before a write state is asked for, so one unknown name refuses the whole
// call with nothing removed.
void remove_named(Table& h, const std::vector<std::string>& names) {
    {
        const TableDesc desc = h.desc();
        for (const std::string& n : names)
            if (!find_column(desc, n)) raise(TableErrorClass::NoSuchColumn, fmt::format("no such column: {}", n));
    }
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        // Indices are looked up afresh in the edit buffer, whose columns may have changed since
        // the check. A name that another thread removed meanwhile is skipped, as the wanted result
        // is already there.
        std::vector<std::size_t> indices;
        for (const std::string& n : names)
            if (auto i = find_column(edit.desc, n)) indices.push_back(*i);
        edit.removecols(std::move(indices));
    }, gil_hook);
}

// The row numbers of removerows: any iterable of integers, each a row of
// the table (RowOutOfRangeError otherwise).
std::vector<std::uint64_t> row_numbers(PyObject* rownrs, std::uint64_t nrow) {
    auto refuse = [] { raise_type_error("rownrs must be a sequence of integers"); };
    Ref it = Ref::steal(PyObject_GetIter(rownrs));
    if (!it) {
        PyErr_Clear();
        refuse();
    }
    std::vector<std::uint64_t> rows;
    // PyIter_Next returns null both at the end and on an error, which is why the error state is
    // looked at after the loop.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        // PyNumber_Index takes ints and objects with __index__, such as NumPy integers, but
        // refuses floats. That failure becomes the general TypeError, while the range error from
        // checked_row goes out unchanged.
        Ref index = Ref::steal(PyNumber_Index(item.get()));
        if (!index) {
            PyErr_Clear();
            refuse();
        }
        rows.push_back(checked_row(index.get(), nrow));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        refuse();
    }
    return rows;
}

}  // namespace

// The column's name is not part of the result; desc_to_pydict uses it as the key instead.
Ref self_coldesc(const ColumnDesc& c) {
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "valueType", make_str(value_type_word(c.data_type)));
    set_item(d.get(), "dataManagerType", make_str(c.data_manager_type));
    set_item(d.get(), "dataManagerGroup", make_str(c.data_manager_group));
    set_item(d.get(), "option", int_object(c.option));
    set_item(d.get(), "maxlen", int_object(c.maxlen));
    set_item(d.get(), "comment", make_str(c.comment));
    if (c.kind.is_array()) {
        set_item(d.get(), "ndim", int_object(c.ndim));
        if (c.shape && !c.shape->empty()) {
            Ref shape = Ref::check(PyList_New(0));
            // The stored axis order is reversed for Python, so a stored shape {2, 4} is listed as
            // [4, 2]. "_c_order" marks the dict as using this order; the two must stay together.
            // Without a fixed shape only ndim is given.
            for (auto it = c.shape->rbegin(); it != c.shape->rend(); ++it)
                if (PyList_Append(shape.get(), int_object(*it).get()) < 0) throw_python_error();
            set_item(d.get(), "shape", shape);
        }
        set_item(d.get(), "_c_order", Ref::borrow(Py_True));
    }
    set_item(d.get(), "keywords", table_record_to_dict_ctx(c.keywords, std::nullopt));
    return d;
}

// The directory is passed on for the table's two keyword sets only; the keywords of a column are
// converted without one.
Ref desc_to_pydict(const TableDesc& desc, std::optional<std::string_view> table_dir) {
    Ref d = Ref::check(PyDict_New());
    for (const ColumnDesc& c : desc.columns) {
        Ref key = make_str(c.name);
        if (PyDict_SetItem(d.get(), key.get(), self_coldesc(c).get()) < 0) throw_python_error();
    }
    set_item(d.get(), "_keywords_", table_record_to_dict_ctx(desc.keywords, table_dir));
    set_item(d.get(), "_private_keywords_", table_record_to_dict_ctx(desc.private_keywords, table_dir));
    set_item(d.get(), "_define_hypercolumn_", Ref::check(PyDict_New()));
    return d;
}

// The result is a copy of the path, so it outlives the table pointer taken here.
std::string dir_text(Table& h) {
    // A reference table shows the keywords of the table that holds its
    // data, whose subtables lie in that table's directory.
    const TablePtr t = h.core().stored(gil_hook);
    if (t && t->view()) return t->data_table().dir().native();
    return h.dir().native();
}

Ref getcoldesc(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string_view column = a.str("column");
    // The description is held in a local so that the index found and the column read belong to the
    // same one.
    const TableDesc desc = h.desc();
    const auto i = find_column(desc, column);
    if (!i) raise(TableErrorClass::NoSuchColumn, fmt::format("no such column: {}", column));
    return self_coldesc(desc.columns[*i]);
}

// The answer is the same whatever the "actual" flag holds.
Ref getdesc(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    (void)a.flag("actual");
    const TableDesc desc = h.desc();
    return desc_to_pydict(desc, dir_text(h));
}

Ref addcols(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    PyObject* coldesc = a.dict("coldesc");
    const WriteStatePtr state = writable_state(h);
    // The description and dminfo are turned into core records before the edit begins, so a
    // malformed argument raises before any column is added. Inside the edit, every name is
    // compared before the first addition, so a clash adds none of them.
    Ref tabdesc = coldesc_as_tabdesc(coldesc);
    const TableRecord record = dict_to_table_record(tabdesc.get());
    TableDesc added = TableDesc::from_desc_record(record);
    std::optional<TableRecord> dminfo;
    if (!a.is_none("dminfo")) dminfo = dminfo_record(a.get("dminfo"));

    state->edit([&](WritableTable& edit) {
        // A name the table has would leave two columns of that name in the
        // description (the names of one description dict differ already).
        for (const ColumnDesc& c : added.columns)
            if (find_column(edit.desc, c.name))
                raise(PyExc_RuntimeError, fmt::format("addcols: column {} already exists", c.name));
        if (dminfo) {
            try {
                edit.addcols(std::move(added.columns), *dminfo);
            } catch (const DmInfoError& e) {
                dm_err(e);
            }
        } else {
            edit.addcols(std::move(added.columns));
        }
    }, gil_hook);
    return Ref::borrow(Py_None);
}

Ref removecols(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    remove_named(h, column_names(a.get("columns")));
    return Ref::borrow(Py_None);
}

// Goes the same way as removecols, with a list of one name.
Ref removecol(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    remove_named(h, {std::string(a.str("column"))});
    return Ref::borrow(Py_None);
}

Ref addrows(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::uint64_t n = u64_arg(a, "n");
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        // The sum is checked because a wrapped total would shrink the table: 10 rows plus 2^64 - 5
        // would come out as 5.
        const auto total = checked_add(edit.nrow, n);
        if (!total) raise(PyExc_OverflowError, fmt::format("addrows: {} rows more do not fit a row count", n));
        if (n > 0) edit.check_flushable(PlannedEdit::add_rows());
        // The count is set last, so a failed check leaves the table as it was. No cells are
        // written here; reads give an added row the column's default until something is put in it.
        edit.nrow = *total;
    }, gil_hook);
    return Ref::borrow(Py_None);
}

Ref removerows(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    // The rows are checked against the count at this moment, before the write state is taken; the
    // edit checks them again against its own count.
    const std::vector<std::uint64_t> rows = row_numbers(a.get("rownrs"), h.row_count());
    const WriteStatePtr state = writable_state(h);
    // The return comes after writable_state, so even an empty list asks for a writable table.
    if (rows.empty()) return Ref::borrow(Py_None);
    state->edit([&](WritableTable& edit) {
        // Rows another thread removed meanwhile.
        for (std::uint64_t r : rows)
            if (r >= edit.nrow)
                raise(TableErrorClass::RowOutOfRange,
                      fmt::format("row {} is out of range (table has {} rows)", r, edit.nrow));
        // The edit buffer keeps, for every row that stays, the stored row it
        // came from: cells nobody put keep their values without being read here.
        edit.drop_rows(rows);
    }, gil_hook);
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
