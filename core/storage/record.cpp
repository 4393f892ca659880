/*
 * Reads and writes records, their descriptions and their arrays as AipsIO objects. A record is its
 * description, then its record type, then bare values in field order, so the description alone
 * tells a reader how to take the values apart. Sub-records are either inline values or objects of
 * their own, and an empty sub-description is the mark that tells the two apart. Writing therefore
 * first brings the descriptions into line with the values held. The nesting depth starts at 1 in
 * the public functions and is passed down through each recursion, and the reading functions turn
 * stream errors into RecordError.
 */
#include "core/storage/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/text.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel {

namespace {

// Run `f`, turning a stream error into the record codec's error.
template <class F>
auto wrap_aipsio(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const AipsIoError& e) {
        // read_array and read_scalar_value wrap themselves as well, so an error inside one of them
        // is already translated when it reaches the wrapper of an enclosing record.
        throw RecordError::aips_io(e);
    }
}

// The outermost record or description has depth 1, and a depth equal to max_record_depth still
// passes. Readers and writers recurse once per level, so this bounds the stack that deeply nested
// input can use.
void check_depth(std::size_t depth) {
    if (depth > max_record_depth)
        throw RecordError::message(fmt::format("record nesting deeper than {} levels", max_record_depth));
}

// ---------------------------------------------------------------- reading

RecordDesc read_desc(Reader& r, std::size_t depth);
// Declared ahead because read_record and read_data call each other for sub-records that are
// objects of their own.
TableRecord read_record(Reader& r, std::size_t depth);
std::vector<RecordValue> read_data(Reader& r, const RecordDesc& desc, std::size_t depth);

RecordDesc read_desc(Reader& r, std::size_t depth) {
    check_depth(depth);
    const ObjectHeader h = r.read_object(false, "RecordDesc");
    const std::int32_t nfields = r.read_i32();
    RecordDesc desc;
    // A count of zero or below gives an empty description and no error. For a sub-record this is a
    // meaningful result: read_data then expects a complete object in its place.
    if (nfields < 1) return desc;
    // Every field takes at least a name length and a type code.
    desc.fields.reserve(std::min<std::size_t>(static_cast<std::size_t>(nfields), r.remaining() / 8));
    for (std::int32_t i = 0; i < nfields; ++i) {
        RecordDescField f;
        f.name = r.read_string();
        f.data_type = data_type_from_i32(r.read_i32());
        // After the name and type code comes one part that depends on the type: a string for a
        // table, a nested description for a record, a shape for an array, nothing for a scalar.
        // write_desc must keep the same order.
        if (f.data_type == DataType::Table) {
            f.table_desc_name = r.read_string();
        } else if (f.data_type == DataType::Record) {
            f.sub_desc = read_desc(r, depth + 1);
        } else if (is_array_type(f.data_type)) {
            f.shape = r.read_iposition();
        }
        // Field comments are present from version 2 on. Reading one from a version 1 description
        // would consume the start of the next field.
        if (h.version > 1) f.comment = r.read_string();
        desc.fields.push_back(std::move(f));
    }
    return desc;
}

// A sub-record stored as an object of its own is described by an empty
// description in its parent; the parent's description is made to describe it
// as it is, as for a record built in memory, so that both compare equal (the
// writer describes the values it writes in either case).
void describe_sub_records(TableRecord& rec) {
    // Runs once the values are read. Records further down have been through this step already, so
    // the description copied from a sub-record is itself filled in. A sub-description that has
    // fields is left alone.
    for (std::size_t i = 0; i < rec.desc.fields.size() && i < rec.values.size(); ++i)
        if (const auto* sub = rec.values[i].if_<TableRecord>(); sub && rec.desc.fields[i].sub_desc &&
                                                                 rec.desc.fields[i].sub_desc->fields.empty())
            rec.desc.fields[i].sub_desc = sub->desc;
}

