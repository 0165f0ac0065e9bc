// The development supervisor as a black box: a child process on a temp socket, running
// small shell scripts from the temp dir.

#include <velk_test/http.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>

namespace {

using namespace velk_test;
using namespace std::chrono_literals;

// Drives the supervisor over its socket and checks its answers against what the operating system
// shows. Scripts written to the temp dir record their own pids, define() registers them as the
// actions of a service, and the tests then compare reported states with the real processes.
// Actions must be registered and the service set before service.start can run them. Each test has
// its own server, which must exit with 0 at the end.
class ProcServer : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << read_file(server.log); }

    Json rpc(std::string_view method, const Json& params) { return result_of(server.socket, method, params); }
    Json error(std::string_view method, const Json& params) { return error_of(server.socket, method, params); }
    Json status(const std::string& service) { return rpc("service.status", {{"name", service}}); }

    // An executable /bin/sh script in the temp dir.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.file(name);
        write_file(path, "#!/bin/sh\n" + body, true);
        return path;
    }
    // A script that records its pid in <name>.pid and then runs `rest` (by default a long sleep).
    std::string recording(const std::string& name, const std::string& rest = "exec sleep 30\n") {
        // The pid is written before `rest` runs. In the default, exec replaces the shell with
        // sleep under the same pid, so the recorded number is that of the program being
        // supervised.
        return script(name, "echo $$ > " + dir.file(name + ".pid") + "\n" + rest);
    }
    pid_t recorded_pid(const std::string& name) {
        const std::string file = dir.file(name + ".pid");
        // Waits for the newline and not just for the file: the shell creates the file before echo
        // writes to it, so an early read could find it empty.
        EXPECT_TRUE(wait_until([&] { return read_file(file).ends_with("\n"); }, 5s)) << name;
        return std::atoi(read_file(file).c_str());
    }
    // The pid the supervisor logged when it started the action.
    pid_t logged_pid(const std::string& service, const std::string& action) {
        // Takes the pid from the log and not from a .pid file, which a program stopped right after
        // its start may never have written.
        const std::string line = service + ": started " + action + " (pid ";
        const std::string log = read_file(server.log);
        auto at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + line.size());
    }
    // Registers the actions first and collects their names, because the service refers to them by
    // name only. An empty list gives a service without actions.
    void define(const std::string& service, const std::vector<Json>& actions) {
        Json names = Json::array();
        for (const auto& definition : actions) {
            EXPECT_EQ(rpc("action.set", {{"spec", definition}}), Json({{"ok", true}}));
            names.push_back(definition["name"]);
        }
        Json config{{"context_name", "core"}, {"service", {{"name", service}, {"actions", names}, {"class", "user"}}}};
        EXPECT_EQ(rpc("service.set", {{"config", config}}), Json({{"ok", true}}));
    }
    static Json action(const std::string& name, const std::string& script, Json extra = Json::object()) {
        Json definition{{"name", name}, {"script", script}, {"interpreter", "exec"}};
        // Keys in `extra` are added to the defaults and replace those of the same name.
        definition.update(extra);
        return definition;
    }

    TempDir dir;
    // Declared after `dir`, which supplies the socket path, and so destroyed before it.
    ServerProcess server{SERVER_BIN, dir.file("proc.sock"), {"--settle-ms", "200"}};
};

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so this
// turns true only once the process has ended and been reaped. A failure other than ESRCH, such as
// a lack of permission, counts as still there.
bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(ProcServer, StartsAServiceReportsItAndStopsIt) {
    const std::string env_file = dir.file("env.out");
    define("svc", {action("first", recording("first", "echo \"$GREETING\" > " + env_file + "\nexec sleep 30\n"),
                          {{"env", {{"GREETING", "hello there"}}}, {"stop_signal", "SIGTERM"}, {"stop_timeout_ms", 5000}}),
                   action("second", recording("second"))});
    EXPECT_EQ(status("svc"), Json({{"name", "svc"}, {"restarts", 0}, {"state", "created"}}));
    // Nothing is running, so the stop succeeds with a count of 0, and the state stays "created"
    // instead of moving to "exited".
    EXPECT_EQ(rpc("service.stop", {{"name", "svc"}}), Json({{"cancelled", 0}, {"ok", true}}));
    EXPECT_EQ(status("svc")["state"], "created") << "stopping a never-started service changes nothing";

    Json started = rpc("service.start", {{"name", "svc"}});
    EXPECT_EQ(started["ok"], true);
    EXPECT_TRUE(started["job_id"].is_number_integer()) << started;

    Json running = status("svc");
    EXPECT_EQ(running["state"], "running") << running;
    const pid_t first = recorded_pid("first"), second = recorded_pid("second");
    // The service has two programs but reports one pid, that of its first action.
    EXPECT_EQ(running["pid"], first);
    EXPECT_EQ(::getpgid(first), first) << "each program leads its own process group";
    EXPECT_EQ(::getpgid(second), second);
    EXPECT_TRUE(wait_until([&] { return read_file(env_file) == "hello there\n"; }, 5s)) << read_file(env_file);

    rpc("service.start", {{"name", "svc"}});
    EXPECT_EQ(status("svc")["pid"], first) << "starting a running service again is a no-op";

    // The count covers both programs. The answer comes after they are gone, so the checks below
    // need no polling.
    EXPECT_EQ(rpc("service.stop", {{"name", "svc"}}), Json({{"cancelled", 2}, {"ok", true}}));
    Json exited = status("svc");
    EXPECT_EQ(exited["state"], "exited");
    EXPECT_FALSE(exited.contains("pid")) << exited;
    EXPECT_TRUE(gone(first) && gone(second)) << "stopped, and reaped rather than left as zombies";

    // A stopped service can be started again from its stored definition, and it gets new
    // processes.
    rpc("service.start", {{"name", "svc"}});
    EXPECT_EQ(status("svc")["state"], "running");
    const pid_t restarted = status("svc")["pid"];
    EXPECT_NE(restarted, first);
    EXPECT_FALSE(gone(restarted));
    rpc("service.stop", {{"name", "svc"}});
    EXPECT_TRUE(gone(restarted));
}

