#include "builder.hpp"

#include <velk/json/utf8.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::json::detail {

Builder::Builder(std::size_t text_size, ParseOptions options, bool read)
    : doc_(std::make_shared<Document>()), options_(options), read_(read) {
    // Upper bounds for read text (a node of n words takes at least n bytes of text, and strings
    // never grow when their escapes are undone), so that the arrays do not move while they
    // fill: a move would briefly need twice the room. Room not written to costs no memory.
    if (read_) {
        small_text_ = text_size < (std::size_t{1} << 31);
        doc_->words.reserve(text_size + 2);
        doc_->chars.reserve(text_size);
        doc_->text_size = text_size;
        reserve_names(text_size);
    }
}

thread_local Flat<Builder::Open> Builder::spare_open_;
thread_local Flat<Builder::Name> Builder::spare_names_;

Builder::~Builder() {
    // Kept only when small: a large read's lists are given back.
    if (open_.capacity() != 0 && open_.capacity() <= 64 && spare_open_.capacity() == 0) {
        open_.clear();
        open_.swap(spare_open_);
    }
    if (names_.capacity() != 0 && names_.capacity() <= 1024 && spare_names_.capacity() == 0) {
        names_.clear();
        names_.swap(spare_names_);
    }
}

void Builder::reserve_names(std::size_t text_size) {
    // A member takes at least five bytes of text ("":0,): room for as many names as the text
    // can hold, so that the lists of a large object do not move, briefly held twice, as they
    // grow. Only what is written to costs memory; a small text (a call's envelope, a document)
    // is not worth the two allocations.
    if (text_size < (std::size_t{1} << 16)) return;
    names_.reserve(text_size / 5 + 1);
    doc_->order.reserve(text_size / 5 + 1);
}

Builder::Builder(std::string&& text, ParseOptions options)
    : doc_(std::make_shared<Document>()), options_(options), read_(true), small_text_(text.size() < (std::size_t{1} << 31)) {
    doc_->words.reserve(text.size() + 2);
    doc_->text_size = text.size();
    reserve_names(text.size());
    // One allocation each rather than a few as they grow, or none: most texts are small.
    if (spare_open_.capacity() != 0) open_.swap(spare_open_);
    else open_.reserve(8);
    if (names_.capacity() == 0) {
        if (spare_names_.capacity() != 0) names_.swap(spare_names_);
        else names_.reserve(16);
    }
    doc_->chars = std::move(text);  // last: what throws comes before the text is taken
    text_ = doc_->chars.data();
}

Builder::Builder(std::string_view text, std::size_t part_size)
    : doc_(std::make_shared<Document>()), text_(text.data()), read_(true), part_(true),
      small_text_(text.size() < (std::size_t{1} << 31)) {
    doc_->words.reserve(part_size + 2);
    reserve_names(part_size);
}

bool Builder::adopt(Builder& part, std::uint64_t elements) {
    if (open_.size() + part.deepest_ >= static_cast<std::size_t>(max_json_depth)) return false;
    auto& w = doc_->words;
    const auto& from = part.doc_->words;
    if (w.size() + from.size() >= UINT32_MAX - 8) too_large();
    const auto base = static_cast<std::uint32_t>(w.size());
    const auto order_base = static_cast<std::uint32_t>(doc_->order.size());
    w.append(from.begin(), from.end());
    for (const std::uint32_t at : part.trailers_) w[base + at + 1] += order_base;
    for (const std::uint32_t name : part.doc_->order) doc_->order.push_back(base + name);
    doc_->containers += part.doc_->containers;
    doc_->floats += part.doc_->floats;
    doc_->depth_sum += part.doc_->depth_sum;  // the open containers count the words when they end
    open_.back().count += elements;
    unmovable();  // whatever the part holds
    part.doc_->words.release();
    return true;
}

bool Builder::refuse_depth() {
    refused_ = "nesting deeper than " + std::to_string(max_json_depth) + " levels";
    return false;
}

void Builder::too_large() { throw std::length_error("JSON value too large"); }

void Builder::push_slow(std::uint32_t head) {
    auto& words = doc_->words;
    if (!small_text_ && words.size() >= UINT32_MAX - 8) too_large();
    words.push_back(head);
}

std::uint32_t Builder::add_slice_slow(std::size_t offset, std::size_t length, bool plain) {
    const auto index = static_cast<std::uint32_t>(doc_->words.size());
    if (length < big && offset <= std::numeric_limits<std::uint32_t>::max()) {
        push(make_head(Kind::String, plain, static_cast<std::uint32_t>(length)));
        doc_->words.push_back(static_cast<std::uint32_t>(offset));
    } else {
        push_wide(make_head(Kind::String, plain, big), offset);
        doc_->words.push_back(static_cast<std::uint32_t>(length));
        doc_->words.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) >> 32));
    }
    return index;
}

void Builder::push_wide(std::uint32_t head, std::uint64_t v) {
    push(head);
    doc_->words.push_back(static_cast<std::uint32_t>(v));
    doc_->words.push_back(static_cast<std::uint32_t>(v >> 32));
}


