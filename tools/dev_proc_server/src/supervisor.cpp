/*
 * Runs services as sets of child processes, each program in a process group of its own.
 * Definitions arrive through action_set and service_set; service_start then spawns a service's
 * actions in order and service_stop ends them in reverse. A run's operation lock makes starts and
 * stops of one service take turns, while mutex_ guards the shared maps and process records and is
 * released during long waits, so status calls still get answers. The reaper thread, status calls
 * and stop loops all use reap_locked to notice children that ended.
 */
#include "supervisor.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>

extern char** environ;

namespace dev_proc {
namespace {

using dev_rpc::Error;
using dev_rpc::invalid_params;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t default_stop_timeout_ms = 10000;
constexpr auto poll_interval = std::chrono::milliseconds(10);

constexpr std::array<std::pair<std::string_view, int>, 8> signal_names{{
    {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT},
    {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGWINCH", SIGWINCH},
}};

// Takes the name with or without its prefix: "SIGTERM" and "TERM" both give SIGTERM, as substr(3)
// drops the "SIG". The match is case-sensitive, and an unknown name throws, so action.set is
// refused before anything is stored.
int signal_from_name(std::string_view name) {
    for (const auto& [known, number] : signal_names) {
        if (name == known || name == known.substr(3)) return number;
    }
    throw Error(invalid_params, "Invalid params: unknown stop_signal '" + std::string(name) + "'");
}

// No process is left in the group; a zombie still counts until it is reaped.
bool group_gone(pid_t group) {
    // Signal 0 delivers nothing and only asks whether a target exists. Any error other than ESRCH,
    // such as EPERM, means something is still there, so the group does not count as gone.
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // sigabbrev_np returns null for a number it does not know, and then the number itself is
        // printed. Signal 15 reads "was killed by SIGTERM".
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("was killed by SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
    }
    return "ended";
}

void log(const std::string& line) {
    // std::endl flushes, so each line shows at once even when the output goes to a pipe or a file.
    std::cout << line << std::endl;
}

// Steps of the child before exec, reported back over the error pipe.
enum class ChildStep : int { chdir, exec };
// Crosses the pipe as raw bytes between two copies of the same program, so it must stay trivially
// copyable: no strings or pointers.
struct ChildFailure {
    ChildStep step;
    int error;
};

struct Spawned {
    pid_t pid = -1;
    std::string error;  // set when the program could not be started
};

// Starts one program and learns whether exec worked through a close-on-exec pipe: end of file
// means the program is running, a ChildFailure says which step failed. The caller raises spawning_
// before the call and lowers it only once the pid is recorded, so that reap_locked does not take
// the child for an adopted orphan.
Spawned spawn(const ActionDef& action) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view var = *entry;
        auto key = var.substr(0, var.find('='));
        bool overridden = false;
        // The action's own value wins: an inherited PATH is left out when the action sets PATH, so
        // the program does not see the name twice.
        for (const auto& [name, value] : action.env) overridden = overridden || name == key;
        if (!overridden) env_strings.emplace_back(var);
    }
    for (const auto& [name, value] : action.env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers refer into env_strings, which must not be changed from here until execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve takes non-const char pointers, hence a writable copy of the path.
    std::string script = action.script;
    std::array<char*, 2> argv{script.data(), nullptr};
    const char* dir = action.dir.empty() ? nullptr : action.dir.c_str();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, because the close calls may overwrite errno.
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {-1, std::string("fork: ") + std::strerror(err)};
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Dies with the supervisor even if the supervisor itself is killed hard.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork and prctl, the death signal would never come. A changed
        // parent pid reveals that case, and the child gives up.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        // A blocked signal mask survives exec; without this the program could start with its stop
        // signal blocked because the server had blocked it.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals also stay ignored through exec, so every one is set back to its default.
        // The calls for SIGKILL and SIGSTOP fail, which does not matter.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ChildFailure failure{ChildStep::exec, 0};
        if (dir && ::chdir(dir) != 0) {
            failure = {ChildStep::chdir, errno};
        } else {
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            failure.error = errno;
        }
        // The pipe is still open at this point because close_range only marked the descriptors
        // close-on-exec instead of closing them.
        [[maybe_unused]] auto n = ::write(pipe_fds[1], &failure, sizeof failure);
        ::_exit(127);
    }
    // Also set from this side, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    ::close(pipe_fds[1]);
    // The parent had to close its own write end first, or the read would never see end of file
    // after a successful exec.
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(pipe_fds[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n == 0) return {pid, {}};  // the pipe closed on exec

    // A child that failed before exec is reaped right here, since it never enters a run's process
    // list.
    int status;
    ::waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof failure)) return {-1, "the child failed before exec"};
    if (failure.step == ChildStep::chdir) {
        return {-1, "cannot enter " + action.dir + ": " + std::strerror(failure.error)};
    }
    return {-1, "cannot execute " + action.script + ": " + std::strerror(failure.error)};
}

