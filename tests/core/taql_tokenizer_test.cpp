// The TaQL tokenizer: token lists and their debug forms, and its three
// failures.

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/token.hpp"

using namespace vornakel::taql;

namespace {

// Gives the token list or the error text as one string, so a single table of cases can hold both
// successes and failures.
std::string toks(std::string_view text) {
    try {
        return debug(tokenize(text));
    } catch (const TaqlError& e) {
        // A non-fatal check, so the message is still returned and compared with the expected one.
        EXPECT_EQ(e.kind(), TaqlErrorKind::Parse);
        return e.what();
    }
}

}  // namespace

TEST(TaqlTokenizer, TokenLists) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    // Operators take the longest match, so "<==" splits into "<=" and "=". An exponent belongs to
    // a number only when digits follow: "1e+" is Int(1), "e" and "+". The minus sign is a token of
    // its own, so -9223372036854775808 fails on its digits, which exceed the largest 64-bit
    // integer. Too large a float becomes inf and too small a one 0.0. Inside quotes, '' stands for
    // one quote and a backslash for itself, which leaves 'it'' unterminated. Positions in errors
    // count from 0.
    const Case cases[] = {
        {"select * from $1 where a>=1",
         R"([Ident("select"), Op("*"), Ident("from"), Ident("$1"), Ident("where"), Ident("a"), Op(">="), Int(1)])"},
        {"", "[]"},
        {" \t\n\v\f\r", "[]"},
        {"'it''s'", R"([Str("it's")])"},
        {"'a\\b'", R"([Str("a\\b")])"},
        {"''", R"([Str("")])"},
        {"x='\xC3\xA9'", "[Ident(\"x\"), Op(\"=\"), Str(\"\xC3\xA9\")]"},
        {"9223372036854775807", "[Int(9223372036854775807)]"},
        {"-5", R"([Op("-"), Int(5)])"},
        {"007", "[Int(7)]"},
        {"1. 1.e5 1E+5 1.5e3", "[Float(1.0), Float(100000.0), Float(100000.0), Float(1500.0)]"},
        {"1e+", R"([Int(1), Ident("e"), Op("+")])"},
        {"1e", R"([Int(1), Ident("e")])"},
        {"2ex", R"([Int(2), Ident("ex")])"},
        {"1e999 1e-999", "[Float(inf), Float(0.0)]"},
        {"0.00001 0.0001 1e16 123456789012345678", "[Float(1e-5), Float(0.0001), Float(1e16), Int(123456789012345678)]"},
        {"0.1 2.5e-7", "[Float(0.1), Float(2.5e-7)]"},
        {"a.b.c 1.5.3", R"([Ident("a.b.c"), Float(1.5), Op("."), Int(3)])"},
        {".5", R"([Op("."), Int(5)])"},
        {"t.col $x_1$ _a", R"([Ident("t.col"), Ident("$x_1$"), Ident("_a")])"},
        {"<== =< <> != !~ && || ==", R"([Op("<="), Op("="), Op("="), Op("<"), Op("<>"), Op("!="), Op("!~"), Op("&&"), Op("||"), Op("==")])"},
        {"\"name\"", R"([Op("\""), Ident("name"), Op("\"")])"},
        {"a\tb\nc", R"([Ident("a"), Ident("b"), Ident("c")])"},
        {"[a](b){c};:", R"x([Op("["), Ident("a"), Op("]"), Op("("), Ident("b"), Op(")"), Op("{"), Ident("c"), Op("}"), Op(";"), Op(":")])x"},
        // A non-ASCII character after an operator character is not part of it.
        {"=\xC3\xA9", "TaQL parse error: unexpected character '\xC3\xA9' at position 1"},
        // Failures.
        {"'abc", "TaQL parse error: unterminated string"},
        {"'it''", "TaQL parse error: unterminated string"},
        {"x = 9223372036854775808", "TaQL parse error: invalid number 9223372036854775808"},
        {"-9223372036854775808", "TaQL parse error: invalid number 9223372036854775808"},
        {"a\xC2\xA0" "b", "TaQL parse error: unexpected character '\\u{a0}' at position 1"},
        {"ab \x01", "TaQL parse error: unexpected character '\\u{1}' at position 3"},
        {"a\x7F", "TaQL parse error: unexpected character '\\u{7f}' at position 1"},
        {"\xE2\x82\xAC", "TaQL parse error: unexpected character '\xE2\x82\xAC' at position 0"},
        {"x \xFF", "TaQL parse error: unexpected character '\\xff' at position 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(toks(c.text), c.tokens) << c.text;
}

