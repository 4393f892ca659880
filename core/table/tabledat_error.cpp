/*
 * Builds the TableDatError for each way in which reading table.dat can fail. Each factory sets the
 * group and the message and then only the fields that belong to its case, so the other fields keep
 * their defaults and must not be read. Factories that wrap another error take over its message
 * unchanged or behind a short prefix. The table's directory is added afterwards by in_table, once
 * a caller knows it.
 */
#include "core/table/tabledat_error.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

TableDatError TableDatError::header_aips_io(const AipsIoError& inner) {
    TableDatError e(Kind::Header, inner.message());
    e.header_kind = TableDatHeaderKind::AipsIo;
    // The inner kind is kept as a value, so that a caller can tell a truncated file from other
    // failures without reading the message.
    e.aips_io_kind = inner.kind();
    return e;
}

TableDatError TableDatError::header_root_type(std::string_view found) {
    // The name was read from the file, so it is quoted in the message; the field below keeps it as
    // read.
    TableDatError e(Kind::Header, fmt::format("table.dat root object has type {}, expected \"Table\"", debug_quote(found)));
    e.header_kind = TableDatHeaderKind::RootType;
    e.found = std::string(found);
    return e;
}

TableDatError TableDatError::header_version(std::uint32_t version) {
    TableDatError e(Kind::Header, fmt::format("unsupported table.dat version {} (casacore supports up to 3)", version));
    e.header_kind = TableDatHeaderKind::Version;
    e.value = version;
    return e;
}

TableDatError TableDatError::header_endian(std::uint32_t flag) {
    TableDatError e(Kind::Header, fmt::format("invalid endianness flag {} in table.dat (expected 0 or 1)", flag));
    e.header_kind = TableDatHeaderKind::Endian;
    e.value = flag;
    return e;
}

// Only the text of the inner error is kept; its own kind is not carried over.
TableDatError TableDatError::table_desc(const Error& inner) { return TableDatError(Kind::TableDesc, inner.message()); }

TableDatError TableDatError::column_set_aips_io(const AipsIoError& inner) {
    TableDatError e(Kind::ColumnSet, inner.message());
    e.column_set_kind = ColumnSetErrorKind::AipsIo;
    e.aips_io_kind = inner.kind();
    return e;
}

TableDatError TableDatError::column_set_unexpected_type(std::string_view found, std::string_view expected) {
    TableDatError e(Kind::ColumnSet,
                    fmt::format("unexpected object type {}, expected {}", debug_quote(found), debug_quote(expected)));
    e.column_set_kind = ColumnSetErrorKind::UnexpectedType;
    e.found = std::string(found);
    // The expected name is stored apart from the message, so a caller can compare both names
    // directly.
    e.expected = std::string(expected);
    return e;
}

TableDatError TableDatError::column_set_class_version(std::uint32_t version) {
    TableDatError e(Kind::ColumnSet, fmt::format("unsupported PlainColumn class version {}", version));
    e.column_set_kind = ColumnSetErrorKind::ClassVersion;
    e.value = version;
    return e;
}

TableDatError TableDatError::column_set_blob_type(std::string_view found, std::string_view dm_type) {
    TableDatError e(Kind::ColumnSet, fmt::format("data-manager blob has type {}, expected \"SSM\" for {}",
                                                 debug_quote(found), debug_quote(dm_type)));
    e.column_set_kind = ColumnSetErrorKind::BlobType;
    e.found = std::string(found);
    // This is the data manager's type, not the "SSM" which the message says was expected.
    e.expected = std::string(dm_type);
    return e;
}

TableDatError TableDatError::in_table(std::string_view dir) const {
    // The message can only be set on construction, so a new error is made and every field copied
    // by hand. A field added to the class has to be added here as well, or it is lost once the
    // table is named.
    TableDatError e(kind(), fmt::format("cannot open table {}: table.dat: {}", dir, message()));
    e.header_kind = header_kind;
    e.column_set_kind = column_set_kind;
    e.aips_io_kind = aips_io_kind;
    e.value = value;
    e.found = found;
    e.expected = expected;
    return e;
}

TableDatError TableDatError::io(const Error& inner) { return TableDatError(Kind::Io, inner.message()); }

// Takes plain text instead of an error and puts its prefix in front, which io() does not do.
TableDatError TableDatError::storage(std::string_view message) {
    return TableDatError(Kind::Storage, fmt::format("storage error: {}", message));
}

TableDatError TableDatError::aips_io(const AipsIoError& inner) {
    TableDatError e(Kind::AipsIo, inner.message());
    e.aips_io_kind = inner.kind();
    return e;
}

}  // namespace vornakel
