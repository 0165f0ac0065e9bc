#pragma once
// The JSON reader and writer as they were built on nlohmann::json alone (callback parser, map
// DOM, dump), kept as the reference that the lean reader and writer must match byte for byte
// and message for message. Quadratic on large input: for tests and fuzzing only. Its numbers
// are written as the engine must write them: an integer too large for 64 bits as it was
// written, a double as the shortest digits that read back as it, placed as nlohmann places its
// own digits.

#include <velk/json/value.hpp>

#include <nlohmann/json.hpp>

#include "messages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::json {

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

}  // namespace velk::json

namespace velk::json::reference {

// nlohmann's message as the engine words it.
inline std::string message(const std::string& what) { return detail::library_message(what); }

// A finite or infinite double as the writer must print it.
inline std::string double_text(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[40];
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
    std::string sign;
    if (s[0] == '-') sign = "-", s.erase(0, 1);
    const auto e = s.find('e');
    std::string digits = s.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int k = static_cast<int>(digits.size()), n = std::stoi(s.substr(e + 1)) + 1;
    if (k <= n && n <= 15) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
    if (0 < n && n <= 15) return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    if (-4 < n && n <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
    return sign + digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + exponent;
}

// A number read by the reference is held as the text it is to be written as, in a string that
// begins with this mark; dump writes it back as that text.
inline const std::string number_mark = "\x01\x02number:";

inline bool is_number_mark(const Json& j) { return j.is_string() && j.get_ref<const std::string&>().starts_with(number_mark); }

// The text of every double in `text`, in order, as nlohmann's reader meets them.
inline std::vector<std::string> double_lexemes(std::string_view text) {
    struct Lexemes : nlohmann::json_sax<Json> {
        std::vector<std::string> found;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t& s) override { return found.push_back(s), true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }
    } sax;
    (void)Json::sax_parse(text.begin(), text.end(), &sax);
    return std::move(sax.found);
}

inline JsonResult<Json> parse(std::string_view text, bool reject_duplicate_top_level_members = false) {
    struct Refused {
        std::string message;
    };
    std::set<std::string> top_level_keys;
    const std::vector<std::string> lexemes = double_lexemes(text);
    std::size_t doubles = 0;
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Anywhere in a string, not only at its start: dump looks for the mark in all the text.
        if ((event == Json::parse_event_t::value || event == Json::parse_event_t::key) && parsed.is_string() &&
            parsed.get_ref<const std::string&>().find(number_mark) != std::string::npos)
            throw Refused{"the reference's number mark in a string"};
        if (event == Json::parse_event_t::value && parsed.is_number_float()) {
            const std::string& lexeme = doubles < lexemes.size() ? lexemes[doubles] : std::string(".");
            ++doubles;
            const bool integer = lexeme.find_first_of(".eE") == std::string::npos;
            parsed = number_mark + (integer ? lexeme : double_text(parsed.get<double>()));
        }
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

// Writes what parse read; doubles built in code are written as the writer writes them too.
inline JsonResult<std::string> dump(Json j, int indent) {
    const auto mark_doubles = [](const auto& self, Json& v) -> void {
        if (v.is_number_float()) v = number_mark + double_text(v.get<double>());
        else if (v.is_structured())
            for (auto& e : v) self(self, e);
    };
    mark_doubles(mark_doubles, j);
    try {
        std::string text = j.dump(indent, ' ', false, Json::error_handler_t::strict);
        const std::string dumped = Json(number_mark).dump(), marked = dumped.substr(0, dumped.size() - 1);
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(marked, from)) != std::string::npos;) {
            const std::size_t start = at + marked.size(), close = text.find('"', start);
            out.append(text, from, at - from).append(text, start, close - start);
            from = close + 1;
        }
        out.append(text, from);
        return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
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
        case Json::value_t::number_float: return "floating point `" + double_text(j.get<double>()) + "`";
        case Json::value_t::string:
            if (is_number_mark(j)) return "floating point `" + j.get<std::string>().substr(number_mark.size()) + "`";
            return "string " + j.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

}  // namespace velk::json::reference
