// The handle: opening and naming, and the handle-level operations that the
// other parts of the class build on.

#include <malloc.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "python/binding/errors.hpp"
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

std::shared_ptr<Table> Table::open_or_create(std::string_view text, bool writable, const LockOptions& options) {
    const std::string name = handle_name(text);
    const fs::path dir = dir_of(name);
    (void)writable;
    // Edits held for the directory in this process reach the disk first, so
    // the new reader sees them; a failure leaves it to read the disk as is.
    if (WriteStatePtr state = find_write(dir)) {
        try {
            flush_if_dirty(*state);
        } catch (const std::exception&) {
        }
    }
    CoreTablePtr table = CoreTable::open_with_lock(dir, true, options.core());
    return std::make_shared<Table>(name, Inner(std::move(table)), options, false, false);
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

Inner Table::inner() {
    auto lock = lock_holding_gil(inner_mutex_);
    return inner_;
}

void Table::replace_table(CoreTablePtr table) {
    CoreTablePtr old;
    {
        auto lock = lock_holding_gil(inner_mutex_);
        if (auto* t = std::get_if<CoreTablePtr>(&inner_)) {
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
    return w->data.snapshot->desc();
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
        i = find(w->data.snapshot->desc());
    }
    if (!i) raise(PyExc_KeyError, fmt::format("no such column: {}", column));
    return *i;
}

std::uint64_t Table::row_count() {
    const Inner in = inner();
    if (const auto* t = std::get_if<CoreTablePtr>(&in)) return (*t)->nrows();
    const WriteStatePtr& w = std::get<WriteStatePtr>(in);
    auto lock = lock_holding_gil(w->mutex);
    if (w->data.snapshot->desc().columns.empty()) return 0;
    return w->data.snapshot->nrows();
}

std::uint64_t Table::store_col_len(std::uint64_t column) {
    const Inner in = inner();
    const auto* w = std::get_if<WriteStatePtr>(&in);
    if (!w) return 0;
    auto lock = lock_holding_gil((*w)->mutex);
    const auto& d = (*w)->data;
    return column < d.snapshot->desc().columns.size() ? d.snapshot->nrows() : 0;
}

void Table::flush() {
    auto lock = lock_holding_gil(inner_mutex_);
    const auto* w = std::get_if<WriteStatePtr>(&inner_);
    if (!w) return;
    WriteState& state = **w;
    without_gil([&] { flush_if_dirty(state); });
}

void Table::close() {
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
    malloc_trim(0);
}

}  // namespace vornakel::py::tables
