/*
 * Writes table records as JSON text, reads such text back into records, resolves the subtable
 * paths that references carry, and renders single values for debug output. Writing is a recursion
 * between records and values that appends to one string, with the table directory handed down
 * unchanged. Reading is a recursive descent over one text: parse_value picks a routine by the next
 * byte, and all of them advance the same position and share one depth count. The first error
 * throws, so no partial record comes out. A round trip does not keep every type: a complex number
 * returns as an array of two numbers, and an array value as a record with the fields shape and
 * array.
 */
#include "core/storage/json.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/record.hpp"

namespace vornakel {

// ---------------------------------------------------------------- writer

namespace {

// Declared ahead because records and values call each other: a field can hold a record, whose
// fields are values again.
void append_value(std::string& out, const RecordValue& v, std::optional<std::string_view> dir);

void append_record(std::string& out, const TableRecord& r, std::optional<std::string_view> dir) {
    out.push_back('{');
    // Only fields that have both a description and a value are written, so a record whose two
    // lists differ in length is cut to the shorter one instead of being read past its end.
    const std::size_t n = std::min(r.desc.fields.size(), r.values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += json_string(r.desc.fields[i].name);
        out.push_back(':');
        append_value(out, r.values[i], dir);
    }
    out.push_back('}');
}

// Writes one scalar, for a field of its own as well as for an element of an array. Complex numbers
// become a two-element list, real part first, and whatever matches no earlier branch is written as
// a quoted string.
template <class T>
void append_element(std::string& out, const T& x) {
    // This test has to precede the integral one: bool is an integral type too and would be caught
    // there.
    if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::uint8_t>) out += fmt::format("{}", static_cast<unsigned>(x));
    else if constexpr (std::is_integral_v<T>) out += fmt::format("{}", x);
    else if constexpr (std::is_floating_point_v<T>) out += format_f64(static_cast<double>(x));
    else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>)
        out += fmt::format("[{}, {}]", format_f64(static_cast<double>(x.real())),
                           format_f64(static_cast<double>(x.imag())));
    else out += json_string(x);
}

// Handles the kinds that need structure or a path (records, table references, arrays) and leaves
// every other kind to append_element.
void append_value(std::string& out, const RecordValue& v, std::optional<std::string_view> dir) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TableRecord>) {
                append_record(out, x, dir);
            } else if constexpr (std::is_same_v<T, TableRef>) {
                // With a directory the reference is resolved against it and marked with the prefix
                // "Table: "; without one the stored path goes out as a plain string.
                if (dir) out += json_string("Table: " + resolve_subtable(x.path, *dir));
                else out += json_string(x.path);
            } else if constexpr (std::is_same_v<T, ArrayValue>) {
                // The elements are written as one flat list in storage order, with the shape
                // beside it rather than as nested lists. A value of shape 2 by 3 gives
                // "shape":[2,3] and six elements under "array".
                out += "{\"shape\":[";
                for (std::size_t i = 0; i < x.shape.size(); ++i) {
                    if (i) out.push_back(',');
                    out += fmt::format("{}", x.shape[i]);
                }
                out += "],\"array\":[";
                std::visit(
                    [&](const auto& vec) {
                        bool first = true;
                        for (const auto& e : vec) {
                            if (!first) out.push_back(',');
                            first = false;
                            using E = typename std::decay_t<decltype(vec)>::value_type;
                            // The cast matters for std::vector<bool>, whose iterator yields a
                            // proxy object and not a bool; naming E gives append_element the real
                            // element type.
                            append_element<E>(out, static_cast<E>(e));
                        }
                    },
                    x.data);
                out += "]}";
            } else {
                append_element(out, x);
            }
        },
        v.v);
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// Passing no directory leaves table references as stored, which debug_value relies on.
std::string to_json_string_ctx(const RecordValue& value, std::optional<std::string_view> table_dir) {
    std::string out;
    append_value(out, value, table_dir);
    return out;
}

std::string to_json_string_ctx(const TableRecord& record, std::optional<std::string_view> table_dir) {
    std::string out;
    append_record(out, record, table_dir);
    return out;
}

// ---------------------------------------------------------------- paths

