// A table as a whole: copying it on disk, the subtables its keywords name,
// and its cells as an ASCII table that tablefromascii reads back.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/json.hpp"
#include "core/storage/overwrite_file.hpp"
#include "core/storage/paths.hpp"
#include "core/storage/private_temp_dir.hpp"
#include "core/storage/tree_copy.hpp"
#include "core/table/copy.hpp"
#include "core/storage/value_debug.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/misc_methods.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/table_class.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py::tables {

namespace fs = std::filesystem;

namespace {

// Keyword records nest; references deeper than this are not looked for.
constexpr int max_keyword_depth = 256;

// A path handed to Python must be the path itself: text that is not UTF-8
// would come back as another path.
std::string utf8_path_or_raise(const std::string& path) {
    if (!is_valid_utf8(path)) raise_value_error(fmt::format("path {} is not valid UTF-8", quote_path(path)));
    return path;
}

// ---------------------------------------------------------------- copy

// The table paths a keyword value names that lie inside the table directory
// `dir`, each with its path relative to `dir`; a reference elsewhere is left
// out. Records are searched to the depth references are looked for.
void inner_references(const RecordValue& v, const std::string& dir, std::vector<std::pair<std::string, std::string>>& out,
                      int depth) {
    if (depth > max_keyword_depth) return;
    if (const auto* sub = v.if_<TableRecord>()) {
        for (const RecordValue& x : sub->values) inner_references(x, dir, out, depth + 1);
        return;
    }
    const auto* ref = v.if_<TableRef>();
    if (!ref || ref->path.find('\0') != std::string::npos) return;
    const std::string resolved = resolve_subtable(ref->path, dir);
    const auto inner = path_components(resolved);
    const auto outer = path_components(dir);
    if (!strictly_inside(inner, outer)) return;
    std::string rel;
    for (std::size_t i = outer.size(); i < inner.size(); ++i) {
        if (inner[i] == "..") return;
        rel += (rel.empty() ? "" : "/") + inner[i];
    }
    for (const auto& [path, seen] : out)
        if (seen == rel) return;
    out.emplace_back(ref->path, rel);
}

// Rewrites the references of a keyword value that name one of `moved` (the
// stored path) to the place of its copy inside the new table.
RecordValue moved_references(const RecordValue& v, const std::vector<std::pair<std::string, std::string>>& moved,
                             int depth) {
    if (const auto* sub = v.if_<TableRecord>(); sub && depth <= max_keyword_depth) {
        TableRecord out = *sub;
        for (RecordValue& x : out.values) x = moved_references(x, moved, depth + 1);
        return out;
    }
    if (const auto* ref = v.if_<TableRef>())
        for (const auto& [path, rel] : moved)
            if (ref->path == path) return TableRef{"././" + rel};
    return v;
}

// The rows of a reference table written out as a plain table, in the order
// the reference table shows them, with what its table holds beside the rows:
// the subtables its keywords name inside the table directory `source_dir`
// (copied to the same place in the new table, the keywords naming the
// copies) and its table.info. Runs without the interpreter lock.
void materialise_rows(const CoreTable& view, const fs::path& dir, const std::string& source_dir) {
    TableDesc desc = view.desc();
    std::vector<std::pair<std::string, std::string>> subtables;
    for (const RecordValue& v : desc.keywords.values) inner_references(v, source_dir, subtables, 0);
    for (RecordValue& v : desc.keywords.values) v = moved_references(v, subtables, 0);
    WritableTable out = WritableTable::create(dir, std::move(desc));
    const std::uint64_t n = view.nrows();
    out.nrow = n;
    for (std::size_t c = 0; c < view.desc().columns.size(); ++c) out.putcol(c, 0, view.getcol(c, 0, n));
    out.flush();
    for (const auto& [path, rel] : subtables) {
        const std::string from = resolve_subtable(path, source_dir);
        if (is_directory(from)) copy_table_tree(from, (dir / rel).string(), false);
    }
    const fs::path info = fs::path(source_dir) / "table.info";
    // A table without table.info is copied without one: the failed look at
    // a missing file is no error.
    std::error_code ec;
    if (!fs::is_regular_file(info, ec)) return;
    fs::copy_file(info, dir / "table.info", ec);
    if (ec) throw Error(fmt::format("cannot copy {}: {}", info.string(), ec.message()));
}

// ---------------------------------------------------------------- subtables

void collect_table_refs(const TableRecord& record, std::vector<std::string>& out, int depth) {
    if (depth > max_keyword_depth) return;
    for (const RecordValue& v : record.values) {
        if (const auto* ref = v.if_<TableRef>()) {
            bool seen = false;
            for (const std::string& s : out) seen = seen || s == ref->path;
            if (!seen) out.push_back(ref->path);
        } else if (const auto* sub = v.if_<TableRecord>()) {
            collect_table_refs(*sub, out, depth + 1);
        }
    }
}

// ---------------------------------------------------------------- ASCII

// The type letter of a column, from its description: the letters casacore's
// own ASCII tables use, so that either library reads the other's files. The
// letters merge a few types (UChar with Short, the unsigned and 64-bit
// integers with Int); the values stay exact. Arrays and records have no
// letter of their own and go as texts.
std::string type_letters(const ColumnDesc& c) {
    if (!c.kind.is_scalar()) return "A";
    switch (c.data_type) {
        case DataType::Bool: return "B";
        case DataType::Char:
        case DataType::UChar:
        case DataType::Short: return "S";
        case DataType::UShort:
        case DataType::Int:
        case DataType::UInt:
        case DataType::Int64: return "I";
        case DataType::Float: return "R";
        case DataType::Double: return "D";
        case DataType::Complex: return "X";
        case DataType::DComplex: return "DX";
        default: return "A";
    }
}

// A text in double quotes, so that blanks and empty texts keep their token.
std::string ascii_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

// The token of one cell.
std::string cell_token(const RecordValue& v) {
    switch (v.kind()) {
        case RecordValue::Kind::UChar: return fmt::format("{}", v.as<std::uint8_t>());
        case RecordValue::Kind::Short: return fmt::format("{}", v.as<std::int16_t>());
        case RecordValue::Kind::UShort: return fmt::format("{}", v.as<std::uint16_t>());
        case RecordValue::Kind::Int: return fmt::format("{}", v.as<std::int32_t>());
        case RecordValue::Kind::UInt: return fmt::format("{}", v.as<std::uint32_t>());
        case RecordValue::Kind::Int64: return fmt::format("{}", v.as<std::int64_t>());
        case RecordValue::Kind::Float: return format_f32(v.as<float>());
        case RecordValue::Kind::Double: return format_f64(v.as<double>());
        case RecordValue::Kind::Complex:
            return fmt::format("({},{})", format_f32(v.as<Complex>().real()), format_f32(v.as<Complex>().imag()));
        case RecordValue::Kind::DComplex:
            return fmt::format("({},{})", format_f64(v.as<DComplex>().real()), format_f64(v.as<DComplex>().imag()));
        case RecordValue::Kind::Bool: return v.as<bool>() ? "1" : "0";
        case RecordValue::Kind::String: return ascii_quoted(v.as<std::string>());
        case RecordValue::Kind::Table: return ascii_quoted(v.as<TableRef>().path);
        default: return ascii_quoted(structural_debug(v));
    }
}

// A text that would break the file's line structure or its encoding is
// refused: a line feed inside a value would start a row of its own.
void check_token_text(std::string_view text, std::string_view file, std::string_view what) {
    if (text.find('\n') != std::string_view::npos)
        raise_value_error(fmt::format("cannot write {}: {} holds a line break", file, what));
    if (!is_valid_utf8(text)) raise_value_error(fmt::format("cannot write {}: {} is not valid UTF-8", file, what));
}

// Column names go unquoted: one that is no single token would shift the
// names after it.
void check_column_name(std::string_view name, std::string_view file) {
    check_token_text(name, file, fmt::format("the column name {}", debug_quote(name)));
    const bool blank = std::any_of(name.begin(), name.end(), [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
    });
    if (name.empty() || blank || name.front() == '"')
        raise_value_error(fmt::format("cannot write {}: the column name {} is no single token", file, debug_quote(name)));
}

void check_cell_text(const RecordValue& v, std::string_view file, std::string_view column, std::uint64_t row) {
    const std::string* text = nullptr;
    if (const auto* s = v.if_<std::string>()) text = s;
    else if (const auto* t = v.if_<TableRef>()) text = &t->path;
    if (text) check_token_text(*text, file, fmt::format("row {} of column {}", row, column));
}

std::vector<std::string> column_list(Table& h, PyObject* names) {
    std::vector<std::string> out;
    if (names == Py_None) {
        for (const ColumnDesc& c : h.desc().columns) out.push_back(c.name);
        return out;
    }
    if (PyUnicode_Check(names))
        raise_type_error("toascii() argument 'columnnames' must be a sequence of str, not str");
    Ref seq = Ref::steal(PySequence_Fast(names, ""));
    if (!seq) {
        PyErr_Clear();
        raise_type_error(fmt::format("toascii() argument 'columnnames' must be a sequence of str, not {}",
                                     Py_TYPE(names)->tp_name));
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(item))
            raise_type_error(fmt::format("toascii() argument 'columnnames' must be a sequence of str, not one holding {}",
                                         Py_TYPE(item)->tp_name));
        out.emplace_back(utf8_view(item));
    }
    return out;
}

