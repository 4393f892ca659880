// Writing a new, empty MeasurementSet: the main table with its subtable
// keywords, then the required subtables, each through a writable table.

#include <string>

#include "core/table/ms.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"

namespace vornakel::ms {

namespace {

// Turns a failed flush into the MsError that callers of default_ms expect, keeping the inner text;
// other exception types pass through unchanged.
void flush_or_throw(WritableTable& t) {
    try {
        t.flush();
    } catch (const WriteTableError& e) {
        throw MsError::write_table(e);
    }
}

}  // namespace

void default_ms(std::string_view path, std::optional<std::string_view> desc_json,
                const std::optional<TableRecord>& dminfo) {
    // Held in a local because the overload below gets only a pointer into it; without text that
    // pointer is null.
    const std::optional<TableRecord> extra = desc_record(desc_json);
    default_ms(path, extra ? &*extra : nullptr, dminfo);
}

void default_ms(std::string_view path, const TableRecord* extra, const std::optional<TableRecord>& dminfo) {
    const std::filesystem::path dir = absolute_dir(std::filesystem::path(std::string(path)));
    WritableTable ms_main = WritableTable::create(dir, default_ms_desc(extra, dminfo));
    // The links go into the description before the flush, though no subtable has been created yet.
    for (const std::string_view name : kRequiredSubtables)
        ms_main.desc.mut().keywords.set(name, relativize_subtables(TableRef{(dir / name).string()}, ms_main.dir));
    flush_or_throw(ms_main);

    // Subtable directories lie inside the main table's, such as ANTENNA under `dir`, so the main
    // table comes first.
    for (const std::string_view name : kRequiredSubtables) {
        TableDesc desc = schema_desc(name, false);
        // Types must be adjusted before the description is moved into the new table.
        as_casacore_writes_them(desc);
        WritableTable sub = WritableTable::create(dir / name, std::move(desc));
        flush_or_throw(sub);
    }
}

}  // namespace vornakel::ms