namespace {

// The parts are views into the string that was split, so that string must outlive this object.
struct PathParts {
    bool absolute = false;
    // Without the root; "." only as the first part of a relative path.
    std::vector<std::string_view> parts;
};

// Empty parts vanish, so doubled and trailing slashes do not count: "/a//b/" is absolute with the
// parts a and b. A part ".." is kept, because only lexical_normalize folds those.
PathParts split_path(std::string_view p) {
    PathParts out;
    out.absolute = !p.empty() && p[0] == '/';
    std::size_t i = 0;
    bool first = true;
    // The bound includes the size itself so that the last part is handled as well; i then becomes
    // size + 1 and ends the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view part = p.substr(i, j - i);
        if (!part.empty() && (part != "." || (first && !out.absolute && i == 0))) out.parts.push_back(part);
        first = false;
        i = j + 1;
    }
    return out;
}

// An absolute second path replaces the base, and an empty base adds no slash, which would turn a
// relative path into an absolute one.
std::string join_path(std::string_view base, std::string_view rel) {
    if (!rel.empty() && rel[0] == '/') return std::string(rel);
    if (base.empty()) return std::string(rel);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out += rel;
    return out;
}

// `dir` without its last part; "." when it has none (the root, the empty path).
std::string parent_path(std::string_view dir) {
    // A single relative part such as "tab" leaves the empty string, which join_path takes as no
    // base at all, while "/tab" leaves "/".
    const PathParts pp = split_path(dir);
    if (pp.parts.empty()) return ".";
    std::string out = pp.absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < pp.parts.size(); ++i) {
        if (i) out.push_back('/');
        out += pp.parts[i];
    }
    return out;
}

// Tells a real name from the parts "." and "..", which say nothing about what the directory is
// called.
bool is_plain(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

// Works on the text alone and never asks the file system, so symbolic links are not followed and
// the path need not exist. "/a/./b/../c" becomes "/a/c", and "/../a" becomes "/a" because nothing
// lies above the root.
std::string lexical_normalize(std::string_view path) {
    bool root = false;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') root = true;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = root ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out += parts[k];
    }
    return out;
}

// Turns a stored reference into a path by counting its leading "./" prefixes. For the table
// "/data/t", "./S" means a neighbour of the table, "/data/S", while "././S" and a bare "S" both
// lie inside it, "/data/t/S". The results are normalized but not checked for existence.
std::string resolve_subtable(std::string_view name, std::string_view table_dir) {
    std::size_t k = 0;
    std::string_view rest = name;
    while (rest.starts_with("./")) {
        rest.remove_prefix(2);
        ++k;
    }
    // A slash left over after the prefixes, as in ".//x", makes the remainder an absolute path, so
    // this comes before the two relative cases.
    if (k >= 1 && rest.starts_with('/')) return lexical_normalize(rest);
    if (k == 1) return lexical_normalize(join_path(parent_path(table_dir), rest));
    if (k >= 2) return lexical_normalize(join_path(table_dir, rest));
    if (name.starts_with('/')) return lexical_normalize(name);
    const PathParts dir = split_path(table_dir);
    // The name comparison makes sense only when the table path ends in a real name; for an empty
    // path or one ending in "." or ".." it is skipped. With "/data/t", the reference "t/S" gives
    // "/data/t/S" and not "/data/t/t/S".
    if (!dir.parts.empty() && is_plain(dir.parts.back())) {
        const std::string_view first = name.substr(0, name.find('/'));
        // A reference written relative to the directory that holds the table.
        if (first == dir.parts.back()) return lexical_normalize(join_path(parent_path(table_dir), name));
    }
    return lexical_normalize(join_path(table_dir, name));
}

// ---------------------------------------------------------------- parser

namespace {

// Accepts vertical tab and form feed as well, which is wider than the four blanks of standard
// JSON.
bool is_json_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Takes the whole UTF-8 character at i for an error message, or a rendering of the single byte
// when no valid character starts there, so a message never holds half a character.
std::string found_text(std::string_view s, std::size_t i) {
    const std::size_t n = utf8_char_length(s, i);
    return n ? std::string(s.substr(i, n)) : lossy_utf8(s.substr(i, 1));
}

// Renders the byte at i as a decimal number, "Some(120)" for an x, or "None" at the end of the
// text.
std::string some_byte(std::string_view s, std::size_t i) {
    if (i >= s.size()) return "None";
    return fmt::format("Some({})", static_cast<unsigned>(static_cast<unsigned char>(s[i])));
}

// The granularity at which array elements must agree. Int and Int64 share a class, so a list may
// mix small and large integers; records and arrays fall under Other.
enum class ElementClass { Bool, Integer, Floating, String, Other };

ElementClass element_class(const RecordValue& v) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return ElementClass::Bool;
        case RecordValue::Kind::Int:
        case RecordValue::Kind::Int64: return ElementClass::Integer;
        case RecordValue::Kind::Float:
        case RecordValue::Kind::Double: return ElementClass::Floating;
        case RecordValue::Kind::String: return ElementClass::String;
        default: return ElementClass::Other;
    }
}

}  // namespace

