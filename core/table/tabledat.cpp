/*
 * Converts between the bytes of a table.dat and the TableDat structure. Reading uses one Reader
 * that only moves forward, so each field has to be consumed in stored order, including those whose
 * value is dropped. The header decides the path: a RefTable is read as names, columns and a row
 * list and ends there, while other types go on to the description and then the column set, whose
 * per-column entries can only be read with the description at hand. AipsIO failures come out as
 * TableDatError of the part being read. The builder lays out version 2 in the order in which the
 * parser reads it.
 */
#include "core/table/tabledat.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vornakel {

namespace {

// Shared by the parser's check and the builder, so that a built column set passes the check when
// read back.
constexpr std::uint32_t column_class_version = 2;

// Runs `f`, turning AipsIO failures into column-set errors.
template <class F>
auto column_set_step(F&& f) -> decltype(f()) {
    // Only AipsIoError is translated here; a TableDatError thrown inside `f`, such as a wrong
    // class version, passes through with its own kind.
    try {
        return f();
    } catch (const AipsIoError& e) {
        throw TableDatError::column_set_aips_io(e);
    }
}

std::vector<std::uint64_t> read_u32_list(Reader& r) {
    // The count comes from the file and may be far larger than the data behind it. Reserving at
    // most one entry per 4 remaining bytes keeps a count of 4000000000 with 100 bytes left to a
    // reservation of 25.
    const std::uint32_t n = r.read_u32();
    std::vector<std::uint64_t> out;
    out.reserve(std::min<std::size_t>(n, r.remaining() / 4));
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(r.read_u32());
    return out;
}

// The "RefTable" object of a saved reference table.
RefTableDat read_ref_table(Reader& r) {
    RefTableDat ref;
    const ObjectHeader h = r.read_object_start(false);
    if (h.type_name != "RefTable") throw TableDatError::column_set_unexpected_type(h.type_name, "RefTable");
    if (h.version < 1 || h.version > 2)
        throw TableDatError::column_set_unexpected_type(fmt::format("RefTable version {}", h.version), "RefTable version 2");
    ref.version = h.version;
    ref.source = r.read_string();

    // The map of column names follows: a default value, the number of pairs, an increment, then
    // the pairs. The default and the increment are dropped but must be read to reach what comes
    // after them.
    const ObjectHeader map = r.read_object_start(false);
    if (map.type_name != "SimpleOrderedMap") throw TableDatError::column_set_unexpected_type(map.type_name, "SimpleOrderedMap");
    (void)r.read_string();  // default value
    const std::uint32_t npairs = r.read_u32();
    (void)r.read_u32();  // increment
    // A pair takes at least the two 4-byte lengths of its strings, hence the division by 8.
    ref.names.reserve(std::min<std::size_t>(npairs, r.remaining() / 8));
    for (std::uint32_t i = 0; i < npairs; ++i) {
        std::string key = r.read_string();
        std::string value = r.read_string();
        ref.names.emplace_back(std::move(key), std::move(value));
    }

    const ObjectHeader arr = r.read_object_start(false);
    // Only the first five characters are compared, because the name may go on with an element
    // type, as in "Array<String>".
    if (arr.type_name.compare(0, 5, "Array") != 0) throw TableDatError::column_set_unexpected_type(arr.type_name, "Array");
    // The extents are skipped, since the element count that follows gives the number of names.
    // Arrays up to version 2 carry a second word per axis, which has to be skipped too or the
    // count would be read from the wrong place.
    const std::uint32_t ndim = r.read_u32();
    for (std::uint32_t i = 0; i < ndim; ++i) (void)r.read_u32();
    if (arr.version <= 2)
        for (std::uint32_t i = 0; i < ndim; ++i) (void)r.read_u32();
    const std::uint32_t ncols = r.read_u32();
    ref.columns.reserve(std::min<std::size_t>(ncols, r.remaining() / 4));
    for (std::uint32_t i = 0; i < ncols; ++i) ref.columns.push_back(r.read_string());

    ref.source_nrrow = r.read_u32();
    // Only the lowest bit of the byte is looked at.
    ref.row_order = (r.read_u8() & 1) != 0;
    ref.rows = read_u32_list(r);
    return ref;
}

// An absent shape is written as one of zero axes. The shape [4, 2] becomes the count 2 and then 4
// and 2, each extent in 32 bits.
void put_iposition_v1(Writer& w, const std::optional<std::vector<std::int64_t>>& shape) {
    w.put_object_start("IPosition", 1);
    const std::size_t n = shape ? shape->size() : 0;
    w.put_u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.put_i32(static_cast<std::int32_t>((*shape)[i]));
    w.put_object_end();
}

}  // namespace

