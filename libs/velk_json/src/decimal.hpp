#pragma once
// Doubles from and to decimal digits in exact integer arithmetic, where that is cheap.
//
// Reading: n * 10^k, for n below 2^64 and 10^k a fraction, correctly rounded by one division of
// n, shifted, by 5^-k: the quotient's bits and whether anything remains are all that rounding
// needs.
//
// Writing: whether the 16 or 17 significant digits a double was read from are its shortest
// form, and those digits found again from the double alone when they are. Servers write
// doubles as their shortest digits, and finding them again costs std::to_chars hundreds of
// instructions; the test here costs tens.
//
// A double x = M * 2^E (M of 53 bits) is read back from any decimal inside its interval,
// x +- 2^(E-1). The shortest form is that decimal on the coarsest grid of powers of ten, and,
// of those on it, the nearest to x. N * 10^K (N no multiple of ten) read as x is so when no
// multiple of 10^(K+1) lies in the interval and it is less than half of 10^K from x. Scaled by
// 2^(1-E) * 10^-K, every quantity is a whole number under 2^127 for the range taken here. Where
// M is 2^52 the interval below x is half as wide: taken as wide as above, it only refuses more.
// Digits on an edge of the interval, or halfway between two of their length, are refused too:
// std::to_chars settles those.

#include <bit>
#include <cstdint>
#include <cstring>

namespace velk_json::detail {

__extension__ typedef unsigned __int128 u128;

inline constexpr int exact_max_k = 27;  // 5^27 is below 2^63

inline constexpr auto powers_of_five = [] {
    struct Table {
        std::uint64_t p[exact_max_k + 1];
    } t{};
    t.p[0] = 1;
    for (int k = 1; k <= exact_max_k; ++k) t.p[k] = t.p[k - 1] * 5;
    return t;
}();

// n * 10^k, correctly rounded (to nearest, ties to even), for n nonzero and -exact_max_k <= k
// <= 0; false when it falls outside normal doubles. The quotient q of n * 2^s by 5^-k is made
// 63 or 64 bits long: n * 10^k = (q + r / 5^-k) * 2^(k-s), whose bits past the 53rd, and r,
// round it.
inline bool exact_double(std::uint64_t n, int k, double& out) {
    const std::uint64_t d = powers_of_five.p[-k];
    const int s = 63 + std::bit_width(d) - std::bit_width(n);  // 0 to 126
    const u128 num = u128{n} << s;
    const auto q = static_cast<std::uint64_t>(num / d);  // below 2^64: num < d * 2^64
    const bool remains = static_cast<std::uint64_t>(num) != q * d;
    const int drop = std::bit_width(q) - 53;  // 10 or 11
    std::uint64_t mantissa = q >> drop;
    const std::uint64_t rest = q & ((std::uint64_t{1} << drop) - 1), halfway = std::uint64_t{1} << (drop - 1);
    if (rest > halfway || (rest == halfway && (remains || (mantissa & 1)))) ++mantissa;
    int exponent = drop - s + k;  // of mantissa's last bit
    if (mantissa == std::uint64_t{1} << 53) mantissa >>= 1, ++exponent;
    const int biased = exponent + 52 + 1023;
    if (biased < 1 || biased > 2046) return false;
    const std::uint64_t bits = static_cast<std::uint64_t>(biased) << 52 | (mantissa & ((std::uint64_t{1} << 52) - 1));
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

inline constexpr int shortest_max_k = 21;  // of 10^-K
inline constexpr int shortest_max_shift = 68;  // of 2^-E

inline constexpr auto powers_of_ten_128 = [] {
    struct Table {
        u128 p[shortest_max_k + 1];
    } t{};
    t.p[0] = 1;
    for (int k = 1; k <= shortest_max_k; ++k) t.p[k] = t.p[k - 1] * 10;
    return t;
}();

// x, finite and positive, as M * 2^-shift with M of 53 bits: false when it is outside the
// range taken (a shift of 0 to shortest_max_shift) or subnormal.
inline bool split_double(double x, std::uint64_t& m, int& shift) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const auto exponent = static_cast<int>(bits >> 52 & 0x7FF);
    m = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
    shift = 1075 - exponent;
    return exponent != 0 && shift >= 0 && shift <= shortest_max_shift;
}

// x (positive) read from n * 10^k (n < 10^19, exact): the Float payload that marks those
// digits as x's shortest form (see Document), or 0. Fifteen digits or fewer always are.
inline std::uint32_t shortest_hint(double x, std::uint64_t n, int k) {
    if (n == 0) return 0;
    for (; n % 10 == 0; n /= 10) ++k;
    if (n < 1'000'000'000'000'000) return k >= -22 && k <= 22 ? static_cast<std::uint32_t>(k + 23) : 0;
    if (n >= 100'000'000'000'000'000 || k > 0 || k < -shortest_max_k) return 0;
    std::uint64_t m;
    int shift;
    if (!split_double(x, m, shift)) return 0;
    // Scaled, 10^k is 2^unit: a multiple of it is a shift.
    const int unit = shift + 1;
    const u128 half = powers_of_ten_128.p[-k];  // half the interval
    const u128 at = (u128{m} * half) << 1;      // x
    const u128 d = u128{n} << unit;             // the digits read
    const u128 off = d > at ? d - at : at - d;
    if (off >> (unit - 1) != 0 || off >= half) return 0;  // not the nearest, or not read as x
    const std::uint64_t below = n - n % 10;
    if (u128{below} << unit >= at - half || u128{below + 10} << unit <= at + half) return 0;  // shorter ones
    return static_cast<std::uint32_t>(64 - k);
}

// Eight digits of v (below 10^8), the first in the lowest byte: halves, pairs, then digits
// split in the lanes of one word.
inline std::uint64_t eight_digits_text(std::uint32_t v) {
    const std::uint64_t x = v / 10000 | std::uint64_t{v % 10000} << 32;
    const std::uint64_t hundreds = (x * 10486 >> 20) & 0x0000007F0000007F;  // a lane / 100, below 10^4
    const std::uint64_t y = hundreds | (x - hundreds * 100) << 16;
    const std::uint64_t tens = (y * 103 >> 10) & 0x000F000F000F000F;  // a lane / 10, below 100
    return (tens | (y - tens * 10) << 8) + 0x3030303030303030;
}

// The digits marked by a payload of 64 + k: the whole number nearest to x * 10^k.
inline std::uint64_t shortest_digits_back(double x, int k) {
    std::uint64_t m;
    int shift;
    split_double(x, m, shift);
    const u128 scaled = u128{m} * powers_of_ten_128.p[k];
    return static_cast<std::uint64_t>(shift == 0 ? scaled : (scaled + (u128{1} << (shift - 1))) >> shift);
}

}  // namespace velk_json::detail
