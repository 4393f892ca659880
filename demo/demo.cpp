// A small tour of the core: open each reference table and print its row
// count, columns and keywords.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/storage/json.hpp"
#include "core/table/table.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // The first command-line argument, if there is one, replaces the default directory.
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(VORNAKEL_SHARED_DIR) / "fixtures/reference-tables";
    if (!fs::is_directory(dir)) {
        fmt::print("no reference tables at {}\n", dir.string());
        return 0;
    }
    std::vector<fs::path> tables;
    // A table is a directory holding a table.dat file, so the parent path is what gets collected;
    // tables nested inside other tables are found too.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() == "table.dat") tables.push_back(entry.path().parent_path());
    // Directory iteration has no specified order; sorting keeps the output the same between runs.
    std::sort(tables.begin(), tables.end());
    for (const auto& t : tables) {
        const std::string name = fs::relative(t, dir).string();
        // A table that raises vornakel::Error is reported by name and the loop goes on; lines
        // already printed for it stay, and the exit status is still 0.
        try {
            auto table = vornakel::Table::open(t);
            fmt::print("{}: {} rows{}\n", name, table->nrows(), table->view() ? " (reference table)" : "");
            for (const auto& c : table->desc().columns)
                fmt::print("  {:<18} {:<10} {}\n", c.name, vornakel::data_type_name(c.data_type),
                           c.kind.is_array() ? "array" : "scalar");
            if (!table->desc().keywords.empty())
                fmt::print("  keywords: {}\n",
                           vornakel::to_json_string_ctx(table->desc().keywords, table->data_table().dir().string()));
        } catch (const vornakel::Error& e) {
            fmt::print("{}: error: {}\n", name, e.what());
        }
    }
    return 0;
}
