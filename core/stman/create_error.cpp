/*
 * Each factory fixes the kind and formats the message, then fills the public fields that belong to
 * that kind. debug() builds its text from those fields, or from the message for Io, so a factory
 * that skips a field changes the debug output.
 */
#include "core/stman/create_error.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/datafile.hpp"

namespace vornakel {

TableCreateError TableCreateError::io(std::string text) { return TableCreateError(Kind::Io, std::move(text)); }

TableCreateError TableCreateError::io(const Error& inner) {
    TableCreateError e(Kind::Io, inner.message());
    // The code is copied out by runtime type, so the result doesn't depend on the lifetime of
    // `inner`; for other error types os_code stays 0.
    if (const auto* os = dynamic_cast<const OsError*>(&inner)) e.os_code = os->code();
    if (const auto* file = dynamic_cast<const FileIoError*>(&inner)) e.os_code = file->code();
    return e;
}

TableCreateError TableCreateError::not_scalar(std::string_view column) {
    TableCreateError e(Kind::NotScalar,
                       fmt::format("column {} is not a scalar column (array columns are not writable yet)", column));
    e.column = column;
    return e;
}

TableCreateError TableCreateError::row_count_mismatch(std::uint64_t got, std::uint64_t want, std::string_view column) {
    TableCreateError e(Kind::RowCountMismatch,
                       fmt::format("value count {} does not match row count {} for column {}", got, want, column));
    e.column = column;
    e.got = got;
    e.want = want;
    return e;
}

std::string TableCreateError::debug() const {
    switch (kind()) {
        case Kind::Io: return fmt::format("Io({})", debug_quote(message()));
        case Kind::NotScalar: return fmt::format("NotScalar({})", debug_quote(column));
        case Kind::RowCountMismatch:
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("RowCountMismatch {{ got: {}, want: {}, column: {} }}", got, want, debug_quote(column));
    }
    // Reached only for a kind value outside the three enumerators.
    return message();
}

}  // namespace vornakel
