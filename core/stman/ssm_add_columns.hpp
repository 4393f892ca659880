#pragma once
// New columns joining an existing StandardStMan file in place. Each new
// column gets an index of its own whose buckets are appended past the last
// bucket the header counts, followed by a new index chain holding the old
// indices' bytes and the new index; no bucket that exists moves or changes.
// Only the header, written last, names the new buckets, so that a failure
// before it leaves the file as readers know it. The old index chain is left
// unused (the header no longer names it), not put on the free list. A new
// column whose cells live in the array file ("table.f{seq}i") has offsets
// in its buckets and, when its default cell has a shape, a record of its
// own per row appended past the array file's end (the file made when there
// is none), written and made durable before the header names them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/stman/columnset.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel::grow {

struct SsmColumnsPlan;

// What adding `added` to data manager `seq` (its blob `blob`, its file
// holding `rows` rows) takes, worked out from the header and the indices;
// null when the columns cannot join in place: a column of strings or
// records, an array column whose shape has an extent below 1, a cell larger
// than a bucket, a header or index this code does not know.
// Reads the file, writes nothing; never throws. New array records go after
// what the array file holds, or after its first `array_length` bytes when
// given (cells placed past them since: ssm_place_added).
std::shared_ptr<const SsmColumnsPlan> plan_ssm_add_columns(const std::filesystem::path& dir, std::uint32_t seq,
                                                           bool big_endian, const StandardStMan& blob,
                                                           std::span<const ColumnDesc> added, std::uint64_t rows,
                                                           std::optional<std::uint64_t> array_length = std::nullopt);

// The blob that names the new columns: the old one with an offset and an
// index number per new column.
const StandardStMan& ssm_added_blob(const SsmColumnsPlan& plan);

// The caller's writes that name the new columns beside the header (the
// blob, in table.dat), in three steps: `prepare` writes them out of place,
// before the new buckets are made durable (whose fsync then commits them as
// well, where the file system's journal orders data); `durable` makes them
// durable; `in_place` puts them where readers look, once the header that
// they rely on is durable. Any may be empty.
struct NamingWrites {
    std::function<void()> prepare;
    std::function<void()> durable;
    std::function<void()> in_place;
};

// Bytes of one cell of added column `column` (in the order of the plan's
// columns) as its buckets or array records keep them, when they are whole
// bytes a caller can copy in (HeldCells); 0 for cells of bits and columns
// whose cells have no record.
std::size_t held_cell_bytes(const SsmColumnsPlan& plan, std::size_t column);

// Cells the caller already holds for the new columns (put before the
// columns reached the file), which go in where the defaults would. Copies
// the cells it holds of rows [first, first + n) of added column `column`,
// held_cell_bytes each, to out + (row - first) * stride, leaving the other
// rows' bytes as they are; says whether it copied any.
using HeldCells = std::function<bool(std::size_t column, std::uint64_t first, std::uint64_t n, std::uint8_t* out,
                                     std::size_t stride)>;

// Carries the plan out, with the file unchanged since it was made (as under
// one write lock): the new buckets and index chain are written and fsynced
// (with `naming.prepare` and `naming.durable`), then, under the directory's
// flush gate, the header that names them is written and fsynced, and
// `naming.in_place` follows. When anything fails before `in_place` is done,
// the old header is put back (where it was written) and the file cut to its
// old length before the error goes on. Throws GrowError, or what the
// naming writes throw; the file is then as it was.
// Rows of a column with a held_cell_bytes take their cells from `held`
// where it has them.
// Columns whose cells are in place already (ssm_place_added) are left as
// they are (an indirect one gets the offsets of its records alone):
// `placed` has one flag per added column, or none.
void ssm_add_columns(const std::filesystem::path& dir, const SsmColumnsPlan& plan, const NamingWrites& naming,
                     const HeldCells& held = {}, const std::vector<bool>& placed = {});

// Where the cells of an added column go when they are whole bytes, row
// after row: in buckets of its own (each row's cell after the last's), or
// in records of their own appended to the array file (each record the
// column's default record with the cell as its elements). Enough to write
// the cells there before anything names them, and to read them back.
struct AddedCells {
    std::uint32_t seq = 0;
    bool records = false;          // in the array file ("table.f{seq}i")
    std::uint64_t first = 0;       // offset of row 0's bucket or record
    std::uint32_t bucket_size = 0;  // buckets: their size and rows
    std::uint32_t rows_per_bucket = 0;
    std::uint64_t stride = 0;       // records: their length, the cell at its end
    std::vector<std::uint8_t> head;  // records: the bytes before the cell
    std::size_t cell_bytes = 0;
    std::uint64_t rows = 0;
    bool operator==(const AddedCells&) const = default;
};

// Those of added column `column` (in the order of the plan's columns); none
// for cells of bits or without a record, a big-endian file, or an array
// file that does not exist yet.
std::optional<AddedCells> added_cells(const SsmColumnsPlan& plan, std::size_t column);

// The file the cells go into.
std::filesystem::path added_cells_file(const std::filesystem::path& dir, const AddedCells& at);

// Writes every row's cell (`cells`: rows cell_bytes each, back to back)
// where ssm_add_columns would lay it, the bytes around it as that lays
// them, past what the file's header names. The file's length before is
// returned. Throws GrowError; the file is as it was then.
std::uint64_t ssm_place_added(const std::filesystem::path& dir, const AddedCells& at, const std::uint8_t* cells);

// Reads cells of rows first .. first + n - 1 written by ssm_place_added into
// `out` (n * cell_bytes). Throws GrowError.
void ssm_read_added(const std::filesystem::path& dir, const AddedCells& at, std::uint64_t first, std::uint64_t n,
                    std::uint8_t* out);

// Cuts the file of `at` back to `length`, dropping placed cells that
// nothing names; never below what the file's header (or the array file's
// length word) names. Throws GrowError.
void ssm_unplace_added(const std::filesystem::path& dir, const AddedCells& at, std::uint64_t length);

}  // namespace vornakel::grow
