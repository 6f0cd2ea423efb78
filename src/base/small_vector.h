// base/small_vector: a growable array whose first N elements live inside the
// object itself, for short lists built and dropped on every call (the
// operations of one select()), where a heap allocation and its free would
// cost more than the work done with the list.
//
// Guarantee: the subset of std::vector used here (push_back, emplace_back,
// reserve, indexing, iteration, size), with the same meaning. Elements are
// moved when the array grows past N, or past a heap capacity, so pointers to
// elements stay valid only until the next growth, as with std::vector.
// Invariants: data_ points at inline_ exactly while cap_ == N; elements
// [0, size_) are constructed, the rest of the capacity raw memory.
// Element moves must not throw (checked), so growth either completes or
// leaves the array as it was (bad_alloc from the allocation).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvel {

template <class T, size_t N>
class SmallVector {
    static_assert(N > 0, "an inline capacity of at least one element");
    static_assert(std::is_nothrow_move_constructible_v<T>, "growth moves elements and must not fail halfway");

public:
    SmallVector() noexcept = default;
    SmallVector(SmallVector&& other) noexcept {
        if (!other.is_inline()) {
            data_ = std::exchange(other.data_, other.inline_data());
            size_ = std::exchange(other.size_, 0);
            cap_ = std::exchange(other.cap_, N);
            return;
        }
        for (size_t i = 0; i < other.size_; ++i) new (data_ + i) T(std::move(other.data_[i]));
        size_ = other.size_;
        other.clear();
    }
    SmallVector& operator=(SmallVector&&) = delete;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        clear();
        if (!is_inline()) release(data_);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

    void reserve(size_t n) {
        if (n > cap_) grow_to(n);
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == cap_) grow_to(cap_ * 2);
        T* slot = new (data_ + size_) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    void clear() noexcept {
        for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
        size_ = 0;
    }

private:
    bool is_inline() const noexcept { return cap_ == N; }
    T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }

    static T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    static void release(T* p) noexcept { ::operator delete(p, std::align_val_t(alignof(T))); }

    void grow_to(size_t n) {
        T* fresh = allocate(n);  // may throw; nothing changed yet
        for (size_t i = 0; i < size_; ++i) {
            new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (!is_inline()) release(data_);
        data_ = fresh;
        cap_ = n;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    size_t size_ = 0;
    size_t cap_ = N;
};

}  // namespace quorvel
