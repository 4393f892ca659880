// table.dat: the parser against hand-made files and the reference tables,
// the writer's layout, and the errors of reading and opening.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/bytes.hpp"
#include "core/stman/columnset.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/json.hpp"
#include "core/storage/record.hpp"
#include "core/table/table.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

// Two columns that differ where the column set does: a is a scalar Int, b an array of Float with
// the fixed shape {3}. b starts as a copy of a, so both name StandardStMan as type and group.
// Hand::bytes writes its column entries for exactly these names in this order, so a change here
// needs the same change there.
TableDesc small_desc() {
    TableDesc d;
    d.name = "t";
    ColumnDesc a;
    a.name = "a";
    a.data_manager_type = "StandardStMan";
    a.data_manager_group = "StandardStMan";
    a.data_type = DataType::Int;
    a.kind.v = ColumnKind::Scalar{RecordValue(std::int32_t{0})};
    ColumnDesc b = a;
    b.name = "b";
    b.data_type = DataType::Float;
    b.ndim = 1;
    b.shape = std::vector<std::int64_t>{3};
    b.kind.v = ColumnKind::Array{};
    d.columns = {a, b};
    return d;
}

// A table.dat with a hand-written column set after the description.
struct Hand {
    // The defaults together make a file that parses. A test changes the one or two fields it is
    // about, so an error or a changed result can be traced to them.
    std::uint32_t table_version = 2;
    std::string root = "Table";
    std::uint32_t flag = 1;
    // A negative word is the negated column set version, with the row count following it. A word
    // of 0 or more is itself the row count and means version 1, so 7 gives version 1 with 7 rows.
    std::int32_t cs_word = -2;
    std::uint32_t class_version = 2;
    std::uint8_t array_flags = 1;
    bool empty_shape = false;
    std::string blob_root = "SSM";
    std::string dm_type = "StandardStMan";

    std::vector<std::uint8_t> bytes() const {
        Writer w(false);
        w.put_magic();
        w.put_object_start(root, table_version);
        // Table version 3 has a 64-bit row count here, version 2 a 32-bit one. The value is 7,
        // while the column set gets 9 below, so a test can tell which of the two counts was read.
        if (table_version == 3) w.put_u64(7); else w.put_u32(7);
        w.put_u32(flag);
        w.put_string("PlainTable");
        write_table_desc(w, small_desc());
        w.put_i32(cs_word);
        if (cs_word < 0) {
            // The column set's own count widens to 64 bits from version 3 on, judged by its own
            // version and not by the table's. With cs_word = -3 the test -(-3) >= 3 holds and
            // eight bytes are written.
            if (-cs_word >= 3) w.put_u64(9); else w.put_u32(9);
        }
        // The storage option exists from column set version 3 on. Written for an earlier version,
        // these two words would be read as the fields that follow.
        if (cs_word <= -3) {
            w.put_u32(11);
            w.put_u32(12);
        }
        w.put_u32(5);  // seq_count
        // One data manager: the type name and sequence number stand here, but its blob comes after
        // all the column entries, at the end of the file.
        w.put_u32(1);
        w.put_string(dm_type);
        w.put_u32(0);
        for (const char* name : {"a", "b"}) {
            w.put_u32(class_version);
            w.put_string(name);
            w.put_u32(1);
            w.put_u32(0);
        }
        // b is an array column: flags and shape follow its entry.
        std::vector<std::uint8_t> out = w.take();
        Writer tail(false);
        tail.put_u8(array_flags);
        // Bit 0 of the flags says whether a shape follows. An absent shape and a shape of no axes
        // are different files: the first leaves fixed_shape unset, the second sets it to an empty
        // vector.
        if (array_flags & 1) {
            const std::vector<std::int64_t> shape = empty_shape ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{3};
            tail.put_iposition(shape);
        }
        // The blob is a stream of its own, with its own magic word and root object. Each Block
        // holds its element count, 2, and then the elements: first the column offsets {0, 4}, then
        // {0, 0}.
        Writer blob(false);
        blob.put_magic();
        blob.put_object_start(blob_root, 2);
        blob.put_string("SSM1");
        blob.put_object_start("Block", 1);
        blob.put_u32(2);
        blob.put_u32(0);
        blob.put_u32(4);
        blob.put_object_end();
        blob.put_object_start("Block", 1);
        blob.put_u32(2);
        blob.put_u32(0);
        blob.put_u32(0);
        blob.put_object_end();
        blob.put_object_end();
        // The byte count in front lets the parser take the blob of a manager type it does not know
        // as raw bytes, without understanding what is inside.
        tail.put_u32(static_cast<std::uint32_t>(blob.size()));
        tail.put_bytes(blob.bytes());
        out.insert(out.end(), tail.bytes().begin(), tail.bytes().end());
        return out;
    }
};

}  // namespace

