#pragma once
// The one error of the TaQL engine. Tokenizer, parsers, evaluation and the
// statement runners all throw TaqlError; table-engine failures inside them are
// wrapped (Read, Write) so that the engine's own message reaches the user
// unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"

namespace vornakel::taql {

enum class TaqlErrorKind { Parse, Eval, BadTableIndex, UnknownName, NoAttribute, Read, Write };

class TaqlError : public KindError<TaqlErrorKind> {
public:
    using Kind = TaqlErrorKind;

    // "TaQL parse error: {}"
    static TaqlError parse(std::string text);
    // "TaQL error: {}"
    static TaqlError eval(std::string text);
    // "table $N references an out-of-range table (got {})", N counted from 1.
    static TaqlError bad_table_index(std::uint64_t n);
    // "unknown column or function: {}"
    static TaqlError unknown_name(std::string name);
    // "attribute `{name}` of {owner} does not exist"
    static TaqlError no_attribute(std::string owner, std::string name);
    // The table engine's errors, their messages unchanged.
    static TaqlError read(const TableReadError& inner);
    static TaqlError write(const WriteTableError& inner);

    // Parse, Eval: the text inside the prefix; UnknownName, NoAttribute: the name.
    std::string text;
    std::string owner;                               // NoAttribute
    std::uint64_t table_index = 0;                   // BadTableIndex
    std::optional<TableReadErrorKind> read_kind;     // Read
    std::optional<WriteTableErrorKind> write_kind;   // Write

private:
    TaqlError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// Runs `f`, turning the table engine's read and write errors into TaqlError.
template <class F>
decltype(auto) with_table_errors(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const TableReadError& e) {
        throw TaqlError::read(e);
    } catch (const WriteTableError& e) {
        throw TaqlError::write(e);
    }
}

}  // namespace vornakel::taql
