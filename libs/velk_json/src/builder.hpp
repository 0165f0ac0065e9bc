#pragma once
// The builder: a document made from the events of a reader (or of values being put together),
// in document order, with the objects' members sorted and repeats dropped as they end.

#include "document.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velk::json::detail {

/// Builds a document from the events of a reader (or of values being put together), in
/// document order. A reader's events are refused past max_json_depth and, on request, at a
/// repeated top-level name.
class Builder {
public:
    /// `read`: the events come from a reader, whose strings are UTF-8 already.
    Builder(std::size_t text_size, ParseOptions options, bool read);
    /// For the fast reader: the strings are slices of `text`, which the document keeps.
    Builder(std::string&& text, ParseOptions options);
    /// For a part of a text read apart (see adopt): its strings are slices of `text`, kept by
    /// the builder that adopts the part.
    Builder(std::string_view text, std::size_t part_size);
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();

    bool begin_object();
    bool begin_array();
    /// "{}" or "[]": what begin and end make of them, in one step.
    bool empty(Kind kind);
    /// False, for the fast reader to give up, at a repeated top-level name it was asked to
    /// refuse: the reference reader then reports the first.
    bool end_object();
    void end_array();
    bool key(std::string_view name, bool plain);
    void string(std::string_view s, bool plain);
    // Strings of the kept text, at an offset into it.
    // `room`: the bytes readable from the name's start on.
    bool key_at(std::size_t offset, std::size_t length, bool plain, std::size_t room);
    // A name held aside at `at` in the reader's buffer (see set_aside) until it is put in place.
    bool key_aside(std::string_view name, std::uint32_t at, bool plain);
    void set_aside(const Chars* aside) { aside_ = aside; }
    std::uint32_t string_at(std::size_t offset, std::size_t length, bool plain) {
        counted();
        return add_slice(offset, length, plain);
    }
    // The same, for a string undone aside until the read ends: listed by position, its offset
    // marked with aside_bit until it is put in place.
    std::uint32_t string_aside(std::size_t offset, std::size_t length, bool plain) {
        unmovable();
        return string_at(aside_bit | offset, length, plain);
    }
    void null() {
        counted();
        push(static_cast<std::uint32_t>(Kind::Null));
    }
    void boolean(bool b) {
        counted();
        push(make_head(Kind::Boolean, false, b ? 1 : 0));
    }
    [[gnu::always_inline]] void integer(std::int64_t i) {
        counted();
        if (i >= small_min && i <= small_max)
            return push(make_head(Kind::Integer, false, static_cast<std::uint32_t>(i)));
        push_wide(make_head(Kind::Integer, true, 0), static_cast<std::uint64_t>(i));
    }
    [[gnu::always_inline]] void unsigned_integer(std::uint64_t u) {
        counted();
        if (u <= static_cast<std::uint64_t>(small_max))
            return push(make_head(Kind::Unsigned, false, static_cast<std::uint32_t>(u)));
        push_wide(make_head(Kind::Unsigned, true, 0), u);
    }
    /// `hint`: the payload that marks the digits it was read from as its shortest form (see
    /// the Float node and shortest_hint), or 0.
    void floating(double d, std::uint32_t hint = 0);
    /// An integer too large for 64 bits, kept as written (`text` at `offset` in the kept text),
    /// with the double nearest to it; the double alone when it is too long to keep.
    void number_as_written(std::size_t offset, std::size_t length, double d);
    /// The same, the text copied in.
    void number_as_written(std::string_view text, double d);
    /// The events of a stored value.
    void copy(const Document& from, std::uint32_t index);
    /// The values built by a part builder, as elements of the innermost open array, which has
    /// `elements` more then; false (nothing taken) when they would nest too deep here.
    bool adopt(Builder& part, std::uint64_t elements);
    std::uint32_t size() const { return static_cast<std::uint32_t>(doc_->words.size()); }

