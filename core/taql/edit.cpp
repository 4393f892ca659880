#include "core/taql/edit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/storage/record.hpp"
#include "core/table/table.hpp"
#include "core/table/held_writes.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

namespace {

// Integers as they are; reals saturate to the int64 range (NaN: 0).
std::int64_t integer_of(const RecordValue& v) {
    if (auto i = integer_kind_value(v)) return *i;
    switch (v.kind()) {
        case RecordValue::Kind::Float:
        case RecordValue::Kind::Double: {
            const double d = v.is<float>() ? static_cast<double>(v.as<float>()) : v.as<double>();
            if (std::isnan(d)) return 0;
            constexpr double top = 9223372036854775808.0;  // 2^63
            if (d >= top) return std::numeric_limits<std::int64_t>::max();
            if (d < -top) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        default: return 0;
    }
}

double real_of(const RecordValue& v) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return v.as<bool>() ? 1.0 : 0.0;
        case RecordValue::Kind::UChar:
        case RecordValue::Kind::Short:
        case RecordValue::Kind::UShort:
        case RecordValue::Kind::Int:
        case RecordValue::Kind::UInt:
        case RecordValue::Kind::Int64: return static_cast<double>(integer_of(v));
        case RecordValue::Kind::Float: return v.as<float>();
        case RecordValue::Kind::Double: return v.as<double>();
        default: return 0.0;
    }
}

// TaQL writes a complex number as a pair of reals: complex(1, 2) evaluates
// to the two-element list [1, 2].
std::optional<DComplex> complex_pair(const RecordValue& v) {
    const auto* a = v.if_<ArrayValue>();
    if (!a || a->shape.size() != 1 || a->size() != 2) return std::nullopt;
    const std::vector<RecordValue> e = a->elements();
    for (const auto& x : e)
        if (x.kind() > RecordValue::Kind::Double) return std::nullopt;
    return DComplex(real_of(e[0]), real_of(e[1]));
}

}  // namespace

TaqlTable empty_table() { return TaqlTable{}; }

std::optional<std::size_t> column_position(const TableDesc& desc, std::string_view name) {
    for (std::size_t i = 0; i < desc.columns.size(); ++i)
        if (desc.columns[i].name == name) return i;
    return std::nullopt;
}


RecordValue coerce_to(DataType type, const RecordValue& value) {
    switch (type) {
        case DataType::Bool:
            if (value.is<bool>()) return value;
            return integer_of(value) != 0;
        case DataType::UChar: return static_cast<std::uint8_t>(integer_of(value));
        case DataType::Short: return static_cast<std::int16_t>(integer_of(value));
        case DataType::UShort: return static_cast<std::uint16_t>(integer_of(value));
        case DataType::Int: return static_cast<std::int32_t>(integer_of(value));
        case DataType::UInt: return static_cast<std::uint32_t>(integer_of(value));
        case DataType::Int64: return integer_of(value);
        case DataType::Float: return static_cast<float>(real_of(value));
        case DataType::Double: return real_of(value);
        case DataType::Complex:
            if (value.is<Complex>()) return value;
            if (const auto* d = value.if_<DComplex>())
                return Complex(static_cast<float>(d->real()), static_cast<float>(d->imag()));
            if (auto pair = complex_pair(value))
                return Complex(static_cast<float>(pair->real()), static_cast<float>(pair->imag()));
            return Complex(static_cast<float>(real_of(value)), 0.0f);
        case DataType::DComplex:
            if (value.is<DComplex>()) return value;
            if (const auto* c = value.if_<Complex>()) return DComplex(c->real(), c->imag());
            if (auto pair = complex_pair(value)) return *pair;
            return DComplex(real_of(value), 0.0);
        case DataType::String:
            if (value.is<std::string>()) return value;
            return stringify(cell_value(value));
        default: return value;
    }
}

