#include "core/storage/flushgate.hpp"

#include <map>
#include <mutex>

namespace vornakel {

namespace {

template <class G>
std::shared_ptr<G> gate_of(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<G>> gates;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::canonical(dir, ec);
    if (ec) key = dir;
    std::lock_guard lock(mutex);
    auto& slot = gates[key];
    if (!slot) slot = std::make_shared<G>();
    return slot;
}

}  // namespace

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) { return gate_of<Gate>(dir); }

std::shared_ptr<WriterGate> writer_gate(const std::filesystem::path& dir) { return gate_of<WriterGate>(dir); }

}  // namespace vornakel
