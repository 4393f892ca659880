/*
 * Builds the column lists that tests pass to the StandardStMan reader together with a parsed blob.
 * The position in a list is the column number the reader looks up, and tests also pick columns by
 * fixed position, so an entry cannot be moved or inserted alone.
 */
#pragma once
// The column descriptions of the StandardStMan reference tables, in
// table-description order (which is also their column number in the data
// manager).

#include <string>
#include <vector>

#include "ssm_support.hpp"

namespace vornakel::test {

inline std::vector<ColumnDesc> ssm_scalars_columns() {
    return {
        scalar_column("b", DataType::Bool),        scalar_column("u8", DataType::UChar),
        scalar_column("i16", DataType::Short),     scalar_column("i32", DataType::Int),
        scalar_column("u32", DataType::UInt),      scalar_column("i64", DataType::Int64),
        scalar_column("f32", DataType::Float),     scalar_column("f64", DataType::Double),
        scalar_column("c64", DataType::Complex),   scalar_column("c128", DataType::DComplex),
        scalar_column("s", DataType::String),
    };
}

// Shapes run fastest axis first: {4, 3} decodes as an array of shape [3, 4]. std::nullopt marks a
// shape that varies by row.
inline std::vector<ColumnDesc> ssm_arrays_columns() {
    return {
        array_column("fixf32", DataType::Float, std::vector<std::int64_t>{4, 3}, 5),
        array_column("fixc64", DataType::Complex, std::vector<std::int64_t>{3, 2}, 5),
        array_column("varf64", DataType::Double, std::nullopt, 0),
        array_column("vari32", DataType::Int, std::nullopt, 0),
        array_column("fixstr", DataType::String, std::vector<std::int64_t>{2}, 5),
        array_column("varstr", DataType::String, std::nullopt, 0),
        array_column("fixbool", DataType::Bool, std::vector<std::int64_t>{5}, 5),
    };
}

}  // namespace vornakel::test
