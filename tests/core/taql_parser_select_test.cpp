// The TaQL SELECT grammar: Select trees, clause rules, table operands and
// paths, the tail of UPDATE and DELETE, and the parse messages.

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"

using namespace vornakel;
using namespace vornakel::taql;

namespace {

// The Select's debug form and the tokens left after it, or the message.
std::string select(std::string_view text) {
    // As tokenize sits inside the try, its errors are returned in the same form as those of
    // parse_select.
    try {
        Parser p(tokenize(text));
        const Select s = p.parse_select();
        std::string out = debug(s);
        if (!p.at_end()) out += " | " + debug(std::span<const Tok>(p.tokens()).subspan(p.pos()));
        return out;
    } catch (const TaqlError& e) {
        return e.what();
    }
}

// For texts that must parse, where a test looks at single fields. A TaqlError is not caught and so
// fails the test, and tokens left over go unnoticed; use select() where the stopping point
// matters.
Select parsed(std::string_view text) {
    Parser p(tokenize(text));
    return p.parse_select();
}

// Prints only the table operand, then the tokens left. The leftovers show where a path ended:
// "/a/b,c" gives Path("/a/b") and then the comma and c.
std::string from_path(std::string_view text) {
    try {
        Parser p(tokenize(text));
        const Select s = p.parse_select();
        std::string out = debug(s.table);
        if (!p.at_end()) out += " | " + debug(std::span<const Tok>(p.tokens()).subspan(p.pos()));
        return out;
    } catch (const TaqlError& e) {
        return e.what();
    }
}

}  // namespace

// The debug form prints its fields in a fixed order, whatever the order of the clauses: INTO is
// written before FROM below but printed last. A column without AS has None as its alias, and a
// sort key without a direction has desc false.
TEST(TaqlSelect, DebugFormAsWritten) {
    EXPECT_EQ(select("SELECT * FROM $1"),
              "Select { unique: false, columns: None, table: Table(1), where_: None, orderby: [], groupby: [], "
              "having: None, limit: None, offset: None, into: None }");
    EXPECT_EQ(select("select unique a AS x, b+1 into out.tab from $1 where a > 2 groupby a, b having count() > 1 "
                     "orderby a DESC, b limit 10 offset 3"),
              R"x(Select { unique: true, columns: Some([(Name("a"), Some("x")), (Binary(Add, Name("b"), Int(1)), None)]), )x"
              R"x(table: Table(1), where_: Some(Binary(Gt, Name("a"), Int(2))), )x"
              R"x(orderby: [OrderKey { expr: Name("a"), desc: true }, OrderKey { expr: Name("b"), desc: false }], )x"
              R"x(groupby: [Name("a"), Name("b")], having: Some(Binary(Gt, Call("count", []), Int(1))), )x"
              R"x(limit: Some(10), offset: Some(3), into: Some("out.tab") })x");
}

TEST(TaqlSelect, ClauseRules) {
    // Clauses may come in any of these orders, here LIMIT before WHERE, and a repeated LIMIT or
    // WHERE replaces the earlier one: 7 remains, not 5, and b, not a.
    const Select a = parsed("select * from $1 limit 5 limit 7 where a where b");
    EXPECT_EQ(a.limit, 7);
    EXPECT_EQ(debug(*a.where_), R"x(Name("b"))x");
    // Repeated sort clauses add up instead of replacing each other, so the keys are a, b and c in
    // the order written. ORDERBY, ORDER BY and ORDER alone all start one.
    const Select b = parsed("select * from $1 ORDERBY a ORDER BY b order c asc");
    // This must be an ASSERT: the lines below index up to element 2, which would be out of range
    // if a key were missing.
    ASSERT_EQ(b.orderby.size(), 3u);
    EXPECT_EQ(debug(b.orderby[0].expr), R"x(Name("a"))x");
    EXPECT_EQ(debug(b.orderby[1].expr), R"x(Name("b"))x");
    EXPECT_FALSE(b.orderby[2].desc);
    // BY is not taken after ORDERBY: it is a column there.
    EXPECT_EQ(debug(parsed("select * from $1 orderby by").orderby[0].expr), R"x(Name("by"))x");
    // A bare word after an expression is not an alias.
    EXPECT_EQ(select("select a x from $1"), R"x(TaQL parse error: expected FROM, found x)x");
    // GROUP BY in two words is not a clause, unlike ORDER BY, so parsing stops there and the words
    // are left for the caller. If nothing were left, find would return npos and substr would
    // throw, which also fails the test.
    EXPECT_EQ(select("SELECT * FROM $1 GROUP BY a").substr(select("SELECT * FROM $1 GROUP BY a").find(" | ")),
              R"x( | [Ident("GROUP"), Ident("BY"), Ident("a")])x");
    // A closing semicolon is not consumed by parse_select either; it remains as a token for the
    // caller to deal with.
    EXPECT_EQ(select("select * from $1 where a;").substr(select("select * from $1 where a;").find(" | ")),
              R"x( | [Op(";")])x");
}

