// Reading JSON text into a Value and writing it back, both linear in the text.
//
// Reading runs a fast reader of our own first. It accepts only what nlohmann's reader accepts,
// with the same numbers, and gives up at anything else; then nlohmann's own reader runs the
// same text into the same builder, so every accepted value and every error message is the one
// that reader gives.

#include "document.hpp"

#include <velk/openrpc/json.hpp>
#include <velk/openrpc/record.hpp>
#include <velk/openrpc/utf8.hpp>

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sched.h>

namespace openrpc {
namespace {

using detail::Builder;
using detail::Document;
using detail::big;
using detail::flag_bit;
using Kind = Value::Kind;

// nlohmann puts the position in the middle ("[json.exception.parse_error.101] parse error at
// line 1, column 6: <what>"); our messages end with it, and carry no library prefix.
std::string library_message(const std::string& what) {
    const std::string marker = "parse error at line ";
    const auto at = what.find(marker);
    if (at != std::string::npos) {
        const auto comma = what.find(", column ", at);
        const auto colon = comma == std::string::npos ? comma : what.find(": ", comma);
        if (colon != std::string::npos) {
            const std::string line = what.substr(at + marker.size(), comma - at - marker.size());
            const std::string column = what.substr(comma + 9, colon - comma - 9);
            return what.substr(colon + 2) + " at line " + line + " column " + column;
        }
    }
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

// The builder behind nlohmann's reader.
struct Sax {
    Builder& b;
    std::optional<std::string> error;

    bool null() { return b.null(), true; }
    bool boolean(bool v) { return b.boolean(v), true; }
    bool number_integer(std::int64_t v) { return b.integer(v), true; }
    bool number_unsigned(std::uint64_t v) { return b.unsigned_integer(v), true; }
    bool number_float(double v, const std::string&) { return b.floating(v), true; }
    bool string(std::string& s) { return b.string(s, detail::plain_string(s)), true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return b.begin_object(); }
    bool key(std::string& s) { return b.key(s, detail::plain_string(s)); }
    bool end_object() { return b.end_object(), true; }
    bool start_array(std::size_t) { return b.begin_array(); }
    bool end_array() { return b.end_array(), true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = library_message(e.what());
        return false;
    }
};

// Threads to help read or write a large value: one fewer than the processors this may run
// on, at most five.
unsigned helper_threads() {
    static const unsigned n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 0u;
        const int cpus = CPU_COUNT(&set);
        return static_cast<unsigned>(std::clamp(cpus - 1, 0, 5));
    }();
    return n;
}

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Exact powers of ten as doubles.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The fast reader: true when it read the whole text into the builder, whose text it reads.
// Strings are left where they are in the text, which is not written to while it is read (it is
// the fallback's to read when the fast reader gives up, and parts of it may be read alongside):
// an escaped name is undone aside, where it is compared while objects are sorted, and copied
// in place once all is read; a value's escapes are undone in place then too.
class FastReader {
public:
    explicit FastReader(Builder& b)
        : base_(b.text().data()), p_(base_), end_(base_ + b.text().size()), b_(b) {}
    // For a part of the text, from `begin` up to `end`.
    FastReader(Builder& b, char* base, const char* begin, const char* end) : base_(base), p_(begin), end_(end), b_(b) {}

    // A part of the text read apart: elements of an array from p_ on, up to the array's end or
    // until the next element would start where a later part starts (in [next, last)).
    struct PartResult {
        bool ok = false;
        const char* stop = nullptr;  // at the array's closing bracket, or at `next`
        std::uint64_t elements = 0;
    };
    PartResult run_part(const char* const* next, const char* const* last) {
        PartResult r;
        for (;;) {
            if (!value()) return r;
            ++r.elements;
            skip_space();
            if (p_ == end_) return r;
            if (*p_ == ',') {
                ++p_;
                skip_space();
                while (next != last && *next < p_) ++next;
                if (next == last || *next != p_) continue;
            } else if (*p_ != ']') {
                return r;
            }
            r.ok = true;
            r.stop = p_;
            return r;
        }
    }

    struct Part;
    // Parts read alongside, in text order: each is taken in where this reader's reading reaches
    // its start at an array element (and passed over where it does not).
    void share(std::vector<std::unique_ptr<Part>>* parts) {
        parts_ = parts;
        next_start_ = base_;
    }

    bool run() {
        skip_space();
        // A byte order mark is nlohmann's to judge.
        if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
        if (!value()) return false;
        skip_space();
        return p_ == end_;
    }

