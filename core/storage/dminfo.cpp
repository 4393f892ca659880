/*
 * Turns a data-manager info record into type, group and tile shape settings on column
 * descriptions. apply_dminfo treats a record with a top-level TYPE as one entry for all columns;
 * otherwise it goes through the fields in order, works out which columns each entry selects and
 * hands them to apply_dm_record. That function checks the type and the SPEC completely and only
 * then writes to the columns. When two entries select the same column, the later one overwrites
 * its group and tile shape, and its type only if it names one.
 */
#include "core/storage/dminfo.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornakel {

namespace {

constexpr std::array<std::string_view, 4> kSupportedTypes = {"StandardStMan", "IncrementalStMan", "TiledColumnStMan",
                                                             "TiledShapeStMan"};

// SPEC fields that the writer accepts and does not need. HYPERCUBES and
// SEQNR are what a TiledShapeStMan report holds besides its tile shape, so
// that a table's reported dminfo can lay out a new one.
constexpr std::array<std::string_view, 9> kIgnoredSpecFields = {
    "IndexSize",        "BUCKETSIZE",       "IndexLength", "MaxCacheSize", "PERSCACHESIZE",
    "MAXIMUMCACHESIZE", "DEFAULTCUBESHAPE", "HYPERCUBES",  "SEQNR"};

bool contains(auto const& list, std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); }

std::string list_text(const std::vector<std::int64_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
    return out + "]";
}

const std::string* string_value(const RecordValue* v) { return v ? v->if_<std::string>() : nullptr; }

// An absent field and one that holds something other than a string both give nullopt, so a
// non-string TYPE leaves the types of the columns as they are.
std::optional<std::string> optional_string(const RecordValue* v) {
    if (const auto* s = string_value(v)) return *s;
    return std::nullopt;
}

// Alternatives 4 and 6 of the array data hold 32-bit and 64-bit integers, as the std::get calls
// require; the former are widened. At least two dimensions, each 1 or more, are needed: [4, 64]
// passes, while [4] and [4, 0] throw.
std::vector<std::int64_t> tile_shape(const RecordValue& v) {
    const auto* a = v.if_<ArrayValue>();
    std::vector<std::int64_t> out;
    if (a && a->data.index() == 4) {
        for (auto x : std::get<std::vector<std::int32_t>>(a->data)) out.push_back(x);
    } else if (a && a->data.index() == 6) {
        out = std::get<std::vector<std::int64_t>>(a->data);
    } else {
        throw DmInfoError::bad_tile_shape("expected a list of integers");
    }
    if (out.size() < 2 || std::any_of(out.begin(), out.end(), [](std::int64_t x) { return x < 1; }))
        throw DmInfoError::bad_tile_shape(fmt::format("expected positive dimensions, got {}", list_text(out)));
    return out;
}

}  // namespace

DmInfoError DmInfoError::values_not_records() {
    return {Kind::ValuesNotRecords, "dminfo values must be dicts with a list of COLUMNS"};
}

DmInfoError DmInfoError::unsupported_type(std::string_view type) {
    std::string supported;
    for (std::size_t i = 0; i < kSupportedTypes.size(); ++i) supported += fmt::format("{}{}", i ? ", " : "", kSupportedTypes[i]);
    DmInfoError e(Kind::UnsupportedType, fmt::format("unsupported data-manager type {} in dminfo; vornakel supports {}",
                                                     debug_quote(type), supported));
    e.type = std::string(type);
    return e;
}

DmInfoError DmInfoError::unknown_column(std::string_view column) {
    DmInfoError e(Kind::UnknownColumn, fmt::format("dminfo names column {}, which is not among the columns being created",
                                                   debug_quote(column)));
    e.column = std::string(column);
    return e;
}

DmInfoError DmInfoError::unsupported_spec_field(std::string_view type, std::string_view field) {
    DmInfoError e(Kind::UnsupportedSpecField, fmt::format("unsupported SPEC field {} for data-manager type {} in dminfo",
                                                          debug_quote(field), debug_quote(type)));
    e.type = std::string(type);
    e.field = std::string(field);
    return e;
}

DmInfoError DmInfoError::bad_tile_shape(std::string detail) {
    DmInfoError e(Kind::BadTileShape, fmt::format("bad SPEC.DEFAULTTILESHAPE in dminfo: {}", detail));
    e.detail = std::move(detail);
    return e;
}

