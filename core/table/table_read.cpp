// Column and cell reads: finding the reader of a column, decoding cells,
// mapping the rows of reference tables, and cutting slices out of cells.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/json.hpp"
#include "core/table/table.hpp"

namespace vornakel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

TableReadError TableReadError::no_such_column(std::string_view column) {
    // The column name goes both into the text and into its own field, so a caller can tell which
    // column failed without parsing the message.
    TableReadError e(Kind::NoSuchColumn, fmt::format("column {} does not exist", column));
    e.column = column;
    return e;
}

TableReadError TableReadError::not_readable(std::string_view column, std::string_view reason) {
    TableReadError e(Kind::NotReadable,
                     fmt::format("column {} is not backed by a readable data manager ({})", column, reason));
    e.column = column;
    e.reason = reason;
    return e;
}

// The row is the number in the table that refused it. When rows are mapped through views, that can
// differ from the row first asked for, while the name passed down may still be the outer one.
TableReadError TableReadError::row_out_of_range(std::string_view column, std::uint64_t row) {
    TableReadError e(Kind::RowOutOfRange, fmt::format("row {} is out of range for column {}", row, column));
    e.column = column;
    e.row = row;
    return e;
}

// Unlike the factories above, this one fills no fields: the bounds and the cell shape exist only
// in the message text.
TableReadError TableReadError::bad_slice(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                                         std::span<const std::uint32_t> shape) {
    return TableReadError(Kind::BadSlice,
                          fmt::format("slice [{}]..[{}] does not fit the cell shape [{}]", fmt::join(blc, ", "),
                                      fmt::join(trc, ", "), fmt::join(shape, ", ")));
}

TableReadError TableReadError::raw_unsupported(std::string_view column, std::string_view reason) {
    TableReadError e(Kind::RawUnsupported,
                     fmt::format("column {} cannot be served by the raw (borrowed-buffer) read path: {}", column,
                                 reason));
    e.column = column;
    e.reason = reason;
    return e;
}

// These three keep only the inner error's text. The kind then tells which storage manager failed,
// but the inner error's own kind is not carried along.
TableReadError TableReadError::ssm(const Error& inner) { return TableReadError(Kind::Ssm, inner.message()); }
TableReadError TableReadError::ism(const Error& inner) { return TableReadError(Kind::Ism, inner.message()); }
TableReadError TableReadError::tsm(const Error& inner) { return TableReadError(Kind::Tsm, inner.message()); }

namespace {

const char* const reference_reason = "reference table (query/sort result): its reads must map rows to the source table";

// Element count of a fixed shape; nullopt when an extent is negative or the
// product overflows.
std::optional<std::uint64_t> shape_elements(const std::vector<std::int64_t>& shape) {
    // Starting at 1 makes a shape without axes count as one element, while an extent of 0 gives 0.
    // The overflow check runs per axis, so extents whose running product overflows are refused
    // even if a later extent is 0.
    std::uint64_t n = 1;
    for (std::int64_t e : shape) {
        if (e < 0) return std::nullopt;
        auto m = checked_mul<std::uint64_t>(n, static_cast<std::uint64_t>(e));
        if (!m) return std::nullopt;
        n = *m;
    }
    return n;
}

// The cell of a tiled column for a row that no hypercube holds: zeros in
// the column's fixed shape. A column without one (an array column stored
// without a shape carries one of no axes) has no shape to give such a cell:
// it holds no array, as in tables whose optional data columns were never
// written.
RecordValue zero_tiled_cell(const ColumnDesc& desc) {
    if (!desc.shape || desc.shape->empty()) {
        // An element size of 0 marks a type that tiles cannot hold. It leaves the optional empty
        // and ends in the same type error as a failed empty_array_data.
        auto empty = tsm::element_size(desc.data_type) ? empty_array_data(desc.data_type) : std::nullopt;
        if (!empty) throw TableReadError::tsm(TsmError::element_type(desc.data_type));
        return RecordValue(ArrayValue{{}, std::move(*empty)});
    }
    const auto n = shape_elements(*desc.shape);
    // Refuse shapes whose zero cell could not be held in memory at all.
    if (!n || *n > (std::uint64_t{1} << 40)) throw TableReadError::tsm(TsmError::bad_geometry(*desc.shape, *desc.shape));
    const std::uint64_t size = tsm::element_size(desc.data_type);
    if (size == 0) throw TableReadError::tsm(TsmError::element_type(desc.data_type));
    // Bool elements are packed eight to a byte and rounded up: 10 Bools need (10 + 7) / 8 = 2
    // bytes, while 10 elements of 4 bytes need 40.
    const std::uint64_t bytes = desc.data_type == DataType::Bool ? (*n + 7) / 8 : *n * size;
    std::vector<std::uint8_t> zeros(bytes, 0);
    ArrayValue a;
    // The description lists its axes in the opposite order to ArrayValue, whose last axis varies
    // fastest. A described shape of [4, 64] therefore becomes a cell shape of [64, 4].
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) a.shape.push_back(static_cast<std::uint32_t>(*it));
    a.data = tsm::decode_tile_data(zeros, desc.data_type, *n, false);
    return RecordValue(std::move(a));
}

