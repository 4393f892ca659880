// UPDATE, DELETE, INSERT and DROPTABLE.

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/base/memory.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/paths.hpp"
#include "core/table/column_block.hpp"
#include "core/table/table.hpp"
#include "core/taql/edit.hpp"
#include "core/taql/error.hpp"
#include "core/taql/execute.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/value.hpp"

namespace vornakel::taql {

namespace fs = std::filesystem;

namespace {

void expect_word(Parser& p, std::string_view word, std::string_view message) {
    if (!equals_ci(p.expect_ident(), word)) throw TaqlError::parse(std::string(message));
}

// The table a statement changes, resolved, noted in `touched` and opened
// for editing under its write lock.
TableEdit open_edit(const TableRef& ref, std::span<const SourcePtr> tables, std::vector<std::string>& touched) {
    SourcePtr slot;
    const SourcePtr& target = resolve_table(ref, tables, slot);
    touched.push_back(target->name());
    return writable_edit(*target);
}

RowList selected_rows(EvalCtx& ctx, const Tail& tail) {
    return select_rows(ctx, tail.where_, tail.orderby, tail.offset, tail.limit);
}

template <class T>
void append_element(std::vector<T>& out, const RecordValue& v) {
    out.push_back(v.as<T>());
}

// A value converted for a cell (or an element of one) of `column`; a value
// the column's type cannot hold is refused naming the column, before
// anything is stored.
RecordValue stored_value(const ColumnDesc& column, const RecordValue& value) {
    RecordValue stored;
    try {
        stored = coerce_stored(column.data_type, value);
    } catch (const TaqlError& e) {
        if (e.kind() != TaqlErrorKind::Eval) throw;
        throw TaqlError::eval(fmt::format("column {}: {}", column.name, e.text));
    }
    if (const auto why = cell_text_refusal(column, stored)) throw TaqlError::eval(fmt::format("column {}: {}", column.name, *why));
    return stored;
}

// An array value for a cell of an array column: each element converted to
// the column's element type. TaQL's complex numbers arrive as pairs of reals
// (the last, fastest axis of length 2) and become one complex element each.
// The cell takes the column's fixed shape, or the present cell's shape, when
// the element count fits; a variable-shape column otherwise keeps the value's
// own shape.
RecordValue array_cell(const ColumnDesc& column, const RecordValue& value, const RecordValue* present) {
    const auto* a = value.if_<ArrayValue>();
    if (!a) throw TaqlError::eval(fmt::format("column {} holds arrays, not scalar values", column.name));
    const DataType elem = column.data_type;
    std::vector<RecordValue> elements = a->elements();
    std::vector<std::uint32_t> shape = a->shape;
    const bool to_complex = elem == DataType::Complex || elem == DataType::DComplex;
    const bool real = a->data_type() != DataType::ArrayComplex && a->data_type() != DataType::ArrayDComplex &&
                      a->data_type() != DataType::ArrayString;
    if (to_complex && real && !shape.empty() && shape.back() == 2) {
        std::vector<RecordValue> pairs;
        for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
            ArrayValue pair{{2}, std::vector<double>{coerce_to(DataType::Double, elements[i]).as<double>(),
                                                      coerce_to(DataType::Double, elements[i + 1]).as<double>()}};
            pairs.emplace_back(std::move(pair));
        }
        elements = std::move(pairs);
        shape.pop_back();
        if (shape.empty()) shape.push_back(1);
    }
    std::uint64_t count = elements.size();
    auto product = [](const std::vector<std::uint32_t>& s) {
        std::uint64_t n = 1;
        for (auto e : s) n *= e;
        return n;
    };
    if (column.shape && !column.shape->empty()) {
        std::vector<std::uint32_t> fixed;
        for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it)
            fixed.push_back(static_cast<std::uint32_t>(*it));
        if (product(fixed) != count)
            throw TaqlError::eval(fmt::format("column {} holds arrays of {} elements, the value has {}", column.name,
                                              product(fixed), count));
        shape = std::move(fixed);
    } else if (const auto* p = present ? present->if_<ArrayValue>() : nullptr; p && p->size() == count) {
        shape = p->shape;
    }
    // Refused before anything is buffered: the flush could never store it.
    if (const auto why = cell_shape_refusal(column, shape))
        throw TaqlError::eval(fmt::format("column {}: {}", column.name, *why));
    std::optional<ArrayData> data = empty_array_data(elem);
    if (!data) throw TaqlError::eval(fmt::format("column {}: arrays of this type cannot be stored", column.name));
    std::visit(
        [&](auto& out) {
            for (const auto& e : elements) append_element(out, stored_value(column, e));
        },
        *data);
    return ArrayValue{std::move(shape), std::move(*data)};
}

