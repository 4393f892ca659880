#include "core/table/table_handle.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/thread_exit.hpp"
#include "core/table/column_block.hpp"
#include "core/table/held_writes.hpp"
#include "core/table/indirect_fill.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/slice_fill.hpp"

namespace vornakel {

namespace fs = std::filesystem;

TableHandleError TableHandleError::closed() { return {Kind::Closed, "table is closed"}; }

TableHandleError TableHandleError::no_such_column(std::string_view column) {
    return {Kind::NoSuchColumn, fmt::format("no such column: {}", column)};
}

TableHandleError TableHandleError::not_writable(const fs::path& dir) {
    return {Kind::NotWritable, fmt::format("table {} is not writable: it was opened read-only", lossy_utf8(dir.native()))};
}

TableHandleError TableHandleError::reference() {
    return {Kind::Reference,
            "this is a reference table (a query()/sort() result): vornakel does not route writes through its row "
            "order yet (casacore does), so it is read-only \u2014 write through the source table instead"};
}

namespace {

constexpr LockOptions nolock_options() noexcept { return {5, 0, LockMode::NoLock, false}; }

// What f() returns, run with the caller's lock released.
template <class F>
auto released(const WaitHook& hook, F&& f) {
    std::optional<std::invoke_result_t<F>> out;
    hook.run_released([&] { out.emplace(f()); });
    return std::move(*out);
}

std::string gave_up(bool write, const fs::path& dir) {
    return fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}", write ? "write" : "read",
                       lossy_utf8(dir.native()));
}

LockMode derived_mode(LockMode m) {
    if (m == LockMode::AutoNoRead || m == LockMode::Default) return LockMode::Auto;
    if (m == LockMode::UserNoRead) return LockMode::User;
    return m;
}

}  // namespace

// ---------------------------------------------------------------- state

TableHandle::Inner TableHandle::inner(const WaitHook& hook) {
    return with_lock(inner_mutex_, hook, [&] {
        if (closed_) throw TableHandleError::closed();
        return inner_;
    });
}

SharedTablePtr TableHandle::writable(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) {
        // Image puts this process holds for the table go first: written out
        // after this edit, they would undo it.
        if (held_writes_pending()) hook.run_released([&] { write_held_writes(dir_); });
        return *w;
    }
    if (reference_) throw TableHandleError::reference();
    throw TableHandleError::not_writable(dir_);
}

TablePtr TableHandle::stored(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in)) return *t;
    return std::get<SharedTablePtr>(in)->snapshot(hook);
}

void TableHandle::replace_table(TablePtr table, const WaitHook& hook) {
    TablePtr old = with_lock(inner_mutex_, hook, [&] {
        TablePtr out;
        if (auto* t = std::get_if<TablePtr>(&inner_); t && !closed_) {
            out = std::move(*t);
            *t = std::move(table);
        }
        return out;
    });
    // The old table may release a lock when it goes: not under the mutex.
    if (old) hook.run_released([&] { old.reset(); });
}

// ---------------------------------------------------------------- reads

ColumnSnapshot TableSnapshot::column(std::string_view name) const {
    if (const ColumnDesc* c = layout.desc->column(name))
        return column(static_cast<std::size_t>(c - layout.desc->columns.data()));
    throw TableHandleError::no_such_column(name);
}

ColumnSnapshot TableSnapshot::column(std::size_t index) const {
    if (index >= layout.desc->columns.size()) throw TableHandleError::no_such_column(fmt::format("#{}", index));
    return {inner, {layout, index}};
}

TableSnapshot TableHandle::snapshot(const WaitHook& hook) {
    Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in)) {
        TableLayout layout{SharedTableDesc((*t)->shared_desc()), (*t)->nrows()};
        return {std::move(in), std::move(layout)};
    }
    TableLayout layout = std::get<SharedTablePtr>(in)->layout(hook);
    return {std::move(in), std::move(layout)};
}

ColumnSnapshot TableHandle::column(std::string_view name, const WaitHook& hook) { return snapshot(hook).column(name); }

TableDesc TableHandle::desc(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in)) return (*t)->desc();
    return std::get<SharedTablePtr>(in)->desc(hook);
}

