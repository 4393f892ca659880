// Table and column keywords from Python. Reads come from the handle's
// current description; changes go into the description held by the write
// state and reach table.dat at its next flush. Subtable references are
// stored relative to the table and read back as "Table: " and the path.

#include <fmt/format.h>

#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_python.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/schema.hpp"
#include "python/tables/write_methods.hpp"
#include "python/tables/writes_impl.hpp"

namespace vornakel::py::tables {

namespace {

Ref table_keywords(Table& h) {
    const TableDesc desc = h.desc();
    return table_record_to_dict_ctx(desc.keywords, dir_text(h));
}

// A value that cannot be stored names the keyword it was meant for: among
// the entries of a putkeywords dict its type alone does not tell which.
template <class F>
RecordValue keyword_converted(std::string_view name, F&& convert) {
    try {
        return convert();
    } catch (const PyException& e) {
        raise(e.type(), fmt::format("keyword {}: {}", name, e.what()));
    }
}

void put_table_keyword(PyObject* self, Table& h, std::string_view name, PyObject* value) {
    const RecordValue v = keyword_converted(name, [&] { return keyword_value(self, value, ArrayOrder::Record); });
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        edit.putkeyword(name, v);
    }, gil_hook);
}

// The column of that name in the edit buffer; KeyError when it is gone.
std::size_t edit_column(const WritableTable& edit, std::string_view column) {
    for (std::size_t i = 0; i < edit.desc.columns.size(); ++i)
        if (edit.desc.columns[i].name == column) return i;
    raise(TableErrorClass::NoSuchColumn, fmt::format("no such column: {}", column));
}

void put_column_keyword(Table& h, std::string_view column, std::string_view name, PyObject* value) {
    (void)h.col_index(column);
    const RecordValue v = keyword_converted(name, [&] { return pyobject_to_record(value, ArrayOrder::Record); });
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        const std::size_t c = edit_column(edit, column);
        edit.desc.columns[c].keywords.set(name, relativize_subtables(v, edit.dir));
        edit.desc_changed = true;
    }, gil_hook);
}

// The entries of a dict argument, taken before any of them is applied.
Ref dict_items(PyObject* dict) { return Ref::check(PyDict_Items(dict)); }

std::string_view key_text(PyObject* key) {
    if (!PyUnicode_Check(key)) raise_type_error(fmt::format("keyword names must be str, not {}", type_name(key)));
    return utf8_view(key);
}

}  // namespace

Ref getkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    Ref name = Ref::borrow(a.str_object("name"));
    Ref all = table_keywords(h);
    PyObject* found = PyDict_GetItemWithError(all.get(), name.get());
    if (!found && PyErr_Occurred()) throw_python_error();
    return Ref::borrow(found ? found : Py_None);
}

Ref getkeywords(PyObject* self) { return table_keywords(handle_of(self)); }

Ref getcolkeywords(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string_view column = a.str("column");
    const TableDesc desc = h.desc();
    for (const ColumnDesc& c : desc.columns)
        if (c.name == column) return table_record_to_dict_ctx(c.keywords, dir_text(h));
    return Ref::check(PyDict_New());
}

Ref putkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string name(a.str("name"));
    put_table_keyword(self, h, name, a.get("value"));
    return Ref::borrow(Py_None);
}

Ref putkeywords(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    Ref items = dict_items(a.dict("dict"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        const std::string name(key_text(PyTuple_GET_ITEM(pair, 0)));
        put_table_keyword(self, h, name, PyTuple_GET_ITEM(pair, 1));
    }
    return Ref::borrow(Py_None);
}

Ref removekeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string name(a.str("name"));
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        edit.desc.keywords.remove(name);
    }, gil_hook);
    return Ref::borrow(Py_None);
}

Ref putcolkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    const std::string name(a.str("name"));
    put_column_keyword(h, column, name, a.get("value"));
    return Ref::borrow(Py_None);
}

Ref putcolkeywords(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    Ref items = dict_items(a.dict("dict"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        const std::string name(key_text(PyTuple_GET_ITEM(pair, 0)));
        put_column_keyword(h, column, name, PyTuple_GET_ITEM(pair, 1));
    }
    return Ref::borrow(Py_None);
}

Ref removecolkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    const std::string name(a.str("name"));
    (void)h.col_index(column);
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        edit.removecolkeyword(edit_column(edit, column), name);
    }, gil_hook);
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
