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
#include "core/table/shared_table.hpp"
#include "python/binding/gil.hpp"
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
    // The lead byte alone gives the length: from 0xF0 four bytes, from 0xE0 three, otherwise two.
    // The mask then keeps its payload bits, five, four or three of them for lengths 2, 3 and 4.
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x3F >> (len - 1));
    // Each following byte adds six bits. For E3 80 80 the lead leaves 3, then 0xC0, then 0x3000,
    // the ideographic space. The size test stops reading at the end of the text.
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

// The tokens of a line: runs of non-blank characters, where a double-quoted
// part (backslash escaping a quote or a backslash) and a parenthesised part
// may hold blanks. Empty when the line is blank; nullopt for a quote left
// open.
std::optional<std::vector<std::string>> tokens(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t len = 1;
        // Blanks are skipped by whole code points, so a multi-byte space is never split. `len` is
        // set by the call inside the condition and is valid only after it.
        if (is_space(code_point(line, i, len))) {
            i += len;
            continue;
        }
        std::string token;
        // Quoted, parenthesised and plain parts that touch are joined into one token: ab"c d"
        // gives abc d. Only a blank outside quotes and parentheses ends it.
        while (i < line.size()) {
            if (is_space(code_point(line, i, len))) break;
            if (line[i] == '"') {
                ++i;
                bool closed = false;
                // The quotes themselves are dropped. Going byte by byte is enough here, because no
                // byte of a multi-byte UTF-8 character equals a quote or a backslash.
                while (i < line.size()) {
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        token += line[i + 1];
                        i += 2;
                    } else if (line[i] == '"') {
                        ++i;
                        closed = true;
                        break;
                    } else {
                        token += line[i++];
                    }
                }
                if (!closed) return std::nullopt;
            } else if (line[i] == '(') {
                // The parentheses are kept, since parse_complex needs to see them, and the part
                // ends at the first closing one. So (1, 2) stays one token in spite of its blank.
                const auto close = line.find(')', i);
                const std::size_t end = close == std::string_view::npos ? line.size() : close + 1;
                token.append(line.substr(i, end - i));
                i = end;
            } else {
                token.append(line.substr(i, len));
                i += len;
            }
        }
        // A token written as "" is empty but is still added, so an empty text keeps its column's
        // place in the row.
        out.push_back(std::move(token));
    }
    return out;
}

// The value kinds of the type letters, as casacore's ASCII tables use them.
enum class Letter { Bool, Short, Int, Float, Double, Complex, DComplex, String };

std::optional<Letter> letter_of(std::string_view token) {
    // DX has to be tested before the switch, where its first letter alone would make it a Double.
    // The caller must not pass an empty token, because the switch reads token[0].
    if (token.substr(0, 2) == "DX") return Letter::DComplex;
    switch (token[0]) {
        case 'B': return Letter::Bool;
        case 'S': return Letter::Short;
        case 'I': return Letter::Int;
        case 'R': return Letter::Float;
        case 'D': return Letter::Double;
        case 'X': return Letter::Complex;
        case 'A': return Letter::String;
        default: return std::nullopt;
    }
}

// A signed decimal integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> parse_integer(std::string_view token) {
    std::string_view digits = token;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // An empty token or a lone sign ends here, so token[0] can be read below.
    if (digits.empty()) return std::nullopt;
    // Only one sign was removed, so a second one is caught as a non-digit. Without this loop +-5
    // would lose its plus and be read as -5.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // parse_i64 takes no '+'.
    return parse_i64(token[0] == '+' ? token.substr(1) : token);
}

std::optional<bool> parse_bool(std::string_view token) {
    std::string t(token);
    // Folds ASCII capitals in a copy, so T, True and YES are accepted like their lower-case forms.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "1" || t == "t" || t == "true" || t == "y" || t == "yes") return true;
    if (t == "0" || t == "f" || t == "false" || t == "n" || t == "no") return false;
    return std::nullopt;
}

// "(re,im)", or a real number alone.
std::optional<std::pair<double, double>> parse_complex(std::string_view token) {
    if (token.size() >= 2 && token.front() == '(' && token.back() == ')') {
        const std::string_view inner = token.substr(1, token.size() - 2);
        const auto comma = inner.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        // Blanks inside the parentheses survive tokenising and have to go before the numbers are
        // parsed: (1.5, -2) gives the parts 1.5 and " -2", and the second is trimmed to -2.
        auto trim = [](std::string_view v) {
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            return v;
        };
        const auto re = parse_f64(trim(inner.substr(0, comma)));
        const auto im = parse_f64(trim(inner.substr(comma + 1)));
        if (!re || !im) return std::nullopt;
        return std::pair{*re, *im};
    }
    // A bare number becomes the real part with a zero imaginary part, so 4.5 is read as (4.5, 0).
    if (const auto re = parse_f64(token)) return std::pair{*re, 0.0};
    return std::nullopt;
}

