#pragma once
// Evaluation of TaQL expressions over the rows and the groups of one table.
//
// An EvalCtx belongs to one statement (a subquery runs with one of its own).
// It reads each column that an expression names once, whole, and keeps it
// for the rest of the statement, or, inside a window of rows, the cells of
// those rows alone until the next window; scalar numeric columns are kept as plain
// numbers rather than as one value object per row, which is what lets the
// batch paths of the statement runners (a WHERE of the form "column op
// literal", a sort or a grouping on one column) work without building a
// value per row. Parsed LIKE, file-name and regular-expression patterns are
// kept too, so a condition over a million rows parses its pattern once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/memory.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/pattern.hpp"
#include "core/taql/source.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

// Row numbers of a statement's table, counted from 0, in result order.
using RowList = std::vector<std::int64_t, HugePageAllocator<std::int64_t>>;

// Whether the batch paths and the number-only column caches are used. On by
// default; the tests turn them off to check that both ways give the same.
bool fast_paths() noexcept;
class FastPathsOff {
public:
    FastPathsOff() noexcept;
    ~FastPathsOff();
    FastPathsOff(const FastPathsOff&) = delete;
    FastPathsOff& operator=(const FastPathsOff&) = delete;

private:
    bool was_;
};

// One column of the statement's table: held whole, or (Kind::Rows) the
// cells of some rows only, found by row number and made values as asked for.
class CachedColumn {
public:
    enum class Kind : std::uint8_t { Values, Bools, Ints, Floats, Rows };

    CachedColumn() = default;
    CachedColumn(CachedColumn&&) noexcept = default;
    CachedColumn& operator=(CachedColumn&&) noexcept = default;
    // Its number buffers are kept for the thread's next reads (keep_numbers).
    ~CachedColumn();

    static CachedColumn of_values(std::vector<TqValue> values);
    static CachedColumn of_numbers(NumericColumn numbers);
    // The `cells` of the `rows` (ascending, each once), in that order.
    static CachedColumn of_rows(std::vector<std::int64_t> rows, std::vector<RecordValue> cells);

    Kind kind() const noexcept { return kind_; }
    bool numeric() const noexcept { return kind_ != Kind::Values && kind_ != Kind::Rows; }
    // The values held: a whole column's row count.
    std::size_t size() const noexcept;
    // The value at a row; Int 0 at or past the end. None at a row that a
    // column of some rows does not hold.
    std::optional<TqValue> held(std::int64_t row) const;
    // The value at a row; Int 0 at or past the end, and at a row not held.
    TqValue at(std::uint64_t row) const;
    // Bools (0 or 1) and Ints; Floats; Values. Empty for the other kinds.
    std::span<const std::int64_t> ints() const noexcept { return ints_; }
    std::span<const double> floats() const noexcept { return floats_; }
    std::span<const TqValue> values() const noexcept {
        return kind_ == Kind::Values ? std::span<const TqValue>(values_) : std::span<const TqValue>();
    }
    // Rows: the row numbers held and their cells as stored.
    std::span<const std::int64_t> rows() const noexcept {
        return kind_ == Kind::Rows ? std::span<const std::int64_t>(ints_) : std::span<const std::int64_t>();
    }
    std::span<const RecordValue> cells() const noexcept { return cells_; }
    // How a column of numbers read whole lies, when its read found out.
    const std::optional<NumberOrder>& order() const noexcept { return order_; }

private:
    Kind kind_ = Kind::Values;
    std::vector<TqValue> values_;
    std::vector<std::int64_t> ints_;  // Rows: the row numbers of values_
    std::vector<double> floats_;
    std::vector<RecordValue> cells_;  // Rows
    mutable std::size_t next_ = 0;    // Rows: where the row after the last one found would be
    std::optional<NumberOrder> order_;
};

// LIKE, file-name and regular-expression patterns parsed once per statement.
class PatternCache {
public:
    bool like(std::string_view text, const std::string& pattern, bool case_insensitive);
    bool file(std::string_view text, const std::string& pattern);
    // A pattern that cannot be parsed matches no text.
    bool regex(std::string_view text, const std::string& pattern);
    // The parsed patterns held.
    std::size_t size() const noexcept {
        return like_[0].size() + like_[1].size() + like_[2].size() + regex_.size();
    }

private:
    // Patterns made per row could otherwise grow the cache without end.
    static constexpr std::size_t max_entries = 4096;
    std::unordered_map<std::string, LikePattern> like_[3];  // case-sensitive, case-insensitive, file
    std::unordered_map<std::string, std::optional<RegexProgram>> regex_;
};