    /// The kept text, for the fast reader to read and to undo escapes in.
    std::string& text() { return doc_->chars; }
    Document& document() { return *doc_; }
    const ParseOptions& options() const { return options_; }
    /// The refusal that stopped the build.
    const std::optional<std::string>& refused() const { return refused_; }
    Value finish();

private:
    struct Open {
        std::uint32_t node;
        std::uint32_t first_name;  // into names_, for objects
        std::uint64_t count;       // elements, for arrays
        // Nothing inside points elsewhere or is pointed into by position (see
        // Document::movable): the words may move.
        bool movable = true;
    };
    void unmovable() {
        if (!open_.empty()) open_.back().movable = false;
    }
    // Twelve bytes, not sixteen: an object of millions of short names holds one per member.
    struct Name {
        // The first eight bytes as one big-endian number (names mostly differ there), stored
        // as it is loaded, in 8 of the 12 bytes a name takes.
        std::uint32_t head_bytes[2];
        std::uint32_t node;
        std::uint64_t head() const {
            std::uint64_t h;
            std::memcpy(&h, head_bytes, sizeof h);
            return h;
        }
    };
    void counted() {
        if (!open_.empty()) ++open_.back().count;
    }
    // A node's first word. Read text reserves every word it can need, so the step is a store;
    // growing, and the size check of values put together in code, are out of line, so that the
    // functions this is inlined into save no registers for them.
    [[gnu::always_inline]] void push(std::uint32_t head) {
        auto& words = doc_->words;
        if (small_text_ && words.room(1)) [[likely]]
            *words.extend_in_room(1) = head;
        else
            push_slow(head);
    }
    [[gnu::noinline]] void push_slow(std::uint32_t head);
    [[gnu::noinline]] void push_wide(std::uint32_t head, std::uint64_t v);
    [[noreturn]] static void too_large();
    void reserve_names(std::size_t text_size);
    std::uint32_t add_slice(std::size_t offset, std::size_t length, bool plain);
    [[gnu::noinline]] std::uint32_t add_slice_slow(std::size_t offset, std::size_t length, bool plain);
    std::uint32_t add_string(std::string_view s, bool plain);
    bool check_name(std::string_view name) {
        return !options_.reject_duplicate_top_level_members || open_.size() != 1 || check_top_level_name(name);
    }
    // The fast reader's names are checked for repeats only once their object is sorted: none is
    // dropped before then.
    bool top_level_repeats_refused() const {
        return options_.reject_duplicate_top_level_members && open_.size() == 1;
    }
    bool check_top_level_name(std::string_view name);
    void add_name(std::uint64_t head, std::uint32_t node);
    // `room`: the bytes readable from the name's start on.
    static std::uint64_t head_of(std::string_view name, std::size_t room);
    std::string_view name_text(std::uint32_t node) const;
    // Before a member named `name` of the innermost open object: a recent member of the same
    // name is dropped at once when it and what follows it are a few scalars, so that an object
    // of repeated names holds no more than its distinct ones. It costs the judged shapes 2-3%
    // of their instructions (names sharing their first eight bytes are looked at), and keeps
    // memory in its bound: without it one name repeated over 64 MiB peaks at 17.8 times the
    // body, not 1.03, and takes 217 instructions a byte, not 79.
    void drop_repeat(std::string_view name, std::uint64_t head);
    // Whether one of the last two names held has that head: the cheap test before drop_repeat,
    // which sees whether they are the innermost object's own.
    bool may_repeat(std::uint64_t head) const {
        const std::size_t n = names_.size();
        return (n > 0 && names_[n - 1].head() == head) || (n > 1 && names_[n - 2].head() == head);
    }
    bool enter(Kind kind);
    // Out of line: the message's making would cost every container a saving of registers.
    [[gnu::noinline, gnu::cold]] bool refuse_depth();
    bool begin(Kind kind);

    std::shared_ptr<Document> doc_;
    const char* text_ = nullptr;  // where the strings are sliced from
    const Chars* aside_ = nullptr;  // names held aside, for their offsets with aside_bit
    ParseOptions options_;
    bool read_;
    bool part_ = false;
    // Read text below 2^31 bytes: a node takes no more words than bytes of text, so the words
    // cannot outgrow what a word can index.
    bool small_text_ = false;
    std::size_t deepest_ = 0;            // the most containers open at a container's start
    std::vector<std::uint32_t> trailers_;  // of a part: where its sorted objects' trailers are
    Flat<Open> open_;
    Flat<Name> names_;  // of the open objects' members
    // This thread's last lists of a small read, taken by the next one: a call's envelope and
    // its result are read by the thousand, and their allocations cost more than their reading.
    static thread_local Flat<Open> spare_open_;
    static thread_local Flat<Name> spare_names_;
    std::unordered_set<std::string> top_level_names_;
    std::optional<std::string> refused_;
};


// The builder's steps taken for every node, here so that the reader inlines them.

inline std::uint32_t Builder::add_slice(std::size_t offset, std::size_t length, bool plain) {
    auto& words = doc_->words;
    const auto index = static_cast<std::uint32_t>(words.size());
    // The common slice, in the reserved room (see push): two stores; the others out of line.
    // Read text below 2^31 bytes (small_text_) puts every offset in a word.
    if (!small_text_ || !plain || length >= big || !words.room(2)) [[unlikely]]
        return add_slice_slow(offset, length, plain);
    std::uint32_t* const w = words.extend_in_room(2);
    w[0] = make_head(Kind::String, true, static_cast<std::uint32_t>(length));
    w[1] = static_cast<std::uint32_t>(offset);
    return index;
}

