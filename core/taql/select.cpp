#include "core/taql/select.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/memory.hpp"
#include "core/storage/json.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/held_writes.hpp"
#include "core/table/tabledat_error.hpp"
#include "core/taql/block_eval.hpp"
#include "core/taql/column_types.hpp"
#include "core/taql/error.hpp"
#include "core/taql/number_order.hpp"
#include "core/taql/ordering.hpp"
#include "core/taql/scan_condition.hpp"
#include "core/taql/token.hpp"

namespace vornakel::taql {

// A literal number, possibly negated: the right side of "column op literal".
std::optional<TqValue> literal_number(const Expr& e) {
    if (const auto* i = std::get_if<Expr::Int>(&e.v)) return TqValue::integer(i->value);
    if (const auto* f = std::get_if<Expr::Float>(&e.v)) return TqValue::real(f->value);
    if (const auto* u = std::get_if<Expr::Unary>(&e.v); u && u->op == UnOp::Neg)
        if (auto v = literal_number(*u->operand)) return unary_value(UnOp::Neg, *v);
    return std::nullopt;
}

// The comparison with its operands swapped: a < c is c > a.
BinOp::Kind mirrored(BinOp::Kind k) noexcept {
    switch (k) {
        case BinOp::Kind::Lt: return BinOp::Kind::Gt;
        case BinOp::Kind::Le: return BinOp::Kind::Ge;
        case BinOp::Kind::Gt: return BinOp::Kind::Lt;
        case BinOp::Kind::Ge: return BinOp::Kind::Le;
        default: return k;
    }
}

bool is_comparison(BinOp::Kind k) noexcept {
    return k == BinOp::Kind::Eq || k == BinOp::Kind::Ne || k == BinOp::Kind::Lt || k == BinOp::Kind::Le ||
           k == BinOp::Kind::Gt || k == BinOp::Kind::Ge;
}

namespace {

// Keyword records nest; references deeper than this are left as they are.
constexpr int max_keyword_depth = 256;

// Ends the context's window when the statement leaves the scope, also by
// an error.
class WindowScope {
public:
    explicit WindowScope(EvalCtx& ctx) noexcept : ctx_(ctx) {}
    ~WindowScope() { ctx_.end_window(); }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    EvalCtx& ctx_;
};

// Whether a name is a scalar column of the table: the batch paths read a
// column whole to see whether it is one of numbers, and an array column
// read whole would hold every element of the table at once.
bool scalar_column(const EvalCtx& ctx, const std::string& name) {
    const auto c = ctx.column_number(name);
    return c && ctx.table().desc().columns[*c].kind.is_scalar();
}

// ---------------------------------------------------------------- the batch WHERE

// Appends row numbers to a list that has room for all of them, setting up
// the pages of that room a stretch at a time ahead of the rows instead of
// faulting them in one by one as the rows reach them (dear in a virtual
// machine). Rows is a RowList, or the row order of a reference table.
template <class Rows>
class RowAppender {
public:
    using Row = typename Rows::value_type;
    // The first `written` elements of the room were written before: their
    // pages are in place.
    RowAppender(Rows& rows, std::size_t written) : rows_(rows), set_up_(std::max(rows.size(), written)) {}

    void push_back(Row r) {
        ahead(1);
        rows_.push_back(r);
    }
    void append(const Row* rows, std::size_t k) {
        ahead(k);
        rows_.insert(rows_.end(), rows, rows + k);
    }
    // Sets up the room of `k` more rows.
    void ahead(std::size_t k) {
        if (rows_.size() + k <= set_up_) return;
        const std::size_t to = std::min(rows_.capacity(), std::max(rows_.size() + k, set_up_ + stretch));
        if (to > set_up_) populate_for_write(rows_.data() + set_up_, (to - set_up_) * sizeof(Row));
        set_up_ = std::max(set_up_, to);
    }
    Rows& rows() noexcept { return rows_; }

private:
    static constexpr std::size_t stretch = (std::size_t{64} << 10) / sizeof(Row);
    Rows& rows_;
    std::size_t set_up_;
};

// The rows whose value v satisfies "v op x", in IEEE arithmetic as the
// operators compare: with a NaN, != holds and every other comparison fails.
// The values are those of rows first, first + 1, ...
template <class V, class X, class Rows>
void scan(std::span<const V> values, BinOp::Kind op, X x, RowAppender<Rows>& out, std::uint64_t first = 0) {
    using Row = typename Rows::value_type;
    // Each row is written to a stretch on the stack and counted in when it
    // holds, without a branch, and the stretch joins the list at once: no
    // guess per row to miss where rows are kept and dropped at random, and
    // no check of the list's room per row kept.
    auto keep_if = [&](auto pred) {
        constexpr std::size_t stretch = 1024;
        Row picked[stretch];
        for (std::size_t i = 0; i < values.size(); i += stretch) {
            const std::size_t m = std::min(stretch, values.size() - i);
            std::size_t k = 0;
            for (std::size_t j = 0; j < m; ++j) {
                picked[k] = static_cast<Row>(first + i + j);
                k += pred(static_cast<X>(values[i + j])) ? 1 : 0;
            }
            out.append(picked, k);
        }
    };
    switch (op) {
        case BinOp::Kind::Eq: keep_if([&](X v) { return v == x; }); break;
        case BinOp::Kind::Ne: keep_if([&](X v) { return v != x; }); break;
        case BinOp::Kind::Lt: keep_if([&](X v) { return v < x; }); break;
        case BinOp::Kind::Le: keep_if([&](X v) { return v <= x; }); break;
        case BinOp::Kind::Gt: keep_if([&](X v) { return v > x; }); break;
        default: keep_if([&](X v) { return v >= x; }); break;
    }
}

// v % divisor of every value in place, when all of them and the divisor's
// magnitude fit 32 bits unsigned (as row numbers and most integer columns
// do): by a multiplication instead of a division each (Lemire, Kaser and
// Kurz, "Faster remainder by direct computation", exact for every 32-bit
// value and divisor). With the values not negative, the remainder by a
// negative divisor is that by its magnitude. False, and nothing changed,
// otherwise.
__extension__ typedef unsigned __int128 u128;

bool remainders_u32(std::span<std::int64_t> values, std::int64_t divisor) {
    constexpr std::int64_t top = std::int64_t{1} << 32;
    if (divisor == 0 || divisor <= -top || divisor >= top) return false;
    std::int64_t lo = 0, hi = 0;
    for (const std::int64_t v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo < 0 || hi >= top) return false;
    const auto d = static_cast<std::uint64_t>(divisor < 0 ? -divisor : divisor);
    const std::uint64_t m = ~std::uint64_t{0} / d + 1;
    for (std::int64_t& v : values) {
        const std::uint64_t low = m * static_cast<std::uint64_t>(v);
        v = static_cast<std::int64_t>((static_cast<u128>(low) * d) >> 64);
    }
    return true;
}

// An integer expression of every row, worked out a stretch of rows at a
// time: integer literals, rowid(), integer columns held as numbers, and +,
// -, * of them and % by a literal, with the wrapping of the row evaluation.
// A stretch's values stay in the processor's cache from one step to the
// next, and no buffer of a value per row is made.
class BatchInts {
public:
    // None when the expression is not of that form; the columns it names
    // are read to find out. With `by_stretch`, a scalar integer column the
    // context has not read is read a stretch at a time as values are asked
    // for, not whole: the values of some rows then read no more of it than
    // the stretches that hold them, and no buffer of a value per row is
    // made for it.
    static std::optional<BatchInts> of(EvalCtx& ctx, const Expr& e, bool by_stretch = false) {
        BatchInts b;
        b.by_stretch_ = by_stretch;
        if (!b.add(ctx, e)) return std::nullopt;
        b.scratch_.resize(b.nodes_.size());
        return b;
    }

