// Writing a Value as JSON text, linear in the value: compact or pretty, into a string or handed
// on in pieces, large arrays written in batches by helper threads (helpers.hpp).

#include "numbers.hpp"
#include "builder.hpp"
#include "helpers.hpp"
#include "strings.hpp"

#include <velk/json/writer.hpp>
#include <velk/json/utf8.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::json {
namespace detail {
namespace {

// Text is put together in a small buffer and appended to the output in large pieces: far
// cheaper than a call on the string per token.
class Sink {
public:
    // `expected`: at least what will be written, when known.
    explicit Sink(TextOut& out, std::size_t expected = SIZE_MAX) : out_(out) {
        static_assert(sizeof small_ >= max_room + slack);
        // Streamed text is put together in pieces of the chunk's size, handed on from here; text
        // that fits the small buffer needs no other.
        if (out_.streaming() && out_.chunk > sizeof small_ && expected > sizeof small_) {
            require(out_.chunk >= max_room + slack, "a sink's buffer holds max_room and its slack");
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
    // Room for n bytes (at most max_room + slack) to be written at `at()`.
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) flush();
        return p_;
    }
    void wrote(char* to) { p_ = to; }
    char* at() const { return p_; }
    char* limit() const { return end_; }
    // A piece written elsewhere: handed on as it is when streamed.
    void piece(std::string_view s) {
        if (!out_.streaming() || s.size() < static_cast<std::size_t>(end_ - buf_) / 2) return put(s);
        flush_all();
        out_.flush(out_.context, s);
    }
    void flush() {
        const std::string_view piece(buf_, static_cast<std::size_t>(p_ - buf_));
        p_ = buf_;
        // A full buffer is a chunk, near enough (room() flushes up to max_room + slack early).
        constexpr std::size_t early = max_room + slack;
        if (out_.streaming() && out_.text.size() + piece.size() + early >= out_.chunk) {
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

// Room a string of n bytes may take escaped at `out`, written 16 bytes at a time.
constexpr std::size_t escaped_room(std::size_t n) { return 6 * n + 16; }

// The escaped form of a valid UTF-8 string at `out`, which has escaped_room(s.size()) bytes:
// blocks without anything to escape are stored whole. The string's bytes are readable up to
// `limit` (at least its end): blocks are loaded up to there, so that a short string's last
// bytes take no loop of their own, what lies past its end unused.
inline char* escape_to(char* out, std::string_view s, const char* limit) {
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    while (p < end && limit - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        auto m = stop_mask<Stops::writer>(v);
        const auto left = static_cast<std::size_t>(end - p);
        if (left < 16) m &= (1u << left) - 1;
        if (m != 0) {
            const int k = std::countr_zero(m);
            out = write_escape(out + k, static_cast<unsigned char>(p[k]));
            p += k + 1;
            continue;
        }
        if (left <= 16) return out + left;
        out += 16;
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!stops_at<Stops::writer>(c)) *out++ = static_cast<char>(c);
        else out = write_escape(out, c);
    }
    return out;
}

// A small unsigned number (a short form's payload) at p: one digit, the commonest, without a
// call; past it.
[[gnu::always_inline]] inline char* write_small(char* p, std::uint32_t v) {
    if (v < 10) return *p = static_cast<char>('0' + v), p + 1;
    return std::to_chars(p, p + 24, v).ptr;
}

// The escaped form of a valid UTF-8 string, as nlohmann writes it without ensure_ascii.
template <class Out>
void escape_into(Out& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while ((p = find_stop<Stops::writer>(p, end)) != end) {
        out.put(run, static_cast<std::size_t>(p - run));
        const Escape& e = escapes[static_cast<unsigned char>(*p)];
        out.put(e.text, e.size);
        run = ++p;
    }
    out.put(run, static_cast<std::size_t>(end - run));
}

struct StringOut {
    std::string& s;
    void put(const char* p, std::size_t n) { s.append(p, n); }
};

std::size_t decimal_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// At least what the writer writes for node i (strings with escapes counted at their worst).
std::size_t measure(const Document& d, std::uint32_t i, int depth, int indent) {
    const Node node = d.node(i);
    switch (node.kind()) {
        case Kind::Null:
        case Kind::Boolean: return 5;
        case Kind::Integer: return 20;
        case Kind::Unsigned: return decimal_size(node.unsigned_integer());
        case Kind::Float: return node.head().binary_double() ? max_double_size : node.length();
        case Kind::String: return 2 + (node.head().plain() ? 1 : 6) * node.length();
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
        const std::uint32_t end = node.next();
        for (std::uint32_t c = node.first(); c < end; c = d.next(c)) total += measure(d, c, depth + 1, indent);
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

// A newline and the spaces of the deepest indentation written without a loop.
constexpr auto indentation = [] {
    std::array<char, 1025> line{};
    line[0] = '\n';
    for (std::size_t k = 1; k < line.size(); ++k) line[k] = ' ';
    return line;
}();

// A line break and the first `line` bytes of the indentation at p, which has room for 64:
// one copy of fixed size, of 16 bytes for the common shallow lines; every line of the writer is
// put so. Kept: copying only the line's bytes in the loops over elements and members costs
// 2.6-4.1% more instructions on hits, the object and small records, 8.6% on the array of zeros;
// in the separators and closing lines too, another 1.4-1.9%, and 12% on nested arrays.
[[gnu::always_inline]] inline void put_line(char* p, std::size_t line) {
    if (line <= 16) std::memcpy(p, indentation.data(), 16);
    else std::memcpy(p, indentation.data(), 64);
}

class Writer {
public:
    // `lossy`: a string that is not UTF-8 is written with its faults replaced, not refused.
    Writer(const Document& d, Sink& out, int indent, std::string& error, bool lossy = false,
           const Sharing& sharing = {})
        : d_(d), out_(out), indent_(indent), error_(error), lossy_(lossy), sharing_(sharing) {}

    bool value(std::uint32_t i, int depth) { return (indent_ >= 0 ? node<true>(i, depth) : node<false>(i, depth)) != 0; }

    // Node i written: the node after it, or 0 when it could not be.
    template <bool pretty>
    std::uint32_t node(std::uint32_t i, int depth) {
        const Kind k = d_.kind(i);
        if (k == Kind::Array) return array<pretty>(i, depth);
        if (k == Kind::Object) return object<pretty>(i, depth);
        Cursor c = cursor();
        const std::uint32_t after = scalar(i, store(), c);
        leave(c);
        return after;
    }

    // The loops over containers, the writer's hot steps, hold where writing goes on and the
    // document's storage in locals: the bytes they write could alias any member or the sink's,
    // which would then be loaded again after each.
    struct Cursor {
        char* at;
        char* end;  // of the room there
    };
    struct Store {
        const std::uint32_t* words;
        const char* chars;
    };
    Cursor cursor() const { return {out_.at(), out_.limit()}; }
    Store store() const { return {words_, chars_}; }
    // The sink told where writing stopped: before any step that writes through it.
    void leave(const Cursor& c) { out_.wrote(c.at); }
    // Room for n bytes (at most Sink::max_room + slack) at c.at.
    [[gnu::always_inline]] void room(Cursor& c, std::size_t n) {
        if (n > static_cast<std::size_t>(c.end - c.at)) [[unlikely]]
            c = refill(c.at);
    }
    [[gnu::noinline]] Cursor refill(char* at) {
        out_.wrote(at);
        out_.flush();
        return cursor();
    }

    // An element or a member's value, from the loop over its container: scalars and empty
    // containers written here, the others by value(). The node after it (with `next`; else
    // any nonzero number), or 0 when it could not be written: a loop that goes on to the next
    // needs no walk of its own to it.
    template <bool pretty, bool next = true>
    [[gnu::always_inline]] std::uint32_t item(std::uint32_t i, int depth, const Store& s, Cursor& c) {
        const Head h{s.words[i]};
        const Kind k = h.kind();
        if (!h.container()) return scalar<next>(i, s, c);
        if (!h.empty_container()) {
            leave(c);
            const std::uint32_t after = k == Kind::Array ? array<pretty>(i, depth) : object<pretty>(i, depth);
            c = cursor();
            return after;
        }
        room(c, 2);
        c.at[0] = k == Kind::Array ? '[' : '{';
        c.at[1] = k == Kind::Array ? ']' : '}';
        c.at += 2;
        return i + 1;
    }

    // Anything but an array or an object, written here, in the loop over its container: the
    // node after it (see item), or 0.
    template <bool next = true>
    [[gnu::always_inline]] std::uint32_t scalar(std::uint32_t i, const Store& s, Cursor& c) {
        const Head h{s.words[i]};
        if (h.plain() && h.payload() <= Sink::max_room) {
            // The common string: plain and short.
            const std::size_t n = h.payload();
            room(c, n + 2);
            char* p = c.at;
            *p++ = '"';
            std::memcpy(p, s.chars + Node(s.words, i, h).offset(), n);
            p += n;
            *p++ = '"';
            c.at = p;
            return i + h.words();
        }
        if (h.small_unsigned()) {
            room(c, 24);
            c.at = write_small(c.at, h.payload());
            return i + 1;
        }
        if (h.kind() <= Kind::Boolean) {
            room(c, 5);
            const std::string_view word = h.kind() == Kind::Null ? "null" : h.payload() != 0 ? "true" : "false";
            std::memcpy(c.at, word.data(), word.size());
            c.at += word.size();
            return i + 1;
        }
        if (h.binary_double()) {  // a double read or made
            const double v = Node(s.words, i, h).floating();
            if (std::isfinite(v)) {
                room(c, 64);
                c.at = write_double(c.at, v, h.payload());
                return next ? i + h.words() : 1;
            }
        }
        if (h.small_integer()) {  // a small signed one (unsigned ones are above), mostly negative
            room(c, 24);
            c.at = std::to_chars(c.at, c.at + 24, Node(s.words, i, h).integer()).ptr;
            return i + 1;
        }
        leave(c);
        std::uint32_t after;
        if (h.kind() == Kind::String)  // escaped or long
            after = string(d_.string(i), h.plain()) ? i + h.words() : 0;
        else
            after = other_scalar(i) ? (next ? d_.next(i) : 1) : 0;
        c = cursor();
        return after;
    }

    // The numbers scalar() leaves: wide integers, those kept as written, doubles not finite.
    bool other_scalar(std::uint32_t i) {
        switch (d_.kind(i)) {
            case Kind::Integer: return number(d_.integer(i));
            case Kind::Unsigned: return number(d_.unsigned_integer(i));
            case Kind::Float:
                if (const auto text = d_.number_text(i)) return out_.put(text->data(), text->size()), true;
                return floating(d_.floating(i), d_.payload(i));
            default: return true;  // scalar() wrote every other kind
        }
    }

    bool string(std::string_view s, bool plain) {
        if (!plain && !d_.strings_valid && utf8::check(s)) {
            if (lossy_) {
                const std::string fixed = utf8::lossy(s);
                out_.put('"');
                escape_into(out_, fixed);
                out_.put('"');
                return true;
            }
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
        if (escaped_room(s.size()) + 2 <= Sink::max_room) {
            char* p = out_.room(escaped_room(s.size()) + 2);
            *p++ = '"';
            // Loaded past its end only within the document's strings.
            const std::less_equal<const char*> at_most;  // a total order, for any two pointers
            const bool inside = at_most(chars_, s.data()) && at_most(s.data() + s.size(), chars_end_);
            p = escape_to(p, s, inside ? chars_end_ : s.data() + s.size());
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

    bool floating(double v, std::uint32_t hint = 0) {
        if (!std::isfinite(v)) {
            out_.put("null", 4);
            return true;
        }
        char* p = out_.room(64);
        out_.wrote(write_double(p, v, hint));
        return true;
    }

private:
    void newline(int depth) {
        if (indent_ < 0) return;
        const std::size_t n = static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth);
        if (n < 64) {
            char* p = out_.room(64);
            put_line(p, n + 1);
            return out_.wrote(p + n + 1);
        }
        if (n < indentation.size()) return out_.put(indentation.data(), n + 1);
        out_.put('\n');
        out_.spaces(n);
    }

    // A comma when `comma`, then (pretty) a line break and the indentation of `depth`, with
    // room for `more` bytes (at most Sink::max_room - 2) after them: where those go.
    char* separator(bool comma, int depth, std::size_t more) {
        const std::size_t n = indent_ < 0 ? 0 : static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth);
        if (n >= 64) {
            if (comma) out_.put(',');
            newline(depth);
            return out_.room(more);
        }
        char* p = out_.room(more + 66);
        *p = ',';
        p += comma;
        if (indent_ >= 0) {
            put_line(p, n + 1);
            p += n + 1;
        }
        return p;
    }

    // A closing bracket on its line, at `depth`.
    template <bool pretty>
    void close(int depth, char bracket) {
        const std::size_t n = pretty ? static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth) : 0;
        if (n >= 64) {
            newline(depth);
            return out_.put(bracket);
        }
        char* p = out_.room(66);
        if constexpr (pretty) {
            put_line(p, n + 1);
            p += n + 1;
        }
        *p++ = bracket;
        out_.wrote(p);
    }

    // Arrays and objects: the node after the container, or 0 when it could not be written.
    template <bool pretty>
    std::uint32_t array(std::uint32_t i, int depth) {
        const Node node_i(words_, i);
        if (node_i.head().empty_container()) {
            out_.put("[]", 2);
            return i + 1;
        }
        out_.put('[');
        if (node_i.head().single()) {
            // Its one element follows: no walk to the end of a chain of them.
            newline(depth + 1);
            const std::uint32_t after = node<pretty>(node_i.first(), depth + 1);
            if (after == 0) return 0;
            close<pretty>(depth, ']');
            return after;
        }
        const std::uint32_t end = node_i.next();
        if (!(may_share_ && end - i >= sharing_.array_words && d_.strings_valid && elements_shared(i, end, depth))) {
            if (!elements<pretty>(node_i.first(), end, depth)) return 0;
        }
        close<pretty>(depth, ']');
        return end;
    }

    // The elements of an array from `from` to `to`, each after its comma and line; `first`:
    // whether `from` is the array's first.
    template <bool pretty>
    bool elements(std::uint32_t from, std::uint32_t to, int depth, bool first = true) {
        const std::size_t n = pretty ? static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth + 1) : 0;
        const Store s = store();
        if (n >= 64) {
            for (std::uint32_t i = from; i < to;) {
                out_.wrote(separator(i != from || !first, depth + 1, 0));
                Cursor c = cursor();
                i = item<pretty>(i, depth + 1, s, c);
                leave(c);
                if (i == 0) return false;
            }
            return true;
        }
        // The separator of each from the indentation's fixed copy, and a small number, the
        // commonest element there is, in the same room.
        const std::size_t line = pretty ? n + 1 : 0;
        Cursor c = cursor();
        for (std::uint32_t i = from; i < to;) {
            const Head h{s.words[i]};
            room(c, 66 + 24);
            char* p = c.at;
            *p = ',';
            p += i != from || !first;
            if constexpr (pretty) put_line(p, line);
            p += line;
            if (h.small_unsigned()) {
                c.at = write_small(p, h.payload());
                ++i;
                continue;
            }
            if (h.empty_container()) {
                // An empty one, a word of its own.
                p[0] = h.kind() == Kind::Array ? '[' : '{';
                p[1] = h.kind() == Kind::Array ? ']' : '}';
                c.at = p + 2;
                ++i;
                continue;
            }
            c.at = p;
            if ((i = item<pretty>(i, depth + 1, s, c)) == 0) {
                leave(c);
                return false;
            }
        }
        leave(c);
        return true;
    }

    // A large array's elements written in batches by helper threads, handed on in order from
    // here; only where writing cannot fail (every string known to be UTF-8). False when no
    // helper could be started: nothing is written then.
    bool elements_shared(std::uint32_t i, std::uint32_t end, int depth) {
        const unsigned helpers = helper_threads(sharing_);
        if (helpers == 0) return false;
        std::vector<std::uint32_t> starts{d_.first(i)};
        for (std::uint32_t c = starts.front(); c < end; c = d_.next(c))
            if (c - starts.back() >= sharing_.batch_words) starts.push_back(c);
        starts.push_back(end);
        const std::size_t window = std::size_t{helpers} + 1;  // batches written ahead, at most
        const auto write_batch = [&](std::size_t k, std::string& text) {
            TextOut to{text};
            std::string error;
            Sink sink(to);
            Writer w(d_, sink, indent_, error);
            w.may_share_ = false;
            if (indent_ < 0) (void)w.elements<false>(starts[k], starts[k + 1], depth, k == 0);
            else (void)w.elements<true>(starts[k], starts[k + 1], depth, k == 0);
        };
        return write_in_order(starts.size() - 1, helpers, window, write_batch, [&](std::string& text) { out_.piece(text); });
    }


    template <bool pretty>
    std::uint32_t object(std::uint32_t i, int depth) {
        const Node node_i(words_, i);
        if (node_i.head().empty_container()) {
            out_.put("{}", 2);
            return i + 1;
        }
        const std::size_t n = node_i.payload() != big ? node_i.payload() : d_.count(i);
        out_.put('{');
        const std::uint32_t* const sorted = d_.sorted_names(i);
        if (!(sorted ? members<pretty, true>(0, sorted, n, depth) : members<pretty, false>(node_i.first(), nullptr, n, depth))) return 0;
        close<pretty>(depth, '}');
        return node_i.next();
    }

    // An object's n members, from the name node `name` on (`sorted`: their name nodes in order),
    // each after its comma and line: a short line from the indentation's fixed copy (see
    // elements).
    template <bool pretty, bool listed>
    bool members(std::uint32_t name, const std::uint32_t* sorted, std::size_t n, int depth) {
        const std::size_t line = pretty ? static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth + 1) + 1 : 0;
        const bool short_line = line <= 64;
        const Store s = store();
        Cursor c = cursor();
        for (std::size_t pos = 0; pos < n; ++pos) {
            if constexpr (listed) name = sorted[pos];
            const Head h{s.words[name]};
            if (h.plain() && h.payload() <= 256 && short_line) {
                const std::size_t size = h.payload();
                // The common name: plain and short, written with what comes before and after it.
                room(c, size + 4 + 66);
                char* p = c.at;
                *p = ',';
                p += pos != 0;
                if constexpr (pretty) put_line(p, line);
                p += line;
                *p++ = '"';
                std::memcpy(p, s.chars + Node(s.words, name, h).offset(), size);
                p += size;
                *p++ = '"';
                *p++ = ':';
                if constexpr (pretty) *p++ = ' ';
                c.at = p;
            } else {
                leave(c);
                out_.wrote(separator(pos != 0, depth + 1, 0));
                if (!string(d_.string(name), h.plain())) return false;
                if constexpr (pretty) out_.put(": ", 2);
                else out_.put(':');
                c = cursor();
            }
            const std::uint32_t at = name + h.string_words();
            if constexpr (listed) {
                if (item<pretty, false>(at, depth + 1, s, c) == 0) return leave(c), false;
            } else if ((name = item<pretty>(at, depth + 1, s, c)) == 0) {  // unsorted, the next name follows
                return leave(c), false;
            }
        }
        leave(c);
        return true;
    }


    const Document& d_;
    // The document's storage, held here: every byte written could alias the document's own
    // pointers, which would then be loaded again after each.
    const std::uint32_t* const words_ = d_.words.data();
    const char* const chars_ = d_.chars.data();
    const char* const chars_end_ = chars_ + d_.chars.size();
    Sink& out_;
    int indent_;
    std::string& error_;
    bool lossy_;
    Sharing sharing_;
    bool may_share_ = true;
};

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    StringOut o{out};
    o.put("\"", 1);
    escape_into(o, s);
    o.put("\"", 1);
}

}  // namespace detail

using namespace detail;

bool strings_known_valid(const Value& v) { return Access::doc(v).strings_valid; }

bool write_value(TextOut& to, const Value& v, int indent, int depth, std::string& error, const Sharing& sharing) {
    const Document& d = Access::doc(v);
    const std::uint32_t i = Access::index(v);
    std::string& out = to.text;
    std::size_t room = 0, expected = SIZE_MAX;
    if (to.streaming()) {
        // Pieces are handed on near `chunk`: room for one, and the small buffer's flush past it,
        // but no more than the whole text takes (a small result is most of what is printed).
        std::size_t want = to.chunk + (1 << 15);
        auto bound = written_bound(d, i, depth, indent);
        if (!bound && d.next(i) - i < (1u << 16)) bound = measure(d, i, depth, indent);
        if (bound) want = std::min(want, out.size() + *bound + 1), expected = *bound;
        out.reserve(want);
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
        Sink sink(to, expected);
        ok = Writer(d, sink, indent, error, false, sharing).value(i, depth);
    }
    assert(room == 0 || out.size() < room);  // the bounds hold
    // Streamed text can only fail where it was not checked first (write_pretty_to does).
    assert(ok || !to.streaming());
    if (!ok && !to.streaming()) out.resize(before);
    return ok;
}

bool write_string(TextOut& out, std::string_view s, std::string& error) {
    if (s.size() <= 256 && plain_string(s)) {  // a record's names and short values: copied as they are
        out.text += '"';
        out.text.append(s);
        out.text += '"';
        out.maybe_flush();
        return true;
    }
    static const Document unchecked = [] {
        Document d;
        d.strings_valid = false;
        return d;
    }();
    Sink sink(out, 6 * s.size() + 2);  // at its longest, every byte escaped as \u00XX
    return Writer(unchecked, sink, -1, error).string(s, plain_string(s));
}

std::string diagnostic_text(const Value& v) {
    std::string out, error;
    TextOut to{out};
    {
        Sink sink(to);
        Writer(Access::doc(v), sink, -1, error, true).value(Access::index(v), 0);
    }
    return out;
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
            return "string " + diagnostic_text(v);
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

JsonResult<std::string> write_json(const Value& v, int indent, const Sharing& sharing) {
    std::string out, error;
    TextOut to{out};
    if (!write_value(to, v, indent, 0, error, sharing)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    return os << diagnostic_text(v);
}

}  // namespace velk::json
