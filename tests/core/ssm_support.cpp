/*
 * Builds the inputs of the StandardStMan tests and judges their results. Column descriptions,
 * index buckets and string buckets are made piece by piece, and make_ssm_file joins a header and
 * buckets into one data file image that tests write to disk, sometimes after damaging it. On the
 * other side, matches_expected walks a decoded value and its expected JSON together, handing
 * arrays to array_matches and single values to scalar_matches. A step that fails writes its reason
 * into why and returns false, and callers put the field name or element index in front.
 */
#include "ssm_support.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/ssm_encode.hpp"

namespace vornakel::test {

// The pattern is the length-prefixed type name, so the longer name SSMIndex, with length 8, does
// not match. The start lies 8 bytes earlier, at the magic and length words. The span runs to the
// end of table_dat, not of the object, and is valid only while that vector lives.
std::span<const std::uint8_t> find_ssm_blob(const std::vector<std::uint8_t>& table_dat) {
    static const std::uint8_t pattern[] = {0, 0, 0, 3, 'S', 'S', 'M'};
    const auto it = std::search(table_dat.begin(), table_dat.end(), std::begin(pattern), std::end(pattern));
    if (it == table_dat.end() || it - table_dat.begin() < 8) throw std::runtime_error("no SSM object in table.dat");
    const auto start = static_cast<std::size_t>(it - table_dat.begin()) - 8;
    return std::span<const std::uint8_t>(table_dat).subspan(start);
}

ColumnDesc scalar_column(std::string name, DataType type, std::int32_t maxlen) {
    ColumnDesc c;
    c.name = std::move(name);
    // The reader tests expect a column with another data manager type to be refused, so this name
    // is fixed here.
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    c.data_type = type;
    c.maxlen = maxlen;
    c.kind.v = ColumnKind::Scalar{};
    return c;
}

ColumnDesc array_column(std::string name, DataType type, std::optional<std::vector<std::int64_t>> shape,
                        std::int32_t option) {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    c.data_type = type;
    c.option = option;
    // Taken before shape is moved from; -1 marks a variable shape.
    c.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    c.shape = std::move(shape);
    c.kind.v = ColumnKind::Array{};
    return c;
}

// Bucket i starts at 512 + i * bucket_size. The header is encoded as given: n_buckets and
// index_length are not worked out from buckets, which lets tests store counts that disagree.
std::vector<std::uint8_t> make_ssm_file(const SsmHeader& header, const std::vector<std::vector<std::uint8_t>>& buckets) {
    auto out = ssm::encode_ssm_header(header);
    if (out.size() > 512) throw std::runtime_error("header too long");
    out.resize(512, 0);
    for (auto b : buckets) {
        if (b.size() > header.bucket_size) throw std::runtime_error("bucket content too long");
        b.resize(header.bucket_size, 0);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The link is big-endian even in a little-endian file; a next of -1 ends the chain.
std::vector<std::uint8_t> index_bucket(std::int32_t next, std::span<const std::uint8_t> share) {
    std::vector<std::uint8_t> b(8 + share.size(), 0);
    store_be<std::int32_t>(b.data() + 4, next);
    std::copy(share.begin(), share.end(), b.begin() + 8);
    return b;
}

// used is stored as given and not compared with data, so a test can claim more bytes than exist.
std::vector<std::uint8_t> string_bucket(std::int32_t used, std::int32_t next, std::string_view data) {
    std::vector<std::uint8_t> b(16 + data.size(), 0);
    store_be<std::int32_t>(b.data() + 4, used);
    store_be<std::int32_t>(b.data() + 12, next);
    std::copy(data.begin(), data.end(), b.begin() + 16);
    return b;
}

// Grows the vector with zeros when needed, so passing out.size() as the position appends. The last
// argument of store means little-endian, hence the negation.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, bool big_endian) {
    if (out.size() < at + 4) out.resize(at + 4, 0);
    store<std::uint32_t>(out.data() + at, v, !big_endian);
}

void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, bool big_endian) {
    if (out.size() < at + 8) out.resize(at + 8, 0);
    store<std::uint64_t>(out.data() + at, v, !big_endian);
}

namespace {

using nlohmann::json;

std::optional<double> as_real(const RecordValue& v) {
    return std::visit(
        [](const auto& x) -> std::optional<double> {
            using T = std::decay_t<decltype(x)>;
            // bool counts as arithmetic in C++, so without the exclusion a true cell would pass
            // for the number 1.
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(x);
            else return std::nullopt;
        },
        v.v);
}

bool scalar_matches(const RecordValue& v, const json& e, std::string& why) {
    if (e.is_boolean()) {
        // The comma form sets why and yields false in one statement.
        if (!v.is<bool>() || v.as<bool>() != e.get<bool>()) return why = fmt::format("expected bool {}", e.dump()), false;
        return true;
    }
    if (e.is_number_integer()) {
        bool ok;
        // Int64 is compared as an integer because a double cannot hold every value above 2^53:
        // 2^53 + 1 would equal 2^53. Other numeric kinds go through as_real, so a Double 2.0
        // matches 2.
        if (v.is<std::int64_t>()) {
            ok = e.is_number_unsigned() ? static_cast<std::uint64_t>(v.as<std::int64_t>()) == e.get<std::uint64_t>()
                                        : v.as<std::int64_t>() == e.get<std::int64_t>();
        } else {
            const auto r = as_real(v);
            ok = r && *r == e.get<double>();
        }
        if (!ok) return why = fmt::format("expected integer {}", e.dump()), false;
        return true;
    }
    if (e.is_number_float()) {
        // Equality is exact: a Float cell is widened, so the JSON must hold that same widened
        // value.
        const auto r = as_real(v);
        if (!r || *r != e.get<double>()) return why = fmt::format("expected real {}", e.dump()), false;
        return true;
    }
    if (e.is_string()) {
        if (!v.is<std::string>() || v.as<std::string>() != e.get<std::string>())
            return why = fmt::format("expected string {}", e.dump()), false;
        return true;
    }
    if (e.is_object() && e.contains("__complex__")) {
        const double re = e["__complex__"][0].get<double>(), im = e["__complex__"][1].get<double>();
        bool ok = false;
        if (v.is<Complex>()) ok = v.as<Complex>().real() == re && v.as<Complex>().imag() == im;
        if (v.is<DComplex>()) ok = v.as<DComplex>().real() == re && v.as<DComplex>().imag() == im;
        if (!ok) return why = fmt::format("expected complex {}", e.dump()), false;
        return true;
    }
    return why = fmt::format("unhandled expected value {}", e.dump()), false;
}

// [[1, 2], [3, 4]] becomes 1, 2, 3, 4, last axis fastest.
void flatten(const json& e, std::vector<json>& out) {
    if (e.is_array())
        for (const auto& x : e) flatten(x, out);
    else out.push_back(e);
}

// Follows only the first element at each level: [[1, 2, 3], [4, 5, 6]] gives [2, 3]. An empty list
// gives extent 0 and stops the walk, having no first element.
std::vector<std::uint32_t> nested_shape(const json& e) {
    std::vector<std::uint32_t> shape;
    const json* p = &e;
    while (p->is_array()) {
        shape.push_back(static_cast<std::uint32_t>(p->size()));
        if (p->empty()) break;
        p = &(*p)[0];
    }
    return shape;
}

bool array_matches(const RecordValue& v, const std::vector<std::uint32_t>& shape, const std::vector<json>& flat,
                   std::string& why) {
    if (!v.is<ArrayValue>()) return why = "expected an array", false;
    const ArrayValue& a = v.as<ArrayValue>();
    if (a.shape != shape) return why = fmt::format("shape [{}] differs", fmt::join(a.shape, ", ")), false;
    const auto elems = a.elements();
    if (elems.size() != flat.size()) return why = fmt::format("{} elements, expected {}", elems.size(), flat.size()), false;
    for (std::size_t i = 0; i < elems.size(); ++i) {
        if (!scalar_matches(elems[i], flat[i], why)) return why = fmt::format("element {}: {}", i, why), false;
    }
    return true;
}

// The NumPy dtype name of an array's element type.
std::string_view dtype_of(const ArrayValue& a) {
    switch (element_type(a.data_type())) {
        case DataType::Bool: return "bool";
        case DataType::UChar: return "uint8";
        case DataType::Short: return "int16";
        case DataType::UShort: return "uint16";
        case DataType::Int: return "int32";
        case DataType::UInt: return "uint32";
        case DataType::Int64: return "int64";
        case DataType::Float: return "float32";
        case DataType::Double: return "float64";
        case DataType::Complex: return "complex64";
        case DataType::DComplex: return "complex128";
        default: return "object";
    }
}

}  // namespace

bool matches_expected(const RecordValue& value, const nlohmann::json& e, std::string& why) {
    // A record: the same field names, each value matching, arrays of the
    // expected element type.
    if (e.is_object() && !e.contains("__array__") && !e.contains("__complex_array__") && !e.contains("__complex__")) {
        const auto* rec = value.if_<TableRecord>();
        if (!rec) return why = "expected a record", false;
        // With equal sizes and each expected name found below, no extra field can hide.
        if (rec->size() != e.size()) return why = fmt::format("{} fields, expected {}", rec->size(), e.size()), false;
        for (const auto& [name, want] : e.items()) {
            const RecordValue* got = rec->get(name);
            if (!got) return why = fmt::format("no field {}", name), false;
            if (!matches_expected(*got, want, why)) return why = fmt::format("{}: {}", name, why), false;
            // Elements compare by value, so int32 1 passes for a float64 1.0; the dtype tells them
            // apart.
            if (want.is_object() && want.contains("dtype") && dtype_of(got->as<ArrayValue>()) != want["dtype"])
                return why = fmt::format("{}: element type {}", name, dtype_of(got->as<ArrayValue>())), false;
        }
        return true;
    }
    if (e.is_null()) {
        const auto* a = value.if_<ArrayValue>();
        if (!a || !a->shape.empty() || a->size() != 0) return why = "expected an empty array with no axes", false;
        return true;
    }
    if (e.is_object() && e.contains("__array__")) {
        // An explicit shape also covers extents that nesting cannot show, such as [0, 3].
        std::vector<std::uint32_t> shape;
        for (const auto& x : e["shape"]) shape.push_back(x.get<std::uint32_t>());
        std::vector<json> flat;
        flatten(e["__array__"], flat);
        return array_matches(value, shape, flat, why);
    }
    if (e.is_object() && e.contains("__complex_array__")) {
        const auto& parts = e["__complex_array__"];
        std::vector<std::uint32_t> shape;
        for (const auto& x : parts[0]["shape"]) shape.push_back(x.get<std::uint32_t>());
        std::vector<json> re, im, flat;
        flatten(parts[0]["__array__"], re);
        flatten(parts[1]["__array__"], im);
        // If the parts differ in length the shorter sets the count, and array_matches compares
        // that with the cell.
        for (std::size_t i = 0; i < re.size() && i < im.size(); ++i) flat.push_back(json{{"__complex__", {re[i], im[i]}}});
        return array_matches(value, shape, flat, why);
    }
    if (e.is_array()) {
        std::vector<json> flat;
        flatten(e, flat);
        return array_matches(value, nested_shape(e), flat, why);
    }
    return scalar_matches(value, e, why);
}

}  // namespace vornakel::test
