#pragma once
// A WHERE made of comparisons of scalar numeric columns with literals, IN
// sets of constant numbers and bare Bool columns, joined by AND, OR and NOT,
// decided a window of rows at a time on the columns' stored values.
//
// The block evaluation widens each column's values of a window to 64 bits
// and makes a 64-bit truth per row and step. Here each leaf compares the
// values in the type they are stored as into a byte per row, and the
// logical steps combine those bytes; the columns of one StandardStMan come
// out of the same window of its buckets. No such condition can fail on a
// row, so a window is decided whole, or (a column whose stored values cannot
// be had so) left to the general evaluation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/taql/ast.hpp"
#include "core/taql/eval.hpp"

namespace vornakel::taql {

// Whether each integer of an IN set's span is wanted (in the set, or out of
// it for NOT IN), as the passes over a column of stored integers of one
// type look the cells up.
struct SpanMembers {
    std::int64_t least = 0;
    // The span's integers from `least`, then one entry for every value
    // outside the span.
    std::vector<std::uint8_t> in;
    // in[0 .. span) a bit each, through which the pass (member_bits)
    // decides 32 cells a step for a span of 1 to 64 integers that lie in
    // the lanes the cells widen to, on a processor with AVX2.
    std::uint64_t bits = 0;
    // m[i] = whether v[i] (n cells of the column's stored type) is wanted.
    using Pass = void (*)(const std::uint8_t* v, std::size_t n, const SpanMembers& s, std::uint8_t* m);
    Pass pass = nullptr;
};

class ScanCondition {
public:
    // Rows of a window: the bytes of a step stay in the processor's
    // second-level cache, and the pieces of the columns in the shared window
    // of the buckets.
    static constexpr std::uint64_t window_rows = 4096;

    // None unless the condition is of that form and more than one
    // comparison of a column with a literal (that alone is the statement
    // runner's column scan). The sets of its IN are made, as the first row
    // would make them (running a subquery in one), once the rest of the
    // condition is known to be of that form; a set holding anything but
    // numbers leaves the condition to the row evaluation.
    static std::optional<ScanCondition> of(EvalCtx& ctx, const Expr& condition);

    ScanCondition(ScanCondition&&) noexcept;
    ScanCondition& operator=(ScanCondition&&) noexcept;
    ~ScanCondition();

    // Appends the rows of first .. first + count - 1 (count at most
    // window_rows) for which the condition holds to `out`, ascending. False,
    // with nothing appended, when a column's stored values of these rows
    // cannot be read so. `out` is a RowList, or rows of std::uint64_t
    // (the row order of a reference table, filled without a second list).
    template <class Row, class A>
    bool run(const TableSource& table, std::uint64_t first, std::uint64_t count, std::vector<Row, A>& out);

    struct Program;

private:
    explicit ScanCondition(std::unique_ptr<Program> p);
    std::unique_ptr<Program> p_;
};

// A WHERE that is `column IN ([SELECT other FROM <the same table> WHERE
// c])` alone, with c a ScanCondition, both columns Int, Int64 or Double
// scalars of one StandardStMan: the subquery and the IN would each read
// the buckets whole. One pass decides c, gathers the subquery's values
// and keeps a copy of the IN's column; the rows are then decided from the
// copy. The set is made from the gathered values as the subquery's result
// would make it, and left with the context for whatever else asks for it.
class InSubqueryScan {
public:
    // The copy is not made past this many bytes: the two passes then serve.
    static constexpr std::uint64_t max_copy_bytes = std::uint64_t{64} << 20;

    // None unless the condition is of that form and the pass over the
    // table succeeds (no set is made then).
    static std::optional<InSubqueryScan> of(EvalCtx& ctx, const Expr& condition);

    InSubqueryScan(InSubqueryScan&&) noexcept = default;
    InSubqueryScan& operator=(InSubqueryScan&&) noexcept = default;
    ~InSubqueryScan();

    // Appends the rows of first .. first + count - 1 (count at most
    // ScanCondition::window_rows) for which the condition holds, ascending.
    template <class Row, class A>
    void run(std::uint64_t first, std::uint64_t count, std::vector<Row, A>& out);

private:
    InSubqueryScan() = default;

    std::vector<std::uint8_t> copy_;  // the IN column's stored values, then padding
    std::size_t size_ = 0;            // bytes a value
    bool integral_ = false;
    const ConstantSet* set_ = nullptr;
    bool want_ = true;
    // Integral with a short span: its lookup; no pass: looked up in set_.
    SpanMembers span_;
    std::vector<std::uint8_t> mask_;
    std::vector<std::int64_t> picked_;
};

}  // namespace vornakel::taql
