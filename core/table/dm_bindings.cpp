/*
 * Checks each column's described data-manager type and group against the column set, and rewrites
 * bindings that do not single out the right data manager. The core overload indexes bindings in
 * both directions, settles which data managers need a new key, and edits the description last. The
 * other two overloads supply its name lookup, which runs only for data managers being rebound.
 */
#include "core/table/dm_bindings.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/table/dminfo_table.hpp"
#include "core/table/table.hpp"

namespace vornakel {

bool bind_to_data_managers(TableDesc& desc, const ColumnSet& set, const DmNameOf& name_of) {
    const std::size_t n = std::min(desc.columns.size(), set.columns.size());
    // A column's binding as table creation reads it: its type and group key.
    using Key = std::pair<std::string, std::string>;
    // An empty group counts as the type name, so a group left empty and one spelled out as the
    // type compare equal.
    const auto key_of = [](const ColumnDesc& c) {
        return Key{c.data_manager_type, c.data_manager_group.empty() ? c.data_manager_type : c.data_manager_group};
    };
    std::map<Key, std::set<std::uint32_t>> seqs_of_key;
    std::map<std::uint32_t, std::set<Key>> keys_of_seq;
    for (std::size_t i = 0; i < n; ++i) {
        const Key k = key_of(desc.columns[i]);
        seqs_of_key[k].insert(set.columns[i].seq);
        keys_of_seq[set.columns[i].seq].insert(k);
    }
    // A data manager is described right when all its columns carry one
    // binding of its type that no other data manager's columns carry.
    std::set<std::uint32_t> rebind;
    for (const auto& [seq, keys] : keys_of_seq) {
        const DataManager* dm = set.data_manager(seq);
        if (!dm) continue;  // such a column cannot be read anyway
        const Key& k = *keys.begin();
        // If columns of data managers 0 and 1 both carry (StandardStMan, G), that key maps to two
        // numbers and both are rebound.
        if (keys.size() != 1 || k.first != dm->type_name || seqs_of_key[k].size() != 1) rebind.insert(seq);
    }
    if (rebind.empty()) return false;

    // Keys that stay are reserved first, so no new name can merge a rebound data manager with a
    // correct one.
    std::set<Key> used;
    for (const auto& [seq, keys] : keys_of_seq)
        if (!rebind.contains(seq)) used.insert(keys.begin(), keys.end());
    std::map<std::uint32_t, Key> chosen;
    for (const std::uint32_t seq : rebind) {
        const DataManager& dm = *set.data_manager(seq);
        std::string name = name_of(dm);
        if (name.empty()) name = dm.type_name;
        Key k{dm.type_name, name};
        // The suffix goes on the original name: with G and G_1 taken for this type, the result is
        // G_2.
        for (std::uint32_t i = 1; used.contains(k); ++i) k.second = fmt::format("{}_{}", name, i);
        used.insert(k);
        chosen.emplace(seq, std::move(k));
    }
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = chosen.find(set.columns[i].seq);
        if (it == chosen.end()) continue;
        ColumnDesc& c = desc.columns[i];
        // Compared before the assignments below, since a rebound column may already hold the
        // chosen key.
        changed = changed || c.data_manager_type != it->second.first || c.data_manager_group != it->second.second;
        c.data_manager_type = it->second.first;
        c.data_manager_group = it->second.second;
    }
    return changed;
}

TableDesc bound_description(const std::filesystem::path& dir, const TableDat& dat) {
    TableDesc desc = dat.desc;
    bind_to_data_managers(desc, dat.column_set,
                          [&](const DataManager& dm) { return data_manager_name(dir, dm, dat.big_endian); });
    return desc;
}

void bind_to_data_managers(TableDesc& desc, const Table& table) {
    if (table.view()) return;
    const TableDat& dat = table.table_dat();
    bind_to_data_managers(desc, dat.column_set, [&](const DataManager& dm) {
        try {
            return data_manager_name(table.dir(), dm, dat.big_endian);
        } catch (const TableDatError&) {
            // Passed on as it is, not wrapped again as a storage error.
            throw;
        } catch (const Error& e) {
            throw TableDatError::storage(e.message());
        }
    });
}

}  // namespace vornakel