    // The same over the given rows (ascending, each once) instead of every
    // row: values(i, out) gives the values of rows[i], rows[i + 1], ... A
    // column the context holds for these rows alone is taken as it stands,
    // so that a statement on a few rows of many reads no more of it.
    static std::optional<BatchInts> of_rows(EvalCtx& ctx, const Expr& e, std::span<const std::int64_t> rows) {
        BatchInts b;
        b.rows_ = rows;
        b.over_rows_ = true;
        if (!b.add(ctx, e)) return std::nullopt;
        b.scratch_.resize(b.nodes_.size());
        return b;
    }

    bool constant() const noexcept { return nodes_.back().kind == Node::Literal; }

    // The divisor's magnitude when the expression is the row number modulo
    // a literal (never 0: that is left to the row evaluation); none
    // otherwise. The values are then 0, 1, ... up to it, again and again.
    std::optional<std::uint64_t> row_modulus() const noexcept {
        if (over_rows_ || nodes_.size() != 3) return std::nullopt;
        const Node& top = nodes_[2];
        if (top.kind != Node::Binary || top.op != BinOp::Kind::Mod || nodes_[top.left].kind != Node::Row ||
            nodes_[top.right].kind != Node::Literal)
            return std::nullopt;
        const std::int64_t d = nodes_[top.right].value;
        return d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    }

    // The values of rows first, first + 1, ... into `out`.
    void values(std::uint64_t first, std::span<std::int64_t> out) { fill(nodes_.size() - 1, first, out); }

private:
    struct Node {
        enum Kind { Literal, Row, Column, Stored, Binary } kind;
        std::int64_t value = 0;               // Literal
        std::span<const std::int64_t> ints;   // Column
        std::size_t column = 0;               // Stored: the column's number
        DataType type = DataType::Int;        // Stored: the type its cells are stored as
        BinOp::Kind op = BinOp::Kind::Add;    // Binary
        std::size_t left = 0, right = 0;      // Binary: node numbers
    };

    bool add(EvalCtx& ctx, const Expr& e) {
        const std::uint64_t n = ctx.nrows();
        if (const auto* i = std::get_if<Expr::Int>(&e.v)) {
            nodes_.push_back(Node{Node::Literal, i->value});
            return true;
        }
        if (const auto* c = std::get_if<Expr::Call>(&e.v)) {
            if (!c->args.empty() ||
                !(is_rowid_name(c->name) || equals_ci(c->name, "rownr") || equals_ci(c->name, "rownumber")))
                return false;
            nodes_.push_back(Node{Node::Row});
            return true;
        }
        if (const auto* name = std::get_if<Expr::Name>(&e.v)) {
            if (is_rowid_name(name->name) || !scalar_column(ctx, name->name)) return false;
            if (by_stretch_ && !over_rows_ && add_stored(ctx, name->name)) return true;
            const CachedColumn& col = ctx.column(name->name);
            if (over_rows_) return add_column_of_rows(n, col);
            if (col.kind() != CachedColumn::Kind::Ints || col.size() != n) return false;
            nodes_.push_back(Node{Node::Column, 0, col.ints()});
            return true;
        }
        const auto* b = std::get_if<Expr::Binary>(&e.v);
        if (!b) return false;
        const BinOp::Kind k = b->op.kind;
        if (k != BinOp::Kind::Add && k != BinOp::Kind::Sub && k != BinOp::Kind::Mul && k != BinOp::Kind::Mod)
            return false;
        if (!add(ctx, *b->left)) return false;
        const std::size_t left = nodes_.size() - 1;
        if (!add(ctx, *b->right)) return false;
        const std::size_t right = nodes_.size() - 1;
        const bool left_constant = nodes_[left].kind == Node::Literal;
        const bool right_constant = nodes_[right].kind == Node::Literal;
        if (left_constant && right_constant) return false;
        // A remainder by 0 is an error of each row: left to the row evaluation.
        if (k == BinOp::Kind::Mod && (!right_constant || nodes_[right].value == 0)) return false;
        Node node{Node::Binary};
        node.op = k;
        node.left = left;
        node.right = right;
        nodes_.push_back(node);
        return true;
    }

    // A column of integers read a stretch at a time from its stored values
    // (see `of`); false, with nothing read, where column() must read it:
    // already held by the context, held for a focus, or not stored as
    // plain integers that fill_raw hands over.
    bool add_stored(EvalCtx& ctx, const std::string& name) {
        if (ctx.focused() || ctx.holds_column(name)) return false;
        const auto c = ctx.column_number(name);
        if (!c) return false;
        const DataType type = ctx.table().desc().columns[*c].data_type;
        switch (type) {
            case DataType::UChar:
            case DataType::Short:
            case DataType::UShort:
            case DataType::Int:
            case DataType::UInt:
            case DataType::Int64: break;
            default: return false;
        }
        // No rows: whether the table hands the column's stored values over.
        if (!with_table_errors([&] { return ctx.table().fill_raw(*c, 0, 0, {}); })) return false;
        Node node{Node::Stored};
        node.column = *c;
        node.type = type;
        nodes_.push_back(node);
        table_ = &ctx.table();
        return true;
    }

