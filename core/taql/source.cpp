#include "core/taql/source.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/bits.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/ssm_fill.hpp"

namespace vornakel::taql {

namespace {

// The stored width of a scalar numeric type and the kind it is read as.
struct NumericType {
    std::uint32_t size;
    NumericColumn::Kind kind;
};

std::optional<NumericType> numeric_type(DataType t) noexcept {
    using K = NumericColumn::Kind;
    switch (t) {
        case DataType::Bool: return NumericType{1, K::Bool};
        case DataType::UChar: return NumericType{1, K::Int};
        case DataType::Short:
        case DataType::UShort: return NumericType{2, K::Int};
        case DataType::Int:
        case DataType::UInt: return NumericType{4, K::Int};
        case DataType::Int64: return NumericType{8, K::Int};
        case DataType::Float: return NumericType{4, K::Float};
        case DataType::Double: return NumericType{8, K::Float};
        default: return std::nullopt;
    }
}

template <class T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Widens n stored elements of type t (already in the machine's byte order)
// at `src` into `dst`'s n 8-byte slots, from the front: element i goes to
// slot i. `src` may be the end of the slots themselves, as the bytes
// element i overwrites then belong to elements already read.
template <class T, class To>
void widen(const std::uint8_t* src, To* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<To>(load<T>(src + i * sizeof(T)));
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four 4-byte elements a step (Int, UInt, Float: what key columns mostly
// are). Each step loads its elements before it stores over bytes of them:
// the stores of elements i .. i + 3 end at byte 8i + 32, the elements still
// unread start at 4n + 4i + 16, which is not before it while i + 4 <= n.
enum class Four : std::uint8_t { Int, UInt, Float };

template <Four kind>
__attribute__((target("avx2"))) void widen_four_avx2(const std::uint8_t* src, std::uint8_t* slots, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        __m256i wide;
        if constexpr (kind == Four::Int) wide = _mm256_cvtepi32_epi64(x);
        else if constexpr (kind == Four::UInt) wide = _mm256_cvtepu32_epi64(x);
        else wide = _mm256_castpd_si256(_mm256_cvtps_pd(_mm_castsi128_ps(x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + i * 8), wide);
    }
    for (; i < n; ++i) {
        if constexpr (kind == Four::Int) reinterpret_cast<std::int64_t*>(slots)[i] = load<std::int32_t>(src + i * 4);
        else if constexpr (kind == Four::UInt) reinterpret_cast<std::int64_t*>(slots)[i] = load<std::uint32_t>(src + i * 4);
        else reinterpret_cast<double*>(slots)[i] = load<float>(src + i * 4);
    }
}

#endif

}  // namespace

namespace {

// widen_stored from `src`, which is either the end of the slots or memory
// apart from them.
void widen_numbers(DataType t, std::size_t n, const std::uint8_t* src, std::uint8_t* slots) {
    auto* ints = reinterpret_cast<std::int64_t*>(slots);
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        switch (t) {
            case DataType::Int: widen_four_avx2<Four::Int>(src, slots, n); return;
            case DataType::UInt: widen_four_avx2<Four::UInt>(src, slots, n); return;
            case DataType::Float: widen_four_avx2<Four::Float>(src, slots, n); return;
            default: break;
        }
    }
#endif
    switch (t) {
        case DataType::Bool:
        case DataType::UChar: widen<std::uint8_t>(src, ints, n); break;
        case DataType::Short: widen<std::int16_t>(src, ints, n); break;
        case DataType::UShort: widen<std::uint16_t>(src, ints, n); break;
        case DataType::Int: widen<std::int32_t>(src, ints, n); break;
        case DataType::UInt: widen<std::uint32_t>(src, ints, n); break;
        case DataType::Float: widen<float>(src, reinterpret_cast<double*>(slots), n); break;
        default:  // Int64 and Double are read as they are
            if (src != slots) std::memcpy(slots, src, n * 8);
            break;
    }
}

}  // namespace

void widen_stored(DataType t, std::size_t n, std::uint8_t* slots) {
    const auto type = numeric_type(t);
    widen_numbers(t, n, slots + n * (8 - (type ? type->size : 8)), slots);
}

namespace {

// The thread's kept number buffers, each with its elements as last written.
struct KeptNumbers {
    std::vector<std::vector<std::int64_t>> ints;
    std::vector<std::vector<double>> floats;
    std::size_t bytes = 0;
};
constexpr std::size_t kept_numbers_limit = std::size_t{32} << 20;
// Smaller buffers come from the heap's own free memory at little cost; a
// few columns' worth are kept, so that a look-up among them stays short.
constexpr std::size_t kept_numbers_least = std::size_t{64} << 10;
constexpr std::size_t kept_numbers_most = 8;

KeptNumbers& kept_numbers() noexcept {
    thread_local KeptNumbers k;
    return k;
}

template <class T>
std::vector<std::vector<T>>& kept_of(KeptNumbers& k) noexcept {
    if constexpr (std::is_same_v<T, double>) return k.floats;
    else return k.ints;
}

template <class T>
void keep(std::vector<T>&& v) noexcept {
    KeptNumbers& k = kept_numbers();
    const std::size_t bytes = v.capacity() * sizeof(T);
    auto& list = kept_of<T>(k);
    if (bytes < kept_numbers_least || k.bytes + bytes > kept_numbers_limit || list.size() >= kept_numbers_most) return;
    try {
        list.push_back(std::move(v));
    } catch (...) {
        return;  // not kept: the buffer is simply freed
    }
    k.bytes += bytes;
}

// A buffer of n numbers to be written whole: a kept one with the room (the
// least such), its elements not cleared, or else a fresh one.
template <class T>
std::vector<T> numbers_room(std::size_t n) {
    KeptNumbers& k = kept_numbers();
    auto& list = kept_of<T>(k);
    std::size_t best = list.size();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].capacity() >= n && (best == list.size() || list[i].capacity() < list[best].capacity())) best = i;
    if (best == list.size()) return large_vector<T>(n);
    std::vector<T> v = std::move(list[best]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
    k.bytes -= v.capacity() * sizeof(T);
    v.resize(n);
    return v;
}

class CoreTableSource final : public TableSource {
public:
    explicit CoreTableSource(std::shared_ptr<const Table> t) : t_(std::move(t)) {}

    const std::filesystem::path& dir() const override { return t_->dir(); }
    const TableDesc& desc() const override { return t_->desc(); }
    std::uint64_t nrows() const override { return t_->nrows(); }
    std::vector<RecordValue> getcol(std::size_t column, std::uint64_t start, std::uint64_t count) const override {
        return t_->getcol(column, start, count);
    }
    RecordValue getcell(std::size_t column, std::uint64_t row) const override { return t_->getcell(column, row); }
    std::vector<RecordValue> gather_cells(std::size_t column, std::span<const std::uint64_t> rows) const override {
        if (auto cells = numeric_cells(column, rows)) return std::move(*cells);
        return t_->gather_cells(column, rows);
    }

    // The cells of a scalar numeric column copied straight from storage, as
    // the stored type; none when the column is not one, or a row is past the
    // end (the cell reads then give the message).
    std::optional<std::vector<RecordValue>> numeric_cells(std::size_t column,
                                                          std::span<const std::uint64_t> rows) const {
        if (column >= t_->desc().columns.size()) return std::nullopt;
        const ColumnDesc& cd = t_->desc().columns[column];
        const auto type = numeric_type(cd.data_type);
        if (!cd.kind.is_scalar() || !type || !t_->raw_column_supported(column)) return std::nullopt;
        for (std::uint64_t r : rows)
            if (r >= t_->nrows()) return std::nullopt;
        std::vector<std::uint8_t> bytes(rows.size() * type->size);
        if (!rows.empty()) {
            const bool swap = type->size > 1 && t_->data_table().big_endian() != (std::endian::native == std::endian::big);
            const auto mode = cd.data_type == DataType::Bool ? RawFill::Mode::BoolFromByte : RawFill::Mode::Bytes;
            RawFill fill(bytes, type->size, swap ? type->size : 0, mode, cd.name);
            t_->gather_raw_rows(column, rows, fill);
        }
        std::vector<RecordValue> out;
        out.reserve(rows.size());
        auto emit = [&](auto tag) {
            using T = decltype(tag);
            for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(load<T>(bytes.data() + i * sizeof(T)));
        };
        switch (cd.data_type) {
            case DataType::Bool:
                for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(bytes[i] != 0);
                break;
            case DataType::UChar: emit(std::uint8_t{}); break;
            case DataType::Short: emit(std::int16_t{}); break;
            case DataType::UShort: emit(std::uint16_t{}); break;
            case DataType::Int: emit(std::int32_t{}); break;
            case DataType::UInt: emit(std::uint32_t{}); break;
            case DataType::Int64: emit(std::int64_t{}); break;
            case DataType::Float: emit(float{}); break;
            case DataType::Double: emit(double{}); break;
            default: return std::nullopt;
        }
        return out;
    }

    std::optional<NumericColumn> numeric_column(std::size_t column) const override {
        auto out = numeric_room(column);
        if (!out) return std::nullopt;
        const std::uint64_t n = t_->nrows();
        // The column fill reads long runs of bucket bytes from the file,
        // not through the mapping (whose pages it would hand back, to be
        // faulted in again by the next statement).
        fill_numbers(column, 0, n, *out);
        return out;
    }

    std::vector<std::optional<NumericColumn>> numeric_columns(std::span<const std::size_t> columns) const override {
        std::vector<std::optional<NumericColumn>> out;
        out.reserve(columns.size());
        std::vector<std::size_t> read;  // positions in `columns` of those read here
        for (std::size_t i = 0; i < columns.size(); ++i) {
            out.push_back(numeric_room(columns[i]));
            if (out.back()) read.push_back(i);
        }
        const std::uint64_t n = t_->nrows();
        // A stretch of rows of each column in turn: the columns of one
        // StandardStMan lie side by side in the same buckets, which the
        // shared window then reads from the file once for all of them
        // instead of once a column. A stretch's buckets stay well inside
        // the window, so that the next column's part of them is still held.
        //
        // Columns read together are sort keys: how each one's numbers lie
        // is found out stretch by stretch while they are in cache, so that
        // the sort need not pass over the whole column again for it.
        StagingShare share;
        if (visit_numbers(columns, read, out, n)) return out;
        for (const std::size_t i : read) out[i]->order.emplace();
        for (std::uint64_t first = 0; first < n; first += numbers_stretch) {
            const std::uint64_t count = std::min(numbers_stretch, n - first);
            for (const std::size_t i : read) {
                NumericColumn& c = *out[i];
                fill_numbers(columns[i], first, count, c);
                const auto at = static_cast<std::size_t>(first), k = static_cast<std::size_t>(count);
                if (c.kind == NumericColumn::Kind::Float) c.order->add(std::span<const double>(c.floats.data() + at, k));
                else c.order->add(std::span<const std::int64_t>(c.ints.data() + at, k));
            }
        }
        return out;
    }

    bool fill_raw(std::size_t column, std::uint64_t start, std::uint64_t count,
                  std::span<std::uint8_t> out) const override {
        if (column >= t_->desc().columns.size()) return false;
        const ColumnDesc& cd = t_->desc().columns[column];
        if (!raw_fill_serves(cd) || !t_->raw_column_supported(column) || start + count > t_->nrows()) return false;
        const auto e = raw_element(cd.data_type);
        const std::uint64_t elements = raw_cell_elements(cd);
        if (!e || elements == 0 || elements == UINT64_MAX) return false;
        const std::uint64_t cell = cd.data_type == DataType::Bool ? elements : elements * e->size;
        if (out.size() != cell * count) return false;
        return !fill_raw_bytes(*t_, column, start, count, out, false).has_value();
    }

    bool visit_stored(std::span<const std::size_t> columns, std::uint64_t start, std::uint64_t count,
                      SsmRowsVisitor& visit) const override {
        for (const std::size_t c : columns)
            if (c >= t_->desc().columns.size()) return false;
        if (start + count > t_->nrows()) return false;
        return visit_ssm_scalars(*t_, columns, start, count, visit);
    }

    bool fill_bits(std::size_t column, std::uint64_t start, std::uint64_t count,
                   std::span<std::uint8_t> out) const override {
        if (column >= t_->desc().columns.size() || start + count > t_->nrows()) return false;
        return fill_raw_bits(*t_, column, start, count, out);
    }

    std::shared_ptr<const Table> reference(std::vector<std::uint64_t> rows) const override {
        return reference_view(t_, std::move(rows));
    }

    const std::shared_ptr<const Table>& table() const noexcept { return t_; }

private:
    // Rows a stretch of numeric_columns reads of each column in turn.
    static constexpr std::uint64_t numbers_stretch = 4096;
    // Rows a stretch of visit_numbers takes all columns of: how their
    // numbers lie is found out while the stretch is still in cache.
    static constexpr std::uint64_t visit_stretch = 16384;

    // numeric_columns of columns that lie side by side in the buckets of
    // one StandardStMan, in the machine's byte order: each bucket's cells
    // of all of them are widened from the window of the file into their
    // slots, not copied there a column and a bucket at a time first. False
    // when the columns are not such columns (some rows may be read then).
    bool visit_numbers(std::span<const std::size_t> columns, std::span<const std::size_t> read,
                       std::vector<std::optional<NumericColumn>>& out, std::uint64_t n) const {
        struct Widen final : SsmRowsVisitor {
            std::vector<DataType> types;
            std::vector<std::uint8_t*> slots;
            std::uint64_t first = 0;
            bool rows(std::uint64_t i, std::uint64_t k, const std::uint8_t* const* cells) override {
                const auto at = static_cast<std::size_t>(first + i) * 8;
                for (std::size_t j = 0; j < types.size(); ++j)
                    widen_numbers(types[j], static_cast<std::size_t>(k), cells[j], slots[j] + at);
                return true;
            }
        } widen;
        std::vector<std::size_t> stored;
        for (const std::size_t i : read) {
            NumericColumn& c = *out[i];
            if (c.kind == NumericColumn::Kind::Bool) return false;  // bits in the buckets
            stored.push_back(columns[i]);
            widen.types.push_back(t_->desc().columns[columns[i]].data_type);
            widen.slots.push_back(c.kind == NumericColumn::Kind::Float ? reinterpret_cast<std::uint8_t*>(c.floats.data())
                                                                       : reinterpret_cast<std::uint8_t*>(c.ints.data()));
            c.order.emplace();
        }
        if (stored.size() < 2) return false;
        for (std::uint64_t first = 0; first < n; first += visit_stretch) {
            const std::uint64_t count = std::min(visit_stretch, n - first);
            widen.first = first;
            if (!visit_ssm_scalars(*t_, stored, first, count, widen)) return false;
            const auto at = static_cast<std::size_t>(first), k = static_cast<std::size_t>(count);
            for (const std::size_t i : read) {
                NumericColumn& c = *out[i];
                if (c.kind == NumericColumn::Kind::Float) c.order->add(std::span<const double>(c.floats.data() + at, k));
                else c.order->add(std::span<const std::int64_t>(c.ints.data() + at, k));
            }
        }
        return true;
    }

    // A column of the table's row count for a scalar numeric column, its
    // numbers not yet read; none for any other column.
    std::optional<NumericColumn> numeric_room(std::size_t column) const {
        if (column >= t_->desc().columns.size()) return std::nullopt;
        const ColumnDesc& cd = t_->desc().columns[column];
        if (!cd.kind.is_scalar()) return std::nullopt;
        const auto type = numeric_type(cd.data_type);
        if (!type || !t_->raw_column_supported(column)) return std::nullopt;
        const auto n = static_cast<std::size_t>(t_->nrows());
        NumericColumn out;
        out.kind = type->kind;
        // Every element is written by the read.
        if (type->kind == NumericColumn::Kind::Float) out.floats = numbers_room<double>(n);
        else out.ints = numbers_room<std::int64_t>(n);
        return out;
    }

    // Reads rows first .. first + count - 1 of a column numeric_room made
    // room for. The stored bytes go to the end of the rows' 8-byte slots and
    // are widened in place: no second buffer, each page touched once.
    void fill_numbers(std::size_t column, std::uint64_t first, std::uint64_t count, NumericColumn& out) const {
        if (count == 0) return;
        const DataType type = t_->desc().columns[column].data_type;
        const std::uint32_t size = numeric_type(type)->size;
        auto* slots = out.kind == NumericColumn::Kind::Float ? reinterpret_cast<std::uint8_t*>(out.floats.data() + first)
                                                             : reinterpret_cast<std::uint8_t*>(out.ints.data() + first);
        const auto stored = static_cast<std::size_t>(count) * size;
        const std::span<std::uint8_t> bytes(slots + static_cast<std::size_t>(count) * 8 - stored, stored);
        (void)fill_raw_bytes(*t_, column, first, count, bytes, false);
        widen_stored(type, static_cast<std::size_t>(count), slots);
    }

    std::shared_ptr<const Table> t_;
};

}  // namespace

void keep_numbers(std::vector<std::int64_t>&& v) noexcept { keep(std::move(v)); }
void keep_numbers(std::vector<double>&& v) noexcept { keep(std::move(v)); }

std::string TableSource::name() const {
    const std::string& s = dir().native();
    return is_valid_utf8(s) ? s : std::string();
}

std::vector<std::string> TableSource::colnames() const {
    std::vector<std::string> out;
    out.reserve(desc().columns.size());
    for (const auto& c : desc().columns) out.push_back(c.name);
    return out;
}

std::optional<std::size_t> TableSource::column_index(std::string_view name) const {
    const auto& cols = desc().columns;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == name) return i;
    return std::nullopt;
}

SourcePtr table_source(std::shared_ptr<const Table> table) {
    return std::make_shared<CoreTableSource>(std::move(table));
}

std::shared_ptr<const Table> core_table_of(const TableSource& source) {
    const auto* s = dynamic_cast<const CoreTableSource*>(&source);
    return s ? s->table() : nullptr;
}

std::shared_ptr<const Table> reference_view(const std::shared_ptr<const Table>& table,
                                            std::vector<std::uint64_t> rows) {
    const auto& view = table->view();
    if (!view || !view->columns.empty()) return Table::reference(table, std::move(rows));
    for (auto& r : rows) r = r < view->rows.size() ? view->rows[r] : UINT64_MAX;
    return Table::reference(view->source, std::move(rows));
}

}  // namespace vornakel::taql
