#include <velk/openrpc/json.hpp>
#include <velk/openrpc/record.hpp>

#include <exception>
#include <set>
#include <stdexcept>
#include <string>

namespace openrpc {
namespace {

// Thrown from the parser callback to stop reading; never leaves this file.
struct Refused {
    std::string message;
};

// nlohmann puts the position in the middle ("parse error at line 1, column 6: <what>"); our
// messages end with it.
std::string parse_error_message(const Json::parse_error& e) {
    const std::string what = e.what();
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

}  // namespace

JsonResult<Json> parse_json(std::string_view text, ParseOptions options) {
    std::set<std::string> top_level_keys;
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            throw Refused{"nesting deeper than " + std::to_string(max_json_depth) + " levels"};
        }
        if (options.reject_duplicate_top_level_members && event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!top_level_keys.insert(key).second) throw Refused{"duplicate member " + Json(key).dump()};
        }
        return true;
    };
    try {
        return JsonResult<Json>(boost::system::in_place_value, Json::parse(text.begin(), text.end(), callback));
    } catch (const Refused& r) {
        return JsonError{r.message};
    } catch (const Json::parse_error& e) {
        return JsonError{parse_error_message(e)};
    } catch (const std::exception& e) {
        return JsonError{e.what()};
    }
}

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace detail {

std::string describe_kind(const Json& j) {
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

JsonResult<std::string> dump(const OrderedJson& j, int indent) {
    try {
        return JsonResult<std::string>(boost::system::in_place_value,
                                        j.dump(indent, ' ', false, OrderedJson::error_handler_t::strict));
    } catch (const std::exception& e) {
        const std::string what = e.what();
        const auto close = what.find("] ");
        return JsonError{close == std::string::npos ? what : what.substr(close + 2)};
    }
}

}  // namespace detail
}  // namespace openrpc
