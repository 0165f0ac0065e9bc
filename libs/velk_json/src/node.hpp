#pragma once
// One node of a document's words, decoded: the one place that knows the layout (described, with
// a diagram of each kind, in doc/layout.md). Everything that reads words asks a Head or a Node;
// the builder, which writes them, makes heads with make_head.

#include <velk/json/value.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace velk::json::detail {

using Kind = Value::Kind;

// Word 0 of a node: kind in bits 0-2, a flag in bit 3, a 28-bit payload above.
inline constexpr std::uint32_t flag_bit = 8;
inline constexpr std::uint32_t payload_shift = 4;
// A payload too large for its 28 bits: the value is in words after the head.
inline constexpr std::uint32_t big = (1u << 28) - 1;
// A string's offset with this bit set is into a buffer held aside while the text is read.
inline constexpr std::uint32_t aside_bit = 1u << 31;
// Integers the payload holds (two's complement, for Integer).
inline constexpr std::int64_t small_min = -(std::int64_t{1} << 27), small_max = (std::int64_t{1} << 27) - 1;

constexpr std::uint32_t make_head(Kind kind, bool flag, std::uint32_t payload) {
    return static_cast<std::uint32_t>(kind) | (flag ? flag_bit : 0) | payload << payload_shift;
}

/// What word 0 alone tells. Held by value, so that the loops over many nodes keep it in a
/// register.
struct Head {
    std::uint32_t word;

    [[gnu::always_inline]] Kind kind() const { return static_cast<Kind>(word & 7); }
    [[gnu::always_inline]] bool flag() const { return (word & flag_bit) != 0; }
    [[gnu::always_inline]] std::uint32_t payload() const { return word >> payload_shift; }

    [[gnu::always_inline]] bool container() const { return kind() == Kind::Array || kind() == Kind::Object; }
    /// "[]" or "{}": the head alone.
    [[gnu::always_inline]] bool empty_container() const { return container() && payload() == 0; }
    /// An array of one element, which follows the head with no more words.
    [[gnu::always_inline]] bool single() const { return kind() == Kind::Array && flag(); }
    /// An object whose order of members is listed in the document's order (see sorted_names).
    [[gnu::always_inline]] bool listed() const { return kind() == Kind::Object && flag(); }
    /// Integer or Unsigned held in the payload.
    [[gnu::always_inline]] bool small_integer() const { return (kind() == Kind::Integer || kind() == Kind::Unsigned) && !flag(); }
    [[gnu::always_inline]] bool small_unsigned() const { return kind() == Kind::Unsigned && !flag(); }
    /// A double's bits in words 1-2.
    [[gnu::always_inline]] bool binary_double() const { return kind() == Kind::Float && flag(); }
    /// A number kept as written (an integer too large for 64 bits): text, then the nearest double.
    [[gnu::always_inline]] bool as_written() const { return kind() == Kind::Float && !flag(); }
    /// A string written as it is: UTF-8 with nothing to escape.
    [[gnu::always_inline]] bool plain() const { return kind() == Kind::String && flag(); }
    /// A string whose offset and length are in four words after the head, not in it.
    [[gnu::always_inline]] bool wide_string() const { return kind() == Kind::String && payload() == big; }

    /// The words of a String node.
    [[gnu::always_inline]] std::uint32_t string_words() const { return payload() == big ? 5 : 2; }
    /// The words of a scalar node; of a container, those of its head (1 or 2).
    [[gnu::always_inline]] std::uint32_t words() const {
        switch (kind()) {
            case Kind::Null:
            case Kind::Boolean: return 1;
            case Kind::Integer:
            case Kind::Unsigned: return flag() ? 3 : 1;
            case Kind::Float: return flag() ? 3 : 4;
            case Kind::String: return string_words();
            default: return payload() == 0 || (flag() && kind() == Kind::Array) ? 1 : 2;
        }
    }
};