TEST_F(ProcServer, StopsWithTheProgramsSignalAndKillsAfterItsTimeout) {
    // The INT trap runs once the sleep, signalled with its group, has ended.
    define("polite", {action("p", recording("p", "trap 'echo INT > " + dir.file("got") + "; exit 0' INT\n"
                                                 "while :; do sleep 0.05; done\n"),
                             {{"stop_signal", "SIGINT"}, {"stop_timeout_ms", 5000}})});
    // Ignoring TERM is inherited by the sleeps in the loop, so the stop signal ends neither the
    // shell nor its child, and SIGKILL has to follow after 300 ms.
    define("stubborn", {action("s", recording("s", "trap '' TERM\nwhile :; do sleep 0.05; done\n"),
                               {{"stop_timeout_ms", 300}})});
    struct Case {
        std::string service, action;
        std::chrono::milliseconds at_least, below;
    };
    // The bounds tell the two ways of stopping apart. "polite" has a timeout of 5000 ms, so ending
    // in under 4000 ms means its signal worked; "stubborn" cannot end before its 300 ms are over.
    for (const Case& c : {Case{"polite", "p", 0ms, 4000ms}, Case{"stubborn", "s", 300ms, 4000ms}}) {
        rpc("service.start", {{"name", c.service}});
        ASSERT_EQ(status(c.service)["state"], "running") << c.service;
        const pid_t pid = recorded_pid(c.action);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(rpc("service.stop", {{"name", c.service}})["cancelled"], 1);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_GE(took, c.at_least) << c.service;
        EXPECT_LT(took, c.below) << c.service;
        EXPECT_TRUE(gone(pid)) << c.service;
        EXPECT_EQ(status(c.service)["state"], "exited");
    }
    EXPECT_EQ(read_file(dir.file("got")), "INT\n");
}

TEST_F(ProcServer, StopEndsEverythingInAProgramsProcessGroup) {
    struct Case {
        std::string name, before, after;  // script lines around starting the child
        Json extra;
        bool killed;  // only SIGKILL ends the group
    };
    // Each program starts a `sleep` in the background, records its pid in <name>.child,
    // and then waits.
    const Case cases[] = {
        {"together", "", "wait\n", Json::object(), false},
        {"child-ignores-term", "trap '' TERM\n", "trap - TERM\nwait\n", {{"stop_timeout_ms", 5000}}, false},
        {"all-ignore-term", "trap '' TERM\n", "while :; do sleep 0.05; done\n", {{"stop_timeout_ms", 300}}, true},
    };
    // In "child-ignores-term" the sleep inherits the ignored TERM, and the shell then restores its
    // own default. The leader therefore ends on TERM while its child lives on. The log must not
    // report killing the leader, yet the child has to be gone well before its 30 seconds are up.
    for (const auto& c : cases) {
        const std::string child_file = dir.file(c.name + ".child");
        define(c.name, {action(c.name, recording(c.name, c.before + "sleep 30 &\necho $! > " + child_file + "\n" + c.after),
                               c.extra)});
        rpc("service.start", {{"name", c.name}});
        ASSERT_EQ(status(c.name)["state"], "running") << c.name << read_file(server.log);
        const pid_t leader = recorded_pid(c.name);
        ASSERT_TRUE(wait_until([&] { return read_file(child_file).ends_with("\n"); }, 5s)) << c.name;
        const pid_t child = std::atoi(read_file(child_file).c_str());
        // Confirms the setup before the stop: a child outside the leader's group would not be
        // reached by a signal sent to that group.
        ASSERT_EQ(::getpgid(child), leader) << c.name;

        EXPECT_EQ(rpc("service.stop", {{"name", c.name}})["cancelled"], 1) << c.name;
        EXPECT_TRUE(gone(leader)) << c.name;
        EXPECT_TRUE(gone(child)) << c.name << ": the answer comes once the whole group is gone and reaped";
        // The log grows across all the cases, so the leader's pid is what ties the message to this
        // one.
        const bool killed = read_file(server.log).find("killing pid " + std::to_string(leader)) != std::string::npos;
        EXPECT_EQ(killed, c.killed) << c.name << read_file(server.log);
    }

    // A program that ends on its own takes what it started with it.
    const std::string child_file = dir.file("brief.child");
    // The leader ends by itself after half a second while its child would sleep for 30, and no
    // service.stop is sent, so the clean-up has to be the supervisor's own doing.
    define("brief", {action("brief", recording("brief", "sleep 30 &\necho $! > " + child_file + "\nsleep 0.5\n"))});
    rpc("service.start", {{"name", "brief"}});
    ASSERT_TRUE(wait_until([&] { return read_file(child_file).ends_with("\n"); }, 5s));
    const pid_t child = std::atoi(read_file(child_file).c_str());
    EXPECT_TRUE(wait_until([&] { return status("brief")["state"] == "failed"; }, 5s));
    EXPECT_TRUE(wait_until([&] { return gone(child); }, 5s)) << "killed and reaped";
}

