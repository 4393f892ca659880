// Mutated statements and patterns through the TaQL parsers and matchers:
// every input ends in a result or a TaqlError, nothing else (the sanitizer
// build runs the same loop).

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/pattern.hpp"

using namespace vornakel::taql;

namespace {

// Feeds randomly damaged statements and patterns to the TaQL tokenizer, parsers and matchers.
// Mutator draws its choices from one evolving seed, so a fixed starting number replays the same
// inputs on each run, provided the order and number of draws stay the same. The statement test
// passes each mutant to parse_all, which tokenizes once and then tries several parser entry
// points. The pattern test runs mutants through the regex, SQL and file matchers, with no handler
// for exceptions.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : seed_(seed) {}

    // Advances the generator and reduces it to 0 up to bound - 1. The bound must not be zero, so
    // callers drawing from a string's length check that it isn't empty or add 1.
    std::uint64_t below(std::uint64_t bound) {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat with short periods, so the upper 31 bits are
        // used.
        return (seed_ >> 33) % bound;
    }

    std::string mutate(std::string s, const std::vector<std::string>& inserts) {
        // One to four edits are stacked, and each sees the string left by the previous one.
        for (std::uint64_t k = below(4) + 1; k > 0; --k) {
            const std::size_t at = s.empty() ? 0 : below(s.size() + 1);
            switch (below(4)) {
                case 0:  // delete a run
                    // at may equal the length, so it is pulled back to the last byte; erase itself
                    // stops at the end when the run is too long.
                    if (!s.empty()) s.erase(std::min(at, s.size() - 1), below(6) + 1);
                    break;
                case 1:  // insert a piece
                    s.insert(std::min(at, s.size()), inserts[below(inserts.size())]);
                    break;
                case 2:  // repeat a slice
                    if (!s.empty()) {
                        const std::size_t from = below(s.size());
                        s.insert(std::min(at, s.size()), s.substr(from, below(12) + 1));
                    }
                    break;
                default:  // flip one byte
                    // Works on bytes, so it can split a multi-byte character and produce invalid
                    // UTF-8.
                    if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(below(256));
            }
        }
        return s;
    }

private:
    std::uint64_t seed_;
};

// Runs every parser entry point over the statement's tokens.
void parse_all(const std::string& text) {
    std::vector<Tok> toks;
    try {
        toks = tokenize(text);
    } catch (const TaqlError&) {
        // Without tokens there is nothing to parse; a rejected text is a valid outcome.
        return;
    }
    (void)debug(std::span<const Tok>(toks));
    // Each attempt builds a new Parser, so an entry point starts at the first token even if the
    // one before it stopped halfway or threw.
    auto attempt = [&](auto&& f) {
        try {
            Parser p(toks);
            f(p);
        } catch (const TaqlError&) {
        }
    };
    attempt([](Parser& p) { (void)debug(p.parse_select()); });
    attempt([](Parser& p) { (void)debug(p.parse_or()); });
    attempt([](Parser& p) { (void)debug(p.parse_tail()); });
    // Steps over the first token, so the table reference is tried from the second one.
    attempt([](Parser& p) {
        p.next();
        (void)debug(p.parse_table_ref());
    });
    attempt([](Parser& p) {
        p.parse_column_spec();
        p.parse_ddl_literal();
    });
    attempt([](Parser& p) { (void)literal_value(p.parse_or()); });
}

}  // namespace

TEST(TaqlFuzz, MutatedStatements) {
    // The last three seeds are fragments, an expression, a column specification and a statement
    // tail, so entry points other than parse_select also get nearly valid input.
    const std::vector<std::string> seeds = {
        "SELECT a AS x, b+1 FROM $1 WHERE a > 2 ORDERBY a DESC LIMIT 10",
        "select unique sqrt(a)[1], [select * from /data/run-007/x where c in (1, 2.5, 'x')] into out from $2 "
        "groupby a, b having count() > 1 order by a asc, b desc offset 3",
        "SELECT * FROM $1 WHERE NOT a LIKE 'x%' AND b NOT ILIKE '_y' OR s ~ regex('^a.*b$') || t !~ 'z'",
        "x IN [1, -2, 3e5, 'a''b', true, false] && -(a - b) * c / d % e >= f[0][-1]",
        "data R8 [NDIM=2, SHAPE=[4, 3], COMMENT='phase', OPTION=4, MAXLEN=16]",
        "where a <> 1 order by b desc limit 2 offset 1",
    };
    // 9223372036854775808 is one more than a signed 64-bit integer holds, and the bracket runs
    // unbalance or deepen nesting.
    const std::vector<std::string> inserts = {"(", ")", "[", "]", "'", "''", ",", ";", "$", "$0", "$01", "-", "+",
                                              " NOT ", " IN ", " LIKE ", " select ", " from ", " where ", " AS ",
                                              "1e", "1.5", "9223372036854775808", "\xC3\xA9", "\xFF", "\t", "[select ",
                                              "((((", "))))", "==", "!~", " ORDER BY ", " LIMIT ", "SHAPE=[", "NDIM="};
    Mutator m(20240607);
    for (int i = 0; i < 6000; ++i) {
        const std::string text = m.mutate(seeds[m.below(seeds.size())], inserts);
        SCOPED_TRACE(text);
        parse_all(text);
    }
}

TEST(TaqlFuzz, MutatedPatterns) {
    // Nested and adjacent stars are costly for a backtracking matcher, especially against the long
    // run of a's among the texts.
    const std::vector<std::string> seeds = {"^(a|ab)*[^x-z]+c?$", "a*a*a*b", "(((a)*b|c)+)?.", "[]a-][\\]]\\.x|y|",
                                            "%a\\%_b%", "*.ms?", "((a*)*|b?)+$"};
    const std::vector<std::string> inserts = {"(", ")", "[", "]", "^", "$", "*", "+", "?", "|", "\\", "-", ".",
                                              "%", "_", "\xCF\x89", "\xFF", "a", "b", "((", "))"};
    const std::vector<std::string> texts = {"", "a", "ab", "aab", "abc", "xyz", "a.ms", "aaaaaaaaaaaaaaaaaaaaaaab",
                                            "\xCF\x89\xC3\xA9", "A%B_C", "\xFF\xFE"};
    Mutator m(77);
    int parsed = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string pattern = m.mutate(seeds[m.below(seeds.size())], inserts);
        SCOPED_TRACE(pattern);
        const std::string& text = texts[m.below(texts.size())];
        // A pattern that fails to parse yields an empty result here, yet the three matcher
        // functions below still receive it.
        const auto prog = RegexProgram::try_parse(pattern);
        parsed += prog.has_value();
        if (prog) (void)prog->search(text);
        (void)regex_search(text, pattern);
        (void)sql_like(text, pattern, i % 2 == 0);
        (void)file_pattern_match(text, pattern);
    }
    // Guards the test's usefulness: over a quarter of the 10000 mutants must still parse, or the
    // search would hardly be exercised.
    EXPECT_GT(parsed, 2500);
}
