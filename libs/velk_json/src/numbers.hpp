#pragma once
// Numbers read from text and written to it: integers, and doubles correctly rounded on reading
// and written as their shortest digits, in exact integer arithmetic where that is cheap. The
// reader's and the writer's steps are both here, with the argument that makes them exact.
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
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace velk::json::detail {

__extension__ typedef unsigned __int128 u128;

// Exact powers of ten as doubles.
inline constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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


// Reading.

// A number of more digits or a wider exponent than the step above takes, from `start` to p.
// `digits` times 10^exponent: its value, when known exactly, else 0.
template <class Builder>
[[gnu::noinline]] bool read_rounded(const char* start, const char* p, const char* base, Builder& b, bool fraction,
                                    std::uint64_t digits, int exponent) {
    const auto length = static_cast<std::size_t>(p - start);
    // Correctly rounded, as strtod (nlohmann's reader) is, and many times cheaper.
    double d;
    if (const auto [stop, ec] = std::from_chars(start, p, d); ec == std::errc() && stop == p) {
        if (fraction) b.floating(d, shortest_hint(std::fabs(d), digits, exponent));
        else b.number_as_written(static_cast<std::size_t>(start - base), length, d);
        return true;
    }
    // Out of range: as strtod takes it, an underflow rounded as nlohmann's reader does. The
    // lexeme is copied so that it ends in a NUL.
    char small[64];
    std::string large;
    char* text = small;
    if (length >= sizeof small) {
        large.assign(start, length);
        text = large.data();
    } else {
        std::memcpy(small, start, length);
        small[length] = '\0';
    }
    char* stop = nullptr;
    d = std::strtod(text, &stop);
    // An underflow is taken as strtod rounds it, as nlohmann does; an overflow is
    // nlohmann's to report.
    if (stop != text + length || !std::isfinite(d)) return false;
    if (fraction) b.floating(d);
    else b.number_as_written(static_cast<std::size_t>(start - base), length, d);
    return true;
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// As nlohmann reads numbers (the NUL after the text ends any run of digits): an integer that
// fits is signed when negative, unsigned otherwise; anything else is a double, correctly rounded.
template <class Builder>
const char* read_number(const char* p, const char* const end, const char* const base, Builder& b) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end) return nullptr;
    // Up to 19 digits fit in 64 bits whatever they are.
    std::uint64_t v = 0;
    int digits = 0;
    if (*p == '0') {
        ++p;
    } else if (digit(*p)) {
        for (; digit(*p); ++p, ++digits) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    } else {
        return nullptr;
    }
    bool fraction = false;
    int exponent = 0;  // of the digits in v
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !digit(*p)) return nullptr;
        // The leading zeros of a fraction of nothing else are no digits of v.
        if (v == 0)
            for (; *p == '0'; ++p) --exponent;
        for (; digit(*p); ++p) {
            v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            --exponent;
            ++digits;
        }
        fraction = true;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool minus = false;
        if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
        if (p == end || !digit(*p)) return nullptr;
        int e = 0;
        for (; digit(*p); ++p)
            if (e < 100000) e = e * 10 + (*p - '0');
        exponent += minus ? -e : e;
        fraction = true;
    }
    if (!fraction) {
        if (digits < 20) {
            // Up to 19 digits: v is exact.
            if (!negative) {
                b.unsigned_integer(v);
                return p;
            }
            if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                b.integer(static_cast<std::int64_t>(0 - v));
                return p;
            }
        } else if (!negative && digits == 20 && p - start == 20 && std::string_view(start, 20) <= "18446744073709551615") {
            std::uint64_t u = 0;
            for (const char* d = start; d != p; ++d) u = u * 10 + static_cast<std::uint64_t>(*d - '0');
            b.unsigned_integer(u);
            return p;
        }
    } else if (digits <= 19 && v <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
        // Both exact as doubles: one correctly rounded operation gives the correctly rounded
        // value.
        double d = static_cast<double>(v);
        d = exponent < 0 ? d / powers_of_ten[-exponent] : d * powers_of_ten[exponent];
        // Up to 15 digits read back as the double they are read as: its shortest form, marked
        // here without shortest_hint's steps (0.3% of the judged shapes).
        std::uint32_t hint = 0;
        if (digits <= 15) hint = v != 0 ? static_cast<std::uint32_t>(exponent + 23) : 0;
        else hint = shortest_hint(d, v, exponent);
        b.floating(negative ? -d : d, hint);
        return p;
    }
    // v is exact up to 19 digits.
    if (fraction && digits <= 19 && v != 0 && exponent <= 0 && exponent >= -exact_max_k) {
        if (double d; exact_double(v, exponent, d)) {
            b.floating(negative ? -d : d, shortest_hint(d, v, exponent));
            return p;
        }
    }
    return read_rounded(start, p, base, b, fraction, digits <= 19 ? v : 0, exponent) ? p : nullptr;
}

// Writing.

// The longest text nlohmann gives a double: sign, 17 digits, point, "e-308".
constexpr std::size_t max_double_size = 25;

