/*
 * Turns a record value or a table record into one line of nested text, built bottom-up from
 * returned strings. `value_text` picks the form by kind and hands a nested record to
 * `record_text`, which renders the description through `desc_text` and each value through
 * `value_text` again. Scalars and array elements end in `element`. The nesting depth travels as an
 * argument from 0 at the entry points, so no state is shared between calls.
 */
#include "core/storage/value_debug.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

namespace {

// Records nest; past this depth the rest is elided rather than walked.
constexpr int max_depth = 64;

// Indexed by the variant index of `RecordValue::v`, so the order must match `RecordVariant`; an
// alternative inserted there without a name here would shift every later label.
constexpr std::string_view kind_names[] = {"Bool",    "UChar",    "Short",  "UShort", "Int",
                                           "UInt",    "Int64",    "Float",  "Double", "Complex",
                                           "DComplex", "String",  "Record", "Table",  "Array"};

// The form of a bare scalar or array element. Bool needs its own branch, as the unary plus at the
// end would turn it into 1 or 0. Doubled braces are fmt's escape for literal ones.
template <class T>
std::string element(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_same_v<T, float>) return format_f32_debug(v);
    else if constexpr (std::is_same_v<T, double>) return format_f64_debug(v);
    else if constexpr (std::is_same_v<T, Complex>)
        return fmt::format("Complex {{ re: {}, im: {} }}", format_f32_debug(v.real()), format_f32_debug(v.imag()));
    else if constexpr (std::is_same_v<T, DComplex>)
        return fmt::format("Complex {{ re: {}, im: {} }}", format_f64_debug(v.real()), format_f64_debug(v.imag()));
    else if constexpr (std::is_same_v<T, std::string>) return debug_quote(v);
    else return fmt::format("{}", +v);  // unary plus: uint8_t as a number
}

// An empty sequence gives "[]".
template <class Seq, class F>
std::string list(const Seq& items, F&& render) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += render(item);
    }
    out += ']';
    return out;
}

std::string array_data(const ArrayData& data) {
    // Follows the order of `ArrayData`, which differs from `kind_names` in having no Record, Table
    // or Array.
    static constexpr std::string_view names[] = {"Bool",  "UChar", "Short",  "UShort",  "Int",      "UInt",
                                                 "Int64", "Float", "Double", "Complex", "DComplex", "String"};
    return std::visit(
        [&](const auto& elements) {
            using T = typename std::decay_t<decltype(elements)>::value_type;
            std::string body = "[";
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i) body += ", ";
                body += element<T>(static_cast<T>(elements[i]));  // vector<bool> yields proxies
            }
            body += ']';
            return fmt::format("{}({})", names[data.index()], body);
        },
        data);
}

// `render` runs only when a value is present, so it may take the contents without checking.
template <class T>
std::string optional_of(const std::optional<T>& v, auto&& render) {
    return v ? fmt::format("Some({})", render(*v)) : std::string("None");
}

// Declared ahead because records and values render each other recursively.
std::string desc_text(const RecordDesc& desc, int depth);
std::string value_text(const RecordValue& v, int depth);

std::string record_text(const TableRecord& r, int depth) {
    // Depth 64 is still spelled out and 65 is not: a record at depth 64 shows its fields, but its
    // description and any record directly inside it are elided.
    if (depth > max_depth) return "TableRecord { .. }";
    return fmt::format("TableRecord {{ desc: {}, record_type: {}, values: {} }}", desc_text(r.desc, depth + 1),
                       r.record_type, list(r.values, [&](const RecordValue& v) { return value_text(v, depth + 1); }));
}

std::string desc_text(const RecordDesc& desc, int depth) {
    // Sub-descriptions nest through their own recursion, independent of the values, so they need
    // this stop too.
    if (depth > max_depth) return "RecordDesc { .. }";
    auto field = [&](const RecordDescField& f) {
        const RecordDesc* sub = f.sub_desc.get();
        // An absent shape prints None, while a present shape without extents prints Some([]).
        return fmt::format(
            "RecordDescField {{ name: {}, data_type: {}, sub_desc: {}, shape: {}, table_desc_name: {}, comment: {} }}",
            debug_quote(f.name), data_type_name(f.data_type),
            sub ? fmt::format("Some({})", desc_text(*sub, depth + 1)) : std::string("None"),
            optional_of(f.shape, [](const auto& s) { return list(s, [](std::int64_t e) { return fmt::format("{}", e); }); }),
            optional_of(f.table_desc_name, [](const std::string& s) { return debug_quote(s); }), debug_quote(f.comment));
    };
    return fmt::format("RecordDesc {{ fields: {} }}", list(desc.fields, field));
}

std::string value_text(const RecordValue& v, int depth) {
    const std::string_view name = kind_names[v.v.index()];
    std::string inner;
    switch (v.kind()) {
        // Handled apart from `element` so that the name isn't repeated: a value of 1 and 2 gives
        // Complex(1.0, 2.0), whereas inside an array it reads Complex { re: 1.0, im: 2.0 }.
        case RecordValue::Kind::Complex:
        case RecordValue::Kind::DComplex: {
            const std::string pair = std::visit(
                [](const auto& x) -> std::string {
                    using T = std::decay_t<decltype(x)>;
                    // `std::visit` instantiates the lambda for every alternative, so the others
                    // need a branch that compiles, though this case never reaches it.
                    if constexpr (std::is_same_v<T, Complex>)
                        return fmt::format("{}, {}", format_f32_debug(x.real()), format_f32_debug(x.imag()));
                    else if constexpr (std::is_same_v<T, DComplex>)
                        return fmt::format("{}, {}", format_f64_debug(x.real()), format_f64_debug(x.imag()));
                    else return {};
                },
                v.v);
            inner = pair;
            break;
        }
        case RecordValue::Kind::Table: inner = debug_quote(v.as<TableRef>().path); break;
        // Depth passes unchanged, since `record_text` already adds one for its children.
        case RecordValue::Kind::Record: inner = record_text(v.as<TableRecord>(), depth); break;
        case RecordValue::Kind::Array: {
            const ArrayValue& a = v.as<ArrayValue>();
            // Extents print in stored order and the elements as one flat list, without comparing
            // their count to the shape.
            inner = fmt::format("ArrayValue {{ shape: {}, data: {} }}",
                                list(a.shape, [](std::uint32_t e) { return fmt::format("{}", e); }), array_data(a.data));
            break;
        }
        default:
            inner = std::visit(
                [](const auto& x) -> std::string {
                    using T = std::decay_t<decltype(x)>;
                    // Covers bool, the integers, both floating types and strings, which are the
                    // kinds left for the default case.
                    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) return element<T>(x);
                    else return {};
                },
                v.v);
            break;
    }
    return fmt::format("{}({})", name, inner);
}

}  // namespace

// A record passed as a value gets the Record(...) wrapper; the `TableRecord` overload starts
// directly at "TableRecord {".
std::string structural_debug(const RecordValue& value) { return value_text(value, 0); }
std::string structural_debug(const TableRecord& record) { return record_text(record, 0); }

}  // namespace vornakel
