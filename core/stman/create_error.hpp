#pragma once
// The error of laying out new data files: the whole-file writers here and
// the table creation above them report through it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace vornakel {

enum class TableCreateErrorKind { Io, NotScalar, RowCountMismatch };

class TableCreateError : public KindError<TableCreateErrorKind> {
public:
    using Kind = TableCreateErrorKind;

    // An I/O-kind error built from a message text; the message is the text.
    static TableCreateError io(std::string text);
    // An I/O-kind error holding another error; the message is that error's.
    static TableCreateError io(const Error& inner);
    // "column {} is not a scalar column (array columns are not writable yet)"
    static TableCreateError not_scalar(std::string_view column);
    // "value count {} does not match row count {} for column {}"
    static TableCreateError row_count_mismatch(std::uint64_t got, std::uint64_t want, std::string_view column);

    // Variant name and held value: Io("..."), NotScalar("c"),
    // RowCountMismatch { got: 2, want: 3, column: "c" }.
    std::string debug() const;

    std::string column;      // NotScalar, RowCountMismatch
    std::uint64_t got = 0;   // RowCountMismatch
    std::uint64_t want = 0;  // RowCountMismatch
    int os_code = 0;         // Io holding an operating-system error

private:
    TableCreateError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

}  // namespace vornakel
