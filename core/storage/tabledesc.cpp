/*
 * Converts table and column descriptions between three forms: the AipsIO stream, a record of
 * column dicts (or its JSON text), and TableDesc with its ColumnDesc entries. On the stream side
 * the parse and write functions mirror each other field by field, and the column's class name
 * decides which optional fields follow. On the record side, JSON is parsed to a record first, and
 * each column field then goes through column_from_desc_dict, which fills in defaults and checks
 * fixed shapes. Shapes read from a record are reversed on the way in. Errors of the stream and
 * record layers are rethrown as TableDescError.
 */
#include "core/storage/tabledesc.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/storage/json.hpp"
#include "core/storage/record.hpp"

namespace vornakel {

TableDescError TableDescError::aips_io(const AipsIoError& inner) { return {Kind::AipsIo, inner.message()}; }

TableDescError TableDescError::record(const RecordError& inner) { return {Kind::Record, inner.what()}; }

// Both names are kept as fields beside the message, so a caller can examine them without parsing
// text.
TableDescError TableDescError::unexpected_type(std::string_view found, std::string_view expected) {
    TableDescError e(Kind::UnexpectedType,
                     fmt::format("unexpected object type {}, expected {}", debug_quote(found), debug_quote(expected)));
    e.found = std::string(found);
    e.expected = std::string(expected);
    return e;
}

TableDescError TableDescError::unknown_column_class(std::string_view class_name) {
    TableDescError e(Kind::UnknownColumnClass, fmt::format("unknown column description class {}", debug_quote(class_name)));
    e.class_name = std::string(class_name);
    return e;
}

TableDescError TableDescError::column_dict(std::string text) { return {Kind::ColumnDict, std::move(text)}; }

// The shape is printed in the order passed in. Callers here reverse the stored one first, so the
// message shows the extents as the user wrote them, as in "shape [4, -1] has a negative extent".
TableDescError TableDescError::bad_shape(std::string_view column, std::span<const std::int64_t> shape,
                                         std::string_view reason) {
    return {Kind::BadShape, fmt::format("column {}: shape [{}] {}", column, fmt::join(shape, ", "), reason)};
}

namespace {

// Run `f`, turning the errors of the layers below into TableDescError.
template <class F>
auto wrap_errors(F&& f) -> decltype(f()) {
    // Exceptions of other types pass through unchanged, so the more specific TableDescErrors
    // thrown inside `f` keep their kind.
    try {
        return f();
    } catch (const AipsIoError& e) {
        throw TableDescError::aips_io(e);
    } catch (const RecordError& e) {
        throw TableDescError::record(e);
    }
}

// The three stream layouts of a column: Scalar ends with a default value, Array carries a shape
// and ends with a Bool, Record has neither.
enum class ColumnClass { Scalar, Record, Array };

// Each length equals that of its prefix, so the prefix alone decides. Whatever follows the "<" is
// ignored; the element type comes from the type code read later.
std::optional<ColumnClass> classify(std::string_view name) {
    if (name.size() >= 17 && name.starts_with("ScalarColumnDesc<")) return ColumnClass::Scalar;
    if (name.size() >= 22 && name.starts_with("ScalarRecordColumnDesc")) return ColumnClass::Record;
    if (name.size() >= 16 && name.starts_with("ArrayColumnDesc<")) return ColumnClass::Array;
    return std::nullopt;
}

// The writer's counterpart of classify. Arrays are tested first, so an array column whose data
// type is Record still gets the array layout.
ColumnClass class_of(const ColumnDesc& c) {
    if (c.kind.is_array()) return ColumnClass::Array;
    if (c.data_type == DataType::Record) return ColumnClass::Record;
    return ColumnClass::Scalar;
}

// Fields must be consumed in exactly the order write_column_desc puts them, since nothing in the
// stream marks where one begins. Errors of the lower layers leave here unconverted; the callers
// run this inside wrap_errors.
ColumnDesc read_column(Reader& r) {
    // Read just to move past it, like the two other bare read_u32 calls below; the writer puts 1
    // in each of these places.
    r.read_u32();
    const std::string class_name = r.read_string();
    const auto cls = classify(class_name);
    if (!cls) throw TableDescError::unknown_column_class(class_name);
    r.read_u32();
    ColumnDesc c;
    c.name = r.read_string();
    c.comment = r.read_string();
    c.data_manager_type = r.read_string();
    c.data_manager_group = r.read_string();
    c.data_type = data_type_from_i32(r.read_i32());
    c.option = r.read_i32();
    c.ndim = r.read_i32();
    // Present for array columns alone. Reading it for another class would swallow the bytes of
    // maxlen and shift everything after it.
    if (*cls == ColumnClass::Array) c.shape = r.read_iposition();
    c.maxlen = r.read_i32();
    c.keywords = TableRecord::read(r);
    r.read_u32();
    switch (*cls) {
        case ColumnClass::Record: c.kind.v = ColumnKind::ScalarRecord{}; break;
        // The width of the default value depends on the data type, which was read further up.
        case ColumnClass::Scalar: c.kind.v = ColumnKind::Scalar{read_scalar_value(r, c.data_type)}; break;
        case ColumnClass::Array:
            // The flag is dropped, but its byte has to be consumed for the next column to start at
            // the right place.
            r.read_bool();
            c.kind.v = ColumnKind::Array{};
            break;
    }
    return c;
}

// Elements of an integer array as 64-bit values; elements of other types
// give 0.
std::vector<std::int64_t> shape_values(const ArrayValue& a) {
    std::vector<std::int64_t> out;
    std::visit(
        [&](const auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            out.reserve(v.size());
            for (const auto& x : v) {
                // C++ counts bool as an integral type, so it is excluded by name. One entry is
                // pushed per element in either case, which keeps the number of axes.
                if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) out.push_back(static_cast<std::int64_t>(x));
                else out.push_back(0);
            }
        },
        a.data);
    return out;
}

// A value of another type counts as absent. A 64-bit value keeps its low 32 bits: 4294967295
// becomes -1.
std::int32_t int_field(const TableRecord& rec, std::string_view key, std::int32_t absent) {
    const RecordValue* v = rec.get(key);
    if (!v) return absent;
    if (const auto* i = v->if_<std::int32_t>()) return *i;
    if (const auto* l = v->if_<std::int64_t>()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*l));
    return absent;
}

