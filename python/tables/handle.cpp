// The handle: opening and naming, and the handle-level operations that the
// other parts of the class build on.

#include <malloc.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"
#include "python/tables/column_array.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

namespace fs = std::filesystem;

namespace {

// The part before the first "::" and, when there is one, the part after.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view text) {
    const auto at = text.find("::");
    if (at == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, at), text.substr(at + 2)};
}

std::string handle_name(std::string_view text) {
    const auto [before, after] = split_name(text);
    std::string name = lossy_utf8(absolute_dir(fs::path(std::string(before))).native());
    if (after) name = fmt::format("{}::{}", name, *after);
    return name;
}

}  // namespace

fs::path Table::dir_of(std::string_view name) {
    const auto [before, after] = split_name(name);
    if (!after) return fs::path(std::string(name));
    return fs::path(std::string(before)) / fs::path(std::string(*after));
}

std::shared_ptr<Table> Table::open_or_create(std::string_view text, bool writable, const LockOptions& options,
                                             const TableRecord* tabledesc, const TableRecord* dminfo,
                                             std::uint64_t rows) {
    const std::string name = handle_name(text);
    const fs::path dir = dir_of(name);

    if (tabledesc) {
        TableDesc desc = TableDesc::from_desc_record(*tabledesc);
        if (dminfo) apply_dminfo(*dminfo, desc.columns);
        auto state = std::make_shared<WriteState>();
        WriteData& d = state->data;
        d.dir = absolute_dir(dir);
        d.edit.emplace(WritableTable::create_with_lock(dir, std::move(desc), options.core()));
        d.edit->flush();
        if (rows > 0) {
            d.edit->nrow += rows;
            d.edit->flush();
        }
        d.snapshot = CoreTable::open_with_lock(dir, false, snapshot_options(options).core());
        d.dir_fd = open_dir_fd(d.dir);
        register_write(dir, state);
        return std::make_shared<Table>(name, Inner(std::move(state)), options, writable, false);
    }

    if (!writable) {
        // Edits this thread holds for the directory reach the disk first, so
        // the new reader sees them; a failure leaves it to read the disk.
        // Edits of another thread are left to it: they may be half done, and
        // a reader must see the table as it was or as it will be, not between.
        if (WriteStatePtr state = find_write(dir)) {
            try {
                flush_own_edits(*state);
            } catch (const std::exception&) {
            }
        }
        CoreTablePtr table = CoreTable::open_with_lock(dir, true, options.core());
        return std::make_shared<Table>(name, Inner(std::move(table)), options, false, false);
    }

    WriteStatePtr state = find_write(dir);
    if (!state && is_saved_reference(dir)) {
        // A saved selection of another table: writing it as a table of its
        // own would detach it from its source. It is read through the
        // source, and writes are refused as for any reference table.
        CoreTablePtr table = CoreTable::open_with_lock(dir, true, options.core());
        return std::make_shared<Table>(name, Inner(std::move(table)), options, false, true);
    }
    if (!state) {
        // Two threads opening the directory at once end with one write state.
        state = register_write_if_absent(dir, new_write_state(dir, options));
        return std::make_shared<Table>(name, Inner(std::move(state)), options, true, false);
    }
    // Another process may have added rows since this state was read; a
    // state with pending edits is kept as it is.
    bool reload = false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->data.dirty && state->data.edit) {
            const auto synced = lock_sync_nrrow(dir);
            reload = synced && *synced != 0 && *synced > state->data.edit->nrow;
        }
    }
    if (reload && !refresh_write(dir, *state, options))
        throw Error(fmt::format("{}: table changed on disk and could not be reloaded", lossy_utf8(dir.native())));
    if (options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait) {
        std::lock_guard lock(state->mutex);
        try {
            if (state->data.edit) state->data.edit->lock(true, options.mode == LockMode::Permanent ? 1 : 0);
        } catch (const Error&) {
            throw Error(fmt::format("Permanent lock on table {} could not be acquired", lossy_utf8(dir.native())));
        }
    }
    return std::make_shared<Table>(name, Inner(std::move(state)), options, true, false);
}