// The values on the right of an IN whose elements are constants (literals
// and subqueries), made once per statement. Plain numbers and texts are kept
// sorted or hashed, so that membership costs a lookup, not a pass over the
// set; with IN's equality (a NaN is in no set, a number meets no text).
class ConstantSet {
public:
    explicit ConstantSet(std::vector<TqValue> values);
    // Whether an element is equal to `x` (same_value).
    bool contains(const TqValue& x) const;
    // Whether every element is a number (Bool, Int or Float): contains()
    // of a number is then contains_number() of it, and never fails.
    bool numbers_only() const noexcept { return indexed_ && !first_text_; }
    // contains() of an Int (a Bool as 0 or 1), or of a Float.
    bool contains_number(std::int64_t x) const noexcept;
    bool contains_number(double x) const noexcept;
    // The least and the greatest integer for which contains_number() holds
    // (Int and Bool elements, and Float ones of whole values): outside them
    // it holds for none. {1, 0} when it holds for no integer; none when a
    // Float element is too large for each double to stand for one integer.
    std::optional<std::pair<std::int64_t, std::int64_t>> integer_span() const noexcept;

private:
    std::vector<TqValue> values_;
    // Set when every element is a Bool, an Int, a Float or a Str.
    bool indexed_ = false;
    std::vector<std::int64_t> ints_;  // Int and Bool elements, sorted
    std::vector<double> int_reals_;   // the same as floats, sorted
    std::vector<double> reals_;       // Float elements but NaN, sorted
    std::unordered_set<std::string> texts_;
    // The first text and the first number among the values, for IN's
    // refusal of a number compared with a text.
    std::optional<TqValue> first_text_;
    std::optional<TqValue> first_number_;
};

class EvalCtx {
public:
    // `tables` are the caller's tables that $1, $2, ... stand for.
    EvalCtx(SourcePtr table, std::vector<SourcePtr> tables);

    const TableSource& table() const noexcept { return *table_; }
    const SourcePtr& table_ptr() const noexcept { return table_; }
    std::span<const SourcePtr> tables() const noexcept { return tables_; }
    std::uint64_t nrows() const noexcept { return nrows_; }
    std::optional<std::size_t> column_number(std::string_view name) const;

    // Every column name in `expr` is one of the table's, so that a misspelt
    // name fails the statement whether or not a row is ever evaluated;
    // else TaqlError::NoAttribute for the first one, in text order. Names
    // inside subqueries belong to their own tables and are left to them;
    // rowid (and growid over groups) and the names ISCOLUMN and ISKEYWORD
    // look up are not columns.
    void check_names(const Expr& expr, bool grouped) const;

    // The column named exactly so, read whole on first use. Throws
    // TaqlError::NoAttribute for a name that is not a column, Read for a
    // failed read. The reference stays valid for the context's life.
    const CachedColumn& column(std::string_view name);
    // Whether column() hands over a column read before, without a read.
    bool holds_column(std::string_view name) const;
    // Whether columns read from now on hold the rows of a focus or window.
    bool focused() const noexcept { return !focus_.empty(); }
    // Reads the scalar numeric columns among `names` that column() would
    // read whole and has not yet, side by side in one pass over their
    // storage. Names of no column, other columns, and a read that fails are
    // left to column(), which reports what is wrong.
    void read_together(std::span<const std::string_view> names);
    // The column's value at a row, through column(); a column that holds
    // other rows only is read whole for it.
    TqValue column_at(std::string_view name, std::int64_t row);
    // Columns read from now on hold the values of these rows alone: for a
    // statement that goes on to evaluate a few of many rows (those its
    // WHERE kept), so that it reads no more of a column than those rows.
    // Columns read before stay whole.
    void focus(std::span<const std::int64_t> rows);
    // Columns other than scalar numeric ones hold the cells of these rows
    // alone (ascending, each once) until the next window: a statement that
    // works through its rows a window at a time holds no more of them than
    // a window's cells, whatever the table's size. Each column is read once
    // per window. Scalar numeric columns are kept whole, as plain numbers.
    void window(std::vector<std::int64_t> rows);
    // Rows first .. first + count - 1.
    void window(std::uint64_t first, std::uint64_t count);
    // Back to whole columns; the window's cells are let go.
    void end_window();
    // Rows a window may hold for the columns `exprs` name so that their
    // cells take a few megabytes: at least 1.
    std::uint64_t window_rows(std::span<const Expr* const> exprs);
    // Raw cells as stored (type and shape kept), bypassing the cache. A read
    // failure is "getcell {name}[{row}]: {message}".
    RecordValue cell(std::string_view name, std::int64_t row);
    std::vector<RecordValue> cells(std::string_view name, std::span<const std::int64_t> rows);

