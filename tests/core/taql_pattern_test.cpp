// TaQL's LIKE, file-name and regular-expression matchers.

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/pattern.hpp"

using namespace vornakel::taql;

// sql_like must match the whole text, so "a" fails on "abc" while "a%" matches. A % takes any run
// of characters, the empty one included, and _ takes exactly one. A backslash makes the next
// character literal: a\%c matches a%c but not abc. At the end of a pattern it stands for itself.
TEST(TaqlLike, SqlPatterns) {
    struct Case {
        const char* text;
        const char* pattern;
        // With ci set, case is ignored on both sides: one row has its capitals in the text
        // (STRASSE against stra%), another in the pattern (%DATA%).
        bool ci;
        bool match;
    };
    const Case cases[] = {
        {"abc", "a%", false, true},
        {"abc", "_b_", false, true},
        {"abc", "a", false, false},
        {"", "%", false, true},
        {"", "", false, true},
        {"", "_", false, false},
        {"a", "", false, false},
        {"a%c", "a\\%c", false, true},
        {"abc", "a\\%c", false, false},
        {"a_c", "a\\_c", false, true},
        {"abc", "a\\_c", false, false},
        {"a\\", "a\\", false, true},
        {"a\\b", "a\\\\b", false, true},
        {"ab", "\\a\\b", false, true},
        {"ABC", "a_c", true, true},
        {"ABC", "a_c", false, false},
        {"abc", "%%%", false, true},
        {"aXbXc", "%b%c", false, true},
        {"mississippi", "%iss%ppi", false, true},
        {"mississippi", "%iss%pi%x", false, false},
        // Characters, not bytes: one _ takes a whole é or emoji.
        {"\xC3\xA9t\xC3\xA9", "_t_", false, true},
        {"\xF0\x9F\x98\x80", "_", false, true},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t%", true, true},
        // Full lower-case mapping: İ becomes i and a combining dot.
        {"\xC4\xB0", "i_", true, true},
        {"\xC4\xB0", "_", true, false},
        {"STRASSE", "stra%", true, true},
        {"xdAtAx", "%DATA%", true, true},
        {"xdAtx", "%DATA%", true, false},
        {"\xE2\x84\xAA", "k", true, true},  // the Kelvin sign lowers to k
        {"\xE2\x84\xAA", "k", false, false},
        // Bytes that are not UTF-8 read as U+FFFD, which a pattern can name.
        {"a\xFF", "a\xEF\xBF\xBD", false, true},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed text,
    // pattern and flag tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(sql_like(c.text, c.pattern, c.ci), c.match) << c.text << " LIKE " << c.pattern << " ci=" << c.ci;
}

// Here * and ? are the wildcards, while %, _, backslash and brackets stand for themselves, so [x]
// matches "[x]" and not "x". The whole name must match and case counts. In *c*c the last c must
// end the text and another must come before it, which abcab cannot offer.
TEST(TaqlLike, FilePatterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"data.ms", "*.ms", true},      {"data.ms", "d?ta.ms", true}, {"Data.ms", "data*", false},
        {"data.ms", "*", true},         {"", "*", true},              {"", "?", false},
        {"a%b", "a%b", true},           {"axb", "a%b", false},        {"a_b", "a_b", true},
        {"a\\b", "a\\b", true},         {"[x]", "[x]", true},         {"x", "[x]", false},
        {"\xCF\x89.ms", "?.ms", true},  {"abcabc", "*c*c", true},     {"abcab", "*c*c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file_pattern_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

// A search may start at any position, so b is found inside "abc" unless ^ or $ ties it down. Some
// signs are plain text in this dialect: \d is the letter d, {2} is three characters, and so is a +
// with nothing before it or a second sign after a repetition. Hence a** matches "a*" and not
// "aaa".
TEST(TaqlRegex, Search) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"abc", "b", true},
        {"abc", "^b", false},
        {"abc", "c$", true},
        {"abc", "", true},
        {"", "", true},
        {"", "a*", true},
        {"abc", "^abc$", true},
        {"abcd", "^abc$", false},
        {"abc", "a^", false},
        {"abc", "$", true},
        {"abc", "[^a-b]", true},
        {"ab", "[^a-b]", false},
        {"-", "[a-]", true},
        {"b", "[a-]", false},
        {"x", "[]", false},
        {"x", "[^]", true},
        {"", "[^]", false},
        {"]", "[]]", false},  // [] is empty, then a literal ]
        {"a]", "a[]]", false},
        {"x]", "[^]]", true},
        {"\\", "[\\\\]", true},
        {"]", "[\\]]", true},
        {"-", "[\\-z]", true},  // an escaped - is an item of its own
        {"y", "[\\-z]", false},
        {"z", "[\\-z]", true},
        {"y", "[x-\\]", false},  // the end of a range is taken literally: x to \ is empty
        {"\\", "[\\\\-]", true},
        {"5", "[0-9]+", true},
        {"a.c", "a\\.c", true},
        {"abc", "a\\.c", false},
        {"d", "\\d", true},
        {"5", "\\d", false},
        {"+1", "+1", true},
        {"a*", "a**", true},
        {"aaa", "a**", false},
        {"aa?", "a*?", true},
        {"aa", "a*?", false},
        {"a{2}", "a{2}", true},
        {"aaa", "a*a", true},
        {"aaa", "(a*)a", false},
        {"abc", "(a|ab)c", false},
        {"abc", "(ab|a)c", true},
        {"xac", "a|b|c", true},
        {"", "a|", true},
        {"b", "^(a|)b", true},
        {"ab", "^(a|b)+$", true},
        {"ab", "^a?b", true},
        {"b", "^a?b", true},
        {"ab", "^(ab)?ab", true},
        {"abab", "^(ab)?ab$", true},
        {"b", "^(a*)+b", true},
        {"aab", "^(a*)*b", true},
        {"b", "^(b?)+b", false},  // (b?)+ keeps its first (longest) way
        {"xb", "(^)*b", true},
        {"ab", "($)+b", false},
        {"\xCF\x89x", "^.x$", true},
        {"\xCF\x89", "[\xCE\xB1-\xCF\x89]", true},
        {"a\nb", "a.b", true},
        {"x\xFFy", "x\xEF\xBF\xBDy", true},
        {"xy", "x\xEF\xBF\xBDy", false},
    };
    // A pattern that does not parse also gives false, as ParseFailures checks, so a row that wants
    // false does not by itself show that its pattern parses.
    for (const auto& c : cases) EXPECT_EQ(regex_search(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

// Errors met while reading an item have messages of their own. A pattern that reads well but
// leaves a stray ) over is quoted whole as invalid.
TEST(TaqlRegex, ParseFailures) {
    struct Case {
        const char* pattern;
        const char* message;
    };
    const Case cases[] = {
        {"(", "TaQL error: regex: missing ')'"},
        {"(a", "TaQL error: regex: missing ')'"},
        {"a)", "TaQL error: invalid regex pattern \"a)\""},
        {")", "TaQL error: invalid regex pattern \")\""},
        {"[a", "TaQL error: regex: unterminated [...]"},
        {"[", "TaQL error: regex: unterminated [...]"},
        {"[a\\", "TaQL error: regex: trailing \\"},
        {"a\\", "TaQL error: regex: trailing \\"},
    };
    for (const auto& c : cases) {
        try {
            RegexProgram::parse(c.pattern);
            // Reached only when parse returns. ADD_FAILURE does not leave the loop body, so the
            // two searches below still run for this pattern.
            ADD_FAILURE() << c.pattern;
        } catch (const TaqlError& e) {
            EXPECT_EQ(e.kind(), TaqlErrorKind::Eval);
            EXPECT_STREQ(e.what(), c.message);
        }
        // An unparsable pattern matches no text.
        EXPECT_FALSE(regex_search("abc", c.pattern)) << c.pattern;
        // A broken pattern mistaken for an empty one would match here, as "" does on "" in the
        // Search table.
        EXPECT_FALSE(regex_search("", c.pattern)) << c.pattern;
    }
    // Group nesting is bounded; below the bound it parses.
    EXPECT_FALSE(RegexProgram::try_parse(std::string(100000, '(') + std::string(100000, ')')));
    // The limit lies somewhere from 150 levels to below 100,000; no exact figure is pinned.
    EXPECT_TRUE(regex_search("a", std::string(150, '(') + "a" + std::string(150, ')')));
}

// Checks the tree itself, because its parts refer to each other by index: a and b of an Alt point
// into seqs, and a of a repetition points into repeated. Reference below reads the same fields, so
// a change of layout touches both.
TEST(TaqlRegex, ParsedShape) {
    // a|b|c nests to the left: [Alt([Alt([a], [b])], [c])].
    const RProgram p = RegexProgram::parse("a|b|c").program();
    const auto& top = p.seqs[p.top];
    ASSERT_EQ(top.size(), 1u);
    ASSERT_EQ(top[0].kind, RNode::Kind::Alt);
    EXPECT_EQ(p.seqs[top[0].b].at(0).ch, U'c');
    const auto& left = p.seqs[top[0].a];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, RNode::Kind::Alt);
    EXPECT_EQ(p.seqs[left[0].a].at(0).ch, U'a');
    EXPECT_EQ(p.seqs[left[0].b].at(0).ch, U'b');

    // rmatch_seq reports where the first match ends; rmatch_node matches one item.
    const RProgram q = RegexProgram::parse("a*b").program();
    // a* takes positions 0 to 2 and b position 3, so the end is 4, the position after the match.
    // From 4 only x is left, and rmatch_seq tries no later start.
    EXPECT_EQ(rmatch_seq(q, q.top, U"aaabx", 0), 4u);
    EXPECT_EQ(rmatch_seq(q, q.top, U"aaabx", 4), std::nullopt);
    // repeated[0] is the bare a without its star; from position 2 it takes the third a and ends at
    // 3.
    EXPECT_EQ(rmatch_node(q, q.repeated[0], U"aaabx", 2), 3u);
}

// Patterns that a plain backtracking matcher takes exponential or cubic time
// over finish; the test's own timeout is the guard.
TEST(TaqlRegex, WorstCasesComplete) {
    // For a single a* there are already about 8 million pairs of start and end in 4000 characters,
    // and each further a* multiplies the ways to divide them.
    const std::string as(4000, 'a');
    // [b] keeps the text from being turned away by the substring test for b.
    for (const char* pattern : {"a*a*a*a*a*[b]", "(a*)*[b]", "(a|a)*[b]", "(a*a*)*[b]", "(a?)*a*[b]",
                                "^(a+)+$[x]", "(((a*)*)*)*[b]", ".*.*.*[=].*", "a*a*a*a*a*b"}) {
        EXPECT_FALSE(regex_search(as, pattern)) << pattern;
    }
    // With a b at the end a match exists, so a matcher that merely gave up after some amount of
    // work would fail here.
    EXPECT_TRUE(regex_search(as + "b", "a*a*a*a*a*b"));
    EXPECT_TRUE(regex_search(as + "b", "(a*)*b"));
    EXPECT_FALSE(sql_like(as, "%a%a%a%b", false));
    EXPECT_TRUE(sql_like(as + "b", "%a%a%a%b", false));
    EXPECT_FALSE(file_pattern_match(as, "*a*a*a*b"));
    // Long patterns run on the matcher's own stack, not the machine's.
    std::string opts;
    // Each a? takes one a or nothing, so the 4000 a's fit with 8000 items left empty.
    for (int i = 0; i < 12000; ++i) opts += "a?";
    EXPECT_TRUE(regex_search(as, "^" + opts + "$"));
    // The first 1000 characters are 500 times a?. They can take all 300 a's but not the b, so $ is
    // never reached. An odd cut would end in a bare a, which must match.
    EXPECT_FALSE(regex_search(std::string(300, 'a') + "b", "^" + opts.substr(0, 1000) + "$"));
    EXPECT_TRUE(regex_search(as, "^" + as + "$"));
    std::string alts = "x";
    // Alternatives nest to the left, as ParsedShape shows, so this tree is 5000 levels deep.
    for (int i = 0; i < 5000; ++i) alts += "|y";
    EXPECT_FALSE(regex_search(std::string(20, 'a'), alts));
    EXPECT_TRUE(regex_search(std::string(20, 'a') + "y", alts));
    EXPECT_TRUE(sql_like(std::string(100, 'a'), std::string(20000, '%'), false));
}

namespace {

// The matcher as its rules read, recursively and without memory of settled
// positions, for short texts: the engine must agree with it everywhere.
struct Reference {
    // Neither member owns what it refers to: program and text must outlive the object.
    const RProgram& prog;
    std::u32string_view text;

    // Returns the position after the item, or nullopt. Start and End succeed without moving, so a
    // result equal to p is a match. Alt and the repetitions are left to seq, which knows what
    // follows them.
    std::optional<std::size_t> node(const RNode& nd, std::size_t p) const {
        switch (nd.kind) {
            case RNode::Kind::Char:
                if (p < text.size() && text[p] == nd.ch) return p + 1;
                return std::nullopt;
            case RNode::Kind::Any:
                if (p < text.size()) return p + 1;
                return std::nullopt;
            case RNode::Kind::Class: {
                if (p >= text.size()) return std::nullopt;
                bool in = false;
                // Both ends of a range belong to it, and a range whose lo exceeds hi holds
                // nothing. An empty class leaves in false, so [] takes no character and [^] takes
                // any one.
                for (const auto& [lo, hi] : prog.classes[nd.a]) in = in || (text[p] >= lo && text[p] <= hi);
                if (in != nd.negated) return p + 1;
                return std::nullopt;
            }
            case RNode::Kind::Start:
                if (p == 0) return p;
                return std::nullopt;
            case RNode::Kind::End:
                if (p == text.size()) return p;
                return std::nullopt;
            // A group gives only the first end its sequence finds and is not asked for another:
            // (a*)a fails on "aaa" because the group has taken every a.
            case RNode::Kind::Group: return seq(prog.seqs[nd.a], 0, p);
            default: return std::nullopt;
        }
    }

    // Matches the items from i on, starting at p. The rest of the sequence is a recursive call,
    // which lets a repetition try a shorter end when the rest fails.
    std::optional<std::size_t> seq(const std::vector<RNode>& s, std::size_t i, std::size_t p) const {
        if (i == s.size()) return p;
        const RNode& nd = s[i];
        switch (nd.kind) {
            case RNode::Kind::Alt: {
                auto e = seq(prog.seqs[nd.a], 0, p);
                // The second branch is tried only if the first fails by itself, not if the rest
                // does: for (a|ab)c on "abc", a matches, c then meets b, and ab is not tried.
                if (!e) e = seq(prog.seqs[nd.b], 0, p);
                if (!e) return std::nullopt;
                return seq(s, i + 1, *e);
            }
            case RNode::Kind::Star:
            case RNode::Kind::Plus: {
                // Repeat until the item fails or stops consuming; then try the
                // rest from the longest repetition back.
                std::vector<std::size_t> ends;
                std::size_t q = p;
                while (auto e = node(prog.repeated[nd.a], q)) {
                    ends.push_back(*e);
                    // An empty match would repeat for ever at the same place. It is recorded once
                    // before the break, which lets (a*)+ succeed in front of a b.
                    if (*e == q) break;
                    q = *e;
                }
                // For a*a on "aaa" the ends are 1, 2 and 3: from 3 the last a finds nothing, from
                // 2 it matches.
                for (auto it = ends.rbegin(); it != ends.rend(); ++it)
                    if (auto r = seq(s, i + 1, *it)) return r;
                if (nd.kind == RNode::Kind::Star) return seq(s, i + 1, p);
                return std::nullopt;
            }
            case RNode::Kind::Opt: {
                // Taking the item comes first, skipping it second: (ab)?ab on "ab" takes ab, finds
                // nothing left for the rest, and goes back to p.
                if (auto e = node(prog.repeated[nd.a], p))
                    if (auto r = seq(s, i + 1, *e)) return r;
                return seq(s, i + 1, p);
            }
            default: {
                const auto e = node(nd, p);
                if (!e) return std::nullopt;
                return seq(s, i + 1, *e);
            }
        }
    }

    bool search() const {
        const auto& top = prog.seqs[prog.top];
        // Only a ^ that is the very first item limits the search to position 0. One inside a group
        // or an alternative is refused by node at the later starts.
        const bool anchored = !top.empty() && top[0].kind == RNode::Kind::Start;
        // The start text.size() is included, or $ and a* could not match an empty text.
        for (std::size_t s = 0; s <= (anchored ? 0 : text.size()); ++s)
            if (seq(top, 0, s)) return true;
        return false;
    }
};

}  // namespace

// Both sides run the same parsed program, so this compares the matchers and not the parser. The
// fixed seed makes a failure repeatable.
TEST(TaqlRegex, AgreesWithTheRulesOnRandomPatterns) {
    const char* pieces[] = {"a", "b", "(", ")", "|", "*", "+", "?", ".", "^", "$", "[ab]", "[^a]", "(a|", "b)"};
    std::uint64_t seed = 12345;
    auto next = [&](std::uint64_t bound) {
        // The multiplication wraps modulo 2^64. The low bits of such a generator repeat after
        // short periods, so only the upper 31 are used.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    int checked = 0, matched = 0;
    for (int round = 0; round < 10000; ++round) {
        std::string pattern;
        for (std::uint64_t k = next(8) + 1; k > 0; --k) pattern += pieces[next(std::size(pieces))];
        const auto prog = RegexProgram::try_parse(pattern);
        if (!prog) continue;
        for (int t = 0; t < 6; ++t) {
            std::string text;
            for (std::uint64_t k = next(7); k > 0; --k) text += "ab"[next(2)];
            // Widening byte by byte is right only because the text holds nothing but a and b; it
            // decodes no UTF-8.
            const std::u32string wide(text.begin(), text.end());
            const bool want = Reference{prog->program(), wide}.search();
            ASSERT_EQ(prog->search(text), want) << "'" << text << "' ~ '" << pattern << "'";
            ++checked;
            matched += want;
        }
    }
    // These bounds watch the generator: enough patterns must parse, and both outcomes must be
    // common, or agreement would say little.
    EXPECT_GT(checked, 20000);
    EXPECT_GT(matched, checked / 4);
    EXPECT_LT(matched, checked * 3 / 4);
}
