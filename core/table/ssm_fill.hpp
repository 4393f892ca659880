#pragma once
// A row range of a StandardStMan column whose cells all have one size in the
// buckets (fixed-width scalars, direct fixed-shape arrays), read with pread
// straight from the data file: a long piece goes into the destination, short
// ones (a column's part of a small bucket) are copied out of a window of the
// file read into a reused buffer. No page of the mapping is touched, so no
// page faults and nothing to hand back afterwards.

#include <cstdint>
#include <functional>
#include <span>

#include "core/table/direct_read.hpp"
#include "core/table/table.hpp"

namespace vornakel {

// Pieces this long that the window does not hold are read straight into
// the destination.
inline constexpr std::uint64_t window_skip_piece = 16 * 1024;

// A window of a data file in the thread's staging buffer; it grows with
// each refill so that a short read stays short. Under a StagingShare the
// window is the thread's, kept for the next FileWindow over the file.
class FileWindow {
public:
    explicit FileWindow(const Buffer& file) : file_(file), shared_(shared_staging_window()) {}
    // A window over pieces that come in file order, each read once (all
    // columns of a bucket at a time): a refill starts at the piece, as
    // nothing before it is asked for again.
    static FileWindow forward(const Buffer& file) {
        FileWindow w(file);
        w.forward_ = true;
        return w;
    }

    // Copies `n` bytes at file offset `at` to `dst`; false when the file
    // cannot be read.
    bool copy(std::uint64_t at, std::uint8_t* dst, std::uint64_t n);
    // The `n` bytes at file offset `at` in the window, valid up to the next
    // call; null when the file cannot be read or they are more than half
    // the window.
    const std::uint8_t* view(std::uint64_t at, std::uint64_t n);

private:
    bool refill(std::uint64_t at, std::uint64_t n);
    bool refill_shared(SharedWindow& w, std::uint64_t at, std::uint64_t n);

    const Buffer& file_;
    // The thread's kept window, looked up once: a lookup of a thread-local
    // from a shared library is a call, and a window copies a piece of a
    // few dozen bytes per bucket.
    SharedWindow* shared_;
    std::uint64_t first_at_ = UINT64_MAX;  // the first byte copied through this window
    std::uint8_t* staging_ = nullptr;
    bool valid_ = false;
    bool forward_ = false;
    std::uint64_t begin_ = 0, end_ = 0;
    std::uint64_t next_ = 8 * 1024;
};

// Rows start .. start + count - 1 of column `c` of a StandardStMan, cut into
// pieces whose cells (`cell_bytes` each) lie back to back in one bucket:
// piece(i, n, at) gets the piece's first position in the range, its number
// of cells and their offset in the data file. False when anything in the
// file looks wrong or a piece answers false.
using SsmPiece = std::function<bool(std::uint64_t i, std::uint64_t n, std::uint64_t at)>;
bool ssm_pieces(const StandardStManFile& file, const StandardStMan& blob, std::uint32_t c, std::uint64_t start,
                std::uint64_t count, std::uint64_t cell_bytes, const SsmPiece& piece);

// Copies rows start .. start + count - 1 of `column` of `table` (not a
// reference table) into `out`, `cell_bytes` per row, byte-swapping units of
// `swap_width` bytes (0 or 1: none). False, with `out` in any state, when
// the column is not such a column or anything in the file looks wrong: the
// general path then reads it and reports what is wrong. Takes the flush gate
// shared.
bool fill_ssm_fixed(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out, std::uint64_t cell_bytes, std::uint32_t swap_width);

// Takes the cells of several columns of one StandardStMan a bucket at a
// time, where they lie in the window of the file.
class SsmRowsVisitor {
public:
    // Rows i .. i + n - 1 of the range: the n cells of column j (of the
    // range's list) start at cells[j], in the machine's byte order, valid
    // during the call alone. False stops the walk.
    virtual bool rows(std::uint64_t i, std::uint64_t n, const std::uint8_t* const* cells) = 0;

    // During rows(): a Bool column's cells are bits packed row after row,
    // the first of them this bit (0 the lowest) of the byte at cells[j].
    unsigned first_bit = 0;

protected:
    ~SsmRowsVisitor() = default;
};

// Hands rows start .. start + count - 1 of `columns` of `table` (not a
// reference table; scalars of fixed width, all in one StandardStMan and
// under one of its indexes, stored in the machine's byte order, Bools as
// bits; at most 16 of them) to `visit`, a bucket at a time and in order of
// the rows, without copying them out of the window of the file. False when
// the columns are not such columns, anything in the file looks wrong or
// `visit` answers false: the caller then reads the cells another way,
// which reports what is wrong; some rows may have been visited. Takes the
// flush gate shared.
bool visit_ssm_scalars(const Table& table, std::span<const std::size_t> columns, std::uint64_t start,
                       std::uint64_t count, SsmRowsVisitor& visit);

// The same for a scalar Bool column, whose cells are bits packed row after
// row in each bucket: a byte 0 or 1 per row into `out`.
bool fill_ssm_bools(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out);

}  // namespace vornakel