std::uint32_t Builder::add_string(std::string_view s, bool plain) {
    const std::size_t offset = doc_->chars.size();
    if (!plain && !read_ && !utf8::valid(s)) doc_->strings_valid = false;
    doc_->chars.append(s);
    return add_slice(offset, s.size(), plain);
}


bool Builder::end_object() {
    const Open o = open_.back();
    open_.pop_back();
    const auto str = [&](std::uint32_t node) { return name_text(node); };
    Name* first = names_.data() + o.first_name;
    const std::size_t n = names_.size() - o.first_name;
    // Byte order of names, the heads compared first.
    const auto less = [&](const Name& a, const Name& b) {
        if (a.head() != b.head()) return a.head() < b.head();
        return str(a.node) < str(b.node);
    };
    bool in_order = true;
    for (std::size_t i = 1; i < n; ++i) {
        if (!less(first[i - 1], first[i])) {
            in_order = false;
            break;
        }
    }

    std::size_t kept = n;
    if (!in_order) {
        // By name, and of a repeated name in document order, so that the last one ends its
        // run: that one stays. Sorted where its names are, with no copy.
        Name* const sorted = first;
        bool ties = true;  // whether two heads may be the same (no repeat without that)
        if (n <= 16) {
            // Insertion by heads alone, which mostly differ; the names of equal heads after.
            // Kept beside the general sort below: sorting small objects that way too costs
            // 3.8% more instructions on hits, 3.3% on the object and 2.7% on small records.
            std::uint64_t heads[16];
            ties = false;
            heads[0] = sorted[0].head();
            for (std::size_t i = 1; i < n; ++i) {
                const Name v = sorted[i];
                const std::uint64_t h = v.head();
                std::size_t j = i;
                for (; j > 0 && h < heads[j - 1]; --j) {
                    heads[j] = heads[j - 1];
                    sorted[j] = sorted[j - 1];
                }
                ties |= j > 0 && h == heads[j - 1];
                heads[j] = h;
                sorted[j] = v;
            }
            if (ties) {
                for (std::size_t i = 1; i < n; ++i) {
                    const Name v = sorted[i];
                    std::size_t j = i;
                    for (; j > 0 && less(v, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
                    sorted[j] = v;
                }
            }
        } else {
            // By heads first, then each run of equal heads by the rest of the names, each name's
            // text looked up once.
            std::sort(first, first + n, [](const Name& a, const Name& b) {
                return a.head() != b.head() ? a.head() < b.head() : a.node < b.node;
            });
            // Equal heads: the first eight bytes agree, zeros counted past a short name's end,
            // so that a name shorter than eight is a start of the other. What is past the head
            // and then the length order them.
            struct Tail {
                std::string_view rest;
                std::size_t size;
                Name name;
            };
            std::vector<Tail> run;
            for (std::size_t i = 0; i < n;) {
                std::size_t j = i + 1;
                while (j < n && first[j].head() == first[i].head()) ++j;
                if (j - i > 1) {
                    run.clear();
                    for (std::size_t k = i; k < j; ++k) {
                        const std::string_view t = str(first[k].node);
                        run.push_back({t.substr(std::min<std::size_t>(t.size(), 8)), t.size(), first[k]});
                    }
                    std::stable_sort(run.begin(), run.end(), [](const Tail& a, const Tail& b) {
                        if (const int c = a.rest.compare(b.rest); c != 0) return c < 0;
                        return a.size < b.size;
                    });
                    for (std::size_t k = i; k < j; ++k) first[k] = run[k - i].name;
                }
                i = j;
            }
        }
        auto& order = doc_->order;
        if (order.capacity() - order.size() < n) order.reserve(std::max(order.size() + n, 2 * order.capacity()));
        const auto at = static_cast<std::uint32_t>(order.size());
        // Through a pointer of its own, then cut to what was kept.
        std::uint32_t* const kept_nodes = order.extend_in_room(n);
        kept = 0;
        if (!ties) {
            for (; kept < n; ++kept) kept_nodes[kept] = sorted[kept].node;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (i + 1 < n && sorted[i].head() == sorted[i + 1].head() && str(sorted[i].node) == str(sorted[i + 1].node))
                    continue;
                kept_nodes[kept++] = sorted[i].node;
            }
        }
        order.truncate(at + kept);
        // A repeat the fast reader kept for this check (see key_at).
        if (kept != n && options_.reject_duplicate_top_level_members && open_.empty() && read_) {
            names_.truncate(o.first_name);
            return false;
        }
        if (part_) trailers_.push_back(static_cast<std::uint32_t>(doc_->words.size()));
        doc_->words.push_back(static_cast<std::uint32_t>(kept));
        doc_->words.push_back(at);
    }
    names_.truncate(o.first_name);
    auto& w = doc_->words;
    if (n == 0) {
        w.pop_back();
        return true;
    }
    w[o.node + 1] = static_cast<std::uint32_t>(w.size() - o.node - 2);
    w[o.node] = make_head(Kind::Object, !in_order, static_cast<std::uint32_t>(std::min<std::size_t>(kept, big)));
    doc_->depth_sum += 2 * std::uint64_t{w[o.node + 1]};
    return true;
}

bool Builder::check_top_level_name(std::string_view name) {
    if (!top_level_names_.emplace(name).second) {
        std::string quoted;
        append_escaped(quoted, name);
        refused_ = "duplicate member " + utf8::escaped(quoted);
        return false;
    }
    return true;
}

std::string_view Builder::name_text(std::uint32_t node) const {
    const Node n = doc_->node(node);
    const std::uint64_t at = n.offset();
    if (aside_ && (at & aside_bit) && !n.head().wide_string()) return std::string_view(aside_->data() + (at & ~aside_bit), n.length());
    return n.text_in(part_ ? text_ : doc_->chars.data());
}

void Builder::drop_repeat(std::string_view name, std::uint64_t head) {
    // The last two: one name repeated, or two alternating.
    constexpr std::size_t window = 2, most_words = 64;
    if (open_.empty()) return;
    const Open& o = open_.back();
    auto& w = doc_->words;
    const std::size_t first = o.first_name, n = names_.size() - first;
    for (std::size_t back = 1; back <= std::min(n, window); ++back) {
        const Name& earlier = names_[names_.size() - back];
        if (w.size() - earlier.node > most_words) return;
        if (earlier.head() != head || name_text(earlier.node) != name) continue;
        // Only scalars and strings read where they stand (none undone aside): nothing elsewhere
        // points into the words that move.
        for (std::uint32_t i = earlier.node; i < w.size(); i = doc_->next(i)) {
            const Node n = doc_->node(i);
            if (n.head().container()) return;
            if (n.kind() == Kind::String && (!n.head().plain() || n.head().wide_string() || (n.offset() & aside_bit))) return;
        }
        const std::uint32_t from = doc_->next(doc_->next(earlier.node)), gone = from - earlier.node;
        std::copy(w.begin() + from, w.end(), w.begin() + earlier.node);
        w.truncate(w.size() - gone);
        const std::size_t at = names_.size() - back;
        for (std::size_t k = at + 1; k < names_.size(); ++k) names_[k].node -= gone;
        names_.erase(at);
        return;
    }
}


bool Builder::key(std::string_view name, bool plain) {
    if (!check_name(name)) return false;
    const std::uint64_t head = head_of(name, 0);
    if (may_repeat(head)) drop_repeat(name, head);
    add_name(head, add_string(name, plain));
    return true;
}


bool Builder::key_aside(std::string_view name, std::uint32_t at, bool plain) {
    add_name(head_of(name, 0), add_slice(aside_bit | at, name.size(), plain));
    return true;
}

void Builder::string(std::string_view s, bool plain) {
    counted();
    add_string(s, plain);
}


void Builder::number_as_written(std::size_t offset, std::size_t length, double d) {
    if (length >= big || offset > UINT32_MAX) return floating(d);
    counted();
    ++doc_->floats;
    push(make_head(Kind::Float, false, static_cast<std::uint32_t>(length)));
    const auto bits = std::bit_cast<std::uint64_t>(d);
    doc_->words.push_back(static_cast<std::uint32_t>(offset));
    doc_->words.push_back(static_cast<std::uint32_t>(bits));
    doc_->words.push_back(static_cast<std::uint32_t>(bits >> 32));
}

void Builder::number_as_written(std::string_view text, double d) {
    const std::size_t offset = doc_->chars.size();
    if (text.size() >= big || offset > UINT32_MAX) return floating(d);
    doc_->chars.append(text);
    number_as_written(offset, text.size(), d);
}

void Builder::copy(const Document& from, std::uint32_t i) {
    switch (from.kind(i)) {
        case Kind::Null: return null();
        case Kind::Boolean: return boolean(from.payload(i) != 0);
        case Kind::Integer: return integer(from.integer(i));
        case Kind::Unsigned: return unsigned_integer(from.unsigned_integer(i));
        case Kind::Float:
            if (const auto text = from.number_text(i)) return number_as_written(*text, from.floating(i));
            return floating(from.floating(i));
        case Kind::String: return string(from.string(i), from.flag(i));
        case Kind::Array: {
            if (!begin_array()) return;
            if (from.single(i)) {
                copy(from, from.first(i));  // no walk to the end of a chain of them
            } else {
                const std::uint32_t end = from.next(i);
                for (std::uint32_t c = from.first(i); c < end && !refused_; c = from.next(c)) copy(from, c);
            }
            return end_array();
        }
        case Kind::Object: {
            if (!begin_object()) return;
            const std::size_t n = from.count(i);
            std::uint32_t name = 0;
            for (std::size_t pos = 0; pos < n && !refused_; ++pos) {
                name = from.member_name(i, pos, name);
                if (!key(from.string(name), from.flag(name))) return;
                copy(from, from.next(name));
            }
            end_object();
            return;
        }
    }
}

Value Builder::finish() { return Access::make(std::move(doc_), 0); }

}  // namespace velk::json::detail