    // The stored values of rows first .. first + out.size() - 1, widened
    // in place from the end of `out`'s slots.
    void fill_stored(const Node& node, std::uint64_t first, std::span<std::int64_t> out) {
        const std::size_t size = fixed_element_bytes(node.type);
        auto* slots = reinterpret_cast<std::uint8_t*>(out.data());
        const std::span<std::uint8_t> bytes(slots + out.size() * (sizeof(std::int64_t) - size), out.size() * size);
        // The probe in add_stored found the column served; only a failed
        // read (which throws) can stop it now.
        if (!with_table_errors([&] { return table_->fill_raw(node.column, first, out.size(), bytes); }))
            throw std::logic_error("a column's stored values, read before, could not be read again");
        widen_stored(node.type, out.size(), slots);
    }

    // A column's values at rows_, one per row, from a whole column of
    // integers or from the cells of exactly these rows. Cells other than
    // integers (Bool ones included) leave the expression to the row
    // evaluation, as a whole column of them does.
    bool add_column_of_rows(std::uint64_t n, const CachedColumn& col) {
        std::vector<std::int64_t> values(rows_.size());
        if (col.kind() == CachedColumn::Kind::Ints) {
            const auto ints = col.ints();
            if (ints.size() != n || (!rows_.empty() && static_cast<std::uint64_t>(rows_.back()) >= n))
                return false;
            for (std::size_t i = 0; i < rows_.size(); ++i) values[i] = ints[static_cast<std::size_t>(rows_[i])];
        } else if (col.kind() == CachedColumn::Kind::Rows) {
            const auto held = col.rows();
            const auto cells = col.cells();
            if (held.size() != rows_.size() || cells.size() != rows_.size() ||
                !std::equal(held.begin(), held.end(), rows_.begin()))
                return false;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const TqValue v = cell_value(cells[i]);
                if (!v.is_int()) return false;
                values[i] = v.as_int();
            }
        } else {
            return false;
        }
        owned_.push_back(std::move(values));
        nodes_.push_back(Node{Node::Column, 0, owned_.back()});
        return true;
    }

