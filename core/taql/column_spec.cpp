/*
 * Turns the tokens of a DDL column definition into a ColumnDesc, and a single token into a literal
 * RecordValue. Both parsers move the cursor the Parser shares with its other methods: peek() looks
 * at a token without using it up, and ++pos_ or take() moves past it. A column is read as name,
 * type word, then settings in free order until a token that does not belong to it, which stays for
 * the caller. Integers from either path go through one 32-bit check, and bad input leaves by a
 * thrown TaqlError.
 */
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"

namespace vornakel::taql {

namespace {

struct TypeWord {
    std::string_view word;
    DataType type;
};

// The search takes the first match, so a word may stand here once. The size is part of the type:
// with an entry added but 31 kept, the table does not compile; with one removed, an empty word is
// left at the end. For complex types the digit counts the bytes of one part, so c4 pairs with r4
// and c8 with r8.
constexpr std::array<TypeWord, 31> type_words = {{
    {"bool", DataType::Bool},       {"boolean", DataType::Bool},    {"b", DataType::Bool},
    {"u1", DataType::UChar},        {"char", DataType::UChar},      {"uchar", DataType::UChar},
    {"i2", DataType::Short},        {"sh", DataType::Short},        {"short", DataType::Short},
    {"i4", DataType::Int},          {"int", DataType::Int},         {"i", DataType::Int},
    {"u4", DataType::UInt},         {"uint", DataType::UInt},       {"i8", DataType::Int64},
    {"int64", DataType::Int64},     {"r4", DataType::Float},        {"float", DataType::Float},
    {"f", DataType::Float},         {"r8", DataType::Double},       {"double", DataType::Double},
    {"d", DataType::Double},        {"c4", DataType::Complex},      {"cf", DataType::Complex},
    {"complex", DataType::Complex}, {"c", DataType::Complex},       {"c8", DataType::DComplex},
    {"cd", DataType::DComplex},     {"dcomplex", DataType::DComplex}, {"string", DataType::String},
    {"s", DataType::String},
}};

// The 32-bit value of an integer token. A larger one would silently become
// another shape, option or keyword value if cut to its low bits, so it is
// refused.
std::int32_t int32_of(const Tok& t) {
    // 2147483647 passes and 2147483648 is refused.
    if (t.i > std::numeric_limits<std::int32_t>::max())
        throw TaqlError::parse(fmt::format("integer {} does not fit in 32 bits", t.i));
    return static_cast<std::int32_t>(t.i);
}

}  // namespace

ColumnDesc Parser::parse_column_spec() {
    ColumnDesc c;
    c.name = expect_ident();
    const std::string word = expect_ident();
    const auto it = std::find_if(type_words.begin(), type_words.end(),
                                 [&](const TypeWord& w) { return equals_ci(w.word, word); });
    if (it == type_words.end()) throw TaqlError::eval(fmt::format("unknown DDL type: {}", word));

    // Kept optional so that a missing NDIM stays distinct from NDIM=0; the column kind depends on
    // it below.
    std::optional<std::int32_t> ndim;
    // Called with the cursor just past the "=". End of input is refused like a token of another
    // kind.
    auto int_setting = [&](std::string_view setting) {
        const Tok* v = take();
        if (!v || v->kind != Tok::Kind::Int)
            throw TaqlError::parse(fmt::format("expected integer {}, found {}", setting, debug(v)));
        return int32_of(*v);
    };

    // Decides whose tokens "," and "]" are. Inside an opened bracket they belong to this column;
    // without one they end the loop unread, so a comma after the column is left to the caller.
    bool brackets = false;
    if (const Tok* t = peek(); t && t->is_op("[")) {
        ++pos_;
        brackets = true;
    }
    // A setting given twice keeps its last value.
    while (const Tok* t = peek()) {
        if (t->kind == Tok::Kind::Ident) {
            if (t->is_word("NDIM")) {
                ++pos_;
                expect_op("=");
                ndim = int_setting("NDIM");
            } else if (t->is_word("OPTION")) {
                ++pos_;
                expect_op("=");
                c.option = int_setting("OPTION");
            } else if (t->is_word("MAXLEN")) {
                ++pos_;
                expect_op("=");
                c.maxlen = int_setting("MAXLEN");
            } else if (t->is_word("SHAPE")) {
                ++pos_;
                expect_op("=");
                expect_op("[");
                std::vector<std::int64_t> shape;
                for (;;) {
                    // An integer must come first and after each comma, so an empty list or a
                    // trailing comma is an error.
                    const Tok* v = take();
                    if (!v || v->kind != Tok::Kind::Int)
                        throw TaqlError::parse(fmt::format("expected integer in SHAPE, found {}", debug(v)));
                    shape.push_back(int32_of(*v));
                    const Tok* sep = peek();
                    if (sep && sep->is_op(",")) {
                        ++pos_;
                    } else if (sep && sep->is_op("]")) {
                        ++pos_;
                        break;
                    } else {
                        throw TaqlError::parse(fmt::format("expected , or ] in SHAPE, found {}", debug(sep)));
                    }
                }
                // The axes are stored in the opposite order to the text: SHAPE=[2,3,4] becomes
                // {4,3,2}.
                std::reverse(shape.begin(), shape.end());
                c.shape = std::move(shape);
            } else if (t->is_word("COMMENT")) {
                ++pos_;
                expect_op("=");
                const Tok* v = take();
                c.comment = v && (v->kind == Tok::Kind::Str || v->kind == Tok::Kind::Ident) ? v->text : std::string();
            } else {
                // An unknown word is not an error here; it is left unread.
                break;
            }
        } else if (t->kind == Tok::Kind::Op && brackets && t->is_op("]")) {
            ++pos_;
            break;
        } else if (t->kind == Tok::Kind::Op && brackets && t->is_op(",")) {
            ++pos_;
        } else {
            break;
        }
    }

    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    c.data_type = it->type;
    c.ndim = ndim.value_or(-1);
    // The presence of NDIM counts, not its value: NDIM=0 still gives an array column, while
    // without NDIM the column is a scalar with ndim -1 and the zero of its type as value.
    if (ndim) c.kind.v = ColumnKind::Array{};
    else c.kind.v = ColumnKind::Scalar{zero_value(it->type)};
    return c;
}

// Bare words other than TRUE and FALSE, operators and end of input all fall through to the one
// throw at the end.
RecordValue Parser::parse_ddl_literal() {
    const Tok* t = take();
    if (t) {
        switch (t->kind) {
            case Tok::Kind::Int: return RecordValue(int32_of(*t));
            case Tok::Kind::Float: return RecordValue(t->f);
            case Tok::Kind::Str: return RecordValue(t->text);
            case Tok::Kind::Ident:
                if (t->is_word("TRUE")) return RecordValue(true);
                if (t->is_word("FALSE")) return RecordValue(false);
                break;
            case Tok::Kind::Op: break;
        }
    }
    throw TaqlError::parse(fmt::format("expected literal, found {}", debug(t)));
}

}  // namespace vornakel::taql