// Always throws; the parsing code counts on that and has no fallback after a call.
void JsonParser::fail(std::string message) const { throw RecordError::message(std::move(message)); }

void JsonParser::skip_whitespace() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
}

// Skips no blanks itself: callers do that first wherever blanks are allowed.
void JsonParser::expect(char c) {
    if (at_end()) fail(fmt::format("JSON: expected `{}`, found end", c));
    if (text_[pos_] != c) fail(fmt::format("JSON: expected `{}`, found `{}`", c, found_text(text_, pos_)));
    ++pos_;
}

// Objects and arrays count against the same limit, which bounds the recursion on deeply nested
// input. Each normal exit lowers the count again; after an error it no longer matters, since the
// parse is over.
void JsonParser::enter() {
    if (++depth_ > max_record_depth) fail(fmt::format("JSON: nesting deeper than {} levels", max_record_depth));
}

// The description and the values grow together, so index i means the same field in both. Keys are
// appended in the order read without looking for an earlier one, so a repeated key yields two
// fields.
TableRecord JsonParser::parse_object() {
    expect('{');
    enter();
    TableRecord rec;
    skip_whitespace();
    if (!at_end() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return rec;
    }
    for (;;) {
        std::string key = parse_string();
        skip_whitespace();
        expect(':');
        skip_whitespace();
        Parsed v = parse_value();
        RecordDescField f;
        f.name = std::move(key);
        f.data_type = v.data_type;
        // Only an object value brings a description of its own, which becomes the nested
        // description of this field.
        if (v.sub_desc) f.sub_desc = std::move(*v.sub_desc);
        rec.desc.fields.push_back(std::move(f));
        rec.values.push_back(std::move(v.value));
        skip_whitespace();
        // The next round begins by expecting a quote, so a comma right before the closing brace is
        // refused here, although parse_array allows one before its bracket.
        if (!at_end() && text_[pos_] == ',') {
            ++pos_;
            skip_whitespace();
            continue;
        }
        if (!at_end() && text_[pos_] == '}') {
            ++pos_;
            break;
        }
        fail(fmt::format("JSON: expected `,` or `}}` in object, found {}", some_byte(text_, pos_)));
    }
    --depth_;
    return rec;
}

// Starts on the opening quote and leaves the position just past the closing one. The result holds
// decoded characters as UTF-8, since raw bytes are checked and escapes are encoded.
std::string JsonParser::parse_string() {
    expect('"');
    std::string out;
    for (;;) {
        if (at_end()) fail("JSON: unterminated string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '\n' || c == '\r') fail("JSON: newline in string");
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c == '\\') {
            ++pos_;
            if (at_end()) fail("JSON: bad escape");
            const char e = text_[pos_];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '/': out.push_back('/'); break;
                case '\\': out.push_back('\\'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // The position is on the u, so the count of bytes after it leaves that one
                    // out; the subtraction cannot wrap because the end was tested above.
                    if (text_.size() - pos_ - 1 < 4) fail("JSON: bad \\u escape");
                    std::string_view four = text_.substr(pos_ + 1, 4);
                    if (!is_valid_utf8(four)) fail("JSON: bad \\u");
                    std::string_view digits = four;
                    if (digits.starts_with('+')) digits.remove_prefix(1);
                    std::uint32_t code = 0;
                    for (char d : digits) {
                        int x;
                        if (d >= '0' && d <= '9') x = d - '0';
                        else if (d >= 'a' && d <= 'f') x = d - 'a' + 10;
                        else if (d >= 'A' && d <= 'F') x = d - 'A' + 10;
                        else fail("JSON: bad \\u hex");
                        // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 14
                        // and then 14 * 16 + 9 = 233, which is U+00E9.
                        code = code * 16 + static_cast<std::uint32_t>(x);
                    }
                    // Surrogates are not paired up; a lone half adds nothing.
                    if (code < 0xD800 || code > 0xDFFF) append_utf8(out, static_cast<char32_t>(code));
                    // Moves to the last of the four characters; the step shared by all escapes
                    // below then passes it.
                    pos_ += 4;
                    break;
                }
                default: fail("JSON: unknown escape");
            }
            ++pos_;
            continue;
        }
        if (c < 0x20 || c == 0x7F) fail("JSON: unescaped control char in string");
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        const std::size_t n = utf8_char_length(text_, pos_);
        if (n == 0) fail("JSON: invalid UTF-8 in string");
        // U+0080 to U+009F are control characters too.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text_[pos_ + 1]) <= 0x9F)
            fail("JSON: unescaped control char in string");
        out.append(text_.substr(pos_, n));
        pos_ += n;
    }
}

