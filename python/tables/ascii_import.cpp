// tablefromascii: a new table from a whitespace-separated text file holding a
// line of column names, a line of type letters and one line per row, the
// form the table class's toascii writes.

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/create.hpp"
#include "python/binding/module.hpp"
#include "python/tables/utilities.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py {

namespace {

// The code point at text[i] (valid UTF-8) and its length.
char32_t code_point(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        std::size_t len = 1;
        const bool space = is_space(code_point(line, i, len));
        if (space && start != std::string_view::npos) {
            out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// A 64-bit float token; anything that does not parse is 0.0.
double parse_double(std::string_view token) { return parse_f64(token).value_or(0.0); }

// A signed 32-bit decimal token; anything that does not parse or fit is 0.
std::int32_t parse_int(std::string_view token) {
    std::string_view digits = token;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    // parse_i64 takes no '+'.
    const auto v = parse_i64(token[0] == '+' ? token.substr(1) : token);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(*v);
}

struct ColumnSpec {
    std::string name;
    char letter;
    std::size_t offset;  // the token of this column in a data row
};

const char* value_type_of(char letter) {
    switch (letter) {
        case 'D': return "double";
        case 'R': return "float";
        case 'I': return "int";
        case 'X': return "dcomplex";
        default: return "string";
    }
}

RecordValue cell_of(char letter, const std::vector<std::string_view>& row, std::size_t offset) {
    switch (letter) {
        case 'D': return parse_double(row[offset]);
        case 'R': return static_cast<float>(parse_double(row[offset]));
        case 'I': return parse_int(row[offset]);
        case 'X': return DComplex(parse_double(row[offset]), parse_double(row[offset + 1]));
        default: return std::string(row[offset]);
    }
}

TableRecord column_desc_record(char letter) {
    TableRecord d;
    d.set("valueType", std::string(value_type_of(letter)));
    d.set("dataManagerType", std::string("StandardStMan"));
    d.set("dataManagerGroup", std::string("StandardStMan"));
    d.set("option", std::int32_t{0});
    d.set("maxlen", std::int32_t{0});
    d.set("comment", std::string());
    d.set("keywords", TableRecord{});
    return d;
}

inline constexpr FunctionDef tablefromascii_def{
    "tablefromascii", "path, ascii_file, ack=True",
    "Create a table at path from a text file: a line of column names, a line of type letters\n"
    "(D double, R float, I int, X dcomplex in two values, S string) and one line of values per row.\n"
    "Returns the new table, writable."};
Ref tablefromascii(PyObject* module, Args& a) {
    a.flag("ack");
    const std::string path = util::path_text(a.get("path"));
    const std::string file = util::path_text(a.get("ascii_file"));

    std::optional<std::string> content;
    try {
        const std::vector<std::uint8_t> bytes = read_whole_file(file);
        content.emplace(bytes.begin(), bytes.end());
    } catch (const OsError& e) {
        util::raise_text(PyExc_ValueError, fmt::format("cannot read {}: {}", file, e.message()));
    }
    if (!is_valid_utf8(*content))
        util::raise_text(PyExc_ValueError, fmt::format("cannot read {}: the file is not valid UTF-8 text", file));

    // The non-blank lines with their line numbers.
    std::vector<std::pair<std::size_t, std::vector<std::string_view>>> lines;
    const std::string_view text = *content;
    for (std::size_t pos = 0, number = 1;; ++number) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = tokens(line);
        if (!t.empty()) lines.emplace_back(number, std::move(t));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (lines.empty()) raise_value_error("empty ascii table");
    if (lines.size() < 2) raise_value_error("missing type line");
    const auto& names = lines[0].second;
    const auto& types = lines[1].second;
    if (names.size() != types.size()) raise_value_error("header/type column count mismatch");

    std::vector<ColumnSpec> specs;
    std::size_t width = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char letter = types[i][0];
        if (letter != 'D' && letter != 'I' && letter != 'R' && letter != 'S' && letter != 'X')
            util::raise_text(PyExc_ValueError, fmt::format("unknown ascii type {}", types[i]));
        specs.push_back({std::string(names[i]), letter, width});
        width += letter == 'X' ? 2 : 1;
    }
    for (std::size_t r = 2; r < lines.size(); ++r)
        if (lines[r].second.size() < width)
            util::raise_text(PyExc_ValueError,
                             fmt::format("ascii table line {} holds {} values, but the columns take {}",
                                         lines[r].first, lines[r].second.size(), width));

    // A name given twice keeps its first place and takes its last type and values.
    std::vector<const ColumnSpec*> columns;
    for (const ColumnSpec& s : specs) {
        bool replaced = false;
        for (auto& c : columns)
            if (c->name == s.name) {
                c = &s;
                replaced = true;
            }
        if (!replaced) columns.push_back(&s);
    }
    TableRecord desc_record;
    std::vector<std::vector<RecordValue>> values;
    for (const ColumnSpec* c : columns) {
        desc_record.set(c->name, column_desc_record(c->letter));
        std::vector<RecordValue> cells;
        cells.reserve(lines.size() - 2);
        for (std::size_t r = 2; r < lines.size(); ++r) cells.push_back(cell_of(c->letter, lines[r].second, c->offset));
        values.push_back(std::move(cells));
    }
    const TableDesc desc = TableDesc::from_desc_record(desc_record);

    std::optional<std::string> failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        table::create_table(path, desc, values);
    } catch (const Error& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Py_END_ALLOW_THREADS
    if (failure) util::raise_text(PyExc_RuntimeError, *failure);

    Ref path_arg = Ref::check(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    Ref args = Ref::check(PyTuple_Pack(1, path_arg.get()));
    return util::call_table_factory(module, args.get(), nullptr);
}

}  // namespace

void add_ascii_import(PyObject* module) { add_function<tablefromascii_def, tablefromascii>(module); }

}  // namespace vornakel::py