TEST(TaqlSelect, ParseMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Keywords are first read as identifiers, so "1" fails as a non-identifier while "UPDATEX"
    // fails as the wrong word. "limit -1" stops at the minus because the sign is a token of its
    // own. 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit number can
    // hold.
    const Case cases[] = {
        {"UPDATEX t", "TaQL parse error: expected SELECT, found UPDATEX"},
        {"1", "TaQL parse error: expected identifier, found Some(Int(1))"},
        {"select * where", "TaQL parse error: expected FROM, found where"},
        {"select *", "TaQL parse error: expected identifier, found None"},
        {"select * from $1 limit", "TaQL parse error: expected integer LIMIT, found None"},
        {"select * from $1 limit -1", R"x(TaQL parse error: expected integer LIMIT, found Some(Op("-")))x"},
        {"select * from $1 offset 1.5", "TaQL parse error: expected integer OFFSET, found Some(Float(1.5))"},
        {"select * from $0", "TaQL parse error: table references are 1-based"},
        {"select * from $00", "TaQL parse error: table references are 1-based"},
        {"select * from $", "TaQL parse error: invalid table reference $"},
        {"select * from $x", "TaQL parse error: invalid table reference $x"},
        {"select * from $1.ms", "TaQL parse error: invalid table reference $1.ms"},
        {"select * from $18446744073709551616", "TaQL parse error: invalid table reference $18446744073709551616"},
        {"select * from", "TaQL parse error: expected table path, found None"},
        {"select * from (", R"x(TaQL parse error: expected table path, found Some(Op("(")))x"},
        {"select * from $1 where", "TaQL parse error: unexpected token in expression: None"},
        {"select a as 1 from $1", "TaQL parse error: expected identifier, found Some(Int(1))"},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.text), c.message) << c.text;
}

TEST(TaqlSelect, TableOperandsAndPaths) {
    struct Case {
        const char* text;
        const char* table;
    };
    // A table number may have leading zeros and go up to 18446744073709551615. Slashes at the end
    // of a bare path are dropped, so "///" becomes empty, but a quoted path keeps its own. A
    // semicolon ends a path only as its last character: "/a/b;" leaves it over, "/a;b" keeps it.
    // Right after FROM even "where" is a path.
    const Case cases[] = {
        {"select * from $01", "Table(1)"},
        {"select * from $18446744073709551615", "Table(18446744073709551615)"},
        {"select * from /data/my.ms where a", R"x(Path("/data/my.ms"))x"},
        // The run of characters up to a blank, a comma or a bracket is the
        // path as written, whatever it holds.
        {"select * from /data/run-007/x", R"x(Path("/data/run-007/x"))x"},
        {"select * from /data/run-007.tab", R"x(Path("/data/run-007.tab"))x"},
        {"select * from 12", R"x(Path("12"))x"},
        {"select * from /data/2.5/x-1e3", R"x(Path("/data/2.5/x-1e3"))x"},
        {"select * from /data/where/t.ms where a", R"x(Path("/data/where/t.ms"))x"},
        {"select * from /d/\xc3\xa9/x#1~", "Path(\"/d/\xc3\xa9/x#1~\")"},
        {"select * from /a/b;", R"x(Path("/a/b") | [Op(";")])x"},
        {"select * from /a;b", R"x(Path("/a;b"))x"},
        {"select * from /a/b,c", R"x(Path("/a/b") | [Op(","), Ident("c")])x"},
        {"select * from /a/b[1]", R"x(Path("/a/b") | [Op("["), Int(1), Op("]")])x"},
        {"select * from /data/ms/", R"x(Path("/data/ms"))x"},
        {"select * from '/data/odd name/'", R"x(Path("/data/odd name/"))x"},
        {"select * from ///", R"x(Path(""))x"},
        {"select * from where", R"x(Path("where"))x"},
        {"select * from ../t:1", R"x(Path("../t:1"))x"},
        {"select * from C:/x-y", R"x(Path("C:/x-y"))x"},
        // A blank ends it.
        {"select * from /a/where x", R"x(Path("/a/where") | [Ident("x")])x"},
        {"select * from /data/x /y", R"x(Path("/data/x") | [Op("/"), Ident("y")])x"},
        {"select * from my.ms t", R"x(Path("my.ms") | [Ident("t")])x"},
        {"select * from a - b", R"x(Path("a") | [Op("-"), Ident("b")])x"},
        {"select * from a'b'", R"x(Path("a'b'"))x"},
    };
    // from_path is used, not parsed, so that a path cut short or running too far shows up in the
    // leftovers.
    for (const auto& c : cases) EXPECT_EQ(from_path(c.text), c.table) << c.text;
    // INTO takes a path only: $2 there is a path text.
    EXPECT_EQ(parsed("select * into $2 from $1").into, "$2");
    // The INTO path keeps its characters as written too: "run-01" is neither split at the dash nor
    // read as a number.
    EXPECT_EQ(parsed("select a into /out/run-01 from /in").into, "/out/run-01");
}