RecordValue cell_for(const ColumnDesc& column, const RecordValue& value, const RecordValue* present) {
    if (column.kind.is_array()) return array_cell(column, value, present);
    return stored_value(column, value);
}

// A value the column cannot take, refused naming the row it was for.
template <class F>
RecordValue cell_of_row(std::uint64_t row, F&& make) {
    try {
        return std::forward<F>(make)();
    } catch (const TaqlError& e) {
        if (e.kind() != TaqlErrorKind::Eval) throw;
        throw TaqlError::eval(fmt::format("{} (row {})", e.text, row));
    }
}

// "the complex number (re, im)", the parts in their debug form.
std::string complex_text(const TqValue& value) {
    const auto part = [](const TqValue& p) { return p.is_float() ? float_debug(p.as_float()) : debug(p); };
    return fmt::format("the complex number ({}, {})", part(value.as_arr()[0]), part(value.as_arr()[1]));
}

// A complex number, or an array of them.
bool holds_complex(const TqValue& v) {
    if (v.is_complex()) return true;
    if (!v.is_array()) return false;
    const TqValue::Arr& e = v.as_arr();
    return !e.empty() && holds_complex(e.front());
}

// The value of an assignment at a row, refused when it is complex and the
// column holds scalars of another type: a complex number is carried as the
// pair of its parts, which such a column would take as zero (a text column as
// the text [array]). An array column takes the pair as two elements.
RecordValue assigned_value(const ColumnDesc& column, const TqValue& value, std::uint64_t row) {
    const DataType type = column.data_type;
    if (!column.kind.is_array() && type != DataType::Complex && type != DataType::DComplex && holds_complex(value))
        throw TaqlError::eval(fmt::format("column {}: {} cannot hold {}: a complex number has no value of this type (row {})",
                                          column.name, data_type_name(type),
                                          value.is_complex() ? complex_text(value) : std::string("an array of complex numbers"),
                                          row));
    return value.to_record();
}

struct Assignment {
    std::string column;
    Expr value;
};

// The new cells of a scalar column of fixed-size cells, one element of its
// type per row, as the edit buffer takes them.
struct LentColumn {
    std::size_t column = 0;
    DataType type = DataType::Int;
    WrittenRoom bytes;  // one element per row
};

// The element bytes of a converted cell of a column of fixed-size scalars.
// The conversion gives a value of the column's own type for each of them.
void put_scalar(const ColumnDesc& column, const RecordValue& cell, std::uint8_t* out) {
    if (!scalar_bytes(column.data_type, cell, out))
        throw std::logic_error(fmt::format("UPDATE: a converted value of column {} is not of its type", column.name));
}

