#pragma once
// What a writer that died between creating and renaming its temporary
// files left in a table directory. Whole-file replacement writes each file
// of a table as ".{name}.vornakel-tmp-{pid}-{seq}" beside it first (see
// AtomicFile), so a crash during a rewrite can leave as many bytes as the
// table holds; nothing else ever names those files again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace vornakel {

// The process id in the name of a temporary file of a table file
// (".table.<rest>.vornakel-tmp-<pid>-<seq>", both decimal); none for any
// other name.
std::optional<pid_t> table_temp_file_writer(std::string_view name);

// Removes the temporary files of table files in `dir` whose writing process
// is gone; those of a live process (this one included) stay, as it may be
// about to rename them. Regular files only, never through a link. Answers
// how many were removed; errors leave a file where it is. The caller holds
// the table's write lock, so no writer that locks is between creating and
// renaming such a file.
std::uint64_t remove_dead_writers_files(const std::filesystem::path& dir) noexcept;

}  // namespace vornakel
