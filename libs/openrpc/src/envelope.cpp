/*
 * Turns the body of a JSON-RPC reply into its result value or an OpenRpcError. The body passes
 * three checks in turn: JSON syntax, an object at the top, then the fields of JsonRpcResponse.
 * Failing one of them ends the work with a deserialization error.
 */
#include <velk/openrpc/envelope.hpp>

namespace velk::openrpc {

Result<Value> parse_rpc_response(std::string_view text, const Sharing& sharing) {
    return parse_rpc_response(std::string(text), sharing);
}

Result<Value> parse_rpc_response(std::string&& text, const Sharing& sharing) {
    // A top-level name given twice, such as two "result" members, fails the parse instead of one
    // of them winning.
    const ParseOptions options{.reject_duplicate_top_level_members = true, .shed_text = false, .sharing = sharing};
    auto parsed = parse_json(std::move(text), options);
    if (!parsed) {
        // A body that is not UTF-8 is refused as such, whatever else is wrong with its JSON.
        if (const auto& err = parsed.error().not_utf8)
            return OpenRpcError::deserialization("Response is not valid UTF-8: " + err->message());
        return OpenRpcError::deserialization("Failed to parse response: " + parsed.error().message);
    }
    if (!parsed->is_object()) {
        return OpenRpcError::deserialization("Failed to parse response: " +
                                             detail::invalid_type(*parsed, "struct JsonRpcResponse"));
    }
    auto response = from_json<JsonRpcResponse>(*parsed);
    if (!response) return OpenRpcError::deserialization("Failed to parse response: " + response.error().message);
    // Looked at before result, so a reply carrying both is reported as the error.
    if (response->error) {
        auto& e = *response->error;
        return OpenRpcError::rpc_error(e.code, std::move(e.message), std::move(e.data));
    }
    if (!response->result) return OpenRpcError::invalid_response("Response contains neither result nor error");
    return std::move(*response->result);
}

}  // namespace velk::openrpc