    void fill(std::size_t at, std::uint64_t first, std::span<std::int64_t> out) {
        const Node& node = nodes_[at];
        switch (node.kind) {
            case Node::Literal: std::fill(out.begin(), out.end(), node.value); return;
            case Node::Row:
                if (over_rows_) {
                    std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
                    return;
                }
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(first + i);
                return;
            case Node::Column:
                std::copy_n(node.ints.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
                return;
            case Node::Stored: fill_stored(node, first, out); return;
            case Node::Binary: break;
        }
        const BinOp::Kind k = node.op;
        // Each pass runs with its operator chosen once, not per value: a
        // pass of one operation is turned into vector instructions.
        const auto with_op = [k](auto&& pass) {
            const auto wrap = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
            const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
            switch (k) {
                case BinOp::Kind::Add: return pass([&](std::int64_t x, std::int64_t y) { return wrap(u(x) + u(y)); });
                case BinOp::Kind::Sub: return pass([&](std::int64_t x, std::int64_t y) { return wrap(u(x) - u(y)); });
                case BinOp::Kind::Mul: return pass([&](std::int64_t x, std::int64_t y) { return wrap(u(x) * u(y)); });
                default:
                    return pass([](std::int64_t x, std::int64_t y) -> std::int64_t { return y == -1 ? 0 : x % y; });
            }
        };
        const Node& l = nodes_[node.left];
        const Node& r = nodes_[node.right];
        if (l.kind == Node::Literal) {
            fill(node.right, first, out);
            with_op([&](auto apply) {
                for (auto& v : out) v = apply(l.value, v);
            });
        } else if (r.kind == Node::Literal && l.kind == Node::Row && k == BinOp::Kind::Mod && !over_rows_ &&
                   first < (std::uint64_t{1} << 62)) {
            // Row numbers count up: their remainders count up and wrap.
            const std::uint64_t d = r.value < 0 ? 0 - static_cast<std::uint64_t>(r.value) : static_cast<std::uint64_t>(r.value);
            std::uint64_t rem = first % d;
            for (auto& v : out) {
                v = static_cast<std::int64_t>(rem);
                if (++rem == d) rem = 0;
            }
        } else if (r.kind == Node::Literal) {
            fill(node.left, first, out);
            if (k == BinOp::Kind::Mod && remainders_u32(out, r.value)) return;
            with_op([&](auto apply) {
                for (auto& v : out) v = apply(v, r.value);
            });
        } else {
            fill(node.left, first, out);
            std::vector<std::int64_t>& other = scratch_[at];
            other.resize(out.size());
            fill(node.right, first, other);
            with_op([&](auto apply) {
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = apply(out[i], other[i]);
            });
        }
    }

    std::vector<Node> nodes_;                           // operands before the operator; the root last
    std::vector<std::vector<std::int64_t>> scratch_;  // a binary node's right operand's values
    bool over_rows_ = false;                            // made by of_rows: positions in rows_, not rows
    bool by_stretch_ = false;                           // see `of`
    const TableSource* table_ = nullptr;                // Stored nodes' table (the context's)
    std::span<const std::int64_t> rows_;
    std::vector<std::vector<std::int64_t>> owned_;      // of_rows: the columns' values at rows_
};

// "column op literal" (or "literal op column") over a column held as plain
// numbers, without a value per row. False when the condition is not of that
// form; the rows are then left to the general evaluation.
// "column IN set" over a scalar column of numbers and a set of constant
// numbers (literals, subqueries): each value looked up in the set, through
// a table over the column's span of values when that span is small.
template <class Rows>
bool batch_in(EvalCtx& ctx, const Expr::Binary& b, RowAppender<Rows>& out) {
    using Row = typename Rows::value_type;
    const auto* name = std::get_if<Expr::Name>(&b.left->v);
    if (!name || is_rowid_name(name->name) || !scalar_column(ctx, name->name)) return false;
    const CachedColumn& col = ctx.column(name->name);
    if (!col.numeric() || col.size() != ctx.nrows()) return false;
    const ConstantSet* set = ctx.constant_set(*b.right);
    if (!set || !set->numbers_only()) return false;
    const bool want = !b.op.negated;
    if (col.kind() == CachedColumn::Kind::Floats) {
        const auto values = col.floats();
        for (std::size_t r = 0; r < values.size(); ++r)
            if (set->contains_number(values[r]) == want) out.push_back(static_cast<Row>(r));
        return true;
    }
    const auto values = col.ints();
    if (values.empty()) return true;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    if (static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo) < (std::uint64_t{1} << 16)) {
        const std::int64_t least = *lo;
        std::vector<std::uint8_t> member(static_cast<std::size_t>(*hi - least) + 1);
        for (std::size_t v = 0; v < member.size(); ++v)
            member[v] = set->contains_number(least + static_cast<std::int64_t>(v)) == want;
        for (std::size_t r = 0; r < values.size(); ++r)
            if (member[static_cast<std::size_t>(values[r] - least)]) out.push_back(static_cast<Row>(r));
        return true;
    }
    for (std::size_t r = 0; r < values.size(); ++r)
        if (set->contains_number(values[r]) == want) out.push_back(static_cast<Row>(r));
    return true;
}

// "column op literal" or "literal op column" (not of the row number): the
// column's name, the literal, and the operator with the column first.
struct ColumnVsLiteral {
    const std::string& name;
    TqValue literal;
    BinOp::Kind op;
};
std::optional<ColumnVsLiteral> column_vs_literal(const Expr::Binary& b) {
    BinOp::Kind op = b.op.kind;
    const auto* name = std::get_if<Expr::Name>(&b.left->v);
    auto lit = literal_number(*b.right);
    if (!name || !lit) {
        name = std::get_if<Expr::Name>(&b.right->v);
        lit = literal_number(*b.left);
        op = mirrored(op);
    }
    if (!name || !lit || is_rowid_name(name->name)) return std::nullopt;
    return ColumnVsLiteral{name->name, std::move(*lit), op};
}

template <class Rows>
bool batch_filter(EvalCtx& ctx, const Expr& where, RowAppender<Rows>& out) {
    const auto* b = std::get_if<Expr::Binary>(&where.v);
    if (b && b->op.kind == BinOp::Kind::In) return batch_in(ctx, *b, out);
    if (!b || !is_comparison(b->op.kind)) return false;
    // An integer expression against an integer literal.
    if (const auto lit = literal_number(*b->right); lit && lit->is_int() && !std::holds_alternative<Expr::Name>(b->left->v))
        if (auto values = BatchInts::of(ctx, *b->left); values && !values->constant()) {
            const std::uint64_t n = ctx.nrows();
            // rowid() % d = k keeps every d-th row from k: they are counted
            // out, not found by a pass over every row.
            if (const auto d = values->row_modulus(); d && b->op.kind == BinOp::Kind::Eq) {
                const std::int64_t k = lit->as_int();
                if (k < 0 || static_cast<std::uint64_t>(k) >= *d || static_cast<std::uint64_t>(k) >= n) return true;
                // Their number is known: the list's pages are set up at once,
                // not faulted in one by one, and no room is checked per row.
                using Row = typename Rows::value_type;
                const auto first = static_cast<std::uint64_t>(k);
                const auto count = static_cast<std::size_t>((n - first - 1) / *d + 1);
                Rows& list = out.rows();
                const std::size_t at = list.size();
                if (list.capacity() < at + count) list.reserve(at + count);
                out.ahead(count);
                list.resize(at + count);
                Row* rows = list.data() + at;
                for (std::size_t i = 0; i < count; ++i) rows[i] = static_cast<Row>(first + i * *d);
                return true;
            }
            constexpr std::uint64_t stretch = 4096;
            std::vector<std::int64_t> buffer(static_cast<std::size_t>(std::min(n, stretch)));
            for (std::uint64_t first = 0; first < n; first += stretch) {
                const std::span<std::int64_t> part(buffer.data(), static_cast<std::size_t>(std::min(stretch, n - first)));
                values->values(first, part);
                scan<std::int64_t, std::int64_t>(part, b->op.kind, lit->as_int(), out, first);
            }
            return true;
        }
    const auto cl = column_vs_literal(*b);
    if (!cl || !scalar_column(ctx, cl->name)) return false;
    const BinOp::Kind op = cl->op;
    const TqValue& lit = cl->literal;
    const CachedColumn& col = ctx.column(cl->name);
    if (!col.numeric() || col.size() != ctx.nrows()) return false;
    if (col.kind() == CachedColumn::Kind::Floats) {
        scan<double, double>(col.floats(), op, lit.is_int() ? static_cast<double>(lit.as_int()) : lit.as_float(), out);
    } else if (lit.is_int()) {
        scan<std::int64_t, std::int64_t>(col.ints(), op, lit.as_int(), out);
    } else {
        scan<std::int64_t, double>(col.ints(), op, lit.as_float(), out);
    }
    return true;
}

// The column a WHERE of batch_filter's forms reads whole: the bare name of
// "column op literal", "literal op column" or "column IN set".
const std::string* filtered_column(const Expr& where) {
    const auto* b = std::get_if<Expr::Binary>(&where.v);
    if (!b || !(is_comparison(b->op.kind) || b->op.kind == BinOp::Kind::In)) return nullptr;
    const auto* left = std::get_if<Expr::Name>(&b->left->v);
    if (left && (b->op.kind == BinOp::Kind::In || literal_number(*b->right))) return &left->name;
    const auto* right = std::get_if<Expr::Name>(&b->right->v);
    if (right && b->op.kind != BinOp::Kind::In && literal_number(*b->left)) return &right->name;
    return nullptr;
}

// Whether `where` is "integer column op integer literal" (or the literal
// first) over a column held whole whose least and greatest values, known
// from its read, both satisfy it: then every row does, and no pass over
// the column, nor a list of the rows, is needed to say so.
bool holds_everywhere(EvalCtx& ctx, const Expr& where) {
    const auto* b = std::get_if<Expr::Binary>(&where.v);
    if (!fast_paths() || !b || !is_comparison(b->op.kind) || ctx.nrows() == 0) return false;
    const auto cl = column_vs_literal(*b);
    if (!cl || !cl->literal.is_int() || !ctx.holds_column(cl->name)) return false;
    const CachedColumn& col = ctx.column(cl->name);
    if (col.kind() != CachedColumn::Kind::Ints || col.size() != ctx.nrows() || !col.order()) return false;
    // Compared as order bits, which keep the order of the numbers.
    const std::uint64_t c = order_bits(cl->literal.as_int()), lo = col.order()->least, hi = col.order()->greatest;
    switch (cl->op) {
        case BinOp::Kind::Eq: return lo == c && hi == c;
        case BinOp::Kind::Ne: return c < lo || c > hi;
        case BinOp::Kind::Lt: return hi < c;
        case BinOp::Kind::Le: return hi <= c;
        case BinOp::Kind::Gt: return lo > c;
        case BinOp::Kind::Ge: return lo >= c;
        default: return false;
    }
}

// ---------------------------------------------------------------- clauses

template <class T, class A>
void offset_and_limit(std::vector<T, A>& list, const std::optional<std::int64_t>& offset,
                      const std::optional<std::int64_t>& limit) {
    if (offset) {
        const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(*offset, 0, static_cast<std::int64_t>(list.size())));
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (limit) {
        const auto m = static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, static_cast<std::int64_t>(list.size())));
        list.resize(m);
    }
}

