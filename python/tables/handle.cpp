// The handle: opening and naming, and the handle-level operations that the
// other parts of the class build on.

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/scratch.hpp"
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
        WriteStatePtr state = SharedTable::create(dir, std::move(desc), options.core(), rows);
        return std::make_shared<Table>(name, Inner(std::move(state)), options, writable, false);
    }

    if (!writable) {
        // Edits this thread holds for the directory reach the disk first, so
        // the new reader sees them; a failure leaves it to read the disk.
        // Edits of another thread are left to it: they may be half done, and
        // a reader must see the table as it was or as it will be, not between.
        if (WriteStatePtr state = SharedTable::find(dir)) {
            try {
                state->flush_own_edits();
            } catch (const std::exception&) {
            }
        }
        CoreTablePtr table = CoreTable::open_with_lock(dir, true, options.core());
        return std::make_shared<Table>(name, Inner(std::move(table)), options, false, false);
    }

    if (WriteStatePtr state = SharedTable::open(dir, options.core(), true))
        return std::make_shared<Table>(name, Inner(std::move(state)), options, true, false);
    // A saved selection of another table: writing it as a table of its own
    // would detach it from its source. It is read through the source, and
    // writes are refused as for any reference table.
    CoreTablePtr table = CoreTable::open_with_lock(dir, true, options.core());
    return std::make_shared<Table>(name, Inner(std::move(table)), options, false, true);
}

std::shared_ptr<Table> Table::create_in_memory(const TableRecord& tabledesc, const TableRecord* dminfo,
                                               std::uint64_t rows) {
    TableDesc desc = TableDesc::from_desc_record(tabledesc);
    if (dminfo) apply_dminfo(*dminfo, desc.columns);
    // Until the write state owns the directory, a failure removes it.
    NewScratchDir dir;
    // Nobody else can reach the directory: no table locking.
    const LockOptions options = LockOptions::nolock();
    WriteStatePtr state = SharedTable::create(dir.path(), std::move(desc), options.core(), rows);
    state->adopt_scratch(dir.path());
    dir.keep();
    return std::make_shared<Table>(lossy_utf8(dir.path().native()), Inner(std::move(state)), options, true, false);
}

void Table::close() {
    if (core_.closed()) return;
    core_.close(gil_hook);
    trim_column_arrays();
    // What large reads left free in the heap goes back to the system.
    trim_heap_if_worth();
}

namespace {

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the heap is next looked at: mallinfo2 walks the free chunks of every
// arena, which in a program holding many arrays takes longer than a small
// statement. A statement that left tens of MB free took milliseconds to
// fill them, so a look at most once a millisecond (or less often when the
// look itself is slow) still follows each large one.
std::atomic<std::int64_t> next_look_ns{0};
// The free bytes left after the last trim, or fewer seen since: the holes
// between live chunks that a trim already gave back stay on the free lists.
// Only what is freed beyond them is worth a trim; trimming for them again
// would madvise the same pages at every statement.
std::atomic<std::size_t> free_floor{0};

}  // namespace

void trim_heap_if_worth() noexcept {
    constexpr std::size_t worth_trimming = std::size_t{32} << 20;
    constexpr std::int64_t look_every_ns = 1'000'000;
    const std::int64_t start = steady_ns();
    if (start < next_look_ns.load(std::memory_order_relaxed)) return;
    std::size_t free = mallinfo2().fordblks;
    const std::int64_t looked = steady_ns();
    next_look_ns.store(looked + std::max(look_every_ns, 50 * (looked - start)), std::memory_order_relaxed);
    std::size_t floor = free_floor.load(std::memory_order_relaxed);
    if (free >= floor + worth_trimming) {
        malloc_trim(0);
        free = mallinfo2().fordblks;
        floor = free;
    }
    free_floor.store(std::min(floor, free), std::memory_order_relaxed);
}

}  // namespace vornakel::py::tables
