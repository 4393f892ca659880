// The handle: opening and naming, and the handle-level operations that the
// other parts of the class build on.

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/base/process_memory.hpp"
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
    // What large reads left free in the heap, and the caches the table
    // held, go back to the system. Not behind the statements' millisecond:
    // a close right after a statement's look would leave the caches it
    // just freed resident until some later statement.
    trim_heap_if_worth(false);
}

namespace {

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the heap is next looked at after a statement: mallinfo2 walks the
// free chunks of every arena, which in a program holding many arrays takes
// longer than a small statement. A statement that left tens of MB free took
// milliseconds to fill them, so a look at most once a millisecond (or less
// often when the look itself is slow) still follows each large one.
std::atomic<std::int64_t> next_look_ns{0};
// When a close may look next. A close frees the caches of its table, which
// may have been filled long before, so the millisecond does not hold it; only
// the look's own cost does, which keeps looks a small share of the time: a
// close that comes sooner than 50 looks' time after another look (tens of
// microseconds in a heap of few free chunks) is the one not followed.
std::atomic<std::int64_t> next_close_look_ns{0};
// The free bytes left after the last trim, or fewer seen since: the holes
// between live chunks that a trim already gave back stay on the free lists.
// What is freed beyond them is worth a trim; trimming for them again would
// madvise the same pages at every statement.
std::atomic<std::size_t> free_floor{0};
// The anonymous resident bytes after the last trim, or fewer seen since.
// The floor cannot see holes that were filled and freed again (a large read
// frees its cells before it returns): their pages are resident once more
// while the free bytes are back at the floor. Growth beyond this shows them.
std::atomic<std::size_t> resident_base{0};

}  // namespace

// The state is read and written relaxed and apart: two threads that pass the
// gate together both look and may both trim, which costs time and no more;
// each figure they store is one a look saw.
void trim_heap_if_worth(bool gated) noexcept {
    constexpr std::size_t worth_trimming = std::size_t{32} << 20;
    constexpr std::int64_t look_every_ns = 1'000'000;
    constexpr std::int64_t look_cost_share = 50;
    const std::int64_t start = steady_ns();
    if (start < (gated ? next_look_ns : next_close_look_ns).load(std::memory_order_relaxed)) return;
    std::size_t free = mallinfo2().fordblks;
    // Few free bytes leave nothing worth a trim, whatever is resident: the
    // read of statm (several syscalls) is not paid then.
    const std::size_t resident = free >= worth_trimming ? anonymous_resident() : 0;
    // The pace follows the look, not the trim: a trim is paid only for
    // memory that was freed, and must not hold back the next look.
    const std::int64_t looked = steady_ns();
    const std::int64_t pause = look_cost_share * (looked - start);
    next_close_look_ns.store(looked + pause, std::memory_order_relaxed);
    next_look_ns.store(looked + std::max(look_every_ns, pause), std::memory_order_relaxed);
    std::size_t floor = free_floor.load(std::memory_order_relaxed);
    if (free >= worth_trimming) {
        const std::size_t base = resident_base.load(std::memory_order_relaxed);
        if (free >= floor + worth_trimming || resident >= base + worth_trimming) {
            malloc_trim(0);
            free = mallinfo2().fordblks;
            floor = free;
            resident_base.store(anonymous_resident(), std::memory_order_relaxed);
        } else if (resident < base) {
            resident_base.store(resident, std::memory_order_relaxed);
        }
    }
    free_floor.store(std::min(floor, free), std::memory_order_relaxed);
}

}  // namespace vornakel::py::tables
