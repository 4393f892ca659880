#include "core/taql/block_eval.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/bits.hpp"
#include "core/taql/reductions.hpp"
#include "core/taql/strings.hpp"

namespace vornakel::taql {

namespace {

// The type of every element a step gives. Bool and Int elements are kept
// as integers (Bool 0 or 1), Float as doubles, Complex as two doubles.
enum class Ty : std::uint8_t { Bool, Int, Float, Complex };

enum class ElemFn : std::uint8_t { Real, Imag, Arg, Ampl, Norm, Abs, IsNan, IsInf, IsFinite };

// Chains deeper than this are left to the row evaluation, which walks them
// without recursion.
constexpr int max_depth = 64;

// The values of one step over a window of n rows.
struct Val {
    Ty ty = Ty::Int;
    bool scalar = true;
    std::vector<std::uint32_t> start;                      // arrays: n + 1 element offsets
    std::vector<const std::vector<std::uint32_t>*> shape;  // arrays: each row's shape
    std::vector<std::int64_t> ints;                        // Bool, Int
    std::vector<double> reals;                             // Float; Complex two per element

    bool constant = false;                                 // a scalar, the same on every row: one element
    bool stored = false;  // a fixed-shape column left as the window's stored bytes (Program::Raw), for a reduction
    bool packed = false;  // those of a Bool column as its packed bits (Program::bits)

    std::size_t count(std::size_t row) const noexcept { return scalar ? 1 : start[row + 1] - start[row]; }
    std::size_t base(std::size_t row) const noexcept { return constant ? 0 : (scalar ? row : start[row]); }
    double real(std::size_t e) const noexcept {
        switch (ty) {
            case Ty::Float: return reals[e];
            case Ty::Complex: return reals[2 * e];
            default: return static_cast<double>(ints[e]);
        }
    }
    double imag(std::size_t e) const noexcept { return ty == Ty::Complex ? reals[2 * e + 1] : 0.0; }
    bool truthy(std::size_t e) const noexcept {
        switch (ty) {
            case Ty::Float: return reals[e] != 0.0;  // NaN is true
            case Ty::Complex: return true;
            default: return ints[e] != 0;
        }
    }
    void clear(Ty t, bool is_scalar, std::size_t n) {
        ty = t;
        scalar = is_scalar;
        constant = false;
        stored = false;
        packed = false;
        start.clear();
        shape.clear();
        ints.clear();
        reals.clear();
        if (!scalar) {
            start.reserve(n + 1);
            start.push_back(0);
            shape.reserve(n);
        }
    }
    // Ends an array row of `shape_of` (none for a row left undecided).
    void end_row(const std::vector<std::uint32_t>* shape_of) {
        if (scalar) return;
        const std::size_t elements = ty == Ty::Complex ? reals.size() / 2 : (ty == Ty::Float ? reals.size() : ints.size());
        start.push_back(static_cast<std::uint32_t>(elements));
        shape.push_back(shape_of);
    }
    // A placeholder for an undecided row: no elements for an array, a zero
    // for a scalar.
    void skip_row() {
        if (!scalar) return end_row(nullptr);
        if (ty == Ty::Float) reals.push_back(0.0);
        else if (ty == Ty::Complex) reals.insert(reals.end(), {0.0, 0.0});
        else ints.push_back(0);
    }
};

std::int64_t wrap(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }
double negated(double x) noexcept { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (1ULL << 63)); }
std::int64_t wrapping_abs(std::int64_t x) noexcept {
    return x < 0 ? static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(x)) : x;
}

bool is_logical(Reduction r) noexcept {
    return r == Reduction::Any || r == Reduction::All || r == Reduction::NTrue || r == Reduction::NFalse;
}

std::optional<Ty> column_type(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return Ty::Bool;
        case DataType::UChar:
        case DataType::Short:
        case DataType::UShort:
        case DataType::Int:
        case DataType::UInt:
        case DataType::Int64: return Ty::Int;
        case DataType::Float:
        case DataType::Double: return Ty::Float;
        case DataType::Complex:
        case DataType::DComplex: return Ty::Complex;
        default: return std::nullopt;
    }
}

// Appends a scalar cell of type `ty`; false when the cell is not one.
bool push_scalar(Val& out, const RecordValue& cell) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                if (out.ty != Ty::Bool) return false;
                out.ints.push_back(x ? 1 : 0);
                return true;
            } else if constexpr (std::is_integral_v<T>) {
                if (out.ty != Ty::Int) return false;
                out.ints.push_back(static_cast<std::int64_t>(x));
                return true;
            } else if constexpr (std::is_floating_point_v<T>) {
                if (out.ty != Ty::Float) return false;
                out.reals.push_back(static_cast<double>(x));
                return true;
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                if (out.ty != Ty::Complex) return false;
                out.reals.insert(out.reals.end(), {static_cast<double>(x.real()), static_cast<double>(x.imag())});
                return true;
            } else {
                return false;
            }
        },
        cell.v);
}

// Appends the elements of an array cell of type `ty`; false when the cell
// is not one, or holds no element.
bool push_array(Val& out, const RecordValue& cell) {
    const auto* a = cell.if_<ArrayValue>();
    if (!a || a->size() == 0) return false;
    return std::visit(
        [&](const auto& elems) -> bool {
            using E = typename std::decay_t<decltype(elems)>::value_type;
            if constexpr (std::is_same_v<E, bool>) {
                if (out.ty != Ty::Bool) return false;
                for (const bool b : elems) out.ints.push_back(b ? 1 : 0);
            } else if constexpr (std::is_integral_v<E>) {
                if (out.ty != Ty::Int) return false;
                out.ints.insert(out.ints.end(), elems.begin(), elems.end());
            } else if constexpr (std::is_floating_point_v<E>) {
                if (out.ty != Ty::Float) return false;
                out.reals.insert(out.reals.end(), elems.begin(), elems.end());
            } else if constexpr (std::is_same_v<E, Complex> || std::is_same_v<E, DComplex>) {
                if (out.ty != Ty::Complex) return false;
                const std::size_t at = out.reals.size();
                out.reals.resize(at + 2 * elems.size());
                double* p = out.reals.data() + at;
                for (const auto& c : elems) {
                    *p++ = static_cast<double>(c.real());
                    *p++ = static_cast<double>(c.imag());
                }
            } else {
                return false;
            }
            out.end_row(&a->shape);
            return true;
        },
        a->data);
}

// Sorts the keys of one cell. Past a few dozen, by their bytes from the
// lowest, skipping bytes every key shares: the comparisons of a general sort
// of random values mispredict about every other time, and a reduction over
// cells of hundreds of values spends its time there. Equal keys are equal
// values, so the order is the one any sort gives.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& spare) {
    const std::size_t m = keys.size();
    if (m < 64 || m > UINT32_MAX) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    std::uint32_t counts[8][256] = {};
    for (const std::uint64_t k : keys)
        for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
    spare.resize(m);
    std::uint64_t* src = keys.data();
    std::uint64_t* dst = spare.data();
    for (int d = 0; d < 8; ++d) {
        std::uint32_t* c = counts[d];
        if (c[(src[0] >> (8 * d)) & 0xff] == m) continue;
        std::uint32_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t k = src[i];
            dst[c[(k >> (8 * d)) & 0xff]++] = k;
        }
        std::swap(src, dst);
    }
    if (src != keys.data()) std::copy(src, src + m, keys.data());
}

}  // namespace

