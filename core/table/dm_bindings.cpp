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

void bind_to_data_managers(TableDesc& desc, const Table& table) {
    if (table.view()) return;
    const ColumnSet& set = table.table_dat().column_set;
    const std::size_t n = std::min(desc.columns.size(), set.columns.size());
    // A column's binding as table creation reads it: its type and group key.
    using Key = std::pair<std::string, std::string>;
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
        if (keys.size() != 1 || k.first != dm->type_name || seqs_of_key[k].size() != 1) rebind.insert(seq);
    }
    if (rebind.empty()) return;

    std::set<Key> used;
    for (const auto& [seq, keys] : keys_of_seq)
        if (!rebind.contains(seq)) used.insert(keys.begin(), keys.end());
    std::map<std::uint32_t, std::string> names;
    for (const auto& [key, info] : get_dminfo(table)) names[info.seqnr] = info.name;
    std::map<std::uint32_t, Key> chosen;
    for (const std::uint32_t seq : rebind) {
        const std::string& type = set.data_manager(seq)->type_name;
        const auto it = names.find(seq);
        const std::string name = it != names.end() && !it->second.empty() ? it->second : type;
        Key k{type, name};
        for (std::uint32_t i = 1; used.contains(k); ++i) k.second = fmt::format("{}_{}", name, i);
        used.insert(k);
        chosen.emplace(seq, std::move(k));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = chosen.find(set.columns[i].seq);
        if (it == chosen.end()) continue;
        desc.columns[i].data_manager_type = it->second.first;
        desc.columns[i].data_manager_group = it->second.second;
    }
}

}  // namespace vornakel
