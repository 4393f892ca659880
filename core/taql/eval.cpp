/*
 * Evaluates expression trees over the rows of one table, a row or a group at a time. EvalCtx::eval
 * passes a node down to its operands; names are answered from cached columns, and operators end in
 * unary_value, binary_value or like_in. What is read is steered by focus() and window(), which set
 * the rows that column() loads, so they go before the evaluation of those rows. Subquery results
 * and IN sets are cached by the address of their node, so the tree must stay in place as long as
 * the context is used.
 */
#include "core/taql/eval.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/storage/json.hpp"
#include "core/taql/error.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/ordering.hpp"
#include "core/taql/select.hpp"
#include "core/taql/strings.hpp"
#include "core/taql/token.hpp"

namespace vornakel::taql {

namespace {

// One switch for the whole process, not one per thread or context. It guards no other data, which
// is why fast_paths() can read it with relaxed order.
std::atomic<bool> fast_flag{true};

bool numeric(const TqValue& v) noexcept { return v.is_bool() || v.is_int() || v.is_float(); }

bool is_nan(const TqValue& v) noexcept { return v.is_float() && std::isnan(v.as_float()); }

// Expects a value that passed numeric(): whatever is neither Float nor Int is read as a truth
// value. Integers past 2^53 in magnitude may round.
double as_double(const TqValue& v) noexcept {
    if (v.is_float()) return v.as_float();
    if (v.is_int()) return static_cast<double>(v.as_int());
    return v.as_bool() ? 1.0 : 0.0;
}

// For values already known to be Int or Bool; a Float has to be sorted out before the call.
std::int64_t as_integer(const TqValue& v) noexcept { return v.is_int() ? v.as_int() : (v.as_bool() ? 1 : 0); }

// Integer arithmetic wraps around, as two's complement does, without the
// undefined behaviour of signed overflow.
std::int64_t wrap(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }

// Covers the comparisons and the arithmetic operators, the only kinds whose text is asked for
// here; AND, OR and IN pass their names as literals.
std::string_view op_text(BinOp::Kind k) noexcept {
    switch (k) {
        case BinOp::Kind::Eq: return "=";
        case BinOp::Kind::Ne: return "!=";
        case BinOp::Kind::Lt: return "<";
        case BinOp::Kind::Le: return "<=";
        case BinOp::Kind::Gt: return ">";
        case BinOp::Kind::Ge: return ">=";
        case BinOp::Kind::Add: return "+";
        case BinOp::Kind::Sub: return "-";
        case BinOp::Kind::Mul: return "*";
        case BinOp::Kind::Div: return "/";
        case BinOp::Kind::Mod: return "%";
        default: return "?";
    }
}

std::string_view type_name(const TqValue& v) noexcept { return v.is_complex() ? "Complex" : kind_name(v.kind()); }

// A text never meets a number in a comparison, IN or arithmetic: the answer
// would hold for no row, or for every row, whatever the values are.
[[noreturn]] void type_clash(std::string_view op, const TqValue& a, const TqValue& b) {
    throw TaqlError::eval(fmt::format("cannot apply {} to {} and {}", op, type_name(a), type_name(b)));
}
[[noreturn]] void type_clash(BinOp::Kind k, const TqValue& a, const TqValue& b) { type_clash(op_text(k), a, b); }

bool number_or_complex(const TqValue& v) noexcept { return numeric(v) || v.is_complex(); }

// A number (complex ones included) on one side and a text on the other.
bool text_meets_number(const TqValue& a, const TqValue& b) noexcept {
    return (a.is_str() && number_or_complex(b)) || (number_or_complex(a) && b.is_str());
}

// Works on two single values, the arrays having been taken apart by map_pairs. One Float operand
// makes the whole operation a double one; otherwise both sides are 64-bit integers, a truth value
// counting as 0 or 1.
TqValue arithmetic(BinOp::Kind k, const TqValue& a, const TqValue& b) {
    if ((a.is_str() && numeric(b)) || (numeric(a) && b.is_str())) type_clash(k, a, b);
    if (!numeric(a)) throw TaqlError::eval(fmt::format("not numeric: {}", debug(a)));
    if (!numeric(b)) throw TaqlError::eval(fmt::format("not numeric: {}", debug(b)));
    if (a.is_float() || b.is_float()) {
        const double x = as_double(a), y = as_double(b);
        switch (k) {
            case BinOp::Kind::Add: return TqValue::real(x + y);
            case BinOp::Kind::Sub: return TqValue::real(x - y);
            case BinOp::Kind::Mul: return TqValue::real(x * y);
            case BinOp::Kind::Div: return TqValue::real(x / y);
            // The remainder of two reals takes the sign of the left operand: -7.5 % 2.0 gives
            // -1.5. A zero divisor raises no error on the real side; it gives NaN here and an
            // infinity or NaN for the division.
            default: return TqValue::real(std::fmod(x, y));
        }
    }
    const std::int64_t x = as_integer(a), y = as_integer(b);
    // The unsigned copies carry the sums, differences and products, because overflow is defined
    // for them; wrap() brings the bits back to signed.
    const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
    switch (k) {
        case BinOp::Kind::Add: return TqValue::integer(wrap(ux + uy));
        case BinOp::Kind::Sub: return TqValue::integer(wrap(ux - uy));
        case BinOp::Kind::Mul: return TqValue::integer(wrap(ux * uy));
        case BinOp::Kind::Div: {
            // Tested before any integer division, which is undefined for a zero divisor.
            if (y == 0) throw TaqlError::eval("division by zero");
            // The one quotient that does not fit wraps: INT64_MIN / -1 = INT64_MIN.
            if (y == -1) return TqValue::integer(wrap(0 - ux));
            // C++ truncates toward zero; the quotient is then moved so that the remainder left
            // over is not negative. -7 / 2 truncates to -3 with remainder -1 and becomes -4; -7 /
            // -2 truncates to 3 and becomes 4; 7 / -2 has remainder 1 and stays -3.
            std::int64_t q = x / y;
            if (x % y < 0) q += y > 0 ? -1 : 1;
            return TqValue::integer(q);
        }
        default:
            if (y == 0) throw TaqlError::eval("division by zero");
            // The remainder by -1 is 0 for every integer, and computing INT64_MIN % -1 would
            // overflow.
            if (y == -1) return TqValue::integer(0);
            return TqValue::integer(x % y);
    }
}

// Flips the sign bit alone, so that 0.0 becomes -0.0, which a subtraction from zero would not
// give.
double negated(double x) noexcept { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (1ULL << 63)); }

// The integer case goes through unsigned numbers, so INT64_MIN negates to itself. A truth value
// has no negative and ends in the error, as a text does.
TqValue negate(const TqValue& v) {
    if (v.is_int()) return TqValue::integer(wrap(0 - static_cast<std::uint64_t>(v.as_int())));
    if (v.is_float()) return TqValue::real(negated(v.as_float()));
    if (v.is_complex()) {
        const ComplexParts c = complex_parts(v);
        return TqValue::complex(negated(c.re), negated(c.im));
    }
    throw TaqlError::eval(fmt::format("cannot negate {}", debug(v)));
}

// One comparison of two values that are not arrays: `compare` decides,
// except that a text is not compared with a number and complex numbers are
// equal only part by part and are not ordered at all.
TqValue comparison(BinOp::Kind k, const TqValue& l, const TqValue& r) {
    // Only = and != have an answer for complex numbers; for the four orderings the operands are
    // refused further down.
    const bool ordering = k != BinOp::Kind::Eq && k != BinOp::Kind::Ne;
    const bool l_number = number_or_complex(l), r_number = number_or_complex(r);
    if (text_meets_number(l, r)) type_clash(k, l, r);
    if ((l.is_complex() || r.is_complex()) && l_number && r_number) {
        if (ordering) type_clash(k, l, r);
        const ComplexParts a = complex_parts(l), b = complex_parts(r);
        const bool equal = a.re == b.re && a.im == b.im;
        // One expression serves both operators: for = it returns equal itself, for != its
        // opposite, since k == Eq is then false. A NaN part makes equal false, so != holds.
        return TqValue::boolean(equal == (k == BinOp::Kind::Eq));
    }
    // IEEE: an ordering with a NaN on either side is false, != is true.
    if (is_nan(l) || is_nan(r)) return TqValue::boolean(k == BinOp::Kind::Ne);
    // NaN has been dealt with above, so three outcomes are enough here: <= is "not Greater" and >=
    // is "not Less", which would both be true of a NaN left to fall through.
    const Cmp c = compare(l, r);
    switch (k) {
        case BinOp::Kind::Eq: return TqValue::boolean(c == Cmp::Equal);
        case BinOp::Kind::Ne: return TqValue::boolean(c != Cmp::Equal);
        case BinOp::Kind::Lt: return TqValue::boolean(c == Cmp::Less);
        case BinOp::Kind::Le: return TqValue::boolean(c != Cmp::Greater);
        case BinOp::Kind::Gt: return TqValue::boolean(c == Cmp::Greater);
        default: return TqValue::boolean(c != Cmp::Less);
    }
}

// Must name exactly the operators that binary_value refuses. The evaluation methods use it to send
// those to like_in, which needs the unevaluated right side.
bool is_plain(BinOp::Kind k) noexcept {
    return k != BinOp::Kind::Like && k != BinOp::Kind::In && k != BinOp::Kind::Regex;
}

}  // namespace

