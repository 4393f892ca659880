// The TaQL expression grammar: trees in their debug form, where parsing
// stops, the parse messages, and the nesting bound.

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"

using namespace vornakel;
using namespace vornakel::taql;

namespace {

// The tree's debug form, then " | " and the tokens left, or the message.
std::string expr(std::string_view text) {
    // The try covers tokenize as well as parse_or, so a TaqlError from either one comes back as
    // plain text. That lets one table compare trees and messages alike; an exception of another
    // type still fails the test.
    try {
        Parser p(tokenize(text));
        // parse_or enters at OR, the loosest-binding operator. It does not insist on reaching the
        // end of the text: it returns once the next token cannot continue the expression.
        const Expr e = p.parse_or();
        std::string out = debug(e);
        // Leftover tokens are part of the expected text, so a parse that stops early cannot pass
        // for a full one. For "a < b < c" the tree holds only a < b, and [Op("<"), Ident("c")]
        // follows the bar.
        if (!p.at_end())
            out += " | " + debug(std::span<const Tok>(p.tokens()).subspan(p.pos()));
        return out;
    } catch (const TaqlError& e) {
        return e.what();
    }
}

}  // namespace

// The table fixes some rules that differ from common SQL. NOT binds tighter than =, so "NOT a = b"
// negates only a. Comparisons do not chain. A LIKE pattern ends before a +, while the right side
// of ~ takes the whole sum. Bare TRUE and FALSE become Int(1) and Int(0), but "true()" stays a
// call.
TEST(TaqlExpr, TreesAndPrecedence) {
    struct Case {
        const char* text;
        const char* tree;
    };
    const Case cases[] = {
        {"a + 1", R"x(Binary(Add, Name("a"), Int(1)))x"},
        {"a = 1 OR b = 2 AND c = 3",
         R"x(Binary(Or, Binary(Eq, Name("a"), Int(1)), Binary(And, Binary(Eq, Name("b"), Int(2)), Binary(Eq, Name("c"), Int(3)))))x"},
        {"a | b", R"x(Binary(Or, Name("a"), Name("b")))x"},
        {"a || b or c", R"x(Binary(Or, Binary(Or, Name("a"), Name("b")), Name("c")))x"},
        {"a & b && c AND d",
         R"x(Binary(And, Binary(And, Binary(And, Name("a"), Name("b")), Name("c")), Name("d")))x"},
        {"NOT a = b", R"x(Binary(Eq, Unary(Not, Name("a")), Name("b")))x"},
        {"a NOT b", R"x(Name("a") | [Ident("NOT"), Ident("b")])x"},
        {"x NOT IN (1, 2)", R"x(Binary(In { negated: true }, Name("x"), Set([Int(1), Int(2)])))x"},
        {"x in []", R"x(Binary(In { negated: false }, Name("x"), Set([])))x"},
        {"x IN [1+2]", R"x(Binary(In { negated: false }, Name("x"), Set([Binary(Add, Int(1), Int(2))])))x"},
        {"a LIKE 'x' + 'y'",
         R"x(Binary(Like { negated: false, case_insensitive: false }, Name("a"), Str("x")) | [Op("+"), Str("y")])x"},
        {"a not ilike -'x'",
         R"x(Binary(Like { negated: true, case_insensitive: true }, Name("a"), Unary(Neg, Str("x"))))x"},
        {"s ~ 'b' + 1", R"x(Binary(Regex { negated: false }, Name("s"), Binary(Add, Str("b"), Int(1))))x"},
        {"s !~ p", R"x(Binary(Regex { negated: true }, Name("s"), Name("p")))x"},
        {"a < b < c", R"x(Binary(Lt, Name("a"), Name("b")) | [Op("<"), Ident("c")])x"},
        {"a == b", R"x(Binary(Eq, Name("a"), Name("b")))x"},
        {"a <> b", R"x(Binary(Ne, Name("a"), Name("b")))x"},
        {"a >= b - c", R"x(Binary(Ge, Name("a"), Binary(Sub, Name("b"), Name("c"))))x"},
        {"-2 * 3", R"x(Binary(Mul, Unary(Neg, Int(2)), Int(3)))x"},
        {"a - b - c", R"x(Binary(Sub, Binary(Sub, Name("a"), Name("b")), Name("c")))x"},
        {"a / b % c * d", R"x(Binary(Mul, Binary(Mod, Binary(Div, Name("a"), Name("b")), Name("c")), Name("d")))x"},
        {"! ~x", R"x(Unary(Not, Unary(Not, Name("x"))))x"},
        {"f()", R"x(Call("f", []))x"},
        {"SQRT(a, 2.5, 'x')", R"x(Call("SQRT", [Name("a"), Float(2.5), Str("x")]))x"},
        {"true()", R"x(Call("true", []))x"},
        {"TRUE + false", R"x(Binary(Add, Int(1), Int(0)))x"},
        {"null", R"x(Name("null"))x"},
        {"t.col$1", R"x(Name("t.col$1"))x"},
        {"a[1][2]", R"x(Index(Index(Name("a"), Int(1)), Int(2)))x"},
        {"(a + b) * c", R"x(Binary(Mul, Binary(Add, Name("a"), Name("b")), Name("c")))x"},
        {"[select * from $1]",
         "Subquery(Select { unique: false, columns: None, table: Table(1), where_: None, orderby: [], groupby: [], "
         "having: None, limit: None, offset: None, into: None })"},
    };
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the
    // streamed text tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.tree) << c.text;
}