struct Output {
    const Expr* expr;
    std::string name;
};

// The output columns: * is every table column by name; otherwise the
// alias, a bare name's text, or col0, col1, ... for the rest.
std::vector<Output> output_columns(const Select& select, const TableSource& table, std::vector<Expr>& star) {
    std::vector<Output> out;
    if (!select.columns) {
        for (const auto& c : table.desc().columns) star.push_back(Expr{Expr::Name{c.name}});
        for (const auto& e : star) out.push_back({&e, std::get<Expr::Name>(e.v).name});
        return out;
    }
    std::size_t unnamed = 0;
    for (const auto& [expr, alias] : *select.columns) {
        if (alias) out.push_back({&expr, *alias});
        else if (const auto* n = std::get_if<Expr::Name>(&expr.v)) out.push_back({&expr, n->name});
        else out.push_back({&expr, fmt::format("col{}", unnamed++)});
    }
    return out;
}

// A bare column name read as stored (rowid is the row number, not a column).
const std::string* raw_column_name(const Expr& e) {
    const auto* n = std::get_if<Expr::Name>(&e.v);
    return n && !is_rowid_name(n->name) ? &n->name : nullptr;
}

TableRecord source_keywords(const TableSource& table) {
    TableRecord out = table.desc().keywords;
    const std::string dir = table.name();
    for (auto& v : out.values) v = resolve_tables_in_record(v, dir);
    return out;
}

RecordValue resolve_at(const RecordValue& value, std::string_view dir, int depth) {
    if (const auto* ref = value.if_<vornakel::TableRef>()) return RecordValue(vornakel::TableRef{resolve_subtable(ref->path, dir)});
    if (const auto* rec = value.if_<TableRecord>(); rec && depth < max_keyword_depth) {
        TableRecord out = *rec;
        for (auto& v : out.values) v = resolve_at(v, dir, depth + 1);
        return RecordValue(std::move(out));
    }
    return value;
}

// ---------------------------------------------------------------- ungrouped

void unique_rows(TaqlTable& t) {
    if (t.columns.empty()) return;
    const std::size_t n = t.columns.front().size();
    std::unordered_set<std::string> seen;
    std::vector<std::size_t> kept;
    std::string key;
    for (std::size_t r = 0; r < n; ++r) {
        key.clear();
        for (const auto& col : t.columns) {
            // Cells joined with a byte JSON text never holds unescaped.
            key += to_json_string_ctx(col[r], std::nullopt);
            key += '\n';
        }
        if (seen.insert(key).second) kept.push_back(r);
    }
    if (kept.size() == n) return;
    for (auto& col : t.columns) {
        std::vector<RecordValue> out;
        out.reserve(kept.size());
        for (std::size_t r : kept) out.push_back(std::move(col[r]));
        col = std::move(out);
    }
}

// The type each output column's expression gives; a column that would mix
// texts and numbers is refused before a row is evaluated.
std::vector<ExprType> output_types(const EvalCtx& ctx, const std::vector<Output>& outputs) {
    std::vector<ExprType> types;
    types.reserve(outputs.size());
    for (const auto& o : outputs) {
        types.push_back(expression_type(ctx, *o.expr));
        refuse_clash(o.name, types.back());
    }
    return types;
}

// `skip`: output columns left empty, for the caller to take from the
// source's files; `chosen` then gets the rows in result order.
void run_ungrouped(EvalCtx& ctx, const Select& select, const std::vector<Output>& outputs, TaqlTable& t,
                   const std::vector<bool>& skip = {}, RowList* chosen = nullptr) {
    for (const auto& o : outputs) ctx.check_names(*o.expr, false);
    const std::vector<ExprType> types = output_types(ctx, outputs);
    RowList rows = select_rows(ctx, select);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        std::vector<RecordValue> cells;
        if (i < skip.size() && skip[i]) {
            // Left to the caller.
        } else if (const std::string* name = raw_column_name(*o.expr)) {
            cells = ctx.cells(*name, rows);
        } else {
            // The chosen rows a window at a time, in result order: the
            // expression's columns hold the cells of one window's rows, not
            // the whole of the table.
            cells.reserve(rows.size());
            const Expr* exprs[1] = {o.expr};
            const std::size_t step = static_cast<std::size_t>(ctx.window_rows(exprs));
            WindowScope scope(ctx);
            for (std::size_t at = 0; at < rows.size(); at += step) {
                const std::span<const std::int64_t> part(rows.data() + at, std::min(step, rows.size() - at));
                std::vector<std::int64_t> window(part.begin(), part.end());
                std::sort(window.begin(), window.end());
                window.erase(std::unique(window.begin(), window.end()), window.end());
                ctx.window(std::move(window));
                for (std::int64_t r : part) cells.push_back(ctx.eval_row(*o.expr, r).to_record());
            }
            settle_column(o.name, types[i], cells);
        }
        t.columns.push_back(std::move(cells));
    }
    if (select.unique) unique_rows(t);
    if (chosen) *chosen = std::move(rows);
}

// ---------------------------------------------------------------- grouped

using Group = std::vector<std::int64_t>;