// Returns the value with its data type, and for an object also its description. One byte is enough
// to choose the branch.
JsonParser::Parsed JsonParser::parse_value() {
    skip_whitespace();
    if (at_end()) fail("JSON: unexpected value start None");
    const char c = text_[pos_];
    Parsed p;
    switch (c) {
        case '"':
            p.value = parse_string();
            p.data_type = DataType::String;
            return p;
        case '{': {
            TableRecord rec = parse_object();
            // Copied before the record is moved into the value on the next line, which would leave
            // nothing to copy.
            p.sub_desc = rec.desc;
            p.value = std::move(rec);
            p.data_type = DataType::Record;
            return p;
        }
        case '[':
            // The bracket is consumed here because parse_array starts behind it, unlike
            // parse_object and parse_string, which expect their own opening character.
            ++pos_;
            return parse_array();
        case 't':
        case 'f':
        case 'n': {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // substr stops at the end of the text, so a cut-off word such as "tru" merely compares
            // unequal. Whatever follows the word is left to the caller, which wants a comma or a
            // closing character.
            if (text_.substr(pos_, word.size()) != word) fail(fmt::format("JSON: expected `{}`", word));
            pos_ += word.size();
            if (c == 'n') {
                // There is no null among the values, so it is stored as an empty string and cannot
                // be told from "" afterwards.
                p.value = std::string();
                p.data_type = DataType::String;
            } else {
                p.value = c == 't';
                p.data_type = DataType::Bool;
            }
            return p;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
            fail(fmt::format("JSON: unexpected value start {}", some_byte(text_, pos_)));
    }
}

// Collects the longest run of digits, signs, points and exponent letters without regard to their
// order, and leaves it to the conversion to accept or refuse the whole run.
JsonParser::Parsed JsonParser::parse_number() {
    const std::size_t start = pos_;
    bool floating = false;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '.' || c == 'e' || c == 'E') floating = true;
        else if (!(c >= '0' && c <= '9') && c != '+' && c != '-') break;
        ++pos_;
    }
    const std::string_view run = text_.substr(start, pos_ - start);
    Parsed p;
    if (!floating) {
        const auto i = parse_i64(run);
        if (!i) fail("JSON: bad int");
        // The smallest fitting type is chosen: 2147483647 stays an Int, 2147483648 becomes an
        // Int64. A point or an exponent makes the number a Double even when it is whole, as in
        // 1e3.
        if (std::in_range<std::int32_t>(*i)) {
            p.value = static_cast<std::int32_t>(*i);
            p.data_type = DataType::Int;
        } else {
            p.value = *i;
            p.data_type = DataType::Int64;
        }
        return p;
    }
    const auto d = parse_f64(run);
    if (!d) fail("JSON: bad float");
    p.value = *d;
    p.data_type = DataType::Double;
    return p;
}

