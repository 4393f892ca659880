// CREATE TABLE, ALTER TABLE and SELECT ... INTO.

#include <sys/stat.h>

#include <filesystem>
#include <new>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/stman/cell_rows.hpp"
#include "core/table/create.hpp"
#include "core/table/stored_rows.hpp"
#include "core/table/table.hpp"
#include "core/taql/column_types.hpp"
#include "core/taql/edit.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"

namespace vornakel::taql {

namespace fs = std::filesystem;

namespace {

// A new table never lands in a directory that already holds something other
// than a table: writing there would mix its files with someone else's.
void refuse_foreign_directory(const std::string& path, std::string_view statement) {
    const fs::path dir = absolute_dir(path);
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || fs::is_empty(dir, ec) || fs::exists(dir / "table.dat", ec)) return;
    throw TaqlError::eval(
        fmt::format("{} {}: the directory exists, is not empty and holds no table", statement, path));
}

bool fixed_array(const ColumnDesc& c) { return c.kind.is_array() && c.shape && !c.shape->empty(); }

struct AddColumn {
    ColumnDesc column;
};
struct DropColumn {
    std::string name;
};
struct RenameColumn {
    std::string from, to;
};
struct SetKeyword {
    std::string name;
    Expr value;
};
struct RemoveKeyword {
    std::string name;
};
using Alteration = std::variant<AddColumn, DropColumn, RenameColumn, SetKeyword, RemoveKeyword>;

void take_word(Parser& p, std::string_view word) {
    if (const Tok* t = p.peek(); t && t->is_word(word)) p.next();
}

std::vector<Alteration> parse_alterations(Parser& p) {
    std::vector<Alteration> out;
    while (const Tok* t = p.peek()) {
        if (t->kind != Tok::Kind::Ident) break;
        if (t->is_word("ADD")) {
            p.next();
            take_word(p, "COLUMN");
            out.emplace_back(AddColumn{p.parse_column_spec()});
        } else if (t->is_word("DROP")) {
            p.next();
            take_word(p, "COLUMN");
            out.emplace_back(DropColumn{p.expect_ident()});
        } else if (t->is_word("RENAME")) {
            p.next();
            take_word(p, "COLUMN");
            std::string from = p.expect_ident();
            if (const Tok* to = p.peek(); to && to->is_word("TO")) p.next();
            else p.expect_op("=");
            out.emplace_back(RenameColumn{std::move(from), p.expect_ident()});
        } else if (t->is_word("SET") || t->is_word("CREATE")) {
            p.next();
            std::string name = p.expect_ident();
            p.expect_op("=");
            out.emplace_back(SetKeyword{std::move(name), p.parse_or()});
        } else if (t->is_word("REMOVE") || t->is_word("DELETE")) {
            p.next();
            take_word(p, "KEYWORD");
            out.emplace_back(RemoveKeyword{p.expect_ident()});
        } else {
            break;
        }
    }
    return out;
}

void apply(WritableTable& t, const Alteration& a) {
    if (const auto* add = std::get_if<AddColumn>(&a)) {
        if (column_position(t.desc, add->column.name))
            throw TaqlError::eval(fmt::format("ALTER ADD: column {} already exists", add->column.name));
        t.addcol(add->column);
    } else if (const auto* drop = std::get_if<DropColumn>(&a)) {
        const auto c = column_position(t.desc, drop->name);
        if (!c) throw TaqlError::eval(fmt::format("ALTER DROP: no column {}", drop->name));
        t.removecol(*c);
    } else if (const auto* rename = std::get_if<RenameColumn>(&a)) {
        t.renamecol(rename->from, rename->to);
    } else if (const auto* set = std::get_if<SetKeyword>(&a)) {
        t.putkeyword(set->name, literal_value(set->value));
    } else {
        t.desc.mut().keywords.remove(std::get<RemoveKeyword>(a).name);
    }
}

ColumnDesc result_column(const TaqlTable& result, std::size_t i) {
    const std::vector<RecordValue>& cells = result.columns[i];
    ColumnDesc c;
    c.name = result.colnames[i];
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    if (take_declared(c, result, i)) return c;
    const RecordValue first = cells.empty() ? RecordValue(std::int64_t{0}) : cells.front();
    if (first.is<ArrayValue>()) {
        describe_array_column(c, cells, false);
        return c;
    }
    const bool text = first.is<TableRecord>() || first.is<vornakel::TableRef>();
    c.data_type = text ? DataType::String : first.data_type();
    c.kind.v = ColumnKind::Scalar{zero_value(c.data_type)};
    return c;
}

bool tiled(const std::string& type) { return type == "TiledColumnStMan" || type == "TiledShapeStMan"; }

// A source column as it stands keeps its description under its new name.
// Its data-manager kind stays where a new table can hold the column in one
// of that kind; elsewhere it goes to a StandardStMan.
ColumnDesc stored_result_column(ColumnDesc c, const std::string& name) {
    c.name = name;
    const std::string& type = c.data_manager_type;
    const bool array = c.kind.is_array();
    const bool fixed = c.shape && !c.shape->empty();
    const bool kept = type == "StandardStMan" ||
                      (type == "IncrementalStMan" && !array && c.data_type != DataType::String) ||
                      (type == "TiledShapeStMan" && array && c.ndim > 0) || (type == "TiledColumnStMan" && fixed);
    if (!kept) {
        c.data_manager_type = "StandardStMan";
        c.data_manager_group = "StandardStMan";
    }
    if (!tiled(c.data_manager_type)) c.default_tile_shape.reset();
    return c;
}

// A tiled data manager holds one column here: tiled columns that would
// share one (by type and group) get groups of their own.
void one_column_per_tiled_group(TableDesc& desc) {
    std::set<std::pair<std::string, std::string>> taken;
    for (ColumnDesc& c : desc.columns) {
        if (!tiled(c.data_manager_type)) continue;
        const auto key = [&] { return c.data_manager_group.empty() ? c.data_manager_type : c.data_manager_group; };
        for (int n = 0; taken.count({c.data_manager_type, key()}); ++n)
            c.data_manager_group = n == 0 ? c.name : fmt::format("{}_{}", c.name, n);
        taken.insert({c.data_manager_type, key()});
    }
}

}  // namespace