Table::~Table() {
    // A query result's write state owns its scratch directory: when only the
    // registry is left holding it, the entry goes with this last handle.
    auto* w = std::get_if<WriteStatePtr>(&inner_);
    if (!w || !*w) return;
    bool scratch = false;
    {
        std::lock_guard lock((*w)->mutex);
        scratch = (*w)->data.scratch.has_value();
    }
    if (scratch && w->use_count() <= 2) unregister_write(dir(), w->get());
}

void Table::throw_closed() { raise_value_error("table is closed"); }

Inner Table::inner() {
    auto lock = lock_holding_gil(inner_mutex_);
    if (closed_) throw_closed();
    return inner_;
}

void Table::replace_table(CoreTablePtr table) {
    CoreTablePtr old;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (auto* t = std::get_if<CoreTablePtr>(&inner_); t && !closed_) {
            old = std::move(*t);
            *t = std::move(table);
        }
    }
    // The old table may release a lock when it goes: not under the mutex.
    if (old) without_gil([&] { old.reset(); });
}

TableDesc Table::desc() {
    const Inner in = inner();
    if (const auto* t = std::get_if<CoreTablePtr>(&in)) return (*t)->desc();
    const WriteStatePtr& w = std::get<WriteStatePtr>(in);
    auto lock = lock_holding_gil(w->mutex);
    return w->data.edit->desc;
}

std::size_t Table::col_index(std::string_view column) {
    const Inner in = inner();
    auto find = [&](const TableDesc& d) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < d.columns.size(); ++i)
            if (d.columns[i].name == column) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> i;
    if (const auto* t = std::get_if<CoreTablePtr>(&in)) {
        i = find((*t)->desc());
    } else {
        const WriteStatePtr& w = std::get<WriteStatePtr>(in);
        auto lock = lock_holding_gil(w->mutex);
        i = find(w->data.edit->desc);
    }
    if (!i) raise(PyExc_KeyError, fmt::format("no such column: {}", column));
    return *i;
}

std::uint64_t Table::row_count() {
    const Inner in = inner();
    if (const auto* t = std::get_if<CoreTablePtr>(&in)) return (*t)->nrows();
    const WriteStatePtr& w = std::get<WriteStatePtr>(in);
    auto lock = lock_holding_gil(w->mutex);
    const WritableTable& e = *w->data.edit;
    return e.desc.columns.empty() ? 0 : e.nrow;
}

std::uint64_t Table::store_col_len(std::uint64_t column) {
    const Inner in = inner();
    const auto* w = std::get_if<WriteStatePtr>(&in);
    if (!w) return 0;
    auto lock = lock_holding_gil((*w)->mutex);
    const WritableTable& e = *(*w)->data.edit;
    return column < e.desc.columns.size() ? e.nrow : 0;
}

void Table::flush() {
    // The flush takes the write lock of table.lock: no interpreter lock.
    without_gil([&] {
        std::lock_guard lock(inner_mutex_);
        if (const auto* w = std::get_if<WriteStatePtr>(&inner_)) flush_if_dirty(**w);
    });
}

void Table::close() {
    if (closed_) return;
    flush();
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (std::holds_alternative<CoreTablePtr>(inner_)) {
            // Only this handle's claims go; the process keeps the lock while
            // another holder in it still has one.
            std::optional<LockHold> hold = std::move(user_read_);
            user_read_.reset();
            if (hold) without_gil([&] { hold->release(); });
        }
    }
    release_table_read_lock();
    // The handle lets go of its table: nothing can reach the disk through it
    // from now on. Its write state stays registered for other handles.
    Inner old;
    std::optional<LockHold> write_hold;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        closed_ = true;
        old = std::exchange(inner_, Inner(CoreTablePtr()));
        write_hold = std::move(user_write_);
        user_write_.reset();
    }
    // A table or hold that goes may give a lock back: not with the interpreter lock.
    without_gil([&] {
        old = Inner(CoreTablePtr());
        write_hold.reset();
    });
    trim_column_arrays();
    malloc_trim(0);
}

}  // namespace vornakel::py::tables