struct BlockCondition::Program {
    struct Node {
        enum Op : std::uint8_t { Column, Literal, Unary, Binary, Reduce, Elem } op = Literal;
        Ty ty = Ty::Int;
        bool scalar = true;
        std::string name;               // Column
        std::size_t column = 0;         // Column
        DataType type = DataType::Int;  // Column: as stored
        std::uint64_t elements = 0;     // Column: of a fixed shape, else 0
        bool bytes_only = false;        // Column: only a reduction reads it, from its stored bytes (see Val::stored)
        bool fused = false;             // Elem: its reduction applies it to each element itself; no values made
        bool against = false;           // Reduce: only a comparison with the constant `limit` takes its value
        double limit = 0;               // Reduce: that constant
        std::vector<std::uint32_t> shape;  // Column: the fixed shape, slowest axis first
        std::int64_t int_value = 0;     // Literal
        double real_value = 0;          // Literal
        UnOp un = UnOp::Not;            // Unary
        BinOp::Kind bin = BinOp::Kind::And;  // Binary
        Reduction red = Reduction::Any;      // Reduce
        ElemFn fn = ElemFn::Real;            // Elem
        std::size_t a = 0, b = 0;       // operand nodes
    };
    std::vector<Node> nodes;  // operands before the step that uses them; the condition last
    std::vector<Val> vals;
    std::vector<std::uint8_t> bad;  // rows left undecided
    std::vector<double> scratch;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> spare_keys;
    // The stored bytes of the window's cells of fixed-shape columns, read
    // once per window however often the condition names the column.
    struct Raw {
        bool read = false;
        bool ok = false;
        std::vector<std::uint8_t> bytes;
    };
    std::unordered_map<std::size_t, Raw> raw;
    // Tiled Bool cells as the bits they are stored as, for the logical
    // reductions: counted a word at a time, never a byte made per element.
    std::unordered_map<std::size_t, Raw> bits;

    bool raw_cells(EvalCtx& ctx, const Node& node, Val& out, std::uint64_t first, std::size_t n);
    const Raw* stored(EvalCtx& ctx, const Node& node, std::uint64_t first, std::size_t n);
    const Raw* stored_bits(EvalCtx& ctx, const Node& node, std::uint64_t first, std::size_t n);

    // The node of `e`, or none.
    void bound_reduction(std::size_t reduction, std::size_t constant);
    std::optional<std::size_t> add(const EvalCtx& ctx, const Expr& e, int depth);
    void eval(EvalCtx& ctx, std::size_t k, std::uint64_t first, std::size_t n);
    void column(EvalCtx& ctx, const Node& node, Val& out, std::uint64_t first, std::size_t n);
    void unary(const Node& node, const Val& x, Val& out, std::size_t n);
    void elem(const Node& node, const Val& x, Val& out, std::size_t n);
    void binary(const Node& node, const Val& x, const Val& y, Val& out, std::size_t n);
    void reduce(const Node& node, const Val& x, Val& out, std::size_t n);
};