// The values of `value` at the rows (ascending) for such a column, each
// refused as the value path refuses it; none for any other column. An
// integer expression into an integer column is worked out over stretches
// of rows.
std::optional<LentColumn> lent_column(EvalCtx& ctx, const ColumnDesc& column, std::size_t c, const Expr& value,
                                      const RowList& rows) {
    const std::size_t width = block_element_bytes(column.data_type);
    if (column.kind.is_array() || column.kind.is_record() || width == 0) return std::nullopt;
    // Every byte is written below.
    LentColumn out{c, column.data_type, WrittenRoom(rows.size() * width)};
    std::uint8_t* bytes = out.bytes.data();
    const auto range = integer_range(column.data_type);
    // Little-endian hosts keep an integer's low bytes first.
    static_assert(std::endian::native == std::endian::little);
    // The common widths are copied as words of their own size, not by a
    // call per value (W 0: `width` bytes).
    const auto take_as = [&]<std::size_t W>(std::size_t from, std::span<const std::int64_t> values) {
        const std::size_t w = W ? W : width;
        const std::int64_t lo = range->lo, hi = range->hi;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::int64_t v = values[k];
            std::uint8_t* at = bytes + (from + k) * w;
            if (v >= lo && v <= hi) [[likely]] {
                std::memcpy(at, &v, W ? W : w);
                continue;
            }
            // Refused with its row, as the value path refuses it; what the
            // conversion gives is stored, never the low bytes of `v`.
            const auto r = static_cast<std::uint64_t>(rows[from + k]);
            put_scalar(column, cell_of_row(r, [&] { return stored_value(column, RecordValue(v)); }), at);
        }
    };
    const auto take = [&](std::size_t from, std::span<const std::int64_t> values) {
        switch (width) {
            case 1: return take_as.template operator()<1>(from, values);
            case 2: return take_as.template operator()<2>(from, values);
            case 4: return take_as.template operator()<4>(from, values);
            case 8: return take_as.template operator()<8>(from, values);
            default: return take_as.template operator()<0>(from, values);
        }
    };
    if (range && batch_int_values(ctx, value, rows, take)) return out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto r = static_cast<std::uint64_t>(rows[i]);
        const RecordValue v = assigned_value(column, ctx.eval_row(value, rows[i]), r);
        put_scalar(column, cell_of_row(r, [&] { return stored_value(column, v); }), bytes + i * width);
    }
    return out;
}

}  // namespace