    // After a successful run: the values' escapes undone in place, and their strings measured;
    // many of them shared out among helper threads (each string is a place of its own).
    void undo_value_escapes(Document& d) const {
        const auto undo = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                const std::uint32_t node = escaped_values_[k];
                bool needs_escape = false;
                const std::size_t length = undo_escapes(base_ + d.words[node + 1], needs_escape);
                d.words[node] = static_cast<std::uint32_t>(Kind::String) | (needs_escape ? 0 : flag_bit) |
                                static_cast<std::uint32_t>(length) << 4;
            }
        };
        const std::size_t n = escaped_values_.size();
        const unsigned helpers = n >= (std::size_t{1} << 16) ? helper_threads() : 0;
        std::vector<std::thread> threads;
        std::size_t done = 0;
        try {
            for (unsigned t = 0; t < helpers; ++t) {
                const std::size_t from = n / (helpers + 1) * t, to = n / (helpers + 1) * (t + 1);
                threads.emplace_back(undo, from, to);
                done = to;
            }
        } catch (const std::exception&) {
            // The rest here.
        }
        undo(done, n);
        for (auto& t : threads) t.join();
    }

    // After a successful run: the names undone aside put in place.
    void place_names(Document& d) const {
        for (const Aside& a : names_aside_) {
            std::memcpy(base_ + a.offset, aside_.data() + a.at, a.length);
            d.words[a.node + 1] = a.offset;
        }
    }

    // At least the bytes of all strings.
    std::uint64_t string_bytes() const { return string_bytes_; }
    const std::string* aside() const { return &aside_; }

private:
    struct Str {
        std::size_t offset = 0, length = 0;
        bool plain = true, escaped = false;
    };

    void skip_space() {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    bool value() {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object();
            case '[': return array();
            case '"': {
                Str s;
                if (!string<false>(s)) return false;
                string_bytes_ += s.length;
                if (!s.escaped) {
                    b_.string_at(s.offset, s.length, true);
                    return true;
                }
                // Measured and marked plain or not once undone; the short form is kept for it.
                if (s.length >= big || s.offset > std::numeric_limits<std::uint32_t>::max()) return false;
                escaped_values_.push_back(b_.string_at(s.offset, s.length, false));
                return true;
            }
            case 't': return literal("true") && (b_.boolean(true), true);
            case 'f': return literal("false") && (b_.boolean(false), true);
            case 'n': return literal("null") && (b_.null(), true);
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool name() {
        Str s;
        if (!string<true>(s)) return false;
        string_bytes_ += s.length;
        if (!s.escaped) return b_.key_at(s.offset, s.length, s.plain, static_cast<std::size_t>(end_ - base_) - s.offset);
        if (s.length >= big) return false;
        const Aside a{b_.size(), static_cast<std::uint32_t>(s.offset), static_cast<std::uint32_t>(aside_.size()),
                      static_cast<std::uint32_t>(s.length)};
        aside_ += scratch_;
        names_aside_.push_back(a);
        return b_.key_aside(scratch_, a.at, s.plain);
    }

    bool object() {
        if (!b_.begin_object()) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            b_.end_object();
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            if (!name()) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!value()) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            b_.end_object();
            return true;
        }
    }

