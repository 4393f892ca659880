/*
 * Reads tokens into an Expr tree by recursive descent and writes such trees back out as debug
 * text. Control runs from the loosest level to the tightest: parse_or, parse_and, parse_cmp,
 * parse_add, parse_mul, parse_unary, parse_postfix, parse_primary; brackets, call arguments, set
 * elements and indexes start again at parse_or. All levels share the cursor `pos_`, and a level
 * that meets a token it has no use for leaves it there for its caller. They also share `depth_`,
 * which DepthGuard raises as nesting grows and gives back when a level returns or throws.
 */
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

// The bound is tested before either counter moves, so when this throws `depth_` and `n_` still
// agree and the destructor takes back exactly what was added. With 1000 levels open the next call
// throws.
void DepthGuard::add() {
    if (p_.depth_ >= max_expr_depth)
        throw TaqlError::parse(fmt::format("expression nested deeper than {} levels", max_expr_depth));
    ++p_.depth_;
    ++n_;
}

namespace {

// Moves both operands into the new node, which owns them from then on.
Expr binary(BinOp op, Expr left, Expr right) {
    return Expr{Expr::Binary{op, ExprBox(std::move(left)), ExprBox(std::move(right))}};
}

}  // namespace

std::optional<Tok> Parser::next() {
    if (const Tok* t = take()) return *t;
    return std::nullopt;
}

std::string Parser::expect_ident() {
    const Tok* t = take();
    if (t && t->kind == Tok::Kind::Ident) return t->text;
    // At the end of the tokens `t` is null and goes to debug as it is, so that overload has to
    // accept null.
    throw TaqlError::parse(fmt::format("expected identifier, found {}", debug(t)));
}

void Parser::expect_op(std::string_view op) {
    const Tok* t = take();
    if (t && t->is_op(op)) return;
    throw TaqlError::parse(fmt::format("expected `{}`, found {}", op, debug(t)));
}

// One left-associative level: operands from `next`, joined while `op_of`
// names an operator. A chain is read in a loop and is no nesting: programs
// write conditions of thousands of terms, and every walk over the tree goes
// down its left side in a loop too.
template <class OpOf>
Expr Parser::parse_chain(Expr (Parser::*next)(), OpOf op_of) {
    // Folds to the left: for `a - b - c`, `left` is a, then Sub(a, b), then Sub(Sub(a, b), c).
    // Joining from the right would change the result of `-` and `/`.
    Expr left = (this->*next)();
    while (const Tok* t = peek()) {
        const std::optional<BinOp::Kind> k = op_of(*t);
        if (!k) break;
        // The cursor moves only once `op_of` has named an operator; any other token stays in place
        // for the level above.
        ++pos_;
        Expr right = (this->*next)();
        left = binary(BinOp{*k}, std::move(left), std::move(right));
    }
    return left;
}

Expr Parser::parse_or() {
    // Every expression counts one level, so that brackets, arguments and
    // subqueries nest toward the bound.
    DepthGuard guard(*this);
    // The level is given back on return, so siblings do not add up: `(a) + (b)` peaks at two
    // levels, not three.
    guard.add();
    return parse_chain(&Parser::parse_and, [](const Tok& t) -> std::optional<BinOp::Kind> {
        if (t.is_word("OR") || t.is_op("|") || t.is_op("||")) return BinOp::Kind::Or;
        return std::nullopt;
    });
}

Expr Parser::parse_and() {
    return parse_chain(&Parser::parse_cmp, [](const Tok& t) -> std::optional<BinOp::Kind> {
        if (t.is_word("AND") || t.is_op("&") || t.is_op("&&")) return BinOp::Kind::And;
        return std::nullopt;
    });
}