TaqlTable run_update(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched,
                     std::vector<CellsWritten>* cells_written) {
    Parser p(tokenize(text));
    expect_word(p, "UPDATE", "expected UPDATE");
    const TableRef ref = p.parse_table_ref();
    expect_word(p, "SET", "expected SET");
    std::vector<Assignment> assignments;
    for (;;) {
        std::string name = p.expect_ident();
        p.expect_op("=");
        assignments.push_back({std::move(name), p.parse_or()});
        const Tok* sep = p.peek();
        if (!sep || !sep->is_op(",")) break;
        p.next();
    }
    const Tail tail = p.parse_tail();
    expect_statement_end(p);

    TableEdit edit = open_edit(ref, tables, touched);
    const std::string path = touched.back();
    EvalCtx ctx = row_ctx(edit.table, tables);
    for (const Assignment& a : assignments) ctx.check_names(a.value, false);
    const RowList rows = selected_rows(ctx, tail);
    // The values of a few rows of many come from those rows' cells, not
    // from whole columns.
    if (fast_paths() && rows.size() <= ctx.nrows() / 16) ctx.focus(rows);
    WritableTable& buffer = edit.buffer;
    // Scalars of fixed size go to the flush as plain elements, one per row,
    // not as a value object each: the flush writes them into the buckets
    // that hold them. Only for rows in ascending order, each column set
    // once: the valuing in batches and flush_scattered count on both and
    // check neither again.
    std::vector<std::size_t> set_columns;
    for (const Assignment& a : assignments)
        if (const auto c = column_position(buffer.desc, a.column)) set_columns.push_back(*c);
    std::sort(set_columns.begin(), set_columns.end());
    const bool lend = fast_paths() && !rows.empty() && rows.front() >= 0 &&
                      std::adjacent_find(rows.begin(), rows.end(), [](auto x, auto y) { return x >= y; }) == rows.end() &&
                      std::adjacent_find(set_columns.begin(), set_columns.end()) == set_columns.end();
    std::vector<LentColumn> lent;
    // Every assignment reads the table as it was before the statement.
    std::vector<std::pair<std::size_t, std::vector<RecordValue>>> values;
    for (const Assignment& a : assignments) {
        const auto c = column_position(buffer.desc, a.column);
        if (!c) throw TaqlError::eval(fmt::format("UPDATE: no column {}", a.column));
        const ColumnDesc& column = buffer.desc->columns[*c];
        if (lend)
            if (auto l = lent_column(ctx, column, *c, a.value, rows)) {
                lent.push_back(std::move(*l));
                continue;
            }
        std::vector<RecordValue> cells;
        cells.reserve(rows.size());
        for (const std::int64_t row : rows) {
            const auto r = static_cast<std::uint64_t>(row);
            const RecordValue value = assigned_value(column, ctx.eval_row(a.value, row), r);
            if (column.kind.is_array()) {
                const RecordValue present = with_table_errors([&] { return edit.table->getcell(*c, r); });
                cells.push_back(cell_of_row(r, [&] { return array_cell(column, value, &present); }));
            } else {
                cells.push_back(cell_of_row(r, [&] { return stored_value(column, value); }));
            }
        }
        values.emplace_back(*c, std::move(cells));
    }
    with_table_errors([&] {
        for (auto& [c, cells] : values)
            for (std::size_t i = 0; i < rows.size(); ++i)
                buffer.putcell(c, static_cast<std::uint64_t>(rows[i]), std::move(cells[i]));
        if (!lent.empty()) {
            // The rows are ascending from row 0 or later (as `lend` checked),
            // so the list is lent as it is, not copied: a signed integer may
            // be read as its unsigned type.
            static_assert(std::is_same_v<RowList::value_type, std::int64_t>);
            const std::span<const std::uint64_t> at(reinterpret_cast<const std::uint64_t*>(rows.data()), rows.size());
            std::vector<WritableTable::ScatteredCells> scattered;
            for (const LentColumn& l : lent)
                scattered.push_back(WritableTable::ScatteredCells{l.column, l.type, at, l.bytes.data()});
            if (buffer.flush_scattered(scattered)) return;
            for (const LentColumn& l : lent) {
                const std::size_t width = block_element_bytes(l.type);
                for (std::size_t i = 0; i < at.size(); ++i)
                    buffer.putcell(l.column, at[i], scalar_of_bytes(l.type, l.bytes.data() + i * width));
            }
        }
        buffer.flush();
    });
    const auto& found = buffer.sync_found_by_flush();
    const auto& written = buffer.last_sync();
    if (cells_written && found && written && buffer.rewrites == 0 && found->row_count == written->row_count &&
        found->column_count == written->column_count &&
        found->table_change_counter == written->table_change_counter)
        cells_written->push_back(CellsWritten{path, *found, *written});
    return empty_table();
}

TaqlTable run_delete(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched) {
    Parser p(tokenize(text));
    expect_word(p, "DELETE", "expected DELETE");
    expect_word(p, "FROM", "expected FROM after DELETE");
    const TableRef ref = p.parse_table_ref();
    const Tail tail = p.parse_tail();
    expect_statement_end(p);

    TableEdit edit = open_edit(ref, tables, touched);
    EvalCtx ctx = row_ctx(edit.table, tables);
    const RowList rows = selected_rows(ctx, tail);
    with_table_errors([&] {
        edit.buffer.drop_rows(execute_row_order(rows));
        edit.buffer.flush();
    });
    return empty_table();
}

