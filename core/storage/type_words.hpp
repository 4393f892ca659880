#pragma once
// The value-type words that column descriptions and listings show.

#include <string_view>

#include "core/storage/types.hpp"

namespace vornakel {

// "boolean", "uchar" (Char too), "short", "ushort", "int", "uint", "float",
// "double", "complex", "dcomplex", "string", "record", "int64"; "unknown"
// for the rest. For an array column, the word of its element type.
std::string_view value_type_word(DataType t) noexcept;

}  // namespace vornakel