TableRecord read_record(Reader& r, std::size_t depth) {
    check_depth(depth);
    const ObjectHeader h = r.read_object_start(false);
    // The header is read without demanding a type name, so that a different one can be reported by
    // name.
    if (h.type_name != "TableRecord") throw RecordError::legacy_keyword_set(h.type_name);
    TableRecord rec;
    // The description begins at the record's own depth, not one deeper, because its
    // sub-descriptions and the sub-records in read_data then go down in step.
    rec.desc = read_desc(r, depth);
    rec.record_type = r.read_i32();
    rec.values = read_data(r, rec.desc, depth);
    describe_sub_records(rec);
    return rec;
}

// Gives one value per field, in the order of the description. The values carry no field names, so
// a description that differs from the one used for writing would misread everything after the
// first difference.
std::vector<RecordValue> read_data(Reader& r, const RecordDesc& desc, std::size_t depth) {
    check_depth(depth);
    std::vector<RecordValue> values;
    values.reserve(desc.fields.size());
    for (const auto& f : desc.fields) {
        if (f.data_type == DataType::Table) {
            values.emplace_back(TableRef{r.read_string()});
        } else if (f.data_type == DataType::Record) {
            if (f.sub_desc && !f.sub_desc->fields.empty()) {
                // Only a record of fixed structure is stored inline.
                TableRecord sub;
                // The inline form stores no record type, so the fixed one is filled in.
                sub.record_type = fixed_record_type;
                // The sub-record gets its own copy of the description, which describe_sub_records
                // may then change without touching desc.
                sub.desc = *f.sub_desc;
                sub.values = read_data(r, sub.desc, depth + 1);
                describe_sub_records(sub);
                values.emplace_back(std::move(sub));
            } else {
                // No sub-description, or one without fields, means a complete TableRecord object
                // with its own description and type follows.
                values.emplace_back(read_record(r, depth + 1));
            }
        } else if (is_array_type(f.data_type)) {
            values.emplace_back(read_array(r, element_type(f.data_type)));
        } else {
            values.push_back(read_scalar_value(r, f.data_type));
        }
    }
    return values;
}

// Reads n elements into a vector of T and makes that the array's data. min_width is the least
// number of bytes one element can take: with a count of 4000000000 and 100 bytes left at width 4,
// room for 25 elements is reserved. Strings pass 4, the size of their length word.
template <class T, class Read>
void read_elements(Reader& r, std::uint32_t n, std::size_t min_width, ArrayData& data, Read read_one) {
    std::vector<T> v;
    // Never reserve beyond what the remaining bytes can hold.
    v.reserve(std::min<std::size_t>(n, r.remaining() / min_width));
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(read_one());
    data = std::move(v);
}

// ---------------------------------------------------------------- writing

}  // namespace

// Widens Bool and the integer kinds to int64, which holds all their values, the largest UInt
// included. Other kinds give nothing even when they hold a whole number, so a Double 3.0 is not an
// integer here but is one for exact_integer.
std::optional<std::int64_t> integer_kind_value(const RecordValue& v) noexcept {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return v.as<bool>() ? 1 : 0;
        case RecordValue::Kind::UChar: return v.as<std::uint8_t>();
        case RecordValue::Kind::Short: return v.as<std::int16_t>();
        case RecordValue::Kind::UShort: return v.as<std::uint16_t>();
        case RecordValue::Kind::Int: return v.as<std::int32_t>();
        case RecordValue::Kind::UInt: return v.as<std::uint32_t>();
        case RecordValue::Kind::Int64: return v.as<std::int64_t>();
        default: return std::nullopt;
    }
}

