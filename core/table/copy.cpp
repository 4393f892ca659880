/*
 * Brings the row counts of copied table.dat files up to date, copies table directories with or
 * without the subtables they reference, and rewrites a table under other data managers. Both patch
 * functions load table.dat whole, change the counts in memory through one helper and differ in how
 * they write the bytes back. A tree copy first writes out what this process still holds for the
 * source, then copies, with a callback that patches table.dat from the source's live count. A deep
 * copy goes on from there through a work list of tables whose keywords may name further tables.
 */
#include "core/table/copy.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/table_dat_nrow.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/dminfo.hpp"
#include "core/storage/file.hpp"
#include "core/storage/paths.hpp"
#include "core/storage/tree_copy.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/held_writes.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat_error.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace {

// Writes `nrow` into both row counts of the table.dat bytes of `file`;
// whether any byte changed. Throws TableDatError.
bool set_table_dat_nrow(std::vector<std::uint8_t>& bytes, const std::filesystem::path& file, std::uint64_t nrow) {
    // The column set keeps its own copy of the row count; patching only the
    // first would leave the file disagreeing with itself.
    TableDatNrowFields fields;
    try {
        fields = locate_table_dat_nrow(bytes);
    } catch (const TableDatNrowError& e) {
        // Each known kind becomes its own TableDatError; a kind outside these cases falls out of
        // the switch and is rethrown as it came.
        switch (e.kind()) {
            case TableDatNrowErrorKind::RootType: throw TableDatError::header_root_type(e.found);
            case TableDatNrowErrorKind::Version: throw TableDatError::header_version(e.stored_version);
            case TableDatNrowErrorKind::TooShort:
                throw TableDatError::io(Error(
                    fmt::format("table.dat too short to hold its row count at {}", debug_quote(file.string()))));
        }
        throw;
    } catch (const TableDescError& e) {
        throw TableDatError::table_desc(e);
    } catch (const AipsIoError& e) {
        throw TableDatError::aips_io(e);
    }
    // Checked before the first byte changes, so a count too large for either field leaves the
    // buffer, and with it the file, as it was.
    if (const auto f = fields.misfit(nrow))
        throw TableDatError::io(Error(fmt::format("row count {} does not fit the {} row-count field at byte {} of {}",
                                                  nrow, f->is_signed ? "31-bit" : "32-bit", f->position,
                                                  debug_quote(file.string()))));
    bool changed = false;
    // The table field is wrapped in an optional so that one loop serves both; an absent column-set
    // field is skipped.
    for (const auto& f : {std::optional(fields.table), fields.column_set}) {
        if (!f) continue;
        std::uint8_t* at = bytes.data() + f->position;
        for (std::size_t i = 0; i < f->width; ++i) {
            // Most significant byte first: with a width of 4 and nrow 258 the shifts are 24, 16, 8
            // and 0, which gives the bytes 0, 0, 1, 2.
            const auto b = static_cast<std::uint8_t>(nrow >> (8 * (f->width - 1 - i)));
            // Compared before the store below, since afterwards the old byte is gone; one
            // differing byte in either field is enough.
            changed = changed || at[i] != b;
            at[i] = b;
        }
    }
    return changed;
}

// Turns a read failure into a TableDatError, so that both patch functions report it like their
// other failures.
std::vector<std::uint8_t> read_table_dat(const std::filesystem::path& file) {
    try {
        return read_whole_file(file);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
}

}  // namespace

