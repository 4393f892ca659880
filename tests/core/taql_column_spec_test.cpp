// TaQL column specifications and DDL literals.

#include <gtest/gtest.h>

#include "core/storage/value_debug.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"

using namespace vornakel;
using namespace vornakel::taql;

namespace {

// Parses one column spec out of a text. Tokens left after the spec are no error here, so a test
// that cares where parsing stopped passes pos, which receives an index into the tokens and not a
// character offset. A TaqlError passes through to the caller and leaves *pos unwritten.
ColumnDesc spec(std::string_view text, std::size_t* pos = nullptr) {
    Parser p(tokenize(text));
    ColumnDesc c = p.parse_column_spec();
    if (pos) *pos = p.pos();
    return c;
}

// The error's kind and message.
std::pair<TaqlErrorKind, std::string> spec_error(std::string_view text) {
    try {
        spec(text);
    } catch (const TaqlError& e) {
        return {e.kind(), e.what()};
    }
    // A text that parses also comes back with kind Parse, so the kind alone cannot show a refusal
    // and callers compare the message too.
    return {TaqlErrorKind::Parse, "no error"};
}

}  // namespace

TEST(TaqlColumnSpec, EveryTypeWord) {
    struct Case {
        const char* words;
        DataType type;
        RecordValue zero;
    };
    const Case cases[] = {
        {"bool boolean b BOOL", DataType::Bool, RecordValue(false)},
        {"u1 char uchar", DataType::UChar, RecordValue(std::uint8_t{0})},
        {"i2 sh short", DataType::Short, RecordValue(std::int16_t{0})},
        {"i4 int i", DataType::Int, RecordValue(std::int32_t{0})},
        {"u4 uint", DataType::UInt, RecordValue(std::uint32_t{0})},
        {"i8 int64", DataType::Int64, RecordValue(std::int64_t{0})},
        {"r4 float f", DataType::Float, RecordValue(0.0f)},
        {"r8 double d", DataType::Double, RecordValue(0.0)},
        {"c4 cf complex c", DataType::Complex, RecordValue(Complex(0, 0))},
        {"c8 cd dcomplex", DataType::DComplex, RecordValue(DComplex(0, 0))},
        {"string s", DataType::String, RecordValue(std::string())},
    };
    for (const auto& c : cases) {
        std::string words = c.words;
        std::size_t start = 0;
        // Takes the words apart at single blanks. In "i4 int i" the starts are 0, 3 and 7; the
        // last find gives npos, which becomes the size 8, so start moves to 9 and the loop ends.
        while (start < words.size()) {
            std::size_t end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            const std::string w = words.substr(start, end - start);
            start = end + 1;
            const ColumnDesc d = spec("col " + w);
            EXPECT_EQ(d.data_type, c.type) << w;
            EXPECT_EQ(d.ndim, -1) << w;
            // An ASSERT, because std::get on the next line throws if the column holds the array
            // alternative.
            ASSERT_TRUE(d.kind.is_scalar()) << w;
            EXPECT_EQ(std::get<ColumnKind::Scalar>(d.kind.v).default_value, c.zero) << w;
        }
    }
    // An unknown type word is a well-formed identifier, so it fails as an Eval error and not as a
    // Parse error. The message repeats the word in the case it was written in.
    for (const char* bad : {"ushort", "USHORT", "record", "table", "integer", "str"}) {
        const auto [kind, message] = spec_error(std::string("x ") + bad);
        EXPECT_EQ(kind, TaqlErrorKind::Eval);
        EXPECT_EQ(message, std::string("TaQL error: unknown DDL type: ") + bad);
    }
}