// NOT goes by the truthiness of each element, so it takes any value that has one; the other
// operator, negation, takes numbers only.
TqValue unary_value(UnOp op, const TqValue& v) {
    if (op == UnOp::Not) return map_elements(v, [](const TqValue& e) { return TqValue::boolean(!e.truthy()); });
    return map_elements(v, negate);
}

// Both operands arrive evaluated, so AND and OR do not stop early: an error in the right operand
// is raised even where the left one already decides the result.
TqValue binary_value(BinOp::Kind k, const TqValue& l, const TqValue& r) {
    switch (k) {
        case BinOp::Kind::Or:
            return map_pairs("OR", l, r, [](const TqValue& a, const TqValue& b) {
                return TqValue::boolean(a.truthy() || b.truthy());
            });
        case BinOp::Kind::And:
            return map_pairs("AND", l, r, [](const TqValue& a, const TqValue& b) {
                return TqValue::boolean(a.truthy() && b.truthy());
            });
        case BinOp::Kind::Eq:
        case BinOp::Kind::Ne:
        case BinOp::Kind::Lt:
        case BinOp::Kind::Le:
        case BinOp::Kind::Gt:
        case BinOp::Kind::Ge:
            return map_pairs(op_text(k), l, r, [k](const TqValue& a, const TqValue& b) { return comparison(k, a, b); });
        case BinOp::Kind::Add:
        case BinOp::Kind::Sub:
        case BinOp::Kind::Mul:
        case BinOp::Kind::Div:
        case BinOp::Kind::Mod:
            return map_pairs(op_text(k), l, r, [k](const TqValue& a, const TqValue& b) { return arithmetic(k, a, b); });
        default: throw TaqlError::eval("LIKE, IN and ~ are not plain operators");
    }
}


// ---------------------------------------------------------------- switches and caches

bool fast_paths() noexcept { return fast_flag.load(std::memory_order_relaxed); }
// The exchange sets the flag and remembers what it was, so guards can be nested as long as they
// are destroyed in reverse order of creation.
FastPathsOff::FastPathsOff() noexcept : was_(fast_flag.exchange(false)) {}
FastPathsOff::~FastPathsOff() { fast_flag.store(was_); }

// Tested before the column lookup by eval_row and check_names alike, so the row number wins over a
// column that has this name.
bool is_rowid_name(std::string_view name) noexcept { return equals_ci(name, "rowid"); }

// The values must cover the column from row 0 on, since at() uses the row number as the index.
CachedColumn CachedColumn::of_values(std::vector<TqValue> values) {
    CachedColumn c;
    c.kind_ = Kind::Values;
    c.values_ = std::move(values);
    return c;
}

// Both number buffers are passed on whatever the kind of the column; for a Rows column ints_ is
// the list of row numbers.
CachedColumn::~CachedColumn() {
    keep_numbers(std::move(ints_));
    keep_numbers(std::move(floats_));
}

// Truth values share ints_ with the integers as 0 and 1; only kind_ tells them apart when at()
// makes a value again.
CachedColumn CachedColumn::of_numbers(NumericColumn numbers) {
    CachedColumn c;
    switch (numbers.kind) {
        case NumericColumn::Kind::Bool: c.kind_ = Kind::Bools; break;
        case NumericColumn::Kind::Int: c.kind_ = Kind::Ints; break;
        case NumericColumn::Kind::Float: c.kind_ = Kind::Floats; break;
    }
    c.ints_ = std::move(numbers.ints);
    c.floats_ = std::move(numbers.floats);
    c.order_ = numbers.order;
    return c;
}