void write_whole_file(const std::string& path, std::string_view text) {
    try {
        overwrite_file(path, text);
    } catch (const OsError& e) {
        raise_value_error(fmt::format("cannot write {}: {}", path, e.message()));
    }
}

}  // namespace

Ref copy(PyObject* self, Args& a) {
    const bool deep = a.flag("deep");
    (void)a.flag("valuecopy");
    (void)a.str("_endian");
    (void)a.flag("_memorytable");
    (void)a.flag("_copynorows");
    Table& h = handle_of(self);
    // The copy holds what the table shows, pending edits included.
    h.flush();
    const TablePtr t = h.core().stored(gil_hook);
    std::optional<PrivateTempDir> scratch;
    std::string source;
    if (t->view()) {
        // A reference table is copied as the rows it shows.
        scratch.emplace("vornakel-copy-");
        const fs::path dir = fs::path(scratch->path()) / "table";
        const std::string source_dir = t->data_table().dir().string();
        without_gil([&] { materialise_rows(*t, dir, source_dir); });
        source = dir.string();
    } else {
        // The directory itself, also for a "parent::child" name.
        source = h.dir().string();
    }
    Ref tables = Ref::check(PyImport_ImportModule("vornakel.tables"));
    Ref tablecopy = Ref::check(PyObject_GetAttrString(tables.get(), "tablecopy"));
    Ref args = Ref::check(PyTuple_Pack(2, make_str(source).get(), a.get("new_table_name")));
    Ref kwargs = Ref::check(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "deep", deep ? Py_True : Py_False) < 0) throw_python_error();
    if (!a.is_none("dminfo") && PyDict_SetItemString(kwargs.get(), "dminfo", a.get("dminfo")) < 0)
        throw_python_error();
    Ref done = Ref::check(PyObject_Call(tablecopy.get(), args.get(), kwargs.get()));
    // The new table, opened for writing as python-casacore hands it back.
    const std::string target = util::path_text(a.get("new_table_name"));
    return wrap_handle(without_gil([&] { return Table::open_or_create(target, true, LockOptions{}); }));
}

