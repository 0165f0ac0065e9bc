#pragma once
// Running programs as black boxes, to completion or in the background; temp dirs and files that
// clean up after themselves; this process's own environment.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_test {

/// Changes to the inherited environment: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
    EnvChanges env;
    bool clear_env = false;        // start from an empty environment instead of the inherited one
    bool close_stdout = false;     // the child's stdout is a pipe whose read end is already closed
    std::vector<int> closed_fds;   // of 0, 1 and 2: not open at all in the child (nothing captured there)
    std::string stdin_data;        // written to the child's stdin, which is then closed
    std::chrono::milliseconds timeout = std::chrono::seconds(60);  // the child is killed (by its pid) past this
};

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

/// Runs argv[0] (a path) with the rest as arguments; captures stdout and stderr.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// argv[0] (a path) running in the background: stdin from /dev/null, stdout and stderr appended
/// to `log` (discarded when empty). If it is still running on destruction it gets SIGTERM, then
/// SIGKILL, by its pid, and is reaped.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& log = "", const EnvChanges& env = {});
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

/// `binary --socket <socket> extra_args...` as a Child, ready once its socket accepts
/// connections; throws with its log when it does not get there.
class ServerProcess {
public:
    ServerProcess(const std::string& binary, const std::string& socket, const std::vector<std::string>& extra_args = {},
                  const EnvChanges& env = {}, const std::string& log = "");
    /// SIGTERM, then the exit status; a clean shutdown gives 0.
    std::optional<int> stop();

    const std::string socket;
    const std::string log;  // <socket>.log unless given
    Child child;
};

/// Polls `condition` until it holds (true) or the timeout passes (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// The built velk_indexer, from the VELK_INDEXER_BIN environment variable that CTest sets.
std::string velk_indexer_bin();

/// A fresh directory under the system temp dir, removed recursively on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// Whether someone holds an flock on the file at `path`, as a second open file description sees
/// it; false when it cannot be opened.
bool flock_held(const std::string& path);

/// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content, bool executable = false);

/// Sets a variable of this process for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velk_test