// Builds a one-dimensional typed array in two passes: the elements are first gathered as values
// while their class is checked, then moved into a vector of the final element type.
JsonParser::Parsed JsonParser::parse_array() {
    enter();
    std::vector<RecordValue> elems;
    // Stays in force when the list is empty, so [] becomes a string array of length 0.
    ElementClass cls = ElementClass::String;
    bool first = true;
    skip_whitespace();
    if (!at_end() && text_[pos_] == ']') {
        ++pos_;
    } else {
        for (;;) {
            Parsed e = parse_value();
            const ElementClass c = element_class(e.value);
            // The first element fixes the class and a later one of another class is an error, so
            // [1, 2.5] is refused instead of being widened.
            if (first) cls = c;
            else if (c != cls) fail("JSON: mixed-type array in keyword");
            first = false;
            // Nested objects and arrays leave no elements; keep nothing of them.
            if (c != ElementClass::Other) elems.push_back(std::move(e.value));
            skip_whitespace();
            // A comma directly before the closing bracket is allowed, so [1,2,] has two elements.
            // A lone comma is not, because parse_value finds no value there.
            if (!at_end() && text_[pos_] == ',') {
                ++pos_;
                skip_whitespace();
                if (!at_end() && text_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                continue;
            }
            if (!at_end() && text_[pos_] == ']') {
                ++pos_;
                break;
            }
            fail(fmt::format("JSON: expected `,` or `]` in array, found {}", some_byte(text_, pos_)));
        }
    }
    --depth_;

    ArrayValue a;
    switch (cls) {
        case ElementClass::Bool: {
            std::vector<bool> v;
            v.reserve(elems.size());
            for (const auto& e : elems) v.push_back(e.as<bool>());
            a.data = std::move(v);
            break;
        }
        case ElementClass::Integer: {
            // One wide integer widens all of them: [1, 3000000000] is stored as two 64-bit
            // elements, while [1, 2] stays 32-bit.
            bool narrow = true;
            for (const auto& e : elems)
                if (e.is<std::int64_t>()) narrow = false;
            if (narrow) {
                std::vector<std::int32_t> v;
                v.reserve(elems.size());
                for (const auto& e : elems) v.push_back(e.as<std::int32_t>());
                a.data = std::move(v);
            } else {
                std::vector<std::int64_t> v;
                v.reserve(elems.size());
                for (const auto& e : elems) v.push_back(e.is<std::int64_t>() ? e.as<std::int64_t>() : e.as<std::int32_t>());
                a.data = std::move(v);
            }
            break;
        }
        case ElementClass::Floating: {
            std::vector<double> v;
            v.reserve(elems.size());
            // parse_number produces Double for each floating literal, so reading the elements as
            // double fits although the class covers Float too.
            for (const auto& e : elems) v.push_back(e.as<double>());
            a.data = std::move(v);
            break;
        }
        case ElementClass::String: {
            std::vector<std::string> v;
            v.reserve(elems.size());
            for (auto& e : elems) v.push_back(std::move(e.as<std::string>()));
            a.data = std::move(v);
            break;
        }
        // A list of objects or lists was still parsed and checked, but ends as a string array of
        // length 0.
        case ElementClass::Other: a.data = std::vector<std::string>(); break;
    }
    // Taken from the finished data rather than from the text, so shape and element count agree
    // even where nested elements were dropped.
    a.shape = {static_cast<std::uint32_t>(array_data_size(a.data))};
    Parsed p;
    // Asked for before the array is moved into the result.
    p.data_type = a.data_type();
    p.value = std::move(a);
    return p;
}

// Accepts exactly one object with blanks around it; any other top-level value fails at the opening
// brace, and anything left after the object is an error.
TableRecord parse_json_record(std::string_view text) {
    JsonParser p(text);
    p.skip_whitespace();
    TableRecord rec = p.parse_object();
    p.skip_whitespace();
    if (!p.at_end()) throw RecordError::message("trailing JSON after object");
    return rec;
}

// ---------------------------------------------------------------- debug

std::string debug_value(const RecordValue& v) {
    // Indexed by the position of the active alternative in the variant, so this list must keep the
    // variant's order and grow with it.
    static constexpr std::string_view names[] = {"Bool",  "UChar",  "Short",   "UShort",   "Int",
                                                 "UInt",  "Int64",  "Float",   "Double",   "Complex",
                                                 "DComplex", "String", "Record", "Table", "Array"};
    const std::string_view name = names[v.v.index()];
    std::string inner;
    // Floating and complex numbers, strings and table paths get debug formatting; the remaining
    // kinds reuse the JSON text, so the integer 5 of kind Int shows as Int(5).
    switch (v.kind()) {
        case RecordValue::Kind::Float: inner = format_f32_debug(v.as<float>()); break;
        case RecordValue::Kind::Double: inner = format_f64_debug(v.as<double>()); break;
        case RecordValue::Kind::Complex:
            inner = fmt::format("{}, {}", format_f32_debug(v.as<Complex>().real()), format_f32_debug(v.as<Complex>().imag()));
            break;
        case RecordValue::Kind::DComplex:
            inner = fmt::format("{}, {}", format_f64_debug(v.as<DComplex>().real()), format_f64_debug(v.as<DComplex>().imag()));
            break;
        case RecordValue::Kind::String: inner = debug_quote(v.as<std::string>()); break;
        case RecordValue::Kind::Table: inner = debug_quote(v.as<TableRef>().path); break;
        default: inner = to_json_string_ctx(v, std::nullopt); break;
    }
    return fmt::format("{}({})", name, inner);
}

// A null pointer is a valid argument and stands for an absent value, shown as "None".
std::string debug_value(const RecordValue* v) { return v ? fmt::format("Some({})", debug_value(*v)) : "None"; }

}  // namespace vornakel