std::optional<std::size_t> BlockCondition::Program::add(const EvalCtx& ctx, const Expr& e, int depth) {
    if (depth > max_depth) return std::nullopt;
    Node node;
    if (const auto* i = std::get_if<Expr::Int>(&e.v)) {
        node.op = Node::Literal;
        node.ty = Ty::Int;
        node.int_value = i->value;
    } else if (const auto* f = std::get_if<Expr::Float>(&e.v)) {
        node.op = Node::Literal;
        node.ty = Ty::Float;
        node.real_value = f->value;
    } else if (const auto* name = std::get_if<Expr::Name>(&e.v)) {
        if (is_rowid_name(name->name)) return std::nullopt;
        const auto c = ctx.column_number(name->name);
        if (!c) return std::nullopt;
        const ColumnDesc& cd = ctx.table().desc().columns[*c];
        const auto ty = column_type(cd.data_type);
        if (!ty || cd.kind.is_record()) return std::nullopt;
        node.op = Node::Column;
        node.ty = *ty;
        node.scalar = cd.kind.is_scalar();
        node.name = name->name;
        node.column = *c;
        node.type = cd.data_type;
        if (cd.kind.is_array() && cd.shape && !cd.shape->empty()) {
            std::uint64_t elements = 1;
            for (auto it = cd.shape->rbegin(); it != cd.shape->rend(); ++it) {
                if (*it <= 0 || *it > (std::int64_t{1} << 31)) {
                    elements = 0;
                    break;
                }
                elements *= static_cast<std::uint64_t>(*it);
                node.shape.push_back(static_cast<std::uint32_t>(*it));
                if (elements > (std::uint64_t{1} << 31)) {
                    elements = 0;
                    break;
                }
            }
            node.elements = elements;
        }
    } else if (const auto* u = std::get_if<Expr::Unary>(&e.v)) {
        const auto a = add(ctx, *u->operand, depth + 1);
        if (!a) return std::nullopt;
        const Node& x = nodes[*a];
        node.op = Node::Unary;
        node.un = u->op;
        node.a = *a;
        node.scalar = x.scalar;
        if (u->op == UnOp::Not) node.ty = Ty::Bool;
        else if (x.ty == Ty::Bool) return std::nullopt;  // cannot negate a Bool
        else node.ty = x.ty;
    } else if (const auto* b = std::get_if<Expr::Binary>(&e.v)) {
        const BinOp::Kind k = b->op.kind;
        if (k == BinOp::Kind::Like || k == BinOp::Kind::In || k == BinOp::Kind::Regex) return std::nullopt;
        const auto l = add(ctx, *b->left, depth + 1);
        if (!l) return std::nullopt;
        const auto r = add(ctx, *b->right, depth + 1);
        if (!r) return std::nullopt;
        const Node &x = nodes[*l], &y = nodes[*r];
        node.op = Node::Binary;
        node.bin = k;
        node.a = *l;
        node.b = *r;
        node.scalar = x.scalar && y.scalar;
        if (k == BinOp::Kind::And || k == BinOp::Kind::Or) {
            node.ty = Ty::Bool;
        } else {
            if (x.ty == Ty::Complex || y.ty == Ty::Complex) return std::nullopt;
            const bool comparison = k == BinOp::Kind::Eq || k == BinOp::Kind::Ne || k == BinOp::Kind::Lt ||
                                    k == BinOp::Kind::Le || k == BinOp::Kind::Gt || k == BinOp::Kind::Ge;
            if (comparison) {
                node.ty = Ty::Bool;
                bound_reduction(*l, *r);
                bound_reduction(*r, *l);
            }
            else node.ty = x.ty == Ty::Float || y.ty == Ty::Float ? Ty::Float : Ty::Int;
        }
    } else if (const auto* call = std::get_if<Expr::Call>(&e.v)) {
        if (call->args.size() != 1) return std::nullopt;
        const std::string upper = ascii_upper(call->name);
        std::optional<ElemFn> fn;
        if (upper == "REAL") fn = ElemFn::Real;
        else if (upper == "IMAG") fn = ElemFn::Imag;
        else if (upper == "ARG" || upper == "PHASE") fn = ElemFn::Arg;
        else if (upper == "AMPL" || upper == "AMPLITUDE") fn = ElemFn::Ampl;
        else if (upper == "NORM") fn = ElemFn::Norm;
        else if (upper == "ABS") fn = ElemFn::Abs;
        else if (upper == "ISNAN") fn = ElemFn::IsNan;
        else if (upper == "ISINF") fn = ElemFn::IsInf;
        else if (upper == "ISFINITE") fn = ElemFn::IsFinite;
        const auto red = fn ? std::nullopt : reduction_named(upper);
        if (!fn && (!red || *red == Reduction::Fractile)) return std::nullopt;
        const auto a = add(ctx, call->args[0], depth + 1);
        if (!a) return std::nullopt;
        const Node& x = nodes[*a];
        node.a = *a;
        if (fn) {
            node.op = Node::Elem;
            node.fn = *fn;
            node.scalar = x.scalar;
            switch (*fn) {
                case ElemFn::Norm: node.ty = x.ty == Ty::Int ? Ty::Int : Ty::Float; break;
                case ElemFn::Abs:
                    if (x.ty != Ty::Int && x.ty != Ty::Float) return std::nullopt;
                    node.ty = x.ty;
                    break;
                case ElemFn::IsNan:
                case ElemFn::IsInf:
                case ElemFn::IsFinite: node.ty = Ty::Bool; break;
                default: node.ty = Ty::Float; break;
            }
        } else {
            node.op = Node::Reduce;
            node.red = *red;
            node.scalar = true;
            // Counting the true elements of a fixed-shape Bool column needs
            // its stored bytes only, not a 64-bit value of each.
            Node& operand = nodes[*a];
            if (is_logical(*red) && operand.op == Node::Column && operand.type == DataType::Bool && !operand.scalar &&
                operand.elements > 0)
                operand.bytes_only = true;
            if (is_logical(*red)) {
                node.ty = *red == Reduction::Any || *red == Reduction::All ? Ty::Bool : Ty::Int;
            } else {
                if (x.ty == Ty::Complex) return std::nullopt;
                // The real part, imaginary part or amplitude of each complex
                // element is taken as the reduction reads it, rather than
                // laid out for the window first.
                if (operand.op == Node::Elem && nodes[operand.a].ty == Ty::Complex &&
                    (operand.fn == ElemFn::Real || operand.fn == ElemFn::Imag || operand.fn == ElemFn::Ampl ||
                     operand.fn == ElemFn::Norm))
                    operand.fused = true;
                // Its complex elements then need no laying out either: the
                // reduction reads them from the stored bytes.
                Node& column = nodes[operand.a];
                if (operand.fused && column.op == Node::Column && !column.scalar && column.elements > 0)
                    column.bytes_only = true;
                const bool keeps = *red == Reduction::Min || *red == Reduction::Max || *red == Reduction::Sum ||
                                   *red == Reduction::SumSqr || *red == Reduction::Product;
                node.ty = keeps && x.ty != Ty::Float ? Ty::Int : Ty::Float;
            }
        }
    } else {
        return std::nullopt;
    }
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

// A mean, sum or median whose value only a comparison with a constant takes
// may be decided from an estimate with a bound on its error (see reduce()).
void BlockCondition::Program::bound_reduction(std::size_t reduction, std::size_t constant) {
    Node& red = nodes[reduction];
    const Node& c = nodes[constant];
    if (red.op != Node::Reduce) return;
    if (red.red != Reduction::Mean && red.red != Reduction::Median &&
        !(red.red == Reduction::Sum && red.ty == Ty::Float))
        return;
    const Node* lit = &c;
    bool negate = false;
    if (c.op == Node::Unary && c.un == UnOp::Neg) {
        lit = &nodes[c.a];
        negate = true;
    }
    if (lit->op != Node::Literal) return;
    // The constant as the comparison sees it beside a Float.
    if (lit->ty == Ty::Float) {
        red.limit = negate ? negated(lit->real_value) : lit->real_value;
    } else {
        const std::int64_t v = negate ? wrap(0 - static_cast<std::uint64_t>(lit->int_value)) : lit->int_value;
        red.limit = static_cast<double>(v);
    }
    red.against = true;
}

void BlockCondition::Program::column(EvalCtx& ctx, const Node& node, Val& out, std::uint64_t first, std::size_t n) {
    // Before the context's column: that would make a value of every cell of
    // the window only for the stored bytes to be read again here.
    // Scalars too: the window's stored values into buffers kept from window
    // to window, rather than the whole column into one made per statement.
    if ((node.scalar || node.elements > 0) && raw_cells(ctx, node, out, first, n)) return;
    const CachedColumn& col = ctx.column(node.name);
    if (col.numeric()) {
        const bool fits = col.size() >= first + n;
        const bool same = (col.kind() == CachedColumn::Kind::Floats) == (node.ty == Ty::Float) &&
                          (col.kind() == CachedColumn::Kind::Bools) == (node.ty == Ty::Bool) && node.scalar;
        if (!fits || !same) {
            std::fill(bad.begin(), bad.end(), 1);
            for (std::size_t i = 0; i < n; ++i) out.skip_row();
            return;
        }
        if (node.ty == Ty::Float) out.reals.assign(col.floats().begin() + first, col.floats().begin() + first + n);
        else out.ints.assign(col.ints().begin() + first, col.ints().begin() + first + n);
        return;
    }
    // The window's cells, or (a column read whole before the window) none
    // that this evaluation can take.
    const auto rows = col.rows();
    const auto cells = col.cells();
    const bool window = rows.size() == n && cells.size() == n && n > 0 &&
                        rows.front() == static_cast<std::int64_t>(first) &&
                        rows.back() == static_cast<std::int64_t>(first + n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const bool ok = window && !bad[i] && (node.scalar ? push_scalar(out, cells[i]) : push_array(out, cells[i]));
        if (!ok) {
            bad[i] = 1;
            out.skip_row();
        }
    }
}

namespace {

template <class T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void widen_ints(const std::uint8_t* p, std::size_t m, std::vector<std::int64_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + m);
    for (std::size_t i = 0; i < m; ++i) out[at + i] = static_cast<std::int64_t>(load<T>(p + i * sizeof(T)));
}

template <class T>
void widen_reals(const std::uint8_t* p, std::size_t m, std::vector<double>& out) {
    const std::size_t at = out.size();
    out.resize(at + m);
    for (std::size_t i = 0; i < m; ++i) out[at + i] = static_cast<double>(load<T>(p + i * sizeof(T)));
}

std::size_t stored_size(DataType t) noexcept {
    switch (t) {
        case DataType::Bool:
        case DataType::UChar: return 1;
        case DataType::Short:
        case DataType::UShort: return 2;
        case DataType::Int:
        case DataType::UInt:
        case DataType::Float: return 4;
        case DataType::Int64:
        case DataType::Double:
        case DataType::Complex: return 8;
        case DataType::DComplex: return 16;
        default: return 0;
    }
}

}  // namespace

// The stored bytes of the window's cells of a fixed-shape column (a byte
// per element of a Bool one), read once per window; none when they cannot be
// had so.
const BlockCondition::Program::Raw* BlockCondition::Program::stored(EvalCtx& ctx, const Node& node,
                                                                      std::uint64_t first, std::size_t n) {
    const std::size_t size = stored_size(node.type);
    const std::uint64_t elements = node.scalar ? 1 : node.elements;
    if (size == 0 || n * elements > UINT32_MAX) return nullptr;
    Raw& r = raw[node.column];
    if (!r.read) {
        r.read = true;
        r.bytes.resize(n * elements * size);
        r.ok = ctx.table().fill_raw(node.column, first, n, r.bytes);
    }
    return r.ok ? &r : nullptr;
}

