// Opening a table directory: table.dat, the storage-manager readers, the row
// count from table.lock and the lock the lock options call for.

#include "core/table/table.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/fork_renew.hpp"
#include "core/base/text.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/json.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/dminfo_table.hpp"

namespace vornakel {

namespace fs = std::filesystem;

namespace {

// Saved reference tables may name other reference tables; a chain longer
// than this is taken to be a loop.
constexpr int max_reference_depth = 16;

std::uint32_t be32(const std::uint8_t* p) { return load_be<std::uint32_t>(p); }

// The row count of the last AipsIO "sync" object in the bytes of table.lock.
std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::uint8_t> b) {
    std::optional<std::uint64_t> found;
    for (std::size_t i = 4; i + 4 <= b.size(); ++i) {
        if (b[i] != 's' || b[i + 1] != 'y' || b[i + 2] != 'n' || b[i + 3] != 'c') continue;
        if (be32(&b[i - 4]) != 4) continue;
        const std::size_t v = i + 4;
        if (v + 4 > b.size()) continue;
        const std::uint32_t version = be32(&b[v]);
        if (version == 1) {
            if (v + 8 <= b.size()) found = be32(&b[v + 4]);
        } else if (version == 2) {
            if (v + 12 <= b.size()) found = load_be<std::uint64_t>(&b[v + 4]);
        }
    }
    return found;
}

// Parsed table.dat files, found by directory and taken only for the same
// bytes. Parsing a wide table's description and keyword records is most of
// an open that reads no cell, and programs open the same tables (and their
// subtables) again and again; a table.dat written anew, by any process,
// differs in its bytes and is parsed again, so nothing has to tell the
// cache. Only a table whose parse and column bindings follow from table.dat
// alone is kept: tiled data managers name their columns' bindings and tile
// shapes in their own files.
class ParsedDatCache {
public:
    // Made once for the process.
    ParsedDatCache() { renew_in_forked_child(mutex_); }

    struct Hit {
        std::shared_ptr<const TableDat> dat;
        std::uint64_t stored_nrrow = 0;  // the row count table.dat holds
    };

    std::optional<Hit> find(const std::string& dir, std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!entries_[i].same(dir, bytes)) continue;
            std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                        entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return Hit{entries_.front().dat, entries_.front().stored_nrrow};
        }
        return std::nullopt;
    }

    // Enters the parse of `bytes` in `dir`, or replaces the parse an entry
    // of the same bytes shares (one with another row count).
    void keep(const std::string& dir, std::vector<std::uint8_t> bytes, std::shared_ptr<const TableDat> dat,
              std::uint64_t stored_nrrow) {
        if (bytes.size() > max_entry_bytes) return;
        std::shared_ptr<const TableDat> old;  // let go after the mutex
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_) {
            if (!e.same(dir, bytes)) continue;
            old = std::exchange(e.dat, std::move(dat));
            return;
        }
        std::vector<Entry> dropped;
        std::size_t total = bytes.size();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            total += entries_[i].bytes.size();
            if (i + 1 >= max_entries || total > max_total_bytes) {
                dropped.assign(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)),
                               std::make_move_iterator(entries_.end()));
                entries_.resize(i);
                break;
            }
        }
        entries_.insert(entries_.begin(), Entry{dir, std::move(bytes), std::move(dat), stored_nrrow});
    }

private:
    static constexpr std::size_t max_entries = 32;
    static constexpr std::size_t max_entry_bytes = std::size_t{4} << 20;
    static constexpr std::size_t max_total_bytes = std::size_t{16} << 20;

    struct Entry {
        std::string dir;
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<const TableDat> dat;
        std::uint64_t stored_nrrow = 0;

        bool same(const std::string& d, std::span<const std::uint8_t> b) const {
            return bytes.size() == b.size() && dir == d && std::equal(bytes.begin(), bytes.end(), b.begin());
        }
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;  // the latest used first
};

ParsedDatCache& parsed_dat_cache() {
    static ParsedDatCache* cache = new ParsedDatCache();  // lives for the process, past every table
    return *cache;
}

}  // namespace

