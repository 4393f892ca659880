// tableexists, tabledelete and tablecopy: whole table directories on disk.
//
// Removal and copying walk directories through descriptors (openat and
// friends with O_NOFOLLOW), so that a symbolic link met inside a tree is
// never followed: removal deletes the link itself, copying leaves it out.
// Every file a copy makes is created exclusively, so no existing file is
// ever replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/dir_walk.hpp"
#include "core/table/copy.hpp"
#include "core/table/table.hpp"
#include "python/binding/module.hpp"
#include "python/tables/utilities.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py {

namespace {

namespace fs = std::filesystem;

// Directory trees deeper than this are refused rather than walked.
constexpr int max_tree_depth = max_walk_depth;

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// A failed step of a walk: the message that follows the caller's prefix.
struct WalkError {
    std::string text;
};

[[noreturn]] void fail_os(int err) { throw WalkError{os_error_text(err)}; }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<struct stat> stat_follow(const std::string& path) {
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool is_dir(const std::string& path) {
    auto st = stat_follow(path);
    return st && S_ISDIR(st->st_mode);
}

// The path without trailing slashes (the root stays "/").
std::string trim_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The directory that holds `path` ("" for a bare name, which means the
// working directory).
std::string parent_of(const std::string& path) {
    const std::string p = trim_slashes(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The components of a path after lexical normalisation, "." dropped.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(path).lexically_normal()) {
        const std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The lexically normal form, without trailing slashes.
std::string normal(const std::string& path) { return trim_slashes(fs::path(path).lexically_normal().string()); }

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

// Whether `inner` lies strictly inside `outer`, comparing components.
bool strictly_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    if (inner.size() <= outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i]) return false;
    return true;
}

// The path with every existing leading part resolved through the file
// system and the rest normalised lexically; none when nothing resolves.
std::optional<std::vector<std::string>> resolved_components(const std::string& path) {
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    std::vector<fs::path> rest;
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

// Whether the directory `target` (which need not exist yet) would lie inside
// the directory `source`, symbolic links of the existing parts resolved.
bool target_inside_source(const std::string& source, const std::string& target) {
    const auto s = resolved_components(source);
    const auto t = resolved_components(target);
    return s && t && strictly_inside(*t, *s);
}

// ---------------------------------------------------------------- copying

struct DevIno {
    dev_t dev;
    ino_t ino;
};

class TreeCopy {
public:
    // `target_root`: the directory the copy started in, never copied into itself.
    explicit TreeCopy(DevIno target_root) : root_(target_root) {}

    // Copies the contents of the directory `from` (open as `from_fd`) into
    // the new, empty directory `to` (open as `to_fd`).
    void copy(const std::string& from, Fd from_fd, const std::string& to, Fd to_fd, int depth) {
        if (depth > max_tree_depth)
            throw WalkError{
                fmt::format("cannot read {}: directory tree deeper than {} levels", util::quote_path(from), max_tree_depth)};
        std::vector<DirEntry> entries;
        try {
            entries = list_directory(from_fd.get());
        } catch (const DirWalkError& e) {
            throw WalkError{fmt::format("cannot read {}: {}", util::quote_path(from), e.message())};
        }
        for (const DirEntry& e : entries) {
            const std::string text = lossy_utf8(e.name);
            if (text.starts_with(".") || text.ends_with(".lock")) continue;
            const mode_t type = e.type;
            const std::string target = join(to, text);
            if (type == S_IFREG) {
                copy_file(from_fd.get(), e.name, to_fd.get(), text, target);
            } else if (type == S_IFDIR) {
                const std::string source = join(from, e.name);
                Fd sub_from(::openat(from_fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub_from)
                    throw WalkError{fmt::format("cannot read {}: {}", util::quote_path(source), os_error_text(errno))};
                struct stat st {};
                if (::fstat(sub_from.get(), &st) == 0 && st.st_dev == root_.dev && st.st_ino == root_.ino) continue;
                Fd sub_to = make_dir(to_fd.get(), text, target);
                copy(source, std::move(sub_from), target, std::move(sub_to), depth + 1);
            }
        }
        // The live row count of a table is in its table.lock, which stays
        // behind: bring the copy's table.dat up to it.
        struct stat st {};
        if (::fstatat(from_fd.get(), "table.dat", &st, 0) == 0 && S_ISREG(st.st_mode)) {
            try {
                const auto table = Table::open(from);
                patch_copy_nrow(to, table->nrows());
            } catch (const Error&) {
                // The files are copied; a table that cannot be read keeps its stored count.
            }
        }
    }

    // A new directory `name` in `parent_fd` (never an existing one), opened.
    static Fd make_dir(int parent_fd, const std::string& name, const std::string& shown) {
        if (::mkdirat(parent_fd, name.c_str(), 0777) != 0)
            throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(shown), os_error_text(errno))};
        Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(shown), os_error_text(errno))};
        return fd;
    }

private:
    static void copy_file(int from_dir, const std::string& name, int to_dir, const std::string& text,
                          const std::string& shown) {
        auto fail = [&](int err) {
            return WalkError{fmt::format("cannot copy to {}: {}", util::quote_path(shown), os_error_text(err))};
        };
        Fd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) throw fail(errno);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) throw fail(errno);
        if (!S_ISREG(st.st_mode)) throw fail(EINVAL);
        Fd out(::openat(to_dir, text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) throw fail(errno);
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw fail(errno);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw fail(errno);
                }
                done += w;
            }
        }
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw fail(errno);
        const int fd = out.release();
        if (::close(fd) != 0) throw fail(errno);
    }

    DevIno root_;
};