std::string create_table(std::string_view text) {
    Parser p(tokenize(text));
    if (!equals_ci(p.expect_ident(), "CREATE")) throw TaqlError::parse("expected CREATE");
    if (!equals_ci(p.expect_ident(), "TABLE")) throw TaqlError::parse("expected TABLE");
    const Tok* first = p.peek();
    const bool path_start = first && (first->kind == Tok::Kind::Ident || first->kind == Tok::Kind::Str ||
                                      (first->kind == Tok::Kind::Op && first->text.size() == 1 &&
                                       std::string_view("-./:").find(first->text[0]) != std::string_view::npos));
    if (!path_start) throw TaqlError::parse("expected table path");
    const std::string path = p.parse_table_path();
    if (path.empty()) throw TaqlError::parse("expected table path");

    TableDesc desc;
    if (const Tok* t = p.peek(); t && t->is_op("[")) {
        p.next();
        for (;;) {
            desc.columns.push_back(p.parse_column_spec());
            const Tok* sep = p.peek();
            if (sep && sep->is_op(",")) {
                p.next();
                continue;
            }
            if (sep && sep->is_op("]")) {
                p.next();
                break;
            }
            throw TaqlError::parse(fmt::format("expected , or ] in column list, found {}", debug(sep)));
        }
    }
    std::uint64_t nrow = 0;
    while (const Tok* t = p.peek()) {
        if (t->is_word("KEYWORDS")) {
            p.next();
            TableRecord keywords;
            for (;;) {
                std::string name = p.expect_ident();
                p.expect_op("=");
                keywords.set(name, p.parse_ddl_literal());
                const Tok* sep = p.peek();
                if (!sep || !sep->is_op(",")) break;
                p.next();
            }
            desc.keywords = std::move(keywords);
        } else if (t->is_word("LIMIT")) {
            p.next();
            const std::optional<Tok> n = p.next();
            if (!n || n->kind != Tok::Kind::Int)
                throw TaqlError::parse(fmt::format("expected integer LIMIT, found {}", debug(n ? &*n : nullptr)));
            nrow = static_cast<std::uint64_t>(n->i);
        } else {
            break;
        }
    }
    expect_statement_end(p);
    // Readers find a column by its name, so a second column of one name
    // could never be read (and other readers refuse such a description).
    for (std::size_t c = 1; c < desc.columns.size(); ++c)
        for (std::size_t e = 0; e < c; ++e)
            if (desc.columns[e].name == desc.columns[c].name)
                throw TaqlError::eval(fmt::format("Column name {} multiply used in table description",
                                                  desc.columns[c].name));
    refuse_foreign_directory(path, "CREATE TABLE");

    // Fixed-shape array cells are made before anything is written, so that
    // a shape too large fails with the disk untouched.
    std::vector<std::pair<std::size_t, RecordValue>> zeros;
    if (nrow > 0)
        for (std::size_t c = 0; c < desc.columns.size(); ++c)
            if (const ColumnDesc& col = desc.columns[c]; fixed_array(col)) {
                // Cells list their axes slowest first.
                std::vector<std::int64_t> extents(col.shape->rbegin(), col.shape->rend());
                zeros.emplace_back(c, zero_array(col.data_type, extents));
            }
    try {
        with_table_errors([&] {
            // Under the write lock, as any writer of a table that may stand
            // at the path already and be open elsewhere.
            const LockOptions user{5, 0, LockMode::User, false};
            WritableTable t = WritableTable::create_with_lock(path, std::move(desc), user);
            t.lock(true, 0);
            // The rows of a table standing at the path are not the new
            // table's: they go first, and the new rows start from defaults.
            if (t.loaded_nrow().value_or(0) > 0) t.flush();
            t.nrow = nrow;
            for (const auto& [c, zero] : zeros)
                for (std::uint64_t r = 0; r < nrow; ++r) t.putcell(c, r, zero);
            t.flush();
            t.unlock();
        });
    } catch (const std::bad_alloc&) {
        throw TaqlError::eval(fmt::format("CREATE TABLE {}: the table is too large to build in memory", path));
    }
    return path;
}

