/*
 * Runs a scripted HTTP server on a Unix socket in a temp directory, answering one request per
 * connection. An acceptor thread gives each connection a slot and a thread, which reads the
 * request, calls the current handler and writes its reply. Slots, recorded requests and the
 * handler are shared under one mutex, and a condition variable announces finished connections.
 * Stopping writes to a pipe that the poll calls also watch, so blocked threads wake and can be
 * joined. The functions at the end build JSON-RPC replies and combine handlers.
 */
#include <velk_test/fake_server.hpp>

#include <velk_test/process.hpp>

#include "sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace velk_test {

// Gives an empty string when the body is not an object or its method is not a string, so
// by_method() can still look such a request up without throwing.
std::string Request::method() const {
    if (json.is_object()) {
        auto it = json.find("method");
        if (it != json.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

namespace {

using detail::throw_errno;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The content-length of a request head; 0 when absent or unreadable.
std::size_t content_length(std::string_view head) {
    // Steps from one CRLF to the next, starting after the request line. For "content-length: 5"
    // the name and colon take 15 characters, and stoull skips the space before reading 5.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) break;
        const std::string line = lower(head.substr(start, end - start));
        if (line.rfind("content-length:", 0) == 0) {
            try {
                return static_cast<std::size_t>(std::stoull(line.substr(15)));
            } catch (...) {
                return 0;
            }
        }
        pos = end;
    }
    return 0;
}

// Null stands in for a missing id, so a reply to an unparsed request still has an id member.
Json id_of(const Request& req) {
    if (req.json.is_object()) {
        auto it = req.json.find("id");
        if (it != req.json.end()) return *it;
    }
    return nullptr;
}

}  // namespace

// The mutex guards the handler, the slots with their connection records, the requests and the two
// stop and end markers. The descriptors, the path and answer_after are set before the acceptor
// starts, so the threads read them without locking.
struct FakeServer::State {
    struct Slot {
        Connection conn;
        bool ended = false;
        std::thread thread;
    };

    TempDir dir;
    std::string path;
    int listen_fd = -1;
    int wake_read = -1;   // readable once stop() has begun: every poll loop watches it
    int wake_write = -1;
    std::thread acceptor;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Handler handler;
    std::vector<std::unique_ptr<Slot>> slots;  // stable addresses: threads hold a Slot*
    std::vector<Request> requests;
    // Counts a hanging connection as soon as its reply is out, not when it closes.
    std::size_t ended = 0;
    bool stopped = false;
    std::optional<std::size_t> answer_after;

    // Waits until fd is ready for `events`; false once the server is stopping.
    bool wait_for(int fd, short events) const {
        for (;;) {
            pollfd fds[2] = {{fd, events, 0}, {wake_read, POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // Checked first, so stopping wins over a descriptor that is also ready. Nothing reads
            // the byte from the pipe, which keeps it readable for all threads.
            if (fds[1].revents) return false;
            // Errors and hang-ups count as ready too; the caller's next recv or send then reports
            // them.
            if (fds[0].revents) return true;
        }
    }
    bool wait_readable(int fd) const { return wait_for(fd, POLLIN); }

    // Writes all of `bytes`, counted in the slot; false when the peer is gone or the server stops.
    bool send_all(int fd, std::string_view bytes, Slot& slot) {
        while (!bytes.empty()) {
            // MSG_DONTWAIT keeps a full socket buffer from blocking where stop() could not
            // interrupt; the wait happens in wait_for() instead. MSG_NOSIGNAL turns a vanished
            // peer into an error rather than a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN && wait_for(fd, POLLOUT)) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            // Updated after every partial write, so connections() shows how far a reply got when
            // the peer stops reading.
            std::lock_guard lock(mu);
            slot.conn.sent += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    void accept_loop(std::chrono::milliseconds accept_after) {
        // A server that is busy at first: its accept queue fills.
        pollfd wake{wake_read, POLLIN, 0};
        // Zero means the delay ran out. A stop() during the delay makes the pipe readable and ends
        // the loop before anything is accepted.
        if (accept_after.count() > 0 && ::poll(&wake, 1, static_cast<int>(accept_after.count())) != 0) return;
        while (wait_readable(listen_fd)) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mu);
            auto& slot = slots.emplace_back(std::make_unique<Slot>());
            slot->thread = std::thread([this, fd, s = slot.get()] { serve(fd, *s); });
        }
    }

    void mark_closed_by_peer(Slot& slot) {
        std::lock_guard lock(mu);
        slot.conn.closed_by_peer = true;
        cv.notify_all();
    }

    // Both ways out of serve() call this exactly once, which keeps the count equal to the number
    // of connections done.
    void finish(Slot& slot) {
        std::lock_guard lock(mu);
        slot.ended = true;
        ++ended;
        cv.notify_all();
    }

    void serve(int fd, Slot& slot) {
        std::string buf;
        std::optional<std::size_t> total;  // head plus body, once the head is complete
        char chunk[65536];
        // With answer_after at 10, a 200-byte request is answered once 10 or more bytes are in. If
        // one read brings all 200, it counts as a complete request instead.
        const auto early = [&] { return answer_after && buf.size() >= *answer_after && !(total && buf.size() >= *total); };
        while ((!total || buf.size() < *total) && !early()) {
            if (!wait_readable(fd)) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Only an orderly end of stream is recorded as closed by the peer; a recv error is
                // not.
                if (n == 0) mark_closed_by_peer(slot);
                break;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mu);
                // Copied after each read, so a test can inspect a request that never completes.
                slot.conn.received = buf;
            }
            if (!total) {
                const std::size_t end = buf.find("\r\n\r\n");
                // The 4 covers the blank line: a head whose terminator starts at 76 is 80 bytes
                // long, and a content-length of 20 makes the total 100.
                if (end != std::string::npos) total = end + 4 + content_length(std::string_view(buf).substr(0, end + 4));
            }
        }

        // A whole request, or the part a server answering early has read.
        const bool answered_early = early();
        std::optional<Reply> reply;
        if (answered_early || (total && buf.size() >= *total)) {
            Request req;
            req.raw = answered_early ? buf : buf.substr(0, *total);
            const std::size_t head_end = req.raw.find("\r\n\r\n");
            // An early answer may come before the head is complete; then all bytes count as head
            // and the body is empty.
            req.head = head_end == std::string::npos ? req.raw : req.raw.substr(0, head_end + 4);
            req.body = req.raw.substr(req.head.size());
            // A partial body is not parsed at all, and parsing without exceptions marks bad JSON
            // as discarded, so the handler sees null in both cases.
            req.json = answered_early ? Json() : Json::parse(req.body, nullptr, false);
            if (req.json.is_discarded()) req.json = nullptr;
            Handler h;
            {
                std::lock_guard lock(mu);
                // Early answers stay out of requests(). Whole requests are recorded before the
                // handler runs, so they are listed even when it throws.
                if (!answered_early) {
                    slot.conn.request_complete = true;
                    requests.push_back(req);
                }
                // The copy lets the handler run without the lock, so it may block or call the
                // server's accessors while other connections go on.
                h = handler;
            }
            try {
                reply = h ? h(req) : rpc_result("{}", req);
            } catch (...) {
                reply.reset();  // a throwing handler just drops the connection
            }
        }

        if (reply) {
            bool more = send_all(fd, reply->bytes, slot);
            while (more && reply->stream) {
                const std::string piece = reply->stream();
                // An empty piece ends the stream, as does a failed send.
                more = !piece.empty() && send_all(fd, piece, slot);
            }
            if (reply->hang) {
                // Finished already here, because the connection stays open and
                // wait_for_connections() would otherwise run into its timeout.
                finish(slot);
                // Until stop(); the peer may still close first, which is worth knowing.
                while (wait_readable(fd)) {
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        if (n == 0) mark_closed_by_peer(slot);
                        break;
                    }
                }
                ::close(fd);
                return;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        finish(slot);
    }
};

// Binding and listening are done when the constructor returns, so clients can connect at once;
// with accept_after set they wait in the accept queue. The handler is stored before the acceptor
// starts, since the first request may arrive immediately.
FakeServer::FakeServer(Handler handler, Listening listening) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.handler = std::move(handler);
    s.answer_after = listening.answer_after;

    s.path = s.dir.file("s.sock");
    const sockaddr_un addr = detail::unix_address(s.path);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw_errno("pipe2");
    s.wake_read = pipefd[0];
    s.wake_write = pipefd[1];

    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) throw_errno("socket");
    if (::bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_errno("bind " + s.path);
    if (::listen(s.listen_fd, listening.backlog) != 0) throw_errno("listen " + s.path);

    s.acceptor = std::thread([&s, after = listening.accept_after] { s.accept_loop(after); });
}

FakeServer::~FakeServer() { stop(); }  // the dir goes with the state

const std::string& FakeServer::path() const { return state_->path; }
const std::string& FakeServer::dir() const { return state_->dir.path(); }

// Takes effect for requests that have not reached their handler yet; one already running keeps its
// own copy.
void FakeServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
}

std::vector<Connection> FakeServer::connections() const {
    std::lock_guard lock(state_->mu);
    std::vector<Connection> out;
    for (const auto& slot : state_->slots) out.push_back(slot->conn);
    return out;
}

// Ordered by when each request was completely read, which can differ from the order of
// connections().
std::vector<Request> FakeServer::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

std::vector<std::string> FakeServer::methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method());
    return out;
}