// One GROUPBY key that is a column held as plain numbers: its groups keyed
// by the values' bits (equal bits are equal values of one kind).
bool number_groups(EvalCtx& ctx, const Select& select, const RowList& rows, std::vector<Group>& groups) {
    if (!fast_paths() || select.groupby.size() != 1) return false;
    const auto* name = std::get_if<Expr::Name>(&select.groupby.front().v);
    if (!name || is_rowid_name(name->name) || !scalar_column(ctx, name->name)) return false;
    const CachedColumn& col = ctx.column(name->name);
    if (!col.numeric() || col.size() != ctx.nrows()) return false;
    std::unordered_map<std::uint64_t, std::size_t> index;
    auto add = [&](std::uint64_t key, std::int64_t row) {
        auto [it, fresh] = index.try_emplace(key, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(row);
    };
    if (col.kind() == CachedColumn::Kind::Floats) {
        for (std::int64_t r : rows) add(key_bits(col.floats()[static_cast<std::size_t>(r)]), r);
    } else {
        for (std::int64_t r : rows) add(static_cast<std::uint64_t>(col.ints()[static_cast<std::size_t>(r)]), r);
    }
    return true;
}

void run_grouped(EvalCtx& ctx, const Select& select, const std::vector<Output>& outputs, TaqlTable& t) {
    for (const auto& g : select.groupby) ctx.check_names(g, false);
    if (select.having) ctx.check_names(*select.having, true);
    for (const auto& k : select.orderby) ctx.check_names(k.expr, true);
    for (const auto& o : outputs) ctx.check_names(*o.expr, true);
    const std::vector<ExprType> types = output_types(ctx, outputs);
    const RowList rows = filter_rows(ctx, select.where_);

    std::vector<Group> groups;
    if (!number_groups(ctx, select, rows, groups)) {
        std::unordered_map<std::vector<TqValue>, std::size_t, TqKeyHash, TqKeyEq> index;
        std::vector<TqValue> key;
        for (std::int64_t r : rows) {
            key.clear();
            for (const auto& g : select.groupby) key.push_back(ctx.eval_row(g, r));
            auto [it, fresh] = index.try_emplace(key, groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(r);
        }
    }

    if (select.having) {
        std::vector<Group> kept;
        for (auto& g : groups)
            if (condition_holds(ctx.eval_group(*select.having, g), "HAVING")) kept.push_back(std::move(g));
        groups = std::move(kept);
    }

    if (!select.orderby.empty()) {
        std::vector<SortKey> keys(select.orderby.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            keys[k].desc = select.orderby[k].desc;
            keys[k].values.reserve(groups.size());
            for (const auto& g : groups) keys[k].values.push_back(ctx.eval_group(select.orderby[k].expr, g));
            keys[k].narrow();
        }
        std::vector<Group> ordered;
        ordered.reserve(groups.size());
        for (std::size_t p : order_positions(keys, groups.size())) ordered.push_back(std::move(groups[p]));
        groups = std::move(ordered);
    }

    offset_and_limit(groups, select.offset, select.limit);

    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Output& o = outputs[k];
        std::vector<RecordValue> cells(groups.size());
        const std::string* name = raw_column_name(*o.expr);
        // A one-row group shows the raw cell; those are read together.
        std::vector<std::size_t> single;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (name && groups[i].size() == 1) single.push_back(i);
            else cells[i] = ctx.eval_group(*o.expr, groups[i]).to_record();
        }
        if (!single.empty()) {
            RowList one;
            one.reserve(single.size());
            for (std::size_t i : single) one.push_back(groups[i].front());
            auto raw = ctx.cells(*name, one);
            for (std::size_t j = 0; j < single.size(); ++j) cells[single[j]] = std::move(raw[j]);
        }
        settle_column(o.name, types[k], cells);
        t.columns.push_back(std::move(cells));
    }
}

}  // namespace

const SourcePtr& resolve_table(const TableRef& ref, std::span<const SourcePtr> tables, SourcePtr& slot) {
    if (const auto* n = std::get_if<TableRef::Table>(&ref.v)) {
        if (n->n == 0 || n->n > tables.size()) throw TaqlError::bad_table_index(n->n);
        return tables[n->n - 1];
    }
    const std::string& path = std::get<TableRef::Path>(ref.v).path;
    // Image puts this process holds for the table are part of what it reads.
    write_held_writes(absolute_dir(path));
    try {
        slot = table_source(Table::open(path));
    } catch (const Error& e) {
        // An open that failed on the directory already names the table, by
        // its absolute path; saying it twice helps no one.
        if (e.message().starts_with("cannot open table ")) throw TaqlError::eval(e.message());
        throw TaqlError::eval(fmt::format("cannot open table {}: {}", path, e.message()));
    }
    return slot;
}

EvalCtx row_ctx(SourcePtr table, std::span<const SourcePtr> tables) {
    return EvalCtx(std::move(table), std::vector<SourcePtr>(tables.begin(), tables.end()));
}

