// The MeasurementSet functions of vornakel.tables: new MeasurementSets and
// subtables from the built-in descriptions, and those descriptions as
// python-casacore description dictionaries.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/storage/json.hpp"
#include "core/table/ms.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/convert/to_python.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/schema.hpp"
#include "python/tables/utilities.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py {

namespace {

// The python-casacore description dictionary of a table: its columns, then
// "_define_hypercolumn_", "_keywords_" and "_private_keywords_".
Ref table_desc_dict(const TableDesc& desc) {
    // Python dicts keep insertion order, so the columns come out in table order, ahead of the
    // three underscored entries.
    Ref d = Ref::check(PyDict_New());
    for (const ColumnDesc& c : desc.columns) {
        Ref key = make_str(c.name);
        // The temporary Ref from self_coldesc lives until the end of the full expression, and
        // PyDict_SetItem takes its own reference, so passing the raw pointer is enough.
        if (PyDict_SetItem(d.get(), key.get(), tables::self_coldesc(c).get()) < 0) throw_python_error();
    }
    set_item(d.get(), "_define_hypercolumn_", Ref::check(PyDict_New()));
    // A description read from the schema belongs to no table directory, so nullopt is passed where
    // the keyword getters of an open table pass the handle's directory.
    set_item(d.get(), "_keywords_", table_record_to_dict_ctx(desc.keywords, std::nullopt));
    set_item(d.get(), "_private_keywords_", table_record_to_dict_ctx(desc.private_keywords, std::nullopt));
    return d;
}

// Folds ASCII letters only, independent of locale: "MAIN" and "Main" match, "main " with a
// trailing space does not. The length test comes first, so the indexing below stays inside both
// strings.
bool is_main(std::string_view name) {
    if (name.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "main"[i]) return false;
    }
    return true;
}

// The name argument: None means the main table, as does "main" in any case.
std::string table_name(Args& a) {
    // None is tested before a.str, which is for string arguments. Names other than "main" pass
    // through with their case unchanged.
    if (a.is_none("name")) return "MS";
    const std::string_view name = a.str("name");
    return is_main(name) ? std::string("MS") : std::string(name);
}

// Shared by required_ms_desc and complete_ms_desc, which differ only in the flag. An MsError from
// the schema lookup reaches Python as a ValueError.
Ref ms_desc(Args& a, bool complete) {
    const std::string name = table_name(a);
    try {
        return table_desc_dict(ms::schema_desc(name, complete));
    } catch (const ms::MsError& e) {
        util::raise_text(PyExc_ValueError, e.message());
    }
}

inline constexpr FunctionDef required_ms_desc_def{
    "required_ms_desc", "name=None",
    "The description dictionary of a MeasurementSet table (None or \"main\" for the main table) with\n"
    "the columns every MeasurementSet must have."};
Ref required_ms_desc(PyObject*, Args& a) { return ms_desc(a, false); }

inline constexpr FunctionDef complete_ms_desc_def{
    "complete_ms_desc", "name=None",
    "The description dictionary of a MeasurementSet table (None or \"main\" for the main table) with\n"
    "every column the MeasurementSet definition knows."};
Ref complete_ms_desc(PyObject*, Args& a) { return ms_desc(a, true); }

// table(path, tabledesc=desc, nrow=0[, dminfo=dminfo]) through the module's factory.
Ref create_through_factory(PyObject* module, PyObject* path, PyObject* desc, PyObject* dminfo) {
    // The caller's path object is handed on as it is, not its text. A null dminfo leaves the
    // keyword out altogether, so the factory sees a call without it rather than one with None.
    Ref args = Ref::check(PyTuple_Pack(1, path));
    Ref kwargs = Ref::check(PyDict_New());
    set_item(kwargs.get(), "tabledesc", Ref::borrow(desc));
    set_item(kwargs.get(), "nrow", int_object(0));
    if (dminfo) set_item(kwargs.get(), "dminfo", Ref::borrow(dminfo));
    return util::call_table_factory(module, args.get(), kwargs.get());
}

