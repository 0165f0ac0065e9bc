// Reading JSON text into a Value, linear in the text.
//
// Reading runs a fast reader of our own first. It accepts only what nlohmann's reader accepts,
// with the same numbers, and gives up at anything else; then nlohmann's own reader runs the
// same text into the same builder, so every accepted value and every error message is the one
// that reader gives.

#include "decimal.hpp"
#include "document.hpp"
#include "helpers.hpp"
#include "messages.hpp"
#include "strings.hpp"

#include <velk/json/writer.hpp>
#include <velk/json/utf8.hpp>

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
#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>


namespace velk_json {
namespace {

using detail::Builder;
using detail::Document;
using detail::big;
using detail::powers_of_ten;
using detail::Node;
using detail::helper_threads;
using detail::Json;
using detail::library_message;
using Kind = Value::Kind;


// The builder behind nlohmann's reader.
struct Sax {
    Builder& b;
    std::optional<std::string> error;

    bool null() { return b.null(), true; }
    bool boolean(bool v) { return b.boolean(v), true; }
    bool number_integer(std::int64_t v) { return b.integer(v), true; }
    bool number_unsigned(std::uint64_t v) { return b.unsigned_integer(v), true; }
    bool number_float(double v, const std::string& text) {
        // No fraction or exponent: an integer too large for 64 bits, kept as written.
        if (text.find_first_of(".eE") == std::string::npos) return b.number_as_written(text, v), true;
        return b.floating(v), true;
    }
    bool string(std::string& s) { return b.string(s, detail::plain_string(s)), true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return b.begin_object(); }
    bool key(std::string& s) { return b.key(s, detail::plain_string(s)); }
    bool end_object() { return b.end_object(); }
    bool start_array(std::size_t) { return b.begin_array(); }
    bool end_array() { return b.end_array(), true; }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        error = library_message(e.what());
        return false;
    }
};

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The fast reader: true when it read the whole text into the builder, whose text it reads.
// Strings are left where they are in the text, which is not written to while it is read (it is
// the fallback's to read when the fast reader gives up, and parts of it may be read alongside):
// an escaped string is undone aside as it is read (a name is compared there while objects are
// sorted), and copied in place once all is read.
class FastReader {
public:
    explicit FastReader(Builder& b)
        : base_(b.text().data()), p_(base_), end_(base_ + b.text().size()), b_(b) {
        detail::require(*end_ == '\0', "a text read ends in a NUL");
    }
    // For a part of the text, from `begin` up to `end`, the end of the text's string.
    FastReader(Builder& b, char* base, const char* begin, const char* end) : base_(base), p_(begin), end_(end), b_(b) {
        detail::require(*end == '\0', "a text read ends in a NUL");
    }

    // A part of the text read apart: elements of an array from p_ on, up to the array's end or
    // until the next element would start where a later part starts (in [next, last)).
    struct PartResult {
        bool ok = false;
        const char* stop = nullptr;  // at the array's closing bracket, or at `next`
        std::uint64_t elements = 0;
    };
    PartResult run_part(const char* const* next, const char* const* last) {
        PartResult r;
        r.ok = walk<true>(&r, next, last);
        return r;
    }

    struct Part;
    // Parts read alongside, in text order: each is taken in where this reader's reading reaches
    // its start at an array element (and passed over where it does not).
    void share(std::vector<std::unique_ptr<Part>>* parts, const detail::InOrder* runs) {
        parts_ = parts;
        runs_ = runs;
        next_start_ = base_;
    }

    bool run() {
        skip(p_);
        // A byte order mark is nlohmann's to judge.
        if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
        if (!walk<false>(nullptr, nullptr, nullptr)) return false;
        skip(p_);
        return p_ == end_;
    }