// Record cells fail with RecordError. It is converted here so that read_cell_from reports them as
// a TableReadError of kind Ssm, like its scalar and array cells.
RecordValue read_record_cell(const ColumnSource::Ssm& s, const ColumnDesc& desc, std::uint64_t row) {
    try {
        return ssm::read_record_cell(*s.file, *s.blob, s.column, desc, row);
    } catch (const RecordError& e) {
        throw TableReadError::ssm(e);
    }
}

}  // namespace

// ---------------------------------------------------------------- sources

const Table::DmReader* Table::open_reader(std::uint32_t seq) const {
    // Finds the reader with this sequence number and makes it on first use. Null means that the
    // table has no such reader; a reader that exists but cannot be made throws instead.
    const DmReader* r = nullptr;
    for (const auto& p : readers_)
        if (p->seq == seq) r = p.get();
    // The acquire load pairs with the release store below: a thread that sees the flag set also
    // sees the finished file member, so it can skip both the gate and the once flag.
    if (!r || r->ready.load(std::memory_order_acquire)) return r;
    // The message is the one an open that mapped every file would have
    // given; it comes with the first use of the data manager instead.
    const auto failed = [&](const Error& e) {
        const TableDatError inner = TableDatError::storage(e.message());
        switch (r->type) {
        case DmReader::Type::Ssm: return TableReadError::ssm(inner);
        case DmReader::Type::Ism: return TableReadError::ism(inner);
        case DmReader::Type::Tsm: break;
        }
        return TableReadError::tsm(inner);
    };
    // A writer of this process patches headers under the flush gate: the
    // reader is made under it too, so that it never parses a header half
    // written. A thread that holds the gate for writing already (the lock
    // then refuses with EDEADLK) is the only writer there is.
    std::shared_lock<Gate> hold(*flush_gate(), std::defer_lock);
    // When the lock is refused, hold owns nothing, so its destructor will not release a lock that
    // this call never took.
    try {
        hold.lock();
    } catch (const std::system_error&) {
    }
    try {
        // A throw leaves the flag unset: the next use tries again.
        std::call_once(r->once, [&] {
            // The file member must be complete before the flag is set, because other threads read
            // it without a lock once they see the flag.
            make_reader(*r);
            r->ready.store(true, std::memory_order_release);
        });
    } catch (const TableReadError&) {
        // Already in the form callers expect, so it passes unchanged; the handler below would wrap
        // its message a second time.
        throw;
    } catch (const Error& e) {
        throw failed(e);
    }
    return r;
}

namespace {

// A second descriptor of an open file: mapping consumes it, and the first
// stays for another try when the reader cannot be made.
FileDescriptor dup_of(const FileDescriptor& f, const fs::path& path) {
    // The close-on-exec flag is set in the same call, so there is no moment at which a program
    // started by another thread could inherit the descriptor.
    const int fd = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw FileIoError(path, errno);
    return FileDescriptor(fd);
}

}  // namespace

