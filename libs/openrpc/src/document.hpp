#pragma once
// The storage behind Value: one flat array of 8-byte nodes in document order (a container's
// subtree follows it), the bytes of every string in one buffer, 64-bit numbers aside.
//
// Node head: kind in bits 0-2, a flag in bit 3, a 28-bit payload above.
//   Boolean   body = 0 or 1
//   Integer   flag clear: body = the value (32-bit); set: body = index into numbers
//   Unsigned  the same
//   Float     body = index into numbers (the bits of the double)
//   String    flag = plain (written as is, nothing to escape); payload = length, body = offset
//             into chars; a length or offset too large for that: payload = big, and body
//             indexes numbers holding offset and length
//   Array     payload = element count (big: count them); body = nodes in the subtree
//   Object    payload = member count (big: count them); body = nodes in the subtree. Flag
//             clear: members are (name, value) in name order, without repeats. Flag set: the
//             last node of the subtree is {count, offset into order}, where order lists the
//             name nodes of the members to keep, sorted.

#include <velk/openrpc/value.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace openrpc::detail {

using Kind = Value::Kind;

struct Node {
    std::uint32_t head;
    std::uint32_t body;
};

inline constexpr std::uint32_t big = (1u << 28) - 1;
inline constexpr std::uint32_t flag_bit = 8;

struct Document {
    std::vector<Node> nodes;
    std::string chars;
    std::vector<std::uint64_t> numbers;
    std::vector<std::uint32_t> order;
    bool strings_valid = true;  // every string is UTF-8 (always so for read text)

    // For read text: what bounds the written size of any part of it without a walk (see
    // written_bound). Zero for documents put together in code.
    std::uint64_t text_size = 0;
    std::uint64_t depth_sum = 0;  // over nodes and, again, over containers (their closing line)
    std::uint64_t containers = 0;
    std::uint64_t floats = 0;

    Kind kind(std::uint32_t i) const { return static_cast<Kind>(nodes[i].head & 7); }
    bool flag(std::uint32_t i) const { return (nodes[i].head & flag_bit) != 0; }
    std::uint32_t payload(std::uint32_t i) const { return nodes[i].head >> 4; }

    // The node after i's subtree.
    std::uint32_t next(std::uint32_t i) const {
        const Kind k = kind(i);
        return k == Kind::Array || k == Kind::Object ? i + 1 + nodes[i].body : i + 1;
    }
    std::string_view string(std::uint32_t i) const {
        if (payload(i) != big) return {chars.data() + nodes[i].body, payload(i)};
        return {chars.data() + numbers[nodes[i].body], numbers[nodes[i].body + 1]};
    }
    std::int64_t integer(std::uint32_t i) const {
        return flag(i) ? static_cast<std::int64_t>(numbers[nodes[i].body])
                       : static_cast<std::int64_t>(static_cast<std::int32_t>(nodes[i].body));
    }
    std::uint64_t unsigned_integer(std::uint32_t i) const { return flag(i) ? numbers[nodes[i].body] : nodes[i].body; }
    double floating(std::uint32_t i) const {
        double d;
        std::memcpy(&d, &numbers[nodes[i].body], sizeof d);
        return d;
    }

    std::size_t count(std::uint32_t i) const;
    // Objects: where the kept names are listed in order, or nothing when the members are
    // already in order.
    const std::uint32_t* sorted_names(std::uint32_t i) const {
        if (!flag(i)) return nullptr;
        return order.data() + nodes[i + nodes[i].body].body;
    }
    // Objects: the name node of the member at position pos, given the one before it (`prev`,
    // unused at pos 0).
    std::uint32_t member_name(std::uint32_t object, std::size_t pos, std::uint32_t prev) const {
        if (const auto* names = sorted_names(object)) return names[pos];
        return pos == 0 ? object + 1 : next(prev + 1);
    }
};

/// The inside of a Value, for the reader and the writer.
struct Access {
    static const Document& doc(const Value& v) { return *v.doc_; }
    static std::uint32_t index(const Value& v) { return v.index_; }
    static Value make(std::shared_ptr<const Document> doc, std::uint32_t index) { return Value(std::move(doc), index); }
};

/// Builds a document from the events of a reader (or of values being put together), in
/// document order. A reader's events are refused past max_json_depth and, on request, at a
/// repeated top-level name.
class Builder {
public:
    /// `read`: the events come from a reader, whose strings are UTF-8 already.
    Builder(std::size_t text_size, ParseOptions options, bool read);

    bool begin_object();
    bool begin_array();
    void end_object();
    void end_array();
    bool key(std::string_view name, bool plain);
    void string(std::string_view s, bool plain);
    void null() {
        counted();
        push(Kind::Null, false, 0, 0);
    }
    void boolean(bool b) {
        counted();
        push(Kind::Boolean, false, 0, b ? 1 : 0);
    }
    void integer(std::int64_t i) {
        counted();
        if (i >= INT32_MIN && i <= INT32_MAX)
            return push(Kind::Integer, false, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
        push(Kind::Integer, true, 0, static_cast<std::uint32_t>(doc_->numbers.size()));
        doc_->numbers.push_back(static_cast<std::uint64_t>(i));
    }
    void unsigned_integer(std::uint64_t u) {
        counted();
        if (u <= UINT32_MAX) return push(Kind::Unsigned, false, 0, static_cast<std::uint32_t>(u));
        push(Kind::Unsigned, true, 0, static_cast<std::uint32_t>(doc_->numbers.size()));
        doc_->numbers.push_back(u);
    }
    void floating(double d);
    /// The events of a stored value.
    void copy(const Document& from, std::uint32_t index);

    /// The refusal that stopped the build.
    const std::optional<std::string>& refused() const { return refused_; }
    Value finish();

private:
    struct Open {
        std::uint32_t node;
        std::uint32_t first_name;  // into names_, for objects
        std::uint64_t count;       // elements, for arrays
    };
    void counted() {
        if (!open_.empty()) ++open_.back().count;
    }
    void push(Kind kind, bool flag, std::uint32_t payload, std::uint32_t body) {
        if (doc_->nodes.size() == UINT32_MAX) too_large();
        doc_->depth_sum += open_.size();
        doc_->nodes.push_back({static_cast<std::uint32_t>(kind) | (flag ? flag_bit : 0) | (payload << 4), body});
    }
    [[noreturn]] static void too_large();
    std::uint32_t add_string(Kind kind, std::string_view s, bool plain);

    std::shared_ptr<Document> doc_;
    ParseOptions options_;
    bool read_;
    std::vector<Open> open_;
    std::vector<std::uint32_t> names_;  // name nodes of the open objects' members
    std::vector<std::uint32_t> sorting_;
    std::unordered_set<std::string> top_level_names_;
    std::optional<std::string> refused_;
};

/// The fast reader alone: nothing when it gives up, which it does at any fault and at
/// whatever it leaves to nlohmann's reader. What it accepts is UTF-8.
std::optional<Value> read_fast(std::string_view text, ParseOptions options);
/// nlohmann's reader into the same builder: the reference for values and messages.
JsonResult<Value> read_reference(std::string_view text, ParseOptions options);

/// Strings that can be written as they are: valid UTF-8, nothing that needs an escape.
bool plain_string(std::string_view s);

/// The JSON text of a string, quoted, as the writer writes it (valid UTF-8 assumed).
void append_escaped(std::string& out, std::string_view s);

}  // namespace openrpc::detail