namespace {

// The exact integer a value stands for, when it stands for one.
std::optional<std::int64_t> exact_integer(const RecordValue& v) {
    // Whole numbers only: 3.0 gives 3, while 2.5, NaN and the infinities give nothing. The bounds
    // keep the cast below defined, since converting a double outside the int64 range is undefined
    // behaviour.
    auto from_double = [](double d) -> std::optional<std::int64_t> {
        // [-2^63, 2^63) holds every double that converts to int64 exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    };
    // Integer kinds are taken first and directly, so a large Int64 is not rounded by a trip
    // through double.
    if (auto i = integer_kind_value(v)) return i;
    switch (v.kind()) {
        case RecordValue::Kind::Float: return from_double(v.as<float>());
        case RecordValue::Kind::Double: return from_double(v.as<double>());
        case RecordValue::Kind::Complex:
            // A complex value counts as an integer only when its imaginary part is zero: (3, 0)
            // gives 3 and (3, 1) gives nothing. A NaN imaginary part compares unequal to zero and
            // is refused as well.
            if (v.as<Complex>().imag() != 0) return std::nullopt;
            return from_double(v.as<Complex>().real());
        case RecordValue::Kind::DComplex:
            if (v.as<DComplex>().imag() != 0) return std::nullopt;
            return from_double(v.as<DComplex>().real());
        default: return std::nullopt;
    }
}

// The value as a complex number, for every numeric kind.
std::optional<DComplex> numeric_value(const RecordValue& v) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return DComplex(v.as<bool>() ? 1.0 : 0.0, 0.0);
        case RecordValue::Kind::UChar: return DComplex(v.as<std::uint8_t>(), 0.0);
        case RecordValue::Kind::Short: return DComplex(v.as<std::int16_t>(), 0.0);
        case RecordValue::Kind::UShort: return DComplex(v.as<std::uint16_t>(), 0.0);
        case RecordValue::Kind::Int: return DComplex(v.as<std::int32_t>(), 0.0);
        case RecordValue::Kind::UInt: return DComplex(v.as<std::uint32_t>(), 0.0);
        // Beyond 2^53 this rounds: 9007199254740993 becomes 9007199254740992. Integer targets use
        // exact_integer for that reason.
        case RecordValue::Kind::Int64: return DComplex(static_cast<double>(v.as<std::int64_t>()), 0.0);
        case RecordValue::Kind::Float: return DComplex(v.as<float>(), 0.0);
        case RecordValue::Kind::Double: return DComplex(v.as<double>(), 0.0);
        case RecordValue::Kind::Complex: return DComplex(v.as<Complex>().real(), v.as<Complex>().imag());
        case RecordValue::Kind::DComplex: return v.as<DComplex>();
        // Strings, tables, records and arrays have no numeric value, which the callers report
        // through cannot_write.
        default: return std::nullopt;
    }
}

// A double narrowed to float, unless a finite value would overflow.
std::optional<float> narrow(double d) {
    // Only overflow is refused: 1e300 gives nothing, but an infinity or NaN that was there already
    // passes, and ordinary rounding such as that of 0.1 is accepted.
    const float f = static_cast<float>(d);
    if (std::isinf(f) && std::isfinite(d)) return std::nullopt;
    return f;
}

// Used for the text of error messages. Kinds without a short form, such as records and arrays,
// give an empty string, and cannot_write then leaves out the space before it too.
std::string value_text(const RecordValue& v) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return v.as<bool>() ? "true" : "false";
        case RecordValue::Kind::UChar: return fmt::format("{}", v.as<std::uint8_t>());
        case RecordValue::Kind::Short: return fmt::format("{}", v.as<std::int16_t>());
        case RecordValue::Kind::UShort: return fmt::format("{}", v.as<std::uint16_t>());
        case RecordValue::Kind::Int: return fmt::format("{}", v.as<std::int32_t>());
        case RecordValue::Kind::UInt: return fmt::format("{}", v.as<std::uint32_t>());
        case RecordValue::Kind::Int64: return fmt::format("{}", v.as<std::int64_t>());
        case RecordValue::Kind::Float: return format_f32_debug(v.as<float>());
        case RecordValue::Kind::Double: return format_f64_debug(v.as<double>());
        case RecordValue::Kind::Complex:
            return fmt::format("({}, {})", format_f32_debug(v.as<Complex>().real()),
                               format_f32_debug(v.as<Complex>().imag()));
        case RecordValue::Kind::DComplex:
            return fmt::format("({}, {})", format_f64_debug(v.as<DComplex>().real()),
                               format_f64_debug(v.as<DComplex>().imag()));
        case RecordValue::Kind::String: return debug_quote(v.as<std::string>());
        case RecordValue::Kind::Table: return debug_quote(v.as<TableRef>().path);
        default: return {};
    }
}

