#include <velk/openrpc/envelope.hpp>

namespace openrpc {

Result<Json> parse_rpc_response(std::string_view text) {
    auto parsed = parse_json(text, {.reject_duplicate_top_level_members = true});
    if (!parsed) return OpenRpcError::deserialization("Failed to parse response: " + parsed.error().message);
    if (!parsed->is_object()) {
        return OpenRpcError::deserialization("Failed to parse response: " +
                                             detail::invalid_type(*parsed, "struct JsonRpcResponse"));
    }
    // The result is taken out before the envelope is read so that a large one is not copied.
    Json result;
    if (auto it = parsed->find("result"); it != parsed->end()) {
        result = std::move(*it);
        parsed->erase(it);
    }
    auto response = from_json<JsonRpcResponse>(std::move(*parsed));
    if (!response) return OpenRpcError::deserialization("Failed to parse response: " + response.error().message);
    if (response->error) {
        auto& e = *response->error;
        return OpenRpcError::rpc_error(e.code, std::move(e.message), std::move(e.data));
    }
    if (result.is_null()) return OpenRpcError::invalid_response("Response contains neither result nor error");
    return result;
}

}  // namespace openrpc