/// A node of a document's words, at index i.
class Node {
public:
    Node(const std::uint32_t* words, std::uint32_t i) : w_(words), i_(i), h_{words[i]} {}
    /// The same, with its head already loaded.
    Node(const std::uint32_t* words, std::uint32_t i, Head h) : w_(words), i_(i), h_(h) {}

    [[gnu::always_inline]] std::uint32_t index() const { return i_; }
    [[gnu::always_inline]] Head head() const { return h_; }
    [[gnu::always_inline]] Kind kind() const { return h_.kind(); }
    [[gnu::always_inline]] bool flag() const { return h_.flag(); }
    [[gnu::always_inline]] std::uint32_t payload() const { return h_.payload(); }

    /// The node after this one and everything inside it.
    [[gnu::always_inline]] std::uint32_t next() const {
        std::uint32_t i = i_;
        Head h = h_;
        for (; h.single(); h = Head{w_[i]}) ++i;  // one element, and no more words
        if (!h.container() || h.payload() == 0) return i + h.words();
        return i + 2 + w_[i + 1];
    }
    /// Arrays and objects: the first node inside (a name for objects), or next() when empty.
    [[gnu::always_inline]] std::uint32_t first() const { return i_ + h_.words(); }
    /// Arrays and objects of more than one element: the end of what is inside, before an
    /// object's trailer.
    [[gnu::always_inline]] std::uint32_t inside_end() const { return i_ + 2 + w_[i_ + 1] - (h_.listed() ? 2 : 0); }
    /// A listed object's trailer, its last two words: the members kept, and where their name
    /// nodes are listed in order.
    [[gnu::always_inline]] std::uint32_t listed_count() const { return w_[i_ + 2 + w_[i_ + 1] - 2]; }
    [[gnu::always_inline]] std::uint32_t listed_at() const { return w_[i_ + 2 + w_[i_ + 1] - 1]; }

    /// A string of offset and length in its two words (not wide_string()): its offset word.
    [[gnu::always_inline]] std::uint32_t offset_word() const { return w_[i_ + 1]; }
    /// Strings and numbers kept as written: where their bytes are, and how many.
    [[gnu::always_inline]] std::uint64_t offset() const { return h_.wide_string() ? wide(1) : w_[i_ + 1]; }
    [[gnu::always_inline]] std::uint64_t length() const { return h_.wide_string() ? wide(3) : h_.payload(); }
    [[gnu::always_inline]] std::string_view text_in(const char* chars) const { return {chars + offset(), length()}; }

    [[gnu::always_inline]] std::int64_t integer() const {
        if (h_.flag()) return static_cast<std::int64_t>(wide(1));
        return static_cast<std::int32_t>(h_.word) >> payload_shift;
    }
    [[gnu::always_inline]] std::uint64_t unsigned_integer() const { return h_.flag() ? wide(1) : h_.payload(); }
    [[gnu::always_inline]] double floating() const {
        const std::uint64_t bits = wide(h_.flag() ? 1 : 2);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    std::uint64_t wide(std::uint32_t k) const {
        return static_cast<std::uint64_t>(w_[i_ + k]) | static_cast<std::uint64_t>(w_[i_ + k + 1]) << 32;
    }

    const std::uint32_t* w_;
    std::uint32_t i_;
    Head h_;
};

/// The same for a string that is not wide_string().
inline void set_offset_word(std::uint32_t* words, std::uint32_t i, std::uint32_t offset) { words[i + 1] = offset; }
/// A string's or a number's bytes moved: where they are now (below 2^32 for a number).
inline void set_offset(std::uint32_t* words, std::uint32_t i, std::uint64_t offset) {
    words[i + 1] = static_cast<std::uint32_t>(offset);
    if (Head{words[i]}.wide_string()) words[i + 2] = static_cast<std::uint32_t>(offset >> 32);
}

}  // namespace velk::json::detail
