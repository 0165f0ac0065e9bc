#pragma once
// The error of every remote call, and the one-line error of everything built on top.

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace openrpc {

using Json = nlohmann::json;

/// What went wrong in a remote call. `message` is the payload of the text variants and the
/// server's message for `RpcError`; `code` and `data` belong to `RpcError` alone.
struct OpenRpcError {
    enum class Kind { Connection, Serialization, Deserialization, Transport, RpcError, InvalidResponse };

    Kind kind = Kind::Connection;
    std::string message;
    std::int64_t code = 0;
    std::optional<Json> data;

    static OpenRpcError connection(std::string m) { return {Kind::Connection, std::move(m), 0, std::nullopt}; }
    static OpenRpcError serialization(std::string m) { return {Kind::Serialization, std::move(m), 0, std::nullopt}; }
    static OpenRpcError deserialization(std::string m) { return {Kind::Deserialization, std::move(m), 0, std::nullopt}; }
    static OpenRpcError transport(std::string m) { return {Kind::Transport, std::move(m), 0, std::nullopt}; }
    static OpenRpcError invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m), 0, std::nullopt}; }
    static OpenRpcError rpc_error(std::int64_t code, std::string m, std::optional<Json> data) {
        return {Kind::RpcError, std::move(m), code, std::move(data)};
    }

    /// The display text, e.g. "Connection error: Failed to connect to /x: No such file or directory".
    std::string text() const;

    friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;
};

/// The structural debug form: variant name and payload.
std::ostream& operator<<(std::ostream& os, const OpenRpcError& e);

[[noreturn]] void throw_exception_from_error(const OpenRpcError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, OpenRpcError>;

/// A general error carrying one line of text; an OpenRpcError passes into it as its text form.
struct Error {
    std::string message;

    Error() = default;
    Error(std::string m) : message(std::move(m)) {}
    Error(const char* m) : message(m) {}
    Error(const OpenRpcError& e) : message(e.text()) {}

    friend bool operator==(const Error&, const Error&) = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T = void>
using Outcome = boost::system::result<T, Error>;

}  // namespace openrpc
