#pragma once
// Raw HTTP/1.1 messages, and a small blocking client for a server on a Unix socket.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk_test {

using Json = nlohmann::json;

// Raw messages.

/// A POST to /rpc exactly as the velk clients write it. `extra_headers` are raw header lines
/// ("name: value\r\n..."), written after content-length.
std::string http_request(std::string_view body, std::string_view extra_headers = {});
/// "HTTP/1.1 <status> <reason>\r\n" + content-length framing + body. `extra_headers` are raw
/// header lines, written after content-length.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});
/// The body sent with chunked transfer encoding in chunks of `chunk` bytes.
std::string http_chunked_response(int status, std::string_view body, std::size_t chunk = 3);
/// No content-length, body ends when the server closes.
std::string http_close_delimited_response(int status, std::string_view body);

// Unix sockets.

/// A connected stream socket, or -1 (errno set) when nothing accepts at `path`.
int connect_unix(const std::string& path);
bool socket_accepts(const std::string& path);
/// Leaves a socket file at `path` that nothing listens on, as a crashed server leaves it.
void make_stale_socket(const std::string& path);

/// Connections that fill the accept queue of a server that is not accepting, held open until
/// destroyed. `full` says whether the queue is full (a non-blocking connect met EAGAIN).
struct FullQueue {
    explicit FullQueue(const std::string& path);
    ~FullQueue();
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;
    bool full = false;

private:
    std::vector<int> fds_;
};

// A blocking client.

struct HttpResponse {
    int status = 0;
    std::string head;
    std::string body;
};

/// One client connection; reads fail after 20 s instead of hanging a test.
class HttpConnection {
public:
    explicit HttpConnection(const std::string& socket_path);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void send(std::string_view bytes);
    HttpResponse read_response();  // a content-length (or empty) body
    bool peer_closed();            // the next read sees end of stream

private:
    std::string read_some();
    int fd_ = -1;
    std::string pending_;
};

/// POSTs a raw body on a new connection.
HttpResponse post(const std::string& socket_path, std::string_view body);

/// One JSON-RPC call (id 1) on a new connection; the whole response object. Throws unless the
/// status is 200.
Json call(const std::string& socket_path, std::string_view method, const Json& params = Json::object());
/// call() that expects a result and returns it.
Json result_of(const std::string& socket_path, std::string_view method, const Json& params = Json::object());
/// call() that expects an error and returns it.
Json error_of(const std::string& socket_path, std::string_view method, const Json& params = Json::object());

}  // namespace velk_test