    // After a successful run: the strings undone aside put in place, over the text they were
    // read from (never longer than it); with `helpers`, the values of the parts taken in are
    // shared out among them (each string is a place of its own).
    void place_strings(Document& d, unsigned helpers) const {
        for (const Aside& a : names_aside_) {
            std::memcpy(base_ + a.offset, aside_.data() + a.at, a.length);
            detail::set_offset_word(d.words.data(), a.node, a.offset);
        }
        const auto place = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                if (k == 0) place_values(d, values_aside_, 0);
                else place_values(d, taken_[k - 1].values, taken_[k - 1].shift);
            }
        };
        if (taken_.empty() || helpers == 0) return place(0, taken_.size() + 1);
        detail::share_range(taken_.size() + 1, helpers, place);
    }

    // Values undone aside, each after the number of its node (`shift` less than it is now).
    void place_values(Document& d, const detail::Chars& values, std::uint32_t shift) const {
        for (const char* v = values.begin(); v != values.end();) {
            std::uint32_t node;
            std::memcpy(&node, v, sizeof node);
            node += shift;
            // Held aside only when the offset and length fit the node's two words.
            const detail::Node n = d.node(node);
            const std::size_t length = n.payload();
            const std::uint32_t offset = n.offset_word() & ~detail::aside_bit;
            detail::move_bytes(base_ + offset, v + sizeof node, length);
            detail::set_offset_word(d.words.data(), node, offset);
            v += sizeof node + length;
        }
    }

    // At least the bytes of all strings.
    std::uint64_t string_bytes() const { return string_bytes_; }
    const detail::Chars* aside() const { return &aside_; }