TEST(TableDat, ColumnSetVersions) {
    struct Case {
        std::int32_t word;
        std::uint32_t version;
        std::uint64_t nrrow;
        bool storage;
    };
    // The word 7 carries the count itself, so nrrow is 7. The three negative words are followed by
    // a separate count, so nrrow is 9. Word -1 is version 1 as well, but in the form with a
    // separate count.
    for (const Case c : {Case{7, 1, 7, false}, Case{-1, 1, 9, false}, Case{-2, 2, 9, false}, Case{-3, 3, 9, true}}) {
        Hand h;
        h.cs_word = c.word;
        const TableDat t = parse_table_dat(h.bytes());
        EXPECT_EQ(t.column_set.version, c.version) << c.word;
        EXPECT_EQ(t.column_set.nrrow, c.nrrow) << c.word;
        EXPECT_EQ(t.column_set.storage_option.has_value(), c.storage) << c.word;
        EXPECT_EQ(t.nrrow, 7u);  // the two counts are kept as read
        EXPECT_FALSE(t.big_endian);
        EXPECT_EQ(t.column_set.seq_count, 5u);
        ASSERT_TRUE(t.column_set.data_managers.at(0).blob.ssm());
        EXPECT_EQ(t.column_set.data_managers[0].blob.ssm()->column_offsets, (std::vector<std::uint32_t>{0, 4}));
        EXPECT_EQ(t.column_set.columns.at(1).fixed_shape, (std::vector<std::int64_t>{3}));
    }
    // h is changed step by step from here on: the empty shape needs array_flags back at 1, or no
    // shape would be written at all. Later cases start again from Hand{} to drop the earlier
    // changes.
    Hand h;
    h.array_flags = 0;
    EXPECT_FALSE(parse_table_dat(h.bytes()).column_set.columns[1].fixed_shape);
    h.array_flags = 1;
    h.empty_shape = true;
    EXPECT_EQ(parse_table_dat(h.bytes()).column_set.columns[1].fixed_shape, std::vector<std::int64_t>{});
    h = Hand{};
    h.dm_type = "StandardStManX";  // only the exact name is parsed
    EXPECT_TRUE(parse_table_dat(h.bytes()).column_set.data_managers[0].blob.raw());
    h = Hand{};
    // Flag 0 means big-endian data. The table version goes to 3 while cs_word stays at -2, so a
    // version 3 table with a version 2 column set must parse too.
    h.flag = 0;
    h.table_version = 3;
    const TableDat be = parse_table_dat(h.bytes());
    EXPECT_TRUE(be.big_endian);
    EXPECT_EQ(be.version, 3u);
}

