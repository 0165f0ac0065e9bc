#pragma once
// JSON-RPC 2.0 calls carried as HTTP/1.1 POST requests on a Unix-domain socket, one new
// connection per call.

#include <velk/base/export.hpp>
#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/error.hpp>
#include <velk/openrpc/record.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::openrpc {

/// What a remote operation gives when awaited: its result record or the call's error.
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

using Deadline = std::chrono::steady_clock::time_point;

/// The bound on each call of a transport: connecting, sending and reading the whole response.
struct CallTimeout {
    std::chrono::nanoseconds limit;
    std::string source;  // named in the expiry message when not empty, e.g. "VELK_TIMEOUT"
    friend bool operator==(const CallTimeout&, const CallTimeout&) = default;
};

/// The bound as messages show it: "2.5s (VELK_TIMEOUT)", "0.05s", "3s".
VELK_API std::string describe(const CallTimeout& timeout);

/// How much of a response a call reads before refusing it. Each part of the framing has a bound
/// of its own, so that no framing a server chooses makes a call hold more than the largest of
/// them and one read, besides the body. A response past one fails with Transport "response
/// header line longer than 8192 bytes", "response has more than 100 header fields", and so on,
/// naming the part and its bound.
struct ResponseLimits {
    std::size_t line_bytes = 8u << 10;        // the status line, each header line, each trailer line
    std::size_t fields = 100;                 // the header fields of one head; the trailer fields
    std::size_t head_bytes = 32u << 10;       // all heads of a response, interim ones included
    std::size_t chunk_line_bytes = 4u << 10;  // each chunk-size line with its extensions
    std::size_t trailer_bytes = 32u << 10;    // everything after the last chunk's size line
    std::uint64_t body_bytes = 256ull << 20;  // the body, however it is framed
    friend bool operator==(const ResponseLimits&, const ResponseLimits&) = default;
};

/// What becomes of a connection that a bounded call gave up on once connected, when its request
/// may have reached the server, which may still act on it: by default it is closed; a handler
/// takes the descriptor over instead (and closes it in the end), told whether the whole
/// request was sent. It runs on the call's strand, or on the calling thread for a blocking call.
using CutOffHandler = std::function<void(int connection, bool whole_request_sent)>;

/// What one call did, told to a trace handler once it has ended.
struct CallTrace {
    std::string_view socket;
    std::string_view method;
    std::uint64_t id = 0;
    std::string_view request;   // the body sent
    unsigned status = 0;        // of the HTTP response; 0 when none was read
    std::string_view response;  // its body, when one was read whole
    std::chrono::nanoseconds took{};
    const OpenRpcError* error = nullptr;  // when the call failed
};
using TraceHandler = std::function<void(const CallTrace&)>;

/// One endpoint and its request counter. Holds no connection between calls; calls may overlap.
class VELK_API OpenRpcTransport {
public:
    /// Checks that something accepts connections at `path` (one connection, closed at once).
    /// Without a `timeout` a call waits for its response as long as it takes; with one, a call
    /// that has not read its whole response within the limit fails with Transport
    /// "no response from {path} within 2.5s (VELK_TIMEOUT)", followed by "; the server may
    /// still complete the call" once it had connected. A server whose accept queue is
    /// full is waited for, as by a blocking connect, within the same bound; any other failure
    /// to connect is immediate.
    static Task<OpenRpcTransport> unix_socket(std::string path, std::optional<CallTimeout> timeout = {});

    /// One call: `params` written as the request's "params", the result read as R. A `deadline`
    /// ends the call at that time too, with Transport "no response from {path} by the caller's
    /// deadline", when the transport's own limit has not ended it first. A server that closes
    /// while the request is still being written may have answered first: what it sent is read,
    /// and a whole response is judged as any other; without one, the write's error stands.
    template <Record R, class T>
    Task<R> call(std::string method, T params, std::optional<Deadline> deadline = {}) const {
        const std::uint64_t id = next_id_->fetch_add(1, std::memory_order_acq_rel);
        auto body = write_compact(JsonRpcRequest<T>{"2.0", method, std::move(params), id});
        if (!body) co_return OpenRpcError::serialization(std::move(body.error().message));
        auto value = co_await call_unix_http(std::move(*body), deadline, method, id);
        if (!value) co_return value.error();
        auto record = from_json<R>(*value);
        if (!record) co_return OpenRpcError::deserialization("Failed to deserialize result: " + record.error().message);
        co_return std::move(*record);
    }

    const std::string& socket_path() const { return socket_path_; }
    const std::string& request_path() const { return request_path_; }
    const std::optional<CallTimeout>& timeout() const { return timeout_; }

    /// Tells `handler` of every call from now on, once it has ended, on the call's thread.
    void on_trace(TraceHandler handler) { trace_ = std::move(handler); }

    /// Hands the connections of the calls that run out of time to `handler` from now on.
    void on_cut_off(CutOffHandler handler) { cut_off_ = std::move(handler); }

    /// Whether helper threads read a large response from now on (by default none do).
    void share_reading(Sharing sharing) { sharing_ = sharing; }

    /// The bounds on each response from now on.
    void limit_responses(ResponseLimits limits) { limits_ = limits; }
    const ResponseLimits& response_limits() const { return limits_; }

    /// From now on, every call is made with blocking system calls on the awaiting thread, outside
    /// the runtime: it has ended when `co_await` returns. A call's bound (the time-out, the
    /// deadline) is kept by waiting in poll() on the connection, and by the kernel's own wait for a
    /// connect to a full accept queue, with the same messages and the same hand-over of a cut-off
    /// connection as on the runtime. Calls may run at once on several threads, each on its own
    /// connection. A signal that interrupts such a call calls `on_interrupt` (when given) on that
    /// thread; then the call goes on.
    void block_calls(std::function<void()> on_interrupt = {}) {
        blocking_ = true;
        on_interrupt_ = std::move(on_interrupt);
    }

private:
    OpenRpcTransport(std::string socket_path, std::optional<CallTimeout> timeout);

    // Exchanges the written request and reads the response into its result value.
    Task<Value> call_unix_http(std::string request, std::optional<Deadline> deadline, std::string_view method,
                               std::uint64_t id) const;

    std::string socket_path_;
    std::string request_path_ = "/rpc";
    std::optional<CallTimeout> timeout_;
    std::unique_ptr<std::atomic<std::uint64_t>> next_id_;
    CutOffHandler cut_off_;
    ResponseLimits limits_;
    bool blocking_ = false;
    std::function<void()> on_interrupt_;
    TraceHandler trace_;
    Sharing sharing_;
};

}  // namespace velk::openrpc