private:
    // What string_rest read: past the string (null when refused), and its length, marked when
    // it was undone aside and when it holds what needs an escape to be written. Two words, so
    // that they come back in registers.
    struct Read {
        const char* p;
        std::uint64_t length;
    };
    static constexpr std::uint64_t undone = std::uint64_t{1} << 63, needs_escapes = std::uint64_t{1} << 62;

    // The text ends in the NUL of its string, no space: no test of the end is needed.
    [[gnu::always_inline]] static void skip(const char*& p) {
        if (static_cast<unsigned char>(*p) > ' ') return;
        while (is_space(*p)) ++p;
    }

    // Values, containers entered and left in one loop with the cursor in a local and the open
    // containers' kinds in `in_object_`, so that no value costs a call. The whole text (p_ at
    // its value) or, for `part`, a part's elements of its array: from p_ on, up to the array's
    // end, or until the next element would start where a later part starts (in [next, last)).
    // The text's NUL stops every step that reads on: no test of its end is needed but where a
    // step reads several bytes at once.
    template <bool part>
    bool walk(PartResult* r, const char* const* next, const char* const* last) {
        const char* p = p_;
        std::size_t depth = 0;  // of the open containers, beyond a part's own array
        if constexpr (part) goto element;

    value:
        switch (*p) {
            case '{':
                if (p[1] == '}') {
                    p += 2;
                    if (!b_.empty(Kind::Object)) return false;
                    goto after;
                }
                if (!b_.begin_object()) return false;
                ++p;
                skip(p);
                if (*p == '}') {
                    ++p;
                    if (!b_.end_object()) return false;
                    goto after;
                }
                if (++depth == in_object_.size()) return false;
                in_object_[depth] = true;
                goto member;
            case '[':
                if (p[1] == ']') {
                    p += 2;
                    if (!b_.empty(Kind::Array)) return false;
                    goto after;
                }
                if (!b_.begin_array()) return false;
                ++p;
                skip(p);
                if (*p == ']') {
                    ++p;
                    b_.end_array();
                    goto after;
                }
                if (++depth == in_object_.size()) return false;
                in_object_[depth] = false;
                goto element;
            case '"': {
                // Most strings hold nothing but plain ASCII: taken here, any other read on
                // from its first other byte.
                const char* const q = scan(p + 1);
                if (*q == '"') {
                    const auto length = static_cast<std::size_t>(q - p - 1);
                    string_bytes_ += length;
                    b_.string_at(static_cast<std::size_t>(p + 1 - base_), length, true);
                    p = q + 1;
                    goto after;
                }
                if (!(p = string_value(p, q))) return false;
                goto after;
            }
            case 't':
                if (!literal(p, "true")) return false;
                b_.boolean(true);
                goto after;
            case 'f':
                if (!literal(p, "false")) return false;
                b_.boolean(false);
                goto after;
            case 'n':
                if (!literal(p, "null")) return false;
                b_.null();
                goto after;
            default:
                if (const unsigned first = static_cast<unsigned char>(*p) - unsigned{'0'}; first <= 9 && small_whole(p, first))
                    goto after;
            number:  // from an element that in_place did not take
                if (!(p = number(p))) return false;
                goto after;
        }

    member:  // at an object's next name, space skipped
        if (*p != '"') return false;
        if (const char* const q = scan(p + 1); *q == '"') {
            const auto length = static_cast<std::size_t>(q - p - 1);
            const auto offset = static_cast<std::size_t>(p + 1 - base_);
            string_bytes_ += length;
            if (!b_.key_at(offset, length, true, static_cast<std::size_t>(end_ - base_) - offset)) return false;
            p = q + 1;
        } else if (!(p = name(p, q))) {
            return false;
        }
        skip(p);
        if (*p != ':') return false;
        ++p;
        skip(p);
        goto value;

    element:  // at an array's next element, space skipped
        if (!part && parts_ && p >= next_start_) {
            p_ = p;
            const bool taken = take_part();
            p = p_;
            if (taken) {
                if (*p == ']') goto close_array;
                goto element;  // at the next part
            }
        }
        if (const int read = in_place(p); read < 0) {
            return false;
        } else if (read == 0) {
            if (static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) goto number;
            goto value;
        } else if (*p == ',' && (!part || depth > 0)) {
            // The commonest next step of all: another element of the same array.
            ++p;
            skip(p);
            goto element;
        }

    after:  // past a value
        skip(p);
        if (depth == 0) {
            if constexpr (part) {
                ++r->elements;
                if (*p == ',') {
                    ++p;
                    skip(p);
                    while (next != last && *next < p) ++next;
                    if (next == last || *next != p) goto element;
                } else if (*p != ']') {
                    return false;
                }
                r->stop = p;
            }
            p_ = p;
            return true;
        }
        if (in_object_[depth]) {
            if (*p == ',') {
                ++p;
                skip(p);
                goto member;
            }
            if (*p != '}') return false;
            ++p;
            --depth;
            if (!b_.end_object()) return false;
            goto after;
        }
        if (*p == ',') {
            ++p;
            skip(p);
            goto element;
        }
    close_array:
        if (*p != ']') return false;
        ++p;
        --depth;
        b_.end_array();
        goto after;
    }

    // The steps a value or name takes: p at its start, past it or null (refused).
    // `from`: the first byte of the string's text that is not plain ASCII.
    const char* string_value(const char* p, const char* from) {
        const auto offset = static_cast<std::size_t>(p + 1 - base_);
        const Read r = string_rest<true>(p, from, values_aside_);
        if (!r.p) return nullptr;
        const std::size_t length = r.length & ~(undone | needs_escapes);
        string_bytes_ += length;
        if (!(r.length & undone)) {
            b_.string_at(offset, length, true);
        } else {
            if (length >= big) return nullptr;
            b_.string_aside(offset, length, !(r.length & needs_escapes));
        }
        return r.p;
    }

    bool literal(const char*& p, std::string_view word) const {
        if (static_cast<std::size_t>(end_ - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        return true;
    }

    const char* name(const char* p, const char* from) {
        const auto offset = static_cast<std::size_t>(p + 1 - base_);
        const std::size_t at = aside_.size();
        const Read r = string_rest<false>(p, from, aside_);
        if (!r.p) return nullptr;
        const std::size_t length = r.length & ~(undone | needs_escapes);
        string_bytes_ += length;
        if (!(r.length & undone)) return b_.key_at(offset, length, true, static_cast<std::size_t>(end_ - base_) - offset) ? r.p : nullptr;
        if (length >= big) return nullptr;
        const Aside a{b_.size(), static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length)};
        names_aside_.push_back(a);
        return b_.key_aside(std::string_view(aside_.data() + at, length), a.at, !(r.length & needs_escapes)) ? r.p : nullptr;
    }

    bool take_part();

    // An array's commonest elements, small whole numbers and empty arrays and objects, read
    // where they stand without the value step: 1 when read, -1 when refused, 0 (p unmoved) for
    // anything else. The text's NUL ends any run of digits.
    [[gnu::always_inline]] int in_place(const char*& p) {
        const unsigned first = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (first > 9) {
            if ((*p != '{' || p[1] != '}') && (*p != '[' || p[1] != ']')) return 0;
            const Kind kind = *p == '{' ? Kind::Object : Kind::Array;
            p += 2;
            return b_.empty(kind) ? 1 : -1;
        }
        return small_whole(p, first) ? 1 : 0;
    }

    // p at a digit (`first`): a whole number of up to eight digits read, or false (p unmoved).
    [[gnu::always_inline]] bool small_whole(const char*& p, unsigned first) {
        const char* q = p + 1;
        std::uint32_t v = first;
        // Up to eight digits fit the short form; a zero starts no longer number.
        if (first != 0)
            for (int k = 1; k < 8 && static_cast<unsigned>(static_cast<unsigned char>(*q) - '0') <= 9; ++k, ++q)
                v = v * 10 + static_cast<std::uint32_t>(*q - '0');
        const char c = *q;
        if (c == '.' || c == 'e' || c == 'E' || static_cast<unsigned>(static_cast<unsigned char>(c) - '0') <= 9) return false;
        p = q;
        b_.unsigned_integer(v);
        return true;
    }

    // The value of each hex digit, and a bit above any value for anything else.
    static constexpr auto hex_values = [] {
        std::array<std::uint16_t, 256> t{};
        for (auto& v : t) v = 0x100;
        for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint16_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint16_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint16_t>(c - 'A' + 10);
        return t;
    }();

    static bool hex4(const char*& p, const char* end, unsigned& out) {
        if (end - p < 4) return false;
        const auto at = [&](int k) { return unsigned{hex_values[static_cast<unsigned char>(p[k])]}; };
        const unsigned a = at(0), b = at(1), c = at(2), d = at(3);
        if ((a | b | c | d) & 0x100) return false;
        out = a << 12 | b << 8 | c << 4 | d;
        p += 4;
        return true;
    }

    // The first quote, backslash, control character or non-ASCII byte from p on, or end.
    [[gnu::always_inline]] const char* scan(const char* p) const { return detail::find_stop<detail::Stops::reader>(p, end_); }

    // n bytes of the text from `from` copied to w, which has room for 32 more: the short runs
    // between escapes in one copy of fixed size. Past them at w.
    [[gnu::always_inline]] char* copy_run(char* w, const char* from, std::size_t n) const {
        if (n <= 16 && end_ - from >= 16) std::memcpy(w, from, 16);
        else if (n <= 32 && end_ - from >= 32) std::memcpy(w, from, 32);
        else std::memcpy(w, from, n);
        return w + n;
    }

    // p at a string's opening quote, `from` at the first byte of its text that is not plain
    // ASCII: the string checked, past its closing quote, or null. One with escapes is undone
    // into `out` as it is read, a value's after the number of the node it is to be (see
    // place_strings); `out` is left as it was for one without. The text itself is only read.
    template <bool value>
    Read string_rest(const char* p, const char* from, detail::Chars& out) {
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
                    const std::size_t n = utf8::sequence_length({p, static_cast<std::size_t>(end_ - p)});
                    if (n == 0) return {};
                    p += n;
                } while (static_cast<unsigned char>(*p) >= 0x80);
            } else if (c == '\\') {
                if (!escaped) {
                    escaped = true;
                    if constexpr (value) {
                        const auto node = static_cast<std::uint32_t>(b_.size());
                        std::memcpy(out.extend(sizeof node), &node, sizeof node);
                    }
                    at = out.size();
                }
                // The raw text since the last escape, then what this one stands for (at most
                // four bytes), with room for a copy of fixed size.
                const auto run = static_cast<std::size_t>(p - pending);
                char* w = copy_run(out.extend(run + 4 + 32), pending, run);
                const char e = p[1];
                if (e == 'u') {
                    p += 2;
                    unsigned cp;
                    if (!code_point(p, end_, cp)) return {};
                    if (cp < 0x20 || cp == '"' || cp == '\\') needs_escape = true;
                    w += encode(cp, w);
                } else {
                    // The text's NUL is no escape.
                    const char d = detail::unescapes[static_cast<unsigned char>(e)];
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
            p = scan(p);
        }
        if (!escaped) return {p + 1, static_cast<std::uint64_t>(p - start)};
        const auto run = static_cast<std::size_t>(p - pending);
        out.truncate(static_cast<std::size_t>(copy_run(out.extend(run + 32), pending, run) - out.data()));
        // Raw text holds nothing that needs an escape; only an undone escape can bring it.
        return {p + 1, (out.size() - at) | undone | (needs_escape ? needs_escapes : 0)};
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

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Whether the eight bytes at p are all digits (the text's end not among them), and their
    // value then.
    bool eight_digits(const char* p, std::uint32_t& value) const {
        // Most numbers are shorter: their eighth byte tells at once.
        if (end_ - p < 8 || !digit(p[7])) return false;
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (((w + 0x4646464646464646) | (w - 0x3030303030303030)) & 0x8080808080808080) return false;
        if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
        // The first digit in the lowest byte: pairs, then fours, then all eight.
        w -= 0x3030303030303030;
        w = w * 10 + (w >> 8);
        w = ((w & 0x000000FF000000FF) * (100 + (1000000ull << 32)) + ((w >> 16) & 0x000000FF000000FF) * (1 + (10000ull << 32))) >> 32;
        value = static_cast<std::uint32_t>(w);
        return true;
    }

    // As nlohmann reads numbers (the NUL after the text ends any run of digits): an integer that fits is signed when negative, unsigned
    // otherwise; anything else is a double, correctly rounded.
    const char* number(const char* p) {
        const char* start = p;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end_) return nullptr;
        // Up to 19 digits fit in 64 bits whatever they are.
        std::uint64_t v = 0;
        int digits = 0;
        if (*p == '0') {
            ++p;
        } else if (digit(*p)) {
            for (std::uint32_t eight; digits <= 11 && eight_digits(p, eight); p += 8, digits += 8) v = v * 100000000 + eight;
            for (; digit(*p); ++p, ++digits) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        } else {
            return nullptr;
        }
        bool fraction = false;
        int exponent = 0;  // of the digits in v
        if (p != end_ && *p == '.') {
            ++p;
            if (p == end_ || !digit(*p)) return nullptr;
            // The leading zeros of a fraction of nothing else are no digits of v; then eight
            // digits a step while they stay exact.
            if (v == 0)
                for (; *p == '0'; ++p) --exponent;
            for (std::uint32_t eight; digits <= 11 && eight_digits(p, eight); p += 8, digits += 8, exponent -= 8)
                v = v * 100000000 + eight;
            for (; digit(*p); ++p) {
                v = v * 10 + static_cast<std::uint64_t>(*p - '0');
                --exponent;
                ++digits;
            }
            fraction = true;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            bool minus = false;
            if (p != end_ && (*p == '+' || *p == '-')) minus = *p++ == '-';
            if (p == end_ || !digit(*p)) return nullptr;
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
                    b_.unsigned_integer(v);
                    return p;
                }
                if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    b_.integer(static_cast<std::int64_t>(0 - v));
                    return p;
                }
            } else if (!negative && digits == 20 && p - start == 20 && std::string_view(start, 20) <= "18446744073709551615") {
                std::uint64_t u = 0;
                for (const char* d = start; d != p; ++d) u = u * 10 + static_cast<std::uint64_t>(*d - '0');
                b_.unsigned_integer(u);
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
            else hint = detail::shortest_hint(d, v, exponent);
            b_.floating(negative ? -d : d, hint);
            return p;
        }
        // v is exact up to 19 digits.
        if (fraction && digits <= 19 && v != 0 && exponent <= 0 && exponent >= -detail::exact_max_k) {
            if (double d; detail::exact_double(v, exponent, d)) {
                b_.floating(negative ? -d : d, detail::shortest_hint(d, v, exponent));
                return p;
            }
        }
        return rounded(start, p, fraction, digits <= 19 ? v : 0, exponent) ? p : nullptr;
    }

    // A number of more digits or a wider exponent than the step above takes, from `start` to p.
    // `digits` times 10^exponent: its value, when known exactly, else 0.
    [[gnu::noinline]] bool rounded(const char* start, const char* p, bool fraction, std::uint64_t digits, int exponent) {
        const auto length = static_cast<std::size_t>(p - start);
        // Correctly rounded, as strtod (nlohmann's reader) is, and many times cheaper.
        double d;
        if (const auto [stop, ec] = std::from_chars(start, p, d); ec == std::errc() && stop == p) {
            if (fraction) b_.floating(d, detail::shortest_hint(std::fabs(d), digits, exponent));
            else b_.number_as_written(static_cast<std::size_t>(start - base_), length, d);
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
        if (fraction) b_.floating(d);
        else b_.number_as_written(static_cast<std::size_t>(start - base_), length, d);
        return true;
    }

    char* const base_;
    const char* p_;
    const char* end_;
    Builder& b_;
    std::uint64_t string_bytes_ = 0;
    // By depth, whether the open container there is an object. The builder refuses to open more
    // than max_json_depth; the test on opening keeps a part's reader in bounds too.
    std::array<bool, max_json_depth + 2> in_object_{};
    struct Aside {
        std::uint32_t node, offset;  // the name's node and where it starts in the text
        std::uint32_t at, length;    // in aside_
    };
    detail::Chars aside_;  // escaped names, undone
    detail::Chars values_aside_;  // escaped values, undone: each after its node's number
    struct Taken {
        detail::Chars values;  // a part's values_aside_
        std::uint32_t shift;   // what its node numbers are short of here
    };
    std::vector<Taken> taken_;
    std::vector<Aside> names_aside_;
    std::vector<std::unique_ptr<Part>>* parts_ = nullptr;
    const detail::InOrder* runs_ = nullptr;  // where part k is read
    std::size_t next_part_ = 0;
    const char* next_start_ = nullptr;  // of parts_[next_part_]
};