// The rows must be ascending and without repeats, because held() searches them by bisection, and
// cells[i] must be the cell of rows[i].
CachedColumn CachedColumn::of_rows(std::vector<std::int64_t> rows, std::vector<RecordValue> cells) {
    CachedColumn c;
    c.kind_ = Kind::Rows;
    c.ints_ = std::move(rows);
    c.cells_ = std::move(cells);
    return c;
}

// For a Rows column this is the number of cells held, not the number of rows of the table.
std::size_t CachedColumn::size() const noexcept {
    switch (kind_) {
        case Kind::Values: return values_.size();
        case Kind::Rows: return cells_.size();
        case Kind::Floats: return floats_.size();
        default: return ints_.size();
    }
}

// An empty answer can come only from a Rows column and means that the row was not read, not that
// the table lacks it. The other kinds hold the whole column and answer through at().
std::optional<TqValue> CachedColumn::held(std::int64_t row) const {
    if (kind_ != Kind::Rows) return at(static_cast<std::uint64_t>(row));
    // Rows are mostly asked for in order: the one after the last found first.
    std::size_t i = next_;
    // next_ is only a guess. With rows 10, 20, 30 held, finding 10 sets it to 1, so 20 is met at
    // once; asking for 10 again misses and falls back to the search.
    if (i >= ints_.size() || ints_[i] != row)
        i = static_cast<std::size_t>(std::lower_bound(ints_.begin(), ints_.end(), row) - ints_.begin());
    // lower_bound stops at the first row not below the one asked for, so equality has to be
    // checked again. The last test covers a read that returned fewer cells than rows.
    if (i >= ints_.size() || ints_[i] != row || i >= cells_.size()) return std::nullopt;
    next_ = i + 1;
    return cell_value(cells_[i]);
}

// Where there is no cell to return, the answer is integer 0 rather than an error. A negative row
// turns into a huge unsigned number and so counts as past the end.
TqValue CachedColumn::at(std::uint64_t row) const {
    if (kind_ == Kind::Rows) return held(static_cast<std::int64_t>(row)).value_or(TqValue::integer(0));
    if (row >= size()) return TqValue::integer(0);
    const auto r = static_cast<std::size_t>(row);
    switch (kind_) {
        case Kind::Values: return values_[r];
        case Kind::Bools: return TqValue::boolean(ints_[r] != 0);
        case Kind::Ints: return TqValue::integer(ints_[r]);
        case Kind::Floats: return TqValue::real(floats_[r]);
        case Kind::Rows: break;
    }
    return TqValue::integer(0);
}

bool PatternCache::like(std::string_view text, const std::string& pattern, bool case_insensitive) {
    // The same text compiles differently with and without regard to case, and as a file pattern,
    // so each reading has its own map: 0 and 1 here, 2 in file().
    auto& m = like_[case_insensitive ? 1 : 0];
    auto it = m.find(pattern);
    if (it == m.end()) {
        // The map is emptied as a whole when full, which bounds its memory when patterns come from
        // a column and differ from row to row. No caller keeps a reference into it.
        if (m.size() >= max_entries) m.clear();
        it = m.emplace(pattern, LikePattern::sql(pattern, case_insensitive)).first;
    }
    return it->second.matches(text);
}

bool PatternCache::file(std::string_view text, const std::string& pattern) {
    auto& m = like_[2];
    auto it = m.find(pattern);
    if (it == m.end()) {
        if (m.size() >= max_entries) m.clear();
        it = m.emplace(pattern, LikePattern::file(pattern)).first;
    }
    return it->second.matches(text);
}

// A pattern that does not parse is cached too, as an empty entry: it matches no text and is not
// parsed again for the next row.
bool PatternCache::regex(std::string_view text, const std::string& pattern) {
    auto it = regex_.find(pattern);
    if (it == regex_.end()) {
        if (regex_.size() >= max_entries) regex_.clear();
        it = regex_.emplace(pattern, RegexProgram::try_parse(pattern)).first;
    }
    return it->second && it->second->search(text);
}

// ---------------------------------------------------------------- context

EvalCtx::EvalCtx(SourcePtr table, std::vector<SourcePtr> tables)
    : table_(std::move(table)), tables_(std::move(tables)), nrows_(table_->nrows()) {
    // emplace leaves an existing entry alone, so of two columns with the same name the first one
    // is reached.
    const auto& cols = table_->desc().columns;
    for (std::size_t i = 0; i < cols.size(); ++i) index_.emplace(cols[i].name, i);
}

std::optional<std::size_t> EvalCtx::column_number(std::string_view name) const {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// Throws for the first name, in reading order, that stands for neither a column nor a row number.
// Function names are not checked, and subqueries are not entered, as they run against tables of
// their own.
void EvalCtx::check_names(const Expr& root, bool grouped) const {
    // A stack of its own: chains make trees far deeper than the nesting of
    // the text.
    std::vector<const Expr*> todo{&root};
    while (!todo.empty()) {
        const Expr* e = todo.back();
        todo.pop_back();
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Expr::Name>) {
                    // This return leaves the visitor, not the method: the walk goes on with the
                    // next node. growid is known only where the caller says that rows are grouped.
                    if (is_rowid_name(x.name) || (grouped && equals_ci(x.name, "growid"))) return;
                    if (!column_number(x.name)) throw TaqlError::no_attribute("table", x.name);
                } else if constexpr (std::is_same_v<T, Expr::Call>) {
                    const std::string upper = ascii_upper(x.name);
                    // The first argument of these two is the name being asked about, so it may
                    // well not exist; the arguments after it are checked as usual.
                    const std::size_t first = upper == "ISCOLUMN" || upper == "ISKEYWORD" ? 1 : 0;
                    // Pushed last to first, so that the first argument is popped first. With three
                    // arguments and first = 1 the loop visits 2 and 1 and stops.
                    for (std::size_t i = x.args.size(); i-- > first;) todo.push_back(&x.args[i]);
                } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                    todo.push_back(x.operand.get());
                } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                    // Right before left for the same reason: the stack gives the left operand back
                    // first.
                    todo.push_back(x.right.get());
                    todo.push_back(x.left.get());
                } else if constexpr (std::is_same_v<T, Expr::Index>) {
                    todo.push_back(x.index.get());
                    todo.push_back(x.base.get());
                } else if constexpr (std::is_same_v<T, Expr::Set>) {
                    for (std::size_t i = x.elements.size(); i-- > 0;) todo.push_back(&x.elements[i]);
                }
            },
            e->v);
    }
}

