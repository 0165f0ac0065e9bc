#pragma once
// The development supervisor: stores action and service definitions and runs a service's
// programs as child processes, each in its own process group, which is signalled as a whole.

#include <dev_rpc/server.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dev_proc {

using Json = nlohmann::json;

inline constexpr int unknown_service = -32001;
inline constexpr int unknown_action = -32002;
inline constexpr int shutting_down = -32003;

struct ActionDef {
    std::string name;
    std::string script;
    std::string dir;  // empty: the supervisor's own working directory
    std::vector<std::pair<std::string, std::string>> env;
    int stop_signal = 0;
    std::int64_t stop_timeout_ms = 0;
};

struct ServiceDef {
    std::string context;
    std::vector<std::string> actions;
};

class Supervisor {
public:
    explicit Supervisor(std::chrono::milliseconds settle_time);
    ~Supervisor();  // stops every program still running
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    void register_methods(dev_rpc::Dispatcher& dispatcher);

    Json action_set(const Json& params);
    Json service_set(const Json& params);
    Json service_start(const Json& params);
    Json service_stop(const Json& params);
    Json service_status(const Json& params);

    /// Refuses further starts and stops every running program; for the shutdown path.
    void stop_all();

private:
    struct Process {
        std::string action;
        pid_t pid = 0;  // also its process group
        int stop_signal = 0;
        std::int64_t stop_timeout_ms = 0;
        bool reaped = false;
        int wait_status = 0;
    };
    struct Run {
        std::mutex operation;  // one start or stop of this service at a time
        std::string state = "created";
        std::string message;   // why it failed
        std::vector<Process> processes;
    };

    Run& run_of(const std::string& name);     // caller holds mutex_; throws for an unknown service
    Run& locked_run_of(const std::string& name);  // takes mutex_ for the lookup alone
    void reap_locked();                       // caller holds mutex_
    bool tracked_locked(pid_t pid) const;     // caller holds mutex_
    // Until the program is reaped and nothing is left in its process group.
    bool wait_gone(Run& run, std::size_t index, std::chrono::steady_clock::time_point deadline);
    std::int64_t stop_processes(Run& run);    // caller holds run.operation, not mutex_

    std::chrono::milliseconds settle_time_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, ActionDef> actions_;
    std::map<std::string, ServiceDef> services_;
    std::map<std::string, std::unique_ptr<Run>> runs_;
    std::int64_t next_job_ = 1;
    int spawning_ = 0;  // spawns whose child is not yet in a Run: their pids are not orphans
    bool shutting_down_ = false;
    bool reaper_done_ = false;
    std::thread reaper_;
};

}  // namespace dev_proc