// Being noreturn, it lets callers test an optional, call this on failure and dereference the
// optional on the next line.
[[noreturn]] void cannot_write(const RecordValue& v, DataType type) {
    const std::string text = value_text(v);
    throw RecordError::message(fmt::format("cannot write {} value{}{} as {}", data_type_name(v.data_type()),
                                           text.empty() ? "" : " ", text, data_type_name(type)));
}

// Accepts any value that is exactly an integer within T, whatever its kind: for UChar, a Double
// 200.0 is written as 200, while 300, -1 and 2.5 are refused. std::in_range compares by
// mathematical value, so a negative number does not pass as a large unsigned one.
template <class T>
T integer_for(const RecordValue& v, DataType type) {
    const auto i = exact_integer(v);
    if (!i || !std::in_range<T>(*i)) cannot_write(v, type);
    return static_cast<T>(*i);
}

// Accepts every numeric kind, a complex value only with a zero imaginary part. Integers may be
// rounded on the way to double, and a NaN real part passes.
double real_for(const RecordValue& v, DataType type) {
    const auto c = numeric_value(v);
    if (!c || c->imag() != 0) cannot_write(v, type);
    return c->real();
}

// Takes the elements as bits, the counterpart of unpacked_bits in read_array. The bytes do not
// tell how many of the last bits count, so write_array puts the element count first.
void write_bool_packed(Writer& w, const std::vector<bool>& v) { w.put_bytes(packed_bits(v)); }

// A sub-record goes inline (bare values, described by the enclosing
// description) only when it has fields and is of record type 0: the inline
// form has no room for a record type, and a reader gives every inline record
// type 0. Any other sub-record is a complete object carrying its own type.
bool written_inline(const TableRecord& sub) {
    // synced and write_field must both decide by this one test. If they disagreed, the description
    // would announce one form and the values would follow in the other, and a reader would lose
    // its place.
    return sub.record_type == fixed_record_type && !sub.desc.fields.empty();
}

// Returns a copy of the record's description in which each sub-description follows from the value
// held, not from what the description said before. An inline sub-record gets its own synced
// description; any other gets an empty one, and write_record describes it when it is written.
// Fields beyond the last value keep what they had.
RecordDesc synced(const TableRecord& record, std::size_t depth) {
    check_depth(depth);
    RecordDesc desc = record.desc;
    for (std::size_t i = 0; i < desc.fields.size() && i < record.values.size(); ++i)
        if (const auto* sub = record.values[i].if_<TableRecord>())
            desc.fields[i].sub_desc = written_inline(*sub) ? synced(*sub, depth + 1) : RecordDesc{};
    return desc;
}

// Keyword sets name every array "Array<void>" and describe an array field
// without a known shape by no axes. Record cells are written as casacore
// writes the records it makes from Python values: arrays named after their
// element type ("Array<double>"), such a field described by the one axis -1.
enum class Form { KeywordSet, Cell };

