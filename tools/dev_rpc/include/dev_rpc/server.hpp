#pragma once
// The JSON-RPC 2.0 over HTTP/1.1 Unix-socket server shared by the development servers.
// Handlers see plain JSON; HTTP and the socket stay inside the library.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dev_rpc {

using Json = nlohmann::json;

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

/// Thrown by a handler to answer with a JSON-RPC error object; the dispatcher catches it.
struct Error : std::runtime_error {
    Error(int code, std::string message) : std::runtime_error(std::move(message)), code(code) {}
    int code;
};

/// Takes the request's params (always an object; an absent params arrives as {}) and returns
/// the result. Runs on any of the server's threads, possibly several at once.
using Handler = std::function<Json(const Json& params)>;

class Dispatcher {
public:
    void add(std::string method, Handler handler);

    /// The response body for one HTTP request body: a response object, an array of them for
    /// a batch, or empty when the body held only notifications. Never throws.
    std::string handle(std::string_view body) const;

private:
    std::string handle_body(std::string_view body) const;
    std::optional<Json> handle_one(const Json& request) const;
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Reading params; each throws Error{invalid_params, ...} naming the member.
const Json& required(const Json& params, std::string_view name);
std::string required_string(const Json& params, std::string_view name);
std::optional<std::int64_t> optional_int(const Json& params, std::string_view name);

struct ServerOptions {
    std::string socket_path;
    std::size_t body_limit = 16 * 1024 * 1024;
    /// A connection that has not sent its whole next request within this is closed, so that
    /// silent or dripping clients cannot hold the server's descriptors.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
    /// Connections served at once; more wait in the accept queue. 0: the descriptor limit less
    /// a reserve, so that the server always has room to answer.
    std::size_t max_connections = 0;
    /// Threads serving connections. 0: one per processor, at least 4. Each hand-over of a
    /// connection between threads costs more than a short handler: servers whose handlers never
    /// block serve faster with few.
    unsigned threads = 0;
    /// Runs once when SIGINT or SIGTERM arrives, after the socket stopped accepting and
    /// before the server returns.
    std::function<void()> on_shutdown;
};

/// Binds the socket (creating its missing folders with mode 0700, replacing a stale socket
/// file but nothing else) with mode 0600 whatever the umask, serves until SIGINT or
/// SIGTERM, then removes the socket. Returns the exit status; a failure to bind is
/// reported on stderr with status 1.
int serve(const ServerOptions& options, const Dispatcher& dispatcher);

}  // namespace dev_rpc