// Takes at most one comparison and does not chain: after `a < b` in `a < b < c` it returns, and `<
// c` is left for the caller to accept or refuse.
Expr Parser::parse_cmp() {
    Expr left = parse_add();
    // A NOT after an operand belongs here only when IN, LIKE or ILIKE follows. Otherwise the
    // cursor returns to this mark, so the caller finds the NOT unread.
    const std::size_t mark = pos_;
    const Tok* t = peek();
    if (!t) return left;
    bool negated = false;
    if (t->is_word("NOT")) {
        ++pos_;
        const Tok* u = peek();
        if (!u || !(u->is_word("IN") || u->is_word("LIKE") || u->is_word("ILIKE"))) {
            pos_ = mark;
            return left;
        }
        negated = true;
        t = u;
    }
    // Holds no level yet; each form below adds one only when it is really taken, so a plain
    // operand costs nothing.
    DepthGuard guard(*this);
    if (t->is_word("LIKE") || t->is_word("ILIKE")) {
        const bool ci = t->is_word("ILIKE");
        ++pos_;
        guard.add();
        // The pattern is a single unary operand, while the right side of `=` is a whole sum.
        Expr pattern = parse_unary();
        return binary(BinOp{BinOp::Kind::Like, negated, ci}, std::move(left), std::move(pattern));
    }
    if (t->is_word("IN")) {
        ++pos_;
        const Tok* open = take();
        if (!open || !(open->is_op("(") || open->is_op("[")))
            throw TaqlError::parse(fmt::format("IN expects a set, found {}", debug(open)));
        // The closing bracket has to match the opening one: `(1, 2]` is a Parse error.
        const std::string_view close = open->is_op("(") ? ")" : "]";
        guard.add();
        std::vector<Expr> elements;
        // An empty set is accepted and gives a Set with no elements. It must be caught first,
        // because the loop below insists on at least one element.
        if (const Tok* c = peek(); c && c->is_op(close)) {
            ++pos_;
        } else {
            take_literal_run(elements);
            for (;;) {
                elements.push_back(parse_or());
                const Tok* sep = peek();
                if (!sep || !sep->is_op(",")) break;
                ++pos_;
            }
            expect_op(close);
        }
        return binary(BinOp{BinOp::Kind::In, negated}, std::move(left), Expr{Expr::Set{std::move(elements)}});
    }
    // `negated` is false from here on: a NOT gets past the check above only before IN, LIKE or
    // ILIKE, and those forms have returned.
    if (t->kind != Tok::Kind::Op) return left;
    BinOp op;
    const std::string& o = t->text;
    if (o == "=" || o == "==") op.kind = BinOp::Kind::Eq;
    else if (o == "!=" || o == "<>") op.kind = BinOp::Kind::Ne;
    else if (o == "<") op.kind = BinOp::Kind::Lt;
    else if (o == "<=") op.kind = BinOp::Kind::Le;
    else if (o == ">") op.kind = BinOp::Kind::Gt;
    else if (o == ">=") op.kind = BinOp::Kind::Ge;
    else if (o == "~") op.kind = BinOp::Kind::Regex;
    else if (o == "!~") op = BinOp{BinOp::Kind::Regex, true};
    else return left;
    ++pos_;
    guard.add();
    Expr right = parse_add();
    return binary(op, std::move(left), std::move(right));
}

// Sets are often long lists of constants: each literal that stands alone
// between separators is taken as it is, without the descent through every
// precedence level, and the list is sized once. The general loop that follows
// parses the rest (at least one element), so the result is the same.
void Parser::take_literal_run(std::vector<Expr>& out) {
    // A literal counts only when a comma follows directly, so in `1 + 2, 3` the run stops at once.
    // The last element never qualifies, as a bracket follows it, and is left for the general loop.
    auto alone = [&](std::size_t k) {
        if (k + 1 >= toks_.size()) return false;
        const Tok& t = toks_[k];
        const Tok& sep = toks_[k + 1];
        return (t.kind == Tok::Kind::Int || t.kind == Tok::Kind::Float || t.kind == Tok::Kind::Str) &&
               sep.is_op(",");
    };
    // Each step skips a literal and its comma. For `1, 2, x)` `k` ends 4 past `pos_`, room is made
    // for 4 / 2 + 1 = 3 elements, and the cursor stops on `x`.
    std::size_t k = pos_;
    while (alone(k)) k += 2;
    if (k == pos_) return;
    out.reserve((k - pos_) / 2 + 1);
    for (; pos_ < k; pos_ += 2) {
        const Tok& t = toks_[pos_];
        if (t.kind == Tok::Kind::Int) out.push_back(Expr{Expr::Int{t.i}});
        else if (t.kind == Tok::Kind::Float) out.push_back(Expr{Expr::Float{t.f}});
        else out.push_back(Expr{Expr::Str{t.text}});
    }
}

