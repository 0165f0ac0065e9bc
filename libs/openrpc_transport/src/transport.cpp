#include <velk/openrpc/transport.hpp>
#include <velk/openrpc/duration.hpp>
#include <velk/json/utf8.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace openrpc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A response larger than this is refused rather than risking the process's memory.
constexpr std::uint64_t max_body_bytes = 256ull << 20;
constexpr std::uint32_t max_head_bytes = 1u << 20;
constexpr std::size_t read_chunk_bytes = 64u << 10;

std::string system_message(int err) { return std::generic_category().message(err); }

// A string body whose buffer never grows past the body limit: a body of unknown length doubles
// it only up to 32 MiB, then takes the limit at once, so that refusing an endless body holds no
// more than the limit (the pages of a reservation are only taken as they are written).
struct capped_string_body {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > max_body_bytes) ec = http::error::body_limit;
            else body_.reserve(static_cast<std::size_t>(*length));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t extra = boost::asio::buffer_size(buffers);
            const std::size_t size = body_.size();
            if (extra > max_body_bytes - std::min<std::size_t>(size, max_body_bytes)) {
                ec = http::error::body_limit;
                return 0;
            }
            if (size + extra > body_.capacity()) {
                constexpr std::size_t doubling_until = 32u << 20;
                const std::size_t wanted = body_.capacity() < doubling_until ? 2 * body_.capacity() : max_body_bytes;
                body_.reserve(std::max(size + extra, std::min<std::size_t>(wanted, max_body_bytes)));
            }
            // Appended, not resized and copied over: the room is there, and need not be zeroed first.
            for (const auto b : boost::beast::buffers_range_ref(buffers))
                body_.append(static_cast<const char*>(b.data()), b.size());
            ec = {};
            return extra;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// A plain non-blocking connect: on a Unix socket it completes at once or fails at once (with a
// full accept queue, EAGAIN), so the real reason is known here and not at the first write.
// With `wait`, a blocking connect instead, bounded by `*wait` when that holds a limit: the
// kernel queues it behind the accept queue's other waiters, as every blocking client is
// queued; EAGAIN when the limit passed. Either way the socket comes out non-blocking, unless
// the wait says it is to stay blocking.
struct Wait {
    std::optional<std::chrono::nanoseconds> limit;  // none: as long as it takes
    bool stay_blocking = false;                      // the socket comes out blocking
    const std::function<void()>* on_interrupt = nullptr;  // told of each signal on the way
};
int connect_unix(const std::string& path, int& fd_out, std::optional<Wait> wait = std::nullopt) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string::npos) return EINVAL;
    if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // An empty path is passed with no name at all, which the kernel rejects, rather than as
    // the empty name in the abstract namespace.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return errno;
    if (wait && wait->limit) {
        // A zero time-out would mean none.
        const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*wait->limit).count(), 1);
        const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int err = 0;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        if (errno == EINTR && wait) {
            if (wait->on_interrupt && *wait->on_interrupt) (*wait->on_interrupt)();
            continue;
        }
        err = wait && errno == EINPROGRESS ? EAGAIN : errno;
        break;
    }
    if (!err && wait && !wait->stay_blocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) err = errno;
    if (err) {
        ::close(fd);
        return err;
    }
    fd_out = fd;
    return 0;
}

OpenRpcError connect_error(const std::string& path, int err) {
    return OpenRpcError::connection("Failed to connect to " + path + ": " + system_message(err));
}

