/*
 * Builds the TaqlError of each kind, fixing the message the user reads and filling the fields that
 * belong to that kind, while the other fields keep their defaults.
 */
#include "core/taql/error.hpp"

#include <fmt/format.h>

namespace vornakel::taql {

TaqlError TaqlError::parse(std::string text) {
    TaqlError e(Kind::Parse, fmt::format("TaQL parse error: {}", text));
    // The move has to come after the constructor call, which still formats the message from the
    // text.
    e.text = std::move(text);
    return e;
}

TaqlError TaqlError::eval(std::string text) {
    TaqlError e(Kind::Eval, fmt::format("TaQL error: {}", text));
    e.text = std::move(text);
    return e;
}

TaqlError TaqlError::bad_table_index(std::uint64_t n) {
    TaqlError e(Kind::BadTableIndex, fmt::format("table $N references an out-of-range table (got {})", n));
    e.table_index = n;
    return e;
}

TaqlError TaqlError::unknown_name(std::string name) {
    TaqlError e(Kind::UnknownName, fmt::format("unknown column or function: {}", name));
    e.text = std::move(name);
    return e;
}

TaqlError TaqlError::no_attribute(std::string owner, std::string name) {
    TaqlError e(Kind::NoAttribute, fmt::format("attribute `{}` of {} does not exist", name, owner));
    e.text = std::move(name);
    e.owner = std::move(owner);
    return e;
}

TaqlError TaqlError::read(const TableReadError& inner) {
    TaqlError e(Kind::Read, inner.message());
    // The inner kind is kept beside the message, so that a caller can still tell which table
    // failure it was.
    e.read_kind = inner.kind();
    return e;
}

TaqlError TaqlError::write(const WriteTableError& inner) {
    TaqlError e(Kind::Write, inner.message());
    e.write_kind = inner.kind();
    return e;
}

}  // namespace vornakel::taql
