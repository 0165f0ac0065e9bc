#pragma once
// The storage behind Value: one flat array of 4-byte words in document order, a node taking one
// to five of them (a container's subtree follows it), the bytes of every string in one buffer.
// For read text that buffer is the text itself: a string is a slice of it. One with escapes is
// undone aside as it is read, and copied over its raw text once the whole text has been read.
//
// The layout of the words is described in doc/layout.md, and decoded only by node.hpp.

#include "messages.hpp"
#include "flat.hpp"
#include "node.hpp"

#include <velk/json/value.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::json::detail {

// The reference reader, inside only: its messages are the reader's.
using Json = nlohmann::json;

// The over-read contract of every step that loads or stores a fixed number of bytes:
// - A text being read ends in a NUL (its std::string's terminator; the reader checks it where
//   it starts). A step that reads on byte by byte stops there, as no token takes a NUL; one
//   that loads several bytes at once loads only bytes before the text's end.
// - A string of the document is loaded past its end only up to the end of the document's
//   chars.
// - A buffer that such stores write into has `slack` bytes of room past what a step keeps:
//   the step stores up to that many more, and moves on past its own.
inline constexpr std::size_t slack = 64;

// A contract of the engine broken: said on standard error and ended in every build, as reading
// on would read or write outside a buffer.
[[noreturn, gnu::cold]] void contract_broken(const char* what);
inline void require(bool holds, const char* what) {
    if (!holds) [[unlikely]]
        contract_broken(what);
}


struct Document {
    Words words;
    std::string chars;
    Words order;
    bool strings_valid = true;  // every string is UTF-8 (always so for read text)

    // For read text: what bounds the written size of any part of it without a walk (see
    // written_bound). Zero for documents put together in code.
    std::uint64_t text_size = 0;
    // At least the sum of the depths of all nodes and, again, of containers (their closing
    // line): twice the words inside each container, summed.
    std::uint64_t depth_sum = 0;
    std::uint64_t containers = 0;
    std::uint64_t floats = 0;

    [[gnu::always_inline]] Node node(std::uint32_t i) const { return Node(words.data(), i); }
    [[gnu::always_inline]] Kind kind(std::uint32_t i) const { return Head{words[i]}.kind(); }
    [[gnu::always_inline]] bool flag(std::uint32_t i) const { return Head{words[i]}.flag(); }
    [[gnu::always_inline]] std::uint32_t payload(std::uint32_t i) const { return Head{words[i]}.payload(); }

    // The node after i's.
    [[gnu::always_inline]] std::uint32_t next(std::uint32_t i) const { return node(i).next(); }
    // An array of one element, right after its head.
    bool single(std::uint32_t i) const { return Head{words[i]}.single(); }
    // Arrays and objects: the first node inside (a name for objects), or next(i) when empty.
    [[gnu::always_inline]] std::uint32_t first(std::uint32_t i) const { return node(i).first(); }
    [[gnu::always_inline]] std::string_view string(std::uint32_t i) const { return string_in(chars.data(), i); }
    // The same, for strings held elsewhere (a part read apart).
    [[gnu::always_inline]] std::string_view string_in(const char* base, std::uint32_t i) const { return node(i).text_in(base); }
    std::int64_t integer(std::uint32_t i) const { return node(i).integer(); }
    std::uint64_t unsigned_integer(std::uint32_t i) const { return node(i).unsigned_integer(); }
    double floating(std::uint32_t i) const { return node(i).floating(); }

    // A Float kept as written: its text; nothing for any other node.
    std::optional<std::string_view> number_text(std::uint32_t i) const {
        if (!Head{words[i]}.as_written()) return std::nullopt;
        return node(i).text_in(chars.data());
    }

    std::size_t count(std::uint32_t i) const;
    // Objects: where the kept names are listed in order, or nothing when the members are
    // already in order.
    const std::uint32_t* sorted_names(std::uint32_t i) const {
        if (!Head{words[i]}.listed()) return nullptr;
        return order.data() + node(i).listed_at();
    }
    // Objects: the name node of the member at position pos, given the one before it (`prev`,
    // unused at pos 0).
    std::uint32_t member_name(std::uint32_t object, std::size_t pos, std::uint32_t prev) const {
        if (const auto* names = sorted_names(object)) return names[pos];
        return pos == 0 ? node(object).first() : next(next(prev));
    }
};

/// The inside of a Value, for the reader and the writer.
struct Access {
    static const Document& doc(const Value& v) { return *v.doc_; }
    static std::uint32_t index(const Value& v) { return v.index_; }
    static Value make(std::shared_ptr<const Document> doc, std::uint32_t index) { return Value(std::move(doc), index); }
};

/// The fast reader alone: nothing when it gives up, which it does at any fault and at
/// whatever it leaves to nlohmann's reader. What it accepts is UTF-8. On success the value
/// keeps `text` (taken from it); otherwise `text` is as it was. `shed_text`: a value that is
/// kept while more is done keeps only its strings when they are a small part of the text.
std::optional<Value> read_fast(std::string& text, ParseOptions options, bool shed_text = false);
/// nlohmann's reader into the same builder: the reference for values and messages.
JsonResult<Value> read_reference(std::string_view text, ParseOptions options);

/// Strings that can be written as they are: valid UTF-8, nothing that needs an escape.
bool plain_string(std::string_view s);

/// The JSON text of a string, quoted, as the writer writes it (valid UTF-8 assumed).
void append_escaped(std::string& out, std::string_view s);

/// The line and column at the end of a syntax error's message, into its fields.
void position_of(JsonError& error);


}  // namespace velk::json::detail
