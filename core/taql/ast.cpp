#include "core/taql/ast.hpp"

#include <vector>

namespace vornakel::taql {

namespace {

// The binary nodes down the left side of `e`, from the top, and the first
// node below them that is not one (null when a left side is empty).
const Expr* left_spine(const Expr& e, std::vector<const Expr::Binary*>& spine) {
    const Expr* cur = &e;
    while (cur) {
        const auto* b = std::get_if<Expr::Binary>(&cur->v);
        if (!b) break;
        spine.push_back(b);
        cur = b->left.get();
    }
    return cur;
}

std::unique_ptr<Expr> clone(const Expr& expr) {
    std::vector<const Expr::Binary*> spine;
    const Expr* leaf = left_spine(expr, spine);
    if (spine.empty()) return std::make_unique<Expr>(expr);
    // Rebuilt from the bottom up; each right side is copied on its own, and
    // a chain inside it gets a loop of its own.
    ExprBox acc;
    if (leaf) acc = ExprBox(*leaf);
    for (std::size_t i = spine.size(); i-- > 0;)
        acc = ExprBox(Expr{Expr::Binary{spine[i]->op, std::move(acc), spine[i]->right}});
    return acc.release();
}

void dispose(std::unique_ptr<Expr>& expr) noexcept {
    const auto* top = expr ? std::get_if<Expr::Binary>(&expr->v) : nullptr;
    if (!top || !top->left || !std::holds_alternative<Expr::Binary>(top->left->v)) {
        expr.reset();
        return;
    }
    // Binary nodes are taken apart one at a time, their children moved to a
    // list before the node goes, so no destructor reaches down a chain. The
    // list stays short: a chain's right sides are freed as they come.
    std::vector<std::unique_ptr<Expr>> todo;
    todo.push_back(std::move(expr));
    while (!todo.empty()) {
        std::unique_ptr<Expr> e = std::move(todo.back());
        todo.pop_back();
        if (auto* b = std::get_if<Expr::Binary>(&e->v)) {
            if (b->left) todo.push_back(b->left.release());
            if (b->right) todo.push_back(b->right.release());
        }
    }
}

}  // namespace

ExprBox::ExprBox(Expr value) : p_(std::make_unique<Expr>(std::move(value))) {}
ExprBox::ExprBox(const ExprBox& other) : p_(other.p_ ? clone(*other.p_) : nullptr) {}
ExprBox::ExprBox(ExprBox&& other) noexcept : p_(std::move(other.p_)) {}

ExprBox& ExprBox::operator=(const ExprBox& other) {
    if (this != &other) {
        std::unique_ptr<Expr> copy = other.p_ ? clone(*other.p_) : nullptr;
        std::swap(p_, copy);
        dispose(copy);
    }
    return *this;
}

ExprBox& ExprBox::operator=(ExprBox&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Expr> old = std::move(p_);
        p_ = std::move(other.p_);
        dispose(old);
    }
    return *this;
}

ExprBox::~ExprBox() { dispose(p_); }

std::unique_ptr<Expr> ExprBox::release() noexcept { return std::move(p_); }

bool operator==(const ExprBox& a, const ExprBox& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

bool operator==(const Expr& a, const Expr& b) {
    const Expr* x = &a;
    const Expr* y = &b;
    for (;;) {
        if (x->v.index() != y->v.index()) return false;
        const auto* bx = std::get_if<Expr::Binary>(&x->v);
        if (!bx) return x->v == y->v;
        const auto* by = std::get_if<Expr::Binary>(&y->v);
        if (!(bx->op == by->op) || !(bx->right == by->right)) return false;
        if (!bx->left || !by->left) return !bx->left && !by->left;
        x = bx->left.get();
        y = by->left.get();
    }
}

}  // namespace vornakel::taql