const BlockCondition::Program::Raw* BlockCondition::Program::stored_bits(EvalCtx& ctx, const Node& node,
                                                                           std::uint64_t first, std::size_t n) {
    if (node.type != DataType::Bool || node.scalar || node.elements == 0 || n * node.elements > UINT32_MAX)
        return nullptr;
    Raw& r = bits[node.column];
    if (!r.read) {
        r.read = true;
        r.bytes.resize((n * node.elements + 7) / 8);
        r.ok = ctx.table().fill_bits(node.column, first, n, r.bytes);
    }
    return r.ok ? &r : nullptr;
}

// The window's cells of a fixed-shape column straight from the data files,
// without a value per cell; false (nothing added) when they cannot be had
// so, as when a cell holds no array.
bool BlockCondition::Program::raw_cells(EvalCtx& ctx, const Node& node, Val& out, std::uint64_t first,
                                        std::size_t n) {
    const std::uint64_t elements = node.scalar ? 1 : node.elements;
    const Raw* r = stored(ctx, node, first, n);
    if (!r) return false;
    const std::size_t m = n * elements;
    const std::uint8_t* p = r->bytes.data();
    switch (node.type) {
        case DataType::Bool:
        case DataType::UChar: widen_ints<std::uint8_t>(p, m, out.ints); break;
        case DataType::Short: widen_ints<std::int16_t>(p, m, out.ints); break;
        case DataType::UShort: widen_ints<std::uint16_t>(p, m, out.ints); break;
        case DataType::Int: widen_ints<std::int32_t>(p, m, out.ints); break;
        case DataType::UInt: widen_ints<std::uint32_t>(p, m, out.ints); break;
        case DataType::Int64: widen_ints<std::int64_t>(p, m, out.ints); break;
        case DataType::Float: widen_reals<float>(p, m, out.reals); break;
        case DataType::Double: widen_reals<double>(p, m, out.reals); break;
        case DataType::Complex: widen_reals<float>(p, 2 * m, out.reals); break;
        case DataType::DComplex: widen_reals<double>(p, 2 * m, out.reals); break;
        default: return false;
    }
    if (node.scalar) return true;
    for (std::size_t i = 0; i < n; ++i) {
        out.start.push_back(static_cast<std::uint32_t>((i + 1) * node.elements));
        out.shape.push_back(&node.shape);
    }
    return true;
}

void BlockCondition::Program::unary(const Node& node, const Val& x, Val& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i]) {
            out.skip_row();
            continue;
        }
        const std::size_t at = x.base(i), m = x.count(i);
        for (std::size_t k = at; k < at + m; ++k) {
            if (node.un == UnOp::Not) {
                out.ints.push_back(x.truthy(k) ? 0 : 1);
            } else if (x.ty == Ty::Int) {
                out.ints.push_back(wrap(0 - static_cast<std::uint64_t>(x.ints[k])));
            } else if (x.ty == Ty::Float) {
                out.reals.push_back(negated(x.reals[k]));
            } else {
                out.reals.insert(out.reals.end(), {negated(x.reals[2 * k]), negated(x.reals[2 * k + 1])});
            }
        }
        out.end_row(x.scalar ? nullptr : x.shape[i]);
    }
}

void BlockCondition::Program::elem(const Node& node, const Val& x, Val& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i]) {
            out.skip_row();
            continue;
        }
        const std::size_t at = x.base(i), m = x.count(i);
        for (std::size_t k = at; k < at + m; ++k) {
            switch (node.fn) {
                case ElemFn::Real: out.reals.push_back(x.real(k)); break;
                case ElemFn::Imag: out.reals.push_back(x.imag(k)); break;
                case ElemFn::Arg: out.reals.push_back(std::atan2(x.imag(k), x.real(k))); break;
                case ElemFn::Ampl: out.reals.push_back(std::hypot(x.real(k), x.imag(k))); break;
                case ElemFn::Norm:
                    if (x.ty == Ty::Int) out.ints.push_back(wrapping_abs(x.ints[k]));
                    else out.reals.push_back(std::hypot(x.real(k), x.imag(k)));
                    break;
                case ElemFn::Abs:
                    if (x.ty == Ty::Int) out.ints.push_back(wrapping_abs(x.ints[k]));
                    else out.reals.push_back(std::fabs(x.reals[k]));
                    break;
                case ElemFn::IsNan: out.ints.push_back(x.ty == Ty::Float && std::isnan(x.reals[k])); break;
                case ElemFn::IsInf: out.ints.push_back(x.ty == Ty::Float && std::isinf(x.reals[k])); break;
                case ElemFn::IsFinite: out.ints.push_back(x.ty != Ty::Float || std::isfinite(x.reals[k])); break;
            }
        }
        out.end_row(x.scalar ? nullptr : x.shape[i]);
    }
}

namespace {

// Operands of the scalar fast path: one value per row, or (`one`) one for
// every row, of stored type T read as R. Which of the two is fixed here, so
// that the passes over the rows run on plain arrays.
template <class T, class R, bool one>
struct At {
    const T* p;
    R operator()(std::size_t i) const noexcept { return static_cast<R>(one ? p[0] : p[i]); }
};

// `then` with the operand of `v`, its values read as doubles when `real`.
template <class F>
void with_operand(const Val& v, bool real, F&& then) {
    if (v.ty == Ty::Float) {
        if (v.constant) then(At<double, double, true>{v.reals.data()});
        else then(At<double, double, false>{v.reals.data()});
    } else if (real) {
        if (v.constant) then(At<std::int64_t, double, true>{v.ints.data()});
        else then(At<std::int64_t, double, false>{v.ints.data()});
    } else {
        if (v.constant) then(At<std::int64_t, std::int64_t, true>{v.ints.data()});
        else then(At<std::int64_t, std::int64_t, false>{v.ints.data()});
    }
}

template <class T, class F>
void rows_into(std::vector<T>& o, std::size_t n, const std::vector<std::uint8_t>& bad, F f) {
    o.resize(n);
    T* d = o.data();
    for (std::size_t i = 0; i < n; ++i) d[i] = f(i);
    // Undecided rows hold the placeholder skip_row gives them.
    if (n == 0 || !std::memchr(bad.data(), 1, n)) return;
    for (std::size_t i = 0; i < n; ++i)
        if (bad[i]) d[i] = T{};
}

// IEEE comparisons give what the three-way comparison of the element loop
// gives, NaN included (false, and true for !=).
template <class A, class B>
void compare_rows(BinOp::Kind k, A a, B b, Val& out, std::size_t n, const std::vector<std::uint8_t>& bad) {
    switch (k) {
        case BinOp::Kind::Eq: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) == b(i); });
        case BinOp::Kind::Ne: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) != b(i); });
        case BinOp::Kind::Lt: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) < b(i); });
        case BinOp::Kind::Le: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) <= b(i); });
        case BinOp::Kind::Gt: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) > b(i); });
        default: return rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return a(i) >= b(i); });
    }
}

template <class A, class B>
void logical_rows(BinOp::Kind k, A a, B b, Val& out, std::size_t n, const std::vector<std::uint8_t>& bad) {
    if (k == BinOp::Kind::And)
        rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return (a(i) != 0) & (b(i) != 0); });
    else
        rows_into(out.ints, n, bad, [&](std::size_t i) -> std::int64_t { return (a(i) != 0) | (b(i) != 0); });
}