// A missing or null "env" gives an empty list. Names that are empty or contain "=" are refused,
// because spawn joins name and value with "=" and the program would split them at the wrong place.
std::vector<std::pair<std::string, std::string>> env_of(const Json& definition) {
    std::vector<std::pair<std::string, std::string>> env;
    auto it = definition.find("env");
    if (it == definition.end() || it->is_null()) return env;
    if (!it->is_object()) throw Error(invalid_params, "Invalid params: \"env\" must be an object");
    for (const auto& [name, value] : it->items()) {
        if (name.empty() || name.find('=') != std::string::npos || !value.is_string()) {
            throw Error(invalid_params, "Invalid params: \"env\" must map variable names to strings");
        }
        env.emplace_back(name, value.get<std::string>());
    }
    return env;
}

// Missing, null and "" all come back as an empty string, which callers read as "use the default".
std::string optional_string(const Json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw Error(invalid_params, "Invalid params: \"" + std::string(name) + "\" must be a string");
    return it->get<std::string>();
}

const Json& required_object(const Json& params, std::string_view name) {
    const Json& value = dev_rpc::required(params, name);
    if (!value.is_object()) throw Error(invalid_params, "Invalid params: \"" + std::string(name) + "\" must be an object");
    return value;
}

}  // namespace

Supervisor::Supervisor(std::chrono::milliseconds settle_time) : settle_time_(settle_time) {
    // What a program leaves behind when its leader ends becomes our child, so it is reaped
    // here rather than left to an init that may never reap it, and a stop can wait for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Children are reaped here as well as during stops, so none lingers as a zombie.
    reaper_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!reaper_done_) {
            // The wait releases mutex_, so other calls get in between rounds. There is no
            // predicate: a wake-up, early or not, just leads to one more harmless round of
            // reaping.
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            reap_locked();
        }
    });
}

// stop_all runs while the reaper is still alive. Then reaper_done_ is set under mutex_, so the
// reaper cannot miss it between its test and its wait. The join must come last: destroying a
// joinable std::thread terminates the program.
Supervisor::~Supervisor() {
    stop_all();
    {
        std::lock_guard lock(mutex_);
        reaper_done_ = true;
    }
    wake_.notify_all();
    reaper_.join();
}

void Supervisor::register_methods(dev_rpc::Dispatcher& d) {
    d.add("action.set", [this](const Json& p) { return action_set(p); });
    d.add("service.set", [this](const Json& p) { return service_set(p); });
    d.add("service.start", [this](const Json& p) { return service_start(p); });
    d.add("service.stop", [this](const Json& p) { return service_stop(p); });
    d.add("service.status", [this](const Json& p) { return service_status(p); });
}