    bool array() {
        if (!b_.begin_array()) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            b_.end_array();
            return true;
        }
        for (;;) {
            if (parts_ && p_ >= next_start_ && take_part()) {
                if (*p_ != ']') continue;  // at the next part
            } else {
                if (!value()) return false;
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == ',') {
                    ++p_;
                    skip_space();
                    continue;
                }
            }
            if (*p_ != ']') return false;
            ++p_;
            b_.end_array();
            return true;
        }
    }

    bool take_part();

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static bool hex4(const char*& p, const char* end, unsigned& out) {
        if (end - p < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(p[k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        p += 4;
        return true;
    }

    // A bit set in the top of each byte that is a quote, a backslash, a control character or
    // not ASCII (exact up to the first such byte, which is all that is used).
    static std::uint64_t special8(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
        return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | (w - ones * 0x20) | w) & highs;
    }

    // The first quote, backslash, control character or non-ASCII byte from p on, or end.
    const char* scan(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Signed: bytes of 0x80 and above count as below a space.
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmplt_epi8(v, space));
            if (const int m = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(m));
            p += 16;
        }
#endif
        while (end_ - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (const std::uint64_t m = special8(w)) return p + std::countr_zero(m) / 8;
            p += 8;
        }
        while (p != end_) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p;
        }
        return p;
    }

    // p_ at the opening quote. With `undo`, an escaped string is undone into scratch_ and
    // measured; without, its escapes are only checked and `length` is that of the raw text.
    template <bool undo>
    bool string(Str& out) {
        const char* start = ++p_;
        const char* pending = start;
        bool needs_escape = false;
        for (;;) {
            p_ = scan(p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t n = utf8::sequence_length({p_, static_cast<std::size_t>(end_ - p_)});
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            if constexpr (undo) {
                if (!out.escaped) scratch_.clear();
                scratch_.append(pending, p_);
                if (!escape(needs_escape)) return false;
                pending = p_;
            } else {
                if (!check_escape()) return false;
            }
            out.escaped = true;
        }
        out.offset = static_cast<std::size_t>(start - base_);
        if (undo && out.escaped) {
            scratch_.append(pending, p_);
            out.length = scratch_.size();
        } else {
            out.length = static_cast<std::size_t>(p_ - start);
        }
        // Raw text holds nothing that needs an escape; only an undone escape can bring it.
        out.plain = !needs_escape;
        ++p_;
        return true;
    }

    // p_ at a backslash: appends what the escape stands for.
    bool escape(bool& needs_escape) {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        char c;
        switch (e) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case '/': c = '/'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                unsigned cp;
                if (!code_point(p_, end_, cp)) return false;
                if (cp >= 0x80) {
                    char utf[4];
                    scratch_.append(utf, encode(cp, utf));
                    return true;
                }
                c = static_cast<char>(cp);
                break;
            }
            default: return false;
        }
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) needs_escape = true;
        scratch_ += c;
        return true;
    }

    // p_ at a backslash: past a valid escape.
    bool check_escape() {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': return true;
            case 'u': {
                unsigned cp;
                return code_point(p_, end_, cp);
            }
            default: return false;
        }
    }

    // p after "\u": the code point of one escape or a surrogate pair.
    static bool code_point(const char*& p, const char* end, unsigned& cp) {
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

    static std::size_t encode(unsigned cp, char* out) {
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

    // The first quote or backslash from p on (there is one before end_).
    const char* quote_or_backslash(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (end_ - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
            if (const int m = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(m));
            p += 16;
        }
#endif
        while (*p != '"' && *p != '\\') ++p;
        return p;
    }

    // The escapes of a string already read and checked (s after its opening quote) undone
    // where it stands, never longer than the text it comes from: its length.
    std::size_t undo_escapes(char* s, bool& needs_escape) const {
        char* w = s;
        const char* r = s;
        for (;;) {
            const char* q = quote_or_backslash(r);
            if (w == r) {
                w += q - r;
            } else {
                while (r != q) *w++ = *r++;
            }
            r = q;
            if (*r == '"') return static_cast<std::size_t>(w - s);
            const char e = r[1];
            r += 2;
            char c;
            switch (e) {
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    code_point(r, end_, cp);
                    if (cp >= 0x80) {
                        char utf[4];
                        const std::size_t n = encode(cp, utf);
                        std::memcpy(w, utf, n);
                        w += n;
                        continue;
                    }
                    c = static_cast<char>(cp);
                    break;
                }
                default: c = e;  // a quote, a backslash or a slash
            }
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) needs_escape = true;
            *w++ = c;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // As nlohmann reads numbers: an integer that fits is signed when negative, unsigned
    // otherwise; anything else is a double, correctly rounded.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        // Up to 19 digits fit in 64 bits whatever they are.
        std::uint64_t v = 0;
        int digits = 0;
        if (*p_ == '0') {
            ++p_;
        } else if (digit(*p_)) {
            for (; p_ != end_ && digit(*p_); ++p_, ++digits) v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
        } else {
            return false;
        }
        bool fraction = false;
        int exponent = 0;  // of the digits in v
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            for (; p_ != end_ && digit(*p_); ++p_) {
                if (v == 0 && *p_ == '0') {
                    --exponent;
                    continue;
                }
                v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
                --exponent;
                ++digits;
            }
            fraction = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool minus = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
            if (p_ == end_ || !digit(*p_)) return false;
            int e = 0;
            for (; p_ != end_ && digit(*p_); ++p_)
                if (e < 100000) e = e * 10 + (*p_ - '0');
            exponent += minus ? -e : e;
            fraction = true;
        }
        if (!fraction) {
            if (digits < 20) {
                // Up to 19 digits: v is exact.
                if (!negative) {
                    b_.unsigned_integer(v);
                    return true;
                }
                if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    b_.integer(static_cast<std::int64_t>(0 - v));
                    return true;
                }
            } else if (!negative && digits == 20 && p_ - start == 20 && std::string_view(start, 20) <= "18446744073709551615") {
                std::uint64_t u = 0;
                for (const char* d = start; d != p_; ++d) u = u * 10 + static_cast<std::uint64_t>(*d - '0');
                b_.unsigned_integer(u);
                return true;
            }
        } else if (digits <= 19 && v <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
            // Both exact as doubles: one correctly rounded operation gives the correctly rounded
            // value.
            double d = static_cast<double>(v);
            d = exponent < 0 ? d / powers_of_ten[-exponent] : d * powers_of_ten[exponent];
            b_.floating(negative ? -d : d);
            return true;
        }
        // strtod, as nlohmann reads numbers too; std::from_chars on doubles would bring in the
        // maths library at every start. The lexeme is copied so that it ends in a NUL.
        const auto length = static_cast<std::size_t>(p_ - start);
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
        const double d = std::strtod(text, &stop);
        // An underflow is taken as strtod rounds it, as nlohmann does; an overflow is
        // nlohmann's to report.
        if (stop != text + length || !std::isfinite(d)) return false;
        b_.floating(d);
        return true;
    }

    char* const base_;
    const char* p_;
    const char* end_;
    Builder& b_;
    std::string scratch_;
    std::uint64_t string_bytes_ = 0;
    std::vector<std::uint32_t> escaped_values_;  // string nodes whose escapes are still in the text
    struct Aside {
        std::uint32_t node, offset;  // the name's node and where it starts in the text
        std::uint32_t at, length;    // in aside_
    };
    std::string aside_;  // escaped names, undone
    std::vector<Aside> names_aside_;
    std::vector<std::unique_ptr<Part>>* parts_ = nullptr;
    std::size_t next_part_ = 0;
    const char* next_start_ = nullptr;  // of parts_[next_part_]
};

