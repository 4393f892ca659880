#pragma once
// Paths as text and as places on disk: lexical splitting and joining, the
// questions a caller asks about a path (following symbolic links, as opening
// it would), and where a path leads once its links are resolved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornakel {

// ---------------------------------------------------------------- lexical

// The path without trailing slashes (the root stays "/").
std::string trim_slashes(std::string path);
// The directory that holds `path`: "" for a bare name (the working
// directory), "/" for a name at the root.
std::string parent_of(const std::string& path);
// `name` below `dir` ("" is the working directory).
std::string join_path(const std::string& dir, const std::string& name);
// The components after lexical normalisation, "." dropped.
std::vector<std::string> path_components(const std::string& path);
// The lexically normal form, without trailing slashes.
std::string normal_path(const std::string& path);
// Whether `inner` lies strictly inside `outer`, comparing components.
bool strictly_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer);

// ---------------------------------------------------------------- on disk

// Whether anything the path leads to exists (a dangling link does not).
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// A directory holding a regular file table.dat.
bool is_table_directory(const std::string& path);

// What stands at `path` itself for a removal of a whole table: symbolic
// links are not followed, neither the path's nor a table.dat's, so a table
// directory is a directory holding a regular file table.dat. A path that
// cannot be looked at is Missing, with the system's error number.
enum class StandingKind { Missing, TableDirectory, OtherDirectory, NotDirectory };
struct Standing {
    StandingKind kind = StandingKind::Missing;
    int error = 0;
};
Standing standing_at(const std::string& path);

// The absolute path with every link resolved, or the path as given when it
// cannot be resolved (it does not exist, or is too long).
std::string canonical_or_same(const std::string& path);

// The absolute path with every existing leading part resolved through the
// file system and the rest normalised lexically, as components; none when
// nothing resolves.
std::optional<std::vector<std::string>> resolved_components(const std::string& path);

// Whether the directory `target` (which need not exist yet) would lie
// strictly inside the directory `source`, links of the existing parts
// resolved.
bool lies_inside(const std::string& source, const std::string& target);

}  // namespace vornakel
