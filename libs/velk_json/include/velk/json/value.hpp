#pragma once
// The generic JSON value: what the reader yields, what free-form records hold.
//
// A value is immutable and cheap to copy: copies share one compact document. Objects hold
// their members sorted by name in byte order; a name given twice keeps the value that came
// last. Numbers keep the kind they were read or built as: signed, unsigned or floating point.

#include <velk/base/export.hpp>
#include <velk/json/utf8.hpp>

#include <boost/system/result.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::json {

namespace detail {
struct Document;
struct Access;
}

class VELK_API Value {
public:
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Value();  // null
    Value(std::nullptr_t) : Value() {}
    Value(bool b);
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) : Value(std::in_place, static_cast<std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>>(i)) {}
    Value(double d);
    Value(std::string_view s);
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(const std::string& s) : Value(std::string_view(s)) {}

    static Value array(std::vector<Value> elements = {});
    /// Members are sorted by name; of a repeated name the last one is kept.
    static Value object(std::vector<std::pair<std::string, Value>> members = {});

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_boolean() const { return kind() == Kind::Boolean; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_number() const { return kind() == Kind::Integer || kind() == Kind::Unsigned || kind() == Kind::Float; }

    // The payload of the matching kind; any other kind yields false, 0 or "". A number of
    // another kind converts: a double to an integer truncated toward zero and clamped to the
    // integer's range (NaN gives 0); an integer to the other integer kind by its bits.
    bool as_bool() const;
    std::int64_t as_int64() const;
    std::uint64_t as_uint64() const;
    double as_double() const;
    std::string_view as_string() const;

    /// Elements of an array, members of an object, 0 otherwise.
    std::size_t size() const;
    /// Element i of an array, or the value of member i of an object in name order (walks from
    /// the first: iterate with `elements()`); null when i is not below size().
    Value at(std::size_t i) const;
    /// The member of that name, if this is an object that has one.
    std::optional<Value> find(std::string_view name) const;

    class Members;
    class Elements;
    /// An object's members in name order, as (name, value) pairs.
    Members members() const;
    /// An array's elements in order.
    Elements elements() const;

    /// Structural equality; numbers compare by value across kinds, as the reader's users expect.
    friend VELK_API bool operator==(const Value& a, const Value& b);

private:
    friend struct detail::Access;
    Value(std::in_place_t, std::int64_t i);
    Value(std::in_place_t, std::uint64_t u);
    Value(std::shared_ptr<const detail::Document> doc, std::uint32_t index) : doc_(std::move(doc)), index_(index) {}

    std::shared_ptr<const detail::Document> doc_;
    std::uint32_t index_ = 0;
};

class VELK_API Value::Members {
public:
    struct iterator {
        const Members* owner;
        std::size_t pos;
        std::uint32_t node;  // the current member's name node, in document order when unsorted
        std::pair<std::string_view, Value> operator*() const;
        iterator& operator++();
        bool operator==(const iterator& o) const { return pos == o.pos; }
    };
    iterator begin() const;
    iterator end() const { return {this, size_, 0}; }
    std::size_t size() const { return size_; }

private:
    friend class Value;
    Value object_;
    std::size_t size_ = 0;
};

class VELK_API Value::Elements {
public:
    struct iterator {
        const Elements* owner;
        std::uint32_t node;
        Value operator*() const;
        iterator& operator++();
        bool operator==(const iterator& o) const { return node == o.node; }
    };
    iterator begin() const { return {this, first_}; }
    iterator end() const { return {this, end_}; }

private:
    friend class Value;
    Value array_;
    std::uint32_t first_ = 0, end_ = 0;
};

/// Compact JSON, for test output and diagnostics; invalid UTF-8 is shown replaced.
VELK_API std::ostream& operator<<(std::ostream& os, const Value& v);

/// Nesting deeper than this is refused by the reader, so that writing a value never recurses
/// without bound.
inline constexpr int max_json_depth = 512;

/// A message of the JSON reader or writer.
struct JsonError {
    std::string message;
    /// For a text that could not be read: where it first fails to be UTF-8, when it does.
    std::optional<utf8::DecodeError> not_utf8 = std::nullopt;
    /// For a syntax error: the line and column the message ends with, from 1; 0 when none.
    std::uint64_t line = 0, column = 0;
};

[[noreturn]] VELK_API void throw_exception_from_error(const JsonError& e, const boost::source_location& loc);

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

/// Where helper threads take part in reading or writing a large value. By default there are
/// none: the value is read and written on the caller's thread alone.
struct Sharing {
    std::size_t text_bytes = std::size_t{1} << 20;  // texts read in parts from this size on
    std::uint32_t array_words = 1u << 20;  // arrays written in batches from this size on (in words)
    std::uint32_t batch_words = 1u << 15;
    /// The most helpers: 0 (the default) for none; nothing for one fewer than the processors
    /// this may run on, at most five.
    std::optional<unsigned> threads = 0u;
};

struct ParseOptions {
    bool reject_duplicate_top_level_members = false;
    /// A value kept while more is done copies its strings out of a text that is mostly other
    /// things, rather than keeping the whole text; off for a value read only to be taken apart.
    bool shed_text = true;
    Sharing sharing = {};
};

/// One JSON value with only whitespace around it. The error message ends with
/// " at line L column C" for a syntax error.
VELK_API JsonResult<Value> parse_json(std::string_view text, ParseOptions options = {});
/// The same, the value keeping the text (its strings are read where they stand, not copied).
VELK_API JsonResult<Value> parse_json(std::string&& text, ParseOptions options = {});
inline JsonResult<Value> parse_json(const char* text, ParseOptions options = {}) {
    return parse_json(std::string_view(text), options);
}

/// JSON text of the value: compact with indent < 0, else pretty with that many spaces per
/// level. Fails with the writer's message on a string that is not UTF-8.
VELK_API JsonResult<std::string> write_json(const Value& v, int indent = -1, const Sharing& sharing = {});

}  // namespace velk::json
