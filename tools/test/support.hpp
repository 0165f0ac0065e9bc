#pragma once
// Running a development server as a child process and talking to it over its Unix socket
// with a small blocking HTTP/1.1 client.

#include <velk_test/process.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using velk_test::TempDir;

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content, bool executable = false);

/// A child process; killed by its pid and reaped on destruction if still running.
class Child {
public:
    /// Output and errors go to log_path. env entries are added to the inherited environment.
    Child(std::vector<std::string> argv, const std::string& log_path,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    /// The exit status (or 128 + signal), or nothing when still running after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// Starts `binary` with args and waits until its socket accepts connections.
struct Server {
    Server(const std::string& binary, const std::string& socket_path, std::vector<std::string> extra_args = {},
           const std::map<std::string, std::string>& env = {}, const std::string& log_path = "");
    /// SIGTERM, then the exit status; a clean shutdown gives 0.
    std::optional<int> stop();

    std::string socket;
    std::string log;
    Child child;
};

struct HttpResponse {
    int status = 0;
    std::string head;
    std::string body;
};

/// One blocking client connection; reads fail after 20 s instead of hanging a test.
class Connection {
public:
    explicit Connection(const std::string& socket_path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view bytes);
    HttpResponse read_response();
    bool peer_closed();  // the next read sees end of stream

private:
    std::string read_some();
    int fd_ = -1;
    std::string pending_;
};

std::string http_post(std::string_view body, bool keep_alive = true);

/// POSTs a raw body on a new connection.
HttpResponse post(const std::string& socket_path, std::string_view body);

/// One JSON-RPC call on a new connection; the whole response object.
Json call(const std::string& socket_path, std::string_view method, const Json& params = Json::object());

/// call() that expects a result and returns it.
Json result_of(const std::string& socket_path, std::string_view method, const Json& params = Json::object());

bool process_exists(pid_t pid);
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
bool socket_accepts(const std::string& path);

}  // namespace dev_test
