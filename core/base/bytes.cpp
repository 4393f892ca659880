#include "core/base/bytes.hpp"

namespace vornakel {

namespace {
template <class U>
void swap_loop(void* data, std::size_t count) noexcept {
    auto* p = static_cast<unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        U u;
        std::memcpy(&u, p + i * sizeof(U), sizeof(U));
        u = byte_swap(u);
        std::memcpy(p + i * sizeof(U), &u, sizeof(U));
    }
}
}  // namespace

void swap_elements(void* data, std::size_t count, std::size_t width) noexcept {
    switch (width) {
        case 2: swap_loop<std::uint16_t>(data, count); break;
        case 4: swap_loop<std::uint32_t>(data, count); break;
        case 8: swap_loop<std::uint64_t>(data, count); break;
        default: break;
    }
}

}  // namespace vornakel
