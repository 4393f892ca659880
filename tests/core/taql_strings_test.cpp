// TaQL text functions: characters, not bytes; ASCII-only case changes.

#include "core/taql/strings.hpp"
#include "taql_call_support.hpp"

using namespace taql_test;

// Positions count characters from 0 and the end is inclusive: 1 to 3 of "hello" is "ell". A
// negative start counts from the end, so -2 gives "lo". Positions outside the text are clamped: 10
// becomes 4 and gives "o", -10 becomes 0. An end before the start gives an empty text. The first
// argument's type is checked before the start, so Int(5) is reported ahead of 1.5.
TEST(TaqlStrings, Substr) {
    check_calls({
        {"SUBSTR", {S("hello"), I(1), I(3)}, "Str(\"ell\")"},
        {"SUBSTR", {S("hello"), I(2)}, "Str(\"llo\")"},
        {"SUBSTR", {S("hello"), I(-2)}, "Str(\"lo\")"},
        {"SUBSTR", {S("hello"), I(-3)}, "Str(\"llo\")"},
        {"SUBSTR", {S("hello"), I(3), I(1)}, "Str(\"\")"},
        {"SUBSTR", {S("hello"), I(10)}, "Str(\"o\")"},
        {"SUBSTR", {S("hello"), I(-10), I(0)}, "Str(\"h\")"},
        {"SUBSTR", {S("hello"), I(kMin), I(kMax)}, "Str(\"hello\")"},
        {"SUBSTRING", {S("hello"), B(true)}, "Str(\"ello\")"},
        {"SUBSTR", {S(""), I(0)}, "Str(\"\")"},
        {"SUBSTR", {S("h\xc3\xa9llo"), I(1), I(2)}, "Str(\"\xc3\xa9l\")"},
        {"SUBSTR", {S("hello"), F(1.5)}, "TaQL error: SUBSTR: start must be an integer"},
        {"SUBSTRING", {S("hello"), I(0), S("x")}, "TaQL error: SUBSTRING: end must be an integer"},
        {"SUBSTR", {I(5), F(1.5)}, "TaQL error: SUBSTR on non-string Int(5)"},
    });
}

// The second argument is a set of characters, not a prefix or suffix to match, and its order does
// not matter. An empty set acts like a missing one and trims white space.
TEST(TaqlStrings, Trim) {
    check_calls({
        {"TRIM", {S(" a ")}, "Str(\"a\")"},
        {"TRIM", {S("--a--"), S("-")}, "Str(\"a\")"},
        {"TRIM", {S("xxhixx"), S("x")}, "Str(\"hi\")"},
        {"TRIM", {S("xxx"), S("x")}, "Str(\"\")"},
        {"RTRIM", {S("a  ")}, "Str(\"a\")"},
        {"LTRIM", {S(" a ")}, "Str(\"a \")"},
        {"RTRIM", {S(" a ")}, "Str(\" a\")"},
        // Unicode White_Space: ideographic space, no-break space, tab.
        {"TRIM", {S("\xe3\x80\x80\xc2\xa0 a b\t\n")}, "Str(\"a b\")"},
        {"TRIM", {S("\ta\t"), S("")}, "Str(\"a\")"},
        // The set holds characters: è (C3 A8) does not remove é (C3 A9).
        {"RTRIM", {S("a\xc3\xa9"), S("\xc3\xa8")}, "Str(\"a\xc3\xa9\")"},
        {"TRIM", {S("\xc3\xa9" "a\xc3\xa9"), S("x\xc3\xa9")}, "Str(\"a\")"},
        {"TRIM", {I(5)}, "TaQL error: TRIM on non-string Int(5)"},
        {"LTRIM", {S("a"), I(5)}, "TaQL error: LTRIM on non-string Int(5)"},
    });
}

// REPLACE scans left to right without overlap, so "aaa" becomes "ba". An empty search text matches
// before each character and once at the end, which gives "-a-b-" for "ab" and a single "x" for an
// empty text. Some literals are split, as in "\x9f" "e", because a hex escape would otherwise
// swallow the following letter.
TEST(TaqlStrings, ReplaceCaseLengthReverse) {
    check_calls({
        {"REPLACE", {S("aaa"), S("aa"), S("b")}, "Str(\"ba\")"},
        {"REPLACE", {S("ab"), S(""), S("-")}, "Str(\"-a-b-\")"},
        {"REPLACE", {S("\xc3\xa9"), S(""), S("-")}, "Str(\"-\xc3\xa9-\")"},
        {"REPLACE", {S(""), S(""), S("x")}, "Str(\"x\")"},
        {"REPLACE", {S("a.b.c"), S("."), S("::")}, "Str(\"a::b::c\")"},
        {"REPLACE", {S("a"), S("b"), I(5)}, "TaQL error: REPLACE on non-string Int(5)"},
        {"REPLACE", {S("a"), B(true), I(5)}, "TaQL error: REPLACE on non-string Bool(true)"},
        {"LEN", {S("\xc3\xa9")}, "Int(1)"},
        {"STRLENGTH", {S("")}, "Int(0)"},
        {"LEN", {I(5)}, "TaQL error: LEN on non-string Int(5)"},
        {"UPPER", {S("stra\xc3\x9f" "e")}, "Str(\"STRA\xc3\x9f" "E\")"},
        {"TO_LOWER", {S("\xc3\x80" "B")}, "Str(\"\xc3\x80" "b\")"},
        {"CAPITALIZE", {S("hELLO wORLD")}, "Str(\"Hello world\")"},
        {"CAPITALIZE", {S("")}, "Str(\"\")"},
        {"CAPITALIZE", {S("\xc3\xa9T\xc3\xa9")}, "Str(\"\xc3\xa9t\xc3\xa9\")"},
        {"SREVERSE", {S("a\xc3\xa9\xe2\x82\xac")}, "Str(\"\xe2\x82\xac\xc3\xa9" "a\")"},
    });
}

// A text that is not valid UTF-8 loses no byte: each stray byte is a
// character of its own.
TEST(TaqlStrings, InvalidUtf8KeepsItsBytes) {
    using namespace vornakel::taql;
    // 0xFF can begin no UTF-8 sequence and 0xC3 lacks its second byte, so with "a" this makes
    // three characters.
    const std::string bad = "a\xff\xc3";
    EXPECT_EQ(char_count(bad), 3);
    EXPECT_EQ(reverse_chars(bad), "\xc3\xff" "a");
    EXPECT_EQ(substr_of(bad, 1, std::nullopt), "\xff\xc3");
    // A stray byte also works as a member of the trim set.
    EXPECT_EQ(str_trim("\xff" "a\xff", TrimMode::Both, "\xff"), "a");
    EXPECT_EQ(str_trim("\xc2\xa0" "a", TrimMode::Left, ""), "a");
    EXPECT_EQ(replace_all(bad, "", "-"), "-a-\xff-\xc3-");
}
