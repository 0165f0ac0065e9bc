#pragma once
// JSON-RPC 2.0 calls carried as HTTP/1.1 POST requests on a Unix-domain socket, one new
// connection per call.

#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/error.hpp>
#include <velk/openrpc/record.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

/// One endpoint and its request counter. Holds no connection between calls; calls may overlap.
class OpenRpcTransport {
public:
    /// Checks that something accepts connections at `path` (one connection, closed at once).
    static boost::asio::awaitable<Result<OpenRpcTransport>> unix_socket(std::string path);

    /// One call: `params` written as the request's "params", the result read as R.
    template <Record R, class T>
    boost::asio::awaitable<Result<R>> call(std::string method, T params) const {
        const std::uint64_t id = next_id_->fetch_add(1, std::memory_order_acq_rel);
        auto body = write_compact(JsonRpcRequest<T>{"2.0", std::move(method), std::move(params), id});
        if (!body) co_return OpenRpcError::serialization(std::move(body.error().message));
        auto value = co_await call_unix_http(std::move(*body));
        if (!value) co_return value.error();
        auto record = from_json<R>(*value);
        if (!record) co_return OpenRpcError::deserialization("Failed to deserialize result: " + record.error().message);
        co_return std::move(*record);
    }

    const std::string& socket_path() const { return socket_path_; }
    const std::string& request_path() const { return request_path_; }

private:
    explicit OpenRpcTransport(std::string socket_path);

    // Exchanges the written request and reads the response into its result value.
    boost::asio::awaitable<Result<Value>> call_unix_http(std::string request) const;

    std::string socket_path_;
    std::string request_path_ = "/rpc";
    std::unique_ptr<std::atomic<std::uint64_t>> next_id_;
};

}  // namespace openrpc
