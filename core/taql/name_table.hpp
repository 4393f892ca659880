#pragma once
// A fixed table of short upper-case names (function names) with a lookup
// that builds no string: names are bucketed by length, and inside a bucket
// compared as two packed 64-bit words, so a call site that resolves a name
// per row pays a few integer comparisons.

#include <algorithm>
#include <array>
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
        slots_.reserve(entries.size());
        for (const auto& [name, value] : entries) {
            assert(!name.empty() && name.size() <= max_len);
            slots_.push_back(Slot{name.size(), pack(name), value});
        }
        std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return before(a, b.len, b.key); });
        std::size_t at = 0;
        for (std::size_t len = 0; len <= max_len + 1; ++len) {
            while (at < slots_.size() && slots_[at].len < len) ++at;
            first_[len] = at;
        }
    }

    // The value stored under `name` (compared byte for byte), or nullptr.
    const T* find(std::string_view name) const noexcept {
        const std::size_t len = name.size();
        if (len == 0 || len > max_len) return nullptr;
        const Key key = pack(name);
        const auto begin = slots_.begin() + static_cast<std::ptrdiff_t>(first_[len]);
        const auto end = slots_.begin() + static_cast<std::ptrdiff_t>(first_[len + 1]);
        const auto it =
            std::lower_bound(begin, end, key, [len](const Slot& s, const Key& k) { return before(s, len, k); });
        if (it == end || it->key != key) return nullptr;
        return &it->value;
    }

private:
    using Key = std::array<std::uint64_t, 2>;
    struct Slot {
        std::size_t len;
        Key key;
        T value;
    };

    static Key pack(std::string_view name) noexcept {
        char buf[max_len] = {};
        std::memcpy(buf, name.data(), name.size());
        Key k;
        std::memcpy(k.data(), buf, sizeof buf);
        return k;
    }
    static bool before(const Slot& s, std::size_t len, const Key& key) noexcept {
        if (s.len != len) return s.len < len;
        return s.key < key;
    }

    std::vector<Slot> slots_;
    std::array<std::size_t, max_len + 2> first_{};
};

}  // namespace vornakel::taql