// Everything is validated before the lock, so a bad definition leaves the old one in place. A new
// definition affects later starts only: running processes carry their own copy of the stop signal
// and timeout.
Json Supervisor::action_set(const Json& params) {
    const Json& definition = required_object(params, "spec");
    ActionDef action;
    action.name = dev_rpc::required_string(definition, "name");
    action.script = dev_rpc::required_string(definition, "script");
    if (action.name.empty()) throw Error(invalid_params, "Invalid params: \"name\" must not be empty");
    if (auto interpreter = optional_string(definition, "interpreter"); !interpreter.empty() && interpreter != "exec") {
        throw Error(invalid_params, "Invalid params: interpreter '" + interpreter + "' is not supported, only \"exec\"");
    }
    action.dir = optional_string(definition, "dir");
    action.env = env_of(definition);
    auto signal_name = optional_string(definition, "stop_signal");
    action.stop_signal = signal_name.empty() ? SIGTERM : signal_from_name(signal_name);
    action.stop_timeout_ms = dev_rpc::optional_int(definition, "stop_timeout_ms").value_or(default_stop_timeout_ms);
    if (action.stop_timeout_ms < 0) throw Error(invalid_params, "Invalid params: \"stop_timeout_ms\" must not be negative");

    std::lock_guard lock(mutex_);
    actions_.insert_or_assign(action.name, std::move(action));
    return {{"ok", true}};
}

// Action names are not looked up here but in service_start, so a service may be set before its
// actions. A missing or null "actions" gives an empty list, and such a service can start and run
// without any process.
Json Supervisor::service_set(const Json& params) {
    const Json& config = required_object(params, "config");
    ServiceDef service;
    service.context = dev_rpc::required_string(config, "context_name");
    const Json& definition = required_object(config, "service");
    std::string name = dev_rpc::required_string(definition, "name");
    if (name.empty()) throw Error(invalid_params, "Invalid params: \"name\" must not be empty");
    if (auto it = definition.find("actions"); it != definition.end() && !it->is_null()) {
        if (!it->is_array()) throw Error(invalid_params, "Invalid params: \"actions\" must be an array of names");
        for (const auto& action : *it) {
            if (!action.is_string()) throw Error(invalid_params, "Invalid params: \"actions\" must be an array of names");
            service.actions.push_back(action.get<std::string>());
        }
    }

    std::lock_guard lock(mutex_);
    services_.insert_or_assign(name, std::move(service));
    // An existing run is kept when the service is redefined, since it may still hold live
    // processes that have to be stopped.
    if (!runs_.contains(name)) runs_.emplace(name, std::make_unique<Run>());
    return {{"ok", true}};
}

Supervisor::Run& Supervisor::run_of(const std::string& name) {
    auto it = runs_.find(name);
    if (it == runs_.end()) throw Error(unknown_service, "unknown service '" + name + "'");
    return *it->second;
}

// The reference stays usable after the lock is released: runs_ entries are never erased, and each
// Run sits behind a unique_ptr, so its address does not move.
Supervisor::Run& Supervisor::locked_run_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return run_of(name);
}