std::optional<IntRange> integer_range(DataType type) noexcept {
    switch (type) {
        case DataType::UChar: return IntRange{0, std::numeric_limits<std::uint8_t>::max()};
        case DataType::Short:
            return IntRange{std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
        case DataType::UShort: return IntRange{0, std::numeric_limits<std::uint16_t>::max()};
        case DataType::Int:
            return IntRange{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
        case DataType::UInt: return IntRange{0, std::numeric_limits<std::uint32_t>::max()};
        case DataType::Int64:
            return IntRange{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
        default: return std::nullopt;
    }
}

namespace {

std::optional<double> real_value(const RecordValue& v) noexcept {
    if (const auto* f = v.if_<float>()) return static_cast<double>(*f);
    if (const auto* d = v.if_<double>()) return *d;
    return std::nullopt;
}

[[noreturn]] void cannot_hold(DataType type, std::string_view value, std::string_view why) {
    throw TaqlError::eval(fmt::format("{} cannot hold {}{}", data_type_name(type), value, why));
}

bool numeric_type(DataType type) noexcept {
    switch (type) {
        case DataType::Bool:
        case DataType::UChar:
        case DataType::Short:
        case DataType::UShort:
        case DataType::Int:
        case DataType::UInt:
        case DataType::Int64:
        case DataType::Float:
        case DataType::Double:
        case DataType::Complex:
        case DataType::DComplex: return true;
        default: return false;
    }
}

// A value of a kind the column's type has no conversion for: a text, a
// record or an array for a number, a complex number (a pair of reals in
// TaQL) for a real number or a truth value, an array for a text. The plain
// conversion makes zero (or the text [array]) of it, so that a statement
// would store zeros for data it could not convert and report success.
void refuse_unconvertible(DataType type, const RecordValue& value) {
    using K = RecordValue::Kind;
    const bool complex_column = type == DataType::Complex || type == DataType::DComplex;
    const auto* array = value.if_<ArrayValue>();
    switch (value.kind()) {
        case K::String:
            if (numeric_type(type)) cannot_hold(type, debug(cell_value(value)), ": a text is not a number");
            return;
        case K::Record:
        case K::Table:
            if (numeric_type(type)) cannot_hold(type, value.kind() == K::Table ? "a table reference" : "a record", "");
            return;
        case K::Complex:
        case K::DComplex:
            if ((numeric_type(type) && !complex_column) || type == DataType::String) {
                const DComplex c = value.is<DComplex>() ? value.as<DComplex>() : DComplex(value.as<Complex>());
                cannot_hold(type, fmt::format("the complex number ({}, {})", float_debug(c.real()), float_debug(c.imag())),
                            ": a complex number has no value of this type");
            }
            return;
        case K::Array:
            // TaQL's complex numbers travel as a pair of reals.
            if (complex_column && complex_pair(value)) return;
            if (numeric_type(type) || type == DataType::String) {
                const std::size_t n = array->size();
                cannot_hold(type, fmt::format("an array of {} value{}", n, n == 1 ? "" : "s"),
                            complex_column ? ": a complex number is a pair of reals" : ": it holds one value a row");
            }
            return;
        default: return;
    }
}

}  // namespace

RecordValue coerce_stored(DataType type, const RecordValue& value) {
    refuse_unconvertible(type, value);
    if (const auto range = integer_range(type)) {
        // Made only for a value refused: this runs once per stored cell.
        const auto span = [&] { return fmt::format(": it holds {} to {}", range->lo, range->hi); };
        if (const auto d = real_value(value)) {
            if (!std::isfinite(*d)) cannot_hold(type, float_debug(*d), "");
            // Truncated toward zero, as the conversion does; 2^63 is the
            // first double past the 64-bit range.
            const double t = std::trunc(*d);
            if (t < -9223372036854775808.0 || t >= 9223372036854775808.0 || static_cast<std::int64_t>(t) < range->lo ||
                static_cast<std::int64_t>(t) > range->hi)
                cannot_hold(type, float_debug(*d), span());
        } else if (const auto i = integer_kind_value(value); i && !value.is<bool>()) {
            if (*i < range->lo || *i > range->hi) cannot_hold(type, fmt::format("{}", *i), span());
        }
    } else if (type == DataType::Float || type == DataType::Complex) {
        // What rounds to the largest Float is kept; from half a unit past
        // it (2^103), a number would round to infinity.
        const auto finite_past_float = [](double d) {
            const double limit = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
            return std::isfinite(d) && std::fabs(d) >= limit;
        };
        std::optional<double> d = real_value(value);
        if (const auto* c = value.if_<DComplex>(); c && finite_past_float(c->real())) d = c->real();
        else if (c && finite_past_float(c->imag())) d = c->imag();
        if (d && finite_past_float(*d)) cannot_hold(type, float_debug(*d), ": past the range of a 32-bit float");
    }
    return coerce_to(type, value);
}

namespace {

[[noreturn]] void too_large(std::span<const std::int64_t> shape) {
    throw TaqlError::eval(fmt::format("array shape {} is too large", fmt::join(shape, "x")));
}

std::int64_t checked_count(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (const std::int64_t extent : shape) {
        const std::int64_t e = extent < 0 ? 0 : extent;
        if (e > std::numeric_limits<std::int32_t>::max() || __builtin_mul_overflow(count, e, &count)) too_large(shape);
    }
    return count;
}

}  // namespace

void probe_array(DataType type, std::span<const std::int64_t> shape) {
    const std::int64_t count = checked_count(shape);
    const std::size_t width = type == DataType::String ? sizeof(std::string) : std::max<std::size_t>(fixed_element_bytes(type), 1);
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(count), width, &bytes)) too_large(shape);
    void* p = ::operator new(bytes, std::nothrow);
    if (!p) too_large(shape);
    ::operator delete(p);
}

RecordValue zero_array(DataType type, std::span<const std::int64_t> shape) {
    ArrayValue a;
    const auto n = static_cast<std::size_t>(checked_count(shape));
    for (const std::int64_t extent : shape) a.shape.push_back(static_cast<std::uint32_t>(extent < 0 ? 0 : extent));
    try {
        switch (type) {
            case DataType::Bool: a.data = std::vector<bool>(n, false); break;
            case DataType::UChar: a.data = std::vector<std::uint8_t>(n, 0); break;
            case DataType::Short: a.data = std::vector<std::int16_t>(n, 0); break;
            case DataType::UShort: a.data = std::vector<std::uint16_t>(n, 0); break;
            case DataType::Int: a.data = std::vector<std::int32_t>(n, 0); break;
            case DataType::UInt: a.data = std::vector<std::uint32_t>(n, 0); break;
            case DataType::Int64: a.data = std::vector<std::int64_t>(n, 0); break;
            case DataType::Float: a.data = std::vector<float>(n, 0.0f); break;
            case DataType::Double: a.data = std::vector<double>(n, 0.0); break;
            case DataType::Complex: a.data = std::vector<Complex>(n); break;
            case DataType::DComplex: a.data = std::vector<DComplex>(n); break;
            case DataType::String: a.data = std::vector<std::string>(n); break;
            default: a.data = std::vector<double>(); break;
        }
    } catch (const std::bad_alloc&) {
        too_large(shape);
    } catch (const std::length_error&) {
        too_large(shape);
    }
    return a;
}

void expect_statement_end(Parser& p) {
    if (const Tok* t = p.peek(); t && t->is_op(";")) p.next();
    if (p.at_end()) return;
    const auto& all = p.tokens();
    const std::span<const Tok> rest(all.data() + p.pos(), all.size() - p.pos());
    throw TaqlError::parse(fmt::format("trailing tokens after query: {}", debug(rest)));
}

TableEdit writable_edit(const TableSource& source) {
    const std::shared_ptr<const Table> core = core_table_of(source);
    if (core && core->view())
        throw TaqlError::eval(fmt::format(
            "cannot modify {}: it is a reference table (query/sort result), which is read-only", source.name()));
    const std::filesystem::path dir = absolute_dir(source.dir());
    // Image puts this process holds for the table go first: written out
    // after the statement, they would undo its changes.
    write_held_writes(dir);
    const LockOptions options{5, 0, LockMode::User, false};
    // The lock is taken before the table is read again, so that no other
    // writer's change can fall between the read and the flush. A change of
    // the description since the caller opened the table (or while the lock
    // was awaited) calls for a fresh buffer of the description found.
    TableDesc desc = source.desc();
    // The caller's table.dat serves while the sync record and the file say
    // it is the one on disk: a parse less per statement.
    bool first = true;
    for (;;) {
        try {
            const bool as_opened = first && core && core->dir() == dir && core->unchanged_since_open();
            first = false;
            WritableTable buffer =
                WritableTable::create_with_lock(dir, std::move(desc), options, as_opened ? &core->table_dat() : nullptr);
            // The record lock lets the other threads of this process in:
            // their flushes are kept off until the statement's flush.
            buffer.hold_writers();
            buffer.lock(true, 0);
            // The caller's table serves as read under the lock when nothing
            // changed the table since it was opened.
            std::shared_ptr<const Table> now =
                core && core->dir() == dir && core->unchanged_since_open() ? core : Table::open(dir);
            if (now->desc() != buffer.desc) {
                desc = now->desc();
                continue;
            }
            buffer.set_loaded_nrow(now->nrows());
            return TableEdit{std::move(buffer), table_source(std::move(now))};
        } catch (const TaqlError&) {
            throw;
        } catch (const Error& e) {
            throw TaqlError::eval(fmt::format("cannot edit table {}: {}", source.name(), e.what()));
        }
    }
}

}  // namespace vornakel::taql
