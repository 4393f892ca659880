#pragma once
// Writing a file the caller names in one go, in place: the file is created
// or truncated and then written, as a user expects of an export. Files of a
// table are never written this way (see write_atomic).

#include <string>
#include <string_view>

namespace vornakel {

// Creates or truncates `path` (mode 0666 before the umask) and writes all of
// `text`. Throws OsError; the file may then hold part of the text.
void overwrite_file(const std::string& path, std::string_view text);

}  // namespace vornakel
