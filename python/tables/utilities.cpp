// tableexists, tabledelete and tablecopy: whole table directories on disk.
// The walks themselves live in the core and never follow a symbolic link met
// inside a tree: removal deletes the link itself, copying leaves it out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/dir_walk.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/paths.hpp"
#include "core/storage/tree_copy.hpp"
#include "core/table/copy.hpp"
#include "python/binding/module.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/utilities.hpp"
#include "python/tables/utility_support.hpp"

namespace vornakel::py {

namespace {

// Whether anything, a dangling link included, is at `path`.
bool anything_at(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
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
    return Ref::borrow(is_table_directory(path) ? Py_True : Py_False);
}

inline constexpr FunctionDef tabledelete_def{
    "tabledelete", "tablename, checksubtables=False, ack=True",
    "Remove a table directory with everything in it. A symbolic link is removed itself, never its\n"
    "target; a regular file, and a directory that is not a table, are refused."};
Ref tabledelete(PyObject*, Args& a) {
    a.flag("checksubtables");
    a.flag("ack");
    const std::string path = util::path_text(a.get("tablename"));
    if (!path_exists(path)) util::raise_text(PyExc_RuntimeError, fmt::format("Table {} does not exist", path));
    // A mistyped path must not take a directory of other files with it; a
    // link goes alone whatever it points to.
    if (standing_at(path).kind == StandingKind::OtherDirectory)
        util::raise_text(PyExc_RuntimeError, fmt::format("cannot delete {}: not a table directory", path));
    // The process's readers of the table and of its subtables find them
    // gone (in whole or in part) at their next read.
    const std::filesystem::path key = dir_key(path);
    try {
        remove_tree(path);
    } catch (const DirWalkError& e) {
        note_table_replaced(key);
        util::raise_text(PyExc_RuntimeError, fmt::format("cannot delete {}: {}", path, e.message()));
    }
    note_table_replaced(key);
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
    if (!is_directory(source)) util::raise_text(PyExc_RuntimeError, fmt::format("Table {} does not exist", source));
    if (path_exists(target)) util::raise_text(PyExc_RuntimeError, fmt::format("Table {} already exists", target));
    // A failed copy leaves nothing behind of what it made: no half copy that
    // a later reader would take for a table.
    std::vector<std::string> made;
    if (!anything_at(target)) made.push_back(target);
    auto undo = [&] {
        for (const std::string& path : made) {
            try {
                if (anything_at(path)) remove_tree(path);
            } catch (const DirWalkError&) {
                // Left behind; the copy's own error is the one to report.
            }
        }
    };
    try {
        std::optional<TableRecord> dminfo;
        if (!a.is_none("dminfo")) dminfo = util::dminfo_record(a.get("dminfo"));
        try {
            // Waits for the locks of a table whose held writes go first.
            tables::without_gil([&] { copy_table_tree(source, target, deep, &made); });
        } catch (const TreeCopyError& e) {
            util::raise_text(PyExc_RuntimeError, e.message());
        }
        if (dminfo) relayout_copy(target, *dminfo);
        // A table of this process removed from there earlier is read anew.
        note_table_replaced(target);
    } catch (...) {
        undo();
        throw;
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
