// The raw column fill over the core's raw gather: the storage managers hand
// the stored bytes of runs of cells, RawFill copies them (byte-swapped for
// big-endian data) into the destination at each cell's request position.

#include "python/tables/rawfill.hpp"

#include <bit>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/bytes.hpp"
#include "core/stman/tsm.hpp"
#include "python/binding/errors.hpp"
#include "python/convert/claims.hpp"
#include "python/tables/direct_read.hpp"
#include "python/tables/gil.hpp"

namespace vornakel::py::tables {

namespace {

// Reads of at least this many bytes go through pread where they can.
constexpr std::size_t direct_read_from = 256 * 1024;

// Reads that span this many rows hand the mapped pages back at their end.
constexpr std::uint64_t drop_pages_from = 512;

struct ElementType {
    int typenum;
    std::uint32_t size;        // bytes per element in the destination
    std::uint32_t swap_width;  // unit of byte reversal for big-endian data
};

std::optional<ElementType> element_type_of(DataType t) {
    switch (t) {
        case DataType::Bool: return ElementType{NPY_BOOL, 1, 0};
        case DataType::UChar: return ElementType{NPY_UBYTE, 1, 0};
        case DataType::Short: return ElementType{NPY_SHORT, 2, 2};
        case DataType::UShort: return ElementType{NPY_USHORT, 2, 2};
        case DataType::Int: return ElementType{NPY_INT, 4, 4};
        case DataType::UInt: return ElementType{NPY_UINT, 4, 4};
        case DataType::Int64: return ElementType{NPY_LONG, 8, 8};
        case DataType::Float: return ElementType{NPY_FLOAT, 4, 4};
        case DataType::Double: return ElementType{NPY_DOUBLE, 8, 8};
        case DataType::Complex: return ElementType{NPY_CFLOAT, 8, 4};
        case DataType::DComplex: return ElementType{NPY_CDOUBLE, 16, 8};
        default: return std::nullopt;
    }
}

// Zeroes the cells that hold no array (an output that was not zero-filled),
// and hands the others on.
class ZeroMissing : public RawStep {
public:
    ZeroMissing(RawStep& inner, std::span<std::uint8_t> out, std::uint64_t cell_bytes)
        : inner_(inner), out_(out), cell_bytes_(cell_bytes) {}
    void cells(const RawCells& run) override {
        if (run.data) return inner_.cells(run);
        for (std::uint64_t j = 0; j < run.count; ++j) {
            const std::uint64_t p = run.position(j);
            if (p < out_.size() / cell_bytes_) std::memset(out_.data() + p * cell_bytes_, 0, cell_bytes_);
        }
    }

private:
    RawStep& inner_;
    std::span<std::uint8_t> out_;
    std::uint64_t cell_bytes_;
};

// Maps the pages of a long run of stored bytes in one call before they are
// copied (cheaper than a page fault every few pages during the copy), and
// notes the span of mapped bytes read so that their pages can be handed back.
class MappedRuns : public RawStep {
public:
    explicit MappedRuns(RawStep& inner) : inner_(inner) {}
    void cells(const RawCells& run) override {
        const std::uint64_t bytes = run.stride ? run.count * run.stride : run.cell_bytes;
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

bool has_fixed_shape(const ColumnDesc& c) { return !c.kind.is_array() || (c.shape && !c.shape->empty()); }

}  // namespace

std::optional<int> raw_typenum(const ColumnDesc& column) {
    if (!has_fixed_shape(column) || column.kind.is_record()) return std::nullopt;
    auto e = element_type_of(column.data_type);
    if (!e) return std::nullopt;
    return e->typenum;
}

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

std::vector<npy_intp> raw_shape(const ColumnDesc& column, std::uint64_t count) {
    std::vector<npy_intp> shape{static_cast<npy_intp>(count)};
    if (column.kind.is_array() && column.shape)
        for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it)
            shape.push_back(*it < 0 ? 0 : static_cast<npy_intp>(*it));
    return shape;
}

void fill_raw_bytes(const CoreTable& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                    std::span<std::uint8_t> out, bool fresh) {
    const ColumnDesc& cd = table.desc().columns.at(column);
    const auto e = element_type_of(cd.data_type);
    const std::uint64_t elements = raw_cell_elements(cd);
    if (!e) throw TableReadError::raw_unsupported(cd.name, "no fixed-size element type");
    if (count == 0 || elements == 0) return;
    RawFill::Mode mode = RawFill::Mode::Bytes;
    std::uint64_t cell_bytes = elements * e->size;
    std::uint32_t swap = 0;
    if (cd.data_type == DataType::Bool) {
        mode = cd.kind.is_array() ? RawFill::Mode::BoolFromBits : RawFill::Mode::BoolFromByte;
        cell_bytes = elements;
    } else if (table.data_table().big_endian() != (std::endian::native == std::endian::big)) {
        swap = e->swap_width;
    }
    RawFill fill(out, cell_bytes, swap, mode, cd.name);
    ZeroMissing zeroing(fill, out, cell_bytes);
    RawStep& step = fresh ? static_cast<RawStep&>(zeroing) : fill;
    MappedRuns mapped(step);
    // Reading the process's map list costs more than a short read saves.
    if (mode == RawFill::Mode::Bytes && out.size() >= direct_read_from) {
        DirectRuns direct(table, mapped, out, cell_bytes, swap);
        table.gather_raw(column, start, count, direct);
    } else {
        table.gather_raw(column, start, count, mapped);
    }
    // The pages read are handed back once more at the end of a long read.
    if (count >= drop_pages_from && mapped.hi() > mapped.lo()) table.drop_data_file_pages_in(mapped.lo(), mapped.hi());
}

RawOutcome fill_numpy_raw(const CoreTable& table, std::size_t column, std::uint64_t start, std::uint64_t count,
                          PyObject* destination, bool fresh) {
    if (column >= table.desc().columns.size()) return RawOutcome::NotServed;
    const ColumnDesc& cd = table.desc().columns[column];
    const auto typenum = raw_typenum(cd);
    if (!typenum || !is_ndarray(destination)) return RawOutcome::NotServed;
    auto* a = reinterpret_cast<PyArrayObject*>(destination);
    if (!dtype_is(a, *typenum)) return RawOutcome::NotServed;
    if (!PyArray_ISWRITEABLE(a)) raise_value_error("getcolnp: buffer is read-only");
    ArrayClaim claim(a, ArrayClaim::Mode::Exclusive, "getcolnp");
    if (!(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a))) return RawOutcome::NotServed;
    const auto want = checked_mul(count, raw_cell_elements(cd));
    if (!want || *want != static_cast<std::uint64_t>(PyArray_SIZE(a))) return RawOutcome::NotServed;
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    without_gil([&] { fill_raw_bytes(table, column, start, count, out, fresh); });
    return RawOutcome::Filled;
}

}  // namespace vornakel::py::tables