struct ColumnSpec {
    std::string name;
    Letter letter;
    std::size_t offset;  // the token of this column in a data row
    std::string type_token;
};

// `wide` matters only for Int. It must be the same value that cell_of gets for the column, or the
// cells would not match the described type.
const char* value_type_of(Letter letter, bool wide) {
    switch (letter) {
        case Letter::Bool: return "bool";
        case Letter::Short: return "short";
        case Letter::Int: return wide ? "int64" : "int";
        case Letter::Float: return "float";
        case Letter::Double: return "double";
        case Letter::Complex: return "complex";
        case Letter::DComplex: return "dcomplex";
        case Letter::String: return "string";
    }
    return "string";
}

// Used for error messages only. Int is called "integer" because the column may turn out 32 or 64
// bits wide.
const char* letter_name(Letter letter) {
    switch (letter) {
        case Letter::Bool: return "Bool";
        case Letter::Short: return "Short";
        case Letter::Int: return "integer";
        case Letter::Float: return "Float";
        case Letter::Double: return "Double";
        case Letter::Complex: return "Complex";
        case Letter::DComplex: return "DComplex";
        case Letter::String: return "String";
    }
    return "";
}

// A token that is no value of its column's type is refused: a zero in its
// place would be a value nobody wrote.
[[noreturn]] void refuse_token(const ColumnSpec& c, std::size_t line, std::string_view token) {
    util::raise_text(PyExc_ValueError, fmt::format("ascii table line {}, column {} ({}): {} is not a {} value", line,
                                                   c.name, c.type_token, debug_quote(token), letter_name(c.letter)));
}

// Each case returns a value of exactly the C++ type that its column holds. A token that does not
// parse or does not fit leaves the switch and is refused at the end, so no default is ever stored.
RecordValue cell_of(const ColumnSpec& c, std::size_t line, std::string_view token, bool wide) {
    switch (c.letter) {
        case Letter::Bool:
            if (const auto v = parse_bool(token)) return *v;
            break;
        case Letter::Short:
            // The range is tested before the cast, so 40000 in a Short column is refused instead
            // of wrapping to a negative number.
            if (const auto v = parse_integer(token); v && *v >= std::numeric_limits<std::int16_t>::min() &&
                                                     *v <= std::numeric_limits<std::int16_t>::max())
                return static_cast<std::int16_t>(*v);
            break;
        case Letter::Int:
            if (const auto v = parse_integer(token)) {
                // The narrowing below loses nothing, because `wide` is false only after
                // needs_int64 has found every value of the column within 32 bits.
                if (wide) return *v;
                return static_cast<std::int32_t>(*v);
            }
            break;
        case Letter::Float:
            if (const auto v = parse_f64(token)) return static_cast<float>(*v);
            break;
        case Letter::Double:
            if (const auto v = parse_f64(token)) return *v;
            break;
        case Letter::Complex:
            if (const auto v = parse_complex(token))
                return Complex(static_cast<float>(v->first), static_cast<float>(v->second));
            break;
        case Letter::DComplex:
            if (const auto v = parse_complex(token)) return DComplex(v->first, v->second);
            break;
        // Any token is a valid text, including an empty one, so a String column never refuses.
        case Letter::String: return std::string(token);
    }
    refuse_token(c, line, token);
}

// An integer column whose values do not all fit 32 bits holds them in 64.
bool needs_int64(const ColumnSpec& c, const std::vector<std::pair<std::size_t, std::vector<std::string>>>& lines) {
    if (c.letter != Letter::Int) return false;
    // Data starts at index 2, after the names and the types. Indexing by offset relies on the
    // caller having checked that each row has enough tokens.
    for (std::size_t r = 2; r < lines.size(); ++r) {
        const auto v = parse_integer(lines[r].second[c.offset]);
        if (!v) refuse_token(c, lines[r].first, lines[r].second[c.offset]);
        // One value outside the range decides for the whole column: 2147483648 in any row makes
        // every cell 64-bit. The scan stops there, and bad tokens in later rows are left for
        // cell_of to refuse.
        if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
            return true;
    }
    return false;
}

TableRecord column_desc_record(Letter letter, bool wide) {
    TableRecord d;
    // The explicit std::string and std::int32_t choose the kind of each record value, instead of
    // leaving it to an implicit conversion.
    d.set("valueType", std::string(value_type_of(letter, wide)));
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
    "(B bool, S short, I int, R float, D double, X complex, DX dcomplex, A string) and one line of\n"
    "values per row; texts may be double-quoted, complex values are written (re,im).\n"
    "Returns the new table, writable."};
