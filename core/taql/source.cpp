#include "core/taql/source.hpp"

#include <bit>
#include <cstring>

#include "core/base/text.hpp"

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

// Widens n stored elements (already in the machine's byte order) of type t.
void widen(DataType t, const std::uint8_t* bytes, std::size_t n, NumericColumn& out) {
    auto ints = [&](auto tag) {
        using T = decltype(tag);
        out.ints.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.ints[i] = static_cast<std::int64_t>(load<T>(bytes + i * sizeof(T)));
    };
    switch (t) {
        case DataType::Bool:
        case DataType::UChar: ints(std::uint8_t{}); break;
        case DataType::Short: ints(std::int16_t{}); break;
        case DataType::UShort: ints(std::uint16_t{}); break;
        case DataType::Int: ints(std::int32_t{}); break;
        case DataType::UInt: ints(std::uint32_t{}); break;
        case DataType::Int64: ints(std::int64_t{}); break;
        case DataType::Float:
            out.floats.resize(n);
            for (std::size_t i = 0; i < n; ++i) out.floats[i] = static_cast<double>(load<float>(bytes + i * 4));
            break;
        case DataType::Double:
            out.floats.resize(n);
            if (n) std::memcpy(out.floats.data(), bytes, n * 8);
            break;
        default: break;
    }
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
        return t_->gather_cells(column, rows);
    }

    std::optional<NumericColumn> numeric_column(std::size_t column) const override {
        if (column >= t_->desc().columns.size()) return std::nullopt;
        const ColumnDesc& cd = t_->desc().columns[column];
        if (!cd.kind.is_scalar()) return std::nullopt;
        const auto type = numeric_type(cd.data_type);
        if (!type || !t_->raw_column_supported(column)) return std::nullopt;
        const std::uint64_t n = t_->nrows();
        NumericColumn out;
        out.kind = type->kind;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * type->size);
        if (n > 0) {
            const bool swap = type->size > 1 && t_->data_table().big_endian() != (std::endian::native == std::endian::big);
            const auto mode = cd.data_type == DataType::Bool ? RawFill::Mode::BoolFromByte : RawFill::Mode::Bytes;
            RawFill fill(bytes, type->size, swap ? type->size : 0, mode, cd.name);
            t_->gather_raw(column, 0, n, fill);
        }
        widen(cd.data_type, bytes.data(), static_cast<std::size_t>(n), out);
        return out;
    }

    std::shared_ptr<const Table> reference(std::vector<std::uint64_t> rows) const override {
        return reference_view(t_, std::move(rows));
    }

    const std::shared_ptr<const Table>& table() const noexcept { return t_; }

private:
    std::shared_ptr<const Table> t_;
};

}  // namespace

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