struct FastReader::Part {
    const char* start;  // of an element, just after a comma, as far as can be told
    std::optional<Builder> builder;
    std::optional<FastReader> reader;
    PartResult result;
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
    runs_->wait(next_part_);
    Part& part = *parts[next_part_++];
    if (next_part_ < parts.size()) next_start_ = parts[next_part_]->start;
    else parts_ = nullptr;
    if (!part.result.ok) return false;
    const std::uint32_t base = b_.size();
    if (!b_.adopt(*part.builder, part.result.elements)) return false;
    FastReader& r = *part.reader;
    // The part's values held aside stay in its buffer, their nodes numbered from `base` on here.
    if (!r.values_aside_.empty()) taken_.push_back({std::move(r.values_aside_), base});
    const auto shift = static_cast<std::uint32_t>(aside_.size());
    aside_.append(r.aside_.begin(), r.aside_.end());
    for (Aside a : r.names_aside_) {
        a.node += base;
        a.at += shift;
        names_aside_.push_back(a);
    }
    r.aside_.release();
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
        const Node n = d.node(i);
        switch (n.kind()) {
            case Kind::Float:
            case Kind::String: {
                if (n.head().binary_double()) return;
                const std::uint64_t at = chars.size();
                chars.append(n.text_in(d.chars.data()));
                detail::set_offset(d.words.data(), i, at);
                return;
            }
            case Kind::Array: {
                for (std::uint32_t c = n.first(), end = n.next(); c < end; c = d.next(c)) self(self, c);
                return;
            }
            case Kind::Object: {
                if (n.head().empty_container()) return;
                for (std::uint32_t c = n.first(), end = n.inside_end(); c < end; c = d.next(d.next(c))) {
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

// The fast reader over the builder's text, parts of it read alongside when it is large. There
// are several parts to each helper, read in order: each is let go once taken in, so that the
// words of a part held twice while it is copied are few.
bool read_text(Builder& b, FastReader& reader) {
    std::string& text = b.text();
    const Sharing& sharing = b.options().sharing;
    // A small text is read alone: no helpers asked about, no parts set up.
    const unsigned helpers = text.size() >= sharing.text_bytes ? helper_threads(sharing) : 0;
    constexpr unsigned parts_per_helper = 4;
    std::vector<std::unique_ptr<FastReader::Part>> parts;
    std::vector<const char*> starts;
    try {
        if (helpers > 0) starts = part_starts(text, helpers * parts_per_helper);
        const char* const end = text.data() + text.size();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            auto p = std::make_unique<FastReader::Part>();
            p->start = starts[k];
            // Room for the words of twice the part's text: the part may run on past the next
            // start, when that proves to be no element of its array.
            const auto expected = static_cast<std::size_t>((k + 1 < starts.size() ? starts[k + 1] : end) - p->start);
            const auto room = std::min(static_cast<std::size_t>(end - p->start), 2 * expected + 4096);
            p->builder.emplace(std::string_view(text), room);
            p->reader.emplace(*p->builder, text.data(), p->start, end);
            p->builder->set_aside(p->reader->aside());
            parts.push_back(std::move(p));
        }
    } catch (const std::exception&) {
        parts.clear();  // read alone then
    }
    const auto read_part = [&parts, &starts](std::size_t k) {
        FastReader::Part& p = *parts[k];
        try {
            p.result = p.reader->run_part(starts.data() + k + 1, starts.data() + starts.size());
        } catch (const std::exception&) {
            p.result.ok = false;
        }
    };
    bool read = false;
    {
        std::optional<detail::InOrder> runs;
        if (!parts.empty()) runs.emplace(parts.size(), helpers, read_part);
        if (runs && runs->started() > 0) reader.share(&parts, &*runs);
        try {
            read = reader.run();
        } catch (const std::exception&) {
            // Whatever stopped it, the reference reader gives the answer.
        }
    }  // every part read to its end, passed over or not: nothing reads the text from here on
    if (read) reader.place_strings(b.document(), helpers);
    return read;
}

}  // namespace

std::optional<Value> read_fast(std::string& text, ParseOptions options, bool shed_text) {
    // Offsets into the text are kept below 2^31 (the top bit marks a string held aside).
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
    if (auto v = detail::read_fast(text, options, options.shed_text)) return std::move(*v);
    auto read = detail::read_reference(text, options);
    if (read) return read;
    // What the fast reader accepts is UTF-8: only what it left needs the check.
    JsonError error{std::move(read.error().message), utf8::check(text)};
    detail::position_of(error);
    return error;
}

JsonResult<Value> parse_json(std::string_view text, ParseOptions options) {
    return parse_json(std::string(text), options);
}

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace detail {

void position_of(JsonError& error) {
    const std::string_view m = error.message;
    const auto at = m.rfind(" at line ");
    const auto col = m.rfind(" column ");
    if (at == std::string_view::npos || col == std::string_view::npos || col < at) return;
    std::uint64_t line = 0, column = 0;
    const char* end = m.data() + m.size();
    const auto l = std::from_chars(m.data() + at + 9, m.data() + col, line);
    const auto c = std::from_chars(m.data() + col + 8, end, column);
    if (l.ec != std::errc() || l.ptr != m.data() + col || c.ec != std::errc() || c.ptr != end) return;
    error.line = line;
    error.column = column;
}

}  // namespace detail

}  // namespace velk_json