// Reads a column on its first use and answers from cache_ afterwards. With a focus set the entry
// may hold just the focused rows, so a caller wanting an arbitrary row goes through column_at. The
// reference lasts until the entry is dropped by window() or column_at.
const CachedColumn& EvalCtx::column(std::string_view name) {
    const auto c = column_number(name);
    if (!c) throw TaqlError::no_attribute("table", std::string(name));
    auto it = cache_.find(*c);
    if (it != cache_.end()) return *it->second;
    auto col = with_table_errors([&] {
        if (!focus_.empty()) {
            // In a window a numeric column is still read whole if the table can give it: window()
            // drops only entries of kind Rows, so this one serves all later windows from a single
            // read.
            if (windowed_ && fast_paths())
                if (auto numbers = table_->numeric_column(*c)) return CachedColumn::of_numbers(std::move(*numbers));
            // focus_ is ascending without repeats, so the distance between its ends tells whether
            // it has gaps: 5, 6, 7 gives 7 - 5 + 1 = 3, equal to the count, while 5, 7 gives 3
            // against a count of 2 and is gathered row by row.
            const auto first = static_cast<std::uint64_t>(focus_.front());
            const std::uint64_t count = focus_.size();
            // A window of neighbouring rows is one run of the column.
            if (static_cast<std::uint64_t>(focus_.back()) - first + 1 == count)
                return CachedColumn::of_rows(focus_, table_->getcol(*c, first, count));
            const std::vector<std::uint64_t> rows(focus_.begin(), focus_.end());
            return CachedColumn::of_rows(focus_, table_->gather_cells(*c, rows));
        }
        if (fast_paths())
            if (auto numbers = table_->numeric_column(*c)) return CachedColumn::of_numbers(std::move(*numbers));
        // The general way, for columns the table does not offer as plain numbers or with the fast
        // paths off: each stored cell is converted once, here, and not again per row.
        const auto cells = table_->getcol(*c, 0, nrows_);
        std::vector<TqValue> values;
        values.reserve(cells.size());
        for (const auto& cell : cells) values.push_back(cell_value(cell));
        return CachedColumn::of_values(std::move(values));
    });
    // The entry sits behind a pointer, so the reference returned stays good when other columns are
    // added to the map.
    return *cache_.emplace(*c, std::make_unique<CachedColumn>(std::move(col))).first->second;
}

// True for a column held only in part as well, so it does not promise that a given row is there.
bool EvalCtx::holds_column(std::string_view name) const {
    const auto c = column_number(name);
    return c && cache_.contains(*c);
}

// Loads several numeric columns in one request ahead of their use. It is only a head start:
// whatever it leaves out, column() reads when asked. With a focus set it does nothing, as whole
// columns are not what is wanted then.
void EvalCtx::read_together(std::span<const std::string_view> names) {
    if (!fast_paths() || !focus_.empty()) return;
    std::vector<std::size_t> columns;
    for (const std::string_view name : names)
        if (const auto c = column_number(name);
            c && !cache_.contains(*c) && std::find(columns.begin(), columns.end(), *c) == columns.end())
            columns.push_back(*c);
    // A single column gains nothing from a joint read.
    if (columns.size() < 2) return;
    std::vector<std::optional<NumericColumn>> numbers;
    try {
        numbers = table_->numeric_columns(columns);
    } catch (const TableReadError&) {
        // Nothing is reported here; column() meets the failure again if the column is really
        // needed, and raises it as a TaqlError.
        return;
    }
    // numbers runs parallel to columns; an empty place is a column that has no numeric form and is
    // left to column().
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (numbers[i]) cache_.emplace(columns[i], std::make_unique<CachedColumn>(CachedColumn::of_numbers(std::move(*numbers[i]))));
}

// Gives the value of any row, inside the focus or not. If the cached part lacks the row, the whole
// column is read in its place: with rows 3 and 4 focused, asking for row 9 replaces the partial
// entry by a full one, which then serves rows 3 and 4 too.
TqValue EvalCtx::column_at(std::string_view name, std::int64_t row) {
    if (auto v = column(name).held(row)) return std::move(*v);
    // Without this, column() would find the partial entry again and return it.
    cache_.erase(*column_number(name));
    std::vector<std::int64_t> focus;
    // Setting the focus aside makes column() read every row. It is put back on success and on
    // failure alike, since later columns still depend on it.
    focus.swap(focus_);
    try {
        const CachedColumn& whole = column(name);
        focus_.swap(focus);
        return whole.at(static_cast<std::uint64_t>(row));
    } catch (...) {
        focus_.swap(focus);
        throw;
    }
}

// Sorting and removing repeats is what the run test in column() and the search in held() rely on.
// Cells cached under an earlier focus are kept; column_at copes with rows they lack.
void EvalCtx::focus(std::span<const std::int64_t> rows) {
    focus_.assign(rows.begin(), rows.end());
    std::sort(focus_.begin(), focus_.end());
    focus_.erase(std::unique(focus_.begin(), focus_.end()), focus_.end());
}

// The rows are taken as they come, so the caller must hand them over ascending and without
// repeats. Columns cached whole survive the change of window; an empty list ends it.
void EvalCtx::window(std::vector<std::int64_t> rows) {
    // The previous window's cells go before the next window's are read.
    std::erase_if(cache_, [](const auto& entry) { return entry.second->kind() == CachedColumn::Kind::Rows; });
    focus_ = std::move(rows);
    windowed_ = !focus_.empty();
}

void EvalCtx::window(std::uint64_t first, std::uint64_t count) {
    // The previous window's list keeps its room: a window of scalars is long,
    // and fresh memory for it every window would be faulted in afresh.
    std::vector<std::int64_t> rows = std::move(focus_);
    // A moved-from vector has no promised content, so it is put into a known state before the
    // other overload runs.
    focus_.clear();
    rows.resize(static_cast<std::size_t>(count));
    // The rows are consecutive, which lets column() fetch each column as one run: first 4096 and
    // count 3 give 4096, 4097, 4098.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(first + i);
    window(std::move(rows));
}

// Does nothing outside a window, so rows set through focus() stay in force.
void EvalCtx::end_window() {
    if (!windowed_) return;
    window(std::vector<std::int64_t>{});
}

