// TaQL's pattern matchers against the plain search for their literal part.
//
//   taql_match_bench [REPEAT]
//
// Over 1,000,000 texts of 32 characters, each matcher's time is reported as
// a ratio to std::string_view::find of the pattern's literal part over the
// same texts (the least any matcher must do). The worst cases for a
// backtracking matcher (a*a*a*a*a*b, (a*)*b, (a|a)*b and the LIKE pattern
// %a%a%a%b over a run of a's) are timed at two text lengths: their time
// must grow no faster than the text (goal: at most 2.5x for twice the text,
// where quadratic time gives 4x). Exit status 1 only when a goal is missed.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/taql/pattern.hpp"

using namespace vornakel::taql;
using Clock = std::chrono::steady_clock;

namespace {

double best_of(int repeat, const std::function<std::size_t()>& f, std::size_t& hits) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        hits = f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::vector<std::string> make_texts(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    std::uint64_t seed = 42;
    for (std::size_t i = 0; i < n; ++i) {
        std::string s(32, 'x');
        for (auto& c : s) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            c = "abcdefghijklmnop"[(seed >> 33) % 16];
        }
        if (i % 10 == 0) s.replace(5 + i % 20, 4, "data");  // one text in ten holds the literal
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::stoi(argv[1]) : 5;
    const auto texts = make_texts(1'000'000);
    std::size_t hits = 0;

    const double find = best_of(repeat, [&] {
        std::size_t h = 0;
        for (const auto& t : texts) h += std::string_view(t).find("data") != std::string_view::npos;
        return h;
    }, hits);
    std::printf("1,000,000 texts of 32 characters; string_view::find(\"data\"): %.1f ms, %zu hits\n", find * 1e3,
                hits);

    struct Case {
        const char* name;
        std::function<bool(std::string_view)> match;
    };
    const auto like_any = LikePattern::sql("%data%", false);
    const auto like_ci = LikePattern::sql("%DATA%", true);
    const auto like_prefix = LikePattern::sql("data%", false);
    const auto file_any = LikePattern::file("*data*");
    const auto re_lit = RegexProgram::parse("data");
    const auto re_class = RegexProgram::parse("d[a-c]t.");
    const auto re_star = RegexProgram::parse("da*ta");
    const Case cases[] = {
        {"LIKE '%data%'", [&](std::string_view t) { return like_any.matches(t); }},
        {"ILIKE '%DATA%'", [&](std::string_view t) { return like_ci.matches(t); }},
        {"LIKE 'data%'", [&](std::string_view t) { return like_prefix.matches(t); }},
        {"pattern '*data*'", [&](std::string_view t) { return file_any.matches(t); }},
        {"regex 'data'", [&](std::string_view t) { return re_lit.search(t); }},
        {"regex 'd[a-c]t.'", [&](std::string_view t) { return re_class.search(t); }},
        {"regex 'da*ta'", [&](std::string_view t) { return re_star.search(t); }},
    };
    for (const auto& c : cases) {
        const double t = best_of(repeat, [&] {
            std::size_t h = 0;
            for (const auto& s : texts) h += c.match(s);
            return h;
        }, hits);
        std::printf("  %-18s %8.1f ms  ratio %6.1f  (%zu hits)\n", c.name, t * 1e3, t / find, hits);
    }

    std::printf("worst cases over runs of a's (no match), time at 10,000 and 20,000 characters:\n");
    // Linear time doubles with the text, quadratic quadruples: the goal
    // leaves room for timing noise between the two.
    constexpr double growth_goal = 2.5;
    int missed = 0;
    struct Worst {
        const char* name;
        std::function<bool(const std::string&)> match;
    };
    const Worst worst[] = {
        {"regex a*a*a*a*a*[b]", [](const std::string& t) { return regex_search(t, "a*a*a*a*a*[b]"); }},
        {"regex (a*)*[b]", [](const std::string& t) { return regex_search(t, "(a*)*[b]"); }},
        {"regex (a|a)*[b]", [](const std::string& t) { return regex_search(t, "(a|a)*[b]"); }},
        {"LIKE %a%a%a%b", [](const std::string& t) { return sql_like(t, "%a%a%a%b", false); }},
    };
    for (const auto& w : worst) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            const std::string text(10'000 * (k + 1), 'a');
            t[k] = best_of(repeat, [&] { return static_cast<std::size_t>(w.match(text)); }, hits);
            if (hits) std::printf("unexpected match\n");
        }
        const double growth = t[1] / t[0];
        missed += growth > growth_goal;
        std::printf("  %-20s %8.2f ms %8.2f ms  growth %4.2fx for 2x the text (goal <= %.1fx) %s\n", w.name,
                    t[0] * 1e3, t[1] * 1e3, growth, growth_goal, growth <= growth_goal ? "ok" : "MISSED");
    }
    if (missed == 0) std::printf("every goal met\n");
    else std::printf("%d goals missed\n", missed);
    return missed == 0 ? 0 : 1;
}
