#include "core/taql/column_types.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/storage/record.hpp"
#include "core/taql/error.hpp"
#include "core/taql/strings.hpp"

namespace vornakel::taql {

namespace {

bool is_number(ValueClass c) noexcept {
    return c == ValueClass::Bool || c == ValueClass::Int || c == ValueClass::Float;
}

// The type of the cells a class of values is stored as.
std::string_view stored_name(ValueClass c) noexcept {
    switch (c) {
        case ValueClass::Bool: return "Bool";
        case ValueClass::Int: return "Int64";
        case ValueClass::Float: return "Double";
        case ValueClass::Str: return "String";
        case ValueClass::Unknown: break;
    }
    return "?";
}

// The class of a value of a column's data type (of its elements for an
// array column).
ValueClass type_class(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return ValueClass::Bool;
        case DataType::UChar:
        case DataType::Short:
        case DataType::UShort:
        case DataType::Int:
        case DataType::UInt:
        case DataType::Int64: return ValueClass::Int;
        case DataType::Float:
        case DataType::Double: return ValueClass::Float;
        case DataType::String: return ValueClass::Str;
        default: return ValueClass::Unknown;
    }
}

ValueClass column_class(const ColumnDesc& c) noexcept {
    return c.kind.is_array() ? ValueClass::Unknown : type_class(c.data_type);
}

// The class of the elements of an expression that is a bare name of an
// array column; Unknown for any other.
ValueClass element_class_of(const EvalCtx& ctx, const Expr& e) {
    const auto* n = std::get_if<Expr::Name>(&e.v);
    if (!n || is_rowid_name(n->name)) return ValueClass::Unknown;
    const auto c = ctx.column_number(n->name);
    if (!c) return ValueClass::Unknown;
    const ColumnDesc& col = ctx.table().desc().columns[*c];
    return col.kind.is_array() ? type_class(col.data_type) : ValueClass::Unknown;
}

// The group functions of the evaluator, over the column they name.
std::optional<ValueClass> group_class(std::string_view upper, const ArgClass& column) {
    const ValueClass values = column.scalar != ValueClass::Unknown ? column.scalar : column.element;
    const bool number = values == ValueClass::Bool || values == ValueClass::Int || values == ValueClass::Float;
    if (upper == "GCOUNT" || upper == "GNTRUE" || upper == "GNFALSE") return ValueClass::Int;
    if (upper == "GANY" || upper == "GALL") return ValueClass::Bool;
    if (upper == "GFIRST" || upper == "GLAST") return column.scalar;
    if (upper == "GMIN" || upper == "GMAX" || upper == "GSUM" || upper == "GPRODUCT" || upper == "GSUMSQR")
        return number ? (values == ValueClass::Float ? ValueClass::Float : ValueClass::Int) : ValueClass::Unknown;
    if (upper == "GAVG" || upper == "GMEAN" || upper == "GRMS" || upper == "GVARIANCE" || upper == "GSTDDEV" ||
        upper == "GMEDIAN" || upper == "GFRACTILE")
        return number ? ValueClass::Float : ValueClass::Unknown;
    if (upper == "GROWID" || upper == "GAGGR") return ValueClass::Unknown;
    if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return ValueClass::Int;
    if (upper == "ISCOLUMN" || upper == "ISKEYWORD") return ValueClass::Bool;
    return std::nullopt;
}

// Both branches of an IIF: one class, the wider of two numbers, or a clash.
ExprType either(const ExprType& a, const ExprType& b) noexcept {
    if (a.clash != ValueClass::Unknown) return a;
    if (b.clash != ValueClass::Unknown) return b;
    if (a.cls == ValueClass::Unknown || b.cls == ValueClass::Unknown) return {};
    if (a.cls == b.cls) return a;
    if (is_number(a.cls) && is_number(b.cls))
        return {a.cls == ValueClass::Float || b.cls == ValueClass::Float ? ValueClass::Float : ValueClass::Int};
    return {a.cls, b.cls};
}

ValueClass binary_class(BinOp::Kind k, ValueClass l, ValueClass r) noexcept {
    switch (k) {
        case BinOp::Kind::Like:
        case BinOp::Kind::In:
        case BinOp::Kind::Regex: return ValueClass::Bool;
        case BinOp::Kind::Add:
        case BinOp::Kind::Sub:
        case BinOp::Kind::Mul:
        case BinOp::Kind::Div:
        case BinOp::Kind::Mod:
            if (!is_number(l) || !is_number(r)) return ValueClass::Unknown;
            return l == ValueClass::Float || r == ValueClass::Float ? ValueClass::Float : ValueClass::Int;
        default:
            // Logic and comparisons: a truth value, unless an operand is an
            // array (which the unknown class may be), which makes one of them.
            return l == ValueClass::Unknown || r == ValueClass::Unknown ? ValueClass::Unknown : ValueClass::Bool;
    }
}

// The class of a cell of a result column, Unknown for what is not a number
// or a text.
ValueClass cell_class(const RecordValue& v) noexcept {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return ValueClass::Bool;
        case RecordValue::Kind::Float:
        case RecordValue::Kind::Double: return ValueClass::Float;
        case RecordValue::Kind::String: return ValueClass::Str;
        default: return integer_kind_value(v) ? ValueClass::Int : ValueClass::Unknown;
    }
}