// Fills r.file according to the manager type. It writes to the reader without a lock of its own
// and relies on open_reader calling it inside call_once. Tiled files are opened by sequence number
// from the table directory; the other two kinds are built from descriptors the reader already
// holds.
void Table::make_reader(const DmReader& r) const {
    const bool big = dat_->big_endian;
    if (r.type == DmReader::Type::Tsm) {
        r.file = TsmFile::open(dir_, r.seq, big);
        return;
    }
    const fs::path path = dir_ / fmt::format("table.f{}", r.seq);
    if (r.type == DmReader::Type::Ism) {
        Buffer data;
        try {
            // A non-zero data_error is an error number recorded earlier for the data file. It is
            // raised here, at first use, instead of trying to map the file.
            if (r.data_error) throw FileIoError(path, r.data_error);
            data = Buffer::from_opened(dup_of(r.data_fd, path), path);
        } catch (const FileIoError& e) {
            throw IsmError::file_io(e);
        }
        r.file = IsmFile::from_buffer(std::move(data), big);
    } else {
        Buffer data;
        std::optional<Buffer> array;
        const fs::path array_path = dir_ / fmt::format("table.f{}i", r.seq);
        try {
            if (r.data_error) throw FileIoError(path, r.data_error);
            data = Buffer::from_opened(dup_of(r.data_fd, path), path);
            // The array file is optional. It is mapped only if its descriptor is open and refers
            // to a regular file; otherwise array stays empty and the reader is built from the data
            // file alone.
            struct stat st {};
            if (r.array_fd && ::fstat(r.array_fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                array = Buffer::from_opened(dup_of(r.array_fd, array_path), array_path);
        } catch (const FileIoError& e) {
            throw SsmError::file_io(e);
        }
        r.file = StandardStManFile::from_buffers(r.seq, big, std::move(data), std::move(array));
    }
    // The maps hold the files from now on.
    r.data_fd.close();
    r.array_fd.close();
}

// Collects all readers of one type and opens those not yet open, so a single file that cannot be
// read makes the whole call throw. F must be the file class that make_reader stores for this type,
// or std::get throws. The pointers refer into the readers owned by this table.
template <class F>
std::vector<std::pair<std::uint32_t, const F*>> Table::readers_of(DmReader::Type type) const {
    std::vector<std::pair<std::uint32_t, const F*>> out;
    for (const auto& r : readers_)
        if (r->type == type) out.emplace_back(r->seq, &std::get<F>(open_reader(r->seq)->file));
    return out;
}

std::vector<std::pair<std::uint32_t, const StandardStManFile*>> Table::ssm_readers() const {
    return readers_of<StandardStManFile>(DmReader::Type::Ssm);
}
std::vector<std::pair<std::uint32_t, const IsmFile*>> Table::ism_readers() const {
    return readers_of<IsmFile>(DmReader::Type::Ism);
}
std::vector<std::pair<std::uint32_t, const TsmFile*>> Table::tsm_readers() const {
    return readers_of<TsmFile>(DmReader::Type::Tsm);
}

// Visits only readers that are already made and opens none. Page dropping and size queries built
// on it thus never cause a file to be mapped.
template <class F>
void Table::for_each_open(F&& f) const {
    for (const auto& r : readers_) {
        if (!r->ready.load(std::memory_order_acquire)) continue;
        std::visit(
            [&](const auto& file) {
                // The variant also has an empty state, which the callbacks cannot accept; the
                // compile-time test keeps f from being instantiated for it.
                if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(file)>, std::monostate>) f(file);
            },
            r->file);
    }
}


// Accepts any index, so error paths can name a column before, or because, its index was found to
// be out of range.
std::string Table::column_name_or_ref(std::size_t column) const {
    if (column < dat_->desc.columns.size()) return dat_->desc.columns[column].name;
    return "<reference table>";
}

// Resolves a column to the storage that holds it. The result borrows pointers into this table's
// readers and data manager specs, so it must not outlive the table. Views are refused: their
// callers have to map row and column down to the source table first.
ColumnSource Table::column_source(std::size_t column) const {
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(fmt::format("#{}", column));
    const ColumnDesc& cd = dat_->desc.columns[column];
    if (view_) throw TableReadError::not_readable(cd.name, reference_reason);
    // The description can list more columns than the column set has entries for. Such a column has
    // no data manager to look up, and indexing the set would run past its end.
    if (column >= dat_->column_set.columns.size()) throw TableReadError::not_readable(cd.name, cd.data_manager_type);
    const std::uint32_t seq = dat_->column_set.columns[column].seq;
    const std::uint32_t number = column_number(dat_->column_set, column);
    const DataManager* dm = dat_->column_set.data_manager(seq);
    // The type name stored with the data manager itself wins over the one in the column
    // description, which serves only when no manager has this sequence number.
    const std::string& type = dm ? dm->type_name : cd.data_manager_type;

    if (type == "StandardStMan") {
        const DmReader* r = open_reader(seq);
        // The reader's variant is tested rather than assumed, so a missing reader, or one of
        // another kind than the type name says, becomes a not-readable error.
        const StandardStManFile* file = r ? std::get_if<StandardStManFile>(&r->file) : nullptr;
        if (!file) throw TableReadError::not_readable(cd.name, "StandardStMan");
        // Reading StandardStMan cells needs the manager's spec as well as its file, because the
        // spec is passed to every cell read.
        const StandardStMan* blob = dm ? dm->blob.ssm() : nullptr;
        if (!blob) throw TableReadError::not_readable(cd.name, "no spec");
        return ColumnSource{ColumnSource::Ssm{file, blob, number}};
    }
    if (type == "IncrementalStMan") {
        const DmReader* r = open_reader(seq);
        if (const IsmFile* f = r ? std::get_if<IsmFile>(&r->file) : nullptr) return ColumnSource{ColumnSource::Ism{f, number}};
        throw TableReadError::not_readable(cd.name, "IncrementalStMan");
    }
    // All three tiled managers share one reader class, and their source carries no column number:
    // tiled cells are looked up by data type and row.
    if (type == "TiledCellStMan" || type == "TiledShapeStMan" || type == "TiledColumnStMan") {
        const DmReader* r = open_reader(seq);
        if (const TsmFile* f = r ? std::get_if<TsmFile>(&r->file) : nullptr) return ColumnSource{ColumnSource::Tsm{f}};
        throw TableReadError::not_readable(cd.name, "tiled storage manager");
    }
    throw TableReadError::not_readable(cd.name, type);
}

// Decodes one cell from a source that column_source resolved for the same column. The row must
// already be a row of the table that holds the data. Each manager's own error is turned into a
// TableReadError of the matching kind.
RecordValue Table::read_cell_from(const ColumnSource& source, const ColumnDesc& desc, std::uint64_t row) const {
    if (const auto* s = std::get_if<ColumnSource::Ssm>(&source.v)) {
        try {
            if (desc.kind.is_array()) return ssm::read_array_cell(*s->file, *s->blob, s->column, desc, row);
            if (desc.kind.is_record()) return read_record_cell(*s, desc, row);
            return ssm::read_scalar_cell(*s->file, *s->blob, s->column, desc, row);
        } catch (const SsmError& e) {
            throw TableReadError::ssm(e);
        }
    }
    if (const auto* s = std::get_if<ColumnSource::Ism>(&source.v)) {
        try {
            return s->file->read_cell(s->column, desc, row);
        } catch (const IsmError& e) {
            throw TableReadError::ism(e);
        }
    }
    const auto& t = std::get<ColumnSource::Tsm>(source.v);
    try {
        // An empty result is not an error: it means that no hypercube holds the row, and control
        // falls through to the zero cell below.
        auto cell = t.file->read_cell(desc.data_type, row);
        if (cell) return RecordValue(std::move(*cell));
    } catch (const TsmError& e) {
        throw TableReadError::tsm(e);
    }
    return zero_tiled_cell(desc);
}

// ---------------------------------------------------------------- reads

const Table& Table::data_table() const noexcept {
    // Walks down nested views to the table that owns the data files; a table that is not a view
    // returns itself.
    const Table* t = this;
    while (t->view_ && t->view_->source) t = t->view_->source.get();
    return *t;
}

std::pair<const Table*, std::size_t> Table::data_column(std::size_t column) const noexcept {
    const Table* t = this;
    while (t->view_ && t->view_->source) {
        // The column has to be mapped before t moves on, since the mapping belongs to the view
        // being left.
        column = t->view_->source_column(column);
        t = t->view_->source.get();
    }
    return {t, column};
}

// Rewrites the rows in place, one view level at a time, and returns the data table with the
// column's index there. With view rows [7, 2, 5], row 2 becomes 5. If a row is out of range the
// call throws midway, and the span may then hold a mix of mapped and unmapped numbers.
std::pair<const Table*, std::size_t> Table::data_rows(std::size_t column, std::span<std::uint64_t> rows,
                                                      std::string_view name) const {
    const Table* t = this;
    while (t->view_ && t->view_->source) {
        for (auto& r : rows) {
            if (r >= t->view_->rows.size()) throw TableReadError::row_out_of_range(name, r);
            r = t->view_->rows[r];
        }
        column = t->view_->source_column(column);
        t = t->view_->source.get();
    }
    return {t, column};
}

// Maps one cell down through the views and then reads it. If the outer view has rows [4, 0] and
// the inner one [9, 8, 7, 6, 5], row 0 becomes 4 and then 5 in the data table.
RecordValue Table::getcell(std::size_t column, std::uint64_t row) const {
    const Table* t = this;
    std::size_t c = column;
    while (t->view_) {
        if (row >= t->view_->rows.size()) throw TableReadError::row_out_of_range(t->column_name_or_ref(c), row);
        row = t->view_->rows[row];
        c = t->view_->source_column(c);
        t = t->view_->source.get();
    }
    if (c >= t->dat_->desc.columns.size()) throw TableReadError::no_such_column(t->column_name_or_ref(c));
    // The gate is that of the table reached, not of the view the call began on, because that is
    // where the files being read belong. It is held from resolving the source until the cell is
    // decoded.
    auto g = t->flush_gate();
    std::shared_lock lock(*g);
    const ColumnSource src = t->column_source(c);
    return t->read_cell_from(src, t->dat_->desc.columns[c], row);
}

// Reads consecutive rows of a table that is not a view. It takes no lock itself: the caller must
// hold the flush gate and pass a source resolved for this same column.
std::vector<RecordValue> Table::read_run_locked(std::size_t column, const ColumnSource& src, std::uint64_t start,
                                                std::uint64_t count) const {
    const ColumnDesc& cd = dat_->desc.columns[column];
    std::vector<RecordValue> out;
    // A sum beyond 64 bits is capped; a wrapped sum would give a small end and stop the loop at
    // once.
    const std::uint64_t end = checked_add(start, count).value_or(UINT64_MAX);
    if (const auto* s = std::get_if<ColumnSource::Ism>(&src.v)) {
        // One value per run of rows that share it: the interval is searched
        // and its column index parsed once, not per row.
        const std::uint32_t size = ism::cell_size(cd.data_type);
        IsmCursor cursor(*s->file, s->column, size);
        std::uint64_t row = start;
        while (row < end) {
            RecordValue v;
            IsmRun run;
            try {
                v = s->file->read_cell(s->column, cd, row);
                run = cursor.run(row);
            } catch (const IsmError& e) {
                // A row that no interval covers is the caller's mistake rather than a damaged
                // file, so it is reported as out of range.
                if (e.kind() == IsmErrorKind::RowNotCovered) throw TableReadError::row_out_of_range(cd.name, row);
                throw TableReadError::ism(e);
            }
            // The lower bound of row + 1 guarantees progress, and the upper bound keeps the run
            // within the request. For rows 10 to 19 with a run ending at 15, stop is 15 and five
            // copies are added; if the next run ends at 40, stop is capped at 20.
            const std::uint64_t stop = std::clamp<std::uint64_t>(run.end, row + 1, end);
            for (std::uint64_t r = row; r < stop; ++r) out.push_back(v);
            row = stop;
        }
        return out;
    }
    for (std::uint64_t row = start; row < end; ++row) out.push_back(read_cell_from(src, cd, row));
    return out;
}

std::vector<RecordValue> Table::getcol(std::size_t column, std::uint64_t start, std::uint64_t count) const {
    if (view_) {
        const std::string name = column_name_or_ref(column);
        // Range checking for a view happens here, against the view's own row count; the source
        // table then checks the mapped numbers again in its own way.
        const auto rows = view_rows(*view_, name, start, count);
        if (rows.empty()) return {};
        std::vector<RecordValue> out;
        const std::size_t sc = view_->source_column(column);
        return view_->source->gather_cells(sc, rows);
    }
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(column_name_or_ref(column));
    auto g = flush_gate();
    std::shared_lock lock(*g);
    const ColumnSource src = column_source(column);
    auto out = read_run_locked(column, src, start, count);
    // After a large read the mapped pages are dropped, so that scanning a big column does not
    // leave its files resident. The test uses the requested row count.
    if (count >= drop_pages_from_rows) drop_data_file_pages();
    return out;
}

// Returns cells in the order of the given rows, which may be unsorted and may repeat. The rows are
// visited in ascending order and each value is put back at its requested position.
std::vector<RecordValue> Table::gather_cells(std::size_t column, std::span<const std::uint64_t> rows) const {
    if (rows.empty()) return {};
    if (view_) {
        // Map through the view first; a view of a view is followed down.
        std::vector<std::uint64_t> mapped;
        mapped.reserve(rows.size());
        for (std::uint64_t r : rows) {
            if (r >= view_->rows.size()) throw TableReadError::row_out_of_range(column_name_or_ref(column), r);
            mapped.push_back(view_->rows[r]);
        }
        return view_->source->gather_cells(view_->source_column(column), mapped);
    }
    if (column >= dat_->desc.columns.size()) throw TableReadError::no_such_column(column_name_or_ref(column));
    // For rows [7, 3, 4] the order is (3, 1), (4, 2), (7, 0). Rows 3 and 4 form one run and fill
    // out[1] and out[2]; row 7 is a run of its own and fills out[0].
    const auto order = table::source_order(rows);
    std::vector<RecordValue> out(rows.size());
    auto g = flush_gate();
    std::shared_lock lock(*g);
    const ColumnSource src = column_source(column);
    const ColumnDesc& cd = dat_->desc.columns[column];
    std::size_t i = 0;
    while (i < order.size()) {
        // A run grows only while each row is exactly one more than the previous one. A repeated
        // row therefore starts a new run and is read again.
        std::size_t j = i + 1;
        while (j < order.size() && order[j].first == order[j - 1].first + 1) ++j;
        if (std::holds_alternative<ColumnSource::Ism>(src.v)) {
            // Only the incremental manager gains from reading a run at once, as neighbouring rows
            // often share a value there; for the others the run is still read cell by cell.
            auto values = read_run_locked(column, src, order[i].first, j - i);
            for (std::size_t k = i; k < j; ++k) out[order[k].second] = std::move(values[k - i]);
        } else {
            for (std::size_t k = i; k < j; ++k) out[order[k].second] = read_cell_from(src, cd, order[k].first);
        }
        i = j;
    }
    if (rows.size() >= drop_pages_from_rows) drop_data_file_pages();
    return out;
}

std::vector<std::uint64_t> Table::view_rows(const ViewOrder& view, std::string_view column, std::uint64_t start,
                                            std::uint64_t count) {
    // An empty request succeeds wherever it starts, even past the end of the view.
    if (count == 0) return {};
    const std::uint64_t end = checked_add(start, count).value_or(UINT64_MAX);
    const std::uint64_t n = view.rows.size();
    // Reports the first requested row that does not exist. In a view of 10 rows, start 8 with
    // count 5 names row 10, while start 12 names row 12.
    if (end > n) throw TableReadError::row_out_of_range(column, std::max(start, n));
    return std::vector<std::uint64_t>(view.rows.begin() + static_cast<std::ptrdiff_t>(start),
                                      view.rows.begin() + static_cast<std::ptrdiff_t>(end));
}

namespace {

// The mapped buffers of one reader, each handed to f.
template <class F>
void each_buffer(const StandardStManFile& f, F&& use) {
    use(f.data());
    // The array buffer exists only if an array file was mapped for this reader.
    if (const Buffer* a = f.array_data()) use(*a);
}
template <class F>
void each_buffer(const IsmFile& f, F&& use) {
    use(f.buffer());
}
template <class F>
void each_buffer(const TsmFile& f, F&& use) {
    for (const auto& file : f.tile_files()) use(file.second);
}

}  // namespace

// Works on the data table, so calling it on a view reaches the files behind the view.
void Table::drop_data_file_pages() const {
    data_table().for_each_open([](const auto& f) { each_buffer(f, [](const Buffer& b) { b.drop_pages(); }); });
}

// Finds the mapping that holds all n bytes from p, or null if no open reader has one. The buffer
// still belongs to its reader.
const Buffer* Table::buffer_containing(const std::uint8_t* p, std::uint64_t n) const noexcept {
    const Buffer* found = nullptr;
    data_table().for_each_open([&](const auto& f) {
        each_buffer(f, [&](const Buffer& b) {
            if (!found && b.contains(p, n)) found = &b;
        });
    });
    return found;
}

// Adds up the sizes of the mappings made so far. The sum grows as readers are opened and says
// nothing about how much is resident in memory.
std::uint64_t Table::mapped_bytes() const noexcept {
    std::uint64_t n = 0;
    data_table().for_each_open([&](const auto& f) { each_buffer(f, [&](const Buffer& b) { n += b.size(); }); });
    return n;
}

void Table::drop_data_file_pages_in(const std::uint8_t* lo, const std::uint8_t* hi) const {
    data_table().for_each_open(
        [&](const auto& f) { each_buffer(f, [&](const Buffer& b) { b.drop_pages_in(lo, hi); }); });
}

// ---------------------------------------------------------------- helpers

namespace table {

// Pairs each row with its position in the request and orders the pairs by row, so that files are
// read front to back while results can still be returned in request order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> source_order(std::span<const std::uint64_t> rows) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(rows.size());
    bool sorted = true;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k > 0 && rows[k] < rows[k - 1]) sorted = false;
        out.emplace_back(rows[k], k);
    }
    // Input that is already ascending, repeats included, skips the sort. Stability keeps repeated
    // rows in the order they were requested.
    if (!sorted) std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