// An empty string is treated like a missing key and gives the fallback.
std::string string_field(const TableRecord& rec, std::string_view key, std::string_view fallback) {
    const RecordValue* v = rec.get(key);
    const auto* s = v ? v->if_<std::string>() : nullptr;
    return s && !s->empty() ? *s : std::string(fallback);
}

}  // namespace

std::string_view column_type_name(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return "Bool";
        case DataType::Char:
        case DataType::UChar: return "uChar";
        case DataType::Short: return "Short";
        case DataType::UShort: return "uShort";
        case DataType::Int: return "Int";
        case DataType::UInt: return "uInt";
        case DataType::Float: return "float";
        case DataType::Double: return "double";
        case DataType::Complex: return "Complex";
        case DataType::DComplex: return "DComplex";
        case DataType::String: return "String";
        case DataType::Int64: return "Int64";
        default: return "Other";
    }
}

// The type name is padded with blanks to eight characters and no ">" follows: float gives
// "ArrayColumnDesc<float" plus three blanks, while DComplex fills the width exactly. classify
// recognises these names by their prefix.
std::string column_class_name(const ColumnDesc& c) {
    switch (class_of(c)) {
        case ColumnClass::Array: return fmt::format("ArrayColumnDesc<{:<8}", column_type_name(c.data_type));
        case ColumnClass::Record: return "ScalarRecordColumnDesc";
        case ColumnClass::Scalar: break;
    }
    return fmt::format("ScalarColumnDesc<{:<8}", column_type_name(c.data_type));
}