TaqlTable run_insert(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched) {
    Parser p(tokenize(text));
    expect_word(p, "INSERT", "expected INSERT");
    expect_word(p, "INTO", "expected INTO after INSERT");
    const TableRef ref = p.parse_table_ref();
    std::optional<std::vector<std::string>> names;
    if (const Tok* t = p.peek(); t && t->is_op("(")) {
        p.next();
        names.emplace();
        for (;;) {
            names->push_back(p.expect_ident());
            const Tok* sep = p.peek();
            if (!sep || !sep->is_op(",")) break;
            p.next();
        }
        p.expect_op(")");
    }
    const Select select = p.parse_select();
    expect_statement_end(p);

    const TaqlTable result = run_select(select, tables);
    TableEdit edit = open_edit(ref, tables, touched);
    if (result.colnames.empty()) return empty_table();
    WritableTable& buffer = edit.buffer;
    const std::uint64_t base = buffer.nrow;
    std::vector<std::pair<std::size_t, std::vector<RecordValue>>> values;
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
        std::size_t c = i;
        if (!names) {
            if (i >= buffer.desc->columns.size())
                throw TaqlError::eval("INSERT: result has more columns than the table");
        } else {
            if (i >= names->size()) throw TaqlError::eval("INSERT: result has more columns than names");
            const auto found = column_position(buffer.desc, (*names)[i]);
            if (!found) throw TaqlError::eval(fmt::format("INSERT: no column {}", (*names)[i]));
            c = *found;
        }
        const ColumnDesc& column = buffer.desc->columns[c];
        std::vector<RecordValue> cells;
        cells.reserve(result.columns[i].size());
        for (const RecordValue& v : result.columns[i])
            cells.push_back(cell_of_row(base + cells.size(), [&] { return cell_for(column, v, nullptr); }));
        values.emplace_back(c, std::move(cells));
    }
    with_table_errors([&] {
        if (result.nrows() > 0) buffer.check_flushable(PlannedEdit::add_rows());
        buffer.nrow += result.nrows();
        for (const auto& [c, cells] : values) buffer.putcol(c, base, cells);
        buffer.flush();
    });
    return empty_table();
}

namespace {

// The refusals of DROPTABLE; none when the path may be removed.
std::optional<std::string> drop_refusal(const fs::path& dir) {
    const Standing at = standing_at(dir.native());
    if (at.kind == StandingKind::Missing) return std::string(std::strerror(at.error));
    if (at.kind != StandingKind::TableDirectory) return std::string("not a table directory");
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    const fs::path cwd = fs::current_path(ec);
    if (dir == dir.root_path() || real == real.root_path()) return std::string("refusing to remove the root directory");
    if (!cwd.empty() && !real.empty()) {
        auto [r, c] = std::mismatch(real.begin(), real.end(), cwd.begin(), cwd.end());
        if (r == real.end()) return std::string("refusing to remove the current directory or one of its parents");
    }
    return std::nullopt;
}

}  // namespace

TaqlTable run_droptable(std::string_view text, std::vector<std::string>& touched) {
    Parser p(tokenize(text));
    expect_word(p, "DROPTABLE", "expected DROPTABLE");
    std::vector<std::string> paths;
    for (;;) {
        const TableRef ref = p.parse_table_ref();
        const auto* path = std::get_if<TableRef::Path>(&ref.v);
        if (!path) throw TaqlError::eval("DROPTABLE requires an on-disk table path");
        paths.push_back(path->path);
        const Tok* sep = p.peek();
        if (!sep || !sep->is_op(",")) break;
        p.next();
    }
    expect_statement_end(p);
    // Every path is checked before the first one is removed.
    for (const std::string& path : paths)
        if (auto why = drop_refusal(absolute_dir(path)))
            throw TaqlError::eval(fmt::format("DROPTABLE {}: {}", path, *why));
    for (const std::string& path : paths) {
        touched.push_back(path);
        std::error_code ec;
        // The process's readers of it and its subtables find them gone.
        const fs::path dir = absolute_dir(path);
        const fs::path key = dir_key(dir);
        fs::remove_all(dir, ec);
        note_table_replaced(key);
        if (ec) throw TaqlError::eval(fmt::format("DROPTABLE {}: {}", path, ec.message()));
    }
    return empty_table();
}

}  // namespace vornakel::taql