// Operands come from parse_mul, so `a + b * c` becomes Add(a, Mul(b, c)).
Expr Parser::parse_add() {
    return parse_chain(&Parser::parse_mul, [](const Tok& t) -> std::optional<BinOp::Kind> {
        if (t.is_op("+")) return BinOp::Kind::Add;
        if (t.is_op("-")) return BinOp::Kind::Sub;
        return std::nullopt;
    });
}

Expr Parser::parse_mul() {
    return parse_chain(&Parser::parse_unary, [](const Tok& t) -> std::optional<BinOp::Kind> {
        if (t.is_op("*")) return BinOp::Kind::Mul;
        if (t.is_op("/")) return BinOp::Kind::Div;
        if (t.is_op("%")) return BinOp::Kind::Mod;
        return std::nullopt;
    });
}

// A prefix operator takes just the next unary operand, indexes included: `-a * b` is Mul(Neg(a),
// b), and `-a[1]` negates the indexed value.
Expr Parser::parse_unary() {
    const Tok* t = peek();
    UnOp op;
    // In this place `~` means Not; between two operands parse_cmp reads it as a regex match.
    if (t && t->is_op("-")) op = UnOp::Neg;
    else if (t && (t->is_op("!") || t->is_op("~") || t->is_word("NOT"))) op = UnOp::Not;
    else return parse_postfix();
    ++pos_;
    DepthGuard guard(*this);
    // The operand is read by recursion, so each operator in a row such as `- - x` uses one more
    // level.
    guard.add();
    Expr operand = parse_unary();
    return Expr{Expr::Unary{op, ExprBox(std::move(operand))}};
}

Expr Parser::parse_postfix() {
    DepthGuard guard(*this);
    Expr e = parse_primary();
    while (const Tok* t = peek()) {
        if (!t->is_op("[")) break;
        ++pos_;
        // These levels are held until the function returns, though the indexes are read in a loop.
        // `a[1][2]` builds Index(Index(a, 1), 2), which debug descends by recursion, so the count
        // bounds that depth too.
        guard.add();
        Expr index = parse_or();
        expect_op("]");
        e = Expr{Expr::Index{ExprBox(std::move(e)), ExprBox(std::move(index))}};
    }
    return e;
}

Expr Parser::parse_primary() {
    const Tok* t = take();
    if (!t) throw TaqlError::parse("unexpected token in expression: None");
    switch (t->kind) {
        case Tok::Kind::Ident: {
            // The bracket is tested before TRUE and FALSE, so either word followed by `(` is a
            // call.
            if (const Tok* open = peek(); open && open->is_op("(")) {
                std::string name = t->text;
                ++pos_;
                DepthGuard guard(*this);
                // The call counts one level and each argument's parse_or another: in `f(g(x))` the
                // name `x` is read at level 5.
                guard.add();
                std::vector<Expr> args;
                if (const Tok* c = peek(); c && c->is_op(")")) {
                    ++pos_;
                } else {
                    for (;;) {
                        args.push_back(parse_or());
                        const Tok* sep = peek();
                        if (!sep || !sep->is_op(",")) break;
                        ++pos_;
                    }
                    expect_op(")");
                }
                return Expr{Expr::Call{std::move(name), std::move(args)}};
            }
            // Truth words become the integers 1 and 0, so nothing later in the tree, literal_value
            // included, can tell them from numbers.
            if (t->is_word("TRUE")) return Expr{Expr::Int{1}};
            if (t->is_word("FALSE")) return Expr{Expr::Int{0}};
            return Expr{Expr::Name{t->text}};
        }
        case Tok::Kind::Int: return Expr{Expr::Int{t->i}};
        case Tok::Kind::Float: return Expr{Expr::Float{t->f}};
        case Tok::Kind::Str: return Expr{Expr::Str{t->text}};
        case Tok::Kind::Op:
            // Parentheses leave no node of their own; they show only in the shape, as `(a + b) *
            // c` gives Mul(Add(a, b), c).
            if (t->is_op("(")) {
                Expr inner = parse_or();
                expect_op(")");
                return inner;
            }
            // A `[` where an operand should start opens a subquery; after an operand it is an
            // index, and after IN it opens a set.
            if (t->is_op("[")) {
                Select s = parse_select();
                expect_op("]");
                return Expr{Expr::Subquery{Box<Select>(std::move(s))}};
            }
            break;
    }
    throw TaqlError::parse(fmt::format("unexpected token in expression: {}", debug(t)));
}