Ref getsubtables(PyObject* self) {
    Table& h = handle_of(self);
    const TableDesc desc = h.desc();
    std::string path = h.core().stored(gil_hook)->data_table().dir().string();
    path = utf8_path_or_raise(canonical_or_same(path));
    std::vector<std::string> refs;
    collect_table_refs(desc.keywords, refs, 0);
    collect_table_refs(desc.private_keywords, refs, 0);
    Ref list = Ref::check(PyList_New(0));
    for (const std::string& r : refs) {
        const std::string resolved = utf8_path_or_raise(resolve_subtable(r, path));
        if (PyList_Append(list.get(), make_str(resolved).get()) < 0) throw_python_error();
    }
    return list;
}

Ref toascii(PyObject* self, Args& a) {
    const std::string file = util::path_text(a.get("filename"));
    Table& h = handle_of(self);
    const std::vector<std::string> names = column_list(h, a.get("columnnames"));
    // Every column from one snapshot: the same rows, each its own cells.
    std::uint64_t nrow = 0;
    std::vector<std::vector<RecordValue>> columns;
    std::vector<std::string> letters;
    read_whole([&] {
        const TableSnapshot t = h.snapshot();
        nrow = t.rows();
        columns.clear();
        letters.clear();
        for (const std::string& name : names) {
            const ColumnSnapshot c = t.column(name);
            const RowRange range{0, nrow};
            columns.push_back(without_gil([&] { return read_col(h, c, range); }));
            letters.push_back(type_letters(c.desc()));
        }
    });

    std::string text;
    auto put_line = [&](const std::vector<std::string>& tokens) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i) text += ' ';
            text += tokens[i];
        }
        text += '\n';
    };
    for (const std::string& name : names) check_column_name(name, file);
    put_line(names);
    put_line(letters);
    std::vector<std::string> tokens;
    for (std::uint64_t row = 0; row < nrow; ++row) {
        tokens.clear();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (row >= columns[c].size()) continue;
            const RecordValue& v = columns[c][row];
            check_cell_text(v, file, names[c], row);
            tokens.push_back(cell_token(v));
        }
        put_line(tokens);
    }
    write_whole_file(file, text);
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