void apply_dm_record(const TableRecord& entry, const std::optional<std::string>& type,
                     const std::optional<std::string>& group, const std::optional<std::vector<std::size_t>>& selected,
                     bool self_spec, std::span<ColumnDesc> columns) {
    if (type && !contains(kSupportedTypes, *type)) throw DmInfoError::unsupported_type(*type);

    // Stays null when the entry has no SPEC field and is not its own SPEC; no tile shape is read
    // then.
    const TableRecord* spec = nullptr;
    if (const RecordValue* s = entry.get("SPEC")) {
        spec = s->if_<TableRecord>();
        if (!spec) throw DmInfoError::values_not_records();
    } else if (self_spec) {
        spec = &entry;
    }

    std::optional<std::vector<std::int64_t>> tile;
    if (spec && !spec->values.empty()) {
        // Without a type, StandardStMan serves only as the name in the error text; the columns are
        // not given that type.
        const std::string type_named = type ? *type : "StandardStMan";
        const std::size_t n = std::min(spec->desc.fields.size(), spec->values.size());
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& name = spec->desc.fields[i].name;
            if (contains(kIgnoredSpecFields, name)) continue;
            if (name != "DEFAULTTILESHAPE") throw DmInfoError::unsupported_spec_field(type_named, name);
            // A manager without a default tile shape reports an empty one.
            if (const auto* a = spec->values[i].if_<ArrayValue>(); a && a->size() == 0) continue;
            // The shape is checked before the manager type, so a malformed shape for StandardStMan
            // is reported as BadTileShape, not as UnsupportedSpecField. With no type given, a
            // valid shape is accepted.
            auto shape = tile_shape(spec->values[i]);
            // Only the tiled managers have tiles.
            if (type && (*type == "StandardStMan" || *type == "IncrementalStMan"))
                throw DmInfoError::unsupported_spec_field(*type, name);
            tile = std::move(shape);
        }
    }

    // The group falls back to the column's type, so the type has to be assigned first. The tile
    // shape is assigned even when the entry has none, which clears the one the column had.
    auto apply = [&](ColumnDesc& c) {
        if (type) c.data_manager_type = *type;
        c.data_manager_group = group ? *group : c.data_manager_type;
        c.default_tile_shape = tile;
    };
    if (selected) {
        // Positions past the end are skipped without an error, and an empty list changes nothing.
        for (std::size_t i : *selected)
            if (i < columns.size()) apply(columns[i]);
    } else {
        for (auto& c : columns) apply(c);
    }
}

void apply_dminfo(const TableRecord& dminfo, std::span<ColumnDesc> columns) {
    if (columns.empty() || dminfo.values.empty()) return;
    if (dminfo.get("TYPE")) {
        // Without NAME the group is nullopt here, so apply_dm_record uses the type as the group;
        // the keyed entries below fall back to their key instead.
        apply_dm_record(dminfo, optional_string(dminfo.get("TYPE")), optional_string(dminfo.get("NAME")), std::nullopt,
                        false, columns);
        return;
    }
    // Entries without COLUMNS or TYPE select by the groups the columns had
    // before any entry was applied.
    std::vector<std::string> groups;
    groups.reserve(columns.size());
    for (const auto& c : columns) groups.push_back(c.data_manager_group);

    const std::size_t n = std::min(dminfo.desc.fields.size(), dminfo.values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = dminfo.desc.fields[i].name;
        const auto* entry = dminfo.values[i].if_<TableRecord>();
        if (!entry) throw DmInfoError::values_not_records();

        // nullopt means all columns and an empty list means none: an empty list of strings in
        // COLUMNS changes nothing, while TYPE without COLUMNS reaches every column.
        std::optional<std::vector<std::size_t>> selected;
        const RecordValue* cols = entry->get("COLUMNS");
        const bool has_type = entry->get("TYPE") != nullptr;
        if (cols) {
            const auto* a = cols->if_<ArrayValue>();
            const auto* names = a ? std::get_if<std::vector<std::string>>(&a->data) : nullptr;
            if (!names) throw DmInfoError::values_not_records();
            selected.emplace();
            for (const auto& name : *names) {
                const auto it = std::find_if(columns.begin(), columns.end(),
                                             [&](const ColumnDesc& c) { return c.name == name; });
                if (it == columns.end()) throw DmInfoError::unknown_column(name);
                selected->push_back(static_cast<std::size_t>(it - columns.begin()));
            }
        } else if (!has_type) {
            selected.emplace();
            for (std::size_t c = 0; c < groups.size(); ++c)
                if (groups[c] == key) selected->push_back(c);
            // A key that matches no group selects all columns: with the groups "A" and "B", the
            // key "B" selects column 1 alone and the key "*1" selects both.
            if (selected->empty()) selected.reset();
        }
        const RecordValue* name = entry->get("NAME");
        const std::optional<std::string> group = string_value(name) ? *string_value(name) : key;
        // Only an entry with neither COLUMNS nor TYPE may serve as its own SPEC, since those two
        // names would be refused as SPEC fields.
        apply_dm_record(*entry, optional_string(entry->get("TYPE")), group, selected, !cols && !has_type, columns);
    }
}

}  // namespace vornakel