// Looks at the node without evaluating it, so a Unary such as Neg over 1 throws like any other
// expression.
RecordValue literal_value(const Expr& expr) {
    if (const auto* i = std::get_if<Expr::Int>(&expr.v)) return RecordValue(i->value);
    if (const auto* f = std::get_if<Expr::Float>(&expr.v)) return RecordValue(f->value);
    if (const auto* s = std::get_if<Expr::Str>(&expr.v)) return RecordValue(s->value);
    throw TaqlError::eval("expected a literal value in SET keyword");
}

// ---------------------------------------------------------------- debug forms

std::string debug(UnOp op) { return op == UnOp::Neg ? "Neg" : "Not"; }

std::string debug(const BinOp& op) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    switch (op.kind) {
        case BinOp::Kind::Or: return "Or";
        case BinOp::Kind::And: return "And";
        case BinOp::Kind::Eq: return "Eq";
        case BinOp::Kind::Ne: return "Ne";
        case BinOp::Kind::Lt: return "Lt";
        case BinOp::Kind::Le: return "Le";
        case BinOp::Kind::Gt: return "Gt";
        case BinOp::Kind::Ge: return "Ge";
        case BinOp::Kind::Add: return "Add";
        case BinOp::Kind::Sub: return "Sub";
        case BinOp::Kind::Mul: return "Mul";
        case BinOp::Kind::Div: return "Div";
        case BinOp::Kind::Mod: return "Mod";
        case BinOp::Kind::Like:
            return fmt::format("Like {{ negated: {}, case_insensitive: {} }}", flag(op.negated),
                               flag(op.case_insensitive));
        case BinOp::Kind::In: return fmt::format("In {{ negated: {} }}", flag(op.negated));
        case BinOp::Kind::Regex: return fmt::format("Regex {{ negated: {} }}", flag(op.negated));
    }
    // Every kind listed above returns by itself; this answers for a value outside them.
    return "?";
}

namespace {

template <class T, class F>
std::string list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += one(items[i]);
    }
    return out + "]";
}

template <class T, class F>
std::string optional(const std::optional<T>& o, F&& one) {
    return o ? "Some(" + one(*o) + ")" : std::string("None");
}

// `debug` is overloaded and cannot be passed to a template by its bare name; these wrappers each
// pick one overload for `list` and `optional`.
std::string debug_expr(const Expr& e) { return debug(e); }
std::string debug_int(std::int64_t i) { return fmt::format("{}", i); }
std::string debug_key(const OrderKey& k) { return debug(k); }

}  // namespace