TEST(TableDat, ErrorTexts) {
    struct Case {
        Hand h;
        TableDatErrorKind kind;
        std::string text;
    };
    // Each case keeps its own copy of h, so h can be changed and used again after the push.
    // Version 1 lies just below the versions read and version 4 just above.
    std::vector<Case> cases;
    Hand h;
    h.table_version = 1;
    cases.push_back({h, TableDatErrorKind::Header, "unsupported table.dat version 1 (casacore supports up to 3)"});
    h.table_version = 4;
    cases.push_back({h, TableDatErrorKind::Header, "unsupported table.dat version 4 (casacore supports up to 3)"});
    h = Hand{};
    h.flag = 2;
    cases.push_back({h, TableDatErrorKind::Header, "invalid endianness flag 2 in table.dat (expected 0 or 1)"});
    h = Hand{};
    h.root = "Table2";
    cases.push_back({h, TableDatErrorKind::Header, "table.dat root object has type \"Table2\", expected \"Table\""});
    h = Hand{};
    h.class_version = 3;
    cases.push_back({h, TableDatErrorKind::ColumnSet, "unsupported PlainColumn class version 3"});
    h = Hand{};
    h.blob_root = "SSM2";
    cases.push_back(
        {h, TableDatErrorKind::ColumnSet, "data-manager blob has type \"SSM2\", expected \"SSM\" for \"StandardStMan\""});
    // Kind and text are both checked, since callers can branch on the kind while users see the
    // text. An exception of another type is not caught here and fails the test.
    for (const auto& c : cases) {
        try {
            parse_table_dat(c.h.bytes());
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.text);
        }
    }
    // Every cut of a valid file is an error of the header, the description
    // or the column set, never a crash.
    const auto good = Hand{}.bytes();
    // n runs from 0, an empty file, to one byte short of the whole, so each cut lacks something.
    // Catching TableDatError alone makes any other exception a failure.
    for (std::size_t n = 0; n < good.size(); ++n) {
        try {
            parse_table_dat(std::span(good.data(), n));
            ADD_FAILURE() << "cut at " << n << " parsed";
        } catch (const TableDatError&) {
        }
    }
}

