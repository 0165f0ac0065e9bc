#include <velk_test/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace velk_test {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

std::vector<std::string> child_env(const RunOptions& options) {
    std::map<std::string, std::string> vars;
    if (!options.clear_env) {
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// Only async-signal-safe calls here: the parent may have other threads running.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int in, int out, int err,
                             int report, const int* closed, std::size_t n_closed) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (std::size_t i = 0; i < n_closed; ++i) ::close(closed[i]);
    // Keep the error-report pipe (close-on-exec) and close everything else the test process holds.
    if (report > 3) {
        ::dup2(report, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    const int e = errno;
    [[maybe_unused]] auto n = ::write(3, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    // Writing stdin to a child that has already exited must be an error, not a signal.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    std::vector<std::string> env = child_env(options);
    std::vector<char*> argp, envp;
    for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Pipe in, out, err, report;
    if (options.close_stdout) out.close_read();

    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        exec_child(argp[0], argp.data(), envp.data(), in.read, out.write, err.write, report.write,
                   options.closed_fds.data(), options.closed_fds.size());
    }

    in.close_read();
    out.close_write();
    err.close_write();
    report.close_write();

    RunResult result;
    std::string_view pending = options.stdin_data;
    if (pending.empty()) in.close_write();
    else ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.timeout_seconds));
    bool killed = false;
    bool reaped = false;
    int status = 0;
    // Once the child has exited, a grandchild may still hold its pipes: read what is there, briefly.
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        if (!reaped) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
        if (in.write >= 0 && !reaped) fds[n++] = {in.write, POLLOUT, 0};
        if (n == 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (drain_until && now >= *drain_until) break;
        if (!reaped && now >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const auto until = drain_until ? *drain_until : std::min(deadline, now + std::chrono::milliseconds(50));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        const int r = ::poll(fds, n, static_cast<int>(std::max<long long>(left, 1)));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.write) {
                const ssize_t w = ::write(in.write, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.close_write();
                continue;
            }
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            const bool is_out = fds[i].fd == out.read;
            if (got <= 0) {
                is_out ? out.close_read() : err.close_read();
                continue;
            }
            (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        }
    }
    in.close_write();

    while (!reaped) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) throw_errno("waitpid");
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                ::usleep(1000);
            }
        }
    }

    int exec_errno = 0;
    if (::read(report.read, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        result.err += "run: cannot execute " + argv[0] + ": " + std::strerror(exec_errno) + "\n";
    }

    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

std::string velk_indexer_bin() {
    const char* bin = std::getenv("VELK_INDEXER_BIN");
    if (!bin || !*bin) throw std::runtime_error("VELK_INDEXER_BIN is not set (run the tests through ctest)");
    return bin;
}

TempDir::TempDir() {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 60) base = t;
    std::string tmpl = base + "/velk-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_errno("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velk_test