TEST(TaqlExpr, ParseMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The x delimiter is needed here: a message such as Some(Op(")")) contains a bracket followed
    // by a quote, which would end a plain raw string. "None" in a message means the text ran out.
    // "[1, 2]" asks for an identifier because brackets outside IN open a subquery, and "!~x" fails
    // where "! ~x" parses because !~ is read as one operator.
    const Case cases[] = {
        {"", "TaQL parse error: unexpected token in expression: None"},
        {"+1", R"x(TaQL parse error: unexpected token in expression: Some(Op("+")))x"},
        {"f(a,)", R"x(TaQL parse error: unexpected token in expression: Some(Op(")")))x"},
        {"f(a", "TaQL parse error: expected `)`, found None"},
        {"x IN (1, 2]", R"x(TaQL parse error: expected `)`, found Some(Op("]")))x"},
        {"x IN 1", "TaQL parse error: IN expects a set, found Some(Int(1))"},
        {"x IN", "TaQL parse error: IN expects a set, found None"},
        {"a[1,2]", R"x(TaQL parse error: expected `]`, found Some(Op(",")))x"},
        {"(a", "TaQL parse error: expected `)`, found None"},
        {"a <= == b", R"x(TaQL parse error: unexpected token in expression: Some(Op("==")))x"},
        {"[1, 2]", "TaQL parse error: expected identifier, found Some(Int(1))"},
        {"[select * from $1", "TaQL parse error: expected `]`, found None"},
        {"'abc", "TaQL parse error: unterminated string"},
        {"!~x", R"x(TaQL parse error: unexpected token in expression: Some(Op("!~")))x"},
        // The brackets of IN hold a set, not a subquery.
        {"x in [select a from $1]", R"x(TaQL parse error: expected `]`, found Some(Ident("a")))x"},
    };
    for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.message) << c.text;
}

// These calls are used directly here because the rule they keep, what is consumed and what the end
// of input gives, does not show in a tree.
TEST(TaqlExpr, ParserPrimitives) {
    Parser p(tokenize("a 1"));
    EXPECT_EQ(p.next()->text, "a");
    try {
        p.expect_ident();
        FAIL();
    } catch (const TaqlError& e) {
        EXPECT_STREQ(e.what(), "TaQL parse error: expected identifier, found Some(Int(1))");
    }
    // The failed expect_ident has already consumed the 1. Code that catches the error therefore
    // cannot read the same token again.
    EXPECT_TRUE(p.at_end());
    // Reading past the end gives an empty result instead of throwing, so callers have to test it
    // before using the token.
    EXPECT_FALSE(p.next());
    try {
        p.expect_op("=");
        FAIL();
    } catch (const TaqlError& e) {
        EXPECT_STREQ(e.what(), "TaQL parse error: expected `=`, found None");
    }
}

// Only a literal node is accepted; nothing is evaluated. "-5" is refused because it parses as
// Unary(Neg, Int(5)), and "true()" because it is a Call.
TEST(TaqlExpr, LiteralValue) {
    auto lit = [](std::string_view text) { return Parser(tokenize(text)).parse_or(); };
    EXPECT_EQ(literal_value(lit("5")), RecordValue(std::int64_t{5}));
    EXPECT_EQ(literal_value(lit("2.5")), RecordValue(2.5));
    EXPECT_EQ(literal_value(lit("'x'")), RecordValue(std::string("x")));
    for (const char* bad : {"-5", "a", "f(1)", "true()"}) {
        try {
            literal_value(lit(bad));
            ADD_FAILURE() << bad;
        } catch (const TaqlError& e) {
            // The text parsed without trouble, so the error is of kind Eval and its message starts
            // with "TaQL error:", not "TaQL parse error:".
            EXPECT_EQ(e.kind(), TaqlErrorKind::Eval);
            EXPECT_STREQ(e.what(), "TaQL error: expected a literal value in SET keyword");
        }
    }
}

