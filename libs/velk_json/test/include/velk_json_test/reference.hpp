#pragma once
// The JSON reader and writer as they were built on nlohmann::json alone (callback parser, map
// DOM, dump), kept as the reference that the lean reader and writer must match byte for byte
// and message for message. Quadratic on large input: for tests and fuzzing only.

#include <velk/json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_json {

using Json = nlohmann::json;

/// The same value in the other representation (for building expectations, and comparing).
inline Value from_nlohmann(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return Value();
        case Json::value_t::boolean: return Value(j.get<bool>());
        case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
        case Json::value_t::number_float: return Value(j.get<double>());
        case Json::value_t::string: return Value(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::vector<Value> elements;
            for (const auto& e : j) elements.push_back(from_nlohmann(e));
            return Value::array(std::move(elements));
        }
        case Json::value_t::object: {
            std::vector<std::pair<std::string, Value>> members;
            for (const auto& [k, e] : j.items()) members.emplace_back(k, from_nlohmann(e));
            return Value::object(std::move(members));
        }
        default: return Value();
    }
}

inline Json to_nlohmann(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Boolean: return v.as_bool();
        case Value::Kind::Integer: return v.as_int64();
        case Value::Kind::Unsigned: return v.as_uint64();
        case Value::Kind::Float: return v.as_double();
        case Value::Kind::String: return std::string(v.as_string());
        case Value::Kind::Array: {
            Json out = Json::array();
            for (const Value e : v.elements()) out.push_back(to_nlohmann(e));
            return out;
        }
        case Value::Kind::Object: {
            Json out = Json::object();
            for (const auto [name, e] : v.members()) out[std::string(name)] = to_nlohmann(e);
            return out;
        }
    }
    return nullptr;
}

}  // namespace velk_json

namespace velk_json::reference {

// nlohmann's message with its position moved to the end and its library prefix dropped.
inline std::string message(const std::string& what) {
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
    const auto close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
}

inline JsonResult<Json> parse(std::string_view text, bool reject_duplicate_top_level_members = false) {
    struct Refused {
        std::string message;
    };
    std::set<std::string> top_level_keys;
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            throw Refused{"nesting deeper than " + std::to_string(max_json_depth) + " levels"};
        }
        if (reject_duplicate_top_level_members && event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!top_level_keys.insert(key).second) throw Refused{"duplicate member " + Json(key).dump()};
        }
        return true;
    };
    try {
        return JsonResult<Json>(boost::system::in_place_value, Json::parse(text.begin(), text.end(), callback));
    } catch (const Refused& r) {
        return JsonError{r.message};
    } catch (const std::exception& e) {
        return JsonError{message(e.what())};
    }
}

inline JsonResult<std::string> dump(const Json& j, int indent) {
    try {
        return JsonResult<std::string>(boost::system::in_place_value,
                                       j.dump(indent, ' ', false, Json::error_handler_t::strict));
    } catch (const std::exception& e) {
        return JsonError{message(e.what())};
    }
}

inline std::string describe_kind(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
        case Json::value_t::string: return "string " + j.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

}  // namespace velk_json::reference
