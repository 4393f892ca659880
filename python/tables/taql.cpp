// TaQL from Python: the module function `taql`, the query methods of
// `table`, and the result tables they give. A plain row selection of one
// table becomes a reference table (a row view, no cell copied), and so does
// the empty answer of UPDATE, DELETE and INSERT (no rows of their first
// table); every other in-memory result is written into a scratch directory
// and opened as a writable handle that owns it.

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/scratch.hpp"
#include "core/table/create.hpp"
#include "core/table/release_later.hpp"
#include "core/taql/column_types.hpp"
#include "core/taql/error.hpp"
#include "core/taql/execute.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/source.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/table_class.hpp"
#include "python/tables/taql_methods.hpp"

namespace vornakel::py::tables {

namespace fs = std::filesystem;

namespace {

// Result tables, reference tables and tables a statement created never
// take a lock in table.lock.
const LockOptions result_options = LockOptions::nolock();

std::string path_text(const fs::path& p) { return is_valid_utf8(p.native()) ? p.native() : std::string(); }

// ---------------------------------------------------------------- result tables

// A column of the result table, typed by its first cell, or by what the
// statement declares when it has no row.
ColumnDesc result_column(const taql::TaqlTable& result, std::size_t i) {
    const std::vector<RecordValue>& cells = result.columns[i];
    ColumnDesc c;
    c.name = result.colnames[i];
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    if (taql::take_declared(c, result, i)) return c;
    const RecordValue first = cells.empty() ? RecordValue(std::int32_t{0}) : cells.front();
    DataType scalar = DataType::Int;
    switch (first.kind()) {
        case RecordValue::Kind::String:
        case RecordValue::Kind::Table: scalar = DataType::String; break;
        case RecordValue::Kind::Record:
            // Records go to a record column: a column of any other type
            // cannot take them, and the result could not be written.
            c.data_type = DataType::Record;
            c.kind.v = ColumnKind::ScalarRecord{};
            return c;
        case RecordValue::Kind::Array:
            // A fixed shape only when every cell has it, as in a table whose
            // column holds arrays of several shapes: getcol then refuses
            // the column and getvarcol reads it, cell by cell.
            taql::describe_array_column(c, cells, true);
            return c;
        default: scalar = first.data_type(); break;
    }
    c.data_type = scalar;
    c.kind.v = ColumnKind::Scalar{zero_value(scalar)};
    return c;
}

std::shared_ptr<Table> result_to_table(const taql::TaqlTable& result) {
    // Until a write state owns the directory, a failure removes it.
    NewScratchDir scratch;
    const fs::path& dir = scratch.path();
    TableDesc desc;
    desc.keywords = result.source_keywords;
    for (std::size_t c = 0; c < result.colnames.size(); ++c)
        desc.columns.push_back(result_column(result, c));
    // The cells go to the files in one pass, not through an edit buffer,
    // and without an fsync: the directory is this process's own and goes
    // with it.
    table::create_table(dir, desc, result.columns, Replace::Atomic, table::Durability::Scratch);
    WriteStatePtr state = SharedTable::load(dir, result_options.core());
    state->adopt_scratch(dir);
    scratch.keep();
    SharedTable::enter(dir, state);
    return std::make_shared<Table>(path_text(dir), Inner(std::move(state)), result_options, true, false);
}

Ref result_handle(const taql::TaqlTable& result) {
    // Writing the table and entering it in the write registry wait for
    // files and mutexes: not with the interpreter lock.
    auto handle = without_gil([&] { return result_to_table(result); });
    // The memory a large result took goes back to the system. The empty
    // result of ALTER TABLE and DROPTABLE took none: a trim would only walk
    // the heap and make the next statement fault its pages in again.
    if (result.nrows() > 0) trim_heap_if_worth();
    return wrap_handle(std::move(handle));
}

[[noreturn]] void not_a_select(const taql::TaqlResult& r) {
    throw Error(fmt::format("taql: expected a SELECT result, got {}", taql::debug(r)));
}

// ---------------------------------------------------------------- sources

// Writes what the handle has pending before a statement that only reads
// the table. A flush that fails keeps its edits pending for the program's
// next flush or close, which report the failure: the statement reads the
// table as it stands.
void flush_for_reading(Table& h) {
    try {
        h.flush();
    } catch (const vornakel::Error&) {
    }
}

// What a handle's statements read: its own table when read-only; the
// directory with every pending edit flushed when writable.
CoreTablePtr core_source(Table& h) {
    h.auto_tick();
    flush_for_reading(h);
    return h.core().stored(gil_hook);
}

// Whether a statement only reads its tables: a selection without a target
// table, a count or a calculation. Any other may change them, and must not
// run over a table whose pending edits could not be written (reloading the
// changed table would drop them).
bool reads_only(const std::vector<taql::Tok>& toks) {
    if (toks.empty() || toks.front().kind != taql::Tok::Kind::Ident) return false;
    const taql::Statement kind = taql::statement_of(toks.front());
    if (kind == taql::Statement::Count || kind == taql::Statement::Calc) return true;
    // A selection starts with SELECT; the dispatch takes any unknown first
    // word for one too, and lets the parser refuse it.
    if (!taql::equals_ci(toks.front().text, "select")) return false;
    return std::none_of(toks.begin(), toks.end(), [](const taql::Tok& t) {
        return t.kind == taql::Tok::Kind::Ident && (taql::equals_ci(t.text, "into") || taql::equals_ci(t.text, "giving"));
    });
}

// The reference table of `rows` of `source`: a view over the source's own
// base, so that views never nest.
Ref reference_handle(const CoreTablePtr& source, std::vector<std::uint64_t> rows) {
    auto view = taql::reference_view(source, std::move(rows));
    const CoreTablePtr& base = view->view() ? view->view()->source : view;
    auto handle = std::make_shared<Table>(path_text(base->dir()), Inner(std::move(view)), result_options, false, true);
    // What the selection's sort and scratch took goes back to the system.
    trim_heap_if_worth();
    return wrap_handle(std::move(handle));
}

// Whether the statement is a plain selection of $1 that the row-number path
// serves; throws the parse errors of a SELECT and trailing tokens.
std::optional<taql::Select> plain_selection(std::vector<taql::Tok> toks, const TableDesc& desc) {
    if (toks.empty() || toks.front().kind != taql::Tok::Kind::Ident || !taql::equals_ci(toks.front().text, "select"))
        return std::nullopt;
    taql::Parser p(std::move(toks));
    taql::Select sel = p.parse_select();
    if (const taql::Tok* t = p.peek(); t && t->is_op(";")) p.next();
    if (!p.at_end()) {
        const auto& all = p.tokens();
        const std::span<const taql::Tok> rest(all.data() + p.pos(), all.size() - p.pos());
        throw taql::TaqlError::parse(fmt::format("trailing tokens after query: {}", taql::debug(rest)));
    }
    const auto* ref = std::get_if<taql::TableRef::Table>(&sel.table.v);
    if (sel.into || sel.unique || !sel.groupby.empty() || sel.having || !ref || ref->n != 1) return std::nullopt;
    if (!taql::identity_projection(sel, desc.columns)) return std::nullopt;
    return sel;
}

Ref run_select_text(Table& h, std::string_view sql) {
    const CoreTablePtr source = core_source(h);
    const taql::SourcePtr src = taql::table_source(source);
    if (auto sel = plain_selection(taql::tokenize(sql), source->desc())) {
        taql::EvalCtx ctx = taql::row_ctx(src, std::vector<taql::SourcePtr>{src});
        return reference_handle(source, taql::select_row_order(ctx, *sel));
    }
    const taql::TaqlResult r = taql::execute(sql, src);
    if (r.is_created()) not_a_select(r);
    return result_handle(std::get<taql::TaqlResult::Query>(r.v).table);
}

// ---------------------------------------------------------------- taql

// A plain selection of $1 through taql: a reference table over the chosen
// rows, as query gives, instead of a result table holding a copy of every
// cell of them. None for any other statement, and for one that does not
// parse (the statement runner then gives its message).
std::optional<Ref> reference_selection(std::vector<taql::Tok> toks, const std::vector<Table*>& handles) {
    if (handles.empty()) return std::nullopt;
    std::vector<CoreTablePtr> cores;
    std::vector<taql::SourcePtr> sources;
    for (Table* h : handles) {
        cores.push_back(core_source(*h));
        sources.push_back(taql::table_source(cores.back()));
    }
    std::optional<taql::Select> sel;
    try {
        sel = plain_selection(std::move(toks), cores.front()->desc());
    } catch (const vornakel::Error&) {
        return std::nullopt;
    }
    if (!sel) return std::nullopt;
    taql::EvalCtx ctx = taql::row_ctx(sources.front(), sources);
    return reference_handle(cores.front(), taql::select_row_order(ctx, *sel));
}

// The handles of the `tables` list, each a table object.
std::vector<Table*> listed_handles(PyObject* list) {
    std::vector<Table*> out;
    if (list == Py_None) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* o = PyList_GET_ITEM(list, i);
        if (!is_table_object(o)) raise_value_error("taql: expected table objects");
        out.push_back(&handle_of(o));
    }
    return out;
}

// What a statement holds of its tables, and a source over each.
struct StatementLocks {
    HeldTables held;
    std::vector<taql::SourcePtr> tables;
};

Ref taql_run(std::string_view query, PyObject* list) {
    // The statement's tokens, read once for the checks before it runs. A
    // statement that does not tokenize neither only reads nor names a
    // table: the statement runner reports its fault.
    std::optional<std::vector<taql::Tok>> toks;
    try {
        toks = taql::tokenize(query);
    } catch (const vornakel::Error&) {
    }
    // Pending edits reach the disk first, so the statement sees them.
    const bool reading = toks && reads_only(*toks);
    // A table named by its path, or listed through a read-only handle, may
    // have edits pending in a writable table object of this process (so may
    // the table a saved reference table reads from): the statement would
    // run without them, and the object, read again after a change, would
    // drop them. They go first, before the statement holds any table.
    std::vector<std::string> named;
    // A statement that is not reading has no further use for its tokens.
    if (toks) named = taql::table_paths_named(reading ? *toks : std::move(*toks));
    if (!reading)
        for (Table* h : listed_handles(list)) named.push_back(h->dir().string());
    // The shared tables of those an edit names by path, held with the listed
    // ones while it runs: another thread's edit of them waits for the
    // statement, rather than falling under it and being dropped after it.
    std::vector<SharedTablePtr> also;
    without_gil([&] {
        for (const std::string& path : named) {
            try {
                SharedTable::flush_edits_read_through(path);
            } catch (const vornakel::Error&) {
                if (!reading) throw;
            }
            if (!reading)
                if (SharedTablePtr t = SharedTable::find(path)) also.push_back(std::move(t));
        }
    });
    for (Table* h : listed_handles(list)) {
        if (reading) flush_for_reading(*h);
        else h->flush();
    }
    if (reading)
        if (auto reference = reference_selection(std::move(*toks), listed_handles(list)))
            return std::move(*reference);
    // Every handle is checked (ValueError "table is closed") before any
    // shared table is held.
    std::vector<Inner> inner;
    for (Table* h : listed_handles(list)) inner.push_back(h->inner());
    const std::string text(query);
    // The empty answer of an edit is a reference table of no rows over the
    // first table as the statement read it, described only: nothing is
    // written for it.
    CoreTablePtr first_read;
    // The statement holds its tables' mutexes from start to end: it runs
    // with the interpreter lock released, and lets them go before taking
    // the interpreter lock back.
    const taql::TaqlResult result = without_gil([&] {
        std::vector<std::string> touched;
        std::vector<taql::CellsWritten> cells_written;
        StatementLocks locks;
        // The held shared tables by registry key, found from their own
        // directories under the hold (the registry itself is not asked
        // while a table is held: its lookups take table mutexes).
        std::optional<std::vector<std::pair<std::string, SharedTable*>>> held_at;
        auto held_table = [&](const std::string& path) -> SharedTable* {
            if (!held_at) {
                held_at.emplace();
                for (SharedTable* t : locks.held.shared) held_at->emplace_back(SharedTable::registry_key(t->dir()), t);
            }
            if (held_at->empty()) return nullptr;
            const std::string key = SharedTable::registry_key(path);
            for (const auto& [k, t] : *held_at)
                if (k == key) return t;
            return nullptr;
        };
        // Every writable handle of a table the statement changed sees the
        // change, also when the statement failed after a first change
        // reached the disk: a handle left with the older description would
        // write it back. Held tables are read again before they are let go,
        // so that no edit of another thread is made on the older state and
        // dropped; the others, and what the registry must forget, after.
        taql::Statement kind = taql::Statement::Select;
        auto settle = [&] {
            std::vector<std::pair<std::string, SharedTable*>> forget;
            std::vector<std::string> later;
            for (const taql::CellsWritten& c : cells_written) {
                // A table whose cells alone changed is not read again now,
                // only when one of its handles next reads it.
                SharedTable* t = held_table(c.path);
                if (!t || !t->follow_cells_written_held(c.found, c.written)) continue;
                if (auto it = std::find(touched.begin(), touched.end(), c.path); it != touched.end()) touched.erase(it);
            }
            for (const auto& path : touched) {
                if (SharedTable* t = held_table(path)) {
                    if (!t->refresh_held(result_options.core())) forget.emplace_back(path, t);
                } else {
                    later.push_back(path);
                }
            }
            locks.held.locks.clear();
            for (const auto& [path, t] : forget) SharedTable::forget(path, t);
            for (const taql::CellsWritten& c : cells_written) {
                if (std::find(later.begin(), later.end(), c.path) == later.end()) continue;
                SharedTablePtr state = SharedTable::find(c.path);
                if (!state || !state->follow_cells_written(c.found, c.written)) continue;
                if (auto it = std::find(later.begin(), later.end(), c.path); it != later.end()) later.erase(it);
            }
            for (const auto& path : later) {
                SharedTablePtr state = SharedTable::find(path);
                if (!state) continue;
                // A table opened while the statement ran may hold edits made
                // since: after a change of rows or cells they stay, and its
                // next flush follows the table as the statement left it, as
                // after another process's change. A changed description
                // would be written back over by them.
                if (!state->refresh(result_options.core(), taql::edits_rows_or_cells(kind)))
                    SharedTable::forget(path, state.get());
            }
        };
        std::optional<taql::TaqlResult> r;
        try {
            locks.held = hold_tables(std::move(inner), std::move(also), !reading);
            for (const TablePtr& t : locks.held.tables) locks.tables.push_back(taql::table_source(t));
            r = taql::execute_into(text, locks.tables, touched, &cells_written, &kind);
            if (taql::edits_rows_or_cells(kind) && !locks.tables.empty())
                first_read = taql::core_table_of(*locks.tables.front());
        } catch (...) {
            settle();
            throw;
        }
        settle();
        if (first_read) {
            // The answer keeps only the description; the snapshot the
            // statement read (files a rewrite replaced among them) goes
            // here, without the interpreter lock, or on a helper thread.
            CoreTablePtr described = CoreTable::without_rows(*first_read);
            release_later(first_read);
            first_read = std::move(described);
        }
        return std::move(*r);
    });
    if (result.is_created()) {
        const std::string path = lossy_utf8(std::get<taql::TaqlResult::Created>(result.v).path);
        auto handle = without_gil([&] { return Table::open_or_create(path, true, result_options); });
        return wrap_handle(std::move(handle));
    }
    const taql::TaqlTable& answer = std::get<taql::TaqlResult::Query>(result.v).table;
    // The answer names the table and its columns and reads no cell: it
    // keeps none of the files, maps and lock records the statement read
    // through, which the statement itself may have replaced.
    if (first_read && answer.colnames.empty() && answer.nrows() == 0)
        return reference_handle(first_read, {});
    return result_handle(answer);
}

}  // namespace