double real_of(const RecordValue& v) noexcept {
    if (const auto* f = v.if_<float>()) return static_cast<double>(*f);
    if (const auto* d = v.if_<double>()) return *d;
    return static_cast<double>(integer_kind_value(v).value_or(0));
}

// The class of an array's elements: Float for any real type, Int for the
// integer types and Bool, Str for texts; Unknown for complex numbers.
ValueClass element_class(const ArrayValue& a) noexcept {
    switch (element_type(a.data_type())) {
        case DataType::Float:
        case DataType::Double: return ValueClass::Float;
        case DataType::String: return ValueClass::Str;
        case DataType::Complex:
        case DataType::DComplex: return ValueClass::Unknown;
        default: return ValueClass::Int;
    }
}

ArrayValue real_array(const ArrayValue& a) {
    std::vector<double> out;
    out.reserve(a.size());
    std::visit(
        [&](const auto& elems) {
            using E = typename std::decay_t<decltype(elems)>::value_type;
            if constexpr (std::is_arithmetic_v<E>)
                for (const auto e : elems) out.push_back(static_cast<double>(e));
        },
        a.data);
    return ArrayValue{a.shape, std::move(out)};
}

[[noreturn]] void mixed(std::string_view name, std::string_view a, std::string_view b) {
    throw TaqlError::eval(fmt::format("result column {} mixes {} and {} values", name, a, b));
}

}  // namespace

ExprType expression_type(const EvalCtx& ctx, const Expr& expr) {
    return std::visit(
        [&](const auto& x) -> ExprType {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Int>) {
                return {ValueClass::Int};
            } else if constexpr (std::is_same_v<T, Expr::Float>) {
                return {ValueClass::Float};
            } else if constexpr (std::is_same_v<T, Expr::Str>) {
                return {ValueClass::Str};
            } else if constexpr (std::is_same_v<T, Expr::Name>) {
                if (is_rowid_name(x.name)) return {ValueClass::Int};
                const auto c = ctx.column_number(x.name);
                return {c ? column_class(ctx.table().desc().columns[*c]) : ValueClass::Unknown};
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                const ValueClass c = expression_type(ctx, *x.operand).cls;
                if (x.op == UnOp::Not) return {c == ValueClass::Unknown ? c : ValueClass::Bool};
                return {c == ValueClass::Int || c == ValueClass::Float ? c : ValueClass::Unknown};
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                // Down the left side in a loop: chains are as deep as long.
                std::vector<const Expr::Binary*> spine{&x};
                while (const auto* left = std::get_if<Expr::Binary>(&spine.back()->left->v)) spine.push_back(left);
                ValueClass c = expression_type(ctx, *spine.back()->left).cls;
                for (auto it = spine.rbegin(); it != spine.rend(); ++it)
                    c = binary_class((*it)->op.kind, c, expression_type(ctx, *(*it)->right).cls);
                return {c};
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                const std::string upper = ascii_upper(x.name);
                if (x.args.size() == 3 && upper == "IIF")
                    return either(expression_type(ctx, x.args[1]), expression_type(ctx, x.args[2]));
                std::vector<ArgClass> args;
                args.reserve(x.args.size());
                // ISCOLUMN and ISKEYWORD take a name, not a value.
                if (upper != "ISCOLUMN" && upper != "ISKEYWORD")
                    for (const auto& a : x.args) args.push_back({expression_type(ctx, a).cls, element_class_of(ctx, a)});
                if (const auto g = group_class(upper, args.empty() ? ArgClass{} : args.front())) return {*g};
                return {result_class(upper, args)};
            } else if constexpr (std::is_same_v<T, Expr::Index>) {
                // An element of an array column; a subquery's row is not told.
                return {element_class_of(ctx, *x.base)};
            } else {
                return {};
            }
        },
        expr.v);
}

void refuse_clash(std::string_view name, const ExprType& type) {
    if (type.clash != ValueClass::Unknown) mixed(name, stored_name(type.cls), stored_name(type.clash));
}

