/*
 * Starts programs for tests and gives those tests the surroundings they need: temporary
 * directories, environment overrides, files and lock probes. One fork-and-exec path, start, serves
 * both run, which feeds stdin, collects output and returns after the program ends, and Child,
 * which leaves the program running with its output in a log. ServerProcess builds on Child and
 * waits until the socket accepts. An exec failure travels back through a close-on-exec pipe, so
 * callers can tell it from a program that itself exits with 127.
 */
#include <velk_test/process.hpp>

#include <velk_test/http.hpp>

#include "sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace velk_test {
namespace {

using detail::throw_errno;
using namespace std::chrono_literals;

// Owns both ends of a pipe. -1 marks a closed end, so closing twice does nothing and the
// destructor closes whatever is left.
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

// Lays the changes over the inherited environment, or over nothing when clear is set; a change
// without a value removes the variable.
std::vector<std::string> child_env(const EnvChanges& changes, bool clear) {
    std::map<std::string, std::string> vars;
    if (!clear) {
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Splitting at the first '=' gives A the value "b=c" for "A=b=c". An entry without '='
            // is dropped, and emplace keeps the first of duplicate names.
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// Only async-signal-safe calls here: the parent may have other threads running.
// A descriptor given as -1 is left closed in the child.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int in, int out, int err,
                             int report) {
    const int given[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        if (given[fd] >= 0) ::dup2(given[fd], fd);
        else ::close(fd);
    }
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
    // Reached only when execve failed. errno is saved before write can change it, then goes to the
    // parent through descriptor 3.
    const int e = errno;
    [[maybe_unused]] auto n = ::write(3, &e, sizeof e);
    ::_exit(127);
}

struct Started {
    pid_t pid = -1;
    int exec_errno = 0;  // why exec failed; the child then exits with 127
};

// Forks and execs argv[0] on the given standard descriptors; returns once exec has happened
// or failed.
Started start(const std::vector<std::string>& argv, const EnvChanges& env, bool clear_env, int in, int out, int err) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    const std::vector<std::string> vars = child_env(env, clear_env);
    // These pointers borrow from argv and vars, which must stay unchanged until exec. The arrays
    // are built before the fork because the child must not allocate.
    std::vector<char*> argp, envp;
    for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    for (const auto& e : vars) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Pipe report;
    Started started;
    started.pid = ::fork();
    if (started.pid < 0) throw_errno("fork");
    if (started.pid == 0) exec_child(argp[0], argp.data(), envp.data(), in, out, err, report.write);
    // While the parent held a write end, the read below would never see end of file. After a
    // successful exec it gets zero bytes and exec_errno stays 0.
    report.close_write();
    // End of file once exec has closed the child's copy.
    while (::read(report.read, &started.exec_errno, sizeof started.exec_errno) < 0 && errno == EINTR) {
    }
    return started;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
std::optional<int> exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

}  // namespace

// One loop serves all three pipes and checks for the exit, so a child blocked on a full pipe
// cannot deadlock with the parent. A timeout has no flag of its own: the child is killed, which
// normally shows as status 137.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    // Writing stdin to a child that has already exited must be an error, not a signal.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    Pipe in, out, err;
    // Closed before the fork, so the pipe has no reader and the child's first write to stdout
    // already fails.
    if (options.close_stdout) out.close_read();

    // A descriptor listed in closed_fds becomes -1, which exec_child closes instead of
    // redirecting.
    const auto given = [&](int fd, int pipe_end) {
        return std::find(options.closed_fds.begin(), options.closed_fds.end(), fd) == options.closed_fds.end() ? pipe_end : -1;
    };
    const Started started =
        start(argv, options.env, options.clear_env, given(0, in.read), given(1, out.write), given(2, err.write));
    const pid_t pid = started.pid;

    // The parent must drop its copies of the child's ends, or out and err would never reach end of
    // file.
    in.close_read();
    out.close_write();
    err.close_write();