fs::path absolute_dir(const fs::path& path) {
    const std::string& text = path.native();
    if (!text.empty() && text[0] == '/') return fs::path(lexical_normalize(text));
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    std::string joined = cwd.native();
    if (!text.empty()) {
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += text;
    }
    return fs::path(lexical_normalize(joined));
}

std::optional<std::uint64_t> lock_sync_nrrow(const fs::path& dir) {
    if (auto lf = lookup(dir)) {
        try {
            return lf->sync_row_count();
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    // Read through the lock-file layer, which never closes a descriptor on
    // which this process holds record locks.
    const auto bytes = read_lock_file_bytes(dir);
    if (!bytes) return std::nullopt;
    return scan_sync_nrrow(*bytes);
}

namespace {

// The sync record in the bytes of table.lock, if they hold one.
std::optional<TableSyncData> sync_record_in(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t at = lock_layout::sync_record_offset;
    if (bytes.size() < at) return std::nullopt;
    const std::uint32_t length = be32(bytes.data() + lock_layout::sync_length_offset);
    if (length == 0 || length > lock_layout::sync_length_max || bytes.size() - at < length) return std::nullopt;
    return parse_sync_record(bytes.subspan(at, length));
}

// What an open takes from table.lock: its sync record, and the row count,
// which a lock file without a sync record may give by a "sync" object of
// its own. A file this process holds is asked; any other is read once for
// both, and a directory without one is looked at once.
std::pair<std::optional<TableSyncData>, std::optional<std::uint64_t>> lock_sync_at_open(const fs::path& dir) {
    bool on_disk = false;
    std::shared_ptr<LockFile> held;
    try {
        held = lookup(dir, &on_disk);
    } catch (const Error&) {
        on_disk = true;
    }
    if (held) {
        std::optional<TableSyncData> record;
        try {
            record = held->get_info();
        } catch (const Error&) {
            // Taken as a file without a sync record.
        }
        if (record) return {record, record->row_count};
        try {
            return {std::nullopt, held->sync_row_count()};
        } catch (const Error&) {
            return {};
        }
    }
    if (!on_disk) return {};
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<TableSyncData> record;
    try {
        bytes = read_lock_file_bytes(dir);
        if (!bytes) return {};
        record = sync_record_in(*bytes);
    } catch (const Error&) {
        if (!bytes) return {};
    }
    if (record) return {record, record->row_count};
    return {std::nullopt, scan_sync_nrrow(*bytes)};
}

}  // namespace

std::optional<TableSyncData> lock_sync_record(const fs::path& dir) {
    try {
        if (auto lf = lookup(dir)) return lf->get_info();
        const auto bytes = read_lock_file_bytes(dir);
        if (!bytes) return std::nullopt;
        return sync_record_in(*bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool Table::outdated() const {
    const auto now = lock_sync_record(dir_);
    return now && sync_ && *now != *sync_;
}

bool Table::unchanged_since_open() const {
    if (view_ || !sync_ || !dat_identity_) return false;
    const auto now = lock_sync_record(dir_);
    const auto dat = file_identity(dir_ / "table.dat");
    return now && *now == *sync_ && dat && dat->same_file(*dat_identity_);
}

WriteLock attach_write_lock(const fs::path& dir, std::uint32_t interval, LockMode mode, bool writing) {
    WriteLock out;
    try {
        out.file = attach(dir, interval, mode, writing);
    } catch (const OsError& e) {
        // The code stays: a caller can tell a table it may not write.
        throw FileIoError(dir, e.code());
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", dir.string(), e.message()));
    }
    if (!out.file || (mode != LockMode::Permanent && mode != LockMode::PermanentWait)) return out;
    try {
        out.hold = out.file->acquire(true, mode == LockMode::Permanent ? 1 : 0);
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", dir.string(), e.message()));
    }
    if (!out.hold) throw Error(fmt::format("Permanent lock on table {} could not be acquired", dir.string()));
    return out;
}

// ---------------------------------------------------------------- opening

void Table::read_table_dir(int depth) {
    gate_ = gate(dir_);
    {
        auto g = gate_;
        std::shared_lock lock(*g);
        std::vector<std::uint8_t> bytes;
        // Taken first: a table.dat put in its place after it was read never
        // passes for the one read.
        dat_identity_ = file_identity(dir_ / "table.dat");
        try {
            bytes = read_whole_file(dir_ / "table.dat");
        } catch (const Error& e) {
            // The bare system text says neither which table nor, for a
            // directory that exists, that it is table.dat that is missing.
            std::error_code ec;
            const bool is_dir = fs::is_directory(dir_, ec);
            throw TableDatError::io(Error(fmt::format("cannot open table {}: {}{}", lossy_utf8(dir_.native()),
                                                      is_dir ? "table.dat: " : "", e.message())));
        }
        const std::string& key = dir_.native();
        std::uint64_t stored_nrrow = 0;
        bool shared = false;
        if (auto hit = parsed_dat_cache().find(key, bytes)) {
            dat_ = std::move(hit->dat);
            stored_nrrow = hit->stored_nrrow;
            shared = true;
        } else {
            try {
                own_ = std::make_shared<TableDat>(parse_table_dat(bytes));
            } catch (const TableDatError& e) {
                throw e.in_table(lossy_utf8(key));
            }
            dat_ = own_;
            stored_nrrow = own_->nrrow;
        }
        if (!dat_->ref) {
            std::optional<std::uint64_t> n;
            std::tie(sync_, n) = lock_sync_at_open(dir_);
            const std::uint64_t nrrow = n && *n != 0 ? *n : stored_nrrow;
            if (dat_->nrrow != nrrow) own_dat().nrrow = nrrow;
            bool tiled = false;
            for (const DataManager& dm : dat_->column_set.data_managers) {
                auto r = std::make_unique<DmReader>();
                r->seq = dm.seq;
                if (dm.type_name == "StandardStMan" || dm.type_name == "IncrementalStMan") {
                    const bool ssm = dm.type_name == "StandardStMan";
                    r->type = ssm ? DmReader::Type::Ssm : DmReader::Type::Ism;
                    const std::string data = fmt::format("table.f{}", dm.seq);
                    r->data_fd = open_file(dir_ / data, O_RDONLY);
                    if (!r->data_fd) r->data_error = errno;
                    // A missing array file is no error: a table without
                    // indirect arrays has none.
                    if (ssm && r->data_fd) r->array_fd = open_file(dir_ / (data + "i"), O_RDONLY);
                } else if (is_tiled_type(dm.type_name)) {
                    tiled = true;
                    r->type = DmReader::Type::Tsm;
                    try {
                        r->file = TsmFile::open(dir_, dm.seq, dat_->big_endian);
                    } catch (const TableDatError&) {
                        throw;
                    } catch (const Error& e) {
                        throw TableDatError::storage(e.message());
                    }
                    r->ready.store(true, std::memory_order_release);
                } else {
                    throw TableDatError::storage(fmt::format("unsupported data-manager type {}", dm.type_name));
                }
                readers_.push_back(std::move(r));
            }
            // A shared parse was bound when it was made, and its table has
            // no tiled data manager whose files could name other bindings.
            if (!shared) bind_columns();
            if (!tiled && own_) parsed_dat_cache().keep(key, std::move(bytes), dat_, stored_nrrow);
            return;
        }
    }

    // A saved reference table: its description and data are the source's,
    // seen through its row list.
    const RefTableDat& ref = *own_dat().ref;
    if (depth >= max_reference_depth)
        throw TableDatError::storage(fmt::format("{}: reference tables nested too deeply", dir_.string()));
    const fs::path source_dir(resolve_subtable(ref.source, dir_.string()));
    auto source = open_impl(source_dir, false, true, LockOptions{}, depth + 1);
    ViewOrder view;
    view.rows = ref.rows;
    view.source = source;
    TableDesc desc = source->desc();
    desc.columns.clear();
    bool identity = ref.columns.size() == source->desc().columns.size();
    for (std::size_t i = 0; i < ref.columns.size(); ++i) {
        const std::string& name = ref.columns[i];
        std::string source_name = name;
        for (const auto& [k, v] : ref.names)
            if (k == name) source_name = v;
        const auto si = source->column_index(source_name);
        if (!si) throw TableDatError::storage(fmt::format("{}: reference table column {} is not in its source",
                                                          dir_.string(), source_name));
        if (*si != i || source_name != name) identity = false;
        ColumnDesc cd = source->desc().columns[*si];
        cd.name = name;
        desc.columns.push_back(std::move(cd));
        view.columns.push_back(*si);
    }
    if (identity) view.columns.clear();
    TableDat& dat = own_dat();
    dat.desc = std::move(desc);
    dat.nrrow = view.rows.size();
    dat.big_endian = source->big_endian();
    view_ = std::move(view);
}

TableDat& Table::own_dat() {
    if (!own_) {
        own_ = std::make_shared<TableDat>(*dat_);
        dat_ = own_;
    }
    return *own_;
}

void Table::bind_columns() {
    TableDat& dat = own_dat();
    const auto tsm_of = [&](std::uint32_t seq) -> const TsmFile* {
        for (const auto& r : readers_)
            if (r->seq == seq) return std::get_if<TsmFile>(&r->file);
        return nullptr;
    };
    // Columns are reported with the data manager that holds them; a tiled
    // reader holds its name, the others' headers are read only when a
    // rebinding asks for it.
    try {
        bind_to_data_managers(dat.desc, dat.column_set, [&](const DataManager& dm) {
            if (const TsmFile* f = tsm_of(dm.seq)) return f->header().hypercolumn_name;
            return data_manager_name(dir_, dm, dat.big_endian);
        });
    } catch (const TableDatError&) {
        throw;
    } catch (const Error& e) {
        throw TableDatError::storage(e.message());
    }
    for (ColumnDesc& cd : dat.desc.columns) {
        for (const ColumnInfo& ci : dat.column_set.columns) {
            if (ci.name != cd.name) continue;
            if (const TsmFile* f = tsm_of(ci.seq))
                if (auto tile = tsm::stored_vornakel_tile(f->header())) cd.default_tile_shape = *tile;
            break;
        }
    }
}

std::shared_ptr<const Table> Table::open_impl(const fs::path& path, bool with_lock, bool readonly,
                                              const LockOptions& options, int depth) {
    std::shared_ptr<Table> t(new Table());
    t->dir_ = absolute_dir(path);
    t->options_ = LockOptions{5, 0, LockMode::NoLock, false};
    t->held_ = HeldLock::None;
    if (!with_lock) {
        t->read_table_dir(depth);
        return t;
    }

    t->options_ = effective_lock_options(options);
    const LockMode mode = t->options_.mode;
    const bool read_locking = t->options_.read_locking;

    auto storage = [&](const Error& e) {
        return TableDatError::storage(fmt::format("{}: {}", t->dir_.string(), e.message()));
    };
    std::shared_ptr<LockFile> lf;
    try {
        lf = attach(t->dir_, options.interval, mode, false);
    } catch (const Error& e) {
        // A directory that holds no table says so rather than what its
        // lock file did.
        t->read_table_dir(depth);
        throw storage(e);
    }
    if (!lf) {
        t->read_table_dir(depth);
        return t;
    }
    // The lock is awaited before anything is read: rows and files another
    // process wrote while it held the lock are then on disk and published.
    std::optional<LockHold> awaited;
    try {
        if (mode == LockMode::Permanent || mode == LockMode::PermanentWait) {
            t->hold_ = lf->acquire(!readonly, mode == LockMode::Permanent ? 1 : 0);
            if (!t->hold_)
                throw TableDatError::storage(
                    fmt::format("Permanent lock on table {} could not be acquired", t->dir_.string()));
            t->held_ = readonly ? HeldLock::Read : HeldLock::Write;
        } else if (mode == LockMode::Auto && read_locking) {
            t->hold_ = lf->acquire(false, 0);
            if (t->hold_) t->held_ = HeldLock::Read;
        } else if (mode == LockMode::User) {
            // Wait while another process writes, read, then keep nothing.
            awaited = lf->acquire(false, 0);
        }
    } catch (const TableDatError&) {
        throw;
    } catch (const Error& e) {
        throw storage(e);
    }
    // Counted before the first read: a write of this process that comes
    // after it, while the files are read, makes the table count as changed.
    t->lock_writes_ = lf->writes();
    t->read_table_dir(depth);
    if (awaited) {
        try {
            awaited->release();
        } catch (const Error& e) {
            throw storage(e);
        }
    }
    t->lock_ = std::move(lf);
    return t;
}

LockOptions effective_lock_options(const LockOptions& options) noexcept {
    const LockMode given = options.mode;
    LockMode mode = given;
    if (given == LockMode::AutoNoRead || given == LockMode::Default) mode = LockMode::Auto;
    if (given == LockMode::UserNoRead) mode = LockMode::User;
    const bool read_locking = given == LockMode::Permanent || given == LockMode::PermanentWait ||
                              given == LockMode::Auto || given == LockMode::User || given == LockMode::Default;
    return LockOptions{options.interval, options.maxwait, mode, read_locking};
}

std::shared_ptr<const Table> Table::open(const fs::path& path) { return open_impl(path, false, true, {}, 0); }

std::shared_ptr<const Table> Table::open_with_lock(const fs::path& path, bool readonly, const LockOptions& options) {
    return open_impl(path, true, readonly, options, 0);
}

std::shared_ptr<const Table> Table::reference(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows) {
    std::shared_ptr<Table> t(new Table());
    t->dir_ = source->dir_;
    if (source->dat_->ref) {
        TableDat& dat = t->own_dat();
        dat.table_type = source->dat_->table_type;
        dat.version = source->dat_->version;
        dat.big_endian = source->dat_->big_endian;
        dat.desc = source->dat_->desc;
        dat.column_set = source->dat_->column_set;
        dat.nrrow = rows.size();
    } else {
        // The source's description, keywords and column set, shared: a copy
        // of a wide table's was most of what a small selection of it cost.
        // The view's row count is its row list's (nrows).
        t->dat_ = source->dat_;
    }
    t->view_ = ViewOrder{std::move(rows), std::move(source), {}};
    return t;
}

namespace {

std::vector<std::uint64_t>& kept_rows() {
    thread_local std::vector<std::uint64_t> v;
    return v;
}
constexpr std::size_t kept_rows_limit = std::size_t{16} << 20;

}  // namespace

Table::~Table() {
    if (!view_) return;
    std::vector<std::uint64_t>& rows = view_->rows;
    if (rows.capacity() * sizeof(std::uint64_t) <= kept_rows_limit && rows.capacity() > kept_rows().capacity())
        kept_rows() = std::move(rows);
}

std::vector<std::uint64_t> Table::kept_row_room(std::size_t n) {
    std::vector<std::uint64_t> out;
    if (kept_rows().capacity() >= n) out.swap(kept_rows());
    return out;
}

std::shared_ptr<const Table> Table::without_rows(const Table& table) {
    std::shared_ptr<Table> t(new Table());
    t->dir_ = table.dir_;
    t->dat_ = table.dat_;
    TableDat& dat = t->own_dat();
    dat.nrrow = 0;
    // A saved reference table's row list goes with its rows.
    dat.ref.reset();
    t->options_ = LockOptions{5, 0, LockMode::NoLock, false};
    if (table.view_) t->view_ = ViewOrder{{}, without_rows(*table.view_->source), table.view_->columns};
    return t;
}

std::string Table::name() const {
    const std::string& s = dir_.native();
    return is_valid_utf8(s) ? s : std::string();
}

std::vector<std::string> Table::colnames() const {
    std::vector<std::string> out;
    out.reserve(dat_->desc.columns.size());
    for (const auto& c : dat_->desc.columns) out.push_back(c.name);
    return out;
}

std::optional<std::size_t> Table::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < dat_->desc.columns.size(); ++i)
        if (dat_->desc.columns[i].name == name) return i;
    return std::nullopt;
}

}  // namespace vornakel