std::size_t TableHandle::column_index(std::string_view column, const WaitHook& hook) {
    const Inner in = inner(hook);
    std::optional<std::size_t> i;
    if (const auto* t = std::get_if<TablePtr>(&in))
        i = (*t)->column_index(column);
    else
        i = std::get<SharedTablePtr>(in)->column_index(column, hook);
    if (!i) throw TableHandleError::no_such_column(column);
    return *i;
}

std::uint64_t TableHandle::row_count(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in)) return (*t)->nrows();
    return std::get<SharedTablePtr>(in)->row_count(hook);
}

std::optional<ColumnDesc> TableHandle::column_desc(std::size_t column, const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in)) {
        const auto& columns = (*t)->desc().columns;
        if (column >= columns.size()) return std::nullopt;
        return columns[column];
    }
    return std::get<SharedTablePtr>(in)->column_desc(column, hook);
}

std::uint64_t TableHandle::column_length(std::size_t column, const WaitHook& hook) {
    const Inner in = inner(hook);
    const auto* w = std::get_if<SharedTablePtr>(&in);
    return w ? (*w)->column_length(column, hook) : 0;
}

RecordValue TableHandle::read_cell(const ColumnSnapshot& column, std::uint64_t row, const WaitHook& hook) {
    const Inner& in = column.inner;
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->read_cell(column.at, row, hook);
    const TablePtr& t = std::get<TablePtr>(in);
    if (row >= t->nrows()) throw SharedTableError::row_out_of_range(row, t->nrows());
    return released(hook, [&] { return t->getcell(column.index(), row); });
}

std::vector<RecordValue> TableHandle::read_cells(const ColumnSnapshot& column, std::uint64_t start,
                                                 std::uint64_t count, std::uint64_t incr, const WaitHook& hook) {
    const Inner& in = column.inner;
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->read_cells(column.at, start, count, incr, hook);
    const TablePtr& t = std::get<TablePtr>(in);
    const std::uint64_t end = strided_end(start, count, incr);
    if (end > t->nrows()) throw SharedTableError::range_out_of_range(start, end, t->nrows());
    return released(hook, [&] {
        if (incr == 1) return t->getcol(column.index(), start, count);
        // Every incr-th row, read as the rows of a reference table.
        std::vector<std::uint64_t> rows;
        rows.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) rows.push_back(start + k * incr);
        return Table::reference(t, std::move(rows))->getcol(column.index(), 0, count);
    });
}

std::vector<RecordValue> TableHandle::read_cells_sliced(const ColumnSnapshot& column, std::uint64_t start,
                                                        std::uint64_t count, std::uint64_t incr,
                                                        std::span<const std::int64_t> blc,
                                                        std::span<const std::int64_t> trc,
                                                        std::span<const std::int64_t> inc, const WaitHook& hook) {
    const Inner& in = column.inner;
    if (const auto* w = std::get_if<SharedTablePtr>(&in))
        return (*w)->read_cells_sliced(column.at, start, count, incr, blc, trc, inc, hook);
    const TablePtr& t = std::get<TablePtr>(in);
    const std::uint64_t end = strided_end(start, count, incr);
    if (end > t->nrows()) throw SharedTableError::range_out_of_range(start, end, t->nrows());
    return released(hook, [&] {
        std::vector<RecordValue> out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k)
            out.push_back(table::slice_column_cell(t->getcell(column.index(), start + k * incr), blc, trc, inc));
        if (count >= drop_pages_from_rows) t->drop_data_file_pages();
        return out;
    });
}

bool TableHandle::read_stored(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                              std::uint64_t incr, const SharedTable::StoredRead& read, const WaitHook& hook) {
    const Inner& in = column.inner;
    if (const auto* w = std::get_if<SharedTablePtr>(&in))
        return (*w)->read_stored(column.at, start, count, incr, read, hook);
    const TablePtr& t = std::get<TablePtr>(in);
    const std::size_t c = column.index();
    if (strided_end(start, count, incr) > t->nrows() ||
        !(t->raw_column_supported(c) || string_fill_serves(*t, c) || indirect_fill_serves(*t, c)))
        return false;
    return released(hook, [&] { return read(t, c); });
}