namespace {

// The bytes a column's cells take, roughly: what a window is sized by.
std::uint64_t cell_bytes_guess(const TableSource& table, std::size_t column) {
    const ColumnDesc& cd = table.desc().columns[column];
    // The size of one element; types without a fixed size, String among them, are put at 64 bytes.
    std::uint64_t element = 8;
    switch (cd.data_type) {
        case DataType::Bool:
        case DataType::UChar: element = 1; break;
        case DataType::Short:
        case DataType::UShort: element = 2; break;
        case DataType::Int:
        case DataType::UInt:
        case DataType::Float: element = 4; break;
        case DataType::Complex:
        case DataType::Int64:
        case DataType::Double: element = 8; break;
        case DataType::DComplex: element = 16; break;
        default: element = 64; break;
    }
    if (!cd.kind.is_array()) return element;
    std::uint64_t n = 1;
    if (cd.shape && !cd.shape->empty()) {
        // An extent below 1 counts as 1, so that it cannot bring the product to zero. A Complex
        // cell of shape 4x64 gives 256 elements, 2048 bytes.
        for (const std::int64_t e : *cd.shape) n = std::max<std::uint64_t>(1, n * static_cast<std::uint64_t>(std::max<std::int64_t>(e, 1)));
    } else if (table.nrows() > 0) {
        // Cells of no fixed shape: the first one stands for the others.
        try {
            const RecordValue first = table.getcell(column, 0);
            if (const auto* a = first.if_<ArrayValue>()) n = std::max<std::uint64_t>(1, a->size());
        } catch (const Error&) {
            // The sample could not be read. The guess only steers the window size, so the failure
            // is not raised here; reading the cell during evaluation will report it.
            n = 256;
        }
    }
    // Capped instead of wrapped: a product that overflowed would make a huge cell look small and
    // the window far too long.
    return n > UINT64_MAX / element ? UINT64_MAX : n * element;
}

}  // namespace

// Proposes how many rows to evaluate at a time, from the columns named in the expressions.
// Subqueries are not entered.
std::uint64_t EvalCtx::window_rows(std::span<const Expr* const> exprs) {
    // Bytes of stored cells: the typed arrays made of them take up to eight
    // times as much (bits widened to 64-bit values), and should stay in the
    // processor's caches from step to step; buffers of a few hundred kB
    // also come back from the allocator without fresh pages each statement.
    constexpr std::uint64_t budget = std::uint64_t{256} << 10;
    constexpr std::uint64_t most = std::uint64_t{1} << 12;
    // A column named several times is read once, so its bytes are counted once.
    std::unordered_set<std::size_t> seen;
    std::uint64_t per_row = 0;
    std::vector<const Expr*> todo(exprs.begin(), exprs.end());
    while (!todo.empty()) {
        const Expr* e = todo.back();
        todo.pop_back();
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Expr::Name>) {
                    const auto c = column_number(x.name);
                    // Leaves out names that are no column, such as rowid, and columns already
                    // counted.
                    if (!c || !seen.insert(*c).second) return;
                    const ColumnDesc& cd = table_->desc().columns[*c];
                    // Numeric scalars add nothing, so a total of zero at the end means that no
                    // array or String column is involved.
                    if (cd.kind.is_scalar() && cd.data_type != DataType::String) return;
                    per_row = std::min(UINT64_MAX / 2, per_row + cell_bytes_guess(*table_, *c));
                } else if constexpr (std::is_same_v<T, Expr::Call>) {
                    for (const auto& a : x.args) todo.push_back(&a);
                } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                    todo.push_back(x.operand.get());
                } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                    todo.push_back(x.right.get());
                    todo.push_back(x.left.get());
                } else if constexpr (std::is_same_v<T, Expr::Index>) {
                    todo.push_back(x.index.get());
                    todo.push_back(x.base.get());
                } else if constexpr (std::is_same_v<T, Expr::Set>) {
                    for (const auto& a : x.elements) todo.push_back(&a);
                }
            },
            e->v);
    }
    // Scalar numbers alone are read a longer stretch at a time: a window of
    // them is a few bytes a row, and each read of a stretch has a fixed cost
    // (for a long one, handing the file's pages back to the system, which
    // stops every processor the process runs on).
    if (per_row == 0) return std::uint64_t{1} << 16;
    // With 2048 bytes a row the budget of 262144 gives 128 rows. A row of 1 MB would give 0 and is
    // raised to 1, so that a window always advances; 16 bytes would give 16384 and is held to
    // 4096.
    return std::clamp<std::uint64_t>(budget / per_row, 1, most);
}

// Reads the stored cell straight from the table, past the cache and the focus, and leaves it
// unconverted.
RecordValue EvalCtx::cell(std::string_view name, std::int64_t row) {
    const auto c = column_number(name);
    if (!c) throw TaqlError::no_attribute("table", std::string(name));
    try {
        return table_->getcell(*c, static_cast<std::uint64_t>(row));
    } catch (const Error& e) {
        throw TaqlError::eval(fmt::format("getcell {}[{}]: {}", name, row, e.message()));
    }
}

std::vector<RecordValue> EvalCtx::cells(std::string_view name, std::span<const std::int64_t> rows) {
    const auto c = column_number(name);
    if (!c) {
        // With no rows to read, an unknown name passes without an error.
        if (rows.empty()) return {};
        throw TaqlError::no_attribute("table", std::string(name));
    }
    std::vector<std::uint64_t> urows(rows.begin(), rows.end());
    try {
        // One request for all the rows, in the order given. If it fails, the loop below repeats
        // the work through cell(), whose error carries the column and the row.
        return table_->gather_cells(*c, urows);
    } catch (const Error&) {
        // Cell by cell, so that the message names the row that fails.
    }
    std::vector<RecordValue> out;
    out.reserve(rows.size());
    for (std::int64_t r : rows) out.push_back(cell(name, r));
    return out;
}

// Without grouping only the first row counts, so rows must not be empty.
TqValue EvalCtx::eval(const Expr& expr, std::span<const std::int64_t> rows, bool group) {
    return group ? eval_group(expr, rows) : eval_row(expr, rows.front());
}

// Runs a subquery once per context, however many rows ask for it. It is given the list of tables
// but not the current row, so its result is the same for every row and can be reused.
TqValue EvalCtx::run_subquery(const Select& select) {
    if (auto it = subqueries_.find(&select); it != subqueries_.end()) return it->second;
    TqValue result = TqValue::subtable(std::make_shared<const TaqlTable>(run_select(select, tables_)));
    subqueries_.emplace(&select, result);
    return result;
}

