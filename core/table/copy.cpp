#include "core/table/copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/dminfo.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat_error.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    if (path_has_nul(path)) throw OsError(EINVAL);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OsError(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow) {
    const std::filesystem::path file = dir / "table.dat";
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_all(file);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
    ObjectHeader h;
    try {
        Reader r(bytes, 0, false);
        h = r.read_object_start(true);
    } catch (const AipsIoError& e) {
        throw TableDatError::aips_io(e);
    }
    if (h.type_name != "Table") throw TableDatError::header_root_type(h.type_name);
    if (h.version != 2 && h.version != 3) throw TableDatError::header_version(h.version);
    const std::size_t width = h.version == 3 ? 8 : 4;
    if (bytes.size() < h.body_offset || bytes.size() - h.body_offset < width)
        throw TableDatError::io(
            Error(fmt::format("table.dat too short to hold its row count at {}", debug_quote(file.string()))));
    if (width == 4 && nrow > 0xFFFFFFFFu)
        throw TableDatError::io(Error(fmt::format(
            "row count {} does not fit the 32-bit row count of the version-2 table.dat at {}", nrow,
            debug_quote(file.string()))));
    std::uint8_t* at = bytes.data() + h.body_offset;
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(nrow >> (8 * (width - 1 - i)));
    try {
        write_atomic(file, bytes);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
}

void apply_dminfo_in_place(const std::filesystem::path& path, const TableRecord& dminfo) {
    const std::filesystem::path dir = absolute_dir(path);
    const auto table = Table::open(dir);
    const std::uint64_t n = table->nrows();
    TableDesc desc = table->desc();
    try {
        apply_dminfo(dminfo, desc.columns);
    } catch (const DmInfoError& e) {
        throw TableDatError::storage(e.message());
    }
    WritableTable buffer = WritableTable::create(dir, std::move(desc));
    buffer.nrow = n;
    for (std::size_t c = 0; c < buffer.desc.columns.size(); ++c) {
        const std::string& name = buffer.desc.columns[c].name;
        std::vector<RecordValue> cells;
        try {
            cells = table->getcol(c, 0, n);
        } catch (const Error& e) {
            throw TableDatError::storage(fmt::format("read column {}: {}", name, e.message()));
        }
        for (std::uint64_t row = 0; row < cells.size(); ++row) {
            try {
                buffer.putcell(c, row, std::move(cells[row]));
            } catch (const Error& e) {
                throw TableDatError::storage(fmt::format("buffer column {}: {}", name, e.message()));
            }
        }
    }
    try {
        buffer.flush();
    } catch (const Error& e) {
        throw TableDatError::storage(e.message());
    }
}

}  // namespace vornakel