TEST_F(ProcServer, ReportsFailedWhenAProgramCannotStartOrEndsDuringStart) {
    struct Case {
        std::string name;
        std::vector<Json> actions;
        std::string message;
    };
    const std::string not_executable = dir.file("plain.sh");
    write_file(not_executable, "#!/bin/sh\nexec sleep 30\n");
    // The last case starts one good program before the bad one, and its message must name the
    // action that failed, as in "bad: cannot execute".
    const Case cases[] = {
        {"missing", {action("m", dir.file("no-such-program"))}, "cannot execute"},
        {"not-executable", {action("n", not_executable)}, "Permission denied"},
        {"quits", {action("q", script("q.sh", "exit 3\n"))}, "exited with status 3"},
        {"second-missing", {action("ok", recording("ok")), action("bad", dir.file("no-such-program"))}, "bad: cannot execute"},
    };
    for (const auto& c : cases) {
        define(c.name, c.actions);
        Json started = rpc("service.start", {{"name", c.name}});
        EXPECT_EQ(started["ok"], true) << c.name;
        EXPECT_TRUE(started.contains("job_id")) << c.name;
        // Read once, without polling: service.start answers ok even for a failed start, but by
        // then the failure must already show in the status.
        Json failed = status(c.name);
        EXPECT_EQ(failed["state"], "failed") << c.name;
        EXPECT_FALSE(failed.contains("pid")) << c.name;
        // A missing message reads as an empty string, which fails this check without throwing.
        EXPECT_NE(failed.value("message", "").find(c.message), std::string::npos) << failed;
    }
    const pid_t started_first = logged_pid("second-missing", "ok");
    EXPECT_GT(started_first, 0);
    EXPECT_TRUE(gone(started_first)) << "what did start is stopped when a later action fails";
}

TEST_F(ProcServer, ARunningProgramThatEndsIsReapedAndFailsTheService) {
    // Lives for a second, longer than the 200 ms settle time, so it is first seen running. It
    // exits with 0, and the service still counts as failed because nobody asked it to stop.
    define("brief", {action("b", recording("b", "sleep 1\nexit 0\n"))});
    rpc("service.start", {{"name", "brief"}});
    EXPECT_EQ(status("brief")["state"], "running");
    const pid_t pid = recorded_pid("b");
    EXPECT_TRUE(wait_until([&] { return status("brief")["state"] == "failed"; }, 5s));
    EXPECT_TRUE(wait_until([&] { return gone(pid); }, 2s)) << "no zombie is left";
    // Stopping a failed service is accepted and moves it on to "exited".
    EXPECT_EQ(rpc("service.stop", {{"name", "brief"}})["ok"], true);
    EXPECT_EQ(status("brief")["state"], "exited");
}