struct FastReader::Part {
    const char* start;  // of an element, just after a comma, as far as can be told
    std::optional<Builder> builder;
    std::optional<FastReader> reader;
    PartResult result;
    std::thread thread;
};

// p_ at an array element at or past the next part's start: false when there is no part to
// take here (the element is read here then).
bool FastReader::take_part() {
    auto& parts = *parts_;
    while (next_part_ < parts.size() && parts[next_part_]->start < p_) ++next_part_;  // passed over
    if (next_part_ == parts.size()) {
        parts_ = nullptr;
        return false;
    }
    next_start_ = parts[next_part_]->start;
    if (p_ != next_start_) return false;
    Part& part = *parts[next_part_++];
    if (next_part_ < parts.size()) next_start_ = parts[next_part_]->start;
    else parts_ = nullptr;
    part.thread.join();
    if (!part.result.ok) return false;
    const std::uint32_t base = b_.size();
    if (!b_.adopt(*part.builder, part.result.elements)) return false;
    FastReader& r = *part.reader;
    for (const std::uint32_t node : r.escaped_values_) escaped_values_.push_back(base + node);
    std::vector<std::uint32_t>().swap(r.escaped_values_);
    const auto shift = static_cast<std::uint32_t>(aside_.size());
    aside_ += r.aside_;
    for (Aside a : r.names_aside_) {
        a.node += base;
        a.at += shift;
        names_aside_.push_back(a);
    }
    std::string().swap(r.aside_);
    string_bytes_ += r.string_bytes_;
    p_ = part.result.stop;
    return true;
}

}  // namespace