// Connects as a blocking connect would: a server whose accept queue is full (EAGAIN) is waited
// for, in the kernel's queue of waiting connects, until `until` when given, on a thread of its
// own so that the runtime goes on. Yields the connect's error, EAGAIN when `until` passed.
asio::awaitable<int> connect_waiting(const std::string& path, int& fd_out, std::optional<Clock::time_point> until) {
    if (const int err = connect_unix(path, fd_out); err != EAGAIN) co_return err;
    std::optional<std::chrono::nanoseconds> limit;
    if (until) {
        limit = *until - Clock::now();
        if (*limit <= std::chrono::nanoseconds::zero()) co_return EAGAIN;
    }
    struct Waiting {
        explicit Waiting(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
        asio::steady_timer done;
        int err = 0;
        int fd = -1;
    };
    auto waiting = std::make_shared<Waiting>(co_await asio::this_coro::executor);
    std::thread([waiting, path, limit] {
        waiting->err = connect_unix(path, waiting->fd, Wait{limit});
        asio::post(waiting->done.get_executor(), [waiting] { waiting->done.cancel(); });
    }).detach();
    co_await waiting->done.async_wait(use_tuple);
    fd_out = waiting->fd;
    co_return waiting->err;
}

const char* reason_phrase(unsigned code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string status_text(unsigned code) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", code);
    return std::string(digits) + " " + reason_phrase(code);
}

// The connection broke after the response head: the caller gets the error, and the operator
// sees the connection's own report.
void report_connection_error(const std::string& message) {
    const std::string line = "OpenRPC transport: connection error: " + message + "\n";
    for (std::size_t off = 0; off < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

// When a bounded call must end, and the message it then fails with.
struct Bound {
    Clock::time_point at;
    std::string message;
};

// The earlier of the transport's own limit, counted from now, and the caller's deadline.
std::optional<Bound> bound_of(const std::string& socket_path, const std::optional<CallTimeout>& timeout,
                              const std::optional<Deadline>& deadline) {
    std::optional<Bound> bound;
    if (timeout) {
        const auto now = Clock::now();
        const auto room = Clock::time_point::max() - now;
        const auto at = timeout->limit < room ? now + std::chrono::duration_cast<Clock::duration>(timeout->limit)
                                              : Clock::time_point::max();
        bound = Bound{at, "no response from " + socket_path + " within " + describe(*timeout)};
    }
    if (deadline && (!bound || *deadline < bound->at))
        bound = Bound{*deadline, "no response from " + socket_path + " by the caller's deadline"};
    return bound;
}

// One connection's socket, and the timer that closes it when a bounded call runs out of time.
// Shared with the timer's handler, which may outlive the call.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
    stream_protocol::socket sock;
    asio::steady_timer timer;
    bool expired = false;
    bool request_sent = false;  // the whole request
};

using Parser = http::response_parser<capped_string_body>;

// The request's head, as an HTTP/1.1 client of this kind writes it: these three fields, their
// names in lower case, nothing else.
std::string request_head(const std::string& request_path, std::size_t body_size) {
    static constexpr std::string_view fields = " HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
    char length[24];
    const auto digits = std::to_chars(length, length + sizeof length, body_size).ptr - length;
    std::string head;
    head.reserve(5 + request_path.size() + fields.size() + static_cast<std::size_t>(digits) + 4);
    head.append("POST ").append(request_path).append(fields).append(length, static_cast<std::size_t>(digits)).append("\r\n\r\n");
    return head;
}

void limit(Parser& parser) {
    parser.body_limit(max_body_bytes);
    parser.header_limit(max_head_bytes);
}

// Interim responses precede the real one; 101 ends the exchange like any other status.
bool interim(const Parser& parser) {
    const unsigned code = parser.get().result_int();
    return code >= 100 && code < 200 && code != 101;
}

// The whole response read: its body, or the error its status stands for.
Result<std::string> response_of(Parser& parser, const std::string& request_path, unsigned* status) {
    const unsigned code = parser.get().result_int();
    if (status) *status = code;
    std::string body = std::move(parser.get().body());
    if (code < 200 || code > 299)
        return OpenRpcError::transport("HTTP " + status_text(code) + " from " + request_path + ": " + utf8::lossy(body));
    return body;
}

// The request, then the response head and body, on the connected socket; yields the raw body.
Task<std::string> http_exchange(Connection& conn, const std::string& request_path, std::string body, unsigned* status) {
    auto& sock = conn.sock;
    const std::string head = request_head(request_path, body.size());
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    if (auto [wec, n] = co_await asio::async_write(sock, request, use_tuple); wec)
        co_return OpenRpcError::transport("Request failed: " + wec.message());
    conn.request_sent = true;

    boost::beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for: without room, 512 bytes a read.
    buffer.reserve(read_chunk_bytes);
    std::optional<Parser> parser;
    do {
        limit(parser.emplace());
        if (auto [rec, n] = co_await http::async_read_header(sock, buffer, *parser, use_tuple); rec)
            co_return OpenRpcError::transport("Request failed: " + rec.message());
    } while (interim(*parser));

    if (auto [bec, n] = co_await http::async_read(sock, buffer, *parser, use_tuple); bec) {
        // A call that ran out of time closed the connection itself: that is no connection error.
        if (!conn.expired) report_connection_error(bec.message());
        co_return OpenRpcError::transport("Failed to read response body: " + bec.message());
    }
    boost::system::error_code ec;
    sock.close(ec);  // closing ends both directions: no shutdown call first
    co_return response_of(*parser, request_path, status);
}

// A connected blocking socket as Beast's synchronous stream. A signal that interrupts a read
// or a write is passed on to `on_interrupt`, then the call goes on.
class BlockingStream {
public:
    BlockingStream(int fd, const std::function<void()>& on_interrupt) : fd_(fd), on_interrupt_(on_interrupt) {}
    BlockingStream(const BlockingStream&) = delete;
    ~BlockingStream() { ::close(fd_); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        iovec iov[max_buffers];
        const int n = gather(buffers, iov);
        return done(retried([&] { return ::readv(fd_, iov, n); }), ec, true);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        msghdr msg{};
        iovec iov[max_buffers];
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(gather(buffers, iov));
        return done(retried([&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); }), ec, false);
    }
    // Beast's stream concepts also ask for the throwing forms, which the exchange never calls.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    static constexpr int max_buffers = 16;  // as many as one system call takes here; the rest next time

    template <class Buffers, class Vec>
    static int gather(const Buffers& buffers, Vec* iov) {
        int n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < max_buffers; ++it) {
            const auto b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
            iov[n].iov_len = b.size();
            ++n;
        }
        return n;
    }
    template <class Call>
    ssize_t retried(Call call) {
        for (;;) {
            const ssize_t n = call();
            if (n >= 0 || errno != EINTR) return n;
            if (on_interrupt_) on_interrupt_();
        }
    }
    // The errors as the runtime's sockets give them, so that messages are the same either way.
    static std::size_t done(ssize_t n, boost::system::error_code& ec, bool reading) {
        if (n < 0) {
            ec.assign(errno, asio::error::get_system_category());
            return 0;
        }
        if (n == 0 && reading) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        return static_cast<std::size_t>(n);
    }

    int fd_;
    const std::function<void()>& on_interrupt_;
};

