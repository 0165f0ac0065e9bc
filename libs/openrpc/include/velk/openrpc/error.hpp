#pragma once
// The error of every remote call, and the one-line error of everything built on top.

#include <velk/openrpc/json.hpp>

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace openrpc {

/// What went wrong in a remote call. `message` is the payload of the text variants and the
/// server's message for `RpcError`; `code` and `data` belong to `RpcError` alone. Made by the
/// named factories: no string or JSON value converts into one, so a Result<std::string> or
/// Result<Json> takes such a value as its result.
struct OpenRpcError {
    enum class Kind { Connection, Serialization, Deserialization, Transport, RpcError, InvalidResponse };

    Kind kind = Kind::Connection;
    std::string message;
    std::int64_t code = 0;
    std::optional<Json> data;

    OpenRpcError() = default;

    static OpenRpcError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    static OpenRpcError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    static OpenRpcError deserialization(std::string m) { return {Kind::Deserialization, std::move(m)}; }
    static OpenRpcError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
    static OpenRpcError invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }
    static OpenRpcError rpc_error(std::int64_t code, std::string m, std::optional<Json> data) {
        return {Kind::RpcError, std::move(m), code, std::move(data)};
    }

    /// The display text, e.g. "Connection error: Failed to connect to /x: No such file or directory".
    std::string text() const;

    friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;

private:
    OpenRpcError(Kind k, std::string m, std::int64_t c = 0, std::optional<Json> d = std::nullopt)
        : kind(k), message(std::move(m)), code(c), data(std::move(d)) {}
};

/// The structural debug form: variant name and payload.
std::ostream& operator<<(std::ostream& os, const OpenRpcError& e);

[[noreturn]] void throw_exception_from_error(const OpenRpcError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, OpenRpcError>;

/// A general error carrying one line of text; an OpenRpcError passes into it as its text form.
/// A text becomes one only through `msg`, so that an Outcome<std::string> (or of anything else
/// built from text) takes a plain string as its value.
struct Error {
    std::string message;

    Error() = default;
    Error(const OpenRpcError& e) : message(e.text()) {}

    static Error msg(std::string m) {
        Error e;
        e.message = std::move(m);
        return e;
    }

    friend bool operator==(const Error&, const Error&) = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T = void>
using Outcome = boost::system::result<T, Error>;

}  // namespace openrpc
