#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/json.hpp>

namespace openrpc {

Result<Value> parse_rpc_response(std::string_view text) {
    auto parsed = parse_json(text, {.reject_duplicate_top_level_members = true});
    if (!parsed) return OpenRpcError::deserialization("Failed to parse response: " + parsed.error().message);
    if (!parsed->is_object()) {
        return OpenRpcError::deserialization("Failed to parse response: " +
                                             detail::invalid_type(*parsed, "struct JsonRpcResponse"));
    }
    auto response = from_json<JsonRpcResponse>(*parsed);
    if (!response) return OpenRpcError::deserialization("Failed to parse response: " + response.error().message);
    if (response->error) {
        auto& e = *response->error;
        std::optional<Json> data;
        if (e.data) data = to_nlohmann(*e.data);
        return OpenRpcError::rpc_error(e.code, std::move(e.message), std::move(data));
    }
    if (!response->result) return OpenRpcError::invalid_response("Response contains neither result nor error");
    return Result<Value>(boost::system::in_place_value, std::move(*response->result));
}

}  // namespace openrpc