// Works in two stages. The whole file is read, split and converted to typed cells first, and only
// then is anything at `path` touched, so a malformed file leaves a table already standing there as
// it was.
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
    // This must come before the splitting, since code_point assumes valid UTF-8 and does not check
    // the bytes itself.
    if (!is_valid_utf8(*content))
        util::raise_text(PyExc_ValueError, fmt::format("cannot read {}: the file is not valid UTF-8 text", file));

    // The non-blank lines with their line numbers.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> lines;
    const std::string_view text = *content;
    // The loop ends after the piece that has no newline behind it, so a last line without one is
    // still read. If the file ends in a newline, that piece is empty and is dropped like any blank
    // line.
    for (std::size_t pos = 0, number = 1;; ++number) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = tokens(line);
        if (!t)
            util::raise_text(PyExc_ValueError, fmt::format("ascii table line {} opens a quote it does not close", number));
        if (!t->empty()) lines.emplace_back(number, std::move(*t));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (lines.empty()) raise_value_error("empty ascii table");
    if (lines.size() < 2) raise_value_error("missing type line");
    const auto& names = lines[0].second;
    const auto& types = lines[1].second;
    if (names.size() != types.size()) raise_value_error("header/type column count mismatch");

    std::vector<ColumnSpec> specs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A type written as "" reaches this point as an empty token, which letter_of could not
        // take.
        const auto letter = types[i].empty() ? std::nullopt : letter_of(types[i]);
        if (!letter) util::raise_text(PyExc_ValueError, fmt::format("unknown ascii type {}", types[i]));
        specs.push_back({names[i], *letter, i, types[i]});
    }
    const std::size_t width = specs.size();
    // Checked for all rows before any cell is read, because needs_int64 and cell_of index by
    // offset without a test. Tokens beyond the last column are not read.
    for (std::size_t r = 2; r < lines.size(); ++r)
        if (lines[r].second.size() < width)
            util::raise_text(PyExc_ValueError,
                             fmt::format("ascii table line {} holds {} values, but the columns take {}",
                                         lines[r].first, lines[r].second.size(), width));

    // A name given twice keeps its first place and takes its last type and values.
    std::vector<const ColumnSpec*> columns;
    // The pointers refer to elements of `specs`, which must not grow from here on. Names A B A
    // with types I R D give A as a Double read from the third token, followed by B.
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
    // The description and the cells are filled in the same pass and order, because the cell lists
    // carry no names of their own.
    for (const ColumnSpec* c : columns) {
        const bool wide = needs_int64(*c, lines);
        desc_record.set(c->name, column_desc_record(c->letter, wide));
        std::vector<RecordValue> cells;
        // The subtraction cannot wrap, since files with fewer than two non-blank lines were
        // refused above. With exactly two, the table is created with no rows.
        cells.reserve(lines.size() - 2);
        for (std::size_t r = 2; r < lines.size(); ++r)
            cells.push_back(cell_of(*c, lines[r].first, lines[r].second[c->offset], wide));
        values.push_back(std::move(cells));
    }
    const TableDesc desc = TableDesc::from_desc_record(desc_record);

    // Carries an error message out of the section that runs without the interpreter lock. Python
    // errors may be raised only with the lock held, so the lambda must not touch Python objects or
    // let an exception through.
    std::optional<std::string> failure;
    without_gil([&] {
        try {
            // Edits a handle of this process holds for a table standing there
            // go first, and the handle reads the new table after: written later,
            // they would go over it with the old description.
            SharedTable::flush_edits_at(path);
            table::create_table_over(path, lines.size() - 2,
                                     [&] { table::create_table(path, desc, values); });
            // If this process already holds a handle for the path, it is made to read the new
            // table. One that cannot be refreshed is forgotten, so later lookups do not find it
            // with the old description.
            if (SharedTablePtr held = SharedTable::find(path); held && !held->refresh(LockOptions{}))
                SharedTable::forget(path, held.get());
        } catch (const Error& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Problems with the text were raised as ValueError above; a failure while creating the table
    // becomes a RuntimeError.
    if (failure) util::raise_text(PyExc_RuntimeError, *failure);

    Ref path_arg = Ref::check(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    // PyTuple_Pack takes its own reference to the path, so both Refs can release theirs on return.
    Ref args = Ref::check(PyTuple_Pack(1, path_arg.get()));
    // The result is opened through the usual table factory with the path alone, so all other
    // options take the factory's defaults.
    return util::call_table_factory(module, args.get(), nullptr);
}

}  // namespace

void add_ascii_import(PyObject* module) { add_function<tablefromascii_def, tablefromascii>(module); }

}  // namespace vornakel::py