template <class T, class A, class B>
void arithmetic_rows(BinOp::Kind k, A a, B b, std::vector<T>& o, std::size_t n, const std::vector<std::uint8_t>& bad) {
    if constexpr (std::is_same_v<T, double>) {
        switch (k) {
            case BinOp::Kind::Add: return rows_into(o, n, bad, [&](std::size_t i) { return a(i) + b(i); });
            case BinOp::Kind::Sub: return rows_into(o, n, bad, [&](std::size_t i) { return a(i) - b(i); });
            default: return rows_into(o, n, bad, [&](std::size_t i) { return a(i) * b(i); });
        }
    } else {
        const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
        switch (k) {
            case BinOp::Kind::Add: return rows_into(o, n, bad, [&](std::size_t i) { return wrap(u(a(i)) + u(b(i))); });
            case BinOp::Kind::Sub: return rows_into(o, n, bad, [&](std::size_t i) { return wrap(u(a(i)) - u(b(i))); });
            default: return rows_into(o, n, bad, [&](std::size_t i) { return wrap(u(a(i)) * u(b(i))); });
        }
    }
}

// Two scalar operands of Bool, Int or Float values under an operator that
// cannot fail: one tight pass over the rows instead of the element loop.
// False (nothing done) for anything else.
bool scalar_binary(BinOp::Kind k, const Val& x, const Val& y, Val& out, std::size_t n,
                   const std::vector<std::uint8_t>& bad) {
    if (!x.scalar || !y.scalar || x.ty == Ty::Complex || y.ty == Ty::Complex) return false;
    const bool compare = k == BinOp::Kind::Eq || k == BinOp::Kind::Ne || k == BinOp::Kind::Lt ||
                         k == BinOp::Kind::Le || k == BinOp::Kind::Gt || k == BinOp::Kind::Ge;
    const bool logical = k == BinOp::Kind::And || k == BinOp::Kind::Or;
    const bool arithmetic = k == BinOp::Kind::Add || k == BinOp::Kind::Sub || k == BinOp::Kind::Mul;
    if (!compare && !logical && !arithmetic) return false;
    const auto held = [n](const Val& v) {
        const std::size_t size = v.ty == Ty::Float ? v.reals.size() : v.ints.size();
        return v.constant ? size >= 1 : size >= n;
    };
    if (!held(x) || !held(y)) return false;
    const bool real = x.ty == Ty::Float || y.ty == Ty::Float;
    with_operand(x, real, [&](auto a) {
        with_operand(y, real, [&](auto b) {
            if (compare) {
                compare_rows(k, a, b, out, n, bad);
            } else if (logical) {
                logical_rows(k, a, b, out, n, bad);
            } else if constexpr (std::is_same_v<decltype(a(0)), double> || std::is_same_v<decltype(b(0)), double>) {
                arithmetic_rows(k, a, b, out.reals, n, bad);
            } else {
                arithmetic_rows(k, a, b, out.ints, n, bad);
            }
        });
    });
    return true;
}

}  // namespace

void BlockCondition::Program::binary(const Node& node, const Val& x, const Val& y, Val& out, std::size_t n) {
    const BinOp::Kind k = node.bin;
    if (scalar_binary(k, x, y, out, n, bad)) return;
    const bool reals = x.ty == Ty::Float || y.ty == Ty::Float;
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i]) {
            out.skip_row();
            continue;
        }
        // Two arrays pair element by element and must have one shape; an
        // array and a scalar pair each element with the scalar.
        if (!x.scalar && !y.scalar && *x.shape[i] != *y.shape[i]) {
            bad[i] = 1;
            out.skip_row();
            continue;
        }
        const std::size_t m = x.scalar ? y.count(i) : x.count(i);
        const std::size_t xa = x.base(i), ya = y.base(i);
        const std::size_t xs = x.scalar ? 0 : 1, ys = y.scalar ? 0 : 1;
        const std::size_t mark_ints = out.ints.size(), mark_reals = out.reals.size();
        bool fails = false;
        for (std::size_t j = 0; j < m && !fails; ++j) {
            const std::size_t p = xa + j * xs, q = ya + j * ys;
            switch (k) {
                case BinOp::Kind::And: out.ints.push_back(x.truthy(p) && y.truthy(q)); break;
                case BinOp::Kind::Or: out.ints.push_back(x.truthy(p) || y.truthy(q)); break;
                case BinOp::Kind::Eq:
                case BinOp::Kind::Ne:
                case BinOp::Kind::Lt:
                case BinOp::Kind::Le:
                case BinOp::Kind::Gt:
                case BinOp::Kind::Ge: {
                    int c = 0;
                    if (reals) {
                        const double a = x.real(p), b = y.real(q);
                        // An ordering with a NaN is false, != true.
                        if (std::isnan(a) || std::isnan(b)) {
                            out.ints.push_back(k == BinOp::Kind::Ne);
                            break;
                        }
                        c = a < b ? -1 : (a > b ? 1 : 0);
                    } else {
                        const std::int64_t a = x.ints[p], b = y.ints[q];
                        c = a < b ? -1 : (a > b ? 1 : 0);
                    }
                    bool v = false;
                    switch (k) {
                        case BinOp::Kind::Eq: v = c == 0; break;
                        case BinOp::Kind::Ne: v = c != 0; break;
                        case BinOp::Kind::Lt: v = c < 0; break;
                        case BinOp::Kind::Le: v = c <= 0; break;
                        case BinOp::Kind::Gt: v = c > 0; break;
                        default: v = c >= 0; break;
                    }
                    out.ints.push_back(v);
                    break;
                }
                default: {
                    if (reals) {
                        const double a = x.real(p), b = y.real(q);
                        double v = 0;
                        switch (k) {
                            case BinOp::Kind::Add: v = a + b; break;
                            case BinOp::Kind::Sub: v = a - b; break;
                            case BinOp::Kind::Mul: v = a * b; break;
                            case BinOp::Kind::Div: v = a / b; break;
                            default: v = std::fmod(a, b); break;
                        }
                        out.reals.push_back(v);
                        break;
                    }
                    const std::int64_t a = x.ints[p], b = y.ints[q];
                    const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
                    std::int64_t v = 0;
                    switch (k) {
                        case BinOp::Kind::Add: v = wrap(ua + ub); break;
                        case BinOp::Kind::Sub: v = wrap(ua - ub); break;
                        case BinOp::Kind::Mul: v = wrap(ua * ub); break;
                        case BinOp::Kind::Div:
                            if (b == 0) fails = true;
                            else if (b == -1) v = wrap(0 - ua);
                            else {
                                v = a / b;
                                if (a % b < 0) v += b > 0 ? -1 : 1;
                            }
                            break;
                        default:
                            if (b == 0) fails = true;
                            else v = b == -1 ? 0 : a % b;
                            break;
                    }
                    out.ints.push_back(v);
                    break;
                }
            }
        }
        if (fails) {
            // Division by zero: the row evaluation says so.
            out.ints.resize(mark_ints);
            out.reals.resize(mark_reals);
            bad[i] = 1;
            out.skip_row();
            continue;
        }
        out.end_row(x.scalar ? (y.scalar ? nullptr : y.shape[i]) : x.shape[i]);
    }
}