// The alternative returned has to suit the data type, because it becomes a scalar column's default
// and is later written in that type's width. Char shares the unsigned byte of UChar, and types
// without a case of their own get an empty string.
RecordValue zero_value(DataType t) {
    switch (t) {
        case DataType::Bool: return false;
        case DataType::Char:
        case DataType::UChar: return std::uint8_t{0};
        case DataType::Short: return std::int16_t{0};
        case DataType::UShort: return std::uint16_t{0};
        case DataType::Int: return std::int32_t{0};
        case DataType::UInt: return std::uint32_t{0};
        case DataType::Int64: return std::int64_t{0};
        case DataType::Float: return 0.0f;
        case DataType::Double: return 0.0;
        case DataType::Complex: return Complex(0, 0);
        case DataType::DComplex: return DComplex(0, 0);
        default: return std::string();
    }
}

TableDesc parse_table_desc(Reader& r) {
    return wrap_errors([&] {
        const ObjectHeader h = r.read_object_start(false);
        if (h.type_name != "TableDesc") throw TableDescError::unexpected_type(h.type_name, "TableDesc");
        TableDesc d;
        d.name = r.read_string();
        d.version = r.read_string();
        d.comment = r.read_string();
        d.keywords = TableRecord::read(r);
        // Version 1 has no private keywords; trying to read them there would consume the column
        // count as the start of a record.
        if (h.version != 1) d.private_keywords = TableRecord::read(r);
        // The count comes straight from the stream, so it only serves as a bounded hint for the
        // reserve: with 1600 bytes left, room for at most 100 columns is requested, whatever the
        // count says.
        const std::uint32_t ncols = r.read_u32();
        // A column description takes far more than 16 bytes.
        d.columns.reserve(std::min<std::size_t>(ncols, r.remaining() / 16));
        for (std::uint32_t i = 0; i < ncols; ++i) d.columns.push_back(read_column(r));
        return d;
    });
}

ColumnDesc parse_column_desc(Reader& r) {
    return wrap_errors([&] { return read_column(r); });
}

// Keep this in step with read_column. If a value cannot be written, the error arrives as
// TableDescError, and nothing here takes back the fields already put.
void write_column_desc(Writer& w, const ColumnDesc& c) {
    wrap_errors([&] {
        const ColumnClass cls = class_of(c);
        w.put_u32(1);
        w.put_string(column_class_name(c));
        w.put_u32(1);
        w.put_string(c.name);
        w.put_string(c.comment);
        w.put_string(c.data_manager_type);
        w.put_string(c.data_manager_group);
        w.put_i32(data_type_code(c.data_type));
        w.put_i32(c.option);
        w.put_i32(c.ndim);
        if (cls == ColumnClass::Array) {
            // An array without a fixed shape still writes an empty position, because the reader
            // expects one for every array column. Code further down treats a missing and an empty
            // shape alike for this reason.
            static const std::vector<std::int64_t> none;
            w.put_iposition(c.shape ? *c.shape : none);
        }
        w.put_i32(c.maxlen);
        write_table_record(w, c.keywords);
        w.put_u32(1);
        if (cls == ColumnClass::Scalar) {
            // The class is derived from the data type, so `kind` may hold something other than
            // Scalar here; the zero of the type then stands in as default.
            const auto* s = std::get_if<ColumnKind::Scalar>(&c.kind.v);
            write_scalar_value(w, c.data_type, s ? s->default_value : zero_value(c.data_type));
        } else if (cls == ColumnClass::Array) {
            w.put_bool(false);
        }
    });
}