namespace detail {

namespace {

// The strings copied out of the text, in order, and the text let go.
void keep_strings_only(Document& d, std::uint64_t string_bytes) {
    std::string chars;
    chars.reserve(string_bytes);
    const auto visit = [&](const auto& self, std::uint32_t i) -> void {
        switch (d.kind(i)) {
            case Kind::String: {
                const std::uint64_t at = chars.size();
                chars.append(d.string(i));
                d.words[i + 1] = static_cast<std::uint32_t>(at);
                if (d.payload(i) == big) d.words[i + 2] = static_cast<std::uint32_t>(at >> 32);
                return;
            }
            case Kind::Array:
                for (std::uint32_t c = i + 2; c < d.next(i); c = d.next(c)) self(self, c);
                return;
            case Kind::Object: {
                const std::uint32_t end = d.next(i) - (d.flag(i) ? 2 : 0);
                for (std::uint32_t c = i + 2; c < end; c = d.next(d.next(c))) {
                    self(self, c);
                    self(self, d.next(c));
                }
                return;
            }
            default: return;
        }
    };
    visit(visit, 0);
    d.chars = std::move(chars);
}

}  // namespace

namespace {

// Where parts of a large text may start, near each of `parts` even cuts: just after a comma
// followed by what can only be an array element (an object's next member would be a name),
// taking the comma to be outside strings. Whoever reads up to there checks that. Elements
// that close one value and open the next of its kind ("},{") are the likeliest to be those
// of the large array, so two of those are tried at each cut where there are any.
std::vector<const char*> part_starts(std::string_view text, unsigned parts) {
    std::vector<const char*> starts;
    constexpr std::size_t look = 1 << 16;
    for (unsigned k = 1; k <= parts; ++k) {
        std::size_t from = text.size() / (parts + 1) * k;
        if (!starts.empty()) from = std::max<std::size_t>(from, static_cast<std::size_t>(starts.back() - text.data()) + 1);
        const std::size_t stop = std::min(text.size(), from + look);
        std::vector<const char*> alike, other;
        for (std::size_t at = from; at < stop && alike.size() < 2; ++at) {
            if (text[at] != ',') continue;
            std::size_t b = at, e = at + 1;
            while (e < text.size() && is_space(text[e])) ++e;
            if (e == text.size() || std::string_view("{[-0123456789tfn").find(text[e]) == std::string_view::npos) continue;
            while (b > 0 && is_space(text[b - 1])) --b;
            const char before = b > 0 ? text[b - 1] : ' ';
            if ((before == '}' && text[e] == '{') || (before == ']' && text[e] == '[')) alike.push_back(text.data() + e);
            else if (other.empty()) other.push_back(text.data() + e);
        }
        for (const char* start : alike.empty() ? other : alike) starts.push_back(start);
    }
    return starts;
}

// The fast reader over the builder's text, parts of it read alongside when it is large.
bool read_text(Builder& b, FastReader& reader) {
    constexpr std::size_t share_bytes = std::size_t(1) << 20;
    std::string& text = b.text();
    const unsigned helpers = text.size() >= share_bytes ? helper_threads() : 0;
    std::vector<std::unique_ptr<FastReader::Part>> parts;
    std::vector<const char*> starts;
    if (helpers > 0) starts = part_starts(text, helpers);
    std::size_t started = 0;
    try {
        for (const char* start : starts) {
            auto part = std::make_unique<FastReader::Part>();
            part->start = start;
            parts.push_back(std::move(part));
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
            FastReader::Part* p = parts[k].get();
            p->builder.emplace(std::string_view(text), static_cast<std::size_t>(text.data() + text.size() - p->start));
            p->reader.emplace(*p->builder, text.data(), p->start, text.data() + text.size());
            p->builder->set_aside(p->reader->aside());
            p->thread = std::thread([p, k, &starts] {
                try {
                    p->result = p->reader->run_part(starts.data() + k + 1, starts.data() + starts.size());
                } catch (const std::exception&) {
                    p->result.ok = false;
                }
            });
            ++started;
        }
    } catch (const std::exception&) {
        // Fewer parts, as many as were started.
    }
    parts.resize(started);
    if (!parts.empty()) reader.share(&parts);
    bool read = false;
    try {
        read = reader.run();
    } catch (const std::exception&) {
        // Whatever stopped it, the reference reader gives the answer.
    }
    for (auto& part : parts)
        if (part->thread.joinable()) part->thread.join();
    if (read) reader.place_names(b.document());
    return read;
}

}  // namespace

std::optional<Value> read_fast(std::string& text, ParseOptions options, bool shed_text) {
    // Offsets into the text are kept below 2^31 (the top bit marks a name held aside).
    if (text.size() >= std::size_t{1} << 31) return std::nullopt;
    std::optional<Builder> b;
    try {
        b.emplace(std::move(text), options);
    } catch (const std::exception&) {
        return std::nullopt;  // the text is not taken
    }
    FastReader reader(*b);
    b->set_aside(reader.aside());
    if (read_text(*b, reader)) {
        Document& d = b->document();
        reader.undo_value_escapes(d);
        // A value kept while more is done is not left holding a text of mostly other things.
        if (shed_text && reader.string_bytes() < d.chars.size() / 2) {
            try {
                keep_strings_only(d, reader.string_bytes());
            } catch (const std::exception&) {
                // Out of room for the copy: the text stays.
            }
        }
        return b->finish();
    }
    text = std::move(b->text());
    return std::nullopt;
}

JsonResult<Value> read_reference(std::string_view text, ParseOptions options) {
    try {
        Builder b(text.size(), options, true);
        Sax sax{b, std::nullopt};
        if (Json::sax_parse(text.begin(), text.end(), &sax)) return b.finish();
        if (b.refused()) return JsonError{*b.refused()};
        if (sax.error) return JsonError{*sax.error};
        return JsonError{"unreadable JSON"};
    } catch (const std::exception& e) {
        return JsonError{library_message(e.what())};
    }
}

}  // namespace detail

JsonResult<Value> parse_json(std::string&& text, ParseOptions options) {
    if (auto v = detail::read_fast(text, options, true)) return std::move(*v);
    return detail::read_reference(text, options);
}

JsonResult<Value> parse_json(std::string_view text, ParseOptions options) {
    return parse_json(std::string(text), options);
}

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace detail {
namespace {

// Text is put together in a small buffer and appended to the output in large pieces: far
// cheaper than a call on the string per token.
class Sink {
public:
    explicit Sink(TextOut& out) : out_(out) {
        // Streamed text is put together in pieces of the chunk's size, handed on from here.
        if (out_.streaming() && out_.chunk > sizeof small_) {
            large_.reset(new char[out_.chunk]);
            buf_ = large_.get();
            end_ = buf_ + out_.chunk;
            p_ = buf_;
        }
    }
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        if (p_ == end_) flush();
        *p_++ = c;
    }
    void put(const char* s, std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) {
            flush();
            if (n > static_cast<std::size_t>(end_ - buf_) / 2) {
                out_.put_large({s, n});
                return;
            }
        }
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void spaces(std::size_t n) {
        while (n > 0) {
            if (p_ == end_) flush();
            const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - p_));
            std::memset(p_, ' ', k);
            p_ += k;
            n -= k;
        }
    }
    static constexpr std::size_t max_room = 1 << 12;
    // Room for n bytes (at most max_room + 64) to be written at `at()`.
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) flush();
        return p_;
    }
    void wrote(char* to) { p_ = to; }
    // A piece written elsewhere: handed on as it is when streamed.
    void piece(std::string_view s) {
        if (!out_.streaming() || s.size() < static_cast<std::size_t>(end_ - buf_) / 2) return put(s);
        flush_all();
        out_.flush(out_.context, s);
    }
    void flush() {
        const std::string_view piece(buf_, static_cast<std::size_t>(p_ - buf_));
        p_ = buf_;
        // A full buffer is a chunk, near enough (room() flushes up to max_room + 64 early).
        constexpr std::size_t slack = max_room + 64;
        if (out_.streaming() && out_.text.size() + piece.size() + slack >= out_.chunk) {
            if (!out_.text.empty()) out_.flush(out_.context, out_.text);
            out_.text.clear();
            out_.flush(out_.context, piece);
            return;
        }
        out_.text.append(piece);
        out_.maybe_flush();
    }
    // Streaming: everything so far handed on.
    void flush_all() {
        flush();
        if (!out_.text.empty()) out_.flush(out_.context, out_.text);
        out_.text.clear();
    }