namespace {

// The nonzero bytes among the m at p, eight at a time.
std::int64_t nonzero_bytes(const std::uint8_t* p, std::size_t m) noexcept {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL, ones = 0x0101010101010101ULL;
    constexpr std::uint64_t pairs = 0x00ff00ff00ff00ffULL;
    std::int64_t count = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    // Sixteen at a time: each byte lane counts the zero bytes in its place
    // of up to 255 blocks, then the lanes are summed.
    const __m128i zero = _mm_setzero_si128();
    while (k + 16 <= m) {
        __m128i zeros = zero;
        for (std::size_t blocks = 0; blocks < 255 && k + 16 <= m; ++blocks, k += 16) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            zeros = _mm_sub_epi8(zeros, _mm_cmpeq_epi8(w, zero));
        }
        const __m128i sums = _mm_sad_epu8(zeros, zero);
        const auto n = static_cast<std::int64_t>(_mm_cvtsi128_si32(sums)) +
                       static_cast<std::int64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        count -= n;
    }
    // The blocks' bytes less their zeros.
    count += static_cast<std::int64_t>(k);
#endif
    while (k + 8 <= m) {
        // Each byte of `lanes` counts the nonzero bytes in its place of up
        // to 255 words: a byte's top bit ends up set exactly when the byte
        // is not zero.
        std::uint64_t lanes = 0;
        for (std::size_t words = 0; words < 255 && k + 8 <= m; ++words, k += 8) {
            const auto w = load<std::uint64_t>(p + k);
            lanes += ((((w & low7) + low7) | w) >> 7) & ones;
        }
        const std::uint64_t halves = (lanes & pairs) + ((lanes >> 8) & pairs);
        count += static_cast<std::int64_t>((halves * 0x0001000100010001ULL) >> 48);
    }
    for (; k < m; ++k) count += p[k] != 0;
    return count;
}

// What a reduction takes of each element of its operand: the element, or
// the real part, imaginary part or amplitude of a complex one (a fused
// element function).
enum class Take : std::uint8_t { Plain, Real, Imag, Ampl };

// The square roots of the m values at o, in place. The values are sums of
// squares, never negative, so there is no error to report: the plain
// instruction does, two at a time.
void square_roots(double* o, std::size_t m) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= m; k += 2) _mm_storeu_pd(o + k, _mm_sqrt_pd(_mm_loadu_pd(o + k)));
#endif
    for (; k < m; ++k) o[k] = std::sqrt(o[k]);
}

// What a reduction takes of m complex elements at p (two T each) into o:
// their real or imaginary parts, or their amplitudes. The amplitudes are
// std::hypot's, as the row evaluation has them, or with `estimate` the
// square root of the sum of squares: within 1.5 units in the last place of
// the exact value, as hypot is within one, and several times faster.
// With `squares` (and `estimate`), amplitudes are left as the sums of
// squares they are the roots of.
template <class T>
void take_parts(Take take, const std::uint8_t* p, std::size_t m, double* o, bool estimate,
                bool squares = false) noexcept {
    const auto part = [p](std::size_t k) { return static_cast<double>(load<T>(p + k * sizeof(T))); };
    switch (take) {
        case Take::Plain:
        case Take::Real:
        case Take::Imag: {
            const std::size_t j = take == Take::Imag ? 1 : 0;
            for (std::size_t k = 0; k < m; ++k) o[k] = part(2 * k + j);
            break;
        }
        case Take::Ampl:
            if (estimate) {
                for (std::size_t k = 0; k < m; ++k) {
                    const double re = part(2 * k), im = part(2 * k + 1);
                    o[k] = re * re + im * im;
                }
                if (!squares) square_roots(o, m);
            } else {
                for (std::size_t k = 0; k < m; ++k) o[k] = std::hypot(part(2 * k), part(2 * k + 1));
            }
            break;
    }
}

bool has_nan(const double* o, std::size_t m) noexcept {
    bool nan = false;
    std::size_t k = 0;
#if defined(__SSE2__)
    __m128d any = _mm_setzero_pd();
    for (; k + 2 <= m; k += 2) {
        const __m128d e = _mm_loadu_pd(o + k);
        any = _mm_or_pd(any, _mm_cmpunord_pd(e, e));
    }
    nan = _mm_movemask_pd(any) != 0;
#endif
    for (; k < m; ++k) nan |= std::isnan(o[k]);
    return nan;
}

// Where a reduction reads the elements of its rows: the operand's values,
// the complex values under a fused element function, or (for those) the
// stored bytes of the column.
struct Source {
    Take take = Take::Plain;
    const Val* val = nullptr;
    const std::uint8_t* bytes = nullptr;  // stored Complex or DComplex cells of `cell` elements
    std::size_t cell = 0;
    bool doubles = false;  // DComplex

    std::size_t base(std::size_t row) const noexcept { return bytes ? row * cell : val->base(row); }
    std::size_t count(std::size_t row) const noexcept { return bytes ? cell : val->count(row); }
    // The m values from element `at` into o (`squares` as take_parts).
    void gather(std::size_t at, std::size_t m, double* o, bool estimate, bool squares = false) const noexcept {
        if (bytes) {
            if (doubles) take_parts<double>(take, bytes + at * 16, m, o, estimate, squares);
            else take_parts<float>(take, bytes + at * 8, m, o, estimate, squares);
        } else if (take != Take::Plain) {
            take_parts<double>(take, reinterpret_cast<const std::uint8_t*>(val->reals.data() + 2 * at), m, o,
                               estimate, squares);
        } else if (val->ty == Ty::Float) {
            std::copy_n(val->reals.data() + at, m, o);
        } else {
            for (std::size_t k = 0; k < m; ++k) o[k] = static_cast<double>(val->ints[at + k]);
        }
    }
};

// Four running sums, of the values and of their magnitudes, so that the
// additions overlap; the order of the additions is immaterial to an
// estimate.
void sum_and_magnitude(const double* v, std::size_t m, double& sum, double& magnitude) noexcept {
    double s[4] = {0, 0, 0, 0}, a[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4)
        for (int j = 0; j < 4; ++j) {
            s[j] += v[k + j];
            a[j] += std::fabs(v[k + j]);
        }
    for (; k < m; ++k) {
        s[0] += v[k];
        a[0] += std::fabs(v[k]);
    }
    sum = (s[0] + s[1]) + (s[2] + s[3]);
    magnitude = (a[0] + a[1]) + (a[2] + a[3]);
}

// The largest or smallest of m values in the total order, without NaN
// among them: the numeric one, with -0.0 before +0.0 where it is zero.
double extreme(const double* v, std::size_t m, bool largest) noexcept {
    double best = v[0];
    std::size_t k = 0;
#if defined(__SSE2__)
    // With no NaN, the instructions give the numeric extreme (of two zeros
    // either, put right below).
    if (m >= 4) {
        __m128d b0 = _mm_loadu_pd(v), b1 = _mm_loadu_pd(v + 2);
        for (k = 4; k + 4 <= m; k += 4) {
            const __m128d e0 = _mm_loadu_pd(v + k), e1 = _mm_loadu_pd(v + k + 2);
            b0 = largest ? _mm_max_pd(b0, e0) : _mm_min_pd(b0, e0);
            b1 = largest ? _mm_max_pd(b1, e1) : _mm_min_pd(b1, e1);
        }
        double lanes[4];
        _mm_storeu_pd(lanes, b0);
        _mm_storeu_pd(lanes + 2, b1);
        best = lanes[0];
        for (int j = 1; j < 4; ++j) best = largest ? std::max(best, lanes[j]) : std::min(best, lanes[j]);
    }
#endif
    for (; k < m; ++k) best = largest ? std::max(best, v[k]) : std::min(best, v[k]);
    if (best != 0) return best;
    bool positive = false, negative = false;
    for (k = 0; k < m; ++k)
        if (v[k] == 0) (std::signbit(v[k]) ? negative : positive) = true;
    return largest ? (positive ? 0.0 : -0.0) : (negative ? -0.0 : 0.0);
}