    TqValue eval_row(const Expr& expr, std::int64_t row);
    // Over a group's rows (in the order WHERE kept them); row 0 stands in
    // for the first row of an empty group.
    TqValue eval_group(const Expr& expr, std::span<const std::int64_t> rows);
    // Operands by eval_row at rows[0], or by eval_group over all rows.
    TqValue eval_binary(const BinOp& op, const Expr& left, const Expr& right, std::span<const std::int64_t> rows,
                        bool group);
    TqValue like_in(const BinOp& op, const Expr& left, const Expr& right, std::span<const std::int64_t> rows,
                    bool group);
    TqValue call_row(std::string_view name, std::span<const Expr> args, std::int64_t row);
    TqValue call_group(std::string_view name, std::span<const Expr> args, std::span<const std::int64_t> rows);

private:
    TqValue eval(const Expr& expr, std::span<const std::int64_t> rows, bool group);
    // A plain binary operator and the chain of them down its left side.
    TqValue eval_chain(const Expr::Binary& top, std::span<const std::int64_t> rows, bool group);
    TqValue aggregate(std::string_view upper, std::string_view name, std::span<const Expr> args,
                      std::span<const std::int64_t> rows);
    TqValue run_subquery(const Select& select);
    // The lookup of a set whose elements are all constants; null otherwise.
    const ConstantSet* constant_set(const Expr::Set& set, std::span<const std::int64_t> rows, bool group);

public:
    // The set on the right of an IN when its elements are all constants,
    // evaluated as the first row's IN would; null otherwise.
    const ConstantSet* constant_set(const Expr& right);
    // The set on the right of an IN made from `members` (what its elements
    // stand for, as constant_set would gather them), by a caller that had
    // them at hand (unless it was made already, which stays); constant_set
    // then finds it. Null when right is no set.
    const ConstantSet* adopt_set(const Expr& right, std::vector<TqValue> members);

private:

    SourcePtr table_;
    std::vector<SourcePtr> tables_;
    std::uint64_t nrows_ = 0;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::size_t, std::unique_ptr<CachedColumn>> cache_;
    std::vector<std::int64_t> focus_;  // ascending, each once; empty: whole columns
    bool windowed_ = false;            // focus_ is a window (see window())
    PatternCache patterns_;
    // A subquery cannot see the row it is evaluated for, so its result is
    // the same for every row: it runs once, the first time it is needed, and
    // is kept for the statement. Keyed by the parsed subquery, which the
    // statement's syntax tree holds for longer than the context lives.
    std::unordered_map<const Select*, TqValue> subqueries_;
    // Sets by their syntax node; null for a set with an element that is not
    // a constant.
    std::unordered_map<const Expr::Set*, std::unique_ptr<const ConstantSet>> sets_;
};

// base[index]: an element of a list, counted in storage order whatever the
// array's shape (negative indexes count from the end once), a row of a
// subquery's first column; Int 0 outside them.
TqValue index_value(const TqValue& base, const TqValue& index);

// NOT (the negated truth) or unary minus (integers wrap, floats and both
// parts of a complex number flip their sign bit; anything else is "cannot
// negate {}"), arrays element by element.
TqValue unary_value(UnOp op, const TqValue& v);

// Whether a WHERE or HAVING condition (`clause` names it) holds: its value's
// truth. An array would hold or fail element by element, so it is refused.
bool condition_holds(const TqValue& value, std::string_view clause);

// A plain binary operator (Or ... Mod) on two values. Logic, comparisons and
// arithmetic go element by element over arrays; a text is neither ordered
// against nor added to a number ("cannot apply {op} to {type} and {type}").
TqValue binary_value(BinOp::Kind op, const TqValue& left, const TqValue& right);

// The name rowid in any ASCII case.
bool is_rowid_name(std::string_view name) noexcept;

}  // namespace vornakel::taql
