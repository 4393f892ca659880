#pragma once
// A condition evaluated over a window of rows at once, on typed arrays.
//
// The row evaluation makes a value object of every element of an array
// cell; a condition that reduces array columns (any(FLAG), ntrue(FLAG) > 8,
// mean(amplitude(DATA)) > 1.26) would spend its time and memory on those.
// Here the cells of a window are laid out as plain numbers, one buffer per
// step of the expression, and the reductions run over each cell's stretch
// of them. The results are those of the row evaluation, to the last bit:
// where a row would take a path this evaluation does not follow (an error,
// an empty cell, a NaN in a numeric reduction, a cell of another type or
// shape than its neighbours), it is left undecided, for the row evaluation.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/taql/ast.hpp"
#include "core/taql/eval.hpp"

namespace vornakel::taql {

class BlockCondition {
public:
    enum Verdict : std::uint8_t { False = 0, True = 1, Undecided = 2 };

    // The rows a window should hold at most: the buffers of a step, of a
    // 64-bit value per row, then stay in the processor's second-level cache
    // and are reused from window to window.
    static constexpr std::uint64_t window_rows = 4096;

    // None when the condition has a part this evaluation does not take:
    // anything other than numeric columns and literals, NOT and unary
    // minus, the logical, comparison and arithmetic operators, the
    // reductions of one argument, and the element functions REAL, IMAG,
    // ARG, AMPLITUDE, NORM, ABS, ISNAN, ISINF and ISFINITE; or one whose
    // value is an array. Reads no column.
    static std::optional<BlockCondition> of(const EvalCtx& ctx, const Expr& condition);

    BlockCondition(BlockCondition&&) noexcept;
    BlockCondition& operator=(BlockCondition&&) noexcept;
    ~BlockCondition();

    // The verdict of rows first .. first + count - 1, which must be the
    // context's window, one per row into `out`. Throws only what a column
    // read throws.
    void run(EvalCtx& ctx, std::uint64_t first, std::uint64_t count, std::vector<Verdict>& out);

    struct Program;

private:
    explicit BlockCondition(std::unique_ptr<Program> p);
    std::unique_ptr<Program> p_;
};

}  // namespace vornakel::taql