bool TableHandle::fill_raw(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                           std::uint64_t incr, bool fresh, std::span<std::uint8_t> out,
                           std::optional<std::uint64_t>* first_missing, const WaitHook& hook) {
    // Cells put as one block and not yet flushed are copied from it.
    if (const auto* w = std::get_if<SharedTablePtr>(&column.inner)) {
        if ((*w)->fill_from_block(column.at, start, count, incr, out, hook)) {
            if (first_missing) first_missing->reset();
            return true;
        }
    }
    return read_stored(
        column, start, count, incr,
        [&](const TablePtr& t, std::size_t c) {
            if (!t->raw_column_supported(c)) return false;
            const auto missing = fill_raw_strided(t, c, start, count, incr, out, fresh);
            if (first_missing) *first_missing = missing;
            return true;
        },
        hook);
}

std::optional<std::vector<std::uint32_t>> TableHandle::stored_cell_shape(const ColumnSnapshot& column,
                                                                         std::uint64_t start, std::uint64_t count,
                                                                         const WaitHook& hook) {
    std::optional<std::vector<std::uint32_t>> shape;
    read_stored(
        column, start, count, 1,
        [&](const TablePtr& t, std::size_t c) {
            shape = indirect_first_shape(*t, c, start, count);
            return shape.has_value();
        },
        hook);
    return shape;
}

bool TableHandle::fill_cells_of_shape(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                                      std::span<const std::uint32_t> shape, bool fresh, std::span<std::uint8_t> out,
                                      std::optional<std::uint64_t>* first_missing, const WaitHook& hook) {
    return read_stored(
        column, start, count, 1,
        [&](const TablePtr& t, std::size_t c) {
            const auto filled = fill_indirect(*t, c, start, count, shape, out, fresh);
            if (filled && first_missing) *first_missing = filled->first_missing;
            return filled.has_value();
        },
        hook);
}

bool TableHandle::fill_slice(const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count, std::uint64_t incr,
                             std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                             std::span<const std::int64_t> inc, std::span<std::uint8_t> out, const WaitHook& hook) {
    return read_stored(
        column, start, count, incr,
        [&](const TablePtr& t, std::size_t c) {
            if (!slice_fill_serves(*t, c)) return fill_slice_of_records(*t, c, start, count, incr, blc, trc, inc, out);
            fill_slice_bytes(*t, c, start, count, incr, blc, trc, inc, out);
            return true;
        },
        hook);
}

std::optional<StringColumn> TableHandle::read_strings(const ColumnSnapshot& column, std::uint64_t start,
                                                      std::uint64_t count, std::uint64_t incr, const WaitHook& hook) {
    std::optional<StringColumn> out;
    read_stored(
        column, start, count, incr,
        [&](const TablePtr& t, std::size_t c) {
            if (!string_fill_serves(*t, c)) return false;
            out = fill_strings(*t, c, start, count, incr);
            return true;
        },
        hook);
    return out;
}

std::vector<std::uint64_t> TableHandle::row_numbers(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* t = std::get_if<TablePtr>(&in); t && (*t)->view()) return (*t)->view()->rows;
    std::vector<std::uint64_t> rows(static_cast<std::size_t>(row_count(hook)));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    return rows;
}

// ---------------------------------------------------------------- locking

void TableHandle::release_table_read_lock(const WaitHook& hook) {
    const Inner in = inner(hook);
    const auto* t = std::get_if<TablePtr>(&in);
    if (!t || !(*t)->lock_file() || (*t)->held() != HeldLock::Read) return;
    // The table keeps its read claim as long as it lives: move to a copy
    // without lock file, and take the lock again at the next read.
    TablePtr copy = released(hook, [&] { return Table::open(dir_); });
    with_lock(auto_mutex_, hook, [&] { reload_pending_ = true; });
    replace_table(std::move(copy), hook);
}

