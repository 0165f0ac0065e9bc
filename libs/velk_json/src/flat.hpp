#pragma once
// A growing array of plain values, the engine's storage.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace velk::json::detail {

// A growing array of plain values (a document's words, the builder's lists): room for k more
// taken without initialising it, for the caller to store into, grown by realloc. (Forcing its
// growth out of line saved under 0.2% of instructions: the compiler decides.)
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
    T* extend(std::size_t k) {
        if (cap_ - n_ < k) grow_to(std::max(n_ + k, 2 * cap_ + 16));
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
    void push_back(const T& v) { *extend(1) = v; }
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
    void grow_to(std::size_t n) {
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


}  // namespace velk::json::detail
