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

#include <charconv>
#include <cmath>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

namespace openrpc {
namespace {

using detail::Builder;
using detail::Document;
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

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The fast reader: true when it read the whole text into the builder.
class FastReader {
public:
    FastReader(std::string_view text, Builder& b) : p_(text.data()), end_(text.data() + text.size()), b_(b) {}

    bool run() {
        skip_space();
        // A byte order mark is nlohmann's to judge.
        if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
        if (!value()) return false;
        skip_space();
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    bool value() {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object();
            case '[': return array();
            case '"': {
                std::string_view s;
                bool plain = false;
                if (!string(s, plain)) return false;
                b_.string(s, plain);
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
            std::string_view name;
            bool plain = false;
            if (!string(name, plain) || !b_.key(name, plain)) return false;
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
            if (!value()) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            b_.end_array();
            return true;
        }
    }

    // Length of the valid UTF-8 sequence at p (led by a byte >= 0x80), 0 when invalid.
    std::size_t utf8_sequence(const char* p) const {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
        const unsigned char c = at(0);
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else return 0;
        if (static_cast<std::size_t>(end_ - p) <= need) return 0;
        if (at(1) < lo || at(1) > hi) return 0;
        for (std::size_t k = 2; k <= need; ++k)
            if (at(k) < 0x80 || at(k) > 0xBF) return 0;
        return need + 1;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(p_[k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // p_ at the opening quote. A string without escapes is a slice of the text; one with
    // escapes is undone into scratch_.
    bool string(std::string_view& out, bool& plain) {
        const char* start = ++p_;
        bool escaped = false;
        for (;;) {
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(p_);
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            if (!escaped) {
                escaped = true;
                scratch_.assign(start, p_);
            } else {
                scratch_.append(pending_, p_);
            }
            if (!escape()) return false;
            pending_ = p_;
        }
        if (!escaped) {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            plain = true;
        } else {
            scratch_.append(pending_, p_);
            out = scratch_;
            plain = false;
        }
        ++p_;
        return true;
    }

    // p_ at a backslash: appends what the escape stands for.
    bool escape() {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': scratch_ += '"'; return true;
            case '\\': scratch_ += '\\'; return true;
            case '/': scratch_ += '/'; return true;
            case 'b': scratch_ += '\b'; return true;
            case 'f': scratch_ += '\f'; return true;
            case 'n': scratch_ += '\n'; return true;
            case 'r': scratch_ += '\r'; return true;
            case 't': scratch_ += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp < 0x80) {
            scratch_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            scratch_ += static_cast<char>(0xC0 | (cp >> 6));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            scratch_ += static_cast<char>(0xE0 | (cp >> 12));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            scratch_ += static_cast<char>(0xF0 | (cp >> 18));
            scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // As nlohmann reads numbers: an integer that fits is signed when negative, unsigned
    // otherwise; anything else is a double, correctly rounded.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (digit(*p_)) {
            while (p_ != end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        bool fraction = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            fraction = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            fraction = true;
        }
        if (!fraction) {
            std::uint64_t v = 0;
            bool overflow = false;
            for (const char* d = start + (negative ? 1 : 0); d != p_; ++d) {
                const auto digit_value = static_cast<std::uint64_t>(*d - '0');
                if (v > (UINT64_MAX - digit_value) / 10) {
                    overflow = true;
                    break;
                }
                v = v * 10 + digit_value;
            }
            if (!overflow && !negative) {
                b_.unsigned_integer(v);
                return true;
            }
            if (!overflow && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                b_.integer(static_cast<std::int64_t>(0 - v));
                return true;
            }
        }
        double d = 0;
        const auto [end, ec] = std::from_chars(start, p_, d);
        // Out of range either way (overflow is an error, underflow is not): nlohmann decides.
        if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
        b_.floating(d);
        return true;
    }

    const char* p_;
    const char* end_;
    const char* pending_ = nullptr;
    Builder& b_;
    std::string scratch_;
};

}  // namespace

JsonResult<Value> parse_json(std::string_view text, ParseOptions options) {
    try {
        {
            Builder b(text.size(), options);
            if (FastReader(text, b).run()) return b.finish();
        }
        Builder b(text.size(), options);
        Sax sax{b, std::nullopt};
        if (Json::sax_parse(text.begin(), text.end(), &sax)) return b.finish();
        if (b.refused()) return JsonError{*b.refused()};
        if (sax.error) return JsonError{*sax.error};
        return JsonError{"unreadable JSON"};
    } catch (const std::exception& e) {
        return JsonError{library_message(e.what())};
    }
}

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace detail {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
}

namespace {

// Bytes of the escaped form of a string without its quotes.
std::size_t escaped_size(std::string_view s) {
    std::size_t n = s.size();
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
        else if (c < 0x20) n += 5;
    }
    return n;
}

std::size_t decimal_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

// The longest text nlohmann gives a double: sign, 17 digits, point, "e-308".
constexpr std::size_t max_double_size = 25;

class Writer {
public:
    Writer(const Document& d, std::string& out, int indent, std::string& error)
        : d_(d), out_(out), indent_(indent), error_(error) {}

    // An upper bound of what value() appends.
    std::size_t measure(std::uint32_t i, int depth) const {
        switch (d_.kind(i)) {
            case Kind::Null: return 4;
            case Kind::Boolean: return 5;
            case Kind::Integer: {
                const std::int64_t v = d_.integer(i);
                return v < 0 ? 1 + decimal_size(0 - static_cast<std::uint64_t>(v)) : decimal_size(static_cast<std::uint64_t>(v));
            }
            case Kind::Unsigned: return decimal_size(d_.unsigned_integer(i));
            case Kind::Float: return max_double_size;
            case Kind::String: {
                const auto s = d_.string(i);
                return 2 + (d_.flag(i) ? s.size() : escaped_size(s));
            }
            case Kind::Array:
            case Kind::Object: break;
        }
        const bool object = d_.kind(i) == Kind::Object;
        const std::size_t n = d_.count(i);
        if (n == 0) return 2;
        const std::size_t per_item = indent_ < 0 ? 1 : 2 + static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth + 1);
        std::size_t total = 2 + n * per_item + (indent_ < 0 ? 0 : 1 + static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth));
        if (object) {
            std::uint32_t name = 0;
            for (std::size_t pos = 0; pos < n; ++pos) {
                name = d_.member_name(i, pos, name);
                total += measure(name, depth) + 2 + measure(name + 1, depth + 1);
            }
        } else {
            const std::uint32_t end = d_.next(i);
            for (std::uint32_t c = i + 1; c < end; c = d_.next(c)) total += measure(c, depth + 1);
        }
        return total;
    }

    bool value(std::uint32_t i, int depth) {
        switch (d_.kind(i)) {
            case Kind::Null: out_ += "null"; return true;
            case Kind::Boolean: out_ += d_.nodes[i].body ? "true" : "false"; return true;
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
        if (!plain && utf8::check(s)) {
            // nlohmann's own message for the string, which names the byte.
            try {
                (void)Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::strict);
                error_ = "invalid UTF-8";
            } catch (const std::exception& e) {
                error_ = library_message(e.what());
            }
            return false;
        }
        out_ += '"';
        if (plain) out_.append(s);
        else append_escaped(out_, s);
        out_ += '"';
        return true;
    }

    template <class I>
    bool number(I v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
        return true;
    }

    bool floating(double v) {
        if (!std::isfinite(v)) {
            out_ += "null";
            return true;
        }
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, end);
        return true;
    }

private:
    void newline(int depth) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
    }