// The same exchange with blocking system calls on this thread, on a connection of its own:
// none of the runtime's, so no event loop's calls beside the socket's own.
Result<std::string> blocking_exchange(const std::string& socket_path, const std::string& request_path, std::string body,
                                      const std::function<void()>& on_interrupt, unsigned* status) {
    int fd = -1;
    if (const int err = connect_unix(socket_path, fd, Wait{std::nullopt, true, &on_interrupt}))
        return connect_error(socket_path, err);
    BlockingStream sock(fd, on_interrupt);
    const std::string head = request_head(request_path, body.size());
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    if (asio::write(sock, request, ec); ec) return OpenRpcError::transport("Request failed: " + ec.message());

    // One read buffer per thread, kept from call to call: a call here runs to its end before
    // the thread makes another, and allocating and freeing 64 KiB each time cost an import of
    // small documents a sixth of its instructions (a free that size makes the allocator tidy up).
    thread_local boost::beast::flat_buffer kept;
    kept.clear();
    if (kept.capacity() > 2 * read_chunk_bytes) kept = boost::beast::flat_buffer();
    auto& buffer = kept;
    buffer.reserve(read_chunk_bytes);
    std::optional<Parser> parser;
    do {
        limit(parser.emplace());
        if (http::read_header(sock, buffer, *parser, ec); ec) return OpenRpcError::transport("Request failed: " + ec.message());
    } while (interim(*parser));
    if (http::read(sock, buffer, *parser, ec); ec) {
        report_connection_error(ec.message());
        return OpenRpcError::transport("Failed to read response body: " + ec.message());
    }
    return response_of(*parser, request_path, status);
}

