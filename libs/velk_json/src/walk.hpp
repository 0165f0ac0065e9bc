#pragma once
// The grammar walk: the fast reader of JSON text into a builder, and the seam through which the
// parts of a large text read alongside (parts.cpp) are taken in.

#include "builder.hpp"
#include "helpers.hpp"
#include "numbers.hpp"
#include "strings.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velk::json::detail {

class FastReader;

/// What the walk asks of the parts read alongside: at each array element from next() on,
/// whether a part is taken in there.
class PartsSeam {
public:
    /// The reader at() an element at or past next(): true when the part starting there was
    /// taken in (the reader then past it). next() is then the next part's start, or null when
    /// there are no more.
    virtual bool take(FastReader& reader) = 0;
    const char* next() const { return next_; }

protected:
    ~PartsSeam() = default;
    const char* next_ = nullptr;
};

inline constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The fast reader: true when it read the whole text into the builder, whose text it reads.
// Strings are left where they are in the text, which is not written to while it is read (it is
// the fallback's to read when the fast reader gives up, and parts of it may be read alongside):
// an escaped string is undone aside as it is read (a name is compared there while objects are
// sorted), and copied in place once all is read.
class FastReader {
public:
    explicit FastReader(Builder& b)
        : base_(b.text().data()), p_(base_), end_(base_ + b.text().size()), b_(b) {
        require(*end_ == '\0', "a text read ends in a NUL");
    }
    // For a part of the text, from `begin` up to `end`, the end of the text's string.
    FastReader(Builder& b, char* base, const char* begin, const char* end) : base_(base), p_(begin), end_(end), b_(b) {
        require(*end == '\0', "a text read ends in a NUL");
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

    // Parts read alongside, asked at each array element from their next start on (see
    // PartsSeam).
    void share(PartsSeam* parts) { parts_ = parts; }
    // Where reading is, for the parts to ask.
    const char* at() const { return p_; }
    // A part read alongside, whose elements follow here at() (`result`, of `part` into
    // `part_builder`): taken in, reading on past it. False when they would nest too deep here.
    bool take_in(FastReader& part, Builder& part_builder, const PartResult& result);

    // Out of line: inlined among read_text's handlers, the walk takes 1-3% more instructions.
    [[gnu::noinline]] bool run() {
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
            set_offset_word(d.words.data(), a.node, a.offset);
        }
        const auto place = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                if (k == 0) place_values(d, values_aside_, 0);
                else place_values(d, taken_[k - 1].values, taken_[k - 1].shift);
            }
        };
        if (taken_.empty() || helpers == 0) return place(0, taken_.size() + 1);
        share_range(taken_.size() + 1, helpers, place);
    }

    // Values undone aside, each after the number of its node (`shift` less than it is now).
    void place_values(Document& d, const Chars& values, std::uint32_t shift) const {
        for (const char* v = values.begin(); v != values.end();) {
            std::uint32_t node;
            std::memcpy(&node, v, sizeof node);
            node += shift;
            // Held aside only when the offset and length fit the node's two words.
            const Node n = d.node(node);
            const std::size_t length = n.payload();
            const std::uint32_t offset = n.offset_word() & ~aside_bit;
            std::memcpy(base_ + offset, v + sizeof node, length);
            set_offset_word(d.words.data(), node, offset);
            v += sizeof node + length;
        }
    }

    // At least the bytes of all strings.
    std::uint64_t string_bytes() const { return string_bytes_; }
    const Chars* aside() const { return &aside_; }

private:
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
        if (!part && parts_ && p >= parts_->next()) {
            p_ = p;
            const bool taken = parts_->take(*this);
            if (!parts_->next()) parts_ = nullptr;
            p = p_;
            if (taken) {
                if (*p == ']') goto close_array;
                goto element;  // at the next part
            }
        }
        if (const int read = in_place(p); read < 0) {
            return false;
        } else if (read == 0) {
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


    // The first quote, backslash, control character or non-ASCII byte from p on, or end.
    [[gnu::always_inline]] const char* scan(const char* p) const { return find_stop<Stops::reader>(p, end_); }

    // See read_string_rest.
    template <bool value>
    Read string_rest(const char* p, const char* from, Chars& out) { return read_string_rest<value>(p, from, end_, out, b_); }

    const char* number(const char* p) { return read_number(p, end_, base_, b_); }

    // An array's commonest elements, numbers and empty arrays and objects, read where they
    // stand without the value step: 1 when read, -1 when refused, 0 (p unmoved) for anything
    // else. The text's NUL ends any run of digits. Kept for arrays of numbers: without it the
    // array of zeros takes 22% more instructions (40.5 a byte against 49.5).
    [[gnu::always_inline]] int in_place(const char*& p) {
        const unsigned first = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (first > 9) {
            if ((*p != '{' || p[1] != '}') && (*p != '[' || p[1] != ']')) return 0;
            const Kind kind = *p == '{' ? Kind::Object : Kind::Array;
            p += 2;
            return b_.empty(kind) ? 1 : -1;
        }
        if (small_whole(p, first)) return 1;
        return (p = number(p)) ? 1 : -1;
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
    Chars aside_;  // escaped names, undone
    Chars values_aside_;  // escaped values, undone: each after its node's number
    struct Taken {
        Chars values;  // a part's values_aside_
        std::uint32_t shift;   // what its node numbers are short of here
    };
    std::vector<Taken> taken_;
    std::vector<Aside> names_aside_;
    PartsSeam* parts_ = nullptr;
};

inline bool FastReader::take_in(FastReader& r, Builder& part_builder, const PartResult& result) {
    const std::uint32_t base = b_.size();
    if (!b_.adopt(part_builder, result.elements)) return false;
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
    p_ = result.stop;
    return true;
}


/// The fast reader over the builder's text, parts of it read alongside when it is large and
/// the options ask for helpers (parts.cpp). True when the whole text was read.
bool read_text(Builder& b, FastReader& reader);

}  // namespace velk::json::detail
