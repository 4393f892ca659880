// The raw column fill over the core's raw gather: the storage managers hand
// the stored bytes of runs of cells, RawFill copies them (byte-swapped for
// data of the other byte order) into the destination at each cell's
// request position.

#include "core/table/raw_fill.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/indirect_fill.hpp"
#include "core/table/ssm_fill.hpp"

namespace vornakel {

namespace {

// Reads of at least this many bytes go through pread where they can.
constexpr std::size_t direct_read_from = 256 * 1024;

// Notes the first cell (by request position) that holds no array, zeroes
// such cells unless the output was zero-filled already, and hands the others
// on: one test per run, so the copies of full runs cost nothing more.
class MissingCells : public RawStep {
public:
    MissingCells(RawStep& inner, std::span<std::uint8_t> out, std::uint64_t cell_bytes, bool fresh)
        : inner_(inner), out_(out), cell_bytes_(cell_bytes), fresh_(fresh) {}
    void cells(const RawCells& run) override {
        if (run.data) return inner_.cells(run);
        for (std::uint64_t j = 0; j < run.count; ++j) {
            const std::uint64_t p = run.position(j);
            if (!first_ || p < *first_) first_ = p;
            if (!fresh_ && p < out_.size() / cell_bytes_) std::memset(out_.data() + p * cell_bytes_, 0, cell_bytes_);
        }
    }
    std::optional<std::uint64_t> first() const noexcept { return first_; }

private:
    RawStep& inner_;
    std::span<std::uint8_t> out_;
    std::uint64_t cell_bytes_;
    bool fresh_;
    std::optional<std::uint64_t> first_;
};

// Maps the pages of a long run of stored bytes in one call before they are
// copied (cheaper than a page fault every few pages during the copy), and
// notes the span of mapped bytes read so that their pages can be handed back.
class MappedRuns : public RawStep {
public:
    explicit MappedRuns(RawStep& inner) : inner_(inner) {}
    void cells(const RawCells& run) override {
        const std::uint64_t bytes = run.extent();
        if (run.data && bytes > 0) {
            const auto begin = reinterpret_cast<std::uintptr_t>(run.data);
            const auto end = begin + bytes;
            if (bytes >= prefault_from) {
                static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
                // Advice only: without it the pages are simply faulted in.
                (void)::madvise(reinterpret_cast<void*>(begin & ~(page - 1)), end - (begin & ~(page - 1)),
                                MADV_POPULATE_READ);
            }
            lo_ = std::min(lo_, begin);
            hi_ = std::max(hi_, end);
        }
        inner_.cells(run);
    }
    // The span of mapped bytes the runs came from (empty when none).
    const std::uint8_t* lo() const noexcept { return reinterpret_cast<const std::uint8_t*>(lo_); }
    const std::uint8_t* hi() const noexcept { return reinterpret_cast<const std::uint8_t*>(hi_ > lo_ ? hi_ : lo_); }

private:
    static constexpr std::uint64_t prefault_from = 64 * 1024;
    RawStep& inner_;
    std::uintptr_t lo_ = UINTPTR_MAX;
    std::uintptr_t hi_ = 0;
};

// Tiled Bool cells copied as bits into a packed output, a cell's bits
// after the previous cell's. A run it cannot place leaves it failed.
class BitsInto : public RawStep {
public:
    BitsInto(std::span<std::uint8_t> out, std::uint64_t cell_bits) : out_(out), cell_bits_(cell_bits) {}
    void cells(const RawCells& run) override {
        if (failed_ || run.count == 0) return;
        if (!run.data || run.bits_per_cell < cell_bits_) {
            failed_ = true;
            return;
        }
        const std::uint64_t have = run.cell_bytes * 8;
        auto fits = [&](std::uint64_t p, std::uint64_t cells) { return (p + cells) * cell_bits_ <= out_.size() * 8; };
        if (!run.order && run.stride && run.bits_per_cell == cell_bits_) {
            const std::uint64_t bits = run.count * cell_bits_;
            if (!fits(run.k, run.count) || run.bit_offset + bits > have) {
                failed_ = true;
                return;
            }
            copy_bits(run.data, run.bit_offset, out_.data(), run.k * cell_bits_, bits);
            return;
        }
        for (std::uint64_t j = 0; j < run.count; ++j) {
            const std::uint64_t p = run.position(j);
            const std::uint64_t bit = run.bit_offset + (run.stride ? j * run.bits_per_cell : 0);
            if (!fits(p, 1) || bit + cell_bits_ > have) {
                failed_ = true;
                return;
            }
            copy_bits(run.data, bit, out_.data(), p * cell_bits_, cell_bits_);
        }
    }
    bool failed() const noexcept { return failed_; }

private:
    std::span<std::uint8_t> out_;
    std::uint64_t cell_bits_;
    bool failed_ = false;
};

bool has_fixed_shape(const ColumnDesc& c) { return !c.kind.is_array() || (c.shape && !c.shape->empty()); }

}  // namespace

std::uint64_t raw_cell_elements(const ColumnDesc& column) {
    if (!column.kind.is_array()) return 1;
    std::uint64_t n = 1;
    for (std::int64_t e : column.shape.value_or(std::vector<std::int64_t>{})) {
        if (e <= 0) return 0;
        auto m = checked_mul<std::uint64_t>(n, static_cast<std::uint64_t>(e));
        if (!m) return UINT64_MAX;
        n = *m;
    }
    return n;
}

std::optional<std::uint64_t> fill_raw_bytes(const Table& table, std::size_t column, std::uint64_t start,
                                            std::uint64_t count, std::span<std::uint8_t> out, bool fresh) {
    const ColumnDesc& cd = table.desc().columns.at(column);
    const auto e = raw_element(cd.data_type);
    const std::uint64_t elements = raw_cell_elements(cd);
    if (!e) throw TableReadError::raw_unsupported(cd.name, "no fixed-size element type");
    if (count == 0 || elements == 0) return std::nullopt;
    RawFill::Mode mode = RawFill::Mode::Bytes;
    std::uint64_t cell_bytes = elements * e->size;
    std::uint32_t swap = 0;
    if (cd.data_type == DataType::Bool) {
        mode = cd.kind.is_array() ? RawFill::Mode::BoolFromBits : RawFill::Mode::BoolFromByte;
        cell_bytes = elements;
    } else if (table.data_table().big_endian() != (std::endian::native == std::endian::big)) {
        swap = e->swap_width;
    }
    // IncrementalStMan values go straight into the output, a run of rows per
    // stored value. Neither they nor inline StandardStMan cells can be
    // missing.
    if (mode != RawFill::Mode::BoolFromBits &&
        table.fill_ism_range(column, start, count, out, swap, mode == RawFill::Mode::BoolFromByte))
        return std::nullopt;
    // StandardStMan cells of one size, in a read long enough to hand its
    // pages back afterwards: read from the file, not the mapping. A short
    // read copies from the mapping, whose pages then stay for the next one.
    if (mode == RawFill::Mode::Bytes && count >= drop_pages_from_rows &&
        fill_ssm_fixed(table, column, start, count, out, cell_bytes, swap))
        return std::nullopt;
    if (mode == RawFill::Mode::BoolFromByte && count >= drop_pages_from_rows &&
        fill_ssm_bools(table, column, start, count, out))
        return std::nullopt;
    // Records of the array file: located first, then read in long runs;
    // those of a selection's rows too.
    if (cd.kind.is_array()) {
        std::vector<std::uint32_t> shape;
        for (auto it = cd.shape->rbegin(); it != cd.shape->rend(); ++it) shape.push_back(static_cast<std::uint32_t>(*it));
        if (!table.view()) {
            if (indirect_fill_serves(table, column))
                if (const auto filled = fill_indirect(table, column, start, count, shape, out, fresh))
                    return filled->first_missing;
        } else if (const auto [data, c] = table.data_column(column); data && indirect_fill_serves(*data, c)) {
            std::vector<std::uint64_t> rows = Table::view_rows(*table.view(), cd.name, start, count);
            table.view()->source->data_rows(table.view()->source_column(column), rows, cd.name);
            if (const auto filled = fill_indirect_rows(*data, c, rows, shape, out, fresh)) return filled->first_missing;
        }
    }
    RawFill fill(out, cell_bytes, swap, mode, cd.name);
    MissingCells step(fill, out, cell_bytes, fresh);
    MappedRuns mapped(step);
    // Reading the process's map list costs more than a short read saves.
    if (mode == RawFill::Mode::Bytes && out.size() >= direct_read_from) {
        DirectRuns direct(table, mapped, out, cell_bytes, swap);
        table.gather_raw(column, start, count, direct);
    } else {
        table.gather_raw(column, start, count, mapped);
    }
    // The pages read are handed back once more at the end of a long read.
    if (count >= drop_pages_from_rows && mapped.hi() > mapped.lo()) table.drop_data_file_pages_in(mapped.lo(), mapped.hi());
    return step.first();
}

bool fill_raw_bits(const Table& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                   std::span<std::uint8_t> out) {
    if (column >= table.desc().columns.size()) return false;
    const ColumnDesc& cd = table.desc().columns[column];
    if (cd.data_type != DataType::Bool || !cd.kind.is_array() || !has_fixed_shape(cd) ||
        !table.raw_column_supported(column))
        return false;
    const std::uint64_t elements = raw_cell_elements(cd);
    if (elements == 0 || elements == UINT64_MAX || count == 0) return false;
    const auto bits = checked_mul(count, elements);
    if (!bits || (*bits + 7) / 8 > out.size()) return false;
    // Only tiled cells are kept as bits all the way; the array records of
    // the other managers are read as bytes.
    const auto [data, c] = table.data_column(column);
    if (!data || c == SIZE_MAX || !std::holds_alternative<ColumnSource::Tsm>(data->column_source(c).v)) return false;
    BitsInto step(out, elements);
    table.gather_raw(column, start, count, step);
    return !step.failed();
}

std::optional<std::uint64_t> fill_raw_strided(const std::shared_ptr<const Table>& table, std::size_t column,
                                              std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                                              std::span<std::uint8_t> out, bool fresh) {
    if (incr == 1 || count < 2) return fill_raw_bytes(*table, column, start, count, out, fresh);
    std::vector<std::uint64_t> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) rows.push_back(start + k * incr);
    return fill_raw_bytes(*Table::reference(table, std::move(rows)), column, 0, count, out, fresh);
}

std::optional<RawElement> raw_element(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return RawElement{1, 0};
        case DataType::UChar: return RawElement{1, 0};
        case DataType::Short: return RawElement{2, 2};
        case DataType::UShort: return RawElement{2, 2};
        case DataType::Int: return RawElement{4, 4};
        case DataType::UInt: return RawElement{4, 4};
        case DataType::Int64: return RawElement{8, 8};
        case DataType::Float: return RawElement{4, 4};
        case DataType::Double: return RawElement{8, 8};
        case DataType::Complex: return RawElement{8, 4};
        case DataType::DComplex: return RawElement{16, 8};
        default: return std::nullopt;
    }
}

bool raw_fill_serves(const ColumnDesc& column) noexcept {
    return has_fixed_shape(column) && !column.kind.is_record() && raw_element(column.data_type).has_value();
}

}  // namespace vornakel