void write_desc(Writer& w, const RecordDesc& desc, std::size_t depth, Form form) {
    check_depth(depth);
    // The count is stored as a signed 32-bit number, so a larger one is refused before anything of
    // this description is written.
    if (desc.fields.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw RecordError::message("record has too many fields");
    // Version 2 tells read_desc that each field ends with its comment, which is written below even
    // when empty.
    w.put_object_start("RecordDesc", 2);
    w.put_i32(static_cast<std::int32_t>(desc.fields.size()));
    for (const auto& f : desc.fields) {
        w.put_string(f.name);
        w.put_i32(data_type_code(f.data_type));
        if (f.data_type == DataType::Table) {
            w.put_string(f.table_desc_name ? *f.table_desc_name : std::string());
        } else if (f.data_type == DataType::Record) {
            // synced sets this for each field that holds a sub-record. It can still be absent when
            // the field has no such value, or when a description is passed straight to
            // write_record_desc.
            if (!f.sub_desc) throw RecordError::message("missing sub-desc");
            write_desc(w, *f.sub_desc, depth + 1, form);
        } else if (is_array_type(f.data_type)) {
            static const std::vector<std::int64_t> none;
            static const std::vector<std::int64_t> any_one_axis{-1};
            w.put_iposition(f.shape ? *f.shape : form == Form::Cell ? any_one_axis : none);
        }
        w.put_string(f.comment);
    }
    w.put_object_end();
}

// write_field needs these three before their definitions, and write_record and write_inline call
// back into it for sub-records.
void write_array(Writer& w, std::span<const std::uint32_t> shape, const ArrayData& data, Form form);
void write_record(Writer& w, const TableRecord& record, std::size_t depth, Form form);
void write_inline(Writer& w, const TableRecord& record, std::size_t depth, Form form);

// The value of one field. `nested` selects the messages of the inline form.
void write_field(Writer& w, const RecordDescField& f, const RecordValue* v, std::size_t depth, bool nested,
                 Form form) {
    // The branch follows the described type, not the kind of the value, because a reader sees only
    // the description. v is null when the record holds fewer values than fields, and every branch
    // refuses that.
    if (f.data_type == DataType::Record) {
        const TableRecord* sub = v ? v->if_<TableRecord>() : nullptr;
        if (!sub) throw RecordError::message(nested && !v ? "missing nested value" : "missing record value");
        // Same test as in synced, so the form chosen here matches the description already written.
        if (written_inline(*sub)) write_inline(w, *sub, depth + 1, form);
        else write_record(w, *sub, depth + 1, form);
    } else if (is_array_type(f.data_type)) {
        const ArrayValue* a = v ? v->if_<ArrayValue>() : nullptr;
        if (!a) {
            if (nested && !v) throw RecordError::message("missing nested value");
            throw RecordError::message(fmt::format("missing array value for {}", f.name));
        }
        // The reader takes the element type from the description; a value of
        // another element type would be misread.
        if (a->data_type() != f.data_type)
            throw RecordError::message(fmt::format("array value of type {} does not match field {} of type {}",
                                                   data_type_name(a->data_type()), debug_quote(f.name),
                                                   data_type_name(f.data_type)));
        write_array(w, a->shape, a->data, form);
    } else {
        if (!v) throw RecordError::message(nested ? "missing nested value" : "missing field value");
        write_scalar_value(w, f.data_type, *v);
    }
}

// Puts the values one after another with no header, description or record type. The enclosing
// description has to cover them, and it does so through synced.
void write_inline(Writer& w, const TableRecord& record, std::size_t depth, Form form) {
    check_depth(depth);
    for (std::size_t i = 0; i < record.desc.fields.size(); ++i)
        write_field(w, record.desc.fields[i], i < record.values.size() ? &record.values[i] : nullptr, depth, true,
                    form);
}

void write_record(Writer& w, const TableRecord& record, std::size_t depth, Form form) {
    // This call also checks the depth of this record and of its inline sub-records, before the
    // object is begun.
    const RecordDesc desc = synced(record, depth);
    w.put_object_start("TableRecord", 1);
    write_desc(w, desc, depth, form);
    w.put_i32(record.record_type);
    // By position: a record may hold a name twice, and each field keeps its
    // own value.
    for (std::size_t i = 0; i < desc.fields.size(); ++i)
        write_field(w, desc.fields[i], i < record.values.size() ? &record.values[i] : nullptr, depth, false, form);
    // The object is closed after the values, since read_record expects description, record type
    // and values all within one TableRecord object.
    w.put_object_end();
}

}  // namespace

// ---------------------------------------------------------------- public

RecordDesc RecordDesc::read(Reader& r) {
    // Depth 1 here and in the functions below is the outermost level that check_depth counts from.
    return wrap_aipsio([&] { return read_desc(r, 1); });
}

TableRecord TableRecord::read(Reader& r) {
    return wrap_aipsio([&] { return read_record(r, 1); });
}