std::string table_dat_type(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    try {
        // Repeats the header steps of parse_table_dat, so a change to the header layout belongs in
        // both. The row count is dropped but has to be read in its own width, 8 bytes for version
        // 3 and 4 for version 2, for the flag to be found.
        const ObjectHeader h = r.read_object_start(true);
        if (h.type_name != "Table") throw TableDatError::header_root_type(h.type_name);
        if (h.version != 2 && h.version != 3) throw TableDatError::header_version(h.version);
        (void)(h.version == 3 ? r.read_u64() : r.read_u32());
        const std::uint32_t flag = r.read_u32();
        if (flag > 1) throw TableDatError::header_endian(flag);
        return r.read_string();
    } catch (const AipsIoError& e) {
        throw TableDatError::header_aips_io(e);
    }
}

TableDat parse_table_dat(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    TableDat t;
    ObjectHeader h;
    try {
        h = r.read_object_start(true);
    } catch (const AipsIoError& e) {
        throw TableDatError::header_aips_io(e);
    }
    // Type and version are checked before the row count is read, because its width depends on the
    // version.
    if (h.type_name != "Table") throw TableDatError::header_root_type(h.type_name);
    if (h.version != 2 && h.version != 3) throw TableDatError::header_version(h.version);
    t.version = h.version;
    try {
        t.nrrow = h.version == 3 ? r.read_u64() : r.read_u32();
        const std::uint32_t flag = r.read_u32();
        if (flag > 1) throw TableDatError::header_endian(flag);
        // The flag is 0 for big-endian and 1 for little-endian data; larger values were refused
        // just above.
        t.big_endian = flag == 0;
        t.table_type = r.read_string();
    } catch (const AipsIoError& e) {
        throw TableDatError::header_aips_io(e);
    }

    // A reference table ends after its own object, so `desc` and `column_set` keep their defaults
    // and `ref` is what tells the caller.
    if (t.table_type == "RefTable") {
        t.ref = column_set_step([&] { return read_ref_table(r); });
        return t;
    }

    try {
        t.desc = parse_table_desc(r);
    } catch (const TableDatError&) {
        // This handler must stand before the one for Error, which would otherwise wrap a
        // TableDatError again and lose its kind and fields.
        throw;
    } catch (const Error& e) {
        throw TableDatError::table_desc(e);
    }

    ColumnSet& cs = t.column_set;
    column_set_step([&] {
        // The first word has two meanings. A value of 0 or more is the row count of a version-1
        // set; a negative one is the negated version, with the row count after it. So 500 means
        // version 1 with 500 rows, and -3 means version 3 with an 8-byte count.
        const std::int32_t word = r.read_i32();
        if (word >= 0) {
            cs.version = 1;
            cs.nrrow = static_cast<std::uint64_t>(word);
        } else {
            // Negated in 64 bits, as the smallest 32-bit value has no positive counterpart in 32
            // bits.
            cs.version = static_cast<std::uint32_t>(-static_cast<std::int64_t>(word));
            cs.nrrow = cs.version >= 3 ? r.read_u64() : r.read_u32();
        }
        if (cs.version >= 3) {
            StorageOption so;
            so.option = r.read_u32();
            so.block_size = r.read_u32();
            cs.storage_option = so;
        }
        cs.seq_count = r.read_u32();
        const std::uint32_t ndm = r.read_u32();
        cs.data_managers.reserve(std::min<std::size_t>(ndm, r.remaining() / 8));
        for (std::uint32_t i = 0; i < ndm; ++i) {
            DataManager dm;
            dm.type_name = r.read_string();
            dm.seq = r.read_u32();
            // A placeholder: the blobs are stored after all columns, so the loop at the end fills
            // them in.
            dm.blob.v = DataManagerBlob::Raw{};
            cs.data_managers.push_back(std::move(dm));
        }
        cs.columns.reserve(t.desc.columns.size());
        // The column entries carry no count of their own. They follow the description's order, and
        // only an array column has the extra flag byte, so description and column set have to
        // agree column by column.
        for (const ColumnDesc& cd : t.desc.columns) {
            const std::uint32_t cv = r.read_u32();
            if (cv != column_class_version) throw TableDatError::column_set_class_version(cv);
            ColumnInfo ci;
            ci.name = r.read_string();
            (void)r.read_u32();
            ci.seq = r.read_u32();
            if (cd.kind.is_array()) {
                const std::uint8_t flags = r.read_u8();
                if (flags & 1) ci.fixed_shape = r.read_iposition();
            }
            cs.columns.push_back(std::move(ci));
        }
        // The blobs come in the order of the data managers read above, each with its length in
        // front; position is the only link between the two.
        for (DataManager& dm : cs.data_managers) {
            const std::uint32_t len = r.read_u32();
            const auto blob = r.read_bytes(len);
            if (dm.type_name == "StandardStMan") {
                try {
                    dm.blob.v = columnset::parse_standard_stman(blob, dm.type_name);
                } catch (const AipsIoError& e) {
                    throw TableDatError::column_set_aips_io(e);
                }
            } else {
                dm.blob.v = DataManagerBlob::Raw(blob.begin(), blob.end());
            }
        }
        return 0;
    });
    return t;
}

