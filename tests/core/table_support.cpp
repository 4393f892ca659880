/*
 * Copies table directories to a writable place, lists the tables found there, and compares values
 * read from tables with JSON expectations. A comparison returns an empty string for a match and
 * otherwise a message about the first difference, so callers can pass the text straight to an
 * assertion. compare_cell and compare_keyword both enter compare_value, which picks a comparison
 * by the held type; records lead back into compare_value field by field, and each level puts the
 * field name in front of the message.
 */
#include "table_support.hpp"

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "core/storage/json.hpp"

namespace vornakel::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The copy can inherit read-only permissions from the source tree, so owner write is added to each
// entry afterwards; tests that rewrite or delete the files depend on it.
void copy_reference_tables(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(to))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    // The recursive iterator does not visit the directory it starts from, so the top directory
    // gets its write permission separately.
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
}

json load_json(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}

namespace {

// Leaves of a nested JSON list in row-major order, with the nesting's shape.
void flatten(const json& j, std::vector<json>& out, std::vector<std::size_t>& shape, std::size_t depth) {
    // Anything that is not a list counts as one leaf, objects and null included.
    if (!j.is_array()) {
        out.push_back(j);
        return;
    }
    // The first list met at a depth sets the extent of that axis: [[1,2],[3,4]] gives shape {2,2}
    // and the leaves 1, 2, 3, 4.
    if (shape.size() <= depth) shape.push_back(j.size());
    for (const auto& e : j) flatten(e, out, shape, depth + 1);
}

std::string compare_number(double have, const json& j) {
    if (!j.is_number()) return fmt::format("expected {}, got number {}", j.dump(), have);
    const double want = j.get<double>();
    // Equality is exact, with no tolerance. NaN differs from itself, so two NaNs need their own
    // test to count as a match.
    if (have == want || (std::isnan(have) && std::isnan(want))) return "";
    return fmt::format("expected {}, got {}", j.dump(), have);
}

std::string compare_int(long long have, const json& j) {
    // The JSON parser stores non-negative integers as unsigned. Testing the sign before the cast
    // keeps -1 from matching 18446744073709551615. A JSON number with a fraction part, such as
    // 3.0, is neither kind and is reported as a difference.
    if (j.is_number_unsigned()) {
        if (have >= 0 && static_cast<unsigned long long>(have) == j.get<unsigned long long>()) return "";
    } else if (j.is_number_integer()) {
        if (have == j.get<long long>()) return "";
    }
    return fmt::format("expected {}, got {}", j.dump(), have);
}

template <class T>
std::string compare_element(const T& v, const json& j) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean() || j.get<bool>() != v) return fmt::format("expected {}, got {}", j.dump(), v);
        return "";
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string() || j.get<std::string>() != v) return fmt::format("expected {}, got {:?}", j.dump(), v);
        return "";
    } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
        // A complex value is expected as the pair [real, imaginary], and a difference in the real
        // part is reported first.
        if (!j.is_array() || j.size() != 2) return fmt::format("expected {}, got a complex value", j.dump());
        auto a = compare_number(static_cast<double>(v.real()), j[0]);
        if (!a.empty()) return a;
        return compare_number(static_cast<double>(v.imag()), j[1]);
    } else if constexpr (std::is_floating_point_v<T>) {
        return compare_number(static_cast<double>(v), j);
    } else {
        return compare_int(static_cast<long long>(v), j);
    }
}

