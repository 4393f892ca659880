// Columns added to a stored StandardStMan data manager without laying it
// out again: the new cells go into buckets of their own appended to its
// file, and table.dat gets the new description and blob.

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/stman/grow.hpp"
#include "core/stman/ssm_add_columns.hpp"
#include "core/storage/datafile.hpp"
#include "core/table/create.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/relayout.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace fs = std::filesystem;

std::optional<WritableTable::AddedPlan> WritableTable::plan_added_in_place(const TableDat& snapshot,
                                                                           std::uint64_t disk_nrow) const {
    if (snapshot.ref || snapshot.big_endian || removed_) return std::nullopt;
    if (base_nrow_ != std::optional<std::uint64_t>(nrow) || disk_nrow != nrow) return std::nullopt;
    const std::size_t stored = snapshot.desc.columns.size();
    const std::size_t n = desc->columns.size();
    if (n <= stored || snapshot.column_set.columns.size() != stored || pending.size() != n) return std::nullopt;
    TableDesc bound;
    try {
        bound = bound_description(dir, snapshot);
    } catch (const Error&) {
        return std::nullopt;
    }
    const std::vector<LaidOutColumn> columns = laid_out_columns();
    if (!laid_out_as_stored(snapshot, bound, std::span<const LaidOutColumn>(columns.data(), stored)))
        return std::nullopt;

    // Every new column joins one StandardStMan data manager that holds
    // stored columns.
    std::optional<std::uint32_t> seq;
    for (std::size_t i = stored; i < n; ++i) {
        if (columns[i].disk_name || desc->columns[i].data_manager_type != "StandardStMan") return std::nullopt;
        std::optional<std::uint32_t> joins;
        for (std::size_t j = 0; j < stored && !joins; ++j)
            if (same_data_manager(bound.columns[j], desc->columns[i])) joins = snapshot.column_set.columns[j].seq;
        if (!joins || (seq && *seq != *joins)) return std::nullopt;
        seq = joins;
    }
    const auto& dms = snapshot.column_set.data_managers;
    const auto dm = std::find_if(dms.begin(), dms.end(), [&](const DataManager& d) { return d.seq == *seq; });
    if (dm == dms.end() || dm->type_name != "StandardStMan" || !dm->blob.ssm()) return std::nullopt;

    const std::span<const ColumnDesc> added(desc->columns.data() + stored, n - stored);
    const StandardStMan& blob = *dm->blob.ssm();
    const std::optional<std::uint64_t> array_length = added_length_before_[1];
    const KeptSsmPlan* kept = kept_ssm_plan_ ? &*kept_ssm_plan_ : nullptr;
    std::shared_ptr<const grow::SsmColumnsPlan> plan;
    if (kept && !added_placed_.empty() && kept->seq == *seq && kept->rows == nrow &&
        kept->array_length == array_length && kept->blob == blob &&
        std::equal(added.begin(), added.end(), kept->added.begin(), kept->added.end()))
        plan = kept->plan;
    else
        plan = grow::plan_ssm_add_columns(dir, *seq, false, blob, added, nrow, array_length);
    if (!plan) return std::nullopt;
    if (!kept || kept->plan != plan)
        kept_ssm_plan_ = KeptSsmPlan{plan, *seq, blob, std::vector<ColumnDesc>(added.begin(), added.end()), nrow,
                                     array_length};
    return AddedPlan{std::move(plan), *seq, stored};
}