// Answers with ok and a job id even when a program fails to start; the failure shows in
// service.status as state "failed" with its message. Only an unknown service, an unregistered
// action or a shutdown throws.
Json Supervisor::service_start(const Json& params) {
    const std::string name = dev_rpc::required_string(params, "name");
    Run* run = &locked_run_of(name);
    // Taken before mutex_ and held for the whole start, so a stop of the same service waits until
    // the start is over. Waiting for it with mutex_ held could deadlock, as the holder needs
    // mutex_ to finish.
    std::lock_guard operation(run->operation);
    std::vector<ActionDef> actions;
    std::int64_t job;
    {
        std::lock_guard lock(mutex_);
        if (shutting_down_) throw Error(shutting_down, "the supervisor is shutting down");
        for (const auto& action_name : services_.at(name).actions) {
            auto it = actions_.find(action_name);
            if (it == actions_.end()) {
                throw Error(unknown_action, "service '" + name + "' names the unregistered action '" + action_name + "'");
            }
            // Copied, so an action.set during the start cannot change what is being spawned.
            actions.push_back(it->second);
        }
        job = next_job_++;
        // Starting a running service again is a no-op.
        if (run->state == "running") return {{"ok", true}, {"job_id", job}};
    }
    stop_processes(*run);  // what a failed run left behind
    {
        std::lock_guard lock(mutex_);
        run->state = "starting";
        run->message.clear();
        run->processes.clear();
    }

    std::string failure;
    for (const auto& action : actions) {
        {
            std::lock_guard lock(mutex_);
            // Raised before the fork, so that there is no moment when the child exists unrecorded
            // and reap_locked still feels free to collect it as an orphan.
            ++spawning_;
        }
        Spawned spawned = spawn(action);
        std::lock_guard lock(mutex_);
        --spawning_;
        if (!spawned.error.empty()) {
            failure = action.name + ": " + spawned.error;
            break;
        }
        log(name + ": started " + action.name + " (pid " + std::to_string(spawned.pid) + ")");
        run->processes.push_back({action.name, spawned.pid, action.stop_signal, action.stop_timeout_ms});
    }
    if (failure.empty()) {
        // Alive after the settle time counts as started.
        std::unique_lock lock(mutex_);
        // Releases mutex_ while waiting, so status can report "starting". A shutdown ends the wait
        // early.
        wake_.wait_for(lock, settle_time_, [this] { return shutting_down_; });
        // Reaping now catches a program that ended after the reaper's last round; otherwise it
        // would still pass as alive.
        reap_locked();
        for (const auto& process : run->processes) {
            if (process.reaped) {
                failure = process.action + " " + describe_wait_status(process.wait_status) + " during start";
                break;
            }
        }
        if (failure.empty()) run->state = "running";
    }
    if (!failure.empty()) {
        log(name + ": start failed: " + failure);
        // Ends the actions that did start, so a service is not left half running. stop_processes
        // locks mutex_ itself and must be called without it.
        stop_processes(*run);
        std::lock_guard lock(mutex_);
        run->state = "failed";
        run->message = failure;
    }
    return {{"ok", true}, {"job_id", job}};
}

Json Supervisor::service_stop(const Json& params) {
    const std::string name = dev_rpc::required_string(params, "name");
    Run* run = &locked_run_of(name);
    std::lock_guard operation(run->operation);
    {
        std::lock_guard lock(mutex_);
        // A service that was never started has nothing to stop and keeps its state.
        if (run->state == "created") return {{"ok", true}, {"cancelled", 0}};
        run->state = "stopping";
    }
    const std::int64_t cancelled = stop_processes(*run);
    std::lock_guard lock(mutex_);
    run->state = "exited";
    run->processes.clear();
    log(name + ": stopped");
    return {{"ok", true}, {"cancelled", cancelled}};
}

Json Supervisor::service_status(const Json& params) {
    const std::string name = dev_rpc::required_string(params, "name");
    std::lock_guard lock(mutex_);
    // Brings the state up to date first, so a program that has just ended is not reported as
    // running.
    reap_locked();
    const Run& run = run_of(name);
    Json status{{"name", name}, {"restarts", 0}, {"state", run.state}};
    const bool live = run.state == "starting" || run.state == "running" || run.state == "stopping";
    if (live && !run.processes.empty()) status["pid"] = run.processes.front().pid;
    if (!run.message.empty()) status["message"] = run.message;
    return status;
}

// Setting shutting_down_ first refuses new starts, and the notify cuts short a settle wait. A
// start already past its check still holds its operation lock, so the loop waits for it and then
// stops what it spawned. The run pointers are collected first because that lock must not be
// awaited under mutex_.
void Supervisor::stop_all() {
    std::vector<Run*> runs;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        for (auto& [name, run] : runs_) runs.push_back(run.get());
    }
    wake_.notify_all();
    for (Run* run : runs) {
        std::lock_guard operation(run->operation);
        stop_processes(*run);
        std::lock_guard lock(mutex_);
        if (run->state != "created") run->state = "exited";
        run->processes.clear();
    }
}

