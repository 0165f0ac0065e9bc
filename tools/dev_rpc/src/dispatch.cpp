// JSON-RPC 2.0 request handling, kept apart from the HTTP layer.

#include "dev_rpc/server.hpp"

#include <utility>
#include <vector>

namespace dev_rpc {
namespace {

// Deep nesting is refused while reading, so that writing and destroying a value never
// recurse far.
constexpr int max_depth = 512;

// Builds the value from SAX events in one pass (nlohmann's callback parser rescans the
// parent container at the end of every object and array: quadratic in its size) and
// refuses more than max_depth levels of nesting.
class Reader {
public:
    // Like the other value events it returns true, which tells sax_parse to go on; only open()
    // past the limit and parse_error() return false and end the parse.
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        // operator[] inserts a null member or finds the existing one, so a repeated key reuses its
        // slot and the last value wins: {"a":1,"a":2} reads as {"a":2}.
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    // Overflow (1e400) arrives here too, as out_of_range rather than parse_error.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = std::string("Parse error: ") + e.what();
        return false;
    }

    // Tells the depth refusal from a syntax error: open() stops the parse without a parse_error()
    // call, so error() is empty then.
    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }
    Json& value() { return root_; }

private:
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    // Where the next value goes: the root, the end of the open array, or the member
    // whose key came last.
    Json* place(Json value) {
        // Nothing is open only for the top-level value, whether a scalar or the outermost
        // container.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            // Growing the array may move its elements, but no pointer in open_ refers to them: a
            // nested container is popped before its next sibling arrives.
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        // Nested keys overwrite member_ later, which is harmless because each member's value
        // directly follows its own key event.
        return member_;
    }
    bool open(Json::value_t type) {
        // Checked before the container is placed: the 512th level is accepted, the 513th ends the
        // parse.
        if (open_.size() >= static_cast<std::size_t>(max_depth)) {
            too_deep_ = true;
            return false;
        }
        // The empty container goes into the tree first and is filled in place through this
        // pointer, so close() has nothing to copy and only pops.
        open_.push_back(place(Json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    // The path from the root to the innermost open container. The pointers lead into root_, so a
    // Reader must stay where it is while parsing.
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    bool too_deep_ = false;
    std::string error_;
};

Json error_response(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

std::string write(const Json& value) {
    // Compact output on one line. The replace handler substitutes invalid UTF-8, for instance in a
    // handler's result, where the default would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool valid_id(const Json& id) {
    return id.is_string() || id.is_number() || id.is_null();
}

}  // namespace

void Dispatcher::add(std::string method, Handler handler) {
    // A second registration under the same name replaces the first. The map has no lock, so add
    // every method before requests are handled on other threads.
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

std::string Dispatcher::handle(std::string_view body) const {
    try {
        return handle_body(body);
    } catch (...) {
        // Out of memory, most likely; the connection still gets an answer.
        return R"({"error":{"code":-32603,"message":"Internal error"},"id":null,"jsonrpc":"2.0"})";
    }
}

std::string Dispatcher::handle_body(std::string_view body) const {
    Json request;
    {
        // The inner scope destroys the reader before any handler runs; only the finished value is
        // moved out.
        Reader reader;
        if (!Json::sax_parse(body, &reader)) {
            return write(error_response(nullptr, parse_error,
                                        reader.too_deep() ? "Parse error: nesting too deep" : reader.error()));
        }
        request = std::move(reader.value());
    }

    if (!request.is_array()) {
        auto response = handle_one(request);
        // The empty string stands for "nothing to answer"; the HTTP session turns it into 204 No
        // Content.
        return response ? write(*response) : std::string();
    }
    if (request.empty()) {
        return write(error_response(nullptr, invalid_request, "Invalid Request: empty batch"));
    }
    Json responses = Json::array();
    // Elements run one after another, and the responses keep their order. A batch of a
    // notification, a call and the number 7 gives two responses: the call's, then an
    // invalid-request error with a null id.
    for (const auto& element : request) {
        if (auto response = handle_one(element)) responses.push_back(std::move(*response));
    }
    // A batch of notifications alone yields an empty body, not "[]".
    return responses.empty() ? std::string() : write(responses);
}

std::optional<Json> Dispatcher::handle_one(const Json& request) const {
    if (!request.is_object()) {
        return error_response(nullptr, invalid_request, "Invalid Request: not an object");
    }
    auto id_it = request.find("id");
    // Only a missing id makes a notification; "id": null is a call and gets an answer.
    const bool notification = id_it == request.end();
    if (!notification && !valid_id(*id_it)) {
        return error_response(nullptr, invalid_request, "Invalid Request: id must be a string, number or null");
    }
    // Requests failing the checks below are answered even without an id, using null here; silence
    // applies only once the request is well formed.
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
        // Arrays pass as well-formed here and are refused after the method lookup, so an unknown
        // method with array params reports method_not_found, not invalid_params.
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
            // The handler runs for notifications too; its result or error is dropped at the end.
            response = Json{{"jsonrpc", "2.0"}, {"result", handler->second(params)}, {"id", id}};
        } catch (const Error& e) {
            // Error derives from std::exception, so it has to be caught first, or its own code
            // would be replaced by internal_error.
            response = error_response(id, e.code, e.what());
        } catch (const std::exception& e) {
            response = error_response(id, internal_error, std::string("Internal error: ") + e.what());
        } catch (...) {
            response = error_response(id, internal_error, "Internal error");
        }
    }
    if (notification) return std::nullopt;
    return response;
}

// A null member counts as missing. The result refers into params and must not outlive it.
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

// Absent and null both give nullopt, leaving the default to the caller. A present value of the
// wrong kind throws instead: 3.0 is stored as a float and is refused, as is 9223372036854775808,
// one past the largest signed value.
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