// The largest of m values that hold no NaN, 0 for none above 0.
double largest_of(const double* v, std::size_t m) noexcept {
    double best = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    __m128d b0 = _mm_setzero_pd(), b1 = _mm_setzero_pd();
    for (; k + 4 <= m; k += 4) {
        b0 = _mm_max_pd(b0, _mm_loadu_pd(v + k));
        b1 = _mm_max_pd(b1, _mm_loadu_pd(v + k + 2));
    }
    double lanes[4];
    _mm_storeu_pd(lanes, b0);
    _mm_storeu_pd(lanes + 2, b1);
    for (const double x : lanes) best = x > best ? x : best;
#endif
    for (; k < m; ++k) best = v[k] > best ? v[k] : best;
    return best;
}

// How many of m values lie above `up` and how many below `down`.
std::pair<std::size_t, std::size_t> outside(const double* v, std::size_t m, double up, double down) noexcept {
    std::size_t above = 0, below = 0, k = 0;
#if defined(__SSE2__)
    // Each comparison gives a lane of all ones (-1) where it holds.
    const __m128d u = _mm_set1_pd(up), d = _mm_set1_pd(down);
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (; k + 2 <= m; k += 2) {
        const __m128d e = _mm_loadu_pd(v + k);
        a = _mm_sub_epi64(a, _mm_castpd_si128(_mm_cmpgt_pd(e, u)));
        b = _mm_sub_epi64(b, _mm_castpd_si128(_mm_cmplt_pd(e, d)));
    }
    std::int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
    above = static_cast<std::size_t>(lanes[0] + lanes[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), b);
    below = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; k < m; ++k) {
        above += v[k] > up ? 1 : 0;
        below += v[k] < down ? 1 : 0;
    }
    return {above, below};
}

std::uint64_t key_of(double x) noexcept {
    const auto b = std::bit_cast<std::uint64_t>(x);
    return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}

double value_of(std::uint64_t key) noexcept {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

}  // namespace

void BlockCondition::Program::reduce(const Node& node, const Val& x, Val& out, std::size_t n) {
    const Reduction r = node.red;
    const bool integral = x.ty != Ty::Float;
    const Node& operand = nodes[node.a];
    // Logical reductions of a Bool column count its stored bytes.
    const std::uint8_t* bools = x.stored && !x.packed ? raw.at(operand.column).bytes.data() : nullptr;
    const std::size_t cell = x.stored ? static_cast<std::size_t>(operand.elements) : 0;
    if (is_logical(r) && x.stored) {
        // Every row of the window has a cell of `cell` elements: counted
        // once each straight into the result, turned into the reduction in
        // place (a copy between two window buffers cost as much as the count).
        out.ints.resize(n);
        std::int64_t* o = out.ints.data();
        if (x.packed) count_ones_per_cell(bits.at(operand.column).bytes.data(), cell, n, o);
        else
            for (std::size_t i = 0; i < n; ++i) o[i] = nonzero_bytes(bools + i * cell, cell);
        const auto all = static_cast<std::int64_t>(cell);
        // Rows left undecided before keep the placeholder zero; one pass
        // over the window gives the reduction and keeps it.
        const std::uint8_t* b = bad.data();
        const auto each = [&](auto f) {
            for (std::size_t i = 0; i < n; ++i) o[i] = b[i] ? 0 : f(o[i]);
        };
        switch (r) {
            case Reduction::Any: each([](std::int64_t c) -> std::int64_t { return c > 0; }); break;
            case Reduction::All: each([all](std::int64_t c) -> std::int64_t { return c == all; }); break;
            case Reduction::NTrue: each([](std::int64_t c) { return c; }); break;
            default: each([all](std::int64_t c) { return all - c; }); break;
        }
        return;
    }
    // A fused element function leaves its own values unmade: the reduction
    // reads its operand's.
    Source src;
    src.val = &x;
    if (operand.op == Node::Elem && operand.fused) {
        src.take = operand.fn == ElemFn::Real ? Take::Real : (operand.fn == ElemFn::Imag ? Take::Imag : Take::Ampl);
        const Node& column = nodes[operand.a];
        src.val = &vals[operand.a];
        if (src.val->stored) {
            src.bytes = raw.at(column.column).bytes.data();
            src.cell = static_cast<std::size_t>(column.elements);
            src.doubles = column.type == DataType::DComplex;
        }
    }
    // A mean or sum that only a comparison with a constant takes is first
    // estimated: added in any order (and of the faster amplitudes), it lies
    // within a bound of the value the row evaluation gets. When the constant
    // is outside that bound, the estimate is on the same side of it as that
    // value, and the comparison gives what the row evaluation gives. Only
    // rows whose value falls within the bound of the constant are reduced
    // exactly. A median is placed by counting the values clearly above and
    // clearly below the constant.
    const bool estimate = node.against && (r == Reduction::Mean || r == Reduction::Sum || r == Reduction::Median);
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i]) {
            out.skip_row();
            continue;
        }
        if (is_logical(r)) {
            const std::size_t at = x.base(i), m = x.count(i);
            std::int64_t yes = 0;
            for (std::size_t k = at; k < at + m; ++k) yes += x.truthy(k) ? 1 : 0;
            const std::int64_t no = static_cast<std::int64_t>(m) - yes;
            switch (r) {
                case Reduction::Any: out.ints.push_back(yes > 0); break;
                case Reduction::All: out.ints.push_back(yes > 0 && no == 0); break;
                case Reduction::NTrue: out.ints.push_back(yes); break;
                default: out.ints.push_back(no); break;
            }
            continue;
        }
        const std::size_t at = src.base(i), m = src.count(i);
        if (m == 0) {
            bad[i] = 1;
            out.skip_row();
            continue;
        }
        scratch.resize(m);
        // A median of amplitudes is placed by their squares: the roots are
        // not taken (see below).
        const bool squares = estimate && r == Reduction::Median && src.take == Take::Ampl;
        if (estimate) src.gather(at, m, scratch.data(), true, squares);
        // A NaN makes the sum NaN, which decides nothing; a median must
        // look for one first.
        if (estimate && (r != Reduction::Median || !has_nan(scratch.data(), m))) {
            if (r == Reduction::Median) {
                // Each estimated amplitude is within 1.5 units in the last
                // place of its exact value; other values are exact.
                double err = 0;
                if (src.take == Take::Ampl) {
                    // The root of the largest square is the largest root:
                    // rounded square roots keep the order.
                    const double largest = squares ? std::sqrt(largest_of(scratch.data(), m))
                                                   : largest_of(scratch.data(), m);
                    err = largest * 0x1p-50 + 0x1p-500;
                }
                // Values beyond these are beyond the constant, and so is the
                // mean of two of them, rounded.
                const double margin = err + std::fabs(node.limit) * 0x1p-50 + 0x1p-1000;
                const double up = node.limit + margin, down = node.limit - margin;
                std::size_t above = 0, below = 0;
                if (squares) {
                    // A square s above (up (1 + 2^-50))^2, both products
                    // rounded, has its rounded root above up; one below
                    // (down (1 - 2^-50))^2 has it below down (each rounding
                    // is within 2^-53 of its value). Roots are never
                    // negative: all lie above a negative up, none below a
                    // down not above 0.
                    const double u = up * (1 + 0x1p-50), d = down * (1 - 0x1p-50);
                    std::tie(above, below) = outside(scratch.data(), m, up < 0 ? -1.0 : u * u, down > 0 ? d * d : -1.0);
                } else {
                    std::tie(above, below) = outside(scratch.data(), m, up, down);
                }
                // The median is the middle value of the sorted list, or the
                // mean of the middle two: it is above the constant when they
                // both are, below when they both are. The comparison is
                // given an infinity on that side.
                const std::size_t low_middle = m % 2 == 1 ? m / 2 : m / 2 - 1, high_middle = m / 2;
                if (above >= m - low_middle) {
                    out.reals.push_back(INFINITY);
                    continue;
                }
                if (below >= high_middle + 1) {
                    out.reals.push_back(-INFINITY);
                    continue;
                }
            } else {
                // Any order of m additions is within (m - 1) units of
                // rounding of the magnitudes' sum of the exact one, so two
                // orders are within twice that of each other; the estimated
                // amplitudes add 2.5 units of each value at most. The bound
                // takes twice all that, and an allowance for square roots
                // of numbers too small to be normal.
                double sum = 0, magnitude = 0;
                sum_and_magnitude(scratch.data(), m, sum, magnitude);
                const auto md = static_cast<double>(m);
                const double err = magnitude * (2 * md + 16) * 0x1p-52 + md * 0x1p-500;
                double value = sum, lo = sum - err, hi = sum + err;
                if (r == Reduction::Mean) {
                    value = sum / md;
                    lo /= md;
                    hi /= md;
                }
                // Room for the roundings of the bound itself. An infinite
                // sum or bound makes a NaN here, which decides nothing.
                lo -= std::fabs(lo) * 0x1p-50 + 0x1p-1000;
                hi += std::fabs(hi) * 0x1p-50 + 0x1p-1000;
                if (node.limit < lo || node.limit > hi) {
                    out.reals.push_back(value);
                    continue;
                }
            }
        }
        src.gather(at, m, scratch.data(), false);
        // A NaN among the values is the row evaluation's to reduce.
        if (has_nan(scratch.data(), m)) {
            bad[i] = 1;
            out.skip_row();
            continue;
        }
        TqValue v;
        if (r == Reduction::Min || r == Reduction::Max) {
            const double best = extreme(scratch.data(), m, r == Reduction::Max);
            v = reduce_sorted(r, std::span<const double>(&best, 1), integral);
        } else {
            // In the total order as the row evaluation sorts them (values
            // equal in it have equal bits), through keys that compare as
            // plain integers.
            keys.resize(m);
            for (std::size_t k = 0; k < m; ++k) keys[k] = key_of(scratch[k]);
            if (r == Reduction::Median) {
                // The middle one or two values are all a median takes of the
                // sorted list: a selection finds them.
                std::nth_element(keys.begin(), keys.begin() + m / 2, keys.end());
                double middle[2] = {value_of(keys[m / 2]), 0};
                if (m % 2 == 0) {
                    middle[1] = middle[0];
                    middle[0] = value_of(*std::max_element(keys.begin(), keys.begin() + m / 2));
                }
                v = reduce_sorted(r, std::span<const double>(middle, m % 2 == 0 ? 2 : 1), integral);
            } else {
                sort_keys(keys, spare_keys);
                for (std::size_t k = 0; k < m; ++k) scratch[k] = value_of(keys[k]);
                v = reduce_sorted(r, scratch, integral);
            }
        }
        if (node.ty == Ty::Float && v.is_float()) {
            out.reals.push_back(v.as_float());
        } else if (node.ty == Ty::Int && v.is_int()) {
            out.ints.push_back(v.as_int());
        } else {
            bad[i] = 1;
            out.skip_row();
        }
    }
}