namespace {

// A literal, a negated literal or a subquery: the same value on every row.
bool constant_element(const Expr& e) {
    if (std::holds_alternative<Expr::Int>(e.v) || std::holds_alternative<Expr::Float>(e.v) ||
        std::holds_alternative<Expr::Str>(e.v) || std::holds_alternative<Expr::Subquery>(e.v))
        return true;
    // A negative number is a Unary node over a literal. Nothing deeper is recognised, not even 1 +
    // 2; such a set is just evaluated anew for each row.
    const auto* u = std::get_if<Expr::Unary>(&e.v);
    return u && u->op == UnOp::Neg &&
           (std::holds_alternative<Expr::Int>(u->operand->v) || std::holds_alternative<Expr::Float>(u->operand->v));
}

// The members a set element stands for: a subquery, the values of its first
// column; any other value, itself.
void append_members(std::vector<TqValue>& out, TqValue e) {
    if (!e.is_subtable()) {
        out.push_back(std::move(e));
        return;
    }
    const auto& t = e.as_subtable();
    // A subquery without columns contributes no members, so IN finds nothing in it.
    if (!t || t->columns.empty()) return;
    out.reserve(out.size() + t->columns.front().size());
    for (const auto& c : t->columns.front()) out.push_back(cell_value(c));
}

}  // namespace

namespace {

// IN compares its left value with every member: a number with a text is
// refused as = refuses it, whether or not another member matches.
void refuse_mixed_member(const TqValue* text, const TqValue* number, const TqValue& x) {
    // text and number each point to one member of that kind, or are null if there is none. One
    // sample is enough, since a single clash refuses the whole comparison.
    if (text && number_or_complex(x)) type_clash("IN", x, *text);
    if (number && x.is_str()) type_clash("IN", x, *number);
}

// Returns a pointer into the members, good only while they stay where they are, or null if none
// fits.
const TqValue* first_of(std::span<const TqValue> members, bool (*pred)(const TqValue&) noexcept) {
    const auto it = std::find_if(members.begin(), members.end(), pred);
    return it == members.end() ? nullptr : &*it;
}

bool is_text(const TqValue& v) noexcept { return v.is_str(); }

// Looks only for the kind of member that could clash with x. This is the counterpart, for sets
// evaluated per row, of the samples that ConstantSet keeps.
void refuse_mixed_members(std::span<const TqValue> members, const TqValue& x) {
    if (x.is_str()) refuse_mixed_member(nullptr, first_of(members, number_or_complex), x);
    else if (number_or_complex(x)) refuse_mixed_member(first_of(members, is_text), nullptr, x);
}

}  // namespace

// Sorts the members once into a hash of texts and ordered lists of numbers, so that each row costs
// a lookup instead of a pass over the set.
ConstantSet::ConstantSet(std::vector<TqValue> values) : values_(std::move(values)) {
    if (const TqValue* t = first_of(values_, is_text)) first_text_ = *t;
    if (const TqValue* n = first_of(values_, number_or_complex)) first_number_ = *n;
    // One member of another kind, an array for example, turns the index off for the whole set. An
    // empty set counts as indexed and contains nothing.
    indexed_ = std::all_of(values_.begin(), values_.end(), [](const TqValue& v) { return numeric(v) || v.is_str(); });
    if (!indexed_) return;
    for (const auto& v : values_) {
        if (v.is_str()) texts_.insert(v.as_str());
        else if (v.is_float()) {
            // NaN equals nothing, so leaving it out loses no match, and in the list it would spoil
            // the order that the sort and the searches need.
            if (!std::isnan(v.as_float())) reals_.push_back(v.as_float());
        } else {
            // Truth values join the integers as 0 and 1.
            ints_.push_back(as_integer(v));
        }
    }
    std::sort(ints_.begin(), ints_.end());
    ints_.erase(std::unique(ints_.begin(), ints_.end()), ints_.end());
    // Converting keeps the order, so these are sorted too.
    int_reals_.reserve(ints_.size());
    for (std::int64_t i : ints_) int_reals_.push_back(static_cast<double>(i));
    // Repeats may stay here, as they do not disturb a binary search.
    std::sort(reals_.begin(), reals_.end());
}

bool ConstantSet::contains(const TqValue& x) const {
    // Comes before the search, so that a mixed set is refused even for a value that another member
    // matches.
    refuse_mixed_member(first_text_ ? &*first_text_ : nullptr, first_number_ ? &*first_number_ : nullptr, x);
    // Values that compare with numbers and texts otherwise than numbers and
    // texts do (arrays, subquery results, patterns) go through every element.
    if (!indexed_ || !(numeric(x) || x.is_str()))
        return std::any_of(values_.begin(), values_.end(), [&](const TqValue& e) { return same_value(e, x); });
    if (x.is_str()) return texts_.contains(x.as_str());
    if (x.is_float()) return contains_number(x.as_float());
    // A truth value is looked up as an integer, so TRUE is found in a set that holds 1.
    return contains_number(as_integer(x));
}

bool ConstantSet::contains_number(double f) const noexcept {
    // Needed because binary_search takes two values as equal when neither is less than the other,
    // which holds for NaN against any number: it would be found in every list that is not empty.
    if (std::isnan(f)) return false;
    return std::binary_search(reals_.begin(), reals_.end(), f) ||
           std::binary_search(int_reals_.begin(), int_reals_.end(), f);
}

// Integers are compared with integers exactly, so 2^53 and 2^53 + 1 stay apart. Against the Float
// members x is converted first, and there 2^53 + 1 rounds to 2^53 and matches it.
bool ConstantSet::contains_number(std::int64_t i) const noexcept {
    return std::binary_search(ints_.begin(), ints_.end(), i) ||
           std::binary_search(reals_.begin(), reals_.end(), static_cast<double>(i));
}

// The smallest range outside which contains_number of an integer is false; empty when no such
// range is worked out. Integers 3 and 8 with reals 2.0 and 9.5 give 2 to 8, because 9.5 equals no
// integer.
std::optional<std::pair<std::int64_t, std::int64_t>> ConstantSet::integer_span() const noexcept {
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    const auto take = [&](std::int64_t i) {
        if (!span) span.emplace(i, i);
        span->first = std::min(span->first, i);
        span->second = std::max(span->second, i);
    };
    if (!ints_.empty()) {
        take(ints_.front());
        take(ints_.back());
    }
    // Below 2^53 a double is one integer at most, and an integer converts
    // to it exactly or to no double of that range; past it, contains_number
    // of an integer rounds to the Float elements.
    constexpr double exact = 9007199254740992.0;
    for (const double f : reals_) {
        // Also catches the infinities. The negated test would refuse a NaN as well.
        if (!(std::fabs(f) < exact)) return std::nullopt;
        if (std::trunc(f) == f) take(static_cast<std::int64_t>(f));
    }
    // No integer can match, and the range says so by its low end lying above its high end.
    return span.value_or(std::pair<std::int64_t, std::int64_t>{1, 0});
}

