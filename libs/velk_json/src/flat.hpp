#pragma once
// Memory steps of the engine: a growing array of plain values, and short copies without a call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace velk_json::detail {

/// n bytes from src to dst, which may overlap: everything read is read before anything is
/// written, and nothing outside either range is touched. Short copies, the common ones between
/// escapes and of names, take no call.
inline void move_bytes(char* dst, const char* src, std::size_t n) {
    if (n > 32) {
        std::memmove(dst, src, n);
    } else if (n >= 16) {
        std::uint64_t a[2], b[2];
        std::memcpy(a, src, 16);
        std::memcpy(b, src + n - 16, 16);
        std::memcpy(dst, a, 16);
        std::memcpy(dst + n - 16, b, 16);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 0) {
        const char a = src[0], b = src[n / 2], c = src[n - 1];
        dst[0] = a, dst[n / 2] = b, dst[n - 1] = c;
    }
}

// A growing array of plain values (a document's words, the builder's lists) whose append, while
// the room reserved lasts, is a store and a count. A std::vector's growth is inlined into every
// append, and made each of the reader's steps save and restore registers for it.
template <class T>
class Flat {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Flat() = default;
    Flat(const Flat& o) { append(o.begin(), o.end()); }
    Flat(Flat&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Flat& operator=(Flat o) noexcept {
        swap(o);
        return *this;
    }
    ~Flat() { std::free(p_); }
    void swap(Flat& o) noexcept { std::swap(p_, o.p_), std::swap(n_, o.n_), std::swap(cap_, o.cap_); }

    std::size_t size() const { return n_; }
    std::size_t capacity() const { return cap_; }
    bool empty() const { return n_ == 0; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T* data() { return p_; }
    const T* data() const { return p_; }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }
    T& back() { return p_[n_ - 1]; }
    const T& back() const { return p_[n_ - 1]; }

    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    // Room for k more: the caller stores them through the pointer it gets.
    [[gnu::always_inline]] T* extend(std::size_t k) {
        if (cap_ - n_ < k) [[unlikely]] grow_to(std::max(n_ + k, 2 * cap_ + 16));
        T* const at = p_ + n_;
        n_ += k;
        return at;
    }
    // The same, where the room is known to be there (the caller checked `room(k)`).
    T* extend_in_room(std::size_t k) {
        T* const at = p_ + n_;
        n_ += k;
        return at;
    }
    bool room(std::size_t k) const { return cap_ - n_ >= k; }
    [[gnu::always_inline]] void push_back(const T& v) { *extend(1) = v; }
    void pop_back() { --n_; }
    void clear() { n_ = 0; }
    // The first n kept (n at most the size).
    void truncate(std::size_t n) { n_ = n; }
    void erase(std::size_t at) {
        std::memmove(p_ + at, p_ + at + 1, (n_ - at - 1) * sizeof(T));
        --n_;
    }
    // Values of another array appended.
    void append(const T* first, const T* last) {
        const auto k = static_cast<std::size_t>(last - first);
        if (k != 0) std::memcpy(static_cast<void*>(extend(k)), first, k * sizeof(T));
    }
    // Empty, its storage let go.
    void release() { *this = Flat(); }

private:
    [[gnu::noinline]] void grow_to(std::size_t n) {
        auto* p = static_cast<T*>(std::realloc(static_cast<void*>(p_), n * sizeof(T)));
        if (p == nullptr) throw std::bad_alloc();
        p_ = p;
        cap_ = n;
    }

    T* p_ = nullptr;
    std::size_t n_ = 0, cap_ = 0;
};

using Words = Flat<std::uint32_t>;
using Chars = Flat<char>;


}  // namespace velk_json::detail
