/*
 * Works out which path a stored subtable reference points to, and writes a record value as JSON
 * text; the two jobs share no state. resolve_subtable reads the leading "./" marks, picks the
 * table's directory or its parent as the base, and sends the joined path through
 * lexical_normalize. That step works on the text alone, so links are not followed and the path
 * need not exist. For JSON, json_of and record_json call each other for nested records, and
 * scalar_json writes single values and array elements.
 */
#include "python/convert/table_path.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel::py {

namespace {

bool plain(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Keeps a stack of components: empty ones and "." are skipped, and ".." removes the one before it.
// "/a/./b//../c" becomes "/a/c", and "a/.." becomes an empty string.
std::string lexical_normalize(std::string_view path) {
    std::vector<std::string_view> parts;
    const bool rooted = !path.empty() && path.front() == '/';
    std::size_t i = 0;
    while (i < path.size()) {
        // std::min turns npos into the end of the path, so the last component needs no slash after
        // it.
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty() && plain(parts.back())) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

std::string_view last_component(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const std::size_t slash = dir.rfind('/');
    return slash == std::string_view::npos ? dir : dir.substr(slash + 1);
}

std::string parent_of(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const std::string_view last = last_component(dir);
    if (last.empty() || last == "/") return ".";
    // The slash before the last component stays: "/data/t" gives "/data/", while a bare "t" gives
    // ".".
    std::string_view parent = dir.substr(0, dir.size() - last.size());
    if (parent.empty()) return ".";
    return std::string(parent);
}

std::string join(std::string_view base, std::string_view rel) {
    if (!rel.empty() && rel.front() == '/') return std::string(rel);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += rel;
    return out;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // As plain char, bytes from 0x80 up could be negative and pass for control characters;
        // this way UTF-8 sequences are copied unchanged.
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
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

template <class T>
std::string scalar_json(const T& v) {
    // bool comes first because it also counts as an integral type and would print as a number.
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format("{}", +v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return format_f64(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
        return "[" + format_f64(static_cast<double>(v.real())) + ", " + format_f64(static_cast<double>(v.imag())) +
               "]";
    } else {
        static_assert(std::is_same_v<T, std::string>);
        return json_string(v);
    }
}

std::string record_json(const TableRecord& r);

std::string json_of(const RecordValue& value) {
    return std::visit(
        [&]<class T>(const T& v) -> std::string {
            if constexpr (std::is_same_v<T, TableRef>) {
                return json_string(v.path);
            } else if constexpr (std::is_same_v<T, TableRecord>) {
                return record_json(v);
            } else if constexpr (std::is_same_v<T, ArrayValue>) {
                std::string out = "{\"shape\":[";
                for (std::size_t i = 0; i < v.shape.size(); ++i) out += (i ? "," : "") + std::to_string(v.shape[i]);
                out += "],\"array\":[";
                std::visit(
                    [&]<class E>(const std::vector<E>& elements) {
                        for (std::size_t i = 0; i < elements.size(); ++i) {
                            if (i) out += ',';
                            // The element type is spelled out because std::vector<bool> yields a
                            // proxy object, which fits no branch of scalar_json.
                            out += scalar_json<E>(elements[i]);
                        }
                    },
                    v.data);
                return out + "]}";
            } else {
                return scalar_json(v);
            }
        },
        value.v);
}

std::string record_json(const TableRecord& r) {
    std::string out = "{";
    for (std::size_t i = 0; i < r.desc.fields.size() && i < r.values.size(); ++i) {
        if (i) out += ',';
        out += json_string(r.desc.fields[i].name) + ":" + json_of(r.values[i]);
    }
    return out + "}";
}

}  // namespace

std::string resolve_subtable(std::string_view name, std::string_view table_dir) {
    std::size_t k = 0;
    std::string_view rest = name;
    // The marks are counted because their number picks the base: for a table at /d/t, "./A" is
    // /d/A beside it and "././A" is /d/t/A inside it.
    while (rest.starts_with("./")) {
        rest.remove_prefix(2);
        ++k;
    }
    // The rest can itself be absolute, as in ".//x/A"; then neither base applies.
    if (k >= 1 && rest.starts_with("/")) return lexical_normalize(rest);
    if (k == 1) return lexical_normalize(join(parent_of(table_dir), rest));
    if (k >= 2) return lexical_normalize(join(table_dir, rest));
    if (name.starts_with("/")) return lexical_normalize(name);
    const std::string_view last = last_component(table_dir);
    const std::string_view first = name.substr(0, std::min(name.find('/'), name.size()));
    // A name that begins with the table's own name is taken from the parent: "t/A" in /d/t gives
    // /d/t/A, not /d/t/t/A.
    if (plain(last) && last.find('/') == std::string_view::npos && first == last)
        return lexical_normalize(join(parent_of(table_dir), name));
    return lexical_normalize(join(table_dir, name));
}

std::string value_json_text(const RecordValue& value) { return json_of(value); }

}  // namespace vornakel::py