// Compares an array value with the encoded NumPy array; `shape_reversed`
// for arrays inside records (extents fastest axis first).
std::string compare_array(const ArrayValue& a, const json& j, bool shape_reversed) {
    std::vector<json> leaves;
    std::vector<std::size_t> shape;
    std::vector<json> imag;
    bool complex = false;
    // Three encodings are accepted: an object with separate real and imaginary arrays, an object
    // with one array, and a plain list. In the two objects the stated shape replaces the one taken
    // from the nesting, because nesting loses axes behind a zero extent: shape {0,3} is written as
    // [] and would flatten to {0}.
    if (j.is_object() && j.contains("__complex_array__")) {
        complex = true;
        const json& parts = j["__complex_array__"];
        std::vector<std::size_t> s2;
        flatten(parts[0]["__array__"], leaves, shape, 0);
        flatten(parts[1]["__array__"], imag, s2, 0);
        shape.clear();
        for (const auto& e : parts[0]["shape"]) shape.push_back(e.get<std::size_t>());
    } else if (j.is_object() && j.contains("__array__")) {
        flatten(j["__array__"], leaves, shape, 0);
        shape.clear();
        for (const auto& e : j["shape"]) shape.push_back(e.get<std::size_t>());
    } else if (j.is_array()) {
        flatten(j, leaves, shape, 0);
        if (j.empty()) shape = {0};
    } else {
        return fmt::format("expected {}, got an array", j.dump().substr(0, 80));
    }
    std::vector<std::size_t> have(a.shape.begin(), a.shape.end());
    // Only the extents are turned round; the elements stay in storage order, which is already the
    // row-major order of the reversed shape.
    if (shape_reversed) std::reverse(have.begin(), have.end());
    std::size_t prod = 1;
    for (auto s : shape) prod *= s;
    // Two empty arrays match even if their extents differ. A shape without axes has product 1, so
    // it does not count as empty here.
    if (have != shape && !(prod == 0 && a.size() == 0))
        return fmt::format("shape [{}] differs from expected [{}]", fmt::join(have, ", "), fmt::join(shape, ", "));
    // The count has to agree before the visit below, which indexes the leaves by element number.
    if (a.size() != leaves.size()) return fmt::format("{} elements, expected {}", a.size(), leaves.size());
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = typename std::decay_t<decltype(v)>::value_type;
            for (std::size_t k = 0; k < v.size(); ++k) {
                std::string d;
                if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                    if (!complex) return "complex array where a real one was expected";
                    d = compare_number(static_cast<double>(v[k].real()), leaves[k]);
                    if (d.empty()) d = compare_number(static_cast<double>(v[k].imag()), imag[k]);
                } else {
                    d = compare_element(static_cast<T>(v[k]), leaves[k]);
                }
                if (!d.empty()) return fmt::format("element {}: {}", k, d);
            }
            return "";
        },
        a.data);
}

std::string compare_value(const RecordValue& v, const json& j, bool in_record, const std::string& table_dir,
                          const std::string& fixtures);

std::string compare_record(const TableRecord& r, const json& j, const std::string& table_dir,
                           const std::string& fixtures) {
    if (!j.is_object()) return fmt::format("expected {}, got a record", j.dump().substr(0, 80));
    // Equal counts plus a lookup of each name in the JSON also show that no expected field is
    // absent from the record, so one loop is enough.
    if (j.size() != r.size()) return fmt::format("record has {} fields, expected {}", r.size(), j.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string& name = r.desc.fields[i].name;
        if (!j.contains(name)) return fmt::format("unexpected field {}", name);
        auto d = compare_value(r.values[i], j[name], true, table_dir, fixtures);
        if (!d.empty()) return fmt::format("{}: {}", name, d);
    }
    return "";
}

std::string compare_value(const RecordValue& v, const json& j, bool in_record, const std::string& table_dir,
                          const std::string& fixtures) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ArrayValue>) {
                // Null is handled before the array comparison, which would reject it as not being
                // a list.
                if (j.is_null()) {
                    if (x.shape.empty() && x.size() == 0) return "";
                    return "expected an undefined cell";
                }
                return compare_array(x, j, in_record);
            } else if constexpr (std::is_same_v<T, TableRecord>) {
                return compare_record(x, j, table_dir, fixtures);
            } else if constexpr (std::is_same_v<T, TableRef>) {
                // A non-string expectation becomes empty text and so fails against the "Table: "
                // prefix. The 10 in the replacement is the length of {FIXTURES}.
                std::string want = j.is_string() ? j.get<std::string>() : "";
                const auto pos = want.find("{FIXTURES}");
                if (pos != std::string::npos) want.replace(pos, 10, fixtures);
                const std::string have = "Table: " + resolve_subtable(x.path, table_dir);
                if (have != want) return fmt::format("expected {:?}, got {:?}", want, have);
                return "";
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                // A lone complex value is wrapped in an object; only the inner pair goes to
                // compare_element.
                if (!j.is_object() || !j.contains("__complex__")) return fmt::format("expected {}, got complex", j.dump());
                return compare_element(x, j["__complex__"]);
            } else {
                return compare_element(x, j);
            }
        },
        v.v);
}

}  // namespace

// Passing false for in_record compares array extents in the order the cell holds them.
std::string compare_cell(const RecordValue& v, const json& j) { return compare_value(v, j, false, "", ""); }

std::string compare_keyword(const RecordValue& v, const json& j, const std::string& table_dir,
                            const std::string& fixtures) {
    // Passing true reverses the extents of keyword arrays, also of those directly at the top
    // level.
    return compare_value(v, j, true, table_dir, fixtures);
}

std::vector<std::string> all_reference_tables(const fs::path& fixtures) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(fixtures))
        if (e.is_regular_file() && e.path().filename() == "table.dat")
            out.push_back(fs::relative(e.path().parent_path(), fixtures).string());
    // Directory iteration has no fixed order, so sorting keeps the sequence of tables the same on
    // each run.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vornakel::test