namespace {

// Copies the selected elements with a counter j that has one digit per axis, the last axis turning
// fastest. It does no bounds checks, so the caller must have validated the selection against both
// the shape and the length of src.
template <class T>
std::vector<T> take_strided(const std::vector<T>& src, const std::vector<std::uint64_t>& first,
                            const std::vector<std::uint64_t>& step, const std::vector<std::uint64_t>& count,
                            const std::vector<std::uint64_t>& stride, std::uint64_t total) {
    std::vector<T> out;
    out.reserve(total);
    const std::size_t n = count.size();
    // The loop copies before it tests for the end, so an empty selection has to leave here.
    if (total == 0) return out;
    std::vector<std::uint64_t> j(n, 0);
    for (;;) {
        std::uint64_t off = 0;
        // With strides [4, 1] for a 3 by 4 cell, first [1, 0], step [1, 2] and count [2, 2], the
        // offsets are 4, 6, 8 and 10.
        for (std::size_t k = 0; k < n; ++k) off += (first[k] + j[k] * step[k]) * stride[k];
        out.push_back(src[off]);
        std::size_t k = n;
        while (k > 0) {
            --k;
            // An axis that still has elements left ends the carry. Otherwise it returns to 0 and
            // the next slower axis advances; a carry out of axis 0 means that everything has been
            // copied.
            if (++j[k] < count[k]) break;
            j[k] = 0;
            if (k == 0) return out;
        }
        // Without axes there is no digit to advance, so the single element just copied is the
        // whole result.
        if (n == 0) return out;
    }
}

}  // namespace