// Reads values that stand alone, without header or record type. desc must have empty
// sub-descriptions exactly where the sub-records were written as objects of their own.
std::vector<RecordValue> read_record_data(Reader& r, const RecordDesc& desc) {
    return wrap_aipsio([&] { return read_data(r, desc, 1); });
}

RecordValue read_scalar_value(Reader& r, DataType type) {
    return wrap_aipsio([&]() -> RecordValue {
        switch (type) {
            case DataType::Bool: return r.read_bool();
            // Both types are read as an unsigned byte, so a Char written as -1 comes back as 255.
            case DataType::Char:
            case DataType::UChar: return r.read_u8();
            case DataType::Short: return r.read_i16();
            case DataType::UShort: return r.read_u16();
            case DataType::Int: return r.read_i32();
            case DataType::UInt: return r.read_u32();
            case DataType::Int64: return r.read_i64();
            case DataType::Float: return r.read_f32();
            case DataType::Double: return r.read_f64();
            case DataType::Complex: {
                // The real part is read in a statement of its own because the order in which
                // function arguments are evaluated is unspecified; two reads in one call could
                // swap the parts.
                const float re = r.read_f32();
                return Complex(re, r.read_f32());
            }
            case DataType::DComplex: {
                const double re = r.read_f64();
                return DComplex(re, r.read_f64());
            }
            case DataType::String: return r.read_string();
            // Records, tables and arrays end up here. read_data handles those types itself before
            // it calls this function.
            default: throw RecordError::unknown_data_type(data_type_code(type));
        }
    });
}

ArrayValue read_array(Reader& r, DataType element) {
    return wrap_aipsio([&] {
        const ObjectHeader h = r.read_object_start(false);
        // Accepts "Array<void>" as well as names such as "Array<double>". The name is not used to
        // pick the element type; that comes from the caller's description.
        if (!h.type_name.starts_with("Array"))
            throw AipsIoError::unexpected_type(h.body_offset, "Array<...>", h.type_name);
        const std::uint32_t ndim = r.read_u32();
        ArrayValue a;
        // The axis count is input, so the reservation is limited to the 4-byte extents that the
        // remaining bytes could hold.
        a.shape.reserve(std::min<std::size_t>(ndim, r.remaining() / 4));
        for (std::uint32_t i = 0; i < ndim; ++i) a.shape.push_back(r.read_u32());
        // Versions up to 2 store one origin word per axis between shape and count. write_array
        // writes version 3, which has none.
        if (h.version <= 2) r.skip(static_cast<std::size_t>(ndim) * 4);  // origin
        const std::uint32_t n = r.read_u32();
        switch (element) {
            case DataType::Bool: {
                // Bits are packed eight to a byte and rounded up, so 10 elements take 2 bytes.
                // Widening n before adding 7 keeps a count near 2^32 from wrapping where size_t is
                // 64 bits.
                const auto bytes = r.read_bytes((static_cast<std::size_t>(n) + 7) / 8);
                a.data = unpacked_bits(bytes.data(), 0, n);
                break;
            }
            case DataType::UChar: read_elements<std::uint8_t>(r, n, 1, a.data, [&] { return r.read_u8(); }); break;
            case DataType::Short: read_elements<std::int16_t>(r, n, 2, a.data, [&] { return r.read_i16(); }); break;
            case DataType::UShort:
                read_elements<std::uint16_t>(r, n, 2, a.data, [&] { return r.read_u16(); });
                break;
            case DataType::Int: read_elements<std::int32_t>(r, n, 4, a.data, [&] { return r.read_i32(); }); break;
            case DataType::UInt: read_elements<std::uint32_t>(r, n, 4, a.data, [&] { return r.read_u32(); }); break;
            case DataType::Int64: read_elements<std::int64_t>(r, n, 8, a.data, [&] { return r.read_i64(); }); break;
            case DataType::Float: read_elements<float>(r, n, 4, a.data, [&] { return r.read_f32(); }); break;
            case DataType::Double: read_elements<double>(r, n, 8, a.data, [&] { return r.read_f64(); }); break;
            case DataType::Complex:
                read_elements<Complex>(r, n, 8, a.data, [&] {
                    const float re = r.read_f32();
                    return Complex(re, r.read_f32());
                });
                break;
            case DataType::DComplex:
                read_elements<DComplex>(r, n, 16, a.data, [&] {
                    const double re = r.read_f64();
                    return DComplex(re, r.read_f64());
                });
                break;
            case DataType::String:
                read_elements<std::string>(r, n, 4, a.data, [&] { return r.read_string(); });
                break;
            default: throw RecordError::unknown_data_type(data_type_code(element));
        }
        return a;
    });
}

