#pragma once
// The cells a rewrite keeps, taken from the stored table as bytes: when rows
// were removed (or added) every row after the first change moves, and the
// stored bytes of the rows kept go to the writers in bulk instead of as one
// value per cell.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/stman/cell_rows.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/table.hpp"

namespace vornakel {

// Row r of the rewritten column shows the stored row that r becomes once the
// stored rows `removed` (ascending, numbered as stored; rows added after the
// stored ones go on from there) are gone; rows past the stored ones hold the
// column's default cell; the `modified` cells (ascending rows of the
// rewritten table) lie over them.
class StoredRows final : public CellRows {
public:
    // None when the column cannot be served as bytes: another cell layout on
    // disk than in `column`, a data manager whose writer takes values only, a
    // modified cell or a needed default that the writers would convert.
    // `stored`, `removed` and the modified values must outlive the result.
    static std::unique_ptr<StoredRows> make(const Table& stored, std::size_t stored_column, const ColumnDesc& column,
                                            const std::vector<std::uint64_t>& removed, std::uint64_t rows,
                                            const std::vector<std::pair<std::uint64_t, const RecordValue*>>& modified);

    // Row r of the column shows stored row chosen[r] (any order, repeats
    // allowed): a selection copied into a table of its own. None as for
    // make(). `stored` and `chosen` must outlive the result.
    static std::unique_ptr<StoredRows> make_chosen(const Table& stored, std::size_t stored_column,
                                                   const ColumnDesc& column, const std::vector<std::uint64_t>& chosen);

    std::uint64_t count() const noexcept override { return rows_; }
    void fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const override;

    // A StandardStMan column the raw fill does not serve, read here: Bool
    // bits in the buckets, and arrays whose records lie in the array file.
    struct SsmCells {
        const StandardStManFile* file = nullptr;
        std::uint32_t index = 0;   // of the data manager's indexes
        std::uint32_t offset = 0;  // of the column in a bucket
        std::uint64_t bits = 0;    // of a cell in the buckets; 0: an 8-byte reference to an array record
    };

private:
    StoredRows(const Table& stored, std::size_t column, const std::vector<std::uint64_t>& removed, std::uint64_t rows,
               std::uint64_t cell, std::uint32_t swap_width);
    // The stored row that row r shows.
    std::uint64_t stored_of(std::uint64_t r) const;
    // Copies n stored rows from s on to `out`.
    void copy_stored(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const;
    // fill() of a column made by make_chosen.
    void fill_chosen(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const;
    // Reads n stored rows from s on straight from the files into `out`.
    void read_stored(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const;
    void read_ssm(std::uint64_t s, std::uint64_t n, std::uint8_t* out) const;

    const Table& stored_;
    std::size_t column_;
    const std::vector<std::uint64_t>& removed_;
    std::uint64_t rows_;
    std::uint64_t stored_rows_;
    std::uint64_t cell_;
    std::uint32_t swap_width_;
    std::optional<SsmCells> ssm_;             // set: read_ssm reads the cells
    std::vector<std::uint8_t> default_cell_;  // empty when no row needs it
    std::vector<std::uint64_t> put_rows_;     // rows of the modified cells, ascending
    std::vector<std::uint8_t> put_cells_;     // their bytes, cell_ each
    const std::vector<std::uint64_t>* chosen_ = nullptr;  // set: the stored row of each row
    // A block of stored rows read at once, for runs too short to be read on
    // their own.
    mutable std::vector<std::uint8_t> block_;
    mutable std::uint64_t block_first_ = 0, block_rows_ = 0;
};

// The cells of a column the stored table does not have (one added since):
// every row holds the column's default cell, with the `modified` cells
// (ascending rows) over it. Made a block at a time as the writers ask, so
// that laying out a new column never holds more of it than a block.
class DefaultRows final : public CellRows {
public:
    // None when the writers would convert the default or a modified cell
    // (the value path then lays the column out, as it always did).
    static std::unique_ptr<DefaultRows> make(const ColumnDesc& column, std::uint64_t rows,
                                             const std::vector<std::pair<std::uint64_t, const RecordValue*>>& modified);

    std::uint64_t count() const noexcept override { return rows_; }
    void fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const override;
    bool all_zero() const noexcept override { return all_zero_; }

private:
    DefaultRows() = default;

    std::uint64_t rows_ = 0;
    std::uint64_t cell_ = 0;
    bool all_zero_ = false;
    std::vector<std::uint8_t> default_cell_;
    std::vector<std::uint64_t> put_rows_;  // rows of the modified cells, ascending
    std::vector<std::uint8_t> put_cells_;  // their bytes, cell_ each
};

}  // namespace vornakel