TEST(TableDat, WriterLayoutAndRoundTrip) {
    const TableDesc desc = small_desc();
    StandardStMan blob{"SSM1", {0, 4}, {0, 0}};
    // The second manager is not a StandardStMan, so its three bytes need no valid structure: they
    // must come back unchanged as a raw blob.
    const std::vector<DmBlob> dms{{"StandardStMan", columnset::write_standard_stman(blob), 0},
                                  {"IncrementalStMan", {1, 2, 3}, 1}};
    // One entry per column, in column order: a goes to manager 0 and b to manager 1. The binding
    // comes from these numbers, although the description of b still names StandardStMan.
    const std::vector<std::uint32_t> seqs{0, 1};
    const auto bytes = build_table_dat_with_seq_count(false, 7, desc, dms, seqs, 2);
    // Magic word, "Table" version 2, the u32 row count, flag 1 (little-endian data), "PlainTable".
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), hex("bebebebe"));
    // Bytes 4 to 7, the object's length word, are left out of the comparison. The rest is 4 + 5 +
    // 4 + 4 + 4 = 21 bytes, from 8 up to 29. The header's numbers are big-endian even though the
    // flag declares little-endian data.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 29),
              hex("00000005 5461626c65 00000002 00000007 00000001"));
    const TableDat t = parse_table_dat(bytes);
    EXPECT_EQ(t.version, 2u);
    EXPECT_EQ(t.column_set.version, 2u);
    EXPECT_EQ(t.nrrow, 7u);
    EXPECT_EQ(t.column_set.nrrow, 7u);
    EXPECT_EQ(t.table_type, "PlainTable");
    EXPECT_EQ(t.desc, desc);
    EXPECT_EQ(t.column_set.seq_count, 2u);
    ASSERT_EQ(t.column_set.data_managers.size(), 2u);
    EXPECT_EQ(*t.column_set.data_managers[0].blob.ssm(), blob);
    EXPECT_EQ(*t.column_set.data_managers[1].blob.raw(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(t.column_set.data_managers[1].seq, 1u);
    EXPECT_EQ(t.column_set.columns[1].seq, 1u);
    EXPECT_EQ(t.column_set.columns[1].fixed_shape, (std::vector<std::int64_t>{3}));

    // No columns and no managers is a valid table, and the big-endian flag must survive without
    // any data to apply it to.
    const auto empty = build_table_dat_with_seq_count(true, 0, TableDesc{}, {}, {}, 0);
    const TableDat e = parse_table_dat(empty);
    EXPECT_TRUE(e.big_endian);
    EXPECT_TRUE(e.desc.columns.empty());
    EXPECT_TRUE(e.column_set.data_managers.empty());
    try {
        // 2^32 is the first count that does not fit 32 bits. Cut to its low word it would be
        // written as 0 rows, so the writer has to refuse it.
        build_table_dat_with_seq_count(false, std::uint64_t{1} << 32, desc, dms, seqs, 2);
        FAIL() << "no error";
    } catch (const TableDatWriteError& err) {
        EXPECT_STREQ(err.what(), "row count exceeds the u32 range of a v2 ColumnSet");
    }
}

TEST(TableDat, ReferenceTablesRewrittenReadTheSame) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    for (const std::string& rel : all_reference_tables(fixtures)) {
        SCOPED_TRACE(rel);
        const TableDat t = parse_table_dat(read_file(fixtures / rel / "table.dat"));
        if (t.ref) continue;  // saved reference tables have no column set
        std::vector<DmBlob> dms;
        // A parsed StandardStMan blob is encoded anew, which tests its writer; any other blob is
        // passed on as the raw bytes that were read.
        for (const auto& dm : t.column_set.data_managers)
            dms.push_back(DmBlob{dm.type_name,
                                 dm.blob.ssm() ? columnset::write_standard_stman(*dm.blob.ssm()) : *dm.blob.raw(), dm.seq});
        std::vector<std::uint32_t> seqs;
        for (const auto& ci : t.column_set.columns) seqs.push_back(ci.seq);
        const TableDat back = parse_table_dat(
            build_table_dat_with_seq_count(t.big_endian, t.nrrow, t.desc, dms, seqs, t.column_set.seq_count));
        ASSERT_EQ(back.desc.columns.size(), t.desc.columns.size());
        for (std::size_t i = 0; i < t.desc.columns.size(); ++i) {
            // These are copies because their keywords are cleared below. Keywords are compared
            // first on their own, then blanked on both sides, so the last comparison speaks for
            // the remaining fields alone.
            ColumnDesc a = back.desc.columns[i], b = t.desc.columns[i];
            EXPECT_EQ(to_json_string_ctx(a.keywords, std::nullopt), to_json_string_ctx(b.keywords, std::nullopt));
            EXPECT_TRUE(a.keywords == b.keywords) << a.name;  // descriptions and record types too
            a.keywords = b.keywords = TableRecord{};
            EXPECT_EQ(a, b) << a.name;
        }
        EXPECT_EQ(to_json_string_ctx(back.desc.keywords, std::nullopt), to_json_string_ctx(t.desc.keywords, std::nullopt));
        EXPECT_TRUE(back.desc.keywords == t.desc.keywords);
        EXPECT_EQ(back.desc.name, t.desc.name);
        EXPECT_EQ(back.big_endian, t.big_endian);
        EXPECT_EQ(back.nrrow, t.nrrow);
        EXPECT_EQ(back.column_set.data_managers, t.column_set.data_managers);
        EXPECT_EQ(back.column_set.seq_count, t.column_set.seq_count);
        ASSERT_EQ(back.column_set.columns.size(), t.column_set.columns.size());
        for (std::size_t i = 0; i < t.column_set.columns.size(); ++i) {
            EXPECT_EQ(back.column_set.columns[i].name, t.column_set.columns[i].name);
            EXPECT_EQ(back.column_set.columns[i].seq, t.column_set.columns[i].seq);
        }
    }
}

