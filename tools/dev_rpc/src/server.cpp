// The HTTP/1.1 side: accept loop, one coroutine per connection, signals. The only file of
// the development servers that includes Beast.

#include "dev_rpc/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

namespace dev_rpc {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);

unsigned worker_count(unsigned wanted) {
    if (wanted > 0) return wanted;
    cpu_set_t set;
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    // Handlers of the supervisor block for a while (settling, stopping), so keep a few
    // threads free for status queries even on small machines.
    return std::max(cpus, 4u);
}

http::response<http::string_body> plain_response(http::status status, unsigned version, std::string text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Connections being served, against the cap.
struct Sessions {
    std::atomic<std::size_t> open{0};
    std::size_t cap = 0;
};

// Each connection runs on a strand of its own, shared with the timer that closes it when its
// request is not in on time.
net::awaitable<void> session(local::socket socket, const Dispatcher& dispatcher, const ServerOptions& options,
                             Sessions& sessions) {
    struct Counted {
        Sessions& s;
        ~Counted() { s.open.fetch_sub(1); }
    } counted{sessions};
    net::steady_timer deadline(socket.get_executor());
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        deadline.expires_after(options.request_timeout);
        deadline.async_wait([&socket](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec) socket.close(ignored);
        });

        auto [head_ec, head_n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        if (!socket.is_open()) co_return;  // closed by the deadline
        if (head_ec) deadline.cancel();
        if (head_ec == http::error::end_of_stream || head_ec == net::error::connection_reset) co_return;
        if (head_ec == http::error::partial_message) co_return;
        if (head_ec) {
            // A declared content-length past the limit is already refused here.
            auto res = head_ec == http::error::body_limit
                           ? plain_response(http::status::payload_too_large, 11, "request body too large\n")
                           : plain_response(http::status::bad_request, 11, "bad request: " + head_ec.message() + "\n");
            co_await http::async_write(socket, res, use_tuple);
            co_return;
        }
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await net::async_write(socket, net::buffer(proceed), use_tuple);
            if (ec) co_return;
        }
        auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
        deadline.cancel();
        if (!socket.is_open()) co_return;
        const unsigned version = parser.get().version();
        if (body_ec == http::error::body_limit) {
            auto res = plain_response(http::status::payload_too_large, version, "request body too large\n");
            co_await http::async_write(socket, res, use_tuple);
            co_return;
        }
        if (body_ec == http::error::partial_message || body_ec == net::error::connection_reset) co_return;
        if (body_ec) {
            auto res = plain_response(http::status::bad_request, version, "bad request: " + body_ec.message() + "\n");
            co_await http::async_write(socket, res, use_tuple);
            co_return;
        }

        const auto& req = parser.get();
        http::response<http::string_body> res;
        if (req.method() != http::verb::post) {
            res = plain_response(http::status::method_not_allowed, version, "only POST is served\n");
            res.set(http::field::allow, "POST");
        } else {
            std::string body = dispatcher.handle(req.body());
            res = {body.empty() ? http::status::no_content : http::status::ok, version};
            if (!body.empty()) res.set(http::field::content_type, "application/json");
            res.body() = std::move(body);
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
        }
        auto [write_ec, write_n] = co_await http::async_write(socket, res, use_tuple);
        if (write_ec || !res.keep_alive()) {
            boost::system::error_code ignored;
            socket.shutdown(local::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Runs on the acceptor's strand, as does the shutdown that closes it; connections are
// served on `sessions`.
net::awaitable<void> accept_loop(local::acceptor& acceptor, net::any_io_executor executor, const Dispatcher& dispatcher,
                                 const ServerOptions& options, Sessions& sessions) {
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // At the cap, new connections wait in the queue until one ends.
        while (sessions.open.load() >= sessions.cap) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(use_tuple);
            if (!acceptor.is_open()) co_return;
        }
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(executor), use_tuple);
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory, mostly: the pending connection stays queued and
            // the next accept would fail at once, so give the established ones time to end.
            pause.expires_after(accept_retry_delay);
            co_await pause.async_wait(use_tuple);
            if (!acceptor.is_open()) co_return;
            continue;
        }
        sessions.open.fetch_add(1);
        auto strand = socket.get_executor();
        net::co_spawn(strand, session(std::move(socket), dispatcher, options, sessions), net::detached);
    }
}

bool someone_listening(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// Creates the missing folders of `dir` with mode 0700 whatever the umask; existing ones
// are left as they are.
std::optional<std::string> create_folders(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        int error = 0;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) == 0) continue;
            error = errno;
        } else if (errno == EEXIST) {
            struct stat st {};
            if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            error = ENOTDIR;
        } else {
            error = errno;
        }
        return "cannot create " + dir.string() + ": " + std::strerror(error);
    }
    return std::nullopt;
}

// Makes the path free for bind, or says why it cannot be.
std::optional<std::string> prepare_path(const std::string& path) {
    if (path.empty()) return "the socket path is empty";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return "the socket path is too long for a Unix socket";
    if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        if (auto problem = create_folders(parent)) return problem;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket; not touching it";
    if (someone_listening(path)) return "another server is already listening on " + path;
    if (::unlink(path.c_str()) != 0) return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

int serve(const ServerOptions& options, const Dispatcher& dispatcher) {
    // A peer that hangs up must be a write error, not the end of the server.
    std::signal(SIGPIPE, SIG_IGN);

    if (auto problem = prepare_path(options.socket_path)) {
        std::cerr << "Error: " << *problem << "\n";
        return 1;
    }

    net::io_context ioc;
    auto strand = net::make_strand(ioc);
    local::acceptor acceptor(strand);
    // Caught from before the socket exists: a client may connect and signal the moment it
    // appears, and the signal must still end the server in order, not by its default action.
    net::signal_set signals(strand, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& wait_ec, int) {
        if (wait_ec) return;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        ::unlink(options.socket_path.c_str());
        if (options.on_shutdown) options.on_shutdown();
        ioc.stop();
    });
    boost::system::error_code ec;
    local::endpoint endpoint(options.socket_path);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // bind follows the umask; nobody can connect before listen, so the mode is set in between.
    if (!ec && ::chmod(options.socket_path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "Error: cannot listen on " << options.socket_path << ": " << ec.message() << "\n";
        return 1;
    }

    Sessions sessions;
    sessions.cap = options.max_connections;
    if (sessions.cap == 0) {
        // Room for the server's own descriptors beside the connections.
        rlimit limit{};
        const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        sessions.cap = descriptors > 128 ? static_cast<std::size_t>(std::min<rlim_t>(descriptors - 64, 1u << 20)) : 64;
    }
    net::co_spawn(strand, accept_loop(acceptor, ioc.get_executor(), dispatcher, options, sessions), net::detached);
    std::cout << "listening on " << options.socket_path << std::endl;

    std::vector<std::thread> workers;
    const unsigned count = worker_count(options.threads);
    for (unsigned i = 1; i < count; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& worker : workers) worker.join();
    return 0;
}

}  // namespace dev_rpc
