/*
 * Answers questions about paths, some from the text alone and some by asking the file system. The
 * plain disk checks share one stat call that follows links, while standing_at uses lstat so that a
 * link is seen as itself. Paths are tested for an embedded NUL before they reach a system call.
 * The nesting test resolves both paths to component lists and compares those, so /a/bc is not
 * taken to lie in /a/b.
 */
#include "core/storage/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vornakel {

namespace fs = std::filesystem;

namespace {

// A system call ends the path at its first NUL, so a longer string would be looked up under a
// shorter name.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<struct stat> stat_follow(const std::string& path) {
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

std::string trim_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parent_of(const std::string& path) {
    // Trimming first makes "a/b/" give "a" and not "a/b".
    const std::string p = trim_slashes(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(path).lexically_normal()) {
        const std::string s = c.string();
        // A trailing slash yields an empty last component. An absolute path keeps "/" as its first
        // one, so "/a/b/" gives "/", "a", "b".
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

std::string normal_path(const std::string& path) { return trim_slashes(fs::path(path).lexically_normal().string()); }

bool strictly_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    // Equal lists are turned away too, and inner[i] stays in range below.
    if (inner.size() <= outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i]) return false;
    return true;
}

bool path_exists(const std::string& path) { return stat_follow(path).has_value(); }

bool is_directory(const std::string& path) {
    const auto st = stat_follow(path);
    return st && S_ISDIR(st->st_mode);
}

bool is_regular_file(const std::string& path) {
    const auto st = stat_follow(path);
    return st && S_ISREG(st->st_mode);
}

bool is_table_directory(const std::string& path) {
    return is_directory(path) && is_regular_file(join_path(path, "table.dat"));
}

Standing standing_at(const std::string& path) {
    if (has_nul(path)) return {StandingKind::Missing, EINVAL};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {StandingKind::Missing, errno};
    if (!S_ISDIR(st.st_mode)) return {StandingKind::NotDirectory};
    const std::string dat = join_path(path, "table.dat");
    if (::lstat(dat.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {StandingKind::OtherDirectory};
    return {StandingKind::TableDirectory};
}

std::string canonical_or_same(const std::string& path) {
    if (has_nul(path)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    std::free(real);
    return out;
}

std::optional<std::vector<std::string>> resolved_components(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) return std::nullopt;
    std::vector<fs::path> rest;
    // Takes names off the end until realpath succeeds, then puts them back in reverse. If /d/l
    // links to /m and new does not exist, /d/l/new/x leaves rest as x, new and gives /m/new/x.
    for (;;) {
        if (char* real = ::realpath(p.c_str(), nullptr)) {
            fs::path out(real);
            std::free(real);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
            std::vector<std::string> parts;
            for (const auto& c : out.lexically_normal())
                if (!c.empty() && c != ".") parts.push_back(c.string());
            return parts;
        }
        if (!p.has_relative_path()) return std::nullopt;
        rest.push_back(p.filename());
        p = p.parent_path();
    }
}

bool lies_inside(const std::string& source, const std::string& target) {
    const auto s = resolved_components(source);
    const auto t = resolved_components(target);
    // False also when either path does not resolve; strictly_inside takes the inner path first.
    return s && t && strictly_inside(*t, *s);
}

}  // namespace vornakel
