#pragma once
// The error of reading and writing table.dat. The header and column-set
// groups each carry a small kind of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/storage/aipsio.hpp"

namespace vornakel {

enum class TableDatErrorKind { Header, TableDesc, ColumnSet, Io, Storage, AipsIo };

// Cases of the Header group.
enum class TableDatHeaderKind { AipsIo, RootType, Version, Endian };
// Cases of the ColumnSet group.
enum class ColumnSetErrorKind { AipsIo, UnexpectedType, ClassVersion, BlobType };

class TableDatError : public KindError<TableDatErrorKind> {
public:
    using Kind = TableDatErrorKind;

    static TableDatError header_aips_io(const AipsIoError& inner);
    static TableDatError header_root_type(std::string_view found);
    static TableDatError header_version(std::uint32_t version);
    static TableDatError header_endian(std::uint32_t flag);
    // Wraps the description reader's error; shown unchanged.
    static TableDatError table_desc(const Error& inner);
    static TableDatError column_set_aips_io(const AipsIoError& inner);
    static TableDatError column_set_unexpected_type(std::string_view found, std::string_view expected);
    static TableDatError column_set_class_version(std::uint32_t version);
    static TableDatError column_set_blob_type(std::string_view found, std::string_view dm_type);
    static TableDatError io(const Error& inner);
    static TableDatError storage(std::string_view message);
    static TableDatError aips_io(const AipsIoError& inner);

    // This error, its kind and fields kept, as "cannot open table {dir}:
    // table.dat: {message}": the parser alone does not know which table.
    TableDatError in_table(std::string_view dir) const;

    // The case inside the Header or ColumnSet group (meaningful for those kinds).
    TableDatHeaderKind header_kind = TableDatHeaderKind::AipsIo;
    ColumnSetErrorKind column_set_kind = ColumnSetErrorKind::AipsIo;
    // Fields of the case (only those of its kind are meaningful).
    AipsIoErrorKind aips_io_kind = AipsIoErrorKind::Truncated;
    std::uint32_t value = 0;  // version, flag or class version
    std::string found;
    std::string expected;  // expected type name, or the data-manager type of BlobType

private:
    TableDatError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

}  // namespace vornakel
