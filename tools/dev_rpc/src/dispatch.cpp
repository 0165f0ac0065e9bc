// JSON-RPC 2.0 request handling, kept apart from the HTTP layer.

#include "dev_rpc/server.hpp"

namespace dev_rpc {
namespace {

// Deep nesting is refused while reading, so that writing and destroying a value never
// recurse far.
constexpr int max_depth = 512;

struct TooDeep {};

Json error_response(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

std::string write(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool valid_id(const Json& id) {
    return id.is_string() || id.is_number() || id.is_null();
}

}  // namespace

void Dispatcher::add(std::string method, Handler handler) {
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

std::string Dispatcher::handle(std::string_view body) const {
    Json request;
    try {
        request = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
            if (depth > max_depth) throw TooDeep{};
            return true;
        });
    } catch (const Json::parse_error& e) {
        return write(error_response(nullptr, parse_error, std::string("Parse error: ") + e.what()));
    } catch (const TooDeep&) {
        return write(error_response(nullptr, parse_error, "Parse error: nesting too deep"));
    }

    if (!request.is_array()) {
        auto response = handle_one(request);
        return response ? write(*response) : std::string();
    }
    if (request.empty()) {
        return write(error_response(nullptr, invalid_request, "Invalid Request: empty batch"));
    }
    Json responses = Json::array();
    for (const auto& element : request) {
        if (auto response = handle_one(element)) responses.push_back(std::move(*response));
    }
    return responses.empty() ? std::string() : write(responses);
}

std::optional<Json> Dispatcher::handle_one(const Json& request) const {
    if (!request.is_object()) {
        return error_response(nullptr, invalid_request, "Invalid Request: not an object");
    }
    auto id_it = request.find("id");
    const bool notification = id_it == request.end();
    if (!notification && !valid_id(*id_it)) {
        return error_response(nullptr, invalid_request, "Invalid Request: id must be a string, number or null");
    }
    const Json id = notification ? Json(nullptr) : *id_it;

    auto version = request.find("jsonrpc");
    if (version == request.end() || *version != "2.0") {
        return error_response(id, invalid_request, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        return error_response(id, invalid_request, "Invalid Request: method must be a string");
    }
    Json params = Json::object();
    if (auto p = request.find("params"); p != request.end()) {
        if (!p->is_object() && !p->is_array()) {
            return error_response(id, invalid_request, "Invalid Request: params must be an object or an array");
        }
        params = *p;
    }

    Json response;
    auto handler = handlers_.find(method->get_ref<const std::string&>());
    if (handler == handlers_.end()) {
        response = error_response(id, method_not_found, "Method not found: " + method->get<std::string>());
    } else if (!params.is_object()) {
        response = error_response(id, invalid_params, "Invalid params: params must be an object");
    } else {
        try {
            response = Json{{"jsonrpc", "2.0"}, {"result", handler->second(params)}, {"id", id}};
        } catch (const Error& e) {
            response = error_response(id, e.code, e.what());
        } catch (const std::exception& e) {
            response = error_response(id, internal_error, std::string("Internal error: ") + e.what());
        }
    }
    if (notification) return std::nullopt;
    return response;
}

const Json& required(const Json& params, std::string_view name) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) {
        throw Error(invalid_params, "Invalid params: missing \"" + std::string(name) + "\"");
    }
    return *it;
}

std::string required_string(const Json& params, std::string_view name) {
    const Json& value = required(params, name);
    if (!value.is_string()) {
        throw Error(invalid_params, "Invalid params: \"" + std::string(name) + "\" must be a string");
    }
    return value.get<std::string>();
}

std::optional<std::int64_t> optional_int(const Json& params, std::string_view name) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return std::nullopt;
    // An unsigned value past INT64_MAX is stored as number_unsigned; get<int64_t> would wrap it.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
        throw Error(invalid_params, "Invalid params: \"" + std::string(name) + "\" must be a 64-bit integer");
    }
    return it->get<std::int64_t>();
}

}  // namespace dev_rpc