    bool array(std::uint32_t i, int depth) {
        const std::uint32_t end = d_.next(i);
        if (end == i + 1) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        for (std::uint32_t c = i + 1; c < end; c = d_.next(c)) {
            if (c != i + 1) out_ += ',';
            newline(depth + 1);
            if (!value(c, depth + 1)) return false;
        }
        newline(depth);
        out_ += ']';
        return true;
    }

    bool object(std::uint32_t i, int depth) {
        const std::size_t n = d_.count(i);
        if (n == 0) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        std::uint32_t name = 0;
        for (std::size_t pos = 0; pos < n; ++pos) {
            name = d_.member_name(i, pos, name);
            if (pos) out_ += ',';
            newline(depth + 1);
            if (!string(d_.string(name), d_.flag(name))) return false;
            out_ += indent_ < 0 ? ":" : ": ";
            if (!value(name + 1, depth + 1)) return false;
        }
        newline(depth);
        out_ += '}';
        return true;
    }

    const Document& d_;
    std::string& out_;
    int indent_;
    std::string& error_;
};

const Document& empty_document() {
    static const Document d;
    return d;
}

}  // namespace

bool write_value(std::string& out, const Value& v, int indent, int depth, std::string& error) {
    Writer w(Access::doc(v), out, indent, error);
    // Room for all of it at once (and a byte more, for the newline a printer adds): growing
    // a large text step by step would briefly hold it twice.
    out.reserve(out.size() + w.measure(Access::index(v), depth) + 1);
    return w.value(Access::index(v), depth);
}

bool write_string(std::string& out, std::string_view s, std::string& error) {
    return Writer(empty_document(), out, -1, error).string(s, plain_string(s));
}

std::string describe_kind(const Value& v) {
    std::string text;
    std::string error;
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case Kind::Integer:
        case Kind::Unsigned: write_value(text, v, -1, 0, error); return "integer `" + text + "`";
        case Kind::Float: write_value(text, v, -1, 0, error); return "floating point `" + text + "`";
        case Kind::String:
            if (!write_value(text, v, -1, 0, error))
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
    if (!detail::write_value(out, v, indent, 0, error)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    return os << to_nlohmann(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace openrpc