// One HTTP exchange on a new connection; yields the raw response body. A bounded exchange runs
// on a strand of its own, so the timer's close never races the socket's operations.
Task<std::string> http_post_unix(const std::string& socket_path, const std::string& request_path, std::string body,
                                 std::optional<Bound> bound, CutOffHandler cut_off, unsigned* status) {
    int fd = -1;
    const std::optional<Clock::time_point> until = bound ? std::optional(bound->at) : std::nullopt;
    if (const int err = co_await connect_waiting(socket_path, fd, until)) {
        if (err == EAGAIN && bound) co_return OpenRpcError::transport(std::move(bound->message));
        co_return connect_error(socket_path, err);
    }
    auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    conn->sock.assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return OpenRpcError::connection("Failed to connect to " + socket_path + ": " + ec.message());
    }
    if (!bound) co_return co_await http_exchange(*conn, request_path, std::move(body), status);

    conn->timer.expires_at(bound->at);
    conn->timer.async_wait([conn, cut_off = std::move(cut_off)](boost::system::error_code timer_ec) {
        if (timer_ec) return;
        conn->expired = true;
        // The request may have reached the server, which may still act on it: the connection
        // goes to the handler, when there is one, to see that through.
        if (cut_off) {
            const int fd = conn->sock.release(timer_ec);
            if (!timer_ec) {
                cut_off(fd, conn->request_sent);
                return;
            }
        }
        conn->sock.close(timer_ec);
    });
    auto response = co_await http_exchange(*conn, request_path, std::move(body), status);
    conn->timer.cancel();
    if (!response && conn->expired)
        co_return OpenRpcError::transport(std::move(bound->message) + "; the server may still complete the call");
    co_return response;
}

}  // namespace

std::string describe(const CallTimeout& timeout) {
    std::string text = seconds_text(timeout.limit);
    if (!timeout.source.empty()) text += " (" + timeout.source + ")";
    return text;
}

OpenRpcTransport::OpenRpcTransport(std::string socket_path, std::optional<CallTimeout> timeout)
    : socket_path_(std::move(socket_path)),
      timeout_(std::move(timeout)),
      next_id_(std::make_unique<std::atomic<std::uint64_t>>(1)) {}

Task<OpenRpcTransport> OpenRpcTransport::unix_socket(std::string path, std::optional<CallTimeout> timeout) {
    int fd = -1;
    const auto bound = bound_of(path, timeout, std::nullopt);
    const std::optional<Clock::time_point> until = bound ? std::optional(bound->at) : std::nullopt;
    if (const int err = co_await connect_waiting(path, fd, until)) {
        if (err == EAGAIN && bound) co_return OpenRpcError::transport(bound->message);
        co_return connect_error(path, err);
    }
    ::close(fd);
    co_return OpenRpcTransport(std::move(path), std::move(timeout));
}

Task<Value> OpenRpcTransport::call_unix_http(std::string request, std::optional<Deadline> deadline,
                                             std::string_view method, std::uint64_t id) const {
    const auto began = Clock::now();
    // Kept for the trace only: the exchange takes the request.
    const std::string traced_request = trace_ ? request : std::string();
    unsigned status = 0;
    Result<std::string> body;
    // The bound counts from here: connecting, sending and reading all fall within it.
    auto bound = bound_of(socket_path_, timeout_, deadline);
    if (bound && bound->at <= Clock::now()) {
        // Out of time before it began: nothing is sent.
        body = OpenRpcError::transport(std::move(bound->message));
    } else if (bound) {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto exchange = http_post_unix(socket_path_, request_path_, std::move(request), std::move(bound), cut_off_, &status);
        body = co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
    } else if (blocking_) {
        body = blocking_exchange(socket_path_, request_path_, std::move(request), on_interrupt_, &status);
    } else {
        body = co_await http_post_unix(socket_path_, request_path_, std::move(request), std::nullopt, {}, &status);
    }
    if (trace_) {
        const std::string response = body ? *body : std::string();
        Result<Value> value = body ? parse_rpc_response(std::move(*body)) : Result<Value>(body.error());
        const std::optional<OpenRpcError> failure = value ? std::nullopt : std::optional(value.error());
        trace_(CallTrace{socket_path_, method, id, traced_request, status, response,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began),
                         failure ? &*failure : nullptr});
        co_return value;
    }
    if (!body) co_return body.error();
    co_return parse_rpc_response(std::move(*body));
}

}  // namespace openrpc
