/*
 * Holds at most one T on the heap, so that a type can contain itself; a copy clones everything
 * below it, while a move hands over the pointer and leaves the source empty.
 */
#pragma once
// A nullable owning pointer with value semantics (deep copy), for recursive
// value types.

#include <memory>
#include <utility>

namespace vornakel {

template <class T>
class Box {
public:
    Box() = default;
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        // The clone is complete before the old value is freed, so a copy that throws leaves this
        // box unchanged.
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool has_value() const noexcept { return p_ != nullptr; }
    // The box must hold a value here; get() gives null for an empty one.
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() noexcept { return p_.get(); }
    const T* get() const noexcept { return p_.get(); }
    void reset() noexcept { p_.reset(); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace vornakel