TaqlTable run_alter(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched) {
    Parser p(tokenize(text));
    if (!equals_ci(p.expect_ident(), "ALTER")) throw TaqlError::parse("expected ALTER");
    if (!equals_ci(p.expect_ident(), "TABLE")) throw TaqlError::parse("expected TABLE after ALTER");
    const TableRef ref = p.parse_table_ref();
    const std::vector<Alteration> alterations = parse_alterations(p);
    if (alterations.empty()) throw TaqlError::parse("ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands");
    expect_statement_end(p);
    {
        // A new column's cells must fit in memory; that is known before the
        // first alteration touches the table, which then stays as it was.
        SourcePtr slot;
        const SourcePtr& table = resolve_table(ref, tables, slot);
        if (table->nrows() > 0)
            for (const Alteration& a : alterations)
                if (const auto* add = std::get_if<AddColumn>(&a); add && fixed_array(add->column)) {
                    const std::vector<std::int64_t> extents(add->column.shape->rbegin(), add->column.shape->rend());
                    probe_array(add->column.data_type, extents);
                }
    }
    for (const Alteration& a : alterations) {
        // Each alteration reads the table as the one before left it on disk.
        SourcePtr slot;
        const SourcePtr& table = resolve_table(ref, tables, slot);
        touched.push_back(table->name());
        TableEdit edit = writable_edit(*table);
        with_table_errors([&] {
            apply(edit.buffer, a);
            edit.buffer.flush();
        });
    }
    return empty_table();
}

std::string run_select_into(const std::string& path, const Select& select, std::span<const SourcePtr> tables) {
    refuse_foreign_directory(path, "SELECT INTO");
    const auto describe = [](const TaqlTable& result, const std::vector<std::optional<ColumnDesc>>& stored) {
        TableDesc desc;
        desc.keywords = result.source_keywords;
        for (std::size_t i = 0; i < result.colnames.size(); ++i)
            desc.columns.push_back(i < stored.size() && stored[i]
                                       ? stored_result_column(*stored[i], result.colnames[i])
                                       : result_column(result, i));
        one_column_per_tiled_group(desc);
        return desc;
    };
    const auto create = [&](const TableDesc& desc, std::span<const std::vector<RecordValue>> values,
                            std::span<const CellRows* const> cells = {}, std::optional<std::uint64_t> rows = {}) {
        try {
            const std::uint64_t n = rows ? *rows : values.empty() ? 0 : values.front().size();
            table::create_table_over(path, n, [&] {
                if (rows) table::create_table(path, desc, values, cells, *rows);
                else table::create_table(path, desc, values);
            });
        } catch (const TableCreateError& e) {
            throw TaqlError::eval(fmt::format("SELECT INTO {}: {}", path, e.message()));
        }
    };
    {
        // Columns selected as they stand go from the source's files to the
        // new table's a block at a time, without a value per cell: the
        // statement's memory stays that of a block at any size. A table
        // written over itself takes the values (see StoredCells::target).
        std::vector<std::optional<ColumnDesc>> stored;
        StoredCells bytes;
        bytes.target = absolute_dir(path);
        bytes.take = [&](std::size_t, const ColumnDesc& column) {
            return writer_takes_cell_rows(stored_result_column(column, column.name));
        };
        const TaqlTable result = run_select(select, tables, stored, &bytes);
        if (bytes.table) {
            const TableDesc desc = describe(result, stored);
            std::vector<std::unique_ptr<StoredRows>> cells;
            std::vector<const CellRows*> given(desc.columns.size(), nullptr);
            bool served = true;
            for (std::size_t i = 0; served && i < desc.columns.size(); ++i) {
                if (!bytes.columns[i]) continue;
                cells.push_back(StoredRows::make_chosen(*bytes.table, *bytes.columns[i], desc.columns[i], bytes.rows));
                served = cells.back() != nullptr;
                given[i] = cells.back().get();
            }
            if (served) {
                try {
                    create(desc, std::span<const std::vector<RecordValue>>(result.columns),
                           std::span<const CellRows* const>(given), std::uint64_t{bytes.rows.size()});
                    return path;
                } catch (const CellRowsUnavailable&) {
                    // A cell the files do not hold as plain bytes (an
                    // undefined one): the values decide, as below.
                }
            }
        } else {
            create(describe(result, stored), std::span<const std::vector<RecordValue>>(result.columns));
            return path;
        }
    }
    std::vector<std::optional<ColumnDesc>> stored;
    const TaqlTable result = run_select(select, tables, stored);
    create(describe(result, stored), std::span<const std::vector<RecordValue>>(result.columns));
    return path;
}

}  // namespace vornakel::taql