bool WritableTable::try_add_columns_in_place(const std::optional<TableDat>& snapshot, std::uint64_t disk_nrow) {
    if (!snapshot) return false;
    auto planned = plan_added_in_place(*snapshot, disk_nrow);
    if (!planned) return false;
    // Cells put_added wrote where this plan puts them stay there; placed
    // elsewhere (columns added or removed since), they come back first,
    // and the plan is made again for the files as they were.
    if (std::any_of(added_placed_.begin(), added_placed_.end(), [&](const auto& entry) {
            return entry.first < planned->stored ||
                   grow::added_cells(*planned->plan, entry.first - planned->stored) != entry.second;
        })) {
        settle_added();
        planned = plan_added_in_place(*snapshot, disk_nrow);
        if (!planned) return false;
    }
    const std::shared_ptr<const grow::SsmColumnsPlan>& plan = planned->plan;
    // Whatever this flush leaves the file as, the next plan reads it.
    kept_ssm_plan_.reset();
    const std::uint32_t seq = planned->seq;
    const std::size_t stored = planned->stored;
    const std::size_t n = desc->columns.size();
    std::vector<bool> placed(n - stored, false);
    for (const auto& entry : added_placed_) placed[entry.first - stored] = true;

    // table.dat as it will be: the stored data managers, the blob naming
    // the new columns, the new columns bound to the data manager.
    TableDat updated = *snapshot;
    for (DataManager& u : updated.column_set.data_managers)
        if (u.seq == seq) u.blob = DataManagerBlob{grow::ssm_added_blob(*plan)};
    std::vector<std::uint32_t> seqs = table::column_seqs_of(updated);
    seqs.resize(n, seq);
    const std::uint32_t seq_count = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::min<std::size_t>(updated.column_set.data_managers.size(), UINT32_MAX)),
        updated.column_set.seq_count);
    std::vector<std::uint8_t> dat;
    try {
        dat = build_table_dat_with_seq_count(false, nrow, desc, table::dm_blobs_of(updated), seqs, seq_count);
    } catch (const Error&) {
        return false;
    }
    // Runs of cells put before this flush go in where the defaults would,
    // when the file keeps them as the blocks hold them (whole bytes, in a
    // little-endian table as on this host); what is left waits for the patch.
    std::vector<bool> takes(n - stored, false);
    for (std::size_t k = 0; k < takes.size(); ++k) {
        const std::size_t bytes = grow::held_cell_bytes(*plan, k);
        const ColumnBlocks& blocks = blocks_[stored + k];
        takes[k] = !placed[k] && std::endian::native == std::endian::little && bytes != 0 && !blocks.empty() && std::all_of(blocks.begin(), blocks.end(), [&](const auto& b) {
            return b.second.type != DataType::Bool && b.second.cell_bytes() == bytes;
        });
    }
    const grow::HeldCells held = [&](std::size_t k, std::uint64_t first, std::uint64_t count, std::uint8_t* out,
                                     std::size_t stride) {
        if (!takes[k]) return false;
        const ColumnBlocks& blocks = blocks_[stored + k];
        const std::uint64_t end = first + count;
        bool any = false;
        auto it = blocks.upper_bound(first);
        if (it != blocks.begin() && std::prev(it)->second.end() > first) --it;
        for (; it != blocks.end() && it->second.start < end; ++it) {
            const ColumnBlock& b = it->second;
            const std::size_t cell = b.cell_bytes();
            const std::uint64_t lo = std::max(first, b.start);
            const std::uint64_t hi = std::min(end, b.end());
            // A whole bucket of Doubles is a hundred thousand rows: the cell
            // size is taken once, and rows laid end to end go in one copy.
            const std::uint8_t* from = b.row_bytes(lo);
            std::uint8_t* to = out + (lo - first) * stride;
            if (stride == cell) {
                std::memcpy(to, from, static_cast<std::size_t>(hi - lo) * cell);
            } else {
                for (std::uint64_t r = lo; r < hi; ++r, from += cell, to += stride) std::memcpy(to, from, cell);
            }
            any = true;
        }
        return any;
    };
    const fs::path dat_path = dir / "table.dat";
    try {
        // table.dat replaced by a rename is written beside the new buckets
        // and made durable with them; one written over in place (another
        // process holds it open) only once the header it relies on is.
        std::optional<AtomicFile> replacement;
        grow::NamingWrites naming;
        if (replace_ == Replace::Atomic) {
            naming.prepare = [&] {
                replacement.emplace(dat_path);
                replacement->write(dat);
            };
            naming.durable = [&] { replacement->finish(); };
            naming.in_place = [&] { replacement->commit(); };
        } else {
            naming.in_place = [&] { write_whole_file(dat_path, dat, replace_); };
        }
        // Without cells to take, the growth knows every new bucket holds
        // defaults alone.
        const bool any_taken = std::find(takes.begin(), takes.end(), true) != takes.end();
        grow::ssm_add_columns(dir, *plan, naming, any_taken ? held : grow::HeldCells{}, placed);
    } catch (const WriteTableError&) {
        throw;
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
    for (std::size_t k = 0; k < takes.size(); ++k)
        if (takes[k]) blocks_[stored + k].clear();
    // Placed cells are the stored ones now; cells put over some of their
    // rows since wait for the patch.
    for (const auto& entry : added_placed_) placed_.erase(entry.first);
    forget_all_added();
    // The added columns are stored now, their held cells with them.
    disk_names_.resize(n);
    for (std::size_t i = stored; i < n; ++i) disk_names_[i] = desc->columns[i].name;
    changed_dms_.insert(seq);
    changed_desc_ = true;
    desc_changed = false;
    return true;
}

}  // namespace vornakel
