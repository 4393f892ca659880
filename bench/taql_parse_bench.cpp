// Tokenizing and parsing one SELECT whose IN set is a long list of numbers.
//
//   taql_parse_bench LIST_FILE REPEAT [warm]
//
// LIST_FILE holds a bracketed list ("[1, 2.5, ...]"); the statement is
// "SELECT * FROM $1 WHERE x IN " followed by it. Prints the best time of
// REPEAT runs in seconds. taql_parse_bench.py drives it and compares it with
// json.loads of the same list.
//
// glibc hands every block above 32 MiB straight back to the kernel, so each
// run over a large list pays for faulting its memory in afresh; where page
// faults are dear that cost hides the parser's own. With "warm", freed
// memory stays with the allocator and later runs reuse it, as the Python
// side's allocator does for its small objects.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/taql/parser.hpp"

using namespace vornakel::taql;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: taql_parse_bench LIST_FILE REPEAT [warm]\n");
        return 2;
    }
    if (argc == 4 && std::string(argv[3]) == "warm") {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = "SELECT * FROM $1 WHERE x IN " + ss.str();
    const int repeat = std::stoi(argv[2]);
    double best = 1e300;
    std::size_t n = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        Parser p(tokenize(text));
        const Select s = p.parse_select();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        n = std::get<Expr::Set>(std::get<Expr::Binary>(s.where_->v).right->v).elements.size();
        if (dt < best) best = dt;
    }
    std::printf("%.9f %zu\n", best, n);
    return 0;
}
