#pragma once
// The one ordering of TaQL values behind the comparison operators, IN and
// ORDERBY, and the stable sort of rows and groups by ORDERBY keys.
//
// `compare` never fails: texts sort before every other kind, values of
// unrelated kinds compare equal, a NaN sorts after every number, and lists
// and subquery results compare by size. It is therefore not a strict weak
// order over all values, and the sorts here are a merge sort of their own,
// which ends and stays stable whatever the comparator answers.
//
// The comparison operators and IN follow IEEE for NaN instead: `same_value`
// is their equality, and eval.cpp makes an ordering with a NaN false.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/taql/ast.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/number_order.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

enum class Cmp : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

Cmp compare(const TqValue& a, const TqValue& b) noexcept;

// The equality of = and IN: compare()'s, except that a NaN equals nothing.
bool same_value(const TqValue& a, const TqValue& b) noexcept;

// The values of one ORDERBY key, one per row or group, with its direction.
// Keys over a number-only column keep plain numbers.
struct SortKey {
    bool desc = false;
    std::vector<TqValue> values;
    // Set instead of `values` for keys of plain numbers.
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    // Or, for a key that is a column of numbers, the column's values and
    // per position the row of them it holds, or no rows when position p
    // holds row p (every row chosen, in order); the key owns neither.
    std::span<const std::int64_t> column_ints;
    std::span<const double> column_floats;
    std::span<const std::int64_t> rows;
    // How the key's numbers lie over all positions, when known beforehand.
    std::optional<NumberOrder> order;
    std::size_t row(std::size_t p) const noexcept { return rows.empty() ? p : static_cast<std::size_t>(rows[p]); }
    enum class Kind : std::uint8_t { Values, Ints, Floats, ColumnInts, ColumnFloats } kind = Kind::Values;

    Cmp compare_at(std::size_t p, std::size_t q) const noexcept;
    // Turns `values` into plain numbers when they all are numbers that
    // order the same way as such (Ints and Bools; Floats, with any Ints that
    // are exact as doubles), for the faster sort of plain numbers.
    void narrow();
};

// The positions 0 .. n - 1 ordered by the keys: key by key; a key that
// compares equal hands on to the next; when every key is equal the earlier
// position comes first, unless some key is descending, in which case the
// later one does.
std::vector<std::size_t> order_positions(const std::vector<SortKey>& keys, std::size_t n);

// Reorders `rows` by the keys, each evaluated once per row. The first
// evaluation error is thrown and the rows stay as they were.
void sort_rows(EvalCtx& ctx, RowList& rows, std::span<const OrderKey> keys);
// The same into `out`, whose elements are replaced (its room is used when
// large enough), leaving `rows` as they are: the row order of a reference
// table is filled with no list between.
void sort_rows_into(EvalCtx& ctx, const RowList& rows, std::span<const OrderKey> keys, std::vector<std::uint64_t>& out);
// The same of rows 0 .. n - 1, with no list of them.
void sort_all_into(EvalCtx& ctx, std::size_t n, std::span<const OrderKey> keys, std::vector<std::uint64_t>& out);

// A stable merge sort of `items` by `less` (strictly-before), for any answer
// `less` gives.
template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less);

// ---------------------------------------------------------------- implementation

namespace detail {

template <class T, class Less>
void merge_sort_range(T* a, T* buf, std::size_t n, Less& less) {
    if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i) {
            T x = std::move(a[i]);
            std::size_t j = i;
            while (j > 0 && less(x, a[j - 1])) {
                a[j] = std::move(a[j - 1]);
                --j;
            }
            a[j] = std::move(x);
        }
        return;
    }
    const std::size_t h = n / 2;
    merge_sort_range(a, buf, h, less);
    merge_sort_range(a + h, buf, n - h, less);
    // Runs already in order (sorted input, or long runs of it) merge for free.
    if (!less(a[h], a[h - 1])) return;
    for (std::size_t i = 0; i < h; ++i) buf[i] = std::move(a[i]);
    std::size_t i = 0, j = h, k = 0;
    while (i < h && j < n) {
        if (less(a[j], buf[i])) a[k++] = std::move(a[j++]);
        else a[k++] = std::move(buf[i++]);
    }
    while (i < h) a[k++] = std::move(buf[i++]);
}

}  // namespace detail

template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less) {
    if (items.size() < 2) return;
    std::vector<T> buf(items.size() / 2 + 1);
    detail::merge_sort_range(items.data(), buf.data(), items.size(), less);
}

}  // namespace vornakel::taql
