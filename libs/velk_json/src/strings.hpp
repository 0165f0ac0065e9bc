#pragma once
// String text for the reader and the writer: the scan for the bytes that end a plain run, the
// one table of escapes (written, and undone), and UTF-8 (utf8::sequence_length, the public
// validator).

#include <velk/json/utf8.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk_json::detail {

// The bytes that end a plain run: a quote, a backslash and a control character; for the
// reader, which checks UTF-8 as it goes, any byte of 0x80 and above too.
enum class Stops { writer, reader };

template <Stops stops>
constexpr bool stops_at(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || (stops == Stops::reader && c >= 0x80);
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes that is a stop.
template <Stops stops>
[[gnu::always_inline]] inline unsigned stop_mask(__m128i v) {
    const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // Signed for the reader: bytes of 0x80 and above count as below a space.
    const __m128i controls = stops == Stops::reader
                                 ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                 : _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quotes, controls)));
}
#endif

// A bit set in the top of each of the eight bytes that is a stop (exact up to the first, which
// is all that is used).
template <Stops stops>
inline std::uint64_t stop_mask8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t below_space = stops == Stops::reader ? (w - ones * 0x20) | w : (w - ones * 0x20) & ~w;
    return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | below_space) & highs;
}

// The first stop from p on, or end: 16 bytes at a time, then eight, then one.
template <Stops stops>
[[gnu::always_inline]] inline const char* find_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16)
        if (const unsigned m = stop_mask<stops>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
            return p + std::countr_zero(m);
#endif
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (const std::uint64_t m = stop_mask8<stops>(w)) return p + std::countr_zero(m) / 8;
    }
    while (p != end && !stops_at<stops>(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// How the writer escapes each byte that needs it, as the reference writes them: the short
// forms, else \u00XX. `size` 0: written as it is.
struct Escape {
    char text[6];
    std::uint8_t size;
};

inline constexpr auto escapes = [] {
    constexpr char hex_digits[] = "0123456789abcdef";
    std::array<Escape, 256> t{};
    for (unsigned c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]}, 6};
    const auto short_form = [&](unsigned char c, char e) { t[c] = {{'\\', e}, 2}; };
    short_form('"', '"');
    short_form('\\', '\\');
    short_form('\b', 'b');
    short_form('\f', 'f');
    short_form('\n', 'n');
    short_form('\r', 'r');
    short_form('\t', 't');
    return t;
}();

// What the letter after a backslash stands for, from the same table (and "\/", which is read
// but never written); 0 for "\u" and for anything that is no escape.
inline constexpr auto unescapes = [] {
    std::array<char, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        if (escapes[c].size == 2) t[static_cast<unsigned char>(escapes[c].text[1])] = static_cast<char>(c);
    t['/'] = '/';
    return t;
}();

// The escape of a byte that needs one, at p, which has room for six: past it.
[[gnu::always_inline]] inline char* write_escape(char* p, unsigned char c) {
    std::memcpy(p, escapes[c].text, sizeof escapes[c].text);
    return p + escapes[c].size;
}

}  // namespace velk_json::detail
