#pragma once
// The JSON-RPC 2.0 envelope: the request written around a parameter record, the response
// read back into its result value or the error it stands for.

#include <velk/base/export.hpp>
#include <velk/openrpc/error.hpp>
#include <velk/openrpc/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::openrpc {

template <class T>
struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    std::string method;
    T params;
    std::uint64_t id = 0;

    BOOST_DESCRIBE_CLASS(JsonRpcRequest, (), (jsonrpc, method, params, id), (), ())
    friend constexpr std::string_view velk_record_name(const JsonRpcRequest*) { return "JsonRpcRequest"; }
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Value> data;
};
VELK_RECORD(JsonRpcError, code, message, data)

struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<Value> result;
    std::optional<JsonRpcError> error;
    std::uint64_t id = 0;
};
VELK_RECORD(JsonRpcResponse, jsonrpc, result, error, id)

/// Reads a response body (which must be UTF-8): the result value, or the error it stands for.
/// `sharing` says whether helper threads read a large one (by default none do).
VELK_API Result<Value> parse_rpc_response(std::string_view text, const Sharing& sharing = {});
/// The same, the value keeping the body (its strings are read where they stand, not copied).
VELK_API Result<Value> parse_rpc_response(std::string&& text, const Sharing& sharing = {});
inline Result<Value> parse_rpc_response(const char* text) { return parse_rpc_response(std::string_view(text)); }

}  // namespace velk::openrpc
