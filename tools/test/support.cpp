/*
 * Starts a server process, waits until its Unix socket accepts, and exchanges HTTP requests and
 * JSON-RPC calls with it. Server owns a Child, which forks, reaps and remembers the exit status;
 * waiting for start or exit goes through the polling in wait_until. Connection keeps received
 * bytes that no response has used yet in pending_, so several responses can be read in turn from
 * one connection. Failed system calls mostly surface as exceptions carrying the errno text.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dev_test {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed addr keeps the path
    // terminated.
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // A refused connection is returned, not thrown, because socket_accepts polls while the
        // server is still starting.
        return -1;
    }
    return fd;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 may give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view content, bool executable) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it becomes executable.
    std::ofstream(path, std::ios::binary) << content;
    if (executable) ::chmod(path.c_str(), 0755);
}

Child::Child(std::vector<std::string> argv, const std::string& log_path, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view var = *entry;
        // Inherited variables that env also names are dropped, so each override appears once: with
        // PATH in env, the inherited PATH= entry is skipped.
        if (!env.contains(std::string(var.substr(0, var.find('='))))) env_strings.emplace_back(var);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    // These hold pointers into env_strings and argv, which must not change from here until execve.
    // Building them before the fork leaves only plain system calls for the child.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    // Append mode keeps the log of an earlier run on the same path. The descriptor itself closes
    // on exec, while the dup2 copies on 1 and 2 stay open.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) fail("open " + log_path);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    // execve returns only on failure, and then the parent sees exit status 127. _exit skips the
    // exit handlers and buffered output copied from the parent.
    if (pid_ == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(log_fd);
}

// Allows 15 s for an orderly exit, then kills and waits up to 5 s more so the process is reaped.
Child::~Child() {
    if (!running()) return;
    signal(SIGTERM);
    if (!wait_exit(15s)) {
        signal(SIGKILL);
        wait_exit(5s);
    }
}

bool Child::running() {
    // Once reaped, the pid may belong to another process, so the stored status answers and
    // signal() sends nothing.
    if (status_ || pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by SIGKILL, signal 9, is reported as 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([this] { return !running(); }, timeout);
    return status_;
}

Server::Server(const std::string& binary, const std::string& socket_path, std::vector<std::string> extra_args,
               const std::map<std::string, std::string>& env, const std::string& log_path)
    : socket(socket_path),
      log(log_path.empty() ? socket_path + ".log" : log_path),
      child([&] {
          std::vector<std::string> argv{binary, "--socket", socket_path};
          argv.insert(argv.end(), extra_args.begin(), extra_args.end());
          return argv;
      }(), log, env) {
    // Stops waiting early if the child dies. The second running() check rejects a socket that
    // accepts although this child has exited. On a throw, the already built child member is
    // destroyed, which stops the process.
    if (!wait_until([this] { return socket_accepts(socket) || !child.running(); }, 10s) || !child.running()) {
        throw std::runtime_error(binary + " did not start; its log:\n" + read_file(log));
    }
}

std::optional<int> Server::stop() {
    child.signal(SIGTERM);
    return child.wait_exit(15s);
}

Connection::Connection(const std::string& socket_path) {
    fd_ = connect_unix(socket_path);
    if (fd_ < 0) fail("connect " + socket_path);
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that would end
        // the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Connection::read_some() {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // The receive timeout set in the constructor also ends here, as an exception.
        if (n < 0) fail("recv");
        // An empty string means end of stream.
        return std::string(buffer, static_cast<std::size_t>(n));
    }
}

HttpResponse Connection::read_response() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        std::string chunk = read_some();
        if (chunk.empty()) throw std::runtime_error("connection closed before a response head; got: " + pending_);
        pending_ += chunk;
    }
    HttpResponse response;
    response.head = pending_.substr(0, head_end + 4);
    pending_.erase(0, head_end + 4);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
    response.status = std::atoi(response.head.substr(response.head.find(' ') + 1, 3).c_str());
    std::size_t length = 0;
    std::string head = lower(response.head);
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text, line break and colon included; strtoul skips the
        // space after it. Without this header the body is taken as empty.
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    while (pending_.size() < length) {
        std::string chunk = read_some();
        if (chunk.empty()) throw std::runtime_error("connection closed inside a response body");
        pending_ += chunk;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
}

bool Connection::peer_closed() {
    // Unread bytes in pending_ mean false without touching the socket. Bytes received here are not
    // kept, so call this last.
    return pending_.empty() && read_some().empty();
}

std::string http_post(std::string_view body, bool keep_alive) {
    std::string request = "POST /rpc HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n";
    // HTTP/1.1 connections persist by default, so only closing needs a header.
    if (!keep_alive) request += "connection: close\r\n";
    request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
}

HttpResponse post(const std::string& socket_path, std::string_view body) {
    Connection connection(socket_path);
    connection.send(http_post(body));
    return connection.read_response();
}

Json call(const std::string& socket_path, std::string_view method, const Json& params) {
    Json request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    HttpResponse response = post(socket_path, request.dump());
    if (response.status != 200) {
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for " + std::string(method));
    }
    return Json::parse(response.body);
}

Json result_of(const std::string& socket_path, std::string_view method, const Json& params) {
    Json response = call(socket_path, method, params);
    if (!response.contains("result")) {
        throw std::runtime_error(std::string(method) + " failed: " + response.dump());
    }
    return response["result"];
}

bool process_exists(pid_t pid) {
    // Signal 0 only probes. EPERM still proves that the process exists, and so does an exited
    // child not yet reaped.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so even a zero timeout tries it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool socket_accepts(const std::string& path) {
    int fd = connect_unix(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace dev_test
