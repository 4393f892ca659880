#pragma once
// Table and column descriptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

struct ColumnKind {
    struct Scalar {
        RecordValue default_value;
        friend bool operator==(const Scalar&, const Scalar&) = default;
    };
    struct Array {
        friend bool operator==(const Array&, const Array&) = default;
    };
    struct ScalarRecord {
        friend bool operator==(const ScalarRecord&, const ScalarRecord&) = default;
    };
    std::variant<Scalar, Array, ScalarRecord> v;

    bool is_scalar() const noexcept { return v.index() == 0; }
    bool is_array() const noexcept { return v.index() == 1; }
    bool is_record() const noexcept { return v.index() == 2; }
    friend bool operator==(const ColumnKind&, const ColumnKind&) = default;
};

struct ColumnDesc {
    std::string name;
    std::string comment;
    std::string data_manager_type;
    std::string data_manager_group;
    DataType data_type = DataType::Int;  // element type for array columns
    std::int32_t option = 0;
    std::int32_t ndim = -1;
    std::optional<std::vector<std::int64_t>> shape;  // casacore order, fastest axis first
    std::int32_t maxlen = 0;
    TableRecord keywords;
    ColumnKind kind;
    std::optional<std::vector<std::int64_t>> default_tile_shape;
    friend bool operator==(const ColumnDesc&, const ColumnDesc&) = default;
};

struct TableDesc {
    std::string name;
    std::string version;
    std::string comment;
    TableRecord keywords;
    TableRecord private_keywords;
    std::vector<ColumnDesc> columns;

    const ColumnDesc* column(std::string_view n) const {
        for (const auto& c : columns)
            if (c.name == n) return &c;
        return nullptr;
    }

    // A description from a python-casacore table description record in JSON
    // text (the built-in descriptions travel this way).
    static TableDesc from_desc_json(std::string_view json);
    // The same from the record itself, so that keyword values keep their
    // types (2.0 stays a Double, NaN and complex values survive).
    static TableDesc from_desc_record(const TableRecord& record);
    friend bool operator==(const TableDesc&, const TableDesc&) = default;
};

// A description that shares the one it was taken from (a table's, read
// from table.dat) until it is first changed: an edit buffer is made at
// every open, and most never change their description, so the copy it
// would take, and its destruction at close, would be most of the cost of an
// open of a table with many columns and keywords.
//
// Read through -> or *; change through mut(), which copies the shared one
// first. A reference read before mut() may therefore still show the
// description as it was: take it again after a change.
class SharedTableDesc {
public:
    SharedTableDesc() : p_(std::make_shared<TableDesc>()) {}
    SharedTableDesc(TableDesc d) : p_(std::make_shared<TableDesc>(std::move(d))) {}  // NOLINT: implicit by design
    // Shared with `d`'s other owners; they never change it.
    explicit SharedTableDesc(std::shared_ptr<const TableDesc> d) : p_(std::move(d)), owned_(false) {
        if (!p_) p_ = std::make_shared<TableDesc>();
    }
    SharedTableDesc& operator=(TableDesc d) {
        p_ = std::make_shared<TableDesc>(std::move(d));
        owned_ = true;
        return *this;
    }

    const TableDesc& operator*() const noexcept { return *p_; }
    const TableDesc* operator->() const noexcept { return p_.get(); }
    operator const TableDesc&() const noexcept { return *p_; }  // NOLINT: implicit by design
    // Whether both show the one description object. While a copy holds it,
    // mut() on either makes a new one first: the same object is the same
    // description.
    bool same_as(const SharedTableDesc& other) const noexcept { return p_ == other.p_; }

    // The description to change, this object's own from now on. Not
    // thread-safe against another thread reading through this object, as
    // changing a plain TableDesc would not be.
    TableDesc& mut() {
        if (!owned_ || p_.use_count() != 1) {
            p_ = std::make_shared<TableDesc>(*p_);
            owned_ = true;
        }
        // Made as a non-const TableDesc by this object, and reachable by
        // no other one.
        return const_cast<TableDesc&>(*p_);
    }

private:
    std::shared_ptr<const TableDesc> p_;
    bool owned_ = true;  // p_ was made here, as a non-const TableDesc (possibly shared by copies of this)
};

enum class TableDescErrorKind { AipsIo, Record, UnexpectedType, UnknownColumnClass, ColumnDict, BadShape };

class TableDescError : public KindError<TableDescErrorKind> {
public:
    using Kind = TableDescErrorKind;
    static TableDescError aips_io(const AipsIoError& inner);
    static TableDescError record(const RecordError& inner);
    static TableDescError unexpected_type(std::string_view found, std::string_view expected);
    static TableDescError unknown_column_class(std::string_view class_name);
    static TableDescError column_dict(std::string text);
    // "column {}: shape {} {}" (a negative extent, or too many elements).
    static TableDescError bad_shape(std::string_view column, std::span<const std::int64_t> shape,
                                    std::string_view reason);

    std::string found;       // UnexpectedType
    std::string expected;    // UnexpectedType
    std::string class_name;  // UnknownColumnClass

private:
    TableDescError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// The "TableDesc" object (nested, no magic word).
TableDesc parse_table_desc(Reader& r);
// One column description inside it.
ColumnDesc parse_column_desc(Reader& r);
// Write the "TableDesc" object in version 2.
void write_table_desc(Writer& w, const TableDesc& desc);
void write_column_desc(Writer& w, const ColumnDesc& column);

// "Int", "uChar", "double", ... as in column class names; "Other" for types
// without a name there.
std::string_view column_type_name(DataType t) noexcept;
// "ScalarColumnDesc<Int     ", "ArrayColumnDesc<double  ",
// "ScalarRecordColumnDesc".
std::string column_class_name(const ColumnDesc& column);
// The zero value of a scalar type: false, 0, 0+0i or the empty string.
RecordValue zero_value(DataType t);

// Option bit of a column whose cells all have the description's shape.
inline constexpr std::int32_t column_option_fixed_shape = 4;

// Why a cell shape cannot be a column's fixed shape: a negative extent or an
// element count beyond the signed 64-bit range; none when it can.
std::optional<std::string_view> shape_problem(std::span<const std::int64_t> shape) noexcept;
// The same for cells of `element` values, whose size in bytes (an element
// of no fixed size counted as one byte) must also fit in 63 bits: no reader
// could hold a larger cell.
std::optional<std::string_view> shape_problem(std::span<const std::int64_t> shape, DataType element) noexcept;
// Throws BadShape for the first array column whose fixed shape
// shape_problem (with its element type) refuses.
void check_fixed_shapes(const TableDesc& desc);

// One python-casacore column description record. A column with a shape is
// marked FixedShape; a shape that shape_problem refuses throws BadShape.
ColumnDesc column_from_desc_dict(std::string_view name, const RecordValue& value);

}  // namespace vornakel
