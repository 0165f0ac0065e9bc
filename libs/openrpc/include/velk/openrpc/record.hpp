#pragma once
// Records are plain structs described once; one generic writer and one generic reader serve
// them all.
//
//   struct DbDeleteInput { std::string name; };
//   VELK_RECORD(DbDeleteInput, name)
//
// Writing: members in declaration order, an absent optional left out (never null), a record
// without members as {}. Reading: from an object by member name (other names skipped, absent
// or null optional left absent, a required member missing, null or of another type rejected),
// or from an array holding exactly one element per field, in declaration order.
//
// A free-form record (VELK_FREEFORM_RECORD) has the one field `Value data`: it is read from
// any JSON object and written as that object itself.
//
// The writer writes text straight into one string, or hands it on in large pieces (see
// write_pretty_to), and the reader reads straight from a Value: a large result costs no
// intermediate copy.

#include <velk/openrpc/json.hpp>

#include <velk/json/writer.hpp>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/result.hpp>

#include <concepts>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#define VELK_RECORD(T, ...)                                                            \
    BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                        \
    [[maybe_unused]] inline constexpr std::string_view velk_record_name(const T*) {    \
        return #T;                                                                     \
    }

#define VELK_FREEFORM_RECORD(T)    \
    VELK_RECORD(T, data)           \
    [[maybe_unused]] inline constexpr bool velk_freeform(const T*) { return true; }

