/*
 * Builds the Python dicts that describe table columns, whole tables and their data managers. The
 * column builders return a name together with its description, maketabdesc merges such pairs into
 * one dict keyed by column name, and makedminfo walks that dict and gathers the columns into
 * data-manager groups. The functions share no state: results pass from one call to the next
 * through the caller's Python code. Bad input is raised as a Python exception, so no half-built
 * dict is returned.
 */
#include "python/tables/desc_builders.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/storage/tabledesc.hpp"

#include "python/binding/args.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"

namespace vornakel::py {

namespace {

Ref new_dict() { return Ref::check(PyDict_New()); }

// A str argument as an exact str (a str subclass is copied).
Ref exact_str(PyObject* s) {
    if (PyUnicode_CheckExact(s)) return Ref::borrow(s);
    return Ref::check(PyUnicode_FromObject(s));
}

// Bool is tested before int because Python's bool is a subclass of int: True would otherwise come
// out as "int". A value of none of these types, None included, raises a type error that shows its
// repr.
const char* derived_value_type(PyObject* value) {
    if (PyBool_Check(value)) return "boolean";
    if (PyLong_Check(value)) return "int";
    if (PyFloat_Check(value)) return "double";
    if (PyComplex_Check(value)) return "dcomplex";
    if (PyUnicode_Check(value)) return "string";
    if (PyDict_Check(value)) return "record";
    Ref repr = Ref::check(PyObject_Repr(value));
    raise_type_error(fmt::format("Value type could not be derived for {}", utf8_view(repr.get())));
}

// The column description of both column builders; `array` adds the array keys.
Ref column_desc(PyObject* self, Args& a, bool array) {
    (void)self;
    Ref name = exact_str(a.str_object("columnname"));
    PyObject* value = a.get("value");
    PyObject* value_type = a.str_object("valuetype");
    // A given valuetype wins and value is then not looked at, so None is fine as the value there.
    // Only an empty valuetype makes the type depend on value.
    Ref type = PyUnicode_GET_LENGTH(value_type) == 0 ? Ref::check(PyUnicode_FromString(derived_value_type(value)))
                                                     : exact_str(value_type);
    std::optional<std::vector<std::int64_t>> shape;
    std::int64_t ndim = 0;
    if (array) {
        ndim = a.i64("ndim");
        shape = a.i64_sequence_or_none("shape");
        if (shape) {
            // A type the format does not know is refused later, when a table
            // is made; its cells are sized here as of one-byte elements.
            const auto known = value_type_from_casa_name(utf8_view(type.get()));
            const DataType element = known ? value_type_data_type(*known) : DataType::UChar;
            if (const auto problem = shape_problem(*shape, element))
                raise_value_error(fmt::format("makearrcoldesc: shape [{}] {}", fmt::join(*shape, ", "), *problem));
        }
        // The shape fills in an axis count that was not given: shape [4, 2] with ndim 0 yields 2.
        // An ndim of 1 or more stays as passed, and an empty shape leaves ndim alone.
        if (shape && !shape->empty() && ndim < 1) ndim = static_cast<std::int64_t>(shape->size());
    }
    Ref dm_type = exact_str(a.str_object("datamanagertype"));
    Ref dm_group = exact_str(a.str_object("datamanagergroup"));
    const std::int64_t option = a.i64("options");
    const std::int64_t maxlen = a.i64("maxlen");
    Ref comment = exact_str(a.str_object("comment"));
    PyObject* keywords_arg = a.dict_or_none("keywords");
    // Without keywords the description still gets the key, with an empty dict.
    Ref keywords = keywords_arg ? Ref::borrow(keywords_arg) : new_dict();

    Ref desc = new_dict();
    set_item(desc.get(), "valueType", type);
    set_item(desc.get(), "dataManagerType", dm_type);
    set_item(desc.get(), "dataManagerGroup", dm_group);
    if (array) {
        set_item(desc.get(), "ndim", int_object(ndim));
        // The list is stored even when shape is None, so an array description has a "shape" key in
        // either case and an empty list stands for no fixed shape.
        Ref list = Ref::check(PyList_New(0));
        if (shape)
            for (std::int64_t d : *shape)
                if (PyList_Append(list.get(), int_object(d).get()) < 0) throw_python_error();
        set_item(desc.get(), "shape", list);
        set_item(desc.get(), "_c_order", Py_True);
    }
    // The argument is called options, but the key in the description is "option".
    set_item(desc.get(), "option", int_object(option));
    set_item(desc.get(), "maxlen", int_object(maxlen));
    set_item(desc.get(), "comment", comment);
    set_item(desc.get(), "keywords", keywords);

    Ref result = new_dict();
    set_item(result.get(), "name", name);
    set_item(result.get(), "desc", desc);
    return result;
}

inline constexpr FunctionDef makescacoldesc_def{
    "makescacoldesc",
    R"(columnname, value, datamanagertype="", datamanagergroup="", options=0, maxlen=0, comment="", valuetype="", keywords=None)",
    "Describe a scalar column: returns {\"name\": columnname, \"desc\": description}; the value type is\n"
    "valuetype, or derived from the Python type of value when valuetype is empty."};
Ref makescacoldesc(PyObject* self, Args& a) { return column_desc(self, a, false); }

inline constexpr FunctionDef makearrcoldesc_def{
    "makearrcoldesc",
    R"(columnname, value, ndim=0, shape=None, datamanagertype="", datamanagergroup="", options=0, maxlen=0, comment="", valuetype="", keywords=None)",
    "Describe an array column: as makescacoldesc, with the number of axes and the cell shape\n"
    "(slowest axis first)."};
Ref makearrcoldesc(PyObject* self, Args& a) { return column_desc(self, a, true); }

inline constexpr FunctionDef makecoldesc_def{"makecoldesc", "columnname, desc",
                                             "Wrap a column description under a column name."};
Ref makecoldesc(PyObject*, Args& a) {
    Ref name = exact_str(a.str_object("columnname"));
    Ref result = new_dict();
    set_item(result.get(), "name", name);
    // The description goes in as it was passed; its type and contents are not looked at here.
    set_item(result.get(), "desc", a.get("desc"));
    return result;
}

inline constexpr FunctionDef maketabdesc_def{
    "maketabdesc", "descs=None",
    "Merge column descriptions ({\"name\", \"desc\"} dicts, one or a list) into a table description."};
Ref maketabdesc(PyObject*, Args& a) {
    PyObject* descs = a.get("descs");
    std::vector<Ref> items;
    // None leaves items empty, and the result is an empty table description.
    if (descs == Py_None) {
    } else if (PyDict_Check(descs)) {
        items.push_back(Ref::borrow(descs));
    } else if (PyList_Check(descs) || PyTuple_Check(descs)) {
        // A list is copied into a tuple so that changes to it cannot shift the items during the
        // walk. A tuple cannot change, so it only gains a reference.
        Ref snapshot = Ref::check(PyList_Check(descs) ? PyList_AsTuple(descs) : Py_NewRef(descs));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i)
            items.push_back(Ref::borrow(PyTuple_GET_ITEM(snapshot.get(), i)));
    } else {
        raise_type_error("maketabdesc expects a dict or a list of column descriptions");
    }
    Ref result = new_dict();
    Ref name_key = Ref::check(PyUnicode_FromString("name"));
    Ref desc_key = Ref::check(PyUnicode_FromString("desc"));
    for (const Ref& item : items) {
        // The general item lookup accepts any object that can be indexed by "name" and "desc", not
        // just a dict, and a missing key surfaces as Python's own exception. It may run Python
        // code, which is why items holds references of its own.
        Ref name = Ref::check(PyObject_GetItem(item.get(), name_key.get()));
        if (!PyUnicode_Check(name.get()))
            raise_type_error(fmt::format("column name must be a str, not {}", type_name(name.get())));
        // A repeated name is refused, since storing it would silently replace the earlier column.
        // The check returns -1 when the lookup itself fails, so that case is handled before the
        // result is read as true.
        const int present = PyDict_Contains(result.get(), name.get());
        if (present < 0) throw_python_error();
        if (present)
            raise_value_error(
                fmt::format("Column name {} multiply used in table description", utf8_view(name.get())));
        Ref desc = Ref::check(PyObject_GetItem(item.get(), desc_key.get()));
        // A dict keeps insertion order, so the columns stay in the order they were passed, and
        // that order decides the numbering in makedminfo.
        if (PyDict_SetItem(result.get(), name.get(), desc.get()) < 0) throw_python_error();
    }
    return result;
}

// A str item of a column description, or "StandardStMan" when it is missing,
// not a str or empty.
std::string item_or_default(PyObject* desc, const char* key) {
    Ref k = Ref::check(PyUnicode_FromString(key));
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(desc, k.get(), &found) < 0) throw_python_error();
    // The lookup hands out a new reference, or null for a missing key, so it is taken over here
    // without adding another.
    Ref value = Ref::steal(found);
    if (value && PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) > 0)
        return std::string(utf8_view(value.get()));
    return "StandardStMan";
}

