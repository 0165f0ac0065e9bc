#pragma once
// String text for the reader and the writer: the scan for the bytes that end a plain run, the
// one table of escapes (written, and undone), and UTF-8 (utf8::sequence_length, the public
// validator).

#include "flat.hpp"

#include <velk/json/utf8.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::json::detail {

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

// What string_rest read: past the string (null when refused), and its length, marked when
// it was undone aside and when it holds what needs an escape to be written. Two words, so
// that they come back in registers.
struct Read {
    const char* p;
    std::uint64_t length;
};
inline constexpr std::uint64_t undone = std::uint64_t{1} << 63, needs_escapes = std::uint64_t{1} << 62;

// The value of each hex digit, and a bit above any value for anything else.
inline constexpr auto hex_values = [] {
    std::array<std::uint16_t, 256> t{};
    for (auto& v : t) v = 0x100;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint16_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint16_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint16_t>(c - 'A' + 10);
    return t;
}();

inline bool hex4(const char*& p, const char* end, unsigned& out) {
    if (end - p < 4) return false;
    const auto at = [&](int k) { return unsigned{hex_values[static_cast<unsigned char>(p[k])]}; };
    const unsigned a = at(0), b = at(1), c = at(2), d = at(3);
    if ((a | b | c | d) & 0x100) return false;
    out = a << 12 | b << 8 | c << 4 | d;
    p += 4;
    return true;
}

// p after "\u": the code point of one escape or a surrogate pair.
inline bool code_point(const char*& p, const char* end, unsigned& cp) {
    if (!hex4(p, end, cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
}

inline std::size_t encode(unsigned cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// p at a string's opening quote, `from` at the first byte of its text that is not plain
// ASCII: the string checked, past its closing quote, or null. One with escapes is undone
// into `out` as it is read, a value's after the number of the node it is to be (see
// place_strings); `out` is left as it was for one without. The text itself is only read.
template <bool value, class Builder>
Read read_string_rest(const char* p, const char* from, const char* const end, Chars& out, const Builder& b) {
    const char* const start = p + 1;
    const char* pending = start;  // of the raw text, what is not yet in `out`
    std::size_t at = 0;  // where the undone string starts in `out`
    bool escaped = false, needs_escape = false;
    p = from;
    for (;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Text of other scripts runs on: its characters are taken one after another
            // before the scan for the next special byte starts again.
            do {
                const std::size_t n = utf8::sequence_length({p, static_cast<std::size_t>(end - p)});
                if (n == 0) return {};
                p += n;
            } while (static_cast<unsigned char>(*p) >= 0x80);
        } else if (c == '\\') {
            if (!escaped) {
                escaped = true;
                if constexpr (value) {
                    const auto node = static_cast<std::uint32_t>(b.size());
                    std::memcpy(out.extend(sizeof node), &node, sizeof node);
                }
                at = out.size();
            }
            // The raw text since the last escape, then what this one stands for (at most
            // four bytes).
            const auto run = static_cast<std::size_t>(p - pending);
            char* w = out.extend(run + 4);
            std::memcpy(w, pending, run);
            w += run;
            const char e = p[1];
            if (e == 'u') {
                p += 2;
                unsigned cp;
                if (!code_point(p, end, cp)) return {};
                if (cp < 0x20 || cp == '"' || cp == '\\') needs_escape = true;
                w += encode(cp, w);
            } else {
                // The text's NUL is no escape.
                const char d = unescapes[static_cast<unsigned char>(e)];
                if (d == 0) return {};
                needs_escape |= e != '/';
                *w++ = d;
                p += 2;
            }
            out.truncate(static_cast<std::size_t>(w - out.data()));
            pending = p;
        } else if (c == '"') {
            break;
        } else {
            return {};  // a control character, the text's NUL among them
        }
        p = find_stop<Stops::reader>(p, end);
    }
    if (!escaped) return {p + 1, static_cast<std::uint64_t>(p - start)};
    const auto run = static_cast<std::size_t>(p - pending);
    std::memcpy(out.extend(run), pending, run);
    // Raw text holds nothing that needs an escape; only an undone escape can bring it.
    return {p + 1, (out.size() - at) | undone | (needs_escape ? needs_escapes : 0)};
}

}  // namespace velk::json::detail