// Creates `target` (with any missing parents) and copies `source` into it.
void copy_table_dir(const std::string& source, const std::string& target) {
    if (target_inside_source(source, target))
        throw WalkError{fmt::format("cannot copy {} into {}, which lies inside it", source, target)};
    const std::string parent = parent_of(target);
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec && !is_dir(parent))
            throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(parent), os_error_text(ec.value()))};
    }
    if (::mkdir(target.c_str(), 0777) != 0)
        throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(target), os_error_text(errno))};
    Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(target), os_error_text(errno))};
    Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from) throw WalkError{fmt::format("cannot read {}: {}", util::quote_path(source), os_error_text(errno))};
    struct stat st {};
    if (::fstat(to.get(), &st) != 0) fail_os(errno);
    TreeCopy(DevIno{st.st_dev, st.st_ino}).copy(source, std::move(from), target, std::move(to), 0);
}

// The paths of the table references among a record's values, nested
// records included, in field order.
void collect_references(const TableRecord& record, std::vector<std::string>& out, int depth) {
    if (depth > max_tree_depth) return;
    for (const RecordValue& v : record.values) {
        if (const auto* ref = std::get_if<TableRef>(&v.v)) out.push_back(ref->path);
        else if (const auto* sub = std::get_if<TableRecord>(&v.v)) collect_references(*sub, out, depth + 1);
    }
}

// Copies the subtables that the copied table references from outside its
// directory, each to the same place relative to the copy. Copies are made
// only inside the directory that holds the new table: a reference that
// climbs out of it is left as it is.
void copy_subtables(const std::string& source, const std::string& target) {
    const std::string top = parent_of(target);
    const auto top_parts = components(top.empty() ? "." : top);
    std::vector<std::string> copied{source};
    std::vector<std::pair<std::string, std::string>> work{{source, target}};
    while (!work.empty()) {
        const auto [s, t] = work.back();
        work.pop_back();
        std::shared_ptr<const Table> table;
        try {
            table = Table::open_with_lock(s, true, LockOptions{5, 0, LockMode::NoLock, false});
        } catch (const Error&) {
            continue;
        }
        const std::string ps = parent_of(s), pt = parent_of(t);
        std::vector<std::string> refs;
        collect_references(table->desc().keywords, refs, 0);
        collect_references(table->desc().private_keywords, refs, 0);
        for (const std::string& r : refs) {
            // "././name" lies inside the table and came along with its tree.
            if (r.starts_with("././") || has_nul(r)) continue;
            const bool absolute = r.starts_with("/");
            const std::string cs = absolute ? r : normal(join(ps, r));
            const std::string ct = absolute ? r : normal(join(pt, r));
            if (same_path(cs, ct) || !is_dir(cs)) continue;
            bool seen = false;
            for (const auto& c : copied) seen = seen || same_path(c, cs);
            if (seen) continue;
            const auto ct_parts = components(ct);
            if (!strictly_inside(ct_parts, top_parts)) continue;
            bool climbs = false;
            for (std::size_t i = top_parts.size(); i < ct_parts.size(); ++i) climbs = climbs || ct_parts[i] == "..";
            if (climbs) continue;
            {
                if (target_inside_source(cs, ct))
                    throw WalkError{fmt::format("cannot copy {} into {}, which lies inside it", cs, ct)};
                // Walk down from the new table's parent without following links.
                Fd dir(::open(top.empty() ? "." : top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!dir) throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(ct), os_error_text(errno))};
                for (std::size_t i = top_parts.size(); i + 1 < ct_parts.size(); ++i) {
                    const char* name = ct_parts[i].c_str();
                    if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
                        throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(ct), os_error_text(errno))};
                    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!next)
                        throw WalkError{fmt::format("cannot create {}: {}", util::quote_path(ct), os_error_text(errno))};
                    dir = std::move(next);
                }
                struct stat st {};
                if (::fstatat(dir.get(), ct_parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    throw WalkError{fmt::format("Table {} already exists", ct)};
                Fd to = TreeCopy::make_dir(dir.get(), ct_parts.back(), ct);
                Fd from(::open(cs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!from) throw WalkError{fmt::format("cannot read {}: {}", util::quote_path(cs), os_error_text(errno))};
                if (::fstat(to.get(), &st) != 0) fail_os(errno);
                TreeCopy(DevIno{st.st_dev, st.st_ino}).copy(cs, std::move(from), ct, std::move(to), 0);
                copied.push_back(cs);
                work.emplace_back(cs, ct);
            }
        }
    }
}