// For callers that hold no particular row. Constant elements do not look at the row, so row 0
// serves to evaluate them; a table without rows has not even that one, hence the null.
const ConstantSet* EvalCtx::constant_set(const Expr& right) {
    const auto* set = std::get_if<Expr::Set>(&right.v);
    if (!set || nrows_ == 0) return nullptr;
    const std::int64_t first[1] = {0};
    return constant_set(*set, first, false);
}

// Stores members worked out by the caller, which must hold for every row, since later IN tests on
// this node use them. If the node already has an entry, that one stays and is returned, and the
// members given are dropped.
const ConstantSet* EvalCtx::adopt_set(const Expr& right, std::vector<TqValue> members) {
    const auto* set = std::get_if<Expr::Set>(&right.v);
    if (!set) return nullptr;
    auto made = std::make_unique<const ConstantSet>(std::move(members));
    return sets_.emplace(set, std::move(made)).first->second.get();
}

const ConstantSet* EvalCtx::constant_set(const Expr::Set& set, std::span<const std::int64_t> rows, bool group) {
    // A null entry is an answer too: the set was found not to be constant, and its elements are
    // not examined again for each row.
    if (auto it = sets_.find(&set); it != sets_.end()) return it->second.get();
    std::unique_ptr<const ConstantSet> made;
    if (std::all_of(set.elements.begin(), set.elements.end(), constant_element)) {
        std::vector<TqValue> members;
        members.reserve(set.elements.size());
        // A subquery among the elements runs here and adds the values of its first column.
        for (const auto& e : set.elements) append_members(members, eval(e, rows, group));
        made = std::make_unique<const ConstantSet>(std::move(members));
    }
    return sets_.emplace(&set, std::move(made)).first->second.get();
}

// Computes an expression for one row by recursion over its nodes. Only chains of plain operators
// are walked in a loop, in eval_chain, because they grow with the length of the query.
TqValue EvalCtx::eval_row(const Expr& expr, std::int64_t row) {
    return std::visit(
        [&](const auto& x) -> TqValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Int>) {
                return TqValue::integer(x.value);
            } else if constexpr (std::is_same_v<T, Expr::Float>) {
                return TqValue::real(x.value);
            } else if constexpr (std::is_same_v<T, Expr::Str>) {
                return TqValue::str(x.value);
            } else if constexpr (std::is_same_v<T, Expr::Name>) {
                if (is_rowid_name(x.name)) return TqValue::integer(row);
                return column_at(x.name, row);
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                return call_row(x.name, x.args, row);
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                return unary_value(x.op, eval_row(*x.operand, row));
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                // A list of one row, so that like_in and eval_chain can serve single rows and
                // groups with the same code.
                const std::int64_t rows[1] = {row};
                if (!is_plain(x.op.kind)) return like_in(x.op, *x.left, *x.right, rows, false);
                return eval_chain(x, rows, false);
            } else if constexpr (std::is_same_v<T, Expr::Index>) {
                TqValue base = eval_row(*x.base, row);
                TqValue index = eval_row(*x.index, row);
                return index_value(base, index);
            } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
                return run_subquery(*x.select);
            } else {
                static_assert(std::is_same_v<T, Expr::Set>);
                // like_in takes the set out of the tree before it evaluates anything, so a set
                // arrives here only from some other place.
                throw TaqlError::eval("a set can only stand on the right of IN");
            }
        },
        expr.v);
}

TqValue EvalCtx::eval_binary(const BinOp& op, const Expr& left, const Expr& right, std::span<const std::int64_t> rows,
                             bool group) {
    // LIKE, IN and ~ must go off before the right side is evaluated, as a set there cannot be
    // evaluated by itself.
    if (!is_plain(op.kind)) return like_in(op, left, right, rows, group);
    TqValue l = eval(left, rows, group);
    TqValue r = eval(right, rows, group);
    return binary_value(op.kind, l, r);
}

// A chain such as a OR b OR c ... is a tree as deep as it is long, leaning
// left; it is walked down its left side in a loop and folded back up, so
// that the length of a chain costs no stack.
TqValue EvalCtx::eval_chain(const Expr::Binary& top, std::span<const std::int64_t> rows, bool group) {
    // Chains of up to 16 operators are kept on the stack and need no allocation, which matters as
    // this runs for every row.
    const Expr::Binary* inline_spine[16];
    std::vector<const Expr::Binary*> long_spine;
    std::size_t n = 0;
    for (const Expr::Binary* b = &top;;) {
        if (n < std::size(inline_spine)) {
            inline_spine[n] = b;
        } else {
            // Reached first at the 17th operator: the 16 collected so far are copied over, and
            // from then on the vector holds the whole chain.
            if (long_spine.empty()) long_spine.assign(inline_spine, inline_spine + n);
            long_spine.push_back(b);
        }
        ++n;
        const auto* left = std::get_if<Expr::Binary>(&b->left->v);
        // A LIKE, IN or ~ on the left ends the chain as well; it becomes the starting value and is
        // evaluated through eval.
        if (!left || !is_plain(left->op.kind)) break;
        b = left;
    }
    const Expr::Binary* const* spine = long_spine.empty() ? inline_spine : long_spine.data();
    // The last node collected is the innermost one. For a + b - c the spine is -, +: the fold
    // starts with a, adds b, then subtracts c, which keeps the order of the text.
    TqValue acc = eval(*spine[n - 1]->left, rows, group);
    for (std::size_t i = n; i-- > 0;) {
        const TqValue r = eval(*spine[i]->right, rows, group);
        acc = binary_value(spine[i]->op.kind, acc, r);
    }
    return acc;
}