TEST(TaqlColumnSpec, Settings) {
    const ColumnDesc data = spec("data R8 [NDIM=2, SHAPE=[4, 3]]");
    EXPECT_EQ(data.data_type, DataType::Double);
    EXPECT_TRUE(data.kind.is_array());
    EXPECT_EQ(data.ndim, 2);
    // A shape is stored in the reverse of its written order: [4, 3] becomes {3, 4}.
    EXPECT_EQ(data.shape, (std::vector<std::int64_t>{3, 4}));

    // A name and a type alone give every setting its default.
    const ColumnDesc flag = spec("flag BOOL");
    EXPECT_EQ(flag.name, "flag");
    EXPECT_EQ(flag.data_manager_type, "StandardStMan");
    EXPECT_EQ(flag.data_manager_group, "StandardStMan");
    EXPECT_TRUE(flag.keywords.empty());
    EXPECT_FALSE(flag.shape);
    EXPECT_FALSE(flag.default_tile_shape);
    EXPECT_EQ(flag.option, 0);
    EXPECT_EQ(flag.maxlen, 0);
    EXPECT_EQ(flag.comment, "");

    std::size_t pos = 0;
    // The tokens are name, STRING, MAXLEN, =, 16 and the comma, so parsing stops at index 5 and
    // the caller can go on with the next column.
    const ColumnDesc name = spec("name STRING MAXLEN=16, other INT", &pos);
    EXPECT_EQ(name.maxlen, 16);
    EXPECT_EQ(pos, 5u);  // on the comma

    // Setting names are read in either case, and a repeated one overwrites the earlier value:
    // ndim=1 followed by NDIM=3 leaves 3.
    const ColumnDesc c = spec("c C8 [comment='phase', option=4, ndim=1, NDIM=3, maxlen=2]");
    EXPECT_EQ(c.data_type, DataType::DComplex);
    EXPECT_EQ(c.comment, "phase");
    EXPECT_EQ(c.option, 4);
    EXPECT_EQ(c.ndim, 3);
    EXPECT_EQ(c.maxlen, 2);
    // A comment may be a bare word as well as a quoted text. A number is read past without an
    // error and leaves the comment empty, as the next check shows.
    EXPECT_EQ(spec("c C8 COMMENT=word").comment, "word");
    EXPECT_EQ(spec("c C8 COMMENT=12").comment, "");

    // A shape without NDIM is stored but keeps the column scalar.
    const ColumnDesc s = spec("s I4 SHAPE=[2,5,7]");
    EXPECT_TRUE(s.kind.is_scalar());
    EXPECT_EQ(s.shape, (std::vector<std::int64_t>{7, 5, 2}));

    // Settings end at a word that is none, at an operator without brackets,
    // and a missing ] is left for the caller.
    spec("a INT x", &pos);
    // Index 2 is the x itself, which stays unread.
    EXPECT_EQ(pos, 2u);
    spec("a INT [NDIM=1", &pos);
    // Index 6 is the end of the six tokens, so the open bracket went by without an error.
    EXPECT_EQ(pos, 6u);
    spec("a INT [NDIM=1;", &pos);
    EXPECT_EQ(pos, 6u);
    spec("a INT ) NDIM=1", &pos);
    // Parsing stops on the ) itself, so the NDIM behind it is not applied.
    EXPECT_EQ(pos, 2u);
}

TEST(TaqlColumnSpec, ParseMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The found part is the debug form of the next token, or None at the end of the text. SHAPE
    // needs at least one integer, so an empty list fails at its closing bracket.
    const Case cases[] = {
        {"v INT NDIM=1.5", "TaQL parse error: expected integer NDIM, found Some(Float(1.5))"},
        {"v INT OPTION=x", R"x(TaQL parse error: expected integer OPTION, found Some(Ident("x")))x"},
        {"v INT MAXLEN=", "TaQL parse error: expected integer MAXLEN, found None"},
        {"v INT SHAPE=[]", R"x(TaQL parse error: expected integer in SHAPE, found Some(Op("]")))x"},
        {"v INT SHAPE=[3;4]", R"x(TaQL parse error: expected , or ] in SHAPE, found Some(Op(";")))x"},
        {"v INT SHAPE=[3", "TaQL parse error: expected , or ] in SHAPE, found None"},
        {"v INT SHAPE=3", "TaQL parse error: expected `[`, found Some(Int(3))"},
        {"v INT NDIM 2", "TaQL parse error: expected `=`, found Some(Int(2))"},
        {"1 INT", "TaQL parse error: expected identifier, found Some(Int(1))"},
        {"v", "TaQL parse error: expected identifier, found None"},
        // Integers that do not fit 32 bits are refused, not cut to their low bits.
        {"v INT NDIM=4294967298", "TaQL parse error: integer 4294967298 does not fit in 32 bits"},
        {"v INT SHAPE=[2, 4294967296]", "TaQL parse error: integer 4294967296 does not fit in 32 bits"},
        {"v INT OPTION=2147483648", "TaQL parse error: integer 2147483648 does not fit in 32 bits"},
    };
    for (const auto& c : cases) {
        const auto [kind, message] = spec_error(c.text);
        EXPECT_EQ(kind, TaqlErrorKind::Parse) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
    // The largest value that fits, one below the 2147483648 refused above.
    EXPECT_EQ(spec("v INT OPTION=2147483647").option, 2147483647);
}

TEST(TaqlColumnSpec, DdlLiterals) {
    // Gives the literal's debug form or the error's message, so that values and refusals are
    // compared the same way.
    auto lit = [](std::string_view text) -> std::string {
        try {
            Parser p(tokenize(text));
            return structural_debug(p.parse_ddl_literal());
        } catch (const TaqlError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(lit("12"), "Int(12)");
    EXPECT_EQ(lit("2147483647"), "Int(2147483647)");
    EXPECT_EQ(lit("4294967296"), "TaQL parse error: integer 4294967296 does not fit in 32 bits");
    // The decimal point alone decides the type: 1.0 is a Double although its value is whole.
    EXPECT_EQ(lit("1.0"), "Double(1.0)");
    EXPECT_EQ(lit("'x'"), R"x(String("x"))x");
    EXPECT_EQ(lit("TRUE"), "Bool(true)");
    EXPECT_EQ(lit("false"), "Bool(false)");
    // The minus sign is a token of its own, so a signed number is not a literal here.
    EXPECT_EQ(lit("-1"), R"x(TaQL parse error: expected literal, found Some(Op("-")))x");
    EXPECT_EQ(lit("yes"), R"x(TaQL parse error: expected literal, found Some(Ident("yes")))x");
    EXPECT_EQ(lit(""), "TaQL parse error: expected literal, found None");
}