private:
    TextOut& out_;
    char small_[1 << 14];
    std::unique_ptr<char[]> large_;
    char* buf_ = small_;
    char* end_ = small_ + sizeof small_;
    char* p_ = small_;
};

// A bit set in the top of each byte that is a quote, a backslash or a control character
// (exact up to the first such byte).
std::uint64_t needs_escape8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) & highs;
}

// The escaped form of a valid UTF-8 string, as nlohmann writes it without ensure_ascii.
template <class Out>
void escape_into(Out& out, std::string_view s) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while (p != end) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        for (; end - p >= 16; p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
            if (const int m = _mm_movemask_epi8(hit)) {
                p += std::countr_zero(static_cast<unsigned>(m));
                break;
            }
        }
#endif
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (const std::uint64_t m = needs_escape8(w)) {
                p += std::countr_zero(m) / 8;
                break;
            }
            p += 8;
        }
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.put(run, static_cast<std::size_t>(p - run));
        ++p;
        run = p;
        switch (c) {
            case '"': out.put("\\\"", 2); break;
            case '\\': out.put("\\\\", 2); break;
            case '\b': out.put("\\b", 2); break;
            case '\f': out.put("\\f", 2); break;
            case '\n': out.put("\\n", 2); break;
            case '\r': out.put("\\r", 2); break;
            case '\t': out.put("\\t", 2); break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
                out.put(u, sizeof u);
            }
        }
    }
    out.put(run, static_cast<std::size_t>(end - run));
}

struct StringOut {
    std::string& s;
    void put(const char* p, std::size_t n) { s.append(p, n); }
};

// The longest text nlohmann gives a double: sign, 17 digits, point, "e-308".
constexpr std::size_t max_double_size = 25;

std::size_t decimal_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// At least what the writer writes for node i (strings with escapes counted at their worst).
std::size_t measure(const Document& d, std::uint32_t i, int depth, int indent) {
    switch (d.kind(i)) {
        case Kind::Null:
        case Kind::Boolean: return 5;
        case Kind::Integer: return 20;
        case Kind::Unsigned: return decimal_size(d.unsigned_integer(i));
        case Kind::Float: return max_double_size;
        case Kind::String: return 2 + (d.flag(i) ? 1 : 6) * d.string(i).size();
        case Kind::Array:
        case Kind::Object: break;
    }
    const std::size_t n = d.count(i);
    if (n == 0) return 2;
    const auto level = static_cast<std::size_t>(std::max(indent, 0));
    std::size_t total = 3 + level * static_cast<std::size_t>(depth) + n * (2 + level * static_cast<std::size_t>(depth + 1));
    if (d.kind(i) == Kind::Object) {
        std::uint32_t name = 0;
        for (std::size_t pos = 0; pos < n; ++pos) {
            name = d.member_name(i, pos, name);
            total += measure(d, name, depth, indent) + 2 + measure(d, d.next(name), depth + 1, indent);
        }
    } else {
        const std::uint32_t end = d.next(i);
        for (std::uint32_t c = i + 2; c < end; c = d.next(c)) total += measure(d, c, depth + 1, indent);
    }
    return total;
}

// For a part of read text at least half of it: a bound of its written size from the document's
// counts alone, no walk. Nothing is written longer than it was read, but for doubles (at most
// max_double_size), a space after each colon, a newline per node and per container closed, and
// the indentation of those lines (at most the depth in the document plus the starting depth).
std::optional<std::size_t> written_bound(const Document& d, std::uint32_t i, int depth, int indent) {
    const std::uint64_t nodes = d.words.size();  // at least the nodes
    if (d.text_size == 0 || 2 * std::uint64_t{d.next(i) - i} < d.words.size()) return std::nullopt;
    const auto level = static_cast<std::uint64_t>(std::max(indent, 0));
    const std::uint64_t lines = nodes + d.containers;
    return d.text_size + max_double_size * d.floats + 2 * nodes + lines +
           level * (d.depth_sum + lines * static_cast<std::uint64_t>(depth));
}