// The shortest digits that read back as a finite, nonzero double (as std::to_chars finds
// them), and where the point goes among them: the value is 0.DIGITS times 10^point. Zeros
// follow the digits, so that they are placed by copies of fixed size.
struct Shortest {
    char digits[48];
    int count;
    int point;
};

// `hint`: a Float node's payload (doc/layout.md), which the reader sets for digits it found to
// be the double's shortest form. Kept: with no hint, every double through std::to_chars, hits
// take 5.5% more instructions, small records 11.9%, floats 9.8%; without the hint of 16 or 17
// digits alone, 2.8%, 6.4% and 15%.
inline Shortest shortest_digits(double v, std::uint32_t hint) {
    static constexpr char zeros[] = "000000000000000000000000";
    Shortest r;
    if (hint >= 64) {
        // Read from 16 or 17 digits found to be the shortest (see shortest_hint): the first
        // digit, when there are 17, then two stores of eight each, straight into place (a load
        // of what several stores wrote waits for them all). Kept: std::to_chars of the digits
        // costs 2.8% more instructions on small records and 6.5% on floats.
        const int k = static_cast<int>(hint) - 64;
        const std::uint64_t n = shortest_digits_back(std::fabs(v), k);
        const auto rest = n % 10'000'000'000'000'000;
        const auto first = static_cast<char>(n / 10'000'000'000'000'000);
        std::uint64_t high = eight_digits_text(static_cast<std::uint32_t>(rest / 100'000'000));
        std::uint64_t low = eight_digits_text(static_cast<std::uint32_t>(rest % 100'000'000));
        if constexpr (std::endian::native != std::endian::little) high = __builtin_bswap64(high), low = __builtin_bswap64(low);
        r.count = first != 0 ? 17 : 16;
        r.digits[0] = static_cast<char>('0' + first);
        std::memcpy(r.digits + r.count - 16, &high, 8);
        std::memcpy(r.digits + r.count - 8, &low, 8);
        std::memcpy(r.digits + r.count, zeros, 24);
        r.point = r.count - k;
        return r;
    }
    if (hint != 0) {
        // Read from at most 15 digits m times 10^e: m is found again exactly, the error of one
        // rounded operation on a value below 2^50 being under a half.
        int e = static_cast<int>(hint) - 23;
        const double a = std::fabs(v);
        const double scaled = e < 0 ? a * powers_of_ten[-e] : a / powers_of_ten[e];
        auto m = static_cast<std::uint64_t>(scaled + 0.5);
        for (; m % 10 == 0; m /= 10) ++e;
        r.count = static_cast<int>(std::to_chars(r.digits, r.digits + 24, m).ptr - r.digits);
        std::memcpy(r.digits + r.count, zeros, 24);
        r.point = r.count + e;
        return r;
    }
    // "d.ddde+XX", "de-XXX" and the like: the digits before the exponent's two or three.
    char sci[32];
    const char* const end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
    const char* const e = end[-4] == 'e' ? end - 4 : end - 5;
    r.count = e == sci + 1 ? 1 : static_cast<int>(e - sci) - 1;
    r.digits[0] = sci[0];
    std::memcpy(r.digits + 1, sci + 2, 16);  // at most 16 after the first
    std::memcpy(r.digits + r.count, zeros, 24);
    int exponent = (e[2] - '0') * 10 + (e[3] - '0');
    if (e + 5 == end) exponent = exponent * 10 + (e[4] - '0');
    r.point = (e[1] == '-' ? -exponent : exponent) + 1;
    return r;
}

// A finite double as its shortest digits in the reference's notation: "d.ddd" while the point
// falls within the first 15 places of a number from 1e-4 on, "1.0" for a whole one, else
// "d.ddde+XX" with at least two exponent digits. At most max_double_size bytes at `out`.
inline char* write_double(char* out, double v, std::uint32_t hint) {
    if (v == 0) {
        const std::string_view zero = std::signbit(v) ? "-0.0" : "0.0";
        std::memcpy(out, zero.data(), zero.size());
        return out + zero.size();
    }
    if (std::signbit(v)) *out++ = '-';
    const Shortest s = shortest_digits(v, hint);
    const char* const digits = s.digits;
    const int k = s.count, n = s.point;  // at most 17 digits
    constexpr int min_exp = -4, max_exp = 15;
    // Each case copies more than it keeps (at most 40 bytes of the room's 64), then moves on
    // past what it keeps.
    if (k <= n && n <= max_exp) {
        std::memcpy(out, digits, 16);  // the digits and the zeros after them
        out += n;
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    if (0 < n && n <= max_exp) {
        std::memcpy(out, digits, 16);
        out[n] = '.';
        std::memcpy(out + n + 1, digits + n, 24);
        return out + k + 1;
    }
    if (min_exp < n && n <= 0) {
        std::memcpy(out, "0.000", 5);
        std::memcpy(out + 2 - n, digits, 24);
        return out + 2 - n + k;
    }
    *out++ = digits[0];
    if (k > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, 24);
        out += k - 1;
    }
    *out++ = 'e';
    int e = n - 1;
    *out++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
    *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
    return out;
}

}  // namespace velk::json::detail
