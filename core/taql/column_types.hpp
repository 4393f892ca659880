#pragma once
// The type of a result column. A column holds one type whatever rows the
// statement selects, so it cannot be read off the first row: IIF(I > 0, 2.5,
// 1) gives an Int on some rows and a Float on others, and both must come out
// as Double. What an expression gives is found from the expression where it
// can be (literals, columns, operators, IIF); the column's cells are then
// brought to one type, numbers to the widest of them and numeric arrays to
// Double arrays, and a column that would hold both texts and numbers is
// refused before anything is written.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/result.hpp"

namespace vornakel::taql {


struct ExprType {
    ValueClass cls = ValueClass::Unknown;
    // Set, with `cls`, when the expression gives a text on some rows and a
    // number on others (IIF branches): the two classes.
    ValueClass clash = ValueClass::Unknown;
};

// The type of `expr` over the context's table; the names in it are the
// table's (EvalCtx::check_names).
ExprType expression_type(const EvalCtx& ctx, const Expr& expr);

// Throws TaqlError::Eval "result column {name} mixes {type} and {type}
// values" when `type` has a clash.
void refuse_clash(std::string_view name, const ExprType& type);

// Brings the cells of result column `name` to one type: to Double where
// `type` is Float, and across the cells numbers to Int64 or Double and
// numeric arrays to Double arrays when they differ; texts beside numbers (or
// text arrays beside numeric ones) are refused as in refuse_clash. Other
// mixtures are left as they are.
void settle_column(std::string_view name, const ExprType& type, std::vector<RecordValue>& cells);

// Makes `c` the array column of result cells whose first is an array: the
// element type of that cell, and its number of axes, or -1 when the cells
// differ in it, so that every cell keeps its whole shape (a reader fits a
// cell with more axes than its column says into that many, dropping the
// leading unit axes). With `fixed_when_uniform`, cells that all have one
// shape give the column that fixed shape.
void describe_array_column(ColumnDesc& c, const std::vector<RecordValue>& cells, bool fixed_when_uniform);

// The column `expr` gives when no row shows a cell (see TaqlTable::declared):
// a bare column name its column's element type, kind and axes, another
// expression a scalar of its type; none where the expression does not tell.
std::optional<ColumnDesc> declared_column(const EvalCtx& ctx, const Expr& expr);

// Gives `c` the type and axes result column `i` of `t` declares, when the
// result has no row and the column declares any; says whether it did.
bool take_declared(ColumnDesc& c, const TaqlTable& t, std::size_t i);

}  // namespace vornakel::taql
