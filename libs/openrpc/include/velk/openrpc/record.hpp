#pragma once
// Records are plain structs described once; one generic writer and one generic reader serve
// them all.
//
//   struct DbDeleteInput { std::string name; };
//   OPENRPC_RECORD(DbDeleteInput, name)
//
// Writing: members in declaration order, an absent optional left out (never null), a record
// without members as {}. Reading: from an object by member name (other names skipped, absent
// or null optional left absent, a required member missing, null or of another type rejected),
// or from an array holding exactly one element per field, in declaration order.
//
// A free-form record (OPENRPC_FREEFORM_RECORD) has the one field `Value data`: it is read from
// any JSON object and written as that object itself.
//
// The writer writes text straight into one string and the reader reads straight from a
// Value: a large result costs no intermediate copy.

#include <velk/openrpc/value.hpp>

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

#define OPENRPC_RECORD(T, ...)                                                         \
    BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                        \
    [[maybe_unused]] inline constexpr std::string_view openrpc_record_name(const T*) { \
        return #T;                                                                     \
    }

#define OPENRPC_FREEFORM_RECORD(T) \
    OPENRPC_RECORD(T, data)        \
    [[maybe_unused]] inline constexpr bool openrpc_freeform(const T*) { return true; }

namespace openrpc {

template <class T>
concept Record = requires(const T* p) {
    { openrpc_record_name(p) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept FreeFormRecord = Record<T> && requires(const T* p) { openrpc_freeform(p); };

template <Record T>
constexpr std::string_view record_name() {
    return openrpc_record_name(static_cast<const T*>(nullptr));
}

namespace detail {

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
    if (declared.size() > 1 && declared.back() == '_') declared.remove_suffix(1);
    return declared;
}

// Append JSON text to `out`; false, with the writer's message in `error`, when a string is not
// UTF-8. `indent` < 0 writes compactly; `depth` is the nesting level the text starts at.
bool write_value(std::string& out, const Value& v, int indent, int depth, std::string& error);
bool write_string(std::string& out, std::string_view s, std::string& error);

std::string describe_kind(const Value& v);

class RecordWriter {
public:
    RecordWriter(std::string& out, int indent, std::string& error) : out_(out), indent_(indent), error_(error) {}

    template <class T>
    bool write(const T& v, int depth) {
        if constexpr (FreeFormRecord<T>) {
            return write_value(out_, v.data, indent_, depth, error_);
        } else if constexpr (Record<T>) {
            using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
            bool any = false, ok = true;
            out_ += '{';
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
            out_ += '}';
            return true;
        } else if constexpr (std::same_as<T, Value>) {
            return write_value(out_, v, indent_, depth, error_);
        } else if constexpr (is_vector<T>::value) {
            if (v.empty()) {
                out_ += "[]";
                return true;
            }
            out_ += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out_ += ',';
                newline(depth + 1);
                if (!write(v[i], depth + 1)) return false;
            }
            newline(depth);
            out_ += ']';
            return true;
        } else if constexpr (is_string_map<T>::value) {
            if (v.empty()) {
                out_ += "{}";
                return true;
            }
            out_ += '{';
            bool first = true;
            for (const auto& [k, e] : v) {
                if (!first) out_ += ',';
                first = false;
                newline(depth + 1);
                if (!write_string(out_, k, error_)) return false;
                out_ += indent_ < 0 ? ":" : ": ";
                if (!write(e, depth + 1)) return false;
            }
            newline(depth);
            out_ += '}';
            return true;
        } else if constexpr (std::same_as<T, bool>) {
            out_ += v ? "true" : "false";
            return true;
        } else if constexpr (std::same_as<T, std::string>) {
            return write_string(out_, v, error_);
        } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>) {
            char buf[24];
            out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
            return true;
        } else {
            static_assert(sizeof(T) == 0, "type cannot be written as a record member");
        }
    }

private:
    void newline(int depth) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
    }

    template <class F>
    bool member(bool& any, std::string_view name, const F& field, int depth) {
        if (any) out_ += ',';
        any = true;
        newline(depth + 1);
        out_ += '"';
        out_ += name;
        out_ += indent_ < 0 ? "\":" : "\": ";
        return write(field, depth + 1);
    }

    std::string& out_;
    int indent_;
    std::string& error_;
};

// Reading: returns the error message, or nothing on success.
template <class T>
std::optional<std::string> read_value(const Value& j, T& out);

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

template <Record T>
std::optional<std::string> read_record(const Value& j, T& out) {
    const std::string name = expected_name<T>();
    if constexpr (FreeFormRecord<T>) {
        if (!j.is_object()) return invalid_type(j, name);
        out.data = j;
        return std::nullopt;
    } else {
        using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
        constexpr std::size_t field_count = boost::mp11::mp_size<Members>::value;
        std::optional<std::string> err;
        if (j.is_object()) {
            boost::mp11::mp_for_each<Members>([&](auto D) {
                if (err) return;
                auto& field = out.*D.pointer;
                using F = std::remove_cvref_t<decltype(field)>;
                const std::string member(member_name(D.name));
                const std::optional<Value> found = j.find(member);
                if constexpr (is_optional<F>::value) {
                    if (!found || found->is_null()) { field.reset(); return; }
                    typename F::value_type v{};
                    if (auto e = read_value(*found, v)) { err = *e + " at member \"" + member + "\" of " + name; return; }
                    field = std::move(v);
                } else {
                    if (!found) { err = "missing member \"" + member + "\" of " + name; return; }
                    if (auto e = read_value(*found, field)) err = *e + " at member \"" + member + "\" of " + name;
                }
            });
            return err;
        }
        if (j.is_array()) {
            if (j.size() != field_count) {
                return "invalid length " + std::to_string(j.size()) + ", expected " + name + " with " +
                       std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
            }
            const auto elements = j.elements();
            auto it = elements.begin();
            std::size_t i = 0;
            boost::mp11::mp_for_each<Members>([&](auto D) {
                const Value e = *it;
                ++it;
                ++i;
                if (err) return;
                auto& field = out.*D.pointer;
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (is_optional<F>::value) {
                    if (e.is_null()) { field.reset(); return; }
                    typename F::value_type v{};
                    if (auto m = read_value(e, v)) { err = *m + " at element " + std::to_string(i - 1) + " of " + name; return; }
                    field = std::move(v);
                } else {
                    if (auto m = read_value(e, field)) err = *m + " at element " + std::to_string(i - 1) + " of " + name;
                }
            });
            return err;
        }
        return invalid_type(j, name);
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
            if (j.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
                return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
            out = static_cast<std::int64_t>(j.as_uint64());
        } else if (j.kind() == Kind::Integer) {
            out = j.as_int64();
        } else {
            return invalid_type(j, expected_name<T>());
        }
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        if (j.kind() == Kind::Unsigned) out = j.as_uint64();
        else if (j.kind() == Kind::Integer) return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
        else return invalid_type(j, expected_name<T>());
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) return invalid_type(j, expected_name<T>());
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
    if (!detail::RecordWriter(out, -1, error).write(record, 0)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

/// Pretty JSON text: two spaces per level, no trailing newline.
template <class T>
JsonResult<std::string> write_pretty(const T& record) {
    std::string out, error;
    if (!detail::RecordWriter(out, 2, error).write(record, 0)) return JsonError{std::move(error)};
    return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

/// The record read from a JSON value by the reading rules above; fails with the reader's message.
template <Record T>
JsonResult<T> from_json(const Value& j) {
    T out{};
    if (auto err = detail::read_record(j, out)) return JsonError{std::move(*err)};
    return out;
}

}  // namespace openrpc