void settle_column(std::string_view name, const ExprType& type, std::vector<RecordValue>& cells) {
    refuse_clash(name, type);
    // The first number and text and whether the numbers are of one kind; the
    // same for arrays. Cells sit in row order, so the first by address is
    // the first in the rows.
    const RecordValue* number = nullptr;
    const RecordValue* text = nullptr;
    bool real = false, numbers_differ = false;
    const RecordValue* numeric_array = nullptr;
    const RecordValue* text_array = nullptr;
    const RecordValue* array = nullptr;
    const RecordValue* scalar = nullptr;
    bool arrays_differ = false;
    for (const RecordValue& v : cells) {
        if (const auto* a = v.if_<ArrayValue>()) {
            const ValueClass e = element_class(*a);
            if (e == ValueClass::Str) {
                text_array = text_array ? text_array : &v;
            } else if (e != ValueClass::Unknown) {
                if (numeric_array && numeric_array->data_type() != v.data_type()) arrays_differ = true;
                numeric_array = numeric_array ? numeric_array : &v;
            }
            array = array ? array : &v;
            continue;
        }
        const ValueClass c = cell_class(v);
        if (c == ValueClass::Str) {
            text = text ? text : &v;
            scalar = scalar ? scalar : &v;
        } else if (is_number(c)) {
            scalar = scalar ? scalar : &v;
            if (number && number->kind() != v.kind()) numbers_differ = true;
            number = number ? number : &v;
            real = real || c == ValueClass::Float;
        }
    }
    // An array on some rows and a scalar on others (IIF branches) fits no
    // one column: the writer would refuse the first cell of the other kind.
    for (auto [a, b] : {std::pair{text, number}, std::pair{text_array, numeric_array}, std::pair{scalar, array}})
        if (a && b) {
            if (b < a) std::swap(a, b);
            mixed(name, data_type_name(a->data_type()), data_type_name(b->data_type()));
        }

    // Numbers of several kinds become the widest; numbers of one kind keep it
    // (a Float column stays Float) unless the expression says wider: Double
    // for integers where it gives a Float on other rows, Int64 for Bools
    // where it gives an Int.
    std::optional<RecordValue::Kind> target;
    if (number) {
        const ValueClass c = cell_class(*number);
        if (numbers_differ) target = real ? RecordValue::Kind::Double : RecordValue::Kind::Int64;
        else if (type.cls == ValueClass::Float && c != ValueClass::Float) target = RecordValue::Kind::Double;
        else if (type.cls == ValueClass::Int && c == ValueClass::Bool) target = RecordValue::Kind::Int64;
    }
    if (!target && !arrays_differ) return;
    for (RecordValue& v : cells) {
        if (const auto* a = v.if_<ArrayValue>()) {
            const ValueClass e = element_class(*a);
            if (arrays_differ && e != ValueClass::Str && e != ValueClass::Unknown &&
                !std::holds_alternative<std::vector<double>>(a->data))
                v = real_array(*a);
        } else if (target && is_number(cell_class(v)) && v.kind() != *target) {
            if (*target == RecordValue::Kind::Double) v = real_of(v);
            else v = *integer_kind_value(v);
        }
    }
}

void describe_array_column(ColumnDesc& c, const std::vector<RecordValue>& cells, bool fixed_when_uniform) {
    const auto& first = cells.front().as<ArrayValue>();
    c.data_type = element_type(first.data_type());
    c.kind.v = ColumnKind::Array{};
    bool same = true, same_ndim = true;
    for (const RecordValue& cell : cells) {
        const auto* other = cell.if_<ArrayValue>();
        if (!other || other->shape != first.shape) same = false;
        if (!other || other->shape.size() != first.shape.size()) same_ndim = false;
    }
    c.ndim = same_ndim ? static_cast<std::int32_t>(first.shape.size()) : -1;
    // Cells list their axes slowest first, a description fastest first.
    if (same && fixed_when_uniform) c.shape = std::vector<std::int64_t>(first.shape.rbegin(), first.shape.rend());
}

namespace {

// The element type, kind and axes of `from`, nothing else of it.
void take_type(ColumnDesc& to, const ColumnDesc& from) {
    to.data_type = from.data_type;
    to.kind = from.kind;
    to.ndim = from.ndim;
    to.shape = from.shape;
}

}  // namespace

std::optional<ColumnDesc> declared_column(const EvalCtx& ctx, const Expr& expr) {
    ColumnDesc c;
    if (const auto* n = std::get_if<Expr::Name>(&expr.v); n && !is_rowid_name(n->name)) {
        const auto k = ctx.column_number(n->name);
        if (!k || ctx.table().desc().columns[*k].kind.is_record()) return std::nullopt;
        take_type(c, ctx.table().desc().columns[*k]);
        return c;
    }
    switch (expression_type(ctx, expr).cls) {
        case ValueClass::Bool: c.data_type = DataType::Bool; break;
        case ValueClass::Int: c.data_type = DataType::Int64; break;
        case ValueClass::Float: c.data_type = DataType::Double; break;
        case ValueClass::Str: c.data_type = DataType::String; break;
        case ValueClass::Unknown: return std::nullopt;
    }
    c.kind.v = ColumnKind::Scalar{zero_value(c.data_type)};
    return c;
}

bool take_declared(ColumnDesc& c, const TaqlTable& t, std::size_t i) {
    if (t.nrows() != 0 || i >= t.declared.size() || !t.declared[i]) return false;
    take_type(c, *t.declared[i]);
    return true;
}

}  // namespace vornakel::taql
