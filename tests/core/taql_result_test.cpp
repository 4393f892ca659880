// TaQL errors and results: the exact messages and debug forms users see.

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/result.hpp"

using namespace vornakel;
using namespace vornakel::taql;

// Builds errors through their factories and compares kind and text, passes callables that throw or
// return through with_table_errors, then renders results with debug. The tests share no state.
TEST(TaqlError, Messages) {
    struct Case {
        TaqlError e;
        TaqlErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {TaqlError::parse("unterminated string"), TaqlErrorKind::Parse, "TaQL parse error: unterminated string"},
        {TaqlError::eval("division by zero"), TaqlErrorKind::Eval, "TaQL error: division by zero"},
        {TaqlError::bad_table_index(3), TaqlErrorKind::BadTableIndex,
         "table $N references an out-of-range table (got 3)"},
        {TaqlError::unknown_name("FOO"), TaqlErrorKind::UnknownName, "unknown column or function: FOO"},
        {TaqlError::no_attribute("table", "Foo"), TaqlErrorKind::NoAttribute, "attribute `Foo` of table does not exist"},
        {TaqlError::read(TableReadError::no_such_column("DATA")), TaqlErrorKind::Read, "column DATA does not exist"},
        {TaqlError::write(WriteTableError::row_out_of_range(5, 2)), TaqlErrorKind::Write,
         "row 5 is out of range (table has 2 rows)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.kind(), c.kind);
        EXPECT_STREQ(c.e.what(), c.message);
    }
}

TEST(TaqlError, TableErrorsAreWrappedUnchanged) {
    try {
        // The explicit int return type is needed because a body that only throws would deduce
        // void; the write case below covers that void form.
        with_table_errors([]() -> int { throw TableReadError::row_out_of_range("a", 9); });
        // Reached only when nothing was thrown, so a lost exception cannot pass unnoticed.
        FAIL();
    } catch (const TaqlError& e) {
        EXPECT_EQ(e.kind(), TaqlErrorKind::Read);
        EXPECT_EQ(e.read_kind, TableReadErrorKind::RowOutOfRange);
        // Compared with a freshly built table error, so a prefix added while wrapping would fail
        // here.
        EXPECT_EQ(e.message(), TableReadError::row_out_of_range("a", 9).message());
    }
    try {
        with_table_errors([] { throw WriteTableError::storage("disk full"); });
        FAIL();
    } catch (const TaqlError& e) {
        EXPECT_EQ(e.kind(), TaqlErrorKind::Write);
        EXPECT_EQ(e.message(), "storage error: disk full");
    }
    // Without a throw, the callable's own result comes back.
    EXPECT_EQ(with_table_errors([] { return 7; }), 7);
}

TEST(TaqlResult, DebugForms) {
    EXPECT_EQ(debug(TaqlResult{TaqlResult::Created{"/tmp/a \"b\"\n"}}), "Created(\"/tmp/a \\\"b\\\"\\n\")");
    TaqlTable t;
    t.colnames = {"x", "y"};
    // The outer list holds columns, not rows; the second one mixes a String and a Double cell.
    t.columns = {{RecordValue(std::int64_t{1}), RecordValue(std::int64_t{2})},
                 {RecordValue(std::string("a")), RecordValue(2.5)}};
    EXPECT_EQ(t.nrows(), 2u);
    const std::string d = debug(TaqlResult{TaqlResult::Query{t}});
    // Cuts before source_keywords so the later fields stay unpinned. If that marker were absent,
    // find would give npos and the whole string would be compared.
    EXPECT_EQ(d.substr(0, d.find(", source_keywords")),
              "Query(TaqlTable { colnames: [\"x\", \"y\"], columns: [[Int64(1), Int64(2)], [String(\"a\"), "
              "Double(2.5)]]");
    // Checks the parenthesis closing Query, which the cut above drops.
    EXPECT_EQ(d.back(), ')');
}