void write_table_desc(Writer& w, const TableDesc& d) {
    wrap_errors([&] {
        // Written as version 2, which makes parse_table_desc expect the private keywords put
        // below.
        w.put_object_start("TableDesc", 2);
        w.put_string(d.name);
        w.put_string(d.version);
        w.put_string(d.comment);
        write_table_record(w, d.keywords);
        write_table_record(w, d.private_keywords);
        w.put_u32(static_cast<std::uint32_t>(d.columns.size()));
        for (const auto& c : d.columns) write_column_desc(w, c);
        w.put_object_end();
    });
}

// A value that is no record, a missing or unknown valueType and an impossible array shape are
// refused. Other entries of an unexpected type are passed over in favour of their defaults.
ColumnDesc column_from_desc_dict(std::string_view name, const RecordValue& value) {
    const auto* rec = value.if_<TableRecord>();
    if (!rec)
        throw TableDescError::column_dict(
            fmt::format("column {}: expected a desc dict, got {}", name, debug_value(value)));
    const RecordValue* vt = rec->get("valueType");
    const auto* vt_text = vt ? vt->if_<std::string>() : nullptr;
    if (!vt_text)
        throw TableDescError::column_dict(fmt::format("column {}: missing string valueType ({})", name, debug_value(vt)));
    const auto value_type = value_type_from_casa_name(*vt_text);
    if (!value_type) throw TableDescError::column_dict(fmt::format("column {}: bad valueType {}", name, *vt_text));

    ColumnDesc c;
    c.name = std::string(name);
    c.data_type = value_type_data_type(*value_type);
    if (const auto* v = rec->get("comment"); v && v->is<std::string>()) c.comment = v->as<std::string>();
    c.data_manager_type = string_field(*rec, "dataManagerType", "StandardStMan");

    if (const RecordValue* s = rec->get("shape")) {
        const ArrayValue* a = s->if_<ArrayValue>();
        // The shape may be an array itself or a record holding one under "array". Any other form
        // leaves the column without a shape.
        if (const auto* sr = s->if_<TableRecord>()) {
            const RecordValue* inner = sr->get("array");
            a = inner ? inner->if_<ArrayValue>() : nullptr;
        }
        if (a) {
            // The record lists extents slowest axis first; descriptions keep
            // them fastest first.
            auto extents = shape_values(*a);
            // A record shape of [2, 3, 4] is stored as {4, 3, 2}.
            std::reverse(extents.begin(), extents.end());
            c.shape = std::move(extents);
        }
    }
    // `dm` refers to the field itself, so the assignment below changes what it reads. The test has
    // to follow the shape handling, as TiledShapeStMan is kept only when a shape was found.
    const std::string& dm = c.data_manager_type;
    if (dm == "TSMExpStMan" || dm == "TiledCellStMan" || dm == "TSMBoundedStMan" ||
        (dm == "TiledShapeStMan" && !c.shape))
        c.data_manager_type = "StandardStMan";
    c.data_manager_group = string_field(*rec, "dataManagerGroup", "StandardStMan");
    c.option = int_field(*rec, "option", 0);
    c.maxlen = int_field(*rec, "maxlen", 0);
    c.ndim = int_field(*rec, "ndim", -1);
    if (const auto* k = rec->get("keywords"); k && k->is<TableRecord>()) c.keywords = k->as<TableRecord>();

    // The data type outranks "ndim", so a Record column stays a scalar record even with that key.
    // For other types the mere presence of "ndim" makes an array, whatever its value; a shape
    // alone does not.
    if (c.data_type == DataType::Record) c.kind.v = ColumnKind::ScalarRecord{};
    else if (rec->get("ndim")) c.kind.v = ColumnKind::Array{};
    else c.kind.v = ColumnKind::Scalar{zero_value(c.data_type)};
    // An array column of no fixed shape whose dimensionality was left open
    // (python-casacore's makearrcoldesc says 0) is stored with -1, as the
    // format's other writers store it.
    if (c.kind.is_array() && (!c.shape || c.shape->empty()) && c.ndim == 0) c.ndim = -1;
    // This needs `kind` to be set already, since scalar columns are exempt from the shape check
    // and do not get the flag.
    if (c.kind.is_array() && c.shape && !c.shape->empty()) {
        if (const auto problem = shape_problem(*c.shape, c.data_type)) {
            std::vector<std::int64_t> shown(c.shape->rbegin(), c.shape->rend());  // as the record gave it
            throw TableDescError::bad_shape(c.name, shown, *problem);
        }
        // Readers of the format rely on the flag to know that every cell has
        // this shape (the tiled column manager needs it).
        c.option |= column_option_fixed_shape;
    }
    return c;
}

