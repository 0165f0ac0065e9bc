#pragma once
// One fake server for every test layer: a Unix socket in a fresh temp dir, ready before the
// constructor returns, that records the raw bytes of every connection and answers each
// complete HTTP request with whatever bytes the handler scripts.

#include <velk_test/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_test {

/// One complete HTTP request as the server received it.
struct Request {
    std::string raw;   // every byte of the request: head and body
    std::string head;  // request line and header lines, up to and including the blank line
    std::string body;  // the content-length bytes after the head
    Json json;         // the body parsed as JSON (null when it is not JSON)
    std::string method() const;  // json["method"] when present, else ""
};

/// What the server does with one request.
struct Reply {
    std::string bytes;   // written back verbatim, then the connection is closed
    bool hang = false;   // write `bytes`, then keep the connection open until the server stops
                         // (or the peer closes it)
    /// After `bytes`, each piece this yields, in turn, until it yields an empty one, the peer
    /// closes or the server stops (a response without end, for a client's limits).
    std::function<std::string()> stream;
};

/// Called on the connection's own thread, so calls overlap when connections do.
using Handler = std::function<Reply(const Request&)>;

/// Everything one connection carried, in accept order.
struct Connection {
    std::string received;  // raw bytes read until the request was complete or the peer closed
    bool request_complete = false;
    bool closed_by_peer = false;  // the peer closed first: before a complete request, or during a hang
    std::uint64_t sent = 0;       // bytes of the reply the socket took
};

/// How the server listens: its accept queue, how long it accepts nothing at first, and how much
/// of a request it reads.
struct Listening {
    int backlog = 4096;
    std::chrono::milliseconds accept_after{0};
    /// Once this many bytes of a connection are in, the handler answers what came so far,
    /// complete request or not, and the rest is never read: a server refusing a request early.
    /// Such a request is not among requests().
    std::optional<std::size_t> answer_after;
};

class FakeServer {
public:
    /// The default handler answers with the result {}.
    explicit FakeServer(Handler handler = {}, Listening listening = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& path() const;   // the socket's path
    const std::string& dir() const;    // the temp dir holding it; removed with the server

    void set_handler(Handler handler);

    std::vector<Connection> connections() const;  // so far, in accept order
    std::vector<Request> requests() const;        // complete requests so far, in arrival order
    std::vector<std::string> methods() const;     // "method" of each request, in arrival order
    std::vector<Json> bodies() const;             // parsed bodies of each request

    /// Waits until at least n connections have ended (closed by the peer or answered).
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// Stops listening and removes the socket file (the dir stays until destruction).
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Replies and handlers. The raw HTTP builders are in http.hpp.

/// 200 with {"jsonrpc":"2.0","result":<result>,"id":<the request's id>}. The result is raw JSON
/// text, sent as written, so numbers and member order reach the client exactly.
Reply rpc_result(std::string_view result, const Request& req);
/// 200 with {"jsonrpc":"2.0","error":{"code":..,"message":..[,"data":..]},"id":<the request's id>}.
Reply rpc_error(std::int64_t code, std::string_view message, const Request& req, const Json* data = nullptr);

/// A handler that answers every request with `result` (raw JSON text).
Handler answer(std::string result);
/// A handler that answers every request with an RPC error.
Handler rpc_failure(std::int64_t code, std::string message);
/// A handler that takes the request and never answers: a peer that is stopped or stuck.
Handler stall();
/// Each request goes to the next handler; the last one repeats.
Handler in_turn(std::vector<Handler> handlers);
/// A handler that answers by method name; unknown methods get RPC error -32601.
Handler by_method(Handler fallback, std::vector<std::pair<std::string, Handler>> routes);

}  // namespace velk_test
