#include "core/storage/overwrite_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/storage/file.hpp"

namespace vornakel {

void overwrite_file(const std::string& path, std::string_view text) {
    FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) throw OsError(errno);
    const IoResult w = write_fully(fd.get(), text.data(), text.size());
    // A failed close can be the first report of a failed write.
    const int closed = fd.close_checked();
    if (!w.complete(text.size())) throw OsError(w.error != 0 ? w.error : EIO);
    if (closed != 0) throw OsError(closed);
}

}  // namespace vornakel