std::string debug(const Expr& expr) {
    // A chain down the left side is written out in a loop: its opening
    // parts top down, the innermost operand, then the right sides bottom up.
    std::vector<const Expr::Binary*> spine;
    const Expr* leaf = &expr;
    // Stops at the first node that is no Binary, or at an empty left box, which is then written as
    // `None`.
    while (const auto* b = leaf ? std::get_if<Expr::Binary>(&leaf->v) : nullptr) {
        spine.push_back(b);
        leaf = b->left.get();
    }
    if (!spine.empty()) {
        std::string out;
        // For `a - b - c` this writes `Binary(Sub, ` twice, then a, and the loop from the end of
        // `spine` adds b with its bracket, then c with its own.
        for (const auto* b : spine) out += "Binary(" + debug(b->op) + ", ";
        out += leaf ? debug(*leaf) : std::string("None");
        for (std::size_t i = spine.size(); i-- > 0;)
            out += ", " + (spine[i]->right ? debug(*spine[i]->right) : std::string("None")) + ")";
        return out;
    }
    // Each alternative of the variant needs its branch here: a new one without it would compile
    // and print as an empty string.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Int>) return fmt::format("Int({})", x.value);
            else if constexpr (std::is_same_v<T, Expr::Float>) return "Float(" + float_debug(x.value) + ")";
            else if constexpr (std::is_same_v<T, Expr::Str>) return "Str(" + debug_quote(x.value) + ")";
            else if constexpr (std::is_same_v<T, Expr::Name>) return "Name(" + debug_quote(x.name) + ")";
            else if constexpr (std::is_same_v<T, Expr::Call>)
                return "Call(" + debug_quote(x.name) + ", " + list(x.args, debug_expr) + ")";
            else if constexpr (std::is_same_v<T, Expr::Unary>)
                return "Unary(" + debug(x.op) + ", " + debug(*x.operand) + ")";
            else if constexpr (std::is_same_v<T, Expr::Index>)
                return "Index(" + debug(*x.base) + ", " + debug(*x.index) + ")";
            else if constexpr (std::is_same_v<T, Expr::Subquery>) return "Subquery(" + debug(*x.select) + ")";
            else if constexpr (std::is_same_v<T, Expr::Set>) return "Set(" + list(x.elements, debug_expr) + ")";
            else return std::string();  // Binary: written out above
        },
        expr.v);
}

std::string debug(const TableRef& ref) {
    if (const auto* p = std::get_if<TableRef::Path>(&ref.v)) return "Path(" + debug_quote(p->path) + ")";
    // Anything but a Path has to be a Table, as std::get throws on another alternative.
    return fmt::format("Table({})", std::get<TableRef::Table>(ref.v).n);
}

std::string debug(const OrderKey& key) {
    return fmt::format("OrderKey {{ expr: {}, desc: {} }}", debug(key.expr), key.desc ? "true" : "false");
}

std::string debug(const Select& s) {
    auto projection = [](const Projection& p) {
        return fmt::format("({}, {})", debug(p.first), optional(p.second, debug_quote));
    };
    // The list sits inside an optional, so absent columns print `None` and an empty list prints
    // `Some([])`.
    auto columns = [&](const std::vector<Projection>& c) { return list(c, projection); };
    // The arguments have to follow the order of the placeholders; a swap of two strings would
    // still compile and put them under the wrong labels. Doubled braces print as single ones.
    return fmt::format(
        "Select {{ unique: {}, columns: {}, table: {}, where_: {}, orderby: {}, groupby: {}, having: {}, limit: {}, "
        "offset: {}, into: {} }}",
        s.unique ? "true" : "false", optional(s.columns, columns), debug(s.table), optional(s.where_, debug_expr),
        list(s.orderby, debug_key), list(s.groupby, debug_expr), optional(s.having, debug_expr),
        optional(s.limit, debug_int), optional(s.offset, debug_int), optional(s.into, debug_quote));
}

// Absent where, limit and offset print as `None`, but absent sort keys as `[]`, because `orderby`
// is a plain list.
std::string debug(const Tail& t) {
    return fmt::format("Tail {{ where_: {}, orderby: {}, limit: {}, offset: {} }}", optional(t.where_, debug_expr),
                       list(t.orderby, debug_key), optional(t.limit, debug_int), optional(t.offset, debug_int));
}

}  // namespace vornakel::taql