    RunResult result;
    std::string_view pending = options.stdin_data;
    // With no input the child sees end of file at once. Otherwise writes must not block, since the
    // child may itself be waiting for its output to be read.
    if (pending.empty()) in.close_write();
    else ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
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
        // All streams are finished, but the child may still be running; the waitpid loop after
        // this one waits for it.
        if (n == 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (drain_until && now >= *drain_until) break;
        if (!reaped && now >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Waking at least every 50 ms lets waitpid notice an exit even while a grandchild keeps
        // the pipes open and silent.
        const auto until = drain_until ? *drain_until : std::min(deadline, now + std::chrono::milliseconds(50));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // Less than 1 ms left truncates to 0, which is raised to 1 so that the loop does not spin.
        const int r = ::poll(fds, n, static_cast<int>(std::max<long long>(left, 1)));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hangup sets revents too; the read then returns 0 and that end is closed.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.write) {
                const ssize_t w = ::write(in.write, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                // A child that stops reading early causes EPIPE here; the unsent input is dropped
                // without failing the run.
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
        // After SIGKILL the wait may block; otherwise it polls every millisecond, still bound by
        // the same deadline.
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

    if (started.exec_errno) {
        result.err += "run: cannot execute " + argv[0] + ": " + std::strerror(started.exec_errno) + "\n";
    }
    result.status = exit_status(status).value_or(-1);
    return result;
}

// stdout and stderr share one append-mode descriptor, so earlier log content is kept. A failed
// exec does not throw: it is noted in the log, if there is one, and the child ends with 127.
Child::Child(const std::vector<std::string>& argv, const std::string& log, const EnvChanges& env) {
    const std::string out_path = log.empty() ? "/dev/null" : log;
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw_errno("open " + out_path);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ::close(out);
        throw_errno("open /dev/null");
    }
    Started started;
    try {
        started = start(argv, env, false, in, out, out);
    } catch (...) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    ::close(out);
    pid_ = started.pid;
    if (started.exec_errno && !log.empty()) {
        std::ofstream(log, std::ios::app) << "cannot execute " << argv[0] << ": " << std::strerror(started.exec_errno) << "\n";
    }
}

// Allows 15 s after SIGTERM and 5 s after SIGKILL, so destruction can take about 20 s.
Child::~Child() {
    if (!running()) return;
    signal(SIGTERM);
    if (!wait_exit(15s)) {
        signal(SIGKILL);
        wait_exit(5s);
    }
}

// Also reaps: the call that finds the child gone stores its status in status_, and later calls
// answer from there.
bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = exit_status(status);
        return !status_;
    }
    return true;
}

// Checking running() first avoids signalling a pid that the kernel may have reused after the child
// was reaped.
void Child::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

// Returns empty if the child outlives the timeout, and leaves it running.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([this] { return !running(); }, timeout);
    return status_;
}

// The child's initializer reads log, so log must be declared before child in the class.
ServerProcess::ServerProcess(const std::string& binary, const std::string& socket_path,
                             const std::vector<std::string>& extra_args, const EnvChanges& env,
                             const std::string& log_path)
    : socket(socket_path),
      log(log_path.empty() ? socket_path + ".log" : log_path),
      child(
          [&] {
              std::vector<std::string> argv{binary, "--socket", socket_path};
              argv.insert(argv.end(), extra_args.begin(), extra_args.end());
              return argv;
          }(),
          log, env) {
    // The wait ends early if the program dies. The second check rejects a socket that accepts
    // while this child is gone. On the throw, child is already constructed, so its destructor
    // cleans up.
    if (!wait_until([this] { return socket_accepts(socket) || !child.running(); }, 10s) || !child.running()) {
        throw std::runtime_error(binary + " did not start; its log:\n" + read_file(log));
    }
}

std::optional<int> ServerProcess::stop() {
    child.signal(SIGTERM);
    return child.wait_exit(15s);
}

// The condition is tested before the clock, so even a zero timeout tests it once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string velk_indexer_bin() {
    const char* bin = std::getenv("VELK_INDEXER_BIN");
    if (!bin || !*bin) throw std::runtime_error("VELK_INDEXER_BIN is not set (run the tests through ctest)");
    return bin;
}

TempDir::TempDir() {
    std::string base = "/tmp";
    // Keeps paths short enough for Unix sockets: at most 59 characters plus the 17 of
    // "/velk-test-XXXXXX" make 76, while Linux allows 108 bytes including the terminator.
    if (const char* t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 60) base = t;
    std::string tmpl = base + "/velk-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_errno("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Probes by trying to take the lock; closing the descriptor releases it if that succeeded. A file
// that cannot be opened counts as not held.
bool flock_held(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view content, bool executable) {
    // The temporary stream is flushed and closed at the end of this statement, so a script is
    // complete and no longer open for writing before it becomes executable.
    std::ofstream(path, std::ios::binary) << content;
    if (executable) ::chmod(path.c_str(), 0755);
}

// Copies the old value, since setenv may invalidate the pointer from getenv. name_ keeps the
// caller's pointer, so the name must outlive this object; nested overrides of one variable must
// end in reverse order.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
}

}  // namespace velk_test
