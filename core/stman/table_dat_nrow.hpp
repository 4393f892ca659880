#pragma once
// Where table.dat keeps the table's row count, and which counts fit there.
// The "Table" object holds one copy right after its version word; the column
// set holds another. Both must always be patched together and refused
// together, so every writer of the row count locates them here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vornakel {

// A row-count field of table.dat: its position from the start of the file,
// its width in bytes (4 or 8), and whether it is the column set's version
// word itself, which holds the count when it is not negative and so takes
// counts below 2^31 only (a larger one would turn it into a version number).
struct NrowField {
    std::size_t position = 0;
    std::size_t width = 0;
    bool is_signed = false;

    // Whether `rows` can be written into the field without changing its meaning.
    bool fits(std::uint64_t rows) const noexcept;
    friend bool operator==(const NrowField&, const NrowField&) = default;
};

struct TableDatNrowFields {
    NrowField table;                      // the "Table" object's count
    std::optional<NrowField> column_set;  // none for a saved reference table

    // The first field (the "Table" one first) that cannot hold `rows`.
    std::optional<NrowField> misfit(std::uint64_t rows) const noexcept;
};

enum class TableDatNrowErrorKind { RootType, Version, TooShort };

class TableDatNrowError : public KindError<TableDatNrowErrorKind> {
public:
    using Kind = TableDatNrowErrorKind;
    static TableDatNrowError root_type(std::string_view found);
    static TableDatNrowError version(std::uint32_t version);
    static TableDatNrowError too_short();

    std::string found;          // RootType
    std::uint32_t stored_version = 0;  // Version

private:
    TableDatNrowError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// Locates both row-count fields in the bytes of a table.dat: a "Table" object
// of version 2 (4-byte count) or 3 (8 bytes), then, past the byte-order flag,
// the table type and the description, the column set's first word W: the
// field is W itself when W is not negative, else the word after it (8 bytes
// when W is -3 or less). Throws AipsIoError (framing, column set),
// TableDescError (the description) or TableDatNrowError.
TableDatNrowFields locate_table_dat_nrow(std::span<const std::uint8_t> bytes);

}  // namespace vornakel