// The text gives four tokens: "a", "/", "b" and "007". space_before records a blank directly ahead
// of a token, so it is set for "/" but not for "b", and the first token has none. A number keeps
// its digits as written next to its value, since "007" cannot be rebuilt from 7.
TEST(TaqlTokenizer, SpacingAndDigitText) {
    const auto t = tokenize("a /b 007");
    // Fatal on purpose: the lines below index up to t[3] and must not run on a shorter list.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_FALSE(t[0].space_before);
    EXPECT_TRUE(t[1].space_before);
    EXPECT_FALSE(t[2].space_before);
    EXPECT_EQ(t[3].text, "007");
    EXPECT_EQ(t[3].i, 7);
}

TEST(TaqlTokenizer, DebugFormsOfOneToken) {
    const Tok op = Tok::op("<=");
    EXPECT_EQ(debug(op), R"(Op("<="))");
    EXPECT_EQ(debug(&op), R"(Some(Op("<=")))");
    // The cast picks the pointer overload of debug, which prints a null pointer as None and a
    // token as Some(...).
    EXPECT_EQ(debug(static_cast<const Tok*>(nullptr)), "None");
    // The token holds a real tab, while the raw literal expects a backslash and a "t": debug
    // escapes it.
    EXPECT_EQ(debug(Tok::str("tab\there")), R"(Str("tab\there"))");
    // is_word ignores case but accepts only identifiers, so a quoted 'select' is not taken for a
    // keyword.
    EXPECT_TRUE(Tok::ident("SeLeCt").is_word("select"));
    EXPECT_FALSE(Tok::str("select").is_word("select"));
}

// Where a table path stands, an unquoted one is a single token holding the
// characters as written, up to a blank, a comma or a bracket.
TEST(TaqlTokenizer, TablePaths) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    // A path may follow FROM, INTO, TABLE, UPDATE or DROPTABLE, and in a DROPTABLE list a comma
    // opens the next one, so "c/2.5" stays whole. Characters that would split elsewhere are kept:
    // "2.5e3/x" is not read as a number and "/x/where" does not end at a keyword. The marker words
    // count only in their place in the statement: in "select update - 1, table-1" they are plain
    // names and the minus signs are operators. Text inside quotes does not start a path either.
    const Case cases[] = {
        {"UPDATE /d/vis-0.tab SET a=1",
         R"x([Ident("UPDATE"), Ident("/d/vis-0.tab"), Ident("SET"), Ident("a"), Op("="), Int(1)])x"},
        {"count from 2.5e3/x where", R"x([Ident("count"), Ident("from"), Ident("2.5e3/x"), Ident("where")])x"},
        {"DELETE FROM a(b)", R"x([Ident("DELETE"), Ident("FROM"), Ident("a"), Op("("), Ident("b"), Op(")")])x"},
        {"insert into /a/select-1 (x)",
         R"x([Ident("insert"), Ident("into"), Ident("/a/select-1"), Op("("), Ident("x"), Op(")")])x"},
        {"CREATE TABLE n-1[a I4]",
         R"x([Ident("CREATE"), Ident("TABLE"), Ident("n-1"), Op("["), Ident("a"), Ident("I4"), Op("]")])x"},
        {"alter table ./t:1 add", R"x([Ident("alter"), Ident("table"), Ident("./t:1"), Ident("add")])x"},
        {"show table /x/where\t;", R"x([Ident("show"), Ident("table"), Ident("/x/where"), Op(";")])x"},
        {"droptable a/b-1, c/2.5,d",
         R"x([Ident("droptable"), Ident("a/b-1"), Op(","), Ident("c/2.5"), Op(","), Ident("d")])x"},
        {"select a into /o/1.0 from [select b from /i/x-2]",
         R"x([Ident("select"), Ident("a"), Ident("into"), Ident("/o/1.0"), Ident("from"), Op("["), Ident("select"), )x"
         R"x(Ident("b"), Ident("from"), Ident("/i/x-2"), Op("]")])x"},
        // $N and quoted paths are tokens as everywhere else.
        {"select * from $1.ms", R"x([Ident("select"), Op("*"), Ident("from"), Ident("$1.ms")])x"},
        {"select * from 'a b' where", R"x([Ident("select"), Op("*"), Ident("from"), Str("a b"), Ident("where")])x"},
        // Elsewhere the words are no path markers.
        {"select update - 1, table-1 from t",
         R"x([Ident("select"), Ident("update"), Op("-"), Int(1), Op(","), Ident("table"), Op("-"), Int(1), )x"
         R"x(Ident("from"), Ident("t")])x"},
        {"select 'from x' from t", R"x([Ident("select"), Str("from x"), Ident("from"), Ident("t")])x"},
    };
    // Prints the statement on a mismatch, as the token lists alone can be hard to trace back to a
    // case.
    for (const auto& c : cases) EXPECT_EQ(toks(c.text), c.tokens) << c.text;
}
