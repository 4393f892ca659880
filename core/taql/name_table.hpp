#pragma once
// A fixed table of short names (function names) with a lookup that builds no
// string: a name is packed into two words by fixed-size loads, hashed
// together with its length, and found by open addressing, so a call site
// that resolves a name per row pays a few integer operations and one
// comparison of length and words.

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace vornakel::taql {

template <class T>
class NameTable {
public:
    static constexpr std::size_t max_len = 16;

    NameTable(std::initializer_list<std::pair<std::string_view, T>> entries) {
        // At most a quarter full: probe runs stay short.
        const std::size_t size = std::bit_ceil(entries.size() * 4);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        slots_.resize(size);
        for (const auto& [name, value] : entries) {
            assert(!name.empty() && name.size() <= max_len);
            const Key key = pack(name);
            std::size_t i = index(key);
            while (slots_[i].key.len != 0) {
                assert(!(slots_[i].key == key));
                i = (i + 1) & (size - 1);
            }
            slots_[i] = Slot{key, value};
        }
    }

    // The value stored under `name` (compared byte for byte), or nullptr.
    const T* find(std::string_view name) const noexcept {
        if (name.empty() || name.size() > max_len) return nullptr;
        const Key key = pack(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = index(key);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.value;
            if (s.key.len == 0) return nullptr;
        }
    }

private:
    struct Key {
        std::uint64_t a = 0, b = 0;
        std::uint64_t len = 0;  // 0: an empty slot
        bool operator==(const Key&) const = default;
    };
    struct Slot {
        Key key;
        T value{};
    };

    // Two words that tell apart any two names of the same length: fixed-size
    // loads of the first and the last bytes, overlapping where the name is
    // short.
    static Key pack(std::string_view name) noexcept {
        const char* p = name.data();
        const std::size_t len = name.size();
        Key k;
        k.len = len;
        if (len >= 8) {
            std::memcpy(&k.a, p, 8);
            std::memcpy(&k.b, p + len - 8, 8);
        } else if (len >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + len - 4, 4);
            k.a = lo;
            k.b = hi;
        } else {
            const auto byte = [p](std::size_t i) {
                return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
            };
            k.a = byte(0) | byte(len / 2) << 8 | byte(len - 1) << 16;
        }
        return k;
    }

    std::size_t index(const Key& k) const noexcept {
        const std::uint64_t h = (k.a ^ std::rotl(k.b, 29) ^ k.len) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> shift_);
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 64;
};

}  // namespace vornakel::taql