namespace velk::openrpc {

template <class T>
concept Record = requires(const T* p) {
    { velk_record_name(p) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept FreeFormRecord = Record<T> && requires(const T* p) { velk_freeform(p); };

template <Record T>
constexpr std::string_view record_name() {
    return velk_record_name(static_cast<const T*>(nullptr));
}

namespace detail {

// These traits match the bare type alone, so a const or reference type must go through
// std::remove_cvref_t first, as the member loops below do.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// A member named like a C++ keyword is declared with one trailing underscore (`class_`); its
// JSON name is the declared name without it.
constexpr std::string_view member_name(std::string_view declared) {
    // `class_` becomes `class`, `a__` becomes `a_`, and a lone `_` stays. Writer and reader both
    // go through here, so a JSON name that really ends in an underscore needs a second one in the
    // declaration.
    if (declared.size() > 1 && declared.back() == '_') declared.remove_suffix(1);
    return declared;
}

using velk::json::describe_kind;
using velk::json::TextOut;
using velk::json::write_string;
using velk::json::write_value;

using velk::json::strings_known_valid;

// True when writing `v` cannot fail: every string in it is UTF-8.
template <class T>
bool strings_known_valid(const T& v) {
    if constexpr (Record<T>) {
        using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
        bool valid = true;
        boost::mp11::mp_for_each<Members>([&](auto D) {
            const auto& field = v.*D.pointer;
            using F = std::remove_cvref_t<decltype(field)>;
            // mp_for_each cannot be left early, so once `valid` is false the && skips the
            // remaining checks. An absent optional counts as valid because it is not written.
            if constexpr (is_optional<F>::value) valid = valid && (!field || strings_known_valid(*field));
            else valid = valid && strings_known_valid(field);
        });
        return valid;
    } else if constexpr (is_vector<T>::value) {
        for (const auto& e : v)
            if (!strings_known_valid(e)) return false;
        return true;
    } else if constexpr (is_string_map<T>::value) {
        // Keys are written as JSON strings too, so a bad key alone is enough to make writing fail.
        for (const auto& [k, e] : v)
            if (!utf8::valid(k) || !strings_known_valid(e)) return false;
        return true;
    } else if constexpr (std::same_as<T, std::string>) {
        return utf8::valid(v);
    } else {
        return true;
    }
}

class RecordWriter {
public:
    RecordWriter(TextOut& out, int indent, std::string& error, const Sharing& sharing = {})
        : out_(out), text_(out.text), indent_(indent), error_(error), sharing_(sharing) {}

    template <class T>
    bool write(const T& v, int depth) {
        if constexpr (FreeFormRecord<T>) {
            return write_value(out_, v.data, indent_, depth, error_, sharing_);
        } else if constexpr (Record<T>) {
            using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
            bool any = false, ok = true;
            text_ += '{';
            boost::mp11::mp_for_each<Members>([&](auto D) {
                const auto& field = v.*D.pointer;
                using F = std::remove_cvref_t<decltype(field)>;
                if (!ok) return;
                if constexpr (is_optional<F>::value) {
                    if (field) ok = member(any, member_name(D.name), *field, depth);
                } else {
                    ok = member(any, member_name(D.name), field, depth);
                }
            });
            if (!ok) return false;
            if (any) newline(depth);
            text_ += '}';
            return true;
        } else if constexpr (std::same_as<T, Value>) {
            return write_value(out_, v, indent_, depth, error_, sharing_);
        } else if constexpr (is_vector<T>::value) {
            if (v.empty()) {
                text_ += "[]";
                return true;
            }
            text_ += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) text_ += ',';
                newline(depth + 1);
                if (!write(v[i], depth + 1)) return false;
                out_.maybe_flush();
            }
            newline(depth);
            text_ += ']';
            return true;
        } else if constexpr (is_string_map<T>::value) {
            if (v.empty()) {
                text_ += "{}";
                return true;
            }
            text_ += '{';
            bool first = true;
            for (const auto& [k, e] : v) {
                if (!first) text_ += ',';
                first = false;
                newline(depth + 1);
                if (!write_string(out_, k, error_)) return false;
                text_ += indent_ < 0 ? ":" : ": ";
                if (!write(e, depth + 1)) return false;
                out_.maybe_flush();
            }
            newline(depth);
            text_ += '}';
            return true;
        } else if constexpr (std::same_as<T, bool>) {
            text_ += v ? "true" : "false";
            return true;
        } else if constexpr (std::same_as<T, std::string>) {
            return write_string(out_, v, error_);
        } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>) {
            char buf[24];
            text_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
            return true;
        } else {
            static_assert(sizeof(T) == 0, "type cannot be written as a record member");
        }
    }

private:
    void newline(int depth) {
        // A negative indent means compact text. Returning here also keeps -1 from being cast to a
        // huge size below. With indent 2 and depth 3 the line starts with six spaces.
        if (indent_ < 0) return;
        text_ += '\n';
        text_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
    }

    template <class F>
    bool member(bool& any, std::string_view name, const F& field, int depth) {
        if (any) text_ += ',';
        any = true;
        newline(depth + 1);
        text_ += '"';
        // The name goes out unescaped, unlike a map key: it comes from a C++ identifier, which
        // cannot hold a quote, a backslash or a control character.
        text_ += name;
        text_ += indent_ < 0 ? "\":" : "\": ";
        return write(field, depth + 1);
    }

    TextOut& out_;
    std::string& text_;
    int indent_;
    std::string& error_;
    Sharing sharing_;
};

// Reading: returns the error message, or nothing on success.
template <class T>
std::optional<std::string> read_value(const Value& j, T& out);

// The wording for a type in error messages. A type added to read_value needs its own line here, or
// its messages will say "a JSON value".
template <class T>
std::string expected_name() {
    if constexpr (Record<T>) return "struct " + std::string(record_name<T>());
    else if constexpr (std::same_as<T, std::string>) return "a string";
    else if constexpr (std::same_as<T, bool>) return "a boolean";
    else if constexpr (std::same_as<T, std::int64_t>) return "a signed 64-bit integer";
    else if constexpr (std::same_as<T, std::uint64_t>) return "an unsigned 64-bit integer";
    else if constexpr (is_vector<T>::value) return "an array";
    else if constexpr (is_string_map<T>::value) return "an object";
    else return "a JSON value";
}

inline std::string invalid_type(const Value& j, const std::string& expected) {
    return "invalid type: " + describe_kind(j) + ", expected " + expected;
}

// Fills `out` member by member and stops at the first failure, so on an error `out` may be partly
// overwritten and should be dropped.
template <Record T>
std::optional<std::string> read_record(const Value& j, T& out) {
    const auto name = [] { return expected_name<T>(); };  // for messages only: most reads need none
    if constexpr (FreeFormRecord<T>) {
        // There is no array form here: an array is refused, although other records accept one.
        if (!j.is_object()) return invalid_type(j, name());
        out.data = j;
        return std::nullopt;
    } else {
        using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
        constexpr std::size_t field_count = boost::mp11::mp_size<Members>::value;
        std::optional<std::string> err;
        if (j.is_object()) {
            boost::mp11::mp_for_each<Members>([&](auto D) {
                // The first failure stands. Members are visited in declaration order, so that
                // order, not the order in the JSON text, decides which of several errors is
                // reported.
                if (err) return;
                auto& field = out.*D.pointer;
                using F = std::remove_cvref_t<decltype(field)>;
                constexpr std::string_view member = member_name(decltype(D)::name);
                const std::optional<Value> found = j.find(member);
                // Each level adds its place after the inner message, so it reads from the inside
                // out: a wrong name in DbDeleteInput ends with: expected a string at member "name"
                // of struct DbDeleteInput.
                const auto at = [&] { return " at member \"" + std::string(member) + "\" of " + name(); };
                if constexpr (is_optional<F>::value) {
                    if (!found || found->is_null()) { field.reset(); return; }
                    // Read into a temporary, so that a failed read leaves the optional as it was
                    // instead of half filled.
                    typename F::value_type v{};
                    if (auto e = read_value(*found, v)) { err = *e + at(); return; }
                    field = std::move(v);
                } else {
                    // Only an absent member is "missing". A null goes on to read_value, which
                    // refuses it by type, except that a member of type Value accepts it.
                    if (!found) { err = "missing member \"" + std::string(member) + "\" of " + name(); return; }
                    if (auto e = read_value(*found, field)) err = *e + at();
                }
            });
            return err;
        }
        if (j.is_array()) {
            // This check is what allows the loop below to dereference the iterator without testing
            // for the end. Trailing optionals cannot be left off: they must stand in the array as
            // null.
            if (j.size() != field_count) {
                return "invalid length " + std::to_string(j.size()) + ", expected " + name() + " with " +
                       std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
            }
            const auto elements = j.elements();
            auto it = elements.begin();
            std::size_t i = 0;
            boost::mp11::mp_for_each<Members>([&](auto D) {
                // The element is taken and the iterator moved before any return, so a null
                // optional still uses up its element and the next field gets the next one. The
                // count has then already moved on, hence i - 1 in the messages: a failure in the
                // first element is reported at element 0.
                const Value e = *it;
                ++it;
                ++i;
                if (err) return;
                auto& field = out.*D.pointer;
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (is_optional<F>::value) {
                    if (e.is_null()) { field.reset(); return; }
                    typename F::value_type v{};
                    if (auto m = read_value(e, v)) { err = *m + " at element " + std::to_string(i - 1) + " of " + name(); return; }
                    field = std::move(v);
                } else {
                    if (auto m = read_value(e, field)) err = *m + " at element " + std::to_string(i - 1) + " of " + name();
                }
            });
            return err;
        }
        return invalid_type(j, name());
    }
}

template <class T>
std::optional<std::string> read_value(const Value& j, T& out) {
    using Kind = Value::Kind;
    if constexpr (Record<T>) {
        return read_record(j, out);
    } else if constexpr (std::same_as<T, Value>) {
        out = j;
    } else if constexpr (std::same_as<T, std::string>) {
        if (!j.is_string()) return invalid_type(j, expected_name<T>());
        out = std::string(j.as_string());
    } else if constexpr (std::same_as<T, bool>) {
        if (!j.is_boolean()) return invalid_type(j, expected_name<T>());
        out = j.as_bool();
    } else if constexpr (std::same_as<T, std::int64_t>) {
        if (j.kind() == Kind::Unsigned) {
            // 9223372036854775807 passes and 9223372036854775808 is an invalid value, as the cast
            // below would not preserve it. Kinds other than Unsigned and Integer are an invalid
            // type.
            if (j.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
                return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
            out = static_cast<std::int64_t>(j.as_uint64());
        } else if (j.kind() == Kind::Integer) {
            out = j.as_int64();
        } else {
            return invalid_type(j, expected_name<T>());
        }
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        // An Integer is refused without looking at its number, so this relies on non-negative
        // integers having the kind Unsigned.
        if (j.kind() == Kind::Unsigned) out = j.as_uint64();
        else if (j.kind() == Kind::Integer) return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
        else return invalid_type(j, expected_name<T>());
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) return invalid_type(j, expected_name<T>());
        // Replaces what the vector held, default contents included, instead of adding to it.
        out.clear();
        std::size_t i = 0;
        for (const Value e : j.elements()) {
            typename T::value_type v{};
            if (auto m = read_value(e, v)) return *m + " at element " + std::to_string(i);
            out.push_back(std::move(v));
            ++i;
        }
    } else if constexpr (is_string_map<T>::value) {
        if (!j.is_object()) return invalid_type(j, expected_name<T>());
        out.clear();
        for (const auto [k, e] : j.members()) {
            typename T::mapped_type v{};
            if (auto m = read_value(e, v)) return *m + " at member \"" + std::string(k) + "\"";
            // emplace leaves an existing entry alone, so if a key came twice the first value would
            // stand.
            out.emplace(std::string(k), std::move(v));
        }
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read as a record member");
    }
    return std::nullopt;
}

}  // namespace detail