namespace {

// The bytes with every object length word zeroed and every "Array<...>"
// object named "Array<void>": the two places where our keyword bytes may
// differ from the reference writer's (it names arrays by element type).
// Object headers are recognised by the type names keyword sets hold.
std::vector<std::uint8_t> without_array_names(std::span<const std::uint8_t> b) {
    // Both byte strings under comparison must pass through here. Renaming changes sizes: the
    // header of "Array<Int>" takes 4 + 4 + 10 = 18 bytes and comes out as 4 + 4 + 11 = 19. The
    // lengths of enclosing objects change with it, which is why length words are zeroed.
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < b.size()) {
        if (b.size() - i >= 8) {
            const std::uint32_t n = load_be<std::uint32_t>(b.data() + i + 4);
            // The word at i + 4 may be any data, so it counts as a name length only if it is 1 to
            // 63 and that many bytes remain. Subtracting from the size avoids an overflow of the
            // sum, and the check for 8 bytes above keeps the difference from wrapping.
            if (n > 0 && n < 64 && b.size() - i - 8 >= n) {
                const std::string name(reinterpret_cast<const char*>(b.data() + i + 8), n);
                const bool array = name.starts_with("Array<") && name.ends_with(">");
                if (array || name == "TableRecord" || name == "RecordDesc" || name == "IPosition") {
                    const std::string kept = array ? "Array<void>" : name;
                    out.insert(out.end(), 4, 0);
                    std::uint8_t len[4];
                    store_be<std::uint32_t>(len, static_cast<std::uint32_t>(kept.size()));
                    out.insert(out.end(), len, len + 4);
                    out.insert(out.end(), kept.begin(), kept.end());
                    i += 8 + n;
                    continue;
                }
            }
        }
        // Anything that is not a known header is copied one byte at a time, so a header is found
        // at any offset, aligned or not.
        out.push_back(b[i++]);
    }
    return out;
}

}  // namespace

TEST(TableDat, KeywordSetsWrittenBackMatchTheReferenceBytes) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const auto bytes = read_file(fixtures / "ssm_scalars.tab" / "table.dat");
    const TableDat t = parse_table_dat(bytes);
    // k_rec and its sub-record c are complete nested objects of record type 1.
    const TableRecord& k_rec = t.desc.keywords.get("k_rec")->as<TableRecord>();
    EXPECT_EQ(k_rec.record_type, 1);
    EXPECT_EQ(k_rec.get("c")->as<TableRecord>().record_type, 1);

    const auto reference = without_array_names(bytes);
    // Writes one keyword set by itself and looks for it as one unbroken run in the reference file.
    // A difference in field order, value or record type breaks the run.
    const auto found = [&](const TableRecord& keywords) {
        Writer w(false);
        write_table_record(w, keywords);
        const auto ours = without_array_names(w.take());
        return std::search(reference.begin(), reference.end(), ours.begin(), ours.end()) != reference.end();
    };
    EXPECT_TRUE(found(t.desc.keywords));
    for (const ColumnDesc& c : t.desc.columns) EXPECT_TRUE(found(c.keywords)) << c.name;

    // The whole description written back keeps the record types.
    Writer w(false);
    write_table_desc(w, t.desc);
    const auto written = w.take();
    Reader r(written, 0, false);
    const TableDesc back = parse_table_desc(r);
    EXPECT_TRUE(back.keywords == t.desc.keywords);
    EXPECT_EQ(back.keywords.get("k_rec")->as<TableRecord>().record_type, 1);
}

TEST(TableOpen, AbsoluteDirAndErrors) {
    TempDir tmp;
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the remaining
    // checks. The relative paths must resolve against it, and ".." is folded by text alone: t and
    // u are not created here.
    fs::current_path(tmp.path());
    EXPECT_EQ(absolute_dir("./t/../u/."), tmp.path() / "u");
    EXPECT_EQ(absolute_dir(""), tmp.path());
    fs::current_path(old);
    EXPECT_EQ(absolute_dir("/a/./b/../c"), fs::path("/a/c"));

    // No table.dat, or no directory: the operating system's error, after the
    // table it is about.
    fs::create_directory(tmp / "empty");
    // An existing directory without table.dat names the missing file in its error; a missing
    // directory does not. The kind is Io for both.
    for (const auto& [dir, reason] :
         {std::pair{tmp / "empty", "table.dat: No such file or directory (os error 2)"},
          std::pair{tmp / "absent", "No such file or directory (os error 2)"}}) {
        try {
            Table::open(dir);
            FAIL() << "no error";
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), TableDatErrorKind::Io);
            EXPECT_EQ(e.message(), "cannot open table " + dir.string() + ": " + reason);
        }
    }
    // A data manager of a type this system does not read.
    fs::create_directory(tmp / "mem");
    const std::vector<DmBlob> dms{{"MemoryStMan", {}, 0}};
    TableDesc d = small_desc();
    // Just column a is kept, to match the single sequence number below. The file itself parses, as
    // an unknown manager's blob stays raw; the refusal comes from opening the table.
    d.columns.resize(1);
    const std::vector<std::uint32_t> seqs{0};
    write_file(tmp / "mem" / "table.dat", build_table_dat_with_seq_count(false, 0, d, dms, seqs, 1));
    try {
        Table::open(tmp / "mem");
        FAIL() << "no error";
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.kind(), TableDatErrorKind::Storage);
        EXPECT_EQ(e.message(), "storage error: unsupported data-manager type MemoryStMan");
    }
}