// Lays the copy out anew after a dminfo record.
void relayout_copy(const std::string& target, const TableRecord& dminfo) {
    try {
        apply_dminfo_in_place(target, dminfo);
    } catch (const Error& e) {
        util::raise_text(PyExc_RuntimeError, fmt::format("tablecopy: applying dminfo to {}: {}", target, e.message()));
    }
}

// ---------------------------------------------------------------- functions

inline constexpr FunctionDef tableexists_def{
    "tableexists", "name", "Whether the path is a table directory: a directory holding a regular file table.dat."};
Ref tableexists(PyObject*, Args& a) {
    const std::string path = util::path_text(a.get("name"));
    bool exists = false;
    if (!has_nul(path) && is_dir(path)) {
        const auto dat = stat_follow(join(path, "table.dat"));
        exists = dat && S_ISREG(dat->st_mode);
    }
    return Ref::borrow(exists ? Py_True : Py_False);
}

inline constexpr FunctionDef tabledelete_def{
    "tabledelete", "tablename, checksubtables=False, ack=True",
    "Remove a table directory with everything in it. A symbolic link is removed itself, never its\n"
    "target; a regular file is refused."};
Ref tabledelete(PyObject*, Args& a) {
    a.flag("checksubtables");
    a.flag("ack");
    const std::string path = util::path_text(a.get("tablename"));
    if (!stat_follow(path)) util::raise_text(PyExc_ValueError, fmt::format("Table {} does not exist", path));
    try {
        remove_tree(path);
    } catch (const DirWalkError& e) {
        util::raise_text(PyExc_RuntimeError, fmt::format("cannot delete {}: {}", path, e.message()));
    }
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef tablecopy_def{
    "tablecopy",
    R"(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, _endian="aipsrc", _memorytable=False, _copynorows=False)",
    "Copy a table directory (without its lock file and hidden files) to a new directory, bringing\n"
    "the copy's row count up to date; with deep, also the subtables it references beside itself.\n"
    "With dminfo, the copy is laid out anew with those data managers."};
Ref tablecopy(PyObject* module, Args& a) {
    (void)module;
    const bool deep = a.flag("deep");
    a.flag("valuecopy");
    a.str("_endian");
    a.flag("_memorytable");
    a.flag("_copynorows");
    const std::string source = util::path_text(a.get("tablename"));
    const std::string target = util::path_text(a.get("newtablename"));
    if (!is_dir(source)) util::raise_text(PyExc_ValueError, fmt::format("Table {} does not exist", source));
    if (has_nul(target)) util::raise_text(PyExc_ValueError, fmt::format("Table {} does not exist", target));
    if (stat_follow(target)) util::raise_text(PyExc_RuntimeError, fmt::format("Table {} already exists", target));
    try {
        copy_table_dir(source, target);
        if (deep) copy_subtables(source, target);
    } catch (const WalkError& e) {
        util::raise_text(PyExc_RuntimeError, e.text);
    }
    if (!a.is_none("dminfo")) {
        const TableRecord dminfo = util::dminfo_record(a.get("dminfo"));
        relayout_copy(target, dminfo);
    }
    return Ref::borrow(Py_None);
}

}  // namespace

void add_table_utilities(PyObject* module) {
    add_function<tableexists_def, tableexists>(module);
    add_function<tabledelete_def, tabledelete>(module);
    add_function<tablecopy_def, tablecopy>(module);
}

}  // namespace vornakel::py