// Answers LIKE, IN and ~. Each branch finds the plain answer and compares it with op.negated,
// which turns it round for the negated forms.
TqValue EvalCtx::like_in(const BinOp& op, const Expr& left, const Expr& right, std::span<const std::int64_t> rows,
                         bool group) {
    if (op.kind == BinOp::Kind::In) {
        const TqValue x = eval(left, rows, group);
        const auto* set = std::get_if<Expr::Set>(&right.v);
        if (const ConstantSet* constant = set ? constant_set(*set, rows, group) : nullptr)
            return TqValue::boolean(constant->contains(x) != op.negated);
        // The set depends on the row, so its members are gathered again on each call. Without a
        // set the right side is a single value, or a subquery that brings the members of its first
        // column.
        std::vector<TqValue> members;
        if (set) {
            members.reserve(set->elements.size());
            for (const auto& e : set->elements) append_members(members, eval(e, rows, group));
        } else {
            append_members(members, eval(right, rows, group));
        }
        // Checked over all members before the search, so that the error does not depend on which
        // member matches first.
        refuse_mixed_members(members, x);
        const bool found =
            std::any_of(members.begin(), members.end(), [&](const TqValue& e) { return same_value(e, x); });
        return TqValue::boolean(found != op.negated);
    }
    // The left side is matched as text whatever its type, so a number is compared by its written
    // form.
    const std::string text = stringify(eval(left, rows, group));
    const TqValue pattern = eval(right, rows, group);
    bool match = false;
    if (op.kind == BinOp::Kind::Like) {
        if (!pattern.is_str())
            throw TaqlError::eval(fmt::format("LIKE pattern must be a string, got {}", debug(pattern)));
        match = patterns_.like(text, pattern.as_str(), op.case_insensitive);
    } else if (pattern.is_str()) {
        // A plain text to the right of ~ is read as a regular expression.
        match = patterns_.regex(text, pattern.as_str());
    } else if (pattern.is_regex()) {
        const auto& p = pattern.as_regex();
        switch (p.kind) {
            case RegexKind::Regex: match = patterns_.regex(text, p.text); break;
            case RegexKind::Pattern: match = patterns_.file(text, p.text); break;
            // Always with regard to case here; the operator's case_insensitive flag reaches only
            // LIKE.
            case RegexKind::SqlPattern: match = patterns_.like(text, p.text, false); break;
        }
    } else {
        throw TaqlError::eval(
            fmt::format("~ needs a regex/pattern/sqlpattern on the right, got {}", debug(pattern)));
    }
    return TqValue::boolean(match != op.negated);
}

// Handles the functions that need the row number or an unevaluated argument, and gives all others
// to scalar_func with their values. The name is matched in upper case, so its spelling in the
// query does not matter.
TqValue EvalCtx::call_row(std::string_view name, std::span<const Expr> args, std::int64_t row) {
    const std::string upper = ascii_upper(name);
    if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return TqValue::integer(row);
    if (upper == "ISCOLUMN" || upper == "ISKEYWORD") {
        const std::string* text = nullptr;
        if (!args.empty()) {
            // The argument is taken from the tree without evaluation: a bare name means the name
            // itself, not the value of the column, which need not exist.
            if (const auto* s = std::get_if<Expr::Str>(&args[0].v)) text = &s->value;
            else if (const auto* n = std::get_if<Expr::Name>(&args[0].v)) text = &n->name;
        }
        if (!text) throw TaqlError::eval(fmt::format("{} expects a name argument", name));
        if (upper == "ISCOLUMN") return TqValue::boolean(column_number(*text).has_value());
        TableRecord keys;
        try {
            // The keywords are turned into JSON and parsed back into a record, which can then be
            // asked for the key; a failure on the way becomes an evaluation error.
            keys = parse_json_record(to_json_string_ctx(table_->desc().keywords, table_->name()));
        } catch (const Error& e) {
            throw TaqlError::eval(fmt::format("iskeyword: {}", e.message()));
        }
        return TqValue::boolean(keys.get(*text) != nullptr);
    }
    std::vector<TqValue> values;
    values.reserve(args.size());
    // Every argument is evaluated before the call, so an error in one of them is raised even if
    // the function would not use it.
    for (const auto& a : args) values.push_back(eval_row(a, row));
    return scalar_func(upper, values);
}

// The truth of one condition value. An array is refused because it has one truth value per
// element; clause serves only to name the place in the message.
bool condition_holds(const TqValue& v, std::string_view clause) {
    if (v.is_array())
        throw TaqlError::eval(fmt::format("{} gives an array of shape {}, not one truth value; any() or all() "
                                          "make one of it",
                                          clause, shape_text(v.arr_shape())));
    return v.truthy();
}

// Takes one element of an array or one row of a subquery's first column, counted from 0. A Float
// index is converted by saturating_i64 first.
TqValue index_value(const TqValue& base, const TqValue& index) {
    std::int64_t i = 0;
    if (index.is_int()) i = index.as_int();
    else if (index.is_float()) i = saturating_i64(index.as_float());
    else throw TaqlError::eval(fmt::format("array index must be an integer, found {}", debug(index)));
    if (base.is_arr()) {
        // One index reaches one axis; taking it as a position in storage
        // order would answer with an element of some other row or column.
        if (base.is_array() && base.arr_shape().size() > 1)
            throw TaqlError::eval(fmt::format("cannot index an array of shape {} with the one index [{}]: "
                                              "this dialect takes one index per array and has no [i, j]",
                                              shape_text(base.arr_shape()), i));
        const auto& a = base.as_arr();
        const auto n = static_cast<std::int64_t>(a.size());
        // A negative index counts from the end: with length 5, -1 becomes 4 and -5 becomes 0,
        // while -6 becomes -1 and is refused below. The sum cannot overflow, as i is negative and
        // n is not.
        const std::int64_t k = i < 0 ? i + n : i;
        // A made-up value past the end would flow on into the query unseen.
        if (k < 0 || k >= n)
            throw TaqlError::eval(fmt::format("array index {} is out of range for an array of length {}", i, n));
        return a[static_cast<std::size_t>(k)];
    }
    if (base.is_subtable()) {
        const auto& t = base.as_subtable();
        if (!t || t->columns.empty()) throw TaqlError::eval("subquery has no column");
        const auto& col = t->columns.front();
        // Unlike for arrays, a negative index does not count from the end here. It is tested
        // first, because the conversion to unsigned would hide the sign.
        if (i < 0 || static_cast<std::uint64_t>(i) >= col.size())
            throw TaqlError::eval(
                fmt::format("subquery row index {} is out of range for a result of length {}", i, col.size()));
        return cell_value(col[static_cast<std::size_t>(i)]);
    }
    throw TaqlError::eval(fmt::format("cannot index {} with [{}]", debug(base), i));
}

}  // namespace vornakel::taql
