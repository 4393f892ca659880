#pragma once
// Writing modified cells into a table's data files in their present layout:
// every cell's bytes (or bits) go exactly where the readers find them, inside
// the existing buckets and tiles, and nothing else of the files changes.
//
// Each step answers Written or CannotPatch (the data manager must be laid out
// anew; nothing of its data files has been written by then) or throws
// WriteTableError (Storage). The bytes that a fresh open parses are
// overwritten only under the directory's flush gate held exclusively, and
// data that cells point at (array records, the array file's length word) is
// on disk before the cells that point at it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/stman/grow.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel::patch {

enum class Outcome { Written, CannotPatch };

// The modified cells of one column, ascending rows.
using Cells = std::vector<std::pair<std::uint64_t, const RecordValue*>>;

// Scalars of a column at scattered rows (ascending, each once), one element
// of the column's type per row, native, Bool one byte 0 or 1.
struct ScatteredRun {
    DataType type = DataType::Int;
    std::span<const std::uint64_t> rows;
    const void* data = nullptr;
};

// One column of a StandardStMan data manager.
struct SsmColumn {
    const ColumnDesc* desc = nullptr;
    std::size_t index = 0;  // among the data manager's columns: its entries in the blob
    Cells cells;
    const ScatteredRun* scattered = nullptr;  // at rows no cell of `cells` has
};

// Writes the cells of `columns` (every column of the data manager, in its
// order) into "table.f{seq}" and, for indirect arrays, "table.f{seq}i".
Outcome patch_ssm(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const DataManagerBlob& blob,
                  std::span<const SsmColumn> columns);

// Writes the cells of the first column of a tiled data manager into its tile
// data files "table.f{seq}_TSM{n}". `nrow` is the table's row count. The
// bytes go out through `staging` when given (a caller writing many batches
// keeps one buffer for all), else through a buffer of the call's own. The
// cells are placed as `header` says when it is given (a header about to
// be written), else as the header on disk says.
Outcome patch_tsm(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian, const ColumnDesc& column,
                  const Cells& cells, std::uint64_t nrow, std::vector<std::uint8_t>* staging = nullptr,
                  std::span<const std::uint8_t> header = {});

// Rows start .. start + n - 1 of one column as one contiguous run of
// native-endian elements: each cell's elements in file order (the bytes
// of a C-ordered NumPy block of shape (n, *cell shape reversed)), Bool
// one byte per element (0 or 1), Complex as std::complex<float>,
// DComplex as std::complex<double>. Strings and records are never runs.
struct RowRun {
    std::uint64_t start = 0;
    std::uint64_t n = 0;
    DataType type = DataType::Int;    // the element type
    std::uint64_t cell_elements = 1;  // elements per cell; 1 for a scalar
    const void* data = nullptr;       // n * cell_elements elements
};

// One column's run for patch_ssm_runs. `index` is the column's place among
// the data manager's columns.
struct SsmRun {
    const ColumnDesc* column = nullptr;
    std::size_t index = 0;
    RowRun run;
};

// As patch_ssm with the cells of runs of the data manager's columns (no two
// sharing a cell): the files are opened once, every run is checked before
// anything is written, and the pieces of all runs go out together.
Outcome patch_ssm_runs(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                       const DataManagerBlob& blob, std::span<const SsmRun> runs);

// patch_ssm_runs of one run.
Outcome patch_ssm_run(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                      const DataManagerBlob& blob, const ColumnDesc& column, std::size_t index, const RowRun& run);

// As patch_tsm, taken from a run.
Outcome patch_tsm_run(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                      const ColumnDesc& column, const RowRun& run, std::uint64_t nrow,
                      std::vector<std::uint8_t>* staging = nullptr, std::span<const std::uint8_t> header = {});

// A run of scalars of an IncrementalStMan column as one run of encoded
// cells (grow::ism_update_changes), the bytes of every cell back to back. A
// run that is not one of the column's scalars throws WriteTableError
// (Storage): there is no way to say "cannot" here, and nothing written
// would drop the run.
grow::CellRun ism_cell_run(bool big_endian, const ColumnDesc& column, const RowRun& run);
// The same split into one change (row, encoded bytes) per cell, as
// grow::ism_update takes single cells.
grow::CellChanges ism_changes_of_run(bool big_endian, const ColumnDesc& column, const RowRun& run);

// Whether an array value's elements are of the column's element type (Char
// and UChar share one element list). The encoders write elements as held, so
// a value of another type would be stored as the wrong bits.
bool same_element_type(DataType column, const ArrayData& data) noexcept;

}  // namespace vornakel::patch