void TableHandle::auto_tick(const WaitHook& hook) {
    if (held_writes_pending()) hook.run_released([&] { write_held_writes(dir_); });
    // The state is read and changed in short steps under auto_mutex_; the
    // opens between them wait for record locks with the caller's lock
    // released and hold no mutex.
    // May wait for the read lock while another process writes.
    const auto reopen = [&] {
        TablePtr t = released(hook, [&] { return Table::open_with_lock(dir_, true, options_); });
        replace_table(std::move(t), hook);
    };
    const bool reload = with_lock(auto_mutex_, hook, [&] { return std::exchange(reload_pending_, false); });
    if (reload) return reopen();
    const auto [in, locked] =
        with_lock(inner_mutex_, hook, [&] { return std::pair(inner_, user_read_ || user_write_); });
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) {
        if (*w) (*w)->follow_others(hook);
        return;
    }
    TablePtr table = std::get<TablePtr>(in);
    if (!table) return;
    if (!locked && table->written_here_since_open()) {
        // A writer of this process changed the table: its record locks
        // never asked this handle for the read lock, which the new table
        // takes beside the old one's before that goes. A lock the caller
        // took keeps the table as it was read then, until unlock.
        return reopen();
    }
    const LockOptions& o = table->lock_options();
    const std::shared_ptr<LockFile> lf = table->lock_file();
    if (o.mode != LockMode::Auto || !o.read_locking || !lf) return;
    if (!released(hook, [&] { return lf->inspect_requests(); })) return;
    // Another process waits for the table: give the read lock up now and
    // take it again lazily, at the next read.
    with_lock(auto_mutex_, hook, [&] { reload_pending_ = true; });
    TablePtr copy = released(hook, [&] {
        table.reset();
        return Table::open_with_lock(dir_, true, nolock_options());
    });
    replace_table(std::move(copy), hook);
}

void TableHandle::lock(bool write, std::uint32_t attempts, const WaitHook& hook) {
    with_lock(auto_mutex_, hook, [&] { reload_pending_ = false; });
    const Inner in = inner(hook);
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->lock(write, attempts, hook);
    // The wait for the record lock runs with the caller's lock released.
    hook.run_released([&] {
        TablePtr old;  // released after the mutex: it may give a lock back
        std::lock_guard guard(inner_mutex_);
        auto* t = std::get_if<TablePtr>(&inner_);
        if (!t || !*t) return;
        std::shared_ptr<LockFile> lf = (*t)->lock_file();
        // A table that gave its lock up has no lock file; the handle's own
        // options still ask for one.
        if (!lf && options_.mode != LockMode::NoLock)
            lf = attach(absolute_dir(dir_), options_.interval, derived_mode(options_.mode), false);
        if (!lf) return;
        std::optional<LockHold> hold = lf->acquire(write, attempts);
        if (!hold) throw Error(gave_up(write, dir_));
        // A write claim is kept beside a read one: locks do not nest.
        (write ? user_write_ : user_read_) = std::move(hold);
        // Read the table again under the lock just taken.
        old = std::exchange(*t, Table::open_with_lock(dir_, true, options_));
    });
}

void TableHandle::unlock(const WaitHook& hook) {
    const Inner in = inner(hook);
    if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->unlock(hook);
    std::optional<LockHold> hold = with_lock(inner_mutex_, hook, [&] { return std::exchange(user_read_, std::nullopt); });
    if (hold) {
        try {
            hook.run_released([&] { hold->release(); });
        } catch (const Error&) {
            with_lock(inner_mutex_, hook, [&] {
                if (!user_read_) user_read_ = std::move(hold);
            });
            throw;
        }
    }
    release_table_read_lock(hook);
}

bool TableHandle::haslock(bool write, const WaitHook& hook) {
    {
        const Inner in = inner(hook);
        if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->haslock(write, hook);
    }
    const std::shared_ptr<LockFile> lf = with_lock(inner_mutex_, hook, [&] {
        std::shared_ptr<LockFile> out;
        const auto* t = std::get_if<TablePtr>(&inner_);
        if (!t || !*t) return out;
        out = (*t)->lock_file();
        if (!out && user_write_) out = user_write_->lock_file();
        if (!out && user_read_) out = user_read_->lock_file();
        return out;
    });
    if (!lf) return false;
    const LockState held = released(hook, [&] { return lf->held(); });
    if (held == LockState::Write) return true;
    return held == LockState::Read && !write;
}

bool TableHandle::ismultiused(const WaitHook& hook) {
    const Inner in = inner(hook);
    try {
        if (const auto* w = std::get_if<SharedTablePtr>(&in)) return (*w)->ismultiused(hook);
        const std::shared_ptr<LockFile> lf = std::get<TablePtr>(in)->lock_file();
        if (!lf) return false;
        return released(hook, [&] { return lf->is_multi_used(); });
    } catch (const Error& e) {
        throw Error(fmt::format("storage error: {}: {}", lossy_utf8(dir_.native()), e.message()));
    }
}

// ---------------------------------------------------------------- lifetime

TableHandle::TableHandle(fs::path dir, Inner inner, LockOptions options, bool reference)
    : dir_(std::move(dir)), inner_(std::move(inner)), options_(options), reference_(reference) {
    if (const auto* w = std::get_if<SharedTablePtr>(&inner_); w && *w) (*w)->attach_handle();
}