// Gives the description to store when the values are written separately with
// write_record_data_values.
RecordDesc synced_desc(const TableRecord& record) { return synced(record, 1); }

// Writes the description as given, without comparing it to any values. For a record whose values
// follow, pass the result of synced_desc.
void write_record_desc(Writer& w, const RecordDesc& desc) { write_desc(w, desc, 1, Form::KeywordSet); }

void write_table_record(Writer& w, const TableRecord& record) { write_record(w, record, 1, Form::KeywordSet); }

// Writes the bare values only. To read them back, read_record_data needs the description that
// synced_desc gives for the same record.
void write_record_data_values(Writer& w, const TableRecord& record) { write_inline(w, record, 1, Form::KeywordSet); }

void write_array_value(Writer& w, std::span<const std::uint32_t> shape, const ArrayData& data) {
    write_array(w, shape, data, Form::KeywordSet);
}

// A cell is the magic number followed by one TableRecord in the Cell form. The writer is local, so
// when a value cannot be written the exception leaves no partial cell behind.
std::vector<std::uint8_t> encode_record_cell(const TableRecord& record) {
    Writer w(false);
    w.put_magic();
    write_record(w, record, 1, Form::Cell);
    return w.take();
}

TableRecord decode_record_cell(std::span<const std::uint8_t> bytes) {
    return wrap_aipsio([&] {
        Reader r(bytes, 0, false);
        const std::uint32_t magic = r.read_u32();
        // The bytes must begin with the magic number that encode_record_cell puts there;
        // read_record itself does not expect one. The error is thrown inside the wrapper and so
        // reaches the caller as a RecordError.
        if (magic != aipsio_magic) throw AipsIoError::bad_magic(0, magic);
        return read_record(r, 1);
    });
}

namespace {

void write_array(Writer& w, std::span<const std::uint32_t> shape, const ArrayData& data, Form form) {
    // The count comes from the data and not from the shape. Both it and the number of axes are
    // checked before the casts to 32 bits below, which would otherwise drop the high bits.
    const std::size_t n = array_data_size(data);
    if (shape.size() > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max())
        throw RecordError::message("array too large for a record");
    if (form == Form::Cell)
        w.put_object_start(fmt::format("Array<{}>", column_type_name(element_type(array_data_type(data)))), 3);
    else
        w.put_object_start("Array<void>", 3);
    // Axis count, extents, element count, then elements: the order read_array expects for version
    // 3.
    w.put_u32(static_cast<std::uint32_t>(shape.size()));
    for (auto e : shape) w.put_u32(e);
    w.put_u32(static_cast<std::uint32_t>(n));
    std::visit(
        [&](const auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            // std::vector<bool> hands out proxies and not bool references, so the element type is
            // taken from value_type and the whole vector is packed at once.
            if constexpr (std::is_same_v<E, bool>) {
                write_bool_packed(w, v);
            } else {
                for (const auto& x : v) {
                    // Unsigned 16-bit and 32-bit elements go through the signed calls with their
                    // bits unchanged: 65535 is passed as -1, and read_u16 gives 65535 again.
                    if constexpr (std::is_same_v<E, std::uint8_t>) w.put_u8(x);
                    else if constexpr (std::is_same_v<E, std::int16_t> || std::is_same_v<E, std::uint16_t>) w.put_i16(static_cast<std::int16_t>(x));
                    else if constexpr (std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::uint32_t>) w.put_i32(static_cast<std::int32_t>(x));
                    else if constexpr (std::is_same_v<E, std::int64_t>) w.put_i64(x);
                    else if constexpr (std::is_same_v<E, float>) w.put_f32(x);
                    else if constexpr (std::is_same_v<E, double>) w.put_f64(x);
                    else if constexpr (std::is_same_v<E, Complex>) { w.put_f32(x.real()); w.put_f32(x.imag()); }
                    else if constexpr (std::is_same_v<E, DComplex>) { w.put_f64(x.real()); w.put_f64(x.imag()); }
                    else w.put_string(x);
                }
            }
        },
        data);
    w.put_object_end();
}

}  // namespace