// Cuts a box out of an array, with both corners inclusive and the axes in the order of
// value.shape. Each corner needs exactly one entry per axis; inc may be shorter. An axis of extent
// 0 is refused, since no inclusive bound fits in it.
ArrayValue slice_array_value_inc(const ArrayValue& value, std::span<const std::int64_t> blc,
                                 std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
    const std::size_t n = value.shape.size();
    auto bad = [&] { return TableReadError::bad_slice(blc, trc, value.shape); };
    if (blc.size() != n || trc.size() != n) throw bad();
    std::vector<std::uint64_t> first(n), step(n), count(n), stride(n);
    std::uint64_t total = 1;
    for (std::size_t k = 0; k < n; ++k) {
        // A missing increment, or one below 2, means every element; this also keeps the division
        // below from seeing zero.
        step[k] = k < inc.size() && inc[k] >= 2 ? static_cast<std::uint64_t>(inc[k]) : 1;
        // Full 64-bit comparisons: a bound beyond the cell is refused, never
        // wrapped into range.
        if (blc[k] < 0 || trc[k] < blc[k] || trc[k] >= static_cast<std::int64_t>(value.shape[k])) throw bad();
        first[k] = static_cast<std::uint64_t>(blc[k]);
        // From 1 to 8 in steps of 3 gives 7 / 3 + 1 = 3 elements, at 1, 4 and 7. The upper corner
        // need not be hit.
        count[k] = static_cast<std::uint64_t>(trc[k] - blc[k]) / step[k] + 1;
        total *= count[k];
    }
    std::uint64_t s = 1;
    // Strides are built from the last axis backwards: shape [2, 3, 4] gives [12, 4, 1] and leaves
    // s at 24, the number of elements the data must hold.
    for (std::size_t k = n; k > 0; --k) {
        stride[k - 1] = s;
        s *= value.shape[k - 1];
    }
    if (s > value.size()) throw bad();  // elements fewer than the shape says
    ArrayValue out;
    for (std::uint64_t c : count) out.shape.push_back(static_cast<std::uint32_t>(c));
    // The visit copies from whichever element vector the array holds, so the slice keeps the
    // element type.
    out.data = std::visit(
        [&](const auto& v) -> ArrayData { return take_strided(v, first, step, count, stride, total); }, value.data);
    return out;
}

RecordValue slice_stored_cell(const RecordValue& value, std::span<const std::int64_t> blc,
                              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
    const ArrayValue* a = value.if_<ArrayValue>();
    // Scalars and records are returned whole whatever the bounds say. Two empty corners mean that
    // no slice was asked for, and inc is then ignored as well.
    if (!a || (blc.empty() && trc.empty())) return value;
    return RecordValue(slice_array_value_inc(*a, blc, trc, inc));
}

RecordValue slice_column_cell(const RecordValue& value, std::span<const std::int64_t> blc,
                              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
    const ArrayValue* a = value.if_<ArrayValue>();
    // A cell that holds no array, such as the one zero_tiled_cell makes for a column without a
    // fixed shape, is returned as it is. Slicing it would fail, because its number of axes cannot
    // match the bounds.
    if (a && a->shape.empty() && a->size() == 0) return value;
    return slice_stored_cell(value, blc, trc, inc);
}

}  // namespace table
}  // namespace vornakel