TEST(TableOpen, RowCountFromTheSyncRecord) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    copy_reference_tables(fixtures / "ssm_scalars.tab", tmp / "t");
    auto lock_with = [&](std::uint32_t rows) {
        Writer w(false);
        w.put_magic();
        w.put_object_start("sync", 1);
        w.put_u32(rows);
        w.put_i32(-1);
        w.put_u32(0);
        w.put_object_end();
        // The record's length word stands at byte 260, after zeros, and the record follows at 264.
        // The length is taken from the finished record, so w must be complete before it is
        // written.
        std::vector<std::uint8_t> file(260, 0);
        Writer len(false);
        len.put_u32(static_cast<std::uint32_t>(w.size()));
        file.insert(file.end(), len.bytes().begin(), len.bytes().end());
        file.insert(file.end(), w.bytes().begin(), w.bytes().end());
        write_file(tmp / "t" / "table.lock", file);
    };
    // table.dat says 10 rows, so 12 can come from the sync record alone. With the record at 0, or
    // the lock file gone, the count falls back to 10.
    lock_with(12);
    EXPECT_EQ(Table::open(tmp / "t")->nrows(), 12u);
    lock_with(0);  // a recorded 0 is ignored
    EXPECT_EQ(Table::open(tmp / "t")->nrows(), 10u);
    fs::remove(tmp / "t" / "table.lock");
    EXPECT_EQ(Table::open(tmp / "t")->nrows(), 10u);
}

TEST(TableOpen, LockModes) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    copy_reference_tables(fixtures / "ssm_scalars.tab", tmp / "t");
    const fs::path dir = tmp / "t";
    {
        // Default resolves to Auto with read locking turned on, whatever the false in the options,
        // and the read lock is held from opening. The braces end the table's life, and with it the
        // lock, before the next mode is tried.
        auto t = Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::Default, false});
        EXPECT_EQ(t->held(), HeldLock::Read);
        EXPECT_EQ(t->lock_options().mode, LockMode::Auto);
        EXPECT_TRUE(t->lock_options().read_locking);
        ASSERT_TRUE(t->lock_file());
        EXPECT_EQ(t->lock_file()->held(), LockState::Read);
    }
    {
        // The NoRead modes resolve to plain Auto and User with read locking off, so nothing is
        // held after opening, and both tables can be open side by side.
        auto t = Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::AutoNoRead, false});
        EXPECT_EQ(t->held(), HeldLock::None);
        EXPECT_FALSE(t->lock_options().read_locking);
        auto u = Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::UserNoRead, false});
        EXPECT_EQ(u->lock_options().mode, LockMode::User);
        EXPECT_EQ(u->held(), HeldLock::None);
    }
    {
        // Permanent, with false as the second argument, takes the write lock at opening. The
        // handle and the lock file must agree on it.
        auto t = Table::open_with_lock(dir, false, LockOptions{5, 0, LockMode::Permanent, false});
        EXPECT_EQ(t->held(), HeldLock::Write);
        EXPECT_EQ(t->lock_file()->held(), LockState::Write);
    }
    // The read lock goes with the table.
    if (auto lf = lookup(dir)) {
        // The lookup may find no lock file once the tables are gone, which is fine as well. One
        // that is still known must have let go of its lock.
        EXPECT_EQ(lf->held(), LockState::None);
    }
    // NoLock touches no table.lock.
    fs::remove(dir / "table.lock");
    auto t = Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::NoLock, false});
    // table.lock was removed before opening, so its absence afterwards shows that opening did not
    // create it again.
    EXPECT_FALSE(t->lock_file());
    EXPECT_FALSE(fs::exists(dir / "table.lock"));
}