// What opening a container does before its words: the depth refused past the limit, and the
// counts and marks the document keeps.
[[gnu::always_inline]] inline bool Builder::enter(Kind kind) {
    if (read_ && open_.size() >= static_cast<std::size_t>(max_json_depth)) [[unlikely]]
        return refuse_depth();
    counted();
    // What is sorted inside an object is listed by position.
    if (kind == Kind::Object) unmovable();
    ++doc_->containers;
    deepest_ = std::max(deepest_, open_.size());
    return true;
}

[[gnu::always_inline]] inline bool Builder::begin(Kind kind) {
    if (!enter(kind)) return false;
    open_.push_back({static_cast<std::uint32_t>(doc_->words.size()), static_cast<std::uint32_t>(names_.size()), 0});
    push(static_cast<std::uint32_t>(kind));
    doc_->words.push_back(0);
    return true;
}

// An empty array or object, as begin and its end would leave it: one word.
inline bool Builder::empty(Kind kind) {
    if (!enter(kind)) return false;
    push(static_cast<std::uint32_t>(kind));
    return true;
}

[[gnu::always_inline]] inline bool Builder::begin_object() { return begin(Kind::Object); }
[[gnu::always_inline]] inline bool Builder::begin_array() { return begin(Kind::Array); }

inline void Builder::end_array() {
    const Open o = open_.back();
    open_.pop_back();
    auto& w = doc_->words;
    if (w.size() == o.node + 2) return w.pop_back();
    if (!o.movable) unmovable();
    // One element: the head alone before it, when what moves for that is a few words that
    // nothing points into (so that the moves stay linear, and no position kept elsewhere moves).
    constexpr std::size_t most_moved = 64;
    if (o.count == 1 && o.movable && w.size() - o.node - 2 <= most_moved) {
        std::copy(w.begin() + o.node + 2, w.end(), w.begin() + o.node + 1);
        w.pop_back();
        w[o.node] = make_head(Kind::Array, true, 1);
        doc_->depth_sum += 2 * std::uint64_t{w.size() - o.node - 1};
        return;
    }
    w[o.node + 1] = static_cast<std::uint32_t>(w.size() - o.node - 2);
    w[o.node] = make_head(Kind::Array, false, static_cast<std::uint32_t>(std::min<std::uint64_t>(o.count, big)));
    doc_->depth_sum += 2 * std::uint64_t{w[o.node + 1]};
}

inline std::uint64_t Builder::head_of(std::string_view name, std::size_t room) {
    std::uint64_t head = 0;
    const std::size_t n = name.size();
    if (n != 0 && room >= 8) {
        // Room to load eight bytes at once: the bytes past the name are masked off.
        std::uint64_t w;
        std::memcpy(&w, name.data(), 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        head = n >= 8 ? w : w & ~(~std::uint64_t{0} >> (8 * n));
    } else {
        for (std::size_t k = 0; k < 8; ++k) head = head << 8 | (k < n ? static_cast<unsigned char>(name[k]) : 0u);
    }
    return head;
}

inline void Builder::add_name(std::uint64_t head, std::uint32_t node) {
    Name n;
    std::memcpy(n.head_bytes, &head, sizeof head);
    n.node = node;
    names_.push_back(n);
}

[[gnu::always_inline]] inline bool Builder::key_at(std::size_t offset, std::size_t length, bool plain, std::size_t room) {
    const std::string_view name(text_ + offset, length);
    const std::uint64_t head = head_of(name, room);
    if (may_repeat(head) && !top_level_repeats_refused()) drop_repeat(name, head);
    add_name(head, add_slice(offset, length, plain));
    return true;
}

inline void Builder::floating(double f, std::uint32_t hint) {
    counted();
    ++doc_->floats;
    const std::uint32_t head = make_head(Kind::Float, true, hint);
    const auto bits = std::bit_cast<std::uint64_t>(f);
    auto& words = doc_->words;
    if (!small_text_ || !words.room(3)) [[unlikely]]
        return push_wide(head, bits);
    std::uint32_t* const w = words.extend_in_room(3);  // in the reserved room (see push)
    w[0] = head;
    w[1] = static_cast<std::uint32_t>(bits);
    w[2] = static_cast<std::uint32_t>(bits >> 32);
}



}  // namespace velk::json::detail