void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow) {
    const std::filesystem::path file = dir / "table.dat";
    std::vector<std::uint8_t> bytes = read_table_dat(file);
    (void)set_table_dat_nrow(bytes, file, nrow);
    try {
        write_atomic(file, bytes);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
}

void patch_new_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow) {
    const std::filesystem::path file = dir / "table.dat";
    std::vector<std::uint8_t> bytes = read_table_dat(file);
    // With no byte changed the file is not even opened for writing.
    if (!set_table_dat_nrow(bytes, file, nrow)) return;
    try {
        // Opened without O_TRUNC: the patched bytes have the length that was read, so writing them
        // from offset 0 covers the old content exactly. O_NOFOLLOW makes the open fail if
        // table.dat is a symbolic link, rather than write to its target.
        const FileDescriptor fd = open_file(file.string(), O_WRONLY | O_NOFOLLOW);
        if (!fd) throw OsError(errno);
        write_all_at(fd.get(), bytes.data(), bytes.size(), 0);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
}

void apply_dminfo_in_place(const std::filesystem::path& path, const TableRecord& dminfo) {
    const std::filesystem::path dir = absolute_dir(path);
    const auto table = Table::open(dir);
    const std::uint64_t n = table->nrows();
    TableDesc desc = table->desc();
    // Start from where the cells are, not from the stored description alone.
    bind_to_data_managers(desc, *table);
    // A record that cannot be applied is refused here, before the buffer is created or any cell is
    // read.
    try {
        apply_dminfo(dminfo, desc.columns);
    } catch (const DmInfoError& e) {
        throw TableDatError::storage(e.message());
    }
    WritableTable buffer = WritableTable::create(dir, std::move(desc));
    // Set apart from the cells, so the count is carried over even when there is no column to put.
    buffer.nrow = n;
    for (std::size_t c = 0; c < buffer.desc->columns.size(); ++c) {
        const std::string& name = buffer.desc->columns[c].name;
        std::vector<RecordValue> cells;
        try {
            cells = table->getcol(c, 0, n);
        } catch (const Error& e) {
            throw TableDatError::storage(fmt::format("read column {}: {}", name, e.message()));
        }
        for (std::uint64_t row = 0; row < cells.size(); ++row) {
            try {
                // Moved, not copied: the buffer gathers all columns until the flush, and a second
                // copy of the values would add to that.
                buffer.putcell(c, row, std::move(cells[row]));
            } catch (const Error& e) {
                throw TableDatError::storage(fmt::format("buffer column {}: {}", name, e.message()));
            }
        }
    }
    try {
        buffer.flush();
    } catch (const Error& e) {
        throw TableDatError::storage(e.message());
    }
}

namespace {

// What this process holds for a table and has not written yet (image puts,
// a table object's pending edits) is part of what a copy of it takes.
void write_pending(const std::string& dir) {
    write_held_writes(dir);
    SharedTable::flush_edits_within(dir);
}

// Keyword records nest; references deeper than this are not looked for.
constexpr int max_reference_depth = 256;

// The paths of the table references among a record's values, nested
// records included, in field order.
void collect_references(const TableRecord& record, std::vector<std::string>& out, int depth) {
    // The top record is depth 0, so records nested 256 deep are still searched; deeper ones are
    // passed over without an error.
    if (depth > max_reference_depth) return;
    for (const RecordValue& v : record.values) {
        if (const auto* ref = std::get_if<TableRef>(&v.v)) out.push_back(ref->path);
        else if (const auto* sub = std::get_if<TableRecord>(&v.v)) collect_references(*sub, out, depth + 1);
    }
}

// The live row count of a table is in its table.lock, which stays behind:
// bring each copied table.dat up to it.
void patch_copied_table(const std::string& from, const std::string& to) {
    if (!is_regular_file(join_path(from, "table.dat"))) return;
    try {
        const auto table = Table::open(from);
        patch_new_copy_nrow(to, table->nrows());
    } catch (const Error&) {
        // The files are copied; a table that cannot be read keeps its stored count.
    }
}

// Whether anything, a link included, is at `path`.
bool anything_at(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. A path that
    // cannot be examined for another reason has a type other than not_found and counts as present
    // too.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

void copy_subtables(const std::string& source, const std::string& target, std::vector<std::string>* made) {
    const std::string top = parent_of(target);
    const auto top_parts = path_components(top.empty() ? "." : top);
    // Starts with the source, so that a subtable referring back to it does not have it copied
    // again.
    std::vector<std::string> copied{source};
    std::vector<std::pair<std::string, std::string>> work{{source, target}};
    while (!work.empty()) {
        const auto [s, t] = work.back();
        work.pop_back();
        std::shared_ptr<const Table> table;
        try {
            table = Table::open_with_lock(s, true, LockOptions{5, 0, LockMode::NoLock, false});
        } catch (const Error&) {
            // Only the references of this table are lost to the search; its files were copied
            // before it entered the list.
            continue;
        }
        const std::string ps = parent_of(s), pt = parent_of(t);
        std::vector<std::string> refs;
        collect_references(table->desc().keywords, refs, 0);
        collect_references(table->desc().private_keywords, refs, 0);
        for (const std::string& r : refs) {
            if (r.starts_with("././") || r.find('\0') != std::string::npos) continue;
            const bool absolute = r.starts_with("/");
            const std::string cs = absolute ? r : normal_path(join_path(ps, r));
            // The same relative name is resolved beside the source and beside its copy: for /a/x
            // copied to /b/y, "cal/g" gives /a/cal/g and /b/cal/g.
            const std::string ct = absolute ? r : normal_path(join_path(pt, r));
            // An absolute reference gives the same path on both sides and so stops here, as does a
            // relative one when source and copy share a parent: the copy goes on using the
            // original subtable.
            if (path_components(cs) == path_components(ct) || !is_directory(cs)) continue;
            bool seen = false;
            // Compared by components, not by spelling. This also ends the loop when tables refer
            // to each other in a circle.
            for (const auto& c : copied) seen = seen || path_components(c) == path_components(cs);
            if (seen) continue;
            const auto ct_parts = path_components(ct);
            if (!strictly_inside(ct_parts, top_parts)) continue;
            bool climbs = false;
            // A path such as /b/cal/../../c begins with the components of /b but leads out of it.
            // The check starts after the components of the top directory, so a ".." in the target
            // path given by the caller does no harm.
            for (std::size_t i = top_parts.size(); i < ct_parts.size(); ++i) climbs = climbs || ct_parts[i] == "..";
            if (climbs) continue;
            // Noted before the copy starts, so that one failing part way is listed as well. A
            // place already occupied is not listed, or the caller's cleanup would remove what was
            // there before.
            if (made && !anything_at(ct)) made->push_back(ct);
            write_pending(cs);
            copy_tree_below(top, cs, ct, patch_copied_table);
            copied.push_back(cs);
            // The subtable's own keywords are searched in a later round, with its names resolved
            // from its new place.
            work.emplace_back(cs, ct);
        }
    }
}

}  // namespace

void copy_table_tree(const std::string& source, const std::string& target, bool deep, std::vector<std::string>* made) {
    // Must come before the copy, which takes the files as they are on disk.
    write_pending(source);
    copy_tree(source, target, patch_copied_table);
    if (deep) copy_subtables(source, target, made);
}

}  // namespace vornakel