void write_scalar_value(Writer& w, DataType type, const RecordValue& v) {
    switch (type) {
        case DataType::Bool: {
            // Any integer counts, non-zero meaning true.
            const auto i = exact_integer(v);
            // This test depends on the order of Kind: whatever stands after Int64 is refused, even
            // where exact_integer found a whole number.
            const bool is_int_kind = v.kind() <= RecordValue::Kind::Int64;
            if (!i || !is_int_kind) cannot_write(v, type);
            w.put_bool(*i != 0);
            return;
        }
        case DataType::Char:
        case DataType::UChar:
            // Char data are held as UChar; a negative Char value in the
            // signed view still fits its byte.
            if (type == DataType::Char) {
                const auto i = exact_integer(v);
                // The range joins the signed and unsigned views of a byte. Both -1 and 255 are
                // written as the byte 255, while 256 and -129 are refused.
                if (!i || *i < -128 || *i > 255) cannot_write(v, type);
                w.put_u8(static_cast<std::uint8_t>(*i));
            } else {
                w.put_u8(integer_for<std::uint8_t>(v, type));
            }
            return;
        case DataType::Short: w.put_i16(integer_for<std::int16_t>(v, type)); return;
        case DataType::UShort: w.put_u16(integer_for<std::uint16_t>(v, type)); return;
        case DataType::Int: w.put_i32(integer_for<std::int32_t>(v, type)); return;
        case DataType::UInt: w.put_u32(integer_for<std::uint32_t>(v, type)); return;
        case DataType::Int64:
            // Int64 values beyond 2^53 must not pass through a double.
            if (const auto* p = v.if_<std::int64_t>()) w.put_i64(*p);
            else w.put_i64(integer_for<std::int64_t>(v, type));
            return;
        case DataType::Float: {
            // A value that is already a float is written as it is, without the conversions below.
            if (const auto* p = v.if_<float>()) {
                w.put_f32(*p);
                return;
            }
            // Rounding is accepted and overflow is not: an Int 16777217 is written as 16777216,
            // and a Double 1e300 is refused.
            const auto f = narrow(real_for(v, type));
            if (!f) cannot_write(v, type);
            w.put_f32(*f);
            return;
        }
        case DataType::Double: w.put_f64(real_for(v, type)); return;
        case DataType::Complex: {
            // Real and integer kinds are accepted too and get a zero imaginary part. Either part
            // overflowing a float refuses the whole value, before anything is written.
            const auto c = numeric_value(v);
            if (!c) cannot_write(v, type);
            const auto re = narrow(c->real());
            const auto im = narrow(c->imag());
            if (!re || !im) cannot_write(v, type);
            w.put_f32(*re);
            w.put_f32(*im);
            return;
        }
        case DataType::DComplex: {
            const auto c = numeric_value(v);
            if (!c) cannot_write(v, type);
            w.put_f64(c->real());
            w.put_f64(c->imag());
            return;
        }
        case DataType::String:
        // A table is stored as its path alone, so a plain string serves for it, and a table
        // reference can likewise fill a String field.
        case DataType::Table:
            if (const auto* s = v.if_<std::string>()) w.put_string(*s);
            else if (const auto* t = v.if_<TableRef>()) w.put_string(t->path);
            else cannot_write(v, type);
            return;
        // Records and arrays have no scalar form; write_field sends them to their own writers
        // before it comes here.
        default:
            throw RecordError::message(fmt::format("data type {} has no scalar form", data_type_name(type)));
    }
}

}  // namespace vornakel
