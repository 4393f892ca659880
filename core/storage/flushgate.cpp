#include "core/storage/flushgate.hpp"

#include <map>
#include <mutex>

namespace vornakel {

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<Gate>> gates;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::canonical(dir, ec);
    if (ec) key = dir;
    std::lock_guard lock(mutex);
    auto& slot = gates[key];
    if (!slot) slot = std::make_shared<Gate>();
    return slot;
}

}  // namespace vornakel