Ref taql_function(PyObject*, Args& a) {
    const std::string_view query = a.str("query");
    PyObject* list = a.get("tables");
    if (list != Py_None && !PyList_Check(list)) a.type_error("tables", "list or None");
    (void)a.str("style");
    if (PyObject* ro = a.get("_readonly"); ro != Py_None && !PyBool_Check(ro)) a.type_error("_readonly", "bool or None");
    return taql_run(query, list);
}

Ref cleanup_scratch_function(PyObject*) {
    return Ref::check(PyLong_FromSize_t(cleanup_scratch_dirs()));
}

Ref flush_pending_function(PyObject*) {
    // Programs written for python-casacore rely on their edits reaching the
    // disk without flush or close.
    without_gil([] { SharedTable::flush_all_unattended(); });
    return Ref::borrow(Py_None);
}

Ref select_run(PyObject* self, Args& a) { return run_select_text(handle_of(self), a.str("sql")); }

Ref query_method(PyObject* self, Args& a) {
    // python-casacore writes the selection as a table of that name; doing
    // nothing with it would leave the program to open a table that does not
    // exist, or an old one. An empty name is python-casacore's "none"; a
    // path or bytes names a table as well as a text does.
    if (PyObject* name = a.get("name");
        name != Py_None && !(PyUnicode_Check(name) && PyUnicode_GetLength(name) == 0)) {
        const Ref repr = Ref::check(PyObject_Repr(name));
        raise_type_error(fmt::format("query: name {} is not taken, no table is written; write the rows into a "
                                     "table with SELECT ... INTO through taql",
                                     utf8_view(repr.get())));
    }
    return run_select_text(handle_of(self), fmt::format("SELECT * FROM $1 WHERE {}", a.str("query")));
}

Ref select_method(PyObject* self, Args& a) {
    const std::string text = fmt::format("SELECT * FROM $1 WHERE {}", a.str("query"));
    (void)a.flag("_sort");
    (void)a.flag("_only_unnamed");
    return run_select_text(handle_of(self), text);
}

Ref sort_method(PyObject* self, Args& a) {
    const std::string text = fmt::format("SELECT * FROM $1 ORDERBY {}", a.str("column"));
    (void)a.flag("_addtoprefix");
    return run_select_text(handle_of(self), text);
}

Ref taql_method(PyObject* self, Args& a) {
    const std::string_view query = a.str("query");
    (void)handle_of(self);
    Ref list = Ref::check(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Ref::borrow(self).release());
    return taql_run(query, list.get());
}

Ref materialise_result(PyObject* self) {
    const CoreTablePtr source = core_source(handle_of(self));
    const taql::TaqlResult r = taql::execute("SELECT * FROM $1", taql::table_source(source));
    if (r.is_created()) not_a_select(r);
    return result_handle(std::get<taql::TaqlResult::Query>(r.v).table);
}

}  // namespace vornakel::py::tables
