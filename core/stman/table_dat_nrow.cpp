/*
 * Finds where the row count sits in a table.dat image and which counts fit there. The locator
 * walks the stream in order, because the place of each field depends on the length of what
 * precedes it, and hands back positions and widths, not values. A writer asks misfit first and
 * patches the bytes only when it answers nothing.
 */
#include "core/stman/table_dat_nrow.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel {

TableDatNrowError TableDatNrowError::root_type(std::string_view found) {
    TableDatNrowError e(Kind::RootType,
                        fmt::format("table.dat root object has type {}, expected \"Table\"", debug_quote(found)));
    e.found = std::string(found);
    return e;
}

TableDatNrowError TableDatNrowError::version(std::uint32_t version) {
    TableDatNrowError e(Kind::Version, fmt::format("unsupported table.dat version {}", version));
    e.stored_version = version;
    return e;
}

TableDatNrowError TableDatNrowError::too_short() {
    return TableDatNrowError(Kind::TooShort, "table.dat too short to hold its row count");
}

bool NrowField::fits(std::uint64_t rows) const noexcept {
    if (width == 8) return true;
    return rows <= (is_signed ? std::uint64_t{0x7FFFFFFF} : std::uint64_t{0xFFFFFFFF});
}

std::optional<NrowField> TableDatNrowFields::misfit(std::uint64_t rows) const noexcept {
    if (!table.fits(rows)) return table;
    if (column_set && !column_set->fits(rows)) return column_set;
    return std::nullopt;
}

TableDatNrowFields locate_table_dat_nrow(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    const ObjectHeader head = r.read_object_start(true);
    if (head.type_name != "Table") throw TableDatNrowError::root_type(head.type_name);
    if (head.version != 2 && head.version != 3) throw TableDatNrowError::version(head.version);
    TableDatNrowFields out;
    out.table = NrowField{r.pos(), head.version == 3 ? std::size_t{8} : std::size_t{4}, false};
    if (r.remaining() < out.table.width) throw TableDatNrowError::too_short();
    r.skip(out.table.width);
    r.read_u32();  // byte order
    // A saved reference table keeps a row list, not a column set.
    if (r.read_string() == "RefTable") return out;
    parse_table_desc(r);
    const std::size_t p = r.pos();
    const std::int32_t word = r.read_i32();
    // A word of 100 is itself the count, so the field is at p; -2 puts a 4-byte count at p + 4,
    // and -3 an 8-byte one.
    const NrowField set = word < 0 ? NrowField{p + 4, word < -2 ? std::size_t{8} : std::size_t{4}, false}
                                   : NrowField{p, 4, true};
    // The reader already stands at p + 4, so this moves 0, 4 or 8 bytes on; its use is the bounds
    // check that comes with moving.
    r.skip(set.position + set.width - r.pos());  // the field lies within the file
    out.column_set = set;
    return out;
}

}  // namespace vornakel
