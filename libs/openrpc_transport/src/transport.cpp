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
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace velk::openrpc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t read_chunk_bytes = 64u << 10;
constexpr std::string_view may_complete = "; the server may still complete the call";

std::string system_message(int err) { return std::generic_category().message(err); }

std::size_t saturated_sum(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// A string body whose buffer never grows past the body limit: a body of unknown length doubles
// it only up to 32 MiB, then takes the limit at once, so that refusing an endless body holds no
// more than the limit (the pages of a reservation are only taken as they are written). The
// parser refuses a body past the limit before any of it arrives here.
struct capped_string_body {
    struct value_type {
        std::string text;
        std::size_t limit = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (length) body_.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.limit)));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::string& text = body_.text;
            const std::size_t extra = boost::asio::buffer_size(buffers);
            if (text.size() + extra > text.capacity()) {
                constexpr std::size_t doubling_until = 32u << 20;
                const std::size_t wanted = text.capacity() < doubling_until ? 2 * text.capacity() : body_.limit;
                text.reserve(std::max(text.size() + extra, std::min(wanted, body_.limit)));
            }
            // Appended, not resized and copied over: the room is there, and need not be zeroed first.
            for (const auto b : boost::beast::buffers_range_ref(buffers))
                text.append(static_cast<const char*>(b.data()), b.size());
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
// With `wait`, a blocking connect instead, bounded by `wait->until` when that is set: the
// kernel queues it behind the accept queue's other waiters, as every blocking client is
// queued; EAGAIN when the bound passed. Either way the socket comes out non-blocking, unless
// the wait says it is to stay blocking.
struct Wait {
    std::optional<Clock::time_point> until;               // none: as long as it takes
    bool stay_blocking = false;                           // the socket comes out blocking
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
    int err = 0;
    for (;;) {
        if (wait && wait->until) {
            // What is left of the bound, again after each signal; a zero time-out would mean none.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*wait->until - Clock::now()).count();
            if (left <= 0) {
                err = EAGAIN;
                break;
            }
            const timeval tv{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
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
    if (until && *until <= Clock::now()) co_return EAGAIN;
    struct Waiting {
        explicit Waiting(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
        asio::steady_timer done;
        int err = 0;
        int fd = -1;
    };
    auto waiting = std::make_shared<Waiting>(co_await asio::this_coro::executor);
    std::thread([waiting, path, until] {
        waiting->err = connect_unix(path, waiting->fd, Wait{until});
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

// Where a call goes, and what it reads of the answer.
struct Endpoint {
    const std::string& socket_path;
    const std::string& request_path;
    const ResponseLimits& limits;
};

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

std::string longer_than(std::string_view part, std::size_t limit) {
    return "response " + std::string(part) + " longer than " + std::to_string(limit) + " bytes";
}

// Sees every byte of a response's framing once, before the parser does, and names the first
// part that passes its limit. What the parser holds unparsed the guard has let through, so the
// read buffer holds at most the largest limit and one read. Body bytes are only counted
// (the parser keeps the body's limit); the guard follows chunked framing to find the size lines
// and the trailers between them.
class FramingGuard {
public:
    explicit FramingGuard(const ResponseLimits& limits) : limits_(limits) { start_lines(Mode::head, true); }

    // Scans the next `n` bytes of the response; yields how many it took (it stops at the end of
    // each head, until told what follows) and what passed its limit, if anything did.
    std::size_t scan(const char* p, std::size_t n, std::optional<std::string>& too_long) {
        std::size_t i = 0;
        while (i < n && !too_long) {
            switch (mode_) {
                case Mode::head:
                case Mode::trailers: i += scan_lines(p + i, n - i, too_long); break;
                case Mode::chunk_line: i += scan_chunk_line(p + i, n - i, too_long); break;
                case Mode::chunk_data: {
                    const std::uint64_t take = std::min<std::uint64_t>(left_, n - i);
                    i += static_cast<std::size_t>(take);
                    left_ -= take;
                    // The CRLF after the data is counted as the start of the next size line's bytes.
                    if (left_ == 0) start_chunk_line(2);
                    break;
                }
                case Mode::head_ended:
                case Mode::off: return i;
            }
        }
        return i;
    }

    bool head_ended() const { return mode_ == Mode::head_ended; }
    // What follows the head that ended: another head (the last was interim), or the body.
    void next_head() { start_lines(Mode::head, true); }
    void body(bool chunked) {
        if (chunked) start_chunk_line(0);
        else mode_ = Mode::off;
    }
    // The parser reads on in the head the guard took for ended (a line end it does not accept).
    void same_head() { mode_ = Mode::head; }

private:
    enum class Mode { head, head_ended, chunk_line, chunk_data, trailers, off };

    void start_lines(Mode mode, bool first_is_status) {
        mode_ = mode;
        status_line_ = first_is_status;
        line_ = 0;
        cr_ = false;
        fields_ = 0;
        if (mode == Mode::trailers) part_ = 0;  // a head's count goes on over the interim heads
    }
    // `skip`: bytes of the previous chunk's CRLF still to come, not part of the line.
    void start_chunk_line(unsigned skip) {
        mode_ = Mode::chunk_line;
        skip_ = skip;
        line_ = 0;
        cr_ = false;
        size_ = 0;
        digits_ = 0;
        in_size_ = true;
    }

    // Head and trailer lines: each line, their number and their total against the limits.
    std::size_t scan_lines(const char* p, std::size_t n, std::optional<std::string>& too_long) {
        const bool head = mode_ == Mode::head;
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', n));
        const std::size_t run = lf ? static_cast<std::size_t>(lf - p) : n;
        if (line_ == 0 && run > 0) folded_ = p[0] == ' ' || p[0] == '\t';
        if (run > 0) cr_ = p[run - 1] == '\r';
        line_ += run;
        part_ += run + (lf ? 1 : 0);
        const std::size_t content = line_ - (cr_ ? 1 : 0);
        if (content > limits_.line_bytes) {
            too_long = longer_than(head ? (status_line_ ? "status line" : "header line") : "trailer line", limits_.line_bytes);
            return run;
        }
        const std::size_t part_limit = head ? limits_.head_bytes : limits_.trailer_bytes;
        if (part_ > part_limit) {
            too_long = longer_than(head ? "head" : "trailers", part_limit);
            return run;
        }
        if (!lf) return run;
        if (content == 0) {
            mode_ = head ? Mode::head_ended : Mode::off;
        } else {
            // A folded line continues the field before it.
            if (!status_line_ && !folded_ && ++fields_ > limits_.fields)
                too_long = "response has more than " + std::to_string(limits_.fields) + (head ? " header fields" : " trailer fields");
            status_line_ = false;
            line_ = 0;
            cr_ = false;
        }
        return run + 1;
    }

    // A chunk-size line: its length, and its size, to know where the next one starts.
    std::size_t scan_chunk_line(const char* p, std::size_t n, std::optional<std::string>& too_long) {
        std::size_t i = 0;
        for (; skip_ > 0 && i < n; ++i) --skip_;
        for (; i < n; ++i) {
            const char c = p[i];
            if (c == '\n') {
                if (digits_ == 0) mode_ = Mode::off;  // no size: the parser refuses the line
                else if (size_ == 0) start_lines(Mode::trailers, false);
                else {
                    mode_ = Mode::chunk_data;
                    left_ = size_;
                }
                return i + 1;
            }
            if (in_size_) {
                const int d = hex_digit(c);
                if (d < 0) {
                    in_size_ = false;
                } else {
                    ++digits_;
                    // Past 64 bits the parser refuses the size; the guard only counts on.
                    size_ = size_ > (UINT64_MAX >> 4) ? UINT64_MAX : size_ << 4 | static_cast<unsigned>(d);
                }
            }
            ++line_;
            cr_ = c == '\r';
            if (line_ - (cr_ ? 1 : 0) > limits_.chunk_line_bytes) {
                too_long = longer_than("chunk-size line", limits_.chunk_line_bytes);
                return i + 1;
            }
        }
        return i;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    const ResponseLimits& limits_;
    Mode mode_ = Mode::head;
    std::size_t line_ = 0;   // bytes of the current line so far, its line feed not counted
    bool cr_ = false;        // the last of them is a carriage return
    bool folded_ = false;    // the current line starts with white space
    bool status_line_ = false;
    std::size_t fields_ = 0;
    std::size_t part_ = 0;   // bytes of the heads, or of the trailers
    unsigned skip_ = 0;
    std::uint64_t size_ = 0;
    std::size_t digits_ = 0;
    bool in_size_ = false;
    std::uint64_t left_ = 0;  // of the chunk's data
};

// The most the read buffer holds unparsed: a head, or a size line (and the CRLF before and after
// it) with the trailers, as the guard lets them through, and one read beyond.
std::size_t buffer_cap(const ResponseLimits& limits) {
    const std::size_t framing = std::max(limits.head_bytes, saturated_sum(saturated_sum(limits.chunk_line_bytes, 4), limits.trailer_bytes));
    return saturated_sum(read_chunk_bytes, framing);
}

using Parser = http::response_parser<capped_string_body>;

// Interim responses precede the real one; 101 ends the exchange like any other status.
bool interim(const Parser& parser) {
    const unsigned code = parser.get().result_int();
    return code >= 100 && code < 200 && code != 101;
}

// A write that failed because the peer closed: it may have answered first.
bool peer_closed(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// Reads one response from bytes that the exchange reads into `room()`, whichever way it reads
// them, and judges it: the one place of the framing's limits and of the messages of each step.
// Given the error of the request's write: when the peer closed, what it sent before is read,
// and a whole response stands for the call; otherwise, or without one, the write's error does.
class ResponseReader {
public:
    ResponseReader(boost::beast::flat_buffer& buffer, const ResponseLimits& limits, boost::system::error_code write_error)
        : buffer_(buffer), limits_(limits), guard_(limits), write_error_(write_error) {
        buffer_.max_size(buffer_cap(limits));
        if (write_error && !peer_closed(write_error)) fail("Request failed: ", write_error.message());
        start_head();
    }

    // Parses what the buffer holds; true while the response needs more bytes.
    bool wants_more() {
        while (!failure_ && !parser_->is_done()) {
            if (scanned_ < buffer_.size()) {
                std::optional<std::string> too_long;
                scanned_ += guard_.scan(static_cast<const char*>(buffer_.data().data()) + scanned_, buffer_.size() - scanned_, too_long);
                if (too_long) {
                    fail("", *too_long);
                    break;
                }
            }
            if (buffer_.size() == 0) return has_room();
            boost::system::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            scanned_ -= std::min(used, scanned_);
            if (ec == http::error::need_more) {
                if (in_head_ && guard_.head_ended()) guard_.same_head();
                return has_room();
            }
            if (ec) {
                fail(ec);
                break;
            }
            if (in_head_ && parser_->is_header_done()) {
                if (interim(*parser_)) {
                    start_head();
                    guard_.next_head();
                } else {
                    in_head_ = false;
                    parser_->eager(true);
                    guard_.body(parser_->chunked());
                }
            }
        }
        return false;
    }

    // Where the next read goes, while wants_more() is true.
    asio::mutable_buffer room() { return buffer_.prepare(boost::beast::read_size(buffer_, read_chunk_bytes)); }

    // The outcome of that read: `n` bytes, or its error (the end of the stream among them).
    void took(std::size_t n, boost::system::error_code ec) {
        buffer_.commit(n);
        // After a refused write, what the peer sent before it closed is all there is.
        if (write_error_ && ec == asio::error::connection_reset) ec = asio::error::eof;
        if (ec == asio::error::eof) {
            if (!parser_->got_some()) return fail(http::error::end_of_stream);
            ec = {};
            parser_->put_eof(ec);
        }
        if (ec) fail(ec);
    }

    // The response's body, or the error it or the reading stands for. A connection that broke
    // after the head is reported on standard error too, unless `quiet` (a call cut off).
    Result<std::string> response(const std::string& request_path, unsigned* status, bool quiet) {
        if (write_error_ && (failure_ || !parser_->is_done())) return OpenRpcError::transport("Request failed: " + write_error_.message());
        if (failure_) {
            if (broke_ && !quiet) report_connection_error(failure_->second);
            return OpenRpcError::transport(failure_->first + failure_->second);
        }
        const unsigned code = parser_->get().result_int();
        if (status) *status = code;
        std::string body = std::move(parser_->get().body().text);
        if (code < 200 || code > 299)
            return OpenRpcError::transport("HTTP " + status_text(code) + " from " + request_path + ": " + utf8::lossy(body));
        return body;
    }

private:
    void start_head() {
        parser_.emplace();
        parser_->body_limit(limits_.body_bytes);
        // The guard keeps the head's limit; the parser's own only backs it.
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(saturated_sum(limits_.head_bytes, read_chunk_bytes), UINT32_MAX)));
        parser_->get().body().limit = static_cast<std::size_t>(limits_.body_bytes);
    }

    bool has_room() {
        if (boost::beast::read_size(buffer_, read_chunk_bytes) > 0) return true;
        fail(http::error::buffer_overflow);  // the guard's limits leave room: this is not expected
        return false;
    }

    void fail(const boost::system::error_code& ec) {
        if (ec == http::error::body_limit) fail("", longer_than("body", static_cast<std::size_t>(limits_.body_bytes)));
        else if (in_head_) fail("Request failed: ", ec.message());
        else {
            broke_ = true;
            fail("Failed to read response body: ", ec.message());
        }
    }
    void fail(std::string prefix, std::string message) {
        if (!failure_) failure_.emplace(std::move(prefix), std::move(message));
    }

    boost::beast::flat_buffer& buffer_;
    const ResponseLimits& limits_;
    FramingGuard guard_;
    boost::system::error_code write_error_;
    std::optional<Parser> parser_;
    bool in_head_ = true;
    std::size_t scanned_ = 0;  // bytes at the buffer's start the guard has seen
    std::optional<std::pair<std::string, std::string>> failure_;  // the step's prefix, the message
    bool broke_ = false;  // while reading the body
};

// One connection's socket, and the timer that closes it when a bounded call runs out of time.
// Shared with the timer's handler, which may outlive the call.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
    stream_protocol::socket sock;
    asio::steady_timer timer;
    bool expired = false;
    bool request_sent = false;  // the whole request
};

// The request, then the response head and body, on the connected socket; yields the raw body.
Task<std::string> http_exchange(Connection& conn, const Endpoint& to, std::string body, unsigned* status) {
    auto& sock = conn.sock;
    const std::string head = request_head(to.request_path, body.size());
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    auto [wec, n] = co_await asio::async_write(sock, request, use_tuple);
    conn.request_sent = !wec;

    boost::beast::flat_buffer buffer;
    ResponseReader reader(buffer, to.limits, wec);
    while (reader.wants_more()) {
        auto [rec, got] = co_await sock.async_read_some(reader.room(), use_tuple);
        reader.took(got, rec);
    }
    boost::system::error_code ec;
    sock.close(ec);  // closing ends both directions: no shutdown call first
    // A call that ran out of time closed the connection itself: that is no connection error.
    co_return reader.response(to.request_path, status, conn.expired);
}

// A connected socket as Beast's synchronous stream, with blocking system calls on this thread.
// A signal that interrupts a call is passed on to `on_interrupt`, then the call goes on. With
// `until`, the socket is non-blocking and each call waits in poll() for no longer than that; a
// call past it fails with timed_out, and expired() says so.
class BlockingStream {
public:
    BlockingStream(int fd, const std::function<void()>& on_interrupt, std::optional<Clock::time_point> until)
        : fd_(fd), on_interrupt_(on_interrupt), until_(until) {}
    BlockingStream(const BlockingStream&) = delete;
    ~BlockingStream() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool expired() const { return expired_; }
    int release() { return std::exchange(fd_, -1); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        iovec iov[max_buffers];
        const int n = gather(buffers, iov);
        return done(retried([&] { return ::readv(fd_, iov, n); }, POLLIN), ec, true);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        msghdr msg{};
        iovec iov[max_buffers];
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(gather(buffers, iov));
        return done(retried([&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); }, POLLOUT), ec, false);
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
    void interrupted() {
        if (on_interrupt_) on_interrupt_();
    }
    template <class Call>
    ssize_t retried(Call call, short events) {
        for (;;) {
            const ssize_t n = call();
            if (n >= 0) return n;
            if (errno == EINTR) interrupted();
            else if (errno != EAGAIN || !until_) return n;
            else if (!ready(events)) {
                expired_ = true;
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }
    // Waits until the socket may take the call again; false once the bound has passed.
    bool ready(short events) {
        for (;;) {
            const auto left = *until_ - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            // Rounded up, so that the wait never ends just short of the bound.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
            if (r > 0) return true;  // ready, or an error or hang-up that the call itself reports
            if (r < 0 && errno == EINTR) interrupted();
            else if (r < 0) return true;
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
    std::optional<Clock::time_point> until_;
    bool expired_ = false;
};

// The same exchange with blocking system calls on this thread, on a connection of its own:
// none of the runtime's, so no event loop's calls beside the socket's own. A bounded one ends
// as the runtime's does: the bound's message, and a connection cut off once connected goes to
// `cut_off` when there is one.
Result<std::string> blocking_exchange(const Endpoint& to, std::string body, const std::optional<Bound>& bound,
                                      const CutOffHandler& cut_off, const std::function<void()>& on_interrupt,
                                      unsigned* status) {
    int fd = -1;
    const std::optional<Clock::time_point> until = bound ? std::optional(bound->at) : std::nullopt;
    if (const int err = connect_unix(to.socket_path, fd, Wait{until, !bound, &on_interrupt})) {
        if (err == EAGAIN && bound) return OpenRpcError::transport(bound->message);
        return connect_error(to.socket_path, err);
    }
    BlockingStream sock(fd, on_interrupt, until);
    const std::string head = request_head(to.request_path, body.size());
    boost::system::error_code wec;
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    asio::write(sock, request, wec);

    // One read buffer per thread, kept from call to call: a call here runs to its end before
    // the thread makes another, and allocating and freeing 64 KiB each time cost an import of
    // small documents a sixth of its instructions (a free that size makes the allocator tidy up).
    thread_local boost::beast::flat_buffer kept;
    kept.clear();
    if (kept.capacity() > 2 * read_chunk_bytes) kept = boost::beast::flat_buffer();
    ResponseReader reader(kept, to.limits, wec);
    while (reader.wants_more()) {
        boost::system::error_code ec;
        const std::size_t n = sock.read_some(reader.room(), ec);
        reader.took(n, ec);
    }
    if (sock.expired()) {
        // The request may have reached the server, which may still act on it.
        if (cut_off) cut_off(sock.release(), !wec);
        return OpenRpcError::transport(bound->message + std::string(may_complete));
    }
    return reader.response(to.request_path, status, false);
}

// One HTTP exchange on a new connection; yields the raw response body. A bounded exchange runs
// on a strand of its own, so the timer's close never races the socket's operations.
Task<std::string> http_post_unix(Endpoint to, std::string body, std::optional<Bound> bound, CutOffHandler cut_off,
                                 unsigned* status) {
    int fd = -1;
    const std::optional<Clock::time_point> until = bound ? std::optional(bound->at) : std::nullopt;
    if (const int err = co_await connect_waiting(to.socket_path, fd, until)) {
        if (err == EAGAIN && bound) co_return OpenRpcError::transport(std::move(bound->message));
        co_return connect_error(to.socket_path, err);
    }
    auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    conn->sock.assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return OpenRpcError::connection("Failed to connect to " + to.socket_path + ": " + ec.message());
    }
    if (!bound) co_return co_await http_exchange(*conn, to, std::move(body), status);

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
    auto response = co_await http_exchange(*conn, to, std::move(body), status);
    conn->timer.cancel();
    if (!response && conn->expired) co_return OpenRpcError::transport(std::move(bound->message) + std::string(may_complete));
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
    const Endpoint to{socket_path_, request_path_, limits_};
    if (bound && bound->at <= Clock::now()) {
        // Out of time before it began: nothing is sent.
        body = OpenRpcError::transport(std::move(bound->message));
    } else if (blocking_) {
        body = blocking_exchange(to, std::move(request), bound, cut_off_, on_interrupt_, &status);
    } else if (bound) {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto exchange = http_post_unix(to, std::move(request), std::move(bound), cut_off_, &status);
        body = co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
    } else {
        body = co_await http_post_unix(to, std::move(request), std::nullopt, {}, &status);
    }
    if (trace_) {
        const std::string response = body ? *body : std::string();
        Result<Value> value = body ? parse_rpc_response(std::move(*body), sharing_) : Result<Value>(body.error());
        const std::optional<OpenRpcError> failure = value ? std::nullopt : std::optional(value.error());
        trace_(CallTrace{socket_path_, method, id, traced_request, status, response,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began),
                         failure ? &*failure : nullptr});
        co_return value;
    }
    if (!body) co_return body.error();
    co_return parse_rpc_response(std::move(*body), sharing_);
}

}  // namespace velk::openrpc