namespace {

// The room of the last row list a selection of this thread gave up, up to
// spare_limit bytes: a statement run again and again (a query in a loop)
// finds its list's pages in place of fresh memory that faults in anew.
RowList& spare_rows() {
    thread_local RowList v;
    return v;
}
constexpr std::size_t spare_limit = std::size_t{4} << 20;

// A list no longer needed becomes the spare when it has more room.
void give_back(RowList&& rows) {
    if (rows.capacity() * sizeof(std::int64_t) <= spare_limit && rows.capacity() > spare_rows().capacity())
        spare_rows() = std::move(rows);
}

// Every row of the context's table, in order.
template <class Rows>
Rows all_rows(const EvalCtx& ctx) {
    using Row = typename Rows::value_type;
    Rows rows = large_vector<Row, typename Rows::allocator_type>(static_cast<std::size_t>(ctx.nrows()));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<Row>(i);
    return rows;
}

// The rows for which `where` holds, appended to `rows` (empty, with room
// for every row of the table): filter_rows below. The first `written`
// elements of the room were written before, and their pages are in place.
// The room is left as it is.
template <class Rows>
void filter_into(EvalCtx& ctx, const Expr& where, std::uint64_t enough, Rows& rows, std::size_t written) {
    using Row = typename Rows::value_type;
    const std::uint64_t n = ctx.nrows();
    RowAppender<Rows> out(rows, written);
    // Comparisons, sets and Bool columns joined by AND and OR are decided on
    // the stored values a window at a time, up to a window whose values
    // cannot be read so; the rest go on below.
    std::uint64_t from = 0;
    // An IN of a subquery over this table reads the buckets once for both.
    if (fast_paths() && enough >= n)
        if (auto fused = InSubqueryScan::of(ctx, where)) {
            for (; from < n; from += ScanCondition::window_rows) {
                const std::uint64_t count = std::min(ScanCondition::window_rows, n - from);
                out.ahead(static_cast<std::size_t>(count));
                fused->run(from, count, rows);
            }
            return;
        }
    if (fast_paths())
        if (auto scan = ScanCondition::of(ctx, where)) {
            // The columns of a window lie in the same buckets: read once for all.
            StagingShare share;
            while (from < n && rows.size() < enough) {
                const std::uint64_t count = std::min(ScanCondition::window_rows, n - from);
                out.ahead(static_cast<std::size_t>(count));
                if (!scan->run(ctx.table(), from, count, rows)) break;
                from += count;
            }
            if (from >= n || rows.size() >= enough) return;
        }
    // When the first rows found are enough, the window evaluation stops at
    // them; the batch paths would value the whole column first.
    std::optional<BlockCondition> block;
    if (fast_paths() && enough < n) block = BlockCondition::of(ctx, where);
    if (!block && from == 0 && fast_paths() && batch_filter(ctx, where, out)) return;
    // The rows go a window at a time, so that the statement holds the cells
    // of one window and not whole array columns; a condition the block
    // evaluation takes is decided for a window at once.
    const Expr* exprs[1] = {&where};
    std::uint64_t step = ctx.window_rows(exprs);
    if (fast_paths() && !block) block = BlockCondition::of(ctx, where);
    // The block evaluation reads the window's stored values itself, and its
    // buffers of a window stay in the processor's caches up to this many.
    if (block) step = std::min(step, BlockCondition::window_rows);
    std::vector<BlockCondition::Verdict> verdicts;
    std::vector<Row> picked;
    WindowScope scope(ctx);
    // The columns of a window lie in the same buckets: read once for all.
    StagingShare share;
    for (std::uint64_t first = from; first < n && rows.size() < enough; first += step) {
        const std::uint64_t count = std::min(step, n - first);
        ctx.window(first, count);
        if (block) {
            block->run(ctx, first, count, verdicts);
            // A window decided whole goes into the list in one pass.
            if (std::find(verdicts.begin(), verdicts.end(), BlockCondition::Undecided) == verdicts.end()) {
                if (picked.size() < count) picked.resize(static_cast<std::size_t>(count));
                std::size_t k = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    picked[k] = static_cast<Row>(first + i);
                    k += verdicts[i] == BlockCondition::True ? 1 : 0;
                }
                out.append(picked.data(), k);
                continue;
            }
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto r = static_cast<std::int64_t>(first + i);
            if (block && verdicts[i] != BlockCondition::Undecided) {
                if (verdicts[i] == BlockCondition::True) out.push_back(static_cast<Row>(r));
                continue;
            }
            // A condition that cannot be evaluated on a row ends the
            // statement: a row left out in silence would make a flagging
            // query find nothing and say nothing.
            if (condition_holds(ctx.eval_row(where, r), "WHERE")) out.push_back(static_cast<Row>(r));
        }
    }
}

}  // namespace

RowList filter_rows(EvalCtx& ctx, const std::optional<Expr>& where, std::uint64_t enough) {
    if (!where) return all_rows<RowList>(ctx);
    ctx.check_names(*where, false);
    // Room for every row, in memory that is set up a few megabytes at a
    // time: only the pages the chosen rows reach are ever touched.
    // Pages of the list written before are in place: not set up again.
    RowList rows;
    std::size_t written = 0;
    if (RowList& spare = spare_rows(); spare.capacity() >= ctx.nrows()) {
        rows.swap(spare);
        written = rows.size();
        rows.clear();
    } else {
        reserve_large(rows, static_cast<std::size_t>(ctx.nrows()));
    }
    filter_into(ctx, *where, enough, rows, written);
    // Few rows kept: they go to a list of their own size, and the room goes
    // back to be the thread's spare (a subquery's handful of rows does not
    // take the spare away from the statement around it).
    if (rows.size() < rows.capacity() / 2) {
        RowList kept(rows.begin(), rows.end());
        give_back(std::move(rows));
        return kept;
    }
    return rows;
}


RowList select_rows(EvalCtx& ctx, const Select& select) {
    return select_rows(ctx, select.where_, select.orderby, select.offset, select.limit);
}

bool batch_int_values(EvalCtx& ctx, const Expr& expr, std::span<const std::int64_t> rows,
                      const std::function<void(std::size_t, std::span<const std::int64_t>)>& take) {
    // The rows ascend: the caller sorted them.
    if (!fast_paths() || rows.empty() || rows.front() < 0) return false;
    auto values = BatchInts::of(ctx, expr, true);
    if (!values) {
        // Columns held for these rows alone (the context's focus) are valued
        // row by row of the list, not over stretches of the table.
        values = BatchInts::of_rows(ctx, expr, rows);
        if (!values) return false;
        constexpr std::size_t chunk = 4096;
        std::vector<std::int64_t> buffer(std::min(chunk, rows.size()));
        for (std::size_t i = 0; i < rows.size(); i += chunk) {
            const std::span<std::int64_t> part(buffer.data(), std::min(chunk, rows.size() - i));
            values->values(i, part);
            take(i, part);
        }
        return true;
    }
    // A stretch from each row not yet valued to the last row within reach of
    // it: the rows between are valued too, but the buffers stay in cache.
    constexpr std::int64_t stretch = 4096;
    std::vector<std::int64_t> buffer(static_cast<std::size_t>(stretch));
    std::vector<std::int64_t> picked;
    picked.reserve(static_cast<std::size_t>(stretch));
    // Stretches of columns of one StandardStMan lie in the same buckets:
    // read once for all.
    StagingShare share;
    for (std::size_t i = 0; i < rows.size();) {
        const std::int64_t first = rows[i];
        const auto end = std::upper_bound(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(), first + stretch - 1);
        const std::int64_t count = *(end - 1) - first + 1;
        values->values(static_cast<std::uint64_t>(first), std::span(buffer.data(), static_cast<std::size_t>(count)));
        const std::size_t from = i;
        const auto m = static_cast<std::size_t>(end - (rows.begin() + static_cast<std::ptrdiff_t>(from)));
        picked.resize(m);
        for (std::size_t k = 0; k < m; ++k) picked[k] = buffer[static_cast<std::size_t>(rows[from + k] - first)];
        i = from + m;
        take(from, picked);
    }
    return true;
}

namespace {

// Without an order, the rows past OFFSET + LIMIT are never kept, and are
// not looked at.
std::uint64_t rows_enough(std::span<const OrderKey> orderby, std::optional<std::int64_t> offset,
                          std::optional<std::int64_t> limit) {
    if (!orderby.empty() || !limit) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(offset.value_or(0), 0)) +
           static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0));
}