// The caller holds mutex_. WNOWAIT only looks at an ended child and leaves it a zombie, so its pid
// and group id stay reserved until the group has been killed and waitpid collects the status.
void Supervisor::reap_locked() {
    for (auto& [name, run] : runs_) {
        for (auto& process : run->processes) {
            if (process.reaped) continue;
            siginfo_t info{};
            if (::waitid(P_PID, process.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                // ECHILD means there is no such child to wait for any more, so the entry is
                // closed; its wait_status keeps the value it had.
                if (errno == ECHILD) process.reaped = true;
                continue;
            }
            // With WNOHANG a still running child also returns 0; the zeroed si_pid is what tells
            // the two cases apart.
            if (info.si_pid == 0) continue;
            // While the leader is an unreaped zombie its group id cannot be reused, so this
            // reaches only what the program left behind in its group.
            ::kill(-process.pid, SIGKILL);
            ::waitpid(process.pid, &process.wait_status, 0);
            process.reaped = true;
            log(name + ": " + process.action + " (pid " + std::to_string(process.pid) + ") " +
                describe_wait_status(process.wait_status));
            // Only an unexpected end turns the service failed. During "starting" and "stopping"
            // the operation in progress sets the final state itself.
            if (run->state == "running") {
                run->state = "failed";
                run->message = process.action + " " + describe_wait_status(process.wait_status);
            }
        }
    }
    // Any other child that ended is an orphan adopted from a program, unless a spawn has
    // not yet recorded its child.
    while (spawning_ == 0) {
        // Looks before reaping, because collecting just any child could swallow the exit status of
        // a recorded program.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        if (tracked_locked(info.si_pid)) break;  // ended just now; the next round takes it
        ::waitpid(info.si_pid, nullptr, 0);
    }
}

// Reaped entries are skipped: once collected, their pid may be given to an unrelated process.
bool Supervisor::tracked_locked(pid_t pid) const {
    for (const auto& [name, run] : runs_) {
        for (const auto& process : run->processes) {
            if (process.pid == pid && !process.reaped) return true;
        }
    }
    return false;
}

// Polls until the program is reaped and its group is empty, or the deadline passes. Reaping in
// each round matters, because adopted orphans keep the group in existence as zombies until
// collected. The check comes before the deadline test, so a timeout of 0 still gets one look.
bool Supervisor::wait_gone(Run& run, std::size_t index, Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            const Process& process = run.processes[index];
            if (process.reaped && group_gone(process.pid)) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

// Stops the processes one after another, last started first, and returns how many programs not yet
// reaped were sent their stop signal. The waits add up: two programs with 10 s timeouts can take
// 20 s, plus up to 5 s each after SIGKILL. The caller holds run.operation but not mutex_, and an
// empty list returns 0 at once.
std::int64_t Supervisor::stop_processes(Run& run) {
    std::int64_t cancelled = 0;
    // run.operation is held, so the list does not grow meanwhile; the reaper only marks entries.
    for (std::size_t i = run.processes.size(); i-- > 0;) {
        pid_t pid;
        int sig;
        std::int64_t timeout_ms;
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            const Process& process = run.processes[i];
            pid = process.pid;
            // Already ended with nothing left in its group: no signal, no wait, not counted.
            if (process.reaped && group_gone(pid)) continue;
            sig = process.stop_signal;
            timeout_ms = process.stop_timeout_ms;
            // The whole group, so that what the program started ends with it.
            if (!process.reaped && (::kill(-pid, sig) == 0 || ::kill(pid, sig) == 0)) ++cancelled;
        }
        if (wait_gone(run, i, Clock::now() + std::chrono::milliseconds(timeout_ms))) continue;
        {
            std::lock_guard lock(mutex_);
            // Checked once more under the lock, since the program may have ended just after the
            // last poll; then no kill is logged or sent.
            reap_locked();
            const Process& process = run.processes[i];
            if (!process.reaped || !group_gone(pid)) {
                log("killing pid " + std::to_string(pid) + " after " + std::to_string(timeout_ms) + " ms");
                ::kill(-pid, SIGKILL);
                // The pid alone is signalled only while unreaped, because after that the number
                // could belong to another process.
                if (!process.reaped) ::kill(pid, SIGKILL);
            }
        }
        // SIGKILL takes effect asynchronously, so its result is awaited too. The 5 s bound lets
        // the stop move on to the next process instead of hanging on one that will not go.
        if (!wait_gone(run, i, Clock::now() + std::chrono::seconds(5))) {
            log("pid " + std::to_string(pid) + " survived SIGKILL");
        }
    }
    return cancelled;
}

}  // namespace dev_proc