std::vector<std::uint8_t> build_table_dat_with_seq_count(bool big_endian, std::uint64_t nrrow, const TableDesc& desc,
                                                         std::span<const DmBlob> data_managers,
                                                         std::span<const std::uint32_t> column_seqs,
                                                         std::uint32_t seq_count) {
    // The row count is written twice as 32 bits, in the header and in the column set. 4294967295
    // rows still pass, one more throws before a byte is written.
    if (nrrow > std::numeric_limits<std::uint32_t>::max())
        throw TableDatWriteError("row count exceeds the u32 range of a v2 ColumnSet");
    Writer w(false);
    w.put_magic();
    w.put_object_start("Table", 2);
    w.put_u32(static_cast<std::uint32_t>(nrrow));
    w.put_u32(big_endian ? 0 : 1);
    w.put_string("PlainTable");
    write_table_desc(w, desc);

    // The negated version: the parser takes -2 as version 2, so a 4-byte row count follows and no
    // storage option.
    w.put_i32(-2);
    w.put_u32(static_cast<std::uint32_t>(nrrow));
    w.put_u32(seq_count);
    w.put_u32(static_cast<std::uint32_t>(data_managers.size()));
    // Names and sequence numbers go here, the blobs after the columns. Both loops must keep the
    // same order, as the parser pairs them by position.
    for (const DmBlob& dm : data_managers) {
        w.put_string(dm.type_name);
        w.put_u32(dm.seq);
    }
    for (std::size_t i = 0; i < desc.columns.size(); ++i) {
        const ColumnDesc& cd = desc.columns[i];
        w.put_u32(column_class_version);
        w.put_string(cd.name);
        w.put_u32(1);
        // A column beyond the end of `column_seqs` is given sequence number 0.
        w.put_u32(i < column_seqs.size() ? column_seqs[i] : 0);
        if (cd.kind.is_array()) {
            // A shape is recorded only for columns that have one, as the
            // column sets of tables written elsewhere do: a present but
            // empty shape would fix the cells at zero axes for their readers.
            const bool fixed = cd.shape && !cd.shape->empty();
            w.put_u8(fixed ? 1 : 0);
            if (fixed) put_iposition_v1(w, cd.shape);
        }
    }
    for (const DmBlob& dm : data_managers) {
        w.put_u32(static_cast<std::uint32_t>(dm.blob.size()));
        w.put_bytes(dm.blob);
    }
    w.put_object_end();
    return w.take();
}

// Counts the earlier columns with the same sequence number: for the numbers 0, 1, 0, 1, column 3
// gets 1. A column out of range gets 0, which a manager's first column gets as well.
std::uint32_t column_number(const ColumnSet& cs, std::size_t column) {
    if (column >= cs.columns.size()) return 0;
    const std::uint32_t seq = cs.columns[column].seq;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < column; ++j)
        if (cs.columns[j].seq == seq) ++n;
    return n;
}

}  // namespace vornakel