std::vector<Json> FakeServer::bodies() const {
    std::vector<Json> out;
    for (const auto& r : requests()) out.push_back(r.json);
    return out;
}

// Here n is a total since the server started, not a number of further connections. Returns false
// if the timeout passes first.
bool FakeServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

// Later calls return at once, so the destructor can follow an explicit stop(). The acceptor is
// joined before the slots are walked, and the pipe is closed last because connection threads still
// poll it. A running handler has to return before its thread can be joined.
void FakeServer::stop() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return;
        s.stopped = true;
    }
    const char byte = 1;
    while (::write(s.wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    s.acceptor.join();
    ::close(s.listen_fd);
    ::unlink(s.path.c_str());
    // No new slots appear once the acceptor has ended.
    for (auto& slot : s.slots) slot->thread.join();
    ::close(s.wake_read);
    ::close(s.wake_write);
}

namespace {

// The value goes in as raw text without being parsed, so number formats and member order arrive as
// written.
Reply rpc_reply(std::string_view member, std::string_view value, const Request& req) {
    return {http_response(200, R"({"jsonrpc":"2.0",")" + std::string(member) + "\":" + std::string(value) +
                                   R"(,"id":)" + id_of(req).dump() + "}")};
}

}  // namespace

Reply rpc_result(std::string_view result, const Request& req) { return rpc_reply("result", result, req); }