TEST_F(ProcServer, RejectsBadRequests) {
    define("orphan", {});
    // Replaces the definition with one that names an action never registered. service.set accepts
    // this; the gap is reported only by service.start, with -32002 in the cases below.
    rpc("service.set", {{"config", {{"context_name", "core"}, {"service", {{"name", "orphan"}, {"actions", {"ghost"}}}}}}});
    struct Case {
        std::string method;
        Json params;
        int code;
    };
    const Case cases[] = {
        {"service.status", {{"name", "nope"}}, -32001},
        {"service.start", {{"name", "nope"}}, -32001},
        {"service.stop", {{"name", "nope"}}, -32001},
        {"service.start", {{"name", "orphan"}}, -32002},
        {"service.status", Json::object(), -32602},
        {"action.set", Json::object(), -32602},
        {"action.set", {{"spec", {{"name", "x"}}}}, -32602},
        {"action.set", {{"spec", {{"name", "x"}, {"script", "/bin/true"}, {"interpreter", "bash"}}}}, -32602},
        {"action.set", {{"spec", {{"name", "x"}, {"script", "/bin/true"}, {"stop_signal", "SIGFOO"}}}}, -32602},
        {"action.set", {{"spec", {{"name", "x"}, {"script", "/bin/true"}, {"env", {{"A", 1}}}}}}, -32602},
        {"action.set", {{"spec", {{"name", "x"}, {"script", "/bin/true"}, {"stop_timeout_ms", -1}}}}, -32602},
        {"service.set", Json::object(), -32602},
        {"service.set", {{"config", {{"context_name", "core"}, {"service", Json::object()}}}}, -32602},
        {"service.set", {{"config", {{"context_name", "core"}, {"service", {{"name", "s"}, {"actions", "a"}}}}}}, -32602},
        {"service.restart", {{"name", "orphan"}}, -32601},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.method, c.params)["code"], c.code) << c.method << " " << c.params;
    }
    // None of the refused calls, the failed start included, may have changed the service's state.
    EXPECT_EQ(status("orphan")["state"], "created");
}

TEST(ProcServerProcess, SigtermStopsEveryProgramBeforeExiting) {
    TempDir dir;
    auto server = std::make_unique<ServerProcess>(SERVER_BIN, dir.file("proc.sock"), std::vector<std::string>{"--settle-ms", "100"});
    std::vector<std::string> pid_files;
    for (const std::string name : {"one", "two"}) {
        const std::string pid_file = dir.file(name + ".pid");
        // An ignored signal stays ignored across exec, so "two" becomes a sleep that TERM cannot
        // end and has to be killed after its 200 ms. The trap comes before the pid is written, so
        // a complete pid file means that it is in place.
        const std::string body = name == "two" ? "trap '' TERM\n" : "";
        write_file(dir.file(name), "#!/bin/sh\n" + body + "echo $$ > " + pid_file + "\nexec sleep 30\n", true);
        result_of(server->socket, "action.set", {{"spec", {{"name", name}, {"script", dir.file(name)}, {"stop_timeout_ms", 200}}}});
        result_of(server->socket, "service.set",
                  {{"config", {{"context_name", "core"}, {"service", {{"name", name}, {"actions", {name}}}}}}});
        result_of(server->socket, "service.start", {{"name", name}});
        pid_files.push_back(pid_file);
    }
    std::vector<pid_t> pids;
    // Both programs must be seen alive before the supervisor is signalled; otherwise finding them
    // gone later would prove nothing.
    for (const auto& file : pid_files) {
        ASSERT_TRUE(wait_until([&] { return read_file(file).ends_with("\n"); }, 5s));
        pids.push_back(std::atoi(read_file(file).c_str()));
        ASSERT_FALSE(gone(pids.back()));
    }
    server->child.signal(SIGTERM);
    EXPECT_EQ(server->child.wait_exit(10s), 0);
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_FALSE(std::filesystem::exists(dir.file("proc.sock")));
}

TEST(ProcServerProcess, ListensWhereTheClientLooksByDefault) {
    TempDir dir;
    struct Case {
        EnvChanges env;
        std::string socket;
    };
    // An explicit path wins over HOME, an empty variable counts as unset, and a trailing slash on
    // HOME still leads to the same socket.
    const Case cases[] = {
        {{{"VELK_PROC_SOCKET", dir.file("explicit.sock")}, {"HOME", dir.path()}}, dir.file("explicit.sock")},
        {{{"VELK_PROC_SOCKET", ""}, {"HOME", dir.path() + "/"}}, dir.path() + "/velk/var/sockets/velk_proc_server.sock"},
        // The client passes over a path that is not UTF-8, so the server does too.
        {{{"VELK_PROC_SOCKET", dir.file("p\xff.sock")}, {"HOME", dir.path()}},
         dir.path() + "/velk/var/sockets/velk_proc_server.sock"},
    };
    // The last two cases share one socket path, so each server is stopped and waited for before
    // the next one starts.
    for (const auto& c : cases) {
        Child child({SERVER_BIN}, dir.file("log"), c.env);
        EXPECT_TRUE(wait_until([&] { return socket_accepts(c.socket); }, 10s)) << c.socket << read_file(dir.file("log"));
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait_exit(10s), 0);
    }
}

}  // namespace