TEST(TaqlSelect, ClauseWords) {
    // Case does not matter, as "OR", "Asc" and "DROPTABLE" show. The words run from two to nine
    // letters, and both "keyword" and "keywords" count.
    for (const char* w : {"as", "OR", "Asc", "and", "not", "set", "add", "desc", "from", "into", "drop", "calc",
                          "show", "help", "ndim", "where", "limit", "count", "alter", "table", "shape", "having",
                          "offset", "unique", "rename", "remove", "insert", "update", "delete", "select", "create",
                          "values", "column", "option", "maxlen", "orderby", "groupby", "keyword", "comment",
                          "keywords", "DROPTABLE"})
        EXPECT_TRUE(is_clause_word(w)) << w;
    // The whole word has to match: "wher" is too short and "tables" too long. "order", "group" and
    // "by" are not clause words, even though ORDER can start a sort clause.
    for (const char* w : {"by", "in", "like", "order", "group", "", "wher", "tables"})
        EXPECT_FALSE(is_clause_word(w)) << w;
}

TEST(TaqlSelect, Tail) {
    // The text begins where the tail does; what comes before it in an UPDATE or DELETE is not
    // given to parse_tail here.
    auto tail = [](std::string_view text) {
        try {
            Parser p(tokenize(text));
            const Tail t = p.parse_tail();
            std::string out = debug(t);
            if (!p.at_end()) out += " | " + debug(std::span<const Tok>(p.tokens()).subspan(p.pos()));
            return out;
        } catch (const TaqlError& e) {
            // The explicit std::string is required: the lambda's return type is deduced, and a
            // bare e.what() would be a const char* that conflicts with the string returned above.
            return std::string(e.what());
        }
    };
    // The tail follows the rules of SELECT: ORDER BY may be two words, and the second LIMIT
    // replaces the first, so 3 remains.
    EXPECT_EQ(tail("where a > 1 order by b desc limit 2 offset 1 limit 3"),
              R"x(Tail { where_: Some(Binary(Gt, Name("a"), Int(1))), orderby: [OrderKey { expr: Name("b"), desc: true }], limit: Some(3), offset: Some(1) })x");
    // Each clause is optional, so an empty text is a valid tail and not an error.
    EXPECT_EQ(tail(""), "Tail { where_: None, orderby: [], limit: None, offset: None }");
    // GROUPBY has no place in a tail. It is not reported as an error here but left over, so the
    // caller has to check for remaining tokens.
    EXPECT_EQ(tail("where a groupby b"),
              R"x(Tail { where_: Some(Name("a")), orderby: [], limit: None, offset: None } | [Ident("groupby"), Ident("b")])x");
    EXPECT_EQ(tail("limit x"), R"x(TaQL parse error: expected integer LIMIT, found Some(Ident("x")))x");
}
