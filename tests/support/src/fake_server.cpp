#include <velk_test/fake_server.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velk_test {

std::string Request::method() const {
    if (json.is_object()) {
        auto it = json.find("method");
        if (it != json.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The content-length of a request head; 0 when absent or unreadable.
std::size_t content_length(std::string_view head) {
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

Json id_of(const Request& req) {
    if (req.json.is_object()) {
        auto it = req.json.find("id");
        if (it != req.json.end()) return *it;
    }
    return nullptr;
}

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

std::string header_lines(std::string_view extra) {
    std::string out(extra);
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

struct FakeServer::State {
    struct Slot {
        Connection conn;
        bool ended = false;
        std::thread thread;
    };

    std::string dir;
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
    std::size_t ended = 0;
    bool stopped = false;

    // Waits until fd is readable; false once the server is stopping.
    bool wait_readable(int fd) const {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    void accept_loop() {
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
        while (!total || buf.size() < *total) {
            if (!wait_readable(fd)) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) mark_closed_by_peer(slot);
                break;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mu);
                slot.conn.received = buf;
            }
            if (!total) {
                const std::size_t end = buf.find("\r\n\r\n");
                if (end != std::string::npos) total = end + 4 + content_length(std::string_view(buf).substr(0, end + 4));
            }
        }

        std::optional<Reply> reply;
        if (total && buf.size() >= *total) {
            Request req;
            req.raw = buf.substr(0, *total);
            const std::size_t head_end = buf.find("\r\n\r\n") + 4;
            req.head = req.raw.substr(0, head_end);
            req.body = req.raw.substr(head_end);
            req.json = Json::parse(req.body, nullptr, false);
            if (req.json.is_discarded()) req.json = nullptr;
            Handler h;
            {
                std::lock_guard lock(mu);
                slot.conn.request_complete = true;
                requests.push_back(req);
                h = handler;
            }
            try {
                reply = h ? h(req) : rpc_result(Json::object(), req);
            } catch (...) {
                reply.reset();  // a throwing handler just drops the connection
            }
        }

        if (reply) {
            send_all(fd, reply->bytes);
            if (reply->hang) {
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

FakeServer::FakeServer(Handler handler) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.handler = std::move(handler);

    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 60) base = t;
    std::string tmpl = base + "/velk-fake-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_errno("mkdtemp " + tmpl);
    s.dir = tmpl;
    s.path = s.dir + "/s.sock";

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw_errno("pipe2");
    s.wake_read = pipefd[0];
    s.wake_write = pipefd[1];

    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) throw_errno("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + s.path);
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_errno("bind " + s.path);
    if (::listen(s.listen_fd, SOMAXCONN) != 0) throw_errno("listen " + s.path);

    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

FakeServer::~FakeServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(state_->dir, ec);
}

const std::string& FakeServer::path() const { return state_->path; }
const std::string& FakeServer::dir() const { return state_->dir; }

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

bool FakeServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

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

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
    return status_line(status) + "content-length: " + std::to_string(body.size()) + "\r\n" +
           header_lines(extra_headers) + "\r\n" + std::string(body);
}

std::string http_chunked_response(int status, std::string_view body, std::size_t chunk) {
    std::string out = status_line(status) + "transfer-encoding: chunked\r\n\r\n";
    chunk = std::max<std::size_t>(chunk, 1);
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::string_view part = body.substr(i, chunk);
        char size[32];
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

Reply rpc_result(const Json& result, const Request& req) {
    const std::string body = R"({"jsonrpc":"2.0","result":)" + result.dump() + R"(,"id":)" + id_of(req).dump() + "}";
    return {http_response(200, body)};
}

Reply rpc_error(std::int64_t code, std::string_view message, const Request& req, const Json* data) {
    Json error = {{"code", code}, {"message", message}};
    if (data) error["data"] = *data;
    const std::string body = R"({"jsonrpc":"2.0","error":)" + error.dump() + R"(,"id":)" + id_of(req).dump() + "}";
    return {http_response(200, body)};
}

Handler by_method(std::function<Reply(const Request&)> fallback,
                  std::vector<std::pair<std::string, std::function<Reply(const Request&)>>> routes) {
    return [fallback = std::move(fallback), routes = std::move(routes)](const Request& req) -> Reply {
        const std::string m = req.method();
        for (const auto& [name, route] : routes)
            if (name == m) return route(req);
        if (fallback) return fallback(req);
        return rpc_error(-32601, "Method not found", req);
    };
}

}  // namespace velk_test
