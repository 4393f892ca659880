#pragma once
// The TaQL syntax tree: expressions (Expr) and the parsed SELECT statement
// with its table operand, sort keys and the clause tail of UPDATE and DELETE.
// Each node owns its children; copies are deep.
//
// A chain of binary operators (a OR b OR c ...) is a tree that leans left
// and is as deep as the chain is long, which the text does not bound. Every
// walk over a tree therefore goes down left sides in a loop: copying,
// freeing, comparing and the debug form here, evaluation and the name check
// in the evaluator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/box.hpp"

namespace vornakel::taql {

enum class UnOp : std::uint8_t { Neg, Not };

struct BinOp {
    enum class Kind : std::uint8_t { Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Like, In, Regex };
    Kind kind = Kind::Or;
    bool negated = false;           // Like, In, Regex
    bool case_insensitive = false;  // Like (ILIKE)
    friend bool operator==(const BinOp&, const BinOp&) = default;
};

struct Select;
struct Expr;

// An owned child expression with value semantics (deep copy), whose copy
// and release walk chains in a loop.
class ExprBox {
public:
    ExprBox() = default;
    ExprBox(Expr value);  // NOLINT: implicit by design
    ExprBox(const ExprBox& other);
    ExprBox(ExprBox&& other) noexcept;
    ExprBox& operator=(const ExprBox& other);
    ExprBox& operator=(ExprBox&& other) noexcept;
    ~ExprBox();

    explicit operator bool() const noexcept { return p_ != nullptr; }
    Expr& operator*() { return *p_; }
    const Expr& operator*() const { return *p_; }
    Expr* operator->() { return p_.get(); }
    const Expr* operator->() const { return p_.get(); }
    Expr* get() noexcept { return p_.get(); }
    const Expr* get() const noexcept { return p_.get(); }
    // The expression, leaving the box empty.
    std::unique_ptr<Expr> release() noexcept;

    friend bool operator==(const ExprBox& a, const ExprBox& b);

private:
    std::unique_ptr<Expr> p_;
};

struct Expr {
    struct Int {
        std::int64_t value;
        friend bool operator==(const Int&, const Int&) = default;
    };
    struct Float {
        double value;
        friend bool operator==(const Float&, const Float&) = default;
    };
    struct Str {
        std::string value;
        friend bool operator==(const Str&, const Str&) = default;
    };
    // A bare identifier as written (case kept; may hold '.' and '$').
    struct Name {
        std::string name;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct Call {
        std::string name;  // as written
        std::vector<Expr> args;
        friend bool operator==(const Call&, const Call&) = default;
    };
    struct Unary {
        UnOp op;
        ExprBox operand;
        friend bool operator==(const Unary&, const Unary&) = default;
    };
    struct Binary {
        BinOp op;
        ExprBox left;
        ExprBox right;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    struct Index {
        ExprBox base;
        ExprBox index;
        friend bool operator==(const Index&, const Index&) = default;
    };
    struct Subquery {
        Box<Select> select;
        friend bool operator==(const Subquery&, const Subquery&);
    };
    // The element list on the right of IN, and nowhere else.
    struct Set {
        std::vector<Expr> elements;
        friend bool operator==(const Set&, const Set&) = default;
    };

    std::variant<Int, Float, Str, Name, Call, Unary, Binary, Index, Subquery, Set> v;

    friend bool operator==(const Expr&, const Expr&);
};

// A table operand: a path as written (after gluing) or $N, counted from 1.
struct TableRef {
    struct Path {
        std::string path;
        friend bool operator==(const Path&, const Path&) = default;
    };
    struct Table {
        std::uint64_t n;
        friend bool operator==(const Table&, const Table&) = default;
    };
    std::variant<Path, Table> v;
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

struct OrderKey {
    Expr expr;
    bool desc = false;
    friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

// One projection entry: an expression and its alias (AS name).
using Projection = std::pair<Expr, std::optional<std::string>>;

struct Select {
    bool unique = false;
    std::optional<std::vector<Projection>> columns;  // none for *
    TableRef table;
    std::optional<Expr> where_;
    std::vector<OrderKey> orderby;
    std::vector<Expr> groupby;
    std::optional<Expr> having;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::string> into;
    friend bool operator==(const Select&, const Select&) = default;
};

// The clauses that UPDATE and DELETE accept after their own parts.
struct Tail {
    std::optional<Expr> where_;
    std::vector<OrderKey> orderby;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    friend bool operator==(const Tail&, const Tail&) = default;
};

inline bool operator==(const Expr::Subquery& a, const Expr::Subquery& b) { return a.select == b.select; }

// Debug forms: Binary(Add, Name("a"), Int(1)),
// Like { negated: true, case_insensitive: false }, Select { unique: false, ... }.
std::string debug(const Expr& expr);
std::string debug(UnOp op);
std::string debug(const BinOp& op);
std::string debug(const TableRef& ref);
std::string debug(const OrderKey& key);
std::string debug(const Select& select);
std::string debug(const Tail& tail);

}  // namespace vornakel::taql