// Nesting of every kind stops at the bound with a parse error; below it the
// tree is built (and freed) whole. A chain of operators is no nesting.
TEST(TaqlExpr, NestingIsBounded) {
    const std::string too_deep = "TaQL parse error: expression nested deeper than 1000 levels";
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // 5000 is well over the bound of 1000, and the nested texts below close what they open, so
    // depth is the only reason for them to fail.
    const std::size_t n = 5000;
    EXPECT_EQ(expr(repeat("(", n) + "1" + repeat(")", n)), too_deep);
    EXPECT_EQ(expr(repeat("-", n) + "1"), too_deep);
    EXPECT_EQ(expr(repeat("NOT ", n) + "1"), too_deep);
    EXPECT_EQ(expr(repeat("f(", n) + repeat(")", n)), too_deep);
    // Indexes count towards the bound although the text is flat, unlike the operator chains
    // further down.
    EXPECT_EQ(expr("a" + repeat("[1]", n)), too_deep);
    EXPECT_EQ(expr(repeat("-(1 + ", n) + "1" + repeat(")", n)), too_deep);
    // The count has to carry on through a subquery's WHERE. If each inner SELECT started again
    // from zero, this text would never reach the bound.
    EXPECT_EQ(expr(repeat("[select * from $1 where ", n) + "1" + repeat("]", n)), too_deep);
    EXPECT_EQ(expr(repeat("x in (", n) + "1" + repeat(")", n)), too_deep);

    // Just below the bound: a nest of 300 brackets.
    const std::string deep = expr(repeat("(", 300) + "1" + repeat(")", 300));
    // Round brackets only group and leave no node of their own, so 300 pairs around 1 give the
    // bare literal.
    EXPECT_EQ(deep, "Int(1)");
    // Chains of every level, of any length.
    EXPECT_EQ(expr("1" + repeat(" + 1", n)).substr(0, 30), "Binary(Add, Binary(Add, Binary");
    // Thirty characters are enough to show which way the tree grows: "Binary(Mul, " is 12, twice
    // is 24, and "Binary" makes 30. A tree growing to the right would show Int(1) after the first
    // operator.
    EXPECT_EQ(expr("1" + repeat(" * 1", n)).substr(0, 30), "Binary(Mul, Binary(Mul, Binary");
    EXPECT_EQ(expr("1" + repeat(" AND 1", n)).substr(0, 30), "Binary(And, Binary(And, Binary");
    // A short chain allows the full tree to be compared. Each OR takes a whole 1 + 2 * 3 as its
    // right operand, with the product inside the sum.
    EXPECT_EQ(expr("1" + repeat(" OR 1 + 2 * 3", 3)),
              "Binary(Or, Binary(Or, Binary(Or, Int(1), Binary(Add, Int(1), Binary(Mul, Int(2), Int(3)))), "
              "Binary(Add, Int(1), Binary(Mul, Int(2), Int(3)))), Binary(Add, Int(1), Binary(Mul, Int(2), Int(3))))");
    {
        // A million terms: parsed, copied, compared and freed in bounded stack.
        Parser p(tokenize("x" + repeat(" OR x", 999'999)));
        // One x and 999,999 repeats of " OR x" make a million names joined by 999,999 Binary
        // nodes, nested along the left operand. A parser, copy, comparison or destructor that
        // recursed once per node would need about that many stack frames.
        const Expr e = p.parse_or();
        EXPECT_TRUE(p.at_end());
        std::size_t length = 0;
        // The walk follows left operands in a loop, not by recursion, and stops at the innermost
        // Name, where get_if returns null.
        for (const Expr* x = &e; const auto* b = std::get_if<Expr::Binary>(&x->v); x = b->left.get()) ++length;
        EXPECT_EQ(length, 999'999u);
        Expr copy = e;
        EXPECT_TRUE(copy == e);
        // Only the root's right operand changes. The long left sides remain equal, so the
        // comparison must notice a difference at the very top.
        std::get<Expr::Binary>(copy.v).right = Expr{Expr::Name{"y"}};
        EXPECT_FALSE(copy == e);
    }
    // Wide is not deep: a long IN set and a long argument list parse.
    std::string set = "x IN (0";
    // The set starts with 0 and the loop adds 1 to 19999, which makes 20000 elements. That is
    // twenty times the nesting bound, so elements side by side must not add to the depth.
    for (int i = 1; i < 20000; ++i) set += "," + std::to_string(i);
    set += ")";
    Parser p(tokenize(set));
    const Expr e = p.parse_or();
    EXPECT_EQ(std::get<Expr::Set>(std::get<Expr::Binary>(e.v).right->v).elements.size(), 20000u);
}
