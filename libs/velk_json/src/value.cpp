/*
 * Builds small values through a Builder and reads any value back out of a Document. A Value is a
 * shared document plus the index of one node in it, so taking a child, a member or a range yields
 * another index into the same document instead of a new tree. Nodes lie one after another: first()
 * gives the start of a container's children, and next() skips a node with everything inside it.
 * Lookup, iteration and equality are built on those steps, and reading a value as the wrong kind
 * gives zero, empty or null rather than an error.
 */
#include "builder.hpp"

#include <velk/json/utf8.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>


namespace velk::json {
namespace detail {

// Does not return: the message goes to stderr before abort ends the process.
void contract_broken(const char* what) {
    std::fprintf(stderr, "velk_json: broken contract: %s\n", what);
    std::abort();
}

std::size_t Document::count(std::uint32_t i) const {
    const Node n = node(i);
    if (!n.head().container()) return 0;
    // The payload is the count itself unless it equals `big`; then a listed container has the
    // count stored elsewhere, and one that is not listed is walked.
    if (n.payload() != big) return n.payload();
    if (n.head().listed()) return n.listed_count();
    std::size_t counted = 0;
    const bool object = n.kind() == Kind::Object;
    // An object's children alternate name and value, so one member is two steps.
    for (std::uint32_t c = n.first(), end = n.next(); c < end; c = object ? next(next(c)) : next(c)) ++counted;
    return counted;
}


// True when s can stand between quotes as it is: valid UTF-8 with no quote, backslash or control
// character. An empty string passes.
bool plain_string(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return false;
            ++i;
            continue;
        }
        const std::size_t n = utf8::sequence_length(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace detail

namespace {

using detail::Builder;
using detail::Document;
using Kind = Value::Kind;

// One Null node shared by every default Value, made on first use.
const Document& null_document() {
    static const auto doc = [] {
        auto d = std::make_shared<Document>();
        d->words.push_back(static_cast<std::uint32_t>(Kind::Null));
        return d;
    }();
    return *doc;
}

// The events must describe one complete value before finish() is called.
template <class F>
Value build(F&& events) {
    Builder b(0, {}, false);
    events(b);
    return b.finish();
}

// A double converted as a cast would be where it is in range (truncated toward zero), clamped
// to the range outside it, 0 for NaN: the cast alone is undefined there.
template <class I>
I saturated(double d) {
    if (std::isnan(d)) return 0;
    // Both bounds are exact doubles: 2^63 and 2^64 are one past the largest integers.
    constexpr double past_max = std::is_signed_v<I> ? 0x1p63 : 0x1p64;
    // The test is >= because the largest int64, 2^63 - 1, has no exact double: 2^63 itself must
    // already clamp.
    if (d >= past_max) return std::numeric_limits<I>::max();
    // For uint64 this takes in every negative: -0.5 gives 0.
    if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    return static_cast<I>(d);
}

}  // namespace

// The pointer owns nothing, so a null Value allocates nothing and counts no references; the static
// document outlives it.
Value::Value() : doc_(std::shared_ptr<const Document>(), &null_document()) {}
Value::Value(bool b) : Value(build([&](Builder& x) { x.boolean(b); })) {}
Value::Value(std::in_place_t, std::int64_t i) : Value(build([&](Builder& x) { x.integer(i); })) {}
Value::Value(std::in_place_t, std::uint64_t u) : Value(build([&](Builder& x) { x.unsigned_integer(u); })) {}
Value::Value(double d) : Value(build([&](Builder& x) { x.floating(d); })) {}
Value::Value(std::string_view s) : Value(build([&](Builder& x) { x.string(s, detail::plain_string(s)); })) {}

Value Value::array(std::vector<Value> elements) {
    return build([&](Builder& x) {
        x.begin_array();
        // Elements may come from different documents, so each is copied from its own document and
        // index.
        for (const auto& e : elements) x.copy(*e.doc_, e.index_);
        x.end_array();
    });
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
    return build([&](Builder& x) {
        x.begin_object();
        for (const auto& [name, v] : members) {
            x.key(name, detail::plain_string(name));
            x.copy(*v.doc_, v.index_);
        }
        x.end_object();
    });
}

Value::Kind Value::kind() const { return doc_->kind(index_); }

bool Value::as_bool() const { return kind() == Kind::Boolean && doc_->payload(index_) != 0; }

std::int64_t Value::as_int64() const {
    switch (kind()) {
        case Kind::Integer: return doc_->integer(index_);
        // Values above 2^63 - 1 wrap: 2^64 - 1 reads as -1.
        case Kind::Unsigned: return static_cast<std::int64_t>(doc_->unsigned_integer(index_));
        case Kind::Float: return saturated<std::int64_t>(doc_->floating(index_));
        default: return 0;
    }
}

std::uint64_t Value::as_uint64() const {
    switch (kind()) {
        // Negative values wrap too: -1 reads as 2^64 - 1. Equality has to allow for this.
        case Kind::Integer: return static_cast<std::uint64_t>(doc_->integer(index_));
        case Kind::Unsigned: return doc_->unsigned_integer(index_);
        case Kind::Float: return saturated<std::uint64_t>(doc_->floating(index_));
        default: return 0;
    }
}

double Value::as_double() const {
    switch (kind()) {
        case Kind::Integer: return static_cast<double>(doc_->integer(index_));
        case Kind::Unsigned: return static_cast<double>(doc_->unsigned_integer(index_));
        case Kind::Float: return doc_->floating(index_);
        default: return 0;
    }
}

std::string_view Value::as_string() const { return kind() == Kind::String ? doc_->string(index_) : std::string_view(); }

std::size_t Value::size() const { return doc_->count(index_); }

Value Value::at(std::size_t i) const {
    // Also covers every kind that is no container, since its size is 0.
    if (i >= size()) return Value();
    if (kind() == Kind::Object) {
        // Members are numbered in name order: through the sorted index where there is one,
        // otherwise by walking the nodes, which then already lie in that order.
        const auto* names = doc_->sorted_names(index_);
        std::uint32_t name = doc_->first(index_);
        if (names) name = names[i];
        else for (std::size_t k = 0; k < i; ++k) name = doc_->next(doc_->next(name));
        return Value(doc_, doc_->next(name));
    }
    std::uint32_t c = doc_->first(index_);
    for (std::size_t k = 0; k < i; ++k) c = doc_->next(c);
    return Value(doc_, c);
}

std::optional<Value> Value::find(std::string_view name) const {
    if (kind() != Kind::Object) return std::nullopt;
    const Document& d = *doc_;
    const std::size_t n = d.count(index_);
    if (const auto* names = d.sorted_names(index_)) {
        // The index holds name nodes, so the search compares the strings they point to; the value
        // is the node after the name.
        const auto* it = std::lower_bound(names, names + n, name,
                                          [&](std::uint32_t a, std::string_view b) { return d.string(a) < b; });
        if (it != names + n && d.string(*it) == name) return Value(doc_, d.next(*it));
        return std::nullopt;
    }
    const std::uint32_t end = d.next(index_);
    for (std::uint32_t c = d.first(index_); c < end; c = d.next(d.next(c))) {
        const auto s = d.string(c);
        if (s == name) return Value(doc_, d.next(c));
        // Without an index the names ascend, so a greater one means the name is absent.
        if (s > name) break;
    }
    return std::nullopt;
}

Value::Members Value::members() const {
    Members m;
    m.object_ = *this;
    // A size of 0 makes the range empty for anything but an object.
    m.size_ = kind() == Kind::Object ? size() : 0;
    return m;
}

Value::Members::iterator Value::Members::begin() const {
    // The iterator points back at this Members, which must outlive it.
    return {this, 0, size_ ? object_.doc_->member_name(object_.index_, 0, 0) : 0};
}

std::pair<std::string_view, Value> Value::Members::iterator::operator*() const {
    const auto& doc = owner->object_.doc_;
    return {doc->string(node), Value(doc, doc->next(node))};
}

Value::Members::iterator& Value::Members::iterator::operator++() {
    // At the end only pos moves; no name is asked for past the last member.
    if (++pos < owner->size_) node = owner->object_.doc_->member_name(owner->object_.index_, pos, node);
    return *this;
}

Value::Elements Value::elements() const {
    Elements e;
    e.array_ = *this;
    if (kind() == Kind::Array) {
        // The node after the whole array ends the range, nested elements included.
        e.end_ = doc_->next(index_);
        e.first_ = doc_->first(index_);
    }
    return e;
}

Value Value::Elements::iterator::operator*() const { return Value(owner->array_.doc_, node); }

Value::Elements::iterator& Value::Elements::iterator::operator++() {
    node = owner->array_.doc_->next(node);
    return *this;
}

bool operator==(const Value& a, const Value& b) {
    const Kind ka = a.kind(), kb = b.kind();
    if (a.is_number() && b.is_number()) {
        // One float is enough to compare both as doubles, so 1 equals 1.0, and 2^53 + 1 equals the
        // float 2^53 after rounding. NaN equals nothing.
        if (ka == Kind::Float || kb == Kind::Float) return a.as_double() == b.as_double();
        // The wrap to unsigned is one to one, so it serves two signed integers as well.
        if (ka == kb) return a.as_uint64() == b.as_uint64();
        const Value& s = ka == Kind::Integer ? a : b;
        const Value& u = ka == Kind::Integer ? b : a;
        // Without the sign test, -1 would equal 2^64 - 1.
        return s.as_int64() >= 0 && s.as_uint64() == u.as_uint64();
    }
    if (ka != kb) return false;
    switch (ka) {
        case Kind::Null: return true;
        case Kind::Boolean: return a.as_bool() == b.as_bool();
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Array: {
            // Equal sizes let the loop below test only one end.
            if (a.size() != b.size()) return false;
            auto ea = a.elements(), eb = b.elements();
            for (auto i = ea.begin(), j = eb.begin(); i != ea.end(); ++i, ++j)
                if (!(*i == *j)) return false;
            return true;
        }
        case Kind::Object: {
            if (a.size() != b.size()) return false;
            auto ma = a.members(), mb = b.members();
            // Walking both in step relies on members() giving names in the same order on each
            // side, however the objects were written.
            for (auto i = ma.begin(), j = mb.begin(); i != ma.end(); ++i, ++j) {
                const auto [na, va] = *i;
                const auto [nb, vb] = *j;
                if (na != nb || !(va == vb)) return false;
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace velk::json