TableHandle::~TableHandle() { release(true); }

void TableHandle::release(bool may_wait) noexcept {
    if (released_.exchange(true)) return;
    // The owner calls this with no other user of the handle left.
    auto* w = std::get_if<SharedTablePtr>(&inner_);
    // A program that never flushes or closes still expects its edits on
    // disk once its last handle of the table is gone.
    if (w && *w && (*w)->release_handle()) {
        (*w)->last_handle_gone(may_wait);
        // Without may_wait the process is ending: nothing is let go then.
        if (may_wait) {
            SharedTable::let_go(std::exchange(*w, nullptr));
        }
    }
}

void TableHandle::flush(const WaitHook& hook) {
    // The flush takes the write lock of table.lock: never with the caller's lock.
    hook.run_released([&] {
        std::lock_guard lock(inner_mutex_);
        if (const auto* w = std::get_if<SharedTablePtr>(&inner_)) (*w)->flush();
    });
}

void TableHandle::close(const WaitHook& hook) {
    if (closed_) return;
    // A close always ends the handle: a flush that fails is reported once
    // the handle has let go of everything.
    std::exception_ptr failure;
    try {
        flush(hook);
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only this handle's claims go; the process keeps the lock while
    // another holder in it still has one.
    std::optional<LockHold> hold = with_lock(inner_mutex_, hook, [&] {
        return std::holds_alternative<TablePtr>(inner_) ? std::exchange(user_read_, std::nullopt)
                                                        : std::optional<LockHold>();
    });
    if (hold) hook.run_released([&] { hold.reset(); });
    // A read-only table's own read lock goes with the table below: moving
    // it to a copy without lock file first (as unlock does) would read
    // table.dat again only to drop the copy at once.
    // The handle lets go of its table: nothing can reach the disk through it
    // from now on. A shared table stays registered while other handles hold it.
    std::pair<Inner, std::optional<LockHold>> gone = with_lock(inner_mutex_, hook, [&] {
        closed_ = true;
        return std::pair(std::exchange(inner_, Inner(TablePtr())), std::exchange(user_write_, std::nullopt));
    });
    // A table or hold that goes may give a lock back, and the last handle
    // of a shared table may flush: not with the caller's lock.
    hook.run_released([&] {
        if (auto* w = std::get_if<SharedTablePtr>(&gone.first); w && *w && !released_.exchange(true))
            if ((*w)->release_handle()) {
                // Edits whose flush just failed are not tried again behind
                // the caller's back: the error below is their report, and a
                // reopening reads the table as it is on disk.
                if (failure) (*w)->give_up_edits();
                else (*w)->last_handle_gone(true);
                SharedTable::let_go(std::exchange(*w, nullptr));
            }
        gone = {};
    });
    if (failure) std::rethrow_exception(failure);
}

HeldTables hold_tables(std::vector<TableHandle::Inner> inner, std::vector<SharedTablePtr> also, bool flush_first) {
    HeldTables out;
    out.inner = std::move(inner);
    out.also = std::move(also);
    // Each shared table once, taken in order of address: two statements
    // that hold the same tables never wait for each other in a circle.
    std::vector<SharedTable*>& shared = out.shared;
    for (const TableHandle::Inner& in : out.inner)
        if (const auto* w = std::get_if<SharedTablePtr>(&in)) shared.push_back(w->get());
    for (const SharedTablePtr& t : out.also)
        if (t) shared.push_back(t.get());
    std::sort(shared.begin(), shared.end(), std::less<>());
    shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
    std::vector<TablePtr> snapshots;
    for (SharedTable* t : shared) {
        SharedTable::Held h = t->hold(flush_first);
        out.locks.push_back(std::move(h.lock));
        snapshots.push_back(std::move(h.snapshot));
    }
    for (const TableHandle::Inner& in : out.inner) {
        if (const auto* t = std::get_if<TablePtr>(&in)) {
            out.tables.push_back(*t);
            continue;
        }
        const SharedTable* t = std::get<SharedTablePtr>(in).get();
        const auto at = std::lower_bound(shared.begin(), shared.end(), t, std::less<>());
        out.tables.push_back(snapshots[static_cast<std::size_t>(at - shared.begin())]);
    }
    return out;
}

}  // namespace vornakel
