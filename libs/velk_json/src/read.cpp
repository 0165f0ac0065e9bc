// Reading JSON text into a Value, linear in the text.
//
// Reading runs a fast reader of our own first. It accepts only what nlohmann's reader accepts,
// with the same numbers, and gives up at anything else; then nlohmann's own reader runs the
// same text into the same builder, so every accepted value and every error message is the one
// that reader gives.

#include "builder.hpp"
#include "messages.hpp"
#include "walk.hpp"

#include <velk/json/utf8.hpp>

#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velk::json {
namespace {

using detail::Builder;
using detail::Json;
using detail::library_message;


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

}  // namespace velk::json