/// Compact JSON text: no whitespace between tokens. Fails with the writer's message.
template <class T>
JsonResult<std::string> write_compact(const T& record) {
    std::string out, error;
    // No flush function is given, so the whole text gathers in `out` and a failure can discard it.
    detail::TextOut to{out};
    if (!detail::RecordWriter(to, -1, error).write(record, 0)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

/// Pretty JSON text: two spaces per level, no trailing newline.
template <class T>
JsonResult<std::string> write_pretty(const T& record) {
    std::string out, error;
    detail::TextOut to{out};
    if (!detail::RecordWriter(to, 2, error).write(record, 0)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

/// The text of write_pretty (`indent` 2) or write_compact (-1), then `after`, handed to `put`
/// (called with std::string_view) in pieces of about `chunk` bytes, so that it is never held
/// whole; `after` ends the last piece, so that a small text goes out in one. On failure `put`
/// is not called at all: when a string might not be UTF-8, the text is written whole first and
/// handed on in one piece. `sharing` says whether helper threads write a large value (by default
/// none do).
template <class T, class Put>
JsonResult<void> write_to(const T& record, int indent, Put&& put, std::string_view after = {},
                          std::size_t chunk = std::size_t(1) << 20, const Sharing& sharing = {}) {
    if (!detail::strings_known_valid(record)) {
        auto text = indent < 0 ? write_compact(record) : write_pretty(record);
        if (!text) return text.error();
        text->append(after);
        put(std::string_view(*text));
        return {};
    }
    std::string out, error;
    const auto flush = [](void* context, std::string_view piece) { (*static_cast<std::remove_reference_t<Put>*>(context))(piece); };
    detail::TextOut to{out, flush, &put, chunk};
    if (!detail::RecordWriter(to, indent < 0 ? -1 : 2, error, sharing).write(record, 0)) return JsonError{std::move(error)};
    out.append(after);
    if (!out.empty()) put(std::string_view(out));
    return {};
}

template <class T, class Put>
JsonResult<void> write_pretty_to(const T& record, Put&& put, std::string_view after = {},
                                 std::size_t chunk = std::size_t(1) << 20, const Sharing& sharing = {}) {
    return write_to(record, 2, std::forward<Put>(put), after, chunk, sharing);
}

template <class T, class Put>
JsonResult<void> write_compact_to(const T& record, Put&& put, std::string_view after = {},
                                  std::size_t chunk = std::size_t(1) << 20, const Sharing& sharing = {}) {
    return write_to(record, -1, std::forward<Put>(put), after, chunk, sharing);
}

/// The record read from a JSON value by the reading rules above; fails with the reader's message.
template <Record T>
JsonResult<T> from_json(const Value& j) {
    // Value-initialised, so a number without a default starts at zero. Such starting values do not
    // stand in for a missing required member, which is an error.
    T out{};
    if (auto err = detail::read_record(j, out)) return JsonError{std::move(*err)};
    return out;
}

}  // namespace velk::openrpc
