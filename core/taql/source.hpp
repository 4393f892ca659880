#pragma once
// What a TaQL statement reads of a table, and nothing more: its description
// and keywords, its row count, whole columns, single and gathered cells, and
// a reference view over a selection of its rows.
//
// The engine sees every table through this seam. The one implementation here
// stands on an open core Table (a table directory or a row view of one); a
// table as one process sees it, edits not yet flushed included, plugs in the
// same way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/table.hpp"
#include "core/taql/number_order.hpp"

namespace vornakel {
class SsmRowsVisitor;
}

namespace vornakel::taql {

// A scalar numeric column read whole, one number per row, without a value
// object per cell: Bool as 0 or 1, the integer types in `ints`, Float and
// Double in `floats`.
struct NumericColumn {
    enum class Kind : std::uint8_t { Bool, Int, Float };
    Kind kind = Kind::Int;
    std::vector<std::int64_t> ints;  // Bool, Int
    std::vector<double> floats;      // Float
    // How the numbers lie, when the read found it out on its way.
    std::optional<NumberOrder> order;
};

// Number buffers of whole columns a statement is done with are kept for
// the next reads of the thread, up to 32 MB: a query run again and again
// then finds its columns' pages in place of fresh memory, which is zeroed
// and faulted in anew each time (and, when the system's memory is broken
// up, compacted first for its huge pages). The bound holds the three sort
// keys of a table of a million rows, so that a sorted selection of such a
// table reuses all of them, not one.
void keep_numbers(std::vector<std::int64_t>&& v) noexcept;
void keep_numbers(std::vector<double>&& v) noexcept;

class TableSource {
public:
    virtual ~TableSource() = default;

    // The table's directory, absolute and normalised.
    virtual const std::filesystem::path& dir() const = 0;
    // Column descriptions in table order, and the table keywords.
    virtual const TableDesc& desc() const = 0;
    // Rows 0 .. nrows() - 1 (a row view's length for a reference table).
    virtual std::uint64_t nrows() const = 0;

    // Each read throws TableReadError.
    virtual std::vector<RecordValue> getcol(std::size_t column, std::uint64_t start, std::uint64_t count) const = 0;
    virtual RecordValue getcell(std::size_t column, std::uint64_t row) const = 0;
    // The cells of the given rows, in the order given (repeats allowed).
    virtual std::vector<RecordValue> gather_cells(std::size_t column, std::span<const std::uint64_t> rows) const = 0;
    // The whole of a scalar numeric column; none when the column is not one,
    // or when its cells cannot be read without decoding each one.
    virtual std::optional<NumericColumn> numeric_column(std::size_t column) const = 0;
    // numeric_column of each of `columns`, read side by side where that
    // reads their stored bytes once for all (the buckets of one data
    // manager).
    virtual std::vector<std::optional<NumericColumn>> numeric_columns(std::span<const std::size_t> columns) const {
        std::vector<std::optional<NumericColumn>> out;
        for (const std::size_t c : columns) out.push_back(numeric_column(c));
        return out;
    }

    // Rows start .. start + count - 1 of a column of fixed-size cells (a
    // scalar or an array of fixed shape), their elements as stored in the
    // machine's byte order, Bool one byte per element, into `out`. False,
    // `out` then undefined, when the column's cells are not of that kind or
    // a cell holds no array.
    virtual bool fill_raw(std::size_t column, std::uint64_t start, std::uint64_t count,
                          std::span<std::uint8_t> out) const {
        (void)column, (void)start, (void)count, (void)out;
        return false;
    }

    // The same rows of scalar numeric columns (Bool aside) of one
    // StandardStMan, handed to `visit` a bucket at a time where they lie
    // (visit_ssm_scalars); false, some rows perhaps visited, when they
    // cannot be had so.
    virtual bool visit_stored(std::span<const std::size_t> columns, std::uint64_t start, std::uint64_t count,
                              SsmRowsVisitor& visit) const {
        (void)columns, (void)start, (void)count, (void)visit;
        return false;
    }

    // The same rows of a Bool array column of fixed shape kept as the bits
    // its data manager stores: cell k at bits k × elements .. (k + 1) ×
    // elements - 1 of `out`, which holds at least that many bits. False,
    // `out` then undefined, where the cells are not stored so, or a cell
    // holds no array.
    virtual bool fill_bits(std::size_t column, std::uint64_t start, std::uint64_t count,
                           std::span<std::uint8_t> out) const {
        (void)column, (void)start, (void)count, (void)out;
        return false;
    }

    // A read-only reference table showing `rows` of this table in that order.
    virtual std::shared_ptr<const Table> reference(std::vector<std::uint64_t> rows) const = 0;

    // The directory as text; empty when it is not valid UTF-8.
    std::string name() const;
    std::vector<std::string> colnames() const;
    std::optional<std::size_t> column_index(std::string_view name) const;
};

using SourcePtr = std::shared_ptr<const TableSource>;

// Widens n stored elements of a scalar numeric type t (in the machine's byte
// order, as fill_raw gives them) that sit at the end of n 8-byte slots at
// `slots` into those slots, in place: Float to double, the integer types
// and Bool to int64.
void widen_stored(DataType t, std::size_t n, std::uint8_t* slots);

// A source over an open core table (shared, never changed).
SourcePtr table_source(std::shared_ptr<const Table> table);
// The core table behind a source made by table_source; null for any other.
std::shared_ptr<const Table> core_table_of(const TableSource& source);

// A reference table over `rows` of `table`. A selection of a reference
// table is made over that table's own source with the row numbers composed,
// so that reads pass through one row map; a view that also picks columns is
// kept underneath instead, so its columns stay as they are.
std::shared_ptr<const Table> reference_view(const std::shared_ptr<const Table>& table,
                                            std::vector<std::uint64_t> rows);

}  // namespace vornakel::taql
