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
// A free-form record (OPENRPC_FREEFORM_RECORD) has the one field `Json data`: it is read from
// any JSON object and written as that object itself.

#include <velk/openrpc/json.hpp>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <concepts>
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

using OrderedJson = nlohmann::ordered_json;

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

template <class T>
OrderedJson to_value(const T& v) {
    if constexpr (FreeFormRecord<T>) {
        return OrderedJson(v.data);
    } else if constexpr (Record<T>) {
        OrderedJson out = OrderedJson::object();
        using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
        boost::mp11::mp_for_each<Members>([&](auto D) {
            const auto& field = v.*D.pointer;
            using F = std::remove_cvref_t<decltype(field)>;
            if constexpr (is_optional<F>::value) {
                if (field) out[std::string(member_name(D.name))] = to_value(*field);
            } else {
                out[std::string(member_name(D.name))] = to_value(field);
            }
        });
        return out;
    } else if constexpr (std::same_as<T, Json> || std::same_as<T, OrderedJson>) {
        return OrderedJson(v);
    } else if constexpr (is_vector<T>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& e : v) out.push_back(to_value(e));
        return out;
    } else if constexpr (is_string_map<T>::value) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [k, e] : v) out[k] = to_value(e);
        return out;
    } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::string> ||
                         std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>) {
        return OrderedJson(v);
    } else {
        static_assert(sizeof(T) == 0, "type cannot be written as a record member");
    }
}

std::string describe_kind(const Json& j);
JsonResult<std::string> dump(const OrderedJson& j, int indent);

// Reading: returns the error message, or nothing on success.
template <class T>
std::optional<std::string> read_value(const Json& j, T& out);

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

inline std::string invalid_type(const Json& j, const std::string& expected) {
    return "invalid type: " + describe_kind(j) + ", expected " + expected;
}

template <Record T>
std::optional<std::string> read_record(const Json& j, T& out) {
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
                auto it = j.find(member);
                const bool missing = it == j.end();
                if constexpr (is_optional<F>::value) {
                    if (missing || it->is_null()) { field.reset(); return; }
                    typename F::value_type v{};
                    if (auto e = read_value(*it, v)) { err = *e + " at member \"" + member + "\" of " + name; return; }
                    field = std::move(v);
                } else {
                    if (missing) { err = "missing member \"" + member + "\" of " + name; return; }
                    if (auto e = read_value(*it, field)) err = *e + " at member \"" + member + "\" of " + name;
                }
            });
            return err;
        }
        if (j.is_array()) {
            if (j.size() != field_count) {
                return "invalid length " + std::to_string(j.size()) + ", expected " + name + " with " +
                       std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
            }
            std::size_t i = 0;
            boost::mp11::mp_for_each<Members>([&](auto D) {
                const Json& e = j[i++];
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
std::optional<std::string> read_value(const Json& j, T& out) {
    if constexpr (Record<T>) {
        return read_record(j, out);
    } else if constexpr (std::same_as<T, Json>) {
        out = j;
    } else if constexpr (std::same_as<T, std::string>) {
        if (!j.is_string()) return invalid_type(j, expected_name<T>());
        out = j.get_ref<const std::string&>();
    } else if constexpr (std::same_as<T, bool>) {
        if (!j.is_boolean()) return invalid_type(j, expected_name<T>());
        out = j.get<bool>();
    } else if constexpr (std::same_as<T, std::int64_t>) {
        if (j.is_number_unsigned()) {
            const auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
            out = static_cast<std::int64_t>(u);
        } else if (j.is_number_integer()) {
            out = j.get<std::int64_t>();
        } else {
            return invalid_type(j, expected_name<T>());
        }
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        if (j.is_number_unsigned()) out = j.get<std::uint64_t>();
        else if (j.is_number_integer()) return "invalid value: " + describe_kind(j) + ", expected " + expected_name<T>();
        else return invalid_type(j, expected_name<T>());
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) return invalid_type(j, expected_name<T>());
        out.clear();
        for (std::size_t i = 0; i < j.size(); ++i) {
            typename T::value_type v{};
            if (auto e = read_value(j[i], v)) return *e + " at element " + std::to_string(i);
            out.push_back(std::move(v));
        }
    } else if constexpr (is_string_map<T>::value) {
        if (!j.is_object()) return invalid_type(j, expected_name<T>());
        out.clear();
        for (const auto& [k, e] : j.items()) {
            typename T::mapped_type v{};
            if (auto m = read_value(e, v)) return *m + " at member \"" + k + "\"";
            out.emplace(k, std::move(v));
        }
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read as a record member");
    }
    return std::nullopt;
}

}  // namespace detail

/// The record as a JSON value with members in declaration order.
template <class T>
OrderedJson to_json(const T& record) {
    return detail::to_value(record);
}

/// Compact JSON text: no whitespace between tokens. Fails with the writer's message.
template <class T>
JsonResult<std::string> write_compact(const T& record) {
    return detail::dump(to_json(record), -1);
}

/// Pretty JSON text: two spaces per level, no trailing newline.
template <class T>
JsonResult<std::string> write_pretty(const T& record) {
    return detail::dump(to_json(record), 2);
}

/// The record read from a JSON value by the reading rules above; fails with the reader's message.
template <Record T>
JsonResult<T> from_json(Json j) {
    T out{};
    if constexpr (FreeFormRecord<T>) {
        // Taken over whole: results can be large.
        if (j.is_object()) {
            out.data = std::move(j);
            return out;
        }
    }
    if (auto err = detail::read_record(j, out)) return JsonError{std::move(*err)};
    return out;
}

}  // namespace openrpc
