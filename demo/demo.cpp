// A small tour of the core: frame the table.dat of each reference table.
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/storage/aipsio.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(VORNAKEL_SHARED_DIR) / "fixtures/reference-tables";
    if (!fs::is_directory(dir)) {
        fmt::print("no reference tables at {}\n", dir.string());
        return 0;
    }
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator(dir))
        if (fs::exists(entry.path() / "table.dat")) tables.push_back(entry.path());
    std::sort(tables.begin(), tables.end());
    for (const auto& t : tables) {
        std::ifstream in(t / "table.dat", std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            vornakel::Reader r(bytes, 0, false);
            auto h = r.read_object_start(true);
            fmt::print("{:<28} {} version {} ({} bytes)\n", t.filename().string(), h.type_name, h.version, h.length);
        } catch (const vornakel::Error& e) {
            fmt::print("{:<28} error: {}\n", t.filename().string(), e.what());
        }
    }
    return 0;
}