// Building the error as Json escapes the message; data is left out when the pointer is null.
Reply rpc_error(std::int64_t code, std::string_view message, const Request& req, const Json* data) {
    Json error = {{"code", code}, {"message", message}};
    if (data) error["data"] = *data;
    return rpc_reply("error", error.dump(), req);
}

Handler answer(std::string result) {
    return [result = std::move(result)](const Request& req) { return rpc_result(result, req); };
}

Handler rpc_failure(std::int64_t code, std::string message) {
    return [code, message = std::move(message)](const Request& req) { return rpc_error(code, message, req); };
}

// Sends no bytes and keeps the connection open until stop() or until the peer closes.
Handler stall() {
    return [](const Request&) { return Reply{"", true}; };
}

// The counter is behind a shared pointer because serve() copies the handler for every request, and
// all copies must advance one sequence. Two handlers are picked as 0, 1, 1 and so on. The list
// must not be empty.
Handler in_turn(std::vector<Handler> handlers) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [handlers = std::move(handlers), next](const Request& req) {
        const std::size_t i = next->fetch_add(1);
        return handlers[std::min(i, handlers.size() - 1)](req);
    };
}

// The first route with a matching name wins. Without a fallback, unknown methods get -32601, the
// JSON-RPC code for a method not found.
Handler by_method(Handler fallback, std::vector<std::pair<std::string, Handler>> routes) {
    return [fallback = std::move(fallback), routes = std::move(routes)](const Request& req) -> Reply {
        const std::string m = req.method();
        for (const auto& [name, route] : routes)
            if (name == m) return route(req);
        if (fallback) return fallback(req);
        return rpc_error(-32601, "Method not found", req);
    };
}

}  // namespace velk_test