// The running product must fit a signed 64-bit integer: four extents of 65536 reach 2^48 after
// three and fail at the fourth with 2^64. An empty shape has no problem. The sign is tested before
// multiplying, so a negative extent is found even after a zero has made the product 0. The texts
// returned are literals and outlive the call.
std::optional<std::string_view> shape_problem(std::span<const std::int64_t> shape) noexcept {
    std::int64_t count = 1;
    for (const std::int64_t extent : shape) {
        if (extent < 0) return "has a negative extent";
        const auto product = checked_mul<std::int64_t>(count, extent);
        if (!product) return "has more elements than a cell can hold";
        count = *product;
    }
    return std::nullopt;
}

// Adds a limit on bytes to the one on elements: 2^60 elements can be counted, but at 16 bytes each
// they come to 2^64 bytes and are refused.
std::optional<std::string_view> shape_problem(std::span<const std::int64_t> shape, DataType element) noexcept {
    if (const auto problem = shape_problem(shape)) return problem;
    // At least 1, because a size of 0 would hold the product at 0 and disable the check.
    std::int64_t bytes = std::max<std::int64_t>(fixed_element_bytes(element), 1);
    for (const std::int64_t extent : shape) {
        const auto product = checked_mul<std::int64_t>(bytes, extent);
        if (!product) return "has more bytes than a cell can hold";
        bytes = *product;
    }
    return std::nullopt;
}

// parse_table_desc accepts shapes as they stand, so a description from a stream gets this check
// only through a call here. It throws at the first bad column and, unlike column_from_desc_dict,
// leaves the options untouched.
void check_fixed_shapes(const TableDesc& desc) {
    for (const ColumnDesc& c : desc.columns) {
        if (!c.kind.is_array() || !c.shape || c.shape->empty()) continue;
        if (const auto problem = shape_problem(*c.shape, c.data_type)) {
            std::vector<std::int64_t> shown(c.shape->rbegin(), c.shape->rend());  // slowest axis first, as given
            throw TableDescError::bad_shape(c.name, shown, *problem);
        }
    }
}

TableDesc TableDesc::from_desc_record(const TableRecord& record) {
    TableDesc d;
    // Names and values are separate lists; the shorter one sets the limit, so a mismatch cannot
    // index past the end.
    const std::size_t n = std::min(record.desc.fields.size(), record.values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = record.desc.fields[i].name;
        const RecordValue& v = record.values[i];
        if (name == "_keywords_") {
            if (const auto* k = v.if_<TableRecord>()) d.keywords = *k;
        } else if (name == "_private_keywords_") {
            // As with "_keywords_", a value that is not a record is ignored.
            // "_define_hypercolumn_" is dropped, and every other name becomes a column, in field
            // order.
            if (const auto* k = v.if_<TableRecord>()) d.private_keywords = *k;
        } else if (name != "_define_hypercolumn_") {
            d.columns.push_back(column_from_desc_dict(name, v));
        }
    }
    return d;
}

// Only the parsing needs its errors converted here; from_desc_record reports bad columns as
// TableDescError itself.
TableDesc TableDesc::from_desc_json(std::string_view json) {
    TableRecord rec;
    try {
        rec = parse_json_record(json);
    } catch (const RecordError& e) {
        throw TableDescError::record(e);
    }
    return from_desc_record(rec);
}

}  // namespace vornakel