// The sort reads its key columns whole, and so does a WHERE of a batch
// form: those stored side by side are read in one pass.
void read_keys_together(EvalCtx& ctx, const std::optional<Expr>& where, std::span<const OrderKey> orderby) {
    std::vector<std::string_view> whole;
    if (const std::string* name = where ? filtered_column(*where) : nullptr) whole.push_back(*name);
    for (const auto& k : orderby)
        if (const auto* name = std::get_if<Expr::Name>(&k.expr.v); name && !is_rowid_name(name->name))
            whole.push_back(name->name);
    ctx.read_together(whole);
}

}  // namespace

RowList select_rows(EvalCtx& ctx, const std::optional<Expr>& where, std::span<const OrderKey> orderby,
                    std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
    const std::uint64_t enough = rows_enough(orderby, offset, limit);
    if (!orderby.empty()) read_keys_together(ctx, where, orderby);
    RowList rows = filter_rows(ctx, where, enough);
    if (!orderby.empty()) sort_rows(ctx, rows, orderby);
    offset_and_limit(rows, offset, limit);
    return rows;
}

TaqlTable run_select(const Select& select, std::span<const SourcePtr> tables) {
    std::vector<std::optional<ColumnDesc>> stored;
    return run_select(select, tables, stored, nullptr);
}

TaqlTable run_select(const Select& select, std::span<const SourcePtr> tables,
                     std::vector<std::optional<ColumnDesc>>& stored, StoredCells* as_bytes) {
    SourcePtr slot;
    const SourcePtr& table = resolve_table(select.table, tables, slot);
    TaqlTable t;
    t.source_keywords = source_keywords(*table);
    EvalCtx ctx = row_ctx(table, tables);
    std::vector<Expr> star;
    const std::vector<Output> outputs = output_columns(select, *table, star);
    for (const auto& o : outputs) t.colnames.push_back(o.name);
    stored.clear();
    std::vector<std::size_t> source_column(outputs.size(), 0);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::optional<ColumnDesc>& c = stored.emplace_back();
        const std::string* name = raw_column_name(*outputs[i].expr);
        const auto k = name ? ctx.column_number(*name) : std::nullopt;
        if (!k || ctx.table().desc().columns[*k].kind.is_record()) continue;
        source_column[i] = *k;
        c = ctx.table().desc().columns[*k];
        for (auto& v : c->keywords.values) v = resolve_tables_in_record(v, table->name());
    }
    // Columns taken as they stand go from file to file in blocks: only a
    // plain selection of a stored table's rows, where each result row is
    // one source row.
    std::vector<bool> skip;
    RowList chosen;
    const auto core = as_bytes ? core_table_of(*table) : nullptr;
    std::error_code ec;
    if (core && !core->view() && select.groupby.empty() && !select.unique &&
        !(as_bytes->target && std::filesystem::equivalent(core->dir(), *as_bytes->target, ec))) {
        as_bytes->columns.assign(outputs.size(), std::nullopt);
        skip.assign(outputs.size(), false);
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (stored[i] && as_bytes->take(i, *stored[i])) {
                skip[i] = true;
                as_bytes->columns[i] = source_column[i];
            }
        if (std::none_of(skip.begin(), skip.end(), [](bool b) { return b; })) skip.clear();
    }
    if (select.groupby.empty()) run_ungrouped(ctx, select, outputs, t, skip, skip.empty() ? nullptr : &chosen);
    else run_grouped(ctx, select, outputs, t);
    if (!skip.empty()) {
        as_bytes->table = core;
        as_bytes->rows.assign(chosen.begin(), chosen.end());
    } else if (as_bytes) {
        as_bytes->columns.clear();
    }
    if ((skip.empty() ? t.nrows() : chosen.size()) == 0)
        for (const auto& o : outputs) t.declared.push_back(declared_column(ctx, *o.expr));
    return t;
}

bool identity_projection(const Select& select, std::span<const ColumnDesc> columns) {
    if (!select.columns) return true;
    const auto& list = *select.columns;
    if (list.size() != columns.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* n = std::get_if<Expr::Name>(&list[i].first.v);
        if (list[i].second || !n || n->name != columns[i].name) return false;
    }
    return true;
}

std::vector<std::uint64_t> select_row_order(EvalCtx& ctx, const Select& select) {
    // Found, or sorted, straight into the list the reference table keeps:
    // no copy of it from a RowList. The thread's spare RowList stays for the
    // selections that need one (subqueries among them).
    std::vector<std::uint64_t> rows;
    if (!select.orderby.empty()) {
        read_keys_together(ctx, select.where_, select.orderby);
        if (!select.where_ || holds_everywhere(ctx, *select.where_)) {
            const auto n = static_cast<std::size_t>(ctx.nrows());
            rows = Table::kept_row_room(n);
            sort_all_into(ctx, n, select.orderby, rows);
        } else {
            RowList found = filter_rows(ctx, select.where_);
            rows = Table::kept_row_room(found.size());
            sort_rows_into(ctx, found, select.orderby, rows);
            give_back(std::move(found));
        }
    } else if (!select.where_) {
        rows = all_rows<std::vector<std::uint64_t>>(ctx);
    } else {
        ctx.check_names(*select.where_, false);
        const auto n = static_cast<std::size_t>(ctx.nrows());
        rows = Table::kept_row_room(n);
        const std::size_t written = rows.size();
        rows.clear();
        reserve_large(rows, n);
        filter_into(ctx, *select.where_, rows_enough(select.orderby, select.offset, select.limit), rows, written);
    }
    offset_and_limit(rows, select.offset, select.limit);
    // The reference table keeps the list as long as it lives: not the room
    // of a whole table for the few rows a LIMIT, OFFSET or WHERE keeps.
    if (rows.size() < rows.capacity() / 2) rows.shrink_to_fit();
    return rows;
}

std::vector<std::uint64_t> execute_row_order(const RowList& rows) {
    std::vector<std::uint64_t> out;
    reserve_large(out, rows.size());
    populate_for_write(out.data(), rows.size() * sizeof(std::uint64_t));
    out.assign(rows.begin(), rows.end());
    return out;
}

std::vector<std::uint64_t> execute_row_order(RowList&& rows) {
    std::vector<std::uint64_t> out = execute_row_order(std::as_const(rows));
    give_back(std::move(rows));
    return out;
}

RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view table_dir) {
    return resolve_at(value, table_dir, 0);
}

}  // namespace vornakel::taql
