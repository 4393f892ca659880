// Table and column keywords from Python. Reads come from the handle's
// current description; changes go into the description held by the write
// state and reach table.dat at its next flush. Subtable references are
// stored relative to the table and read back as "Table: " and the path.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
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

// ---------------------------------------------------------------- dotted names

// A keyword name with dots reaches into records: "a.b" is field b of the
// record a. A name without a dot is one part, whatever it holds.
std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = name.find('.', from);
        parts.emplace_back(name.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (parts.size() > 1)
        for (const std::string& p : parts)
            if (p.empty()) raise_value_error(fmt::format("keyword name {} has an empty part", debug_quote(name)));
    return parts;
}

// The first `count` parts, as the name of a record on the way.
std::string leading(const std::vector<std::string>& parts, std::size_t count) {
    return fmt::format("{}", fmt::join(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count), "."));
}

[[noreturn]] void no_record_on_the_way(std::string_view name, const std::vector<std::string>& parts, std::size_t count,
                                       bool missing) {
    const std::string on_the_way = leading(parts, count);
    raise(PyExc_RuntimeError, missing ? fmt::format("keyword {}: there is no keyword {}", name, on_the_way)
                                      : fmt::format("keyword {}: {} is not a record", name, on_the_way));
}

// The record that holds the last part of a name: every earlier part must
// name a record that is there.
const TableRecord& holder_of(const TableRecord& top, std::string_view name, const std::vector<std::string>& parts) {
    const TableRecord* record = &top;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const RecordValue* v = record->get(parts[i]);
        if (!v) no_record_on_the_way(name, parts, i + 1, true);
        record = v->if_<TableRecord>();
        if (!record) no_record_on_the_way(name, parts, i + 1, false);
    }
    return *record;
}

// The value of the first part's keyword once `value` is put at the name;
// records on the way that are missing are made, and a value on the way
// that is not a record is never replaced by one.
RecordValue put_at(const TableRecord& top, std::string_view name, const std::vector<std::string>& parts,
                   RecordValue value) {
    if (parts.size() == 1) return value;
    TableRecord root;
    if (const RecordValue* v = top.get(parts[0])) {
        const auto* r = v->if_<TableRecord>();
        if (!r) no_record_on_the_way(name, parts, 1, false);
        root = *r;
    }
    TableRecord* record = &root;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        RecordValue* v = record->get(parts[i]);
        if (!v) {
            record->set(parts[i], TableRecord{});
            v = record->get(parts[i]);
        }
        record = v->if_<TableRecord>();
        if (!record) no_record_on_the_way(name, parts, i + 1, false);
    }
    record->set(parts.back(), std::move(value));
    return root;
}

// The value of the first part's keyword once the name is removed from it
// (a name with at least two parts).
RecordValue removed_at(const TableRecord& top, std::string_view name, const std::vector<std::string>& parts) {
    (void)holder_of(top, name, parts);
    TableRecord root = *top.get(parts[0])->if_<TableRecord>();
    TableRecord* record = &root;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) record = record->get(parts[i])->if_<TableRecord>();
    record->remove(parts.back());
    return root;
}

// The Python value of a dotted name in `top`, or None when its last part
// is not there.
Ref keyword_at(Table& h, const TableRecord& top, std::string_view name) {
    const std::vector<std::string> parts = name_parts(name);
    const TableRecord& record = holder_of(top, name, parts);
    Ref all = table_record_to_dict_ctx(record, dir_text(h));
    Ref key = make_str(parts.back());
    PyObject* found = PyDict_GetItemWithError(all.get(), key.get());
    if (!found && PyErr_Occurred()) throw_python_error();
    return Ref::borrow(found ? found : Py_None);
}

// ---------------------------------------------------------------- keywords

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

// `dotted`: the name reaches into records (putkeyword); putkeywords takes
// each key as it is.
void put_table_keyword(PyObject* self, Table& h, std::string_view name, PyObject* value, bool dotted) {
    const std::vector<std::string> parts = dotted ? name_parts(name) : std::vector<std::string>{std::string(name)};
    RecordValue v = keyword_converted(name, [&] { return keyword_value(self, value, ArrayOrder::Record); });
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        edit.putkeyword(parts[0], put_at(edit.desc->keywords, name, parts, std::move(v)));
    }, gil_hook);
}

// The column of that name in the edit buffer; KeyError when it is gone.
std::size_t edit_column(const WritableTable& edit, std::string_view column) {
    for (std::size_t i = 0; i < edit.desc->columns.size(); ++i)
        if (edit.desc->columns[i].name == column) return i;
    raise(TableErrorClass::NoSuchColumn, fmt::format("no such column: {}", column));
}

void put_column_keyword(Table& h, std::string_view column, std::string_view name, PyObject* value, bool dotted) {
    (void)h.col_index(column);
    const std::vector<std::string> parts = dotted ? name_parts(name) : std::vector<std::string>{std::string(name)};
    RecordValue v = keyword_converted(name, [&] { return pyobject_to_record(value, ArrayOrder::Record); });
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        const std::size_t c = edit_column(edit, column);
        TableRecord& keywords = edit.desc.mut().columns[c].keywords;
        keywords.set(parts[0], relativize_subtables(put_at(keywords, name, parts, std::move(v)), edit.dir));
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
    const std::string name(a.str("name"));
    const TableDesc desc = h.desc();
    return keyword_at(h, desc.keywords, name);
}

Ref getcolkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    const std::string name(a.str("name"));
    // The keywords of the column found, not of one moved to its position
    // since by another thread's removecols and addcols.
    const ColumnSnapshot c = h.column(column);
    return keyword_at(h, c.desc().keywords, name);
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
    put_table_keyword(self, h, name, a.get("value"), true);
    return Ref::borrow(Py_None);
}

Ref putkeywords(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    Ref items = dict_items(a.dict("dict"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        const std::string name(key_text(PyTuple_GET_ITEM(pair, 0)));
        put_table_keyword(self, h, name, PyTuple_GET_ITEM(pair, 1), false);
    }
    return Ref::borrow(Py_None);
}

Ref removekeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string name(a.str("name"));
    const std::vector<std::string> parts = name_parts(name);
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        if (parts.size() == 1) {
            edit.desc.mut().keywords.remove(name);
        } else {
            RecordValue rest = removed_at(edit.desc->keywords, name, parts);
            edit.desc.mut().keywords.set(parts[0], std::move(rest));
        }
    }, gil_hook);
    return Ref::borrow(Py_None);
}

Ref putcolkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    const std::string name(a.str("name"));
    put_column_keyword(h, column, name, a.get("value"), true);
    return Ref::borrow(Py_None);
}

Ref putcolkeywords(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    Ref items = dict_items(a.dict("dict"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        const std::string name(key_text(PyTuple_GET_ITEM(pair, 0)));
        put_column_keyword(h, column, name, PyTuple_GET_ITEM(pair, 1), false);
    }
    return Ref::borrow(Py_None);
}

Ref removecolkeyword(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string column(a.str("column"));
    const std::string name(a.str("name"));
    (void)h.col_index(column);
    const std::vector<std::string> parts = name_parts(name);
    const WriteStatePtr state = writable_state(h);
    state->edit([&](WritableTable& edit) {
        const std::size_t c = edit_column(edit, column);
        if (parts.size() == 1) {
            edit.removecolkeyword(c, name);
        } else {
            TableRecord& keywords = edit.desc.mut().columns[c].keywords;
            keywords.set(parts[0], removed_at(keywords, name, parts));
            edit.desc_changed = true;
        }
    }, gil_hook);
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
