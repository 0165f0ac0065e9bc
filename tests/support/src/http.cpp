/*
 * Builds HTTP/1.1 messages as plain strings and talks to Unix-socket servers with blocking calls.
 * The builders let a test choose how a body is framed: by length, in chunks or by closing the
 * connection. HttpConnection reads through a buffer that carries surplus bytes over to the next
 * response. On top of it, call() sends one JSON-RPC request through post() on a new connection,
 * and result_of() and error_of() unwrap the outcome the test expects and throw on the other.
 */
#include <velk_test/http.hpp>

#include "sys.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velk_test {
namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Whatever";
    }
}

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

// Adds a missing final CRLF so the next part starts on its own line. Empty input stays empty,
// since a lone CRLF would end the head too soon.
std::string header_lines(std::string_view extra) {
    std::string out(extra);
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string http_request(std::string_view body, std::string_view extra_headers) {
    return "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n" + header_lines(extra_headers) + "\r\n" + std::string(body);
}

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
    return status_line(status) + "content-length: " + std::to_string(body.size()) + "\r\n" +
           header_lines(extra_headers) + "\r\n" + std::string(body);
}

std::string http_chunked_response(int status, std::string_view body, std::size_t chunk) {
    std::string out = status_line(status) + "transfer-encoding: chunked\r\n\r\n";
    // A chunk size of zero would never advance the loop.
    chunk = std::max<std::size_t>(chunk, 1);
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::string_view part = body.substr(i, chunk);
        char size[32];
        // Chunk sizes are hexadecimal. With chunks of 3, "hello" becomes 3, "hel", 2, "lo", each
        // followed by CRLF; a 16-byte chunk is announced as 10.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string http_close_delimited_response(int status, std::string_view body) {
    return status_line(status) + "connection: close\r\n\r\n" + std::string(body);
}

int connect_unix(const std::string& path) {
    const sockaddr_un addr = detail::unix_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) detail::throw_errno("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved because close() may overwrite the errno that callers read after a -1.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The probe is a real connection that closes without sending, so a FakeServer lists it among its
// connections.
bool socket_accepts(const std::string& path) {
    const int fd = connect_unix(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Binding creates the socket file and closing the descriptor does not remove it. As listen() is
// never called, later connects are refused.
void make_stale_socket(const std::string& path) {
    const sockaddr_un addr = detail::unix_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) detail::throw_errno("socket");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int e = errno;
    ::close(fd);
    errno = e;
    if (bound != 0) detail::throw_errno("bind " + path);
}

// Opens up to 64 connections and stops at the first that fails. Only EAGAIN sets `full`; it stays
// false after another error or when all 64 fit.
FullQueue::FullQueue(const std::string& path) {
    const sockaddr_un addr = detail::unix_address(path);
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) detail::throw_errno("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            full = errno == EAGAIN;
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
    }
}

FullQueue::~FullQueue() {
    for (int fd : fds_) ::close(fd);
}

HttpConnection::HttpConnection(const std::string& socket_path) {
    fd_ = connect_unix(socket_path);
    if (fd_ < 0) detail::throw_errno("connect " + socket_path);
    // After 20 s without data recv fails, and read_some() turns that into an exception.
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) detail::throw_errno("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An empty string means end of stream, since errors throw.
std::string HttpConnection::read_some() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) detail::throw_errno("recv");
        return std::string(buffer, static_cast<std::size_t>(n));
    }
}

// Reads until the blank line, then until content-length bytes are buffered. Whatever follows the
// body stays in pending_ for the next call, and a missing content-length gives an empty body.
HttpResponse HttpConnection::read_response() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        const std::string chunk = read_some();
        if (chunk.empty()) throw std::runtime_error("connection closed before a response head; got: " + pending_);
        pending_ += chunk;
    }
    HttpResponse response;
    response.head = pending_.substr(0, head_end + 4);
    pending_.erase(0, head_end + 4);
    // Takes the three characters after the first space, so "HTTP/1.1 503 Service Unavailable"
    // gives 503.
    response.status = std::atoi(response.head.substr(response.head.find(' ') + 1, 3).c_str());
    std::size_t length = 0;
    const std::string head = lower(response.head);
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text: two for the CRLF, which ties the match to a line
        // start, and 15 for the name and colon.
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    while (pending_.size() < length) {
        const std::string chunk = read_some();
        if (chunk.empty()) throw std::runtime_error("connection closed inside a response body");
        pending_ += chunk;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
}

// Blocks until the peer closes or sends something. Unread bytes or newly arriving data give false,
// and such new data is not kept.
bool HttpConnection::peer_closed() { return pending_.empty() && read_some().empty(); }

HttpResponse post(const std::string& socket_path, std::string_view body) {
    HttpConnection connection(socket_path);
    connection.send(http_request(body));
    return connection.read_response();
}

Json call(const std::string& socket_path, std::string_view method, const Json& params) {
    const Json request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    const HttpResponse response = post(socket_path, request.dump());
    if (response.status != 200) {
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for " + std::string(method));
    }
    // Invalid JSON in the body makes parse() throw.
    return Json::parse(response.body);
}

Json result_of(const std::string& socket_path, std::string_view method, const Json& params) {
    Json response = call(socket_path, method, params);
    if (!response.contains("result")) throw std::runtime_error(std::string(method) + " failed: " + response.dump());
    return response["result"];
}

Json error_of(const std::string& socket_path, std::string_view method, const Json& params) {
    Json response = call(socket_path, method, params);
    // A response holding both members counts as not failed.
    if (response.contains("result") || !response.contains("error"))
        throw std::runtime_error(std::string(method) + " did not fail: " + response.dump());
    return response["error"];
}

}  // namespace velk_test