class Writer {
public:
    Writer(const Document& d, Sink& out, int indent, std::string& error)
        : d_(d), out_(out), indent_(indent), error_(error) {}

    bool value(std::uint32_t i, int depth) {
        switch (d_.kind(i)) {
            case Kind::Null: out_.put("null", 4); return true;
            case Kind::Boolean:
                if (d_.payload(i)) out_.put("true", 4);
                else out_.put("false", 5);
                return true;
            case Kind::Integer: return number(d_.integer(i));
            case Kind::Unsigned: return number(d_.unsigned_integer(i));
            case Kind::Float: return floating(d_.floating(i));
            case Kind::String: return string(d_.string(i), d_.flag(i));
            case Kind::Array: return array(i, depth);
            case Kind::Object: return object(i, depth);
        }
        return true;
    }

    bool string(std::string_view s, bool plain) {
        if (!plain && !d_.strings_valid && utf8::check(s)) {
            // nlohmann's own message for the string, which names the byte.
            try {
                (void)Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::strict);
                error_ = "invalid UTF-8";
            } catch (const std::exception& e) {
                error_ = library_message(e.what());
            }
            return false;
        }
        if (plain && s.size() <= Sink::max_room) {
            char* p = out_.room(s.size() + 2);
            *p++ = '"';
            std::memcpy(p, s.data(), s.size());
            p += s.size();
            *p++ = '"';
            out_.wrote(p);
            return true;
        }
        out_.put('"');
        if (plain) out_.put(s);
        else escape_into(out_, s);
        out_.put('"');
        return true;
    }

    template <class I>
    bool number(I v) {
        char* p = out_.room(24);
        out_.wrote(std::to_chars(p, p + 24, v).ptr);
        return true;
    }

    bool floating(double v) {
        if (!std::isfinite(v)) {
            out_.put("null", 4);
            return true;
        }
        char* p = out_.room(64);
        out_.wrote(nlohmann::detail::to_chars(p, p + 64, v));
        return true;
    }

private:
    void newline(int depth) {
        if (indent_ < 0) return;
        static const std::string line = "\n" + std::string(1024, ' ');
        const std::size_t n = static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth);
        if (n < 64) {
            // A copy of fixed size, of which the first n + 1 bytes count.
            char* p = out_.room(64);
            std::memcpy(p, line.data(), 64);
            return out_.wrote(p + n + 1);
        }
        if (n < line.size()) return out_.put(line.data(), n + 1);
        out_.put('\n');
        out_.spaces(n);
    }

    bool array(std::uint32_t i, int depth) {
        const std::uint32_t end = d_.next(i);
        if (end == i + 2) {
            out_.put("[]", 2);
            return true;
        }
        out_.put('[');
        if (!(may_share_ && end - i >= share_words && d_.strings_valid && elements_shared(i, end, depth))) {
            if (!elements(i, i + 2, end, depth)) return false;
        }
        newline(depth);
        out_.put(']');
        return true;
    }

    // The elements of array i from `from` to `to`, each after its comma and line.
    bool elements(std::uint32_t i, std::uint32_t from, std::uint32_t to, int depth) {
        for (std::uint32_t c = from; c < to; c = d_.next(c)) {
            if (c != i + 2) out_.put(',');
            newline(depth + 1);
            if (!value(c, depth + 1)) return false;
        }
        return true;
    }

    // A large array's elements written in batches by helper threads, handed on in order from
    // here; only where writing cannot fail (every string known to be UTF-8). False when no
    // helper could be started: nothing is written then.
    bool elements_shared(std::uint32_t i, std::uint32_t end, int depth) {
        const unsigned helpers = helper_threads();
        if (helpers == 0) return false;
        std::vector<std::uint32_t> starts{i + 2};
        for (std::uint32_t c = i + 2; c < end; c = d_.next(c))
            if (c - starts.back() >= batch_words) starts.push_back(c);
        starts.push_back(end);
        const std::size_t batches = starts.size() - 1;
        const std::size_t window = 2 * std::size_t{helpers} + 2;  // batches written ahead, at most

        struct Batch {
            std::string text;
            bool done = false, failed = false;
        };
        std::vector<Batch> written(batches);
        std::mutex m;
        std::condition_variable done_cv, room_cv;
        std::size_t next = 0, handed = 0;
        bool stop = false;

        const auto write_batch = [&](std::size_t k, std::string& text) {
            TextOut to{text};
            std::string error;
            Sink sink(to);
            Writer w(d_, sink, indent_, error);
            w.may_share_ = false;
            (void)w.elements(i, starts[k], starts[k + 1], depth);
        };
        const auto help = [&] {
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock lock(m);
                    room_cv.wait(lock, [&] { return stop || next == batches || next < handed + window; });
                    if (stop || next == batches) return;
                    k = next++;
                }
                std::string text;
                bool failed = false;
                try {
                    write_batch(k, text);
                } catch (const std::exception&) {
                    failed = true;  // written again below, where a failure is the caller's
                }
                {
                    const std::lock_guard lock(m);
                    written[k].text = std::move(text);
                    written[k].done = true;
                    written[k].failed = failed;
                }
                done_cv.notify_all();
            }
        };

        std::vector<std::thread> threads;
        const auto join = [&] {
            {
                const std::lock_guard lock(m);
                stop = true;
            }
            room_cv.notify_all();
            for (auto& t : threads) t.join();
        };
        try {
            for (unsigned t = 0; t < helpers; ++t) threads.emplace_back(help);
        } catch (const std::exception&) {
            if (threads.empty()) return false;
        }
        try {
            for (std::size_t k = 0; k < batches; ++k) {
                std::string text;
                bool failed;
                {
                    std::unique_lock lock(m);
                    done_cv.wait(lock, [&] { return written[k].done; });
                    text = std::move(written[k].text);
                    failed = written[k].failed;
                    ++handed;
                }
                room_cv.notify_all();
                if (failed) write_batch(k, text);
                out_.piece(text);
            }
        } catch (...) {
            join();
            throw;
        }
        join();
        return true;
    }


    bool object(std::uint32_t i, int depth) {
        const std::size_t n = d_.count(i);
        if (n == 0) {
            out_.put("{}", 2);
            return true;
        }
        out_.put('{');
        std::uint32_t name = 0;
        for (std::size_t pos = 0; pos < n; ++pos) {
            name = d_.member_name(i, pos, name);
            if (pos) out_.put(',');
            newline(depth + 1);
            if (!string(d_.string(name), d_.flag(name))) return false;
            if (indent_ < 0) out_.put(':');
            else out_.put(": ", 2);
            if (!value(d_.next(name), depth + 1)) return false;
        }
        newline(depth);
        out_.put('}');
        return true;
    }

    // Arrays of at least share_words words are written in batches of about batch_words.
    static constexpr std::uint32_t share_words = 1 << 20, batch_words = 1 << 17;

    const Document& d_;
    Sink& out_;
    int indent_;
    std::string& error_;
    bool may_share_ = true;
};

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    StringOut o{out};
    o.put("\"", 1);
    escape_into(o, s);
    o.put("\"", 1);
}