inline constexpr FunctionDef makedminfo_def{
    "makedminfo", "tabdesc, group_spec=None",
    "Group the columns of a table description by data-manager group into a data-manager info dict\n"
    "(keys \"*1\", \"*2\", ... in the order the groups are first seen)."};
// For example, columns A and C in group "g" with B naming no group give "*1" with COLUMNS [A, C]
// and SEQNR 0, then "*2" named "StandardStMan" with COLUMNS [B] and SEQNR 1.
Ref makedminfo(PyObject*, Args& a) {
    PyObject* tabdesc = a.dict("tabdesc");
    PyObject* group_spec = a.dict_or_none("group_spec");
    struct Group {
        Ref columns;
        std::string type;
        Ref spec;
    };
    // The map finds a group by name but iterates alphabetically, so order keeps the names as first
    // seen for the numbering below.
    std::map<std::string, Group> groups;
    std::vector<std::string> order;

    // Lookups below may run Python code; walk a snapshot of the entries.
    std::vector<std::pair<Ref, Ref>> entries;
    {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(tabdesc, &pos, &k, &v)) entries.emplace_back(Ref::borrow(k), Ref::borrow(v));
    }
    for (const auto& [key, value] : entries) {
        if (!PyUnicode_Check(key.get()) || !PyDict_Check(value.get())) continue;
        const std::string_view name = utf8_view(key.get());
        // These entries are not columns, yet their values can be dicts and would pass the check
        // above.
        if (name == "_keywords_" || name == "_private_keywords_" || name == "_define_hypercolumn_") continue;
        // Columns with a missing or empty group all land in the one group named "StandardStMan",
        // together with any that name it outright, and so must agree on their type.
        const std::string group_name = item_or_default(value.get(), "dataManagerGroup");
        const std::string type = item_or_default(value.get(), "dataManagerType");
        auto [it, added] = groups.try_emplace(group_name);
        Group& g = it->second;
        if (added) {
            order.push_back(group_name);
            g.columns = Ref::check(PyList_New(0));
        }
        if (PyList_Append(g.columns.get(), key.get()) < 0) throw_python_error();
        // The type read above is never empty, so an empty g.type marks a group just added. Its
        // first column sets the type, and a later column with another type raises an error.
        if (g.type.empty()) {
            g.type = type;
        } else if (g.type != type) {
            raise_value_error(
                fmt::format("Mismatched dataManagerType '{}' for dataManagerGroup '{}' Previously, the type was '{}'",
                            type, group_name, g.type));
        }
        if (!g.spec && group_spec) {
            Ref k = make_str(group_name);
            PyObject* found = nullptr;
            // A failed lookup counts as no spec: the error is cleared, found is null, and the next
            // column of the group tries again. A group still without a spec at the end gets an
            // empty dict.
            if (PyDict_GetItemRef(group_spec, k.get(), &found) < 0) PyErr_Clear();
            g.spec = Ref::steal(found);
        }
    }
    Ref result = new_dict();
    for (std::size_t n = 0; n < order.size(); ++n) {
        // Each name in order was added together with its map entry, so at() finds it.
        const Group& g = groups.at(order[n]);
        Ref entry = new_dict();
        set_item(entry.get(), "COLUMNS", g.columns);
        set_item(entry.get(), "TYPE", make_str(g.type));
        set_item(entry.get(), "NAME", make_str(order[n]));
        set_item(entry.get(), "SPEC", g.spec ? g.spec : new_dict());
        set_item(entry.get(), "SEQNR", int_object(static_cast<std::int64_t>(n)));
        // Keys count from 1 while SEQNR counts from 0, so "*1" carries SEQNR 0.
        const std::string key = fmt::format("*{}", n + 1);
        set_item(result.get(), key.c_str(), entry);
    }
    return result;
}

}  // namespace

// Each definition is passed as a template argument beside its function, so the two must be kept
// paired here; a new builder needs its own line to appear in the module.
void add_description_builders(PyObject* module) {
    add_function<makescacoldesc_def, makescacoldesc>(module);
    add_function<makearrcoldesc_def, makearrcoldesc>(module);
    add_function<makecoldesc_def, makecoldesc>(module);
    add_function<maketabdesc_def, maketabdesc>(module);
    add_function<makedminfo_def, makedminfo>(module);
}

}  // namespace vornakel::py
