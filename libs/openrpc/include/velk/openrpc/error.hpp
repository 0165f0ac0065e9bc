#pragma once
// The error of every remote call.

#include <velk/base/export.hpp>
#include <velk/openrpc/json.hpp>
#include <velk/openrpc/outcome.hpp>

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace velk::openrpc {

/// What went wrong in a remote call. `message` is the payload of the text variants and the
/// server's message for `RpcError`; `code` and `data` belong to `RpcError` alone. Made by the
/// named factories: no string or JSON value converts into one, so a Result<std::string> or
/// Result<Value> takes such a value as its result.
struct VELK_API OpenRpcError {
    enum class Kind { Connection, Serialization, Deserialization, Transport, RpcError, InvalidResponse };

    Kind kind = Kind::Connection;
    std::string message;
    std::int64_t code = 0;
    std::optional<Value> data;

    OpenRpcError() = default;

    static OpenRpcError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    static OpenRpcError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    static OpenRpcError deserialization(std::string m) { return {Kind::Deserialization, std::move(m)}; }
    static OpenRpcError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
    static OpenRpcError invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }
    static OpenRpcError rpc_error(std::int64_t code, std::string m, std::optional<Value> data) {
        return {Kind::RpcError, std::move(m), code, std::move(data)};
    }

    /// The display text, e.g. "Connection error: Failed to connect to /x: No such file or directory".
    std::string text() const;

    /// Into the general error, as its text form.
    operator Error() const { return Error::msg(text()); }

    friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;

private:
    OpenRpcError(Kind k, std::string m, std::int64_t c = 0, std::optional<Value> d = std::nullopt)
        : kind(k), message(std::move(m)), code(c), data(std::move(d)) {}
};

/// The structural debug form: variant name and payload.
VELK_API std::ostream& operator<<(std::ostream& os, const OpenRpcError& e);

[[noreturn]] VELK_API void throw_exception_from_error(const OpenRpcError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, OpenRpcError>;

}  // namespace velk::openrpc