void BlockCondition::Program::eval(EvalCtx& ctx, std::size_t k, std::uint64_t first, std::size_t n) {
    const Node& node = nodes[k];
    Val& out = vals[k];
    out.clear(node.ty, node.scalar, n);
    switch (node.op) {
        case Node::Literal:
            out.constant = true;
            if (node.ty == Ty::Float) out.reals.assign(1, node.real_value);
            else out.ints.assign(1, node.int_value);
            break;
        case Node::Column:
            if (node.bytes_only && stored_bits(ctx, node, first, n)) {
                out.stored = true;
                out.packed = true;
                break;
            }
            if (node.bytes_only && stored(ctx, node, first, n)) {
                out.stored = true;
                break;
            }
            column(ctx, node, out, first, n);
            break;
        case Node::Unary: unary(node, vals[node.a], out, n); break;
        case Node::Elem:
            if (!node.fused) elem(node, vals[node.a], out, n);
            break;
        case Node::Binary: binary(node, vals[node.a], vals[node.b], out, n); break;
        case Node::Reduce: reduce(node, vals[node.a], out, n); break;
    }
}

BlockCondition::BlockCondition(std::unique_ptr<Program> p) : p_(std::move(p)) {}
BlockCondition::BlockCondition(BlockCondition&&) noexcept = default;
BlockCondition& BlockCondition::operator=(BlockCondition&&) noexcept = default;
BlockCondition::~BlockCondition() = default;

std::optional<BlockCondition> BlockCondition::of(const EvalCtx& ctx, const Expr& condition) {
    auto p = std::make_unique<Program>();
    const auto root = p->add(ctx, condition, 0);
    // An array condition is refused by the row evaluation, with its message.
    if (!root || !p->nodes[*root].scalar) return std::nullopt;
    p->vals.resize(p->nodes.size());
    return BlockCondition(std::move(p));
}

void BlockCondition::run(EvalCtx& ctx, std::uint64_t first, std::uint64_t count, std::vector<Verdict>& out) {
    Program& p = *p_;
    const auto n = static_cast<std::size_t>(count);
    p.bad.assign(n, 0);
    for (auto& [column, r] : p.raw) r.read = false;
    for (auto& [column, r] : p.bits) r.read = false;
    // Each step's buffers keep their room from one window to the next: a
    // window's worth, made once, and not faulted in again per window.
    for (std::size_t k = 0; k < p.nodes.size(); ++k) p.eval(ctx, k, first, n);
    const Val& v = p.vals.back();
    out.resize(n);
    if (v.scalar && !v.constant && v.ty != Ty::Float && v.ty != Ty::Complex && v.ints.size() == n) {
        const std::int64_t* x = v.ints.data();
        const std::uint8_t* b = p.bad.data();
        for (std::size_t i = 0; i < n; ++i) out[i] = b[i] ? Undecided : (x[i] != 0 ? True : False);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = p.bad[i] ? Undecided : (v.truthy(v.base(i)) ? True : False);
}

}  // namespace vornakel::taql