bool strings_known_valid(const Value& v) { return Access::doc(v).strings_valid; }

bool write_value(TextOut& to, const Value& v, int indent, int depth, std::string& error) {
    const Document& d = Access::doc(v);
    const std::uint32_t i = Access::index(v);
    std::string& out = to.text;
    std::size_t room = 0;
    if (to.streaming()) {
        // Pieces are handed on near `chunk`: room for one, and the small buffer's flush past it.
        out.reserve(to.chunk + (1 << 15));
    } else if (d.kind(i) == Kind::Array || d.kind(i) == Kind::Object) {
        // Room for all of it at once (and a byte more, for the newline a printer adds): a
        // large text that grows step by step is briefly held twice. Room not written to
        // costs no memory. Only a hint: without the room the text grows as usual.
        try {
            const auto bound = written_bound(d, i, depth, indent);
            room = out.size() + (bound ? *bound : measure(d, i, depth, indent)) + 1;
            out.reserve(room);
        } catch (const std::exception&) {
            room = 0;
        }
    }
    const std::size_t before = out.size();
    bool ok;
    {
        Sink sink(to);
        ok = Writer(d, sink, indent, error).value(i, depth);
    }
    assert(room == 0 || out.size() < room);  // the bounds hold
    // Streamed text can only fail where it was not checked first (write_pretty_to does).
    assert(ok || !to.streaming());
    if (!ok && !to.streaming()) out.resize(before);
    return ok;
}

bool write_string(TextOut& out, std::string_view s, std::string& error) {
    static const Document unchecked = [] {
        Document d;
        d.strings_valid = false;
        return d;
    }();
    Sink sink(out);
    return Writer(unchecked, sink, -1, error).string(s, plain_string(s));
}

std::string describe_kind(const Value& v) {
    std::string text;
    std::string error;
    TextOut to{text};
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case Kind::Integer:
        case Kind::Unsigned: write_value(to, v, -1, 0, error); return "integer `" + text + "`";
        case Kind::Float: write_value(to, v, -1, 0, error); return "floating point `" + text + "`";
        case Kind::String:
            if (!write_value(to, v, -1, 0, error))
                text = Json(std::string(v.as_string())).dump(-1, ' ', false, Json::error_handler_t::replace);
            return "string " + text;
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

}  // namespace detail

JsonResult<std::string> write_json(const Value& v, int indent) {
    std::string out, error;
    detail::TextOut to{out};
    if (!detail::write_value(to, v, indent, 0, error)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    return os << to_nlohmann(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace openrpc