inline constexpr FunctionDef default_ms_def{
    "default_ms", "path, tabdesc=None, dminfo=None",
    "Create a new, empty MeasurementSet at path: the main table with the required columns and those\n"
    "of tabdesc, laid out after dminfo, and the required subtables. Returns the main table, writable."};
Ref default_ms(PyObject* module, Args& a) {
    PyObject* path = a.get("path");
    const std::string text = util::path_text(path);
    // The description as a record, not through a text form that would turn
    // arrays into records and narrow the types of keyword values.
    std::optional<TableRecord> extra;
    // Both tabdesc and dminfo are converted before ms::default_ms runs, so a value that cannot be
    // converted raises before any table is written.
    if (!a.is_none("tabdesc")) {
        PyObject* tabdesc = a.get("tabdesc");
        if (!PyDict_Check(tabdesc)) raise_value_error("tabdesc must be a dict");
        extra = dict_to_table_record(tabdesc);
    }
    std::optional<TableRecord> dminfo;
    if (!a.is_none("dminfo")) dminfo = util::dminfo_record(a.get("dminfo"));
    try {
        // The description goes in as a pointer into the optional, null when none was given; extra
        // must therefore outlive this call.
        ms::default_ms(text, extra ? &*extra : nullptr, dminfo);
    } catch (const ms::MsError& e) {
        // Writing the tables is the table system's failure; the rest was the caller's value.
        util::raise_text(e.kind() == ms::MsErrorKind::WriteTable ? PyExc_RuntimeError : PyExc_ValueError, e.message());
    }
    // The tables are on disk by now, so the factory gets the path alone: passing a description
    // here would ask for a new table instead of opening this one.
    Ref args = Ref::check(PyTuple_Pack(1, path));
    return util::call_table_factory(module, args.get(), nullptr);
}

inline constexpr FunctionDef default_ms_subtable_def{
    "default_ms_subtable", "name, path, tabdesc=None, dminfo=None",
    "Create a new MeasurementSet subtable at path: with tabdesc, a table of that description;\n"
    "otherwise one with the required description of the named subtable. Returns the table, writable."};
// With a tabdesc the name does not affect the result, though it must still be a string. Otherwise
// it goes to ms::required_ms_desc as given, without the handling of None and "main" that
// table_name does.
Ref default_ms_subtable(PyObject* module, Args& a) {
    const std::string_view name = a.str("name");
    PyObject* path = a.get("path");
    // The text is not needed here; the call is made so that a path that cannot be converted raises
    // before a description is built.
    util::path_text(path);
    // Forwarded as a Python object, whereas default_ms turns dminfo into a record first; null
    // stands for None.
    PyObject* dminfo = a.is_none("dminfo") ? nullptr : a.get("dminfo");
    if (!a.is_none("tabdesc")) return create_through_factory(module, path, a.get("tabdesc"), dminfo);
    Ref desc;
    try {
        // The built-in description is turned into a Python dict so that both cases create their
        // table through the same factory call.
        desc = table_desc_dict(ms::required_ms_desc(name));
    } catch (const ms::MsError& e) {
        util::raise_text(PyExc_ValueError, e.message());
    }
    return create_through_factory(module, path, desc.get(), dminfo);
}

}  // namespace

// The functions above have internal linkage, so this is how Python reaches them. A new one needs
// its FunctionDef paired with its implementation in this list, since the pair is fixed at compile
// time as template arguments.
void add_ms_functions(PyObject* module) {
    add_function<default_ms_def, default_ms>(module);
    add_function<default_ms_subtable_def, default_ms_subtable>(module);
    add_function<required_ms_desc_def, required_ms_desc>(module);
    add_function<complete_ms_desc_def, complete_ms_desc>(module);
}

}  // namespace vornakel::py
