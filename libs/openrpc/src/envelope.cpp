#include "document.hpp"

#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/json.hpp>
#include <velk/openrpc/utf8.hpp>

namespace openrpc {

Result<Value> parse_rpc_response(std::string_view text) { return parse_rpc_response(std::string(text)); }

Result<Value> parse_rpc_response(std::string&& text) {
    constexpr ParseOptions options{.reject_duplicate_top_level_members = true};
    std::optional<Value> parsed = detail::read_fast(text, options);
    if (!parsed) {
        // What the fast reader accepts is UTF-8: only the rest needs the check, which comes
        // before any judgement of the JSON.
        if (auto err = utf8::check(text))
            return OpenRpcError::deserialization("Response is not valid UTF-8: " + err->message());
        auto read = detail::read_reference(text, options);
        if (!read) return OpenRpcError::deserialization("Failed to parse response: " + read.error().message);
        parsed = std::move(*read);
    }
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
    return std::move(*response->result);
}

}  // namespace openrpc
