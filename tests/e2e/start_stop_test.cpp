// --start and --stop run as a black box against a scripted supervisor found through
// VELK_PROC_SOCKET.

#include <velk_test/fake_server.hpp>
#include <velk_test/fake_supervisor.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velk_proc_test;
using Strings = std::vector<std::string>;
using velk_test::RunResult;

// Runs the binary against the scripted supervisor and waits for its result. HOME is fixed because
// the socket paths in the registration are built from it, and the tests compare them as whole
// strings.
RunResult velk(const velk_test::FakeServer& supervisor, std::vector<std::string> args) {
    args.insert(args.begin(), velk_test::velk_indexer_bin());
    return velk_test::run(args, {.env = {{"VELK_PROC_SOCKET", supervisor.path()}, {"HOME", "/home/tester"}}});
}

// The methods a successful --start sends, in order: the server's action, the UI's action, the
// service made of them, the start, then one status. A single status is enough where the script
// answers "running" at once; each state before that adds another service.status.
const Strings start_calls = {"action.set", "action.set", "service.set", "service.start", "service.status"};

// The registration's exact bytes are pinned beside the suite's definition; here, that the
// program fills it in from its own directory and HOME.
TEST(StartStop, StartRegistersStartsAndReportsTwice) {
    // canonical() resolves symbolic links, so the scripts in the registration are expected under
    // the binary's real directory even when the build reaches it through a link.
    const std::string dir = std::filesystem::canonical(velk_test::velk_indexer_bin()).parent_path();
    const std::string sockets = "/home/tester/velk/var/sockets/";
    velk_test::FakeServer index;  // must never be called: the hooks do not look at --socket
    // All five forms must behave as a plain --start: it wins over --stop in either order, and a
    // subcommand beside it is not run.
    for (const auto& args : std::vector<Strings>{{"--start"},
                                                 {"--start", "--stop"},
                                                 {"--stop", "--start"},
                                                 {"health", "--start", "--socket", index.path()},
                                                 {"db", "info", "x", "--start"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // A new supervisor for each form, so that methods() and bodies() hold the calls of this
        // run alone and the status script begins again.
        velk_test::FakeServer supervisor(velk_proc_test::supervisor(statuses({R"({"state":"running","pid":42})"})));
        const RunResult r = velk(supervisor, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "velk_indexer started successfully (pid: Some(42))\nvelk_indexer started successfully\n");
        // This one is an ASSERT because bodies[0], [1] and [3] are indexed below; a shorter list
        // of calls has to end the test here.
        ASSERT_EQ(supervisor.methods(), start_calls);
        const auto bodies = supervisor.bodies();
        const auto& server_spec = bodies[0]["params"]["spec"];
        const auto& ui_spec = bodies[1]["params"]["spec"];
        EXPECT_EQ(server_spec["script"], dir + "/velk_indexer_server");
        EXPECT_EQ(server_spec["health_checks"][0]["openrpc_socket"], sockets + "velk_indexer_server.sock");
        EXPECT_EQ(ui_spec["script"], dir + "/velk_indexer_ui");
        EXPECT_EQ(ui_spec["health_checks"][0]["openrpc_socket"], sockets + "velk_indexer_ui.sock");
        // Index 3 is service.start in start_calls. Comparing the whole params object also catches
        // a member too many, not just a wrong name.
        EXPECT_EQ(bodies[3]["params"], (velk_test::Json{{"name", "velk_indexer"}}));
    }
    EXPECT_TRUE(index.connections().empty());
}

TEST(StartStop, StopReportsTheWaitAndItsOwnLine) {
    // A stop reads the status first and sends service.stop only if there is something to stop. In
    // the first case the three statuses are used up as running (before the stop), stopping and
    // halted (while waiting), which makes four calls with the stop itself. In the second,
    // "created" counts as stopped already, so one status call is the whole run.
    struct Case {
        Strings statuses;
        Strings methods;
        std::string out;
    } const cases[] = {
        {{R"({"state":"running","pid":42})", R"({"state":"stopping"})", R"({"state":"halted"})"},
         {"service.status", "service.stop", "service.status", "service.status"},
         "velk_indexer stopped successfully\nvelk_indexer stopped successfully\n"},
        {{R"({"state":"created"})"}, {"service.status"},
         "velk_indexer is already stopped\nvelk_indexer stopped successfully\n"},
    };
    for (const auto& c : cases) {
        velk_test::FakeServer supervisor(velk_proc_test::supervisor(statuses(c.statuses)));
        // The subcommand has no --socket here and must not matter: the flag takes over the run,
        // and the output holds the two stop lines and no list of databases.
        const RunResult r = velk(supervisor, {"db", "list", "--stop"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(supervisor.methods(), c.methods);
    }
}

TEST(StartStop, FailuresAreOneLineWithStatusOne) {
    // No row gives `out`, so it is empty for each of them: a failed run must print nothing on
    // standard output, not even the first of the two success lines. The rows fail at different
    // depths: a state that means failure, an RPC error, a result without a required member, and an
    // error in the first status call of a stop.
    struct Case {
        const char* flag;
        velk_test::Handler handler;
        std::string err;
        std::string out;
    } const cases[] = {
        {"--start", velk_proc_test::supervisor(statuses({R"({"state":"failed"})"})),
         "Failed to start velk_indexer: velk_indexer: startup failed \u2014 service entered state 'failed'\n"},
        {"--start",
         velk_proc_test::supervisor(statuses({R"({"state":"running"})"}), {.service_set = rpc_failure(-32602, "bad spec")}),
         "Failed to start velk_indexer: RPC error -32602: bad spec\n"},
        {"--start", velk_proc_test::supervisor(statuses({R"({"state":"running"})"}), {.service_start = answer(R"({"ok":true})")}),
         "Failed to start velk_indexer: Deserialization error: Failed to deserialize result: missing member \"job_id\" "
         "of struct ServiceStartOutput\n"},
        {"--stop", velk_proc_test::supervisor(statuses({R"({"state":"running"})", R"({"state":"error"})"})),
         "Failed to stop velk_indexer: velk_indexer: stop failed \u2014 service entered error state\n"},
        {"--stop", velk_proc_test::supervisor(rpc_failure(-32001, "unknown service")),
         "Failed to stop velk_indexer: RPC error -32001: unknown service\n"},
    };
    for (const auto& c : cases) {
        velk_test::FakeServer supervisor(c.handler);
        const RunResult r = velk(supervisor, {c.flag});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

// Every call of a run is traced alike, the index server's and the supervisor's: a line each at
// level 1 (-v, VELK_TRACE=1 or true), the bodies too at level 2 (-vv, -v twice, VELK_TRACE=2),
// a failed call with its error.
TEST(Trace, EveryCallOfARunHasItsLine) {
    // An empty `failed` means the call succeeded and its trace line must end after the
    // milliseconds.
    struct Call {
        std::string method;
        std::string failed = {};  // the error's text
    };
    // `calls` ends with the failing call where there is one, since the run stops there: a refused
    // service.set is the third and last call of its --start.
    struct Case {
        const char* what;
        Strings args;
        std::optional<std::string> trace;  // VELK_TRACE
        velk_test::Handler handler;        // the supervisor's, for --start and --stop; else the index server's
        std::vector<Call> calls;           // in order, their ids from 1
        int level;
        int status = 0;
    };
    // A function and not a shared value, so that each row that uses it builds a status script of
    // its own.
    const auto running = [] { return velk_proc_test::supervisor(statuses({R"({"state":"running","pid":42})"})); };
    const auto index = [] { return velk_test::by_method(velk_test::answer("{}"), {}); };
    const std::vector<Call> search = {{"db.select"}, {"search.query"}};
    const std::vector<Call> start = {{"action.set"}, {"action.set"}, {"service.set"}, {"service.start"}, {"service.status"}};
    const Case cases[] = {
        {"search, -v", {"search", "d", "q", "-v"}, std::nullopt, index(), search, 1},
        {"search, -vv", {"-vv", "search", "d", "q"}, std::nullopt, index(), search, 2},
        {"search, -v before and after", {"-v", "search", "d", "q", "--verbose"}, std::nullopt, index(), search, 2},
        {"search, VELK_TRACE=2", {"search", "d", "q"}, "2", index(), search, 2},
        {"a failed index call", {"db", "info", "d", "-v"}, std::nullopt,
         velk_test::by_method(velk_test::answer("{}"), {{"db.select", rpc_failure(-32000, "no such database")}}),
         {{"db.select", "RPC error -32000: no such database"}}, 1, 1},
        {"--start, VELK_TRACE=true", {"--start"}, "true", running(), start, 1},
        {"--start, VELK_TRACE=2", {"--start"}, "2", running(), start, 2},
        {"--stop, -v", {"--stop", "-v"}, std::nullopt,
         velk_proc_test::supervisor(statuses({R"({"state":"running","pid":42})", R"({"state":"halted"})"})),
         {{"service.status"}, {"service.stop"}, {"service.status"}}, 1},
        {"a failed supervisor call, -vv", {"-vv", "--start"}, std::nullopt,
         velk_proc_test::supervisor(statuses({R"({"state":"running"})"}), {.service_set = rpc_failure(-32602, "bad spec")}),
         {{"action.set"}, {"action.set"}, {"service.set", "RPC error -32602: bad spec"}}, 2, 1},
    };
    // Escapes the regex metacharacters of a text, so that it matches itself alone: "db.select"
    // becomes "db\.select". In the replacement, $& is the matched character and the backslash
    // before it is literal. Without this, the dots in method names and in the socket path would
    // match any character.
    const auto literal = [](const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One fake server plays whichever part the row needs. Its path goes into VELK_PROC_SOCKET
        // in any case and into --socket for index calls, so the trace is expected to name
        // server.path() for both kinds.
        velk_test::FakeServer server(c.handler);
        Strings args = c.args;
        const bool supervised = std::find(args.begin(), args.end(), "--start") != args.end() ||
                                std::find(args.begin(), args.end(), "--stop") != args.end();
        if (!supervised) args.insert(args.end(), {"--socket", server.path()});
        args.insert(args.begin(), velk_test::velk_indexer_bin());
        const RunResult r = velk_test::run(args, {.env = {{"VELK_PROC_SOCKET", server.path()}, {"HOME", "/home/tester"},
                                                          {"VELK_TRACE", c.trace}}});
        EXPECT_EQ(r.status, c.status);
        // Grows into one pattern for the whole of standard error. regex_match below has to consume
        // all of it, so a missing, extra or reordered line fails the case.
        std::string expected;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            // Ids count the calls of the run from 1 whatever their method: the last call of the
            // --stop row is "service.status id 3", though it is the second service.status.
            expected += "velk_indexer trace: " + literal(call.method) + " id " + std::to_string(i + 1) + " on " +
                        literal(server.path()) + ": request [0-9]+ bytes, HTTP 200, response [0-9]+ bytes, [0-9]+[.][0-9]{2} ms";
            if (!call.failed.empty()) expected += ", failed: " + literal(call.failed);
            expected += "\n";
            // The dot does not match a newline in this regex grammar, so each body must fit on its
            // one line. At level 1 the pattern has no place for bodies, so printing them there
            // fails too.
            if (c.level == 2)
                expected += R"(velk_indexer trace:   request: \{"jsonrpc":"2\.0","method":")" + literal(call.method) +
                            R"(".*\}\nvelk_indexer trace:   response: \{"jsonrpc":"2\.0",.*\}\n)";
        }
        // A failed run adds exactly one line after the trace; its wording is checked by the tests
        // of the failures themselves.
        expected += c.status == 0 ? "" : ".+\n";  // the run's own failure line
        EXPECT_TRUE(std::regex_match(r.err, std::regex(expected))) << r.err;
        // The trace belongs on standard error alone, so that turning it on does not disturb a
        // caller that reads the results.
        EXPECT_EQ(r.out.find("trace"), std::string::npos) << r.out;
    }
}

// The two flags word the same absence differently: --start looks for the socket and says the
// supervisor is not reachable, while --stop passes on the connection error with the system's
// reason.
TEST(StartStop, MissingSupervisorSocket) {
    velk_test::TempDir dir;
    // The directory exists but nothing is ever created under this name, which is why the system's
    // reason below is "No such file or directory".
    const std::string path = dir.file("proc.sock");
    const velk_test::RunOptions options{.env = {{"VELK_PROC_SOCKET", path}}};
    RunResult r = velk_test::run({velk_test::velk_indexer_bin(), "--start"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to start velk_indexer: velk_proc not reachable at " + path + "\n");

    r = velk_test::run({velk_test::velk_indexer_bin(), "--stop"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to stop velk_indexer: Connection error: Failed to connect to " + path +
                         ": No such file or directory\n");

    // An empty variable is a path too, and nothing is found there.
    r = velk_test::run({velk_test::velk_indexer_bin(), "--start"}, {.env = {{"VELK_PROC_SOCKET", ""}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to start velk_indexer: velk_proc not reachable at \n");
}

TEST(StartStop, SupervisorUnderAHomeThatIsNotUtf8) {
    struct stat st {};
    // With that socket present the program would not get as far as the path under HOME, and the
    // test would talk to the machine's real supervisor.
    if (::stat("/run/velk_proc.sock", &st) == 0) GTEST_SKIP() << "a system-wide supervisor socket is looked at first";
    velk_test::TempDir dir;
    // The byte 0xFF cannot occur in UTF-8. `home` and `socket` hold the raw byte, for the file
    // system; `shown` holds the four characters \xFF in its place, for the messages.
    const std::string home = dir.file("h\xff");
    const std::string socket = home + "/velk/var/sockets/velk_proc_server.sock";
    const std::string shown = dir.file("h\\xFF") + "/velk/var/sockets/velk_proc_server.sock";
    const velk_test::RunOptions options{.env = {{"VELK_PROC_SOCKET", std::nullopt}, {"HOME", home}}};
    const std::string bin = velk_test::velk_indexer_bin();

    // Nothing there yet: the messages show the path as text, the byte that is not UTF-8 escaped.
    RunResult r = velk_test::run({bin, "--start"}, options);
    EXPECT_EQ(r.err, "Failed to start velk_indexer: velk_proc not reachable at " + shown + "\n");
    r = velk_test::run({bin, "--stop"}, options);
    EXPECT_EQ(r.err, "Failed to stop velk_indexer: Connection error: Failed to connect to " + shown +
                         ": No such file or directory\n");

    // The socket that was found is the one connected to, by its bytes.
    velk_test::FakeServer supervisor(
        velk_proc_test::supervisor(statuses({R"({"state":"running","pid":42})", R"({"state":"created"})"})));
    // Created only now, because the two runs above needed the path to lead nowhere. The fake
    // server listens at a path of its own, so a symbolic link puts it where the program looks. If
    // the raw byte were replaced by its escaped form before connecting, the link would not be
    // found.
    std::filesystem::create_directories(home + "/velk/var/sockets");
    std::filesystem::create_symlink(supervisor.path(), socket);
    r = velk_test::run({bin, "--start"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "velk_indexer started successfully (pid: Some(42))\nvelk_indexer started successfully\n");
    r = velk_test::run({bin, "--stop"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "velk_indexer is already stopped\nvelk_indexer stopped successfully\n");
    // One supervisor served both runs, so its list goes on: the five calls of the start, which
    // used the "running" status, then the one status of the stop, which got "created" and
    // therefore sent no service.stop.
    Strings calls = start_calls;
    calls.push_back("service.status");
    EXPECT_EQ(supervisor.methods(), calls);
}

// The program with standard error on a pseudo-terminal in raw mode, so that its bytes arrive as
// written, and standard output on a pipe; VELK_PROC_SOCKET set to `supervisor`.
RunResult run_with_terminal_stderr(const Strings& args, const std::string& supervisor) {
    int master = -1, terminal = -1, out[2];
    // O_CLOEXEC closes the child's two original pipe descriptors at the exec. The copies that dup2
    // makes do not carry the flag, so the child's standard output stays open.
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("no pseudo-terminal or pipe");
    // By default a terminal turns each "\n" written to it into "\r\n", and the extra carriage
    // returns would upset the comparison of the progress lines. The mode is set before the fork so
    // that it holds from the child's first byte.
    termios raw{};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);

    // Everything the child needs is made before fork: the fake server's threads may hold locks.
    Strings env = {"VELK_PROC_SOCKET=" + supervisor, "HOME=/home/tester", "PATH=/usr/bin:/bin"};
    // These hold pointers into the strings of `args` and `env`, which therefore must not change or
    // go away before execve. The const_casts are there for its signature; it does not write
    // through them. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input is /dev/null so that the child cannot wait for input. If the exec fails,
        // _exit leaves without running the exit handlers or flushing the stdio buffers inherited
        // from the test process.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(terminal, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(terminal);
    ::close(out[1]);

    RunResult r;
    // `fds` and `into` go by the same index: 0 is the terminal and standard error, 1 the pipe and
    // standard output. The parent has closed its own writing ends above; while it held them,
    // neither stream would come to an end.
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    std::string* into[2] = {&r.err, &r.out};
    // Looked at between polls of at most a second each, so a program that hangs is given up after
    // about 61 seconds at the latest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come with no data, and it
            // is the read that then reports the end. poll skips negative descriptors and clears
            // their revents.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {  // end of the pipe; EIO once the terminal's last writer is gone
                ::close(fds[i].fd);
                // Takes this stream out of the next poll; the loop ends once both are -1.
                fds[i].fd = -1;
            }
        }
    }
    // Something is left open here only if the deadline passed or poll failed.
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The exit status, or 128 plus the signal's number as shells report it: a child killed by
    // SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// On a terminal the waits show the service's state and the time left on one line, rewritten
// for each state and cleared before the program goes on; off a terminal (every other test here)
// standard error stays empty.
TEST(StartStop, WaitsShowTheirProgressOnATerminal) {
    // `states` is shorter than `statuses` because a state is shown only while the program waits on
    // it. The final one ends the wait, and the "running" of the --stop case is read before the
    // stop is sent. A status without a state is shown as ''. `progress` must have no capturing
    // group, or the numbering of the groups below would shift.
    struct Case {
        const char* flag;
        Strings statuses;
        std::string progress;  // the line's pattern
        Strings states;        // shown, in order
        std::string out, err;
        int status;
    } const cases[] = {
        {"--start",
         {R"({"state":"created"})", R"({"state":"starting"})", R"({"state":"running","pid":42})"},
         "velk_indexer: starting — state '[a-z]*', [0-9]+s left",
         {"created", "starting"},
         "velk_indexer started successfully (pid: Some(42))\nvelk_indexer started successfully\n",
         "",
         0},
        {"--stop",
         {R"({"state":"running"})", R"({"state":"stopping"})", R"({"state":"halted"})"},
         "velk_indexer: stopping — state '[a-z]*', [0-9]+s left",
         {"stopping"},
         "velk_indexer stopped successfully\nvelk_indexer stopped successfully\n",
         "",
         0},
        {"--start",
         {R"({})", R"({"state":"failed"})"},
         "velk_indexer: starting — state '', [0-9]+s left",
         {""},
         "",
         "Failed to start velk_indexer: velk_indexer: startup failed — service entered state 'failed'\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        velk_test::FakeServer supervisor(velk_proc_test::supervisor(statuses(c.statuses)));
        const RunResult r = run_with_terminal_stderr({velk_test::velk_indexer_bin(), c.flag}, supervisor.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Each state's line from the start of the line, padded over a longer one, then blanks.
        const std::regex shown("((\r" + c.progress + " *)+)\r +\r([\\s\\S]*)");
        std::smatch m;
        // Group 1 is the run of progress lines, group 2 just the last of them, group 3 what
        // follows the clearing blanks. Group 3 is written [\s\S] so that it spans the newline of a
        // failure line. An ASSERT, since the groups mean nothing without a match.
        ASSERT_TRUE(std::regex_match(r.err, m, shown)) << testing::PrintToString(r.err);
        EXPECT_EQ(m[3].str(), c.err);
        Strings seen;
        // Kept in a named string, as the iterator refers to the text and to the regex while it
        // advances; a temporary from str() would be gone by then.
        const std::string lines = m[1].str();
        const std::regex state("state '([a-z]*)'");
        for (auto it = std::sregex_iterator(lines.begin(), lines.end(), state); it != std::sregex_iterator(); ++it)
            seen.push_back((*it)[1].str());
        // Comparing the lists checks order and number together: created and starting must each be
        // drawn once, in that order.
        EXPECT_EQ(seen, c.states);
    }
}

// The start itself succeeds here and only its report cannot be written. The run must still fail,
// with a status other than the 1 of a failed start, and say on standard error which stream was at
// fault.
TEST(StartStop, ClosedStdoutIsFatal) {
    velk_test::FakeServer supervisor(velk_proc_test::supervisor(statuses({R"({"state":"running","pid":1})"})));
    const RunResult r = velk_test::run({velk_test::velk_indexer_bin(), "--start"},
                                       {.env = {{"VELK_PROC_SOCKET", supervisor.path()}}, .close_stdout = true});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

// Like velk above, for tests that set further variables. `env` is by value because the
// supervisor's path and HOME are added to it before the run.
RunResult velk_with(const velk_test::FakeServer& supervisor, const char* flag, velk_test::EnvChanges env) {
    env.emplace("VELK_PROC_SOCKET", supervisor.path());
    env.emplace("HOME", "/home/tester");
    return velk_test::run({velk_test::velk_indexer_bin(), flag}, {.env = std::move(env)});
}

// VELK_TIMEOUT bounds every supervisor call: one that never answers ends the run with the
// transport's error inside the failure line.
TEST(StartStop, TimeoutBoundsEachSupervisorCall) {
    using velk_test::stall;
    const auto running = statuses({R"({"state":"running","pid":1})"});
    // `methods` ends with the call that stalls: after a time-out there is no retry and no next
    // step. The second row stalls in the second service.status, which shows that the bound also
    // holds for a call made while waiting for the service.
    struct Case {
        const char* what;
        const char* flag;
        velk_test::Handler handler;
        Strings methods;
    } const cases[] = {
        {"action.set", "--start", supervisor(running, {.action_set = stall()}), {"action.set"}},
        {"status while starting", "--start", supervisor(in_turn({answer(R"({"state":"starting"})"), stall()})),
         {"action.set", "action.set", "service.set", "service.start", "service.status", "service.status"}},
        {"first status", "--stop", supervisor(stall()), {"service.status"}},
        {"service.stop", "--stop", supervisor(running, {.service_stop = stall()}), {"service.status", "service.stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velk_test::FakeServer server(c.handler);
        const RunResult r = velk_with(server, c.flag, {{"VELK_TIMEOUT", "0.2"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The std::string makes this a comparison of the text; two const char* would be compared
        // by address. The message repeats the limit as 0.2s, so it changes with the value set
        // above.
        EXPECT_EQ(r.err, std::string(c.flag == std::string("--start") ? "Failed to start" : "Failed to stop") +
                             " velk_indexer: Transport error: no response from " + server.path() +
                             " within 0.2s (VELK_TIMEOUT); the server may still complete the call\n");
        EXPECT_EQ(server.methods(), c.methods);
    }
}

// A bad value is a usage error: status 2 and a plain "Error:", without the "Failed to start" or
// "Failed to stop" of a run that got under way. "nan" is listed because it parses as a
// floating-point number yet compares false with zero either way, so a check for "zero or less"
// alone would let it pass.
TEST(StartStop, TimeoutThatIsNoPositiveNumberSendsNothing) {
    velk_test::FakeServer server(supervisor(statuses({R"({"state":"running","pid":1})"})));
    for (const char* flag : {"--start", "--stop"}) {
        for (const char* value : {"abc", "0", "-2.5", "nan"}) {
            SCOPED_TRACE(std::string(flag) + " " + value);
            const RunResult r = velk_with(server, flag, {{"VELK_TIMEOUT", value}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("Error: VELK_TIMEOUT must be a positive number of seconds, got '") + value + "'\n");
        }
    }
    // Looked at once, after all eight runs, so one connection from any of them fails the test.
    EXPECT_TRUE(server.connections().empty());
}

// Without VELK_TIMEOUT, a supervisor that stops answering (stopped with SIGSTOP, say) still
// ends --stop with its documented 15 s time-out.
TEST(StartStop, AStalledSupervisorEndsTheStopAtItsTimeOut) {
    // The first status call is never answered, so the limit has to cut short a call in progress
    // and not just stop further polling. The message is the stop's own and not the transport error
    // that VELK_TIMEOUT produces. The test really lasts those 15 seconds.
    velk_test::FakeServer server(supervisor(velk_test::stall()));
    const RunResult r = velk_with(server, "--stop", {{"VELK_TIMEOUT", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to stop velk_indexer: velk_indexer: stop timeout (15s) \u2014 service did not stop gracefully\n");
    EXPECT_EQ(server.methods(), Strings{"service.status"});
}

// The last fallback, /tmp/velk_proc.sock, is anyone's to plant: run in a mount namespace of
// its own, the program finds a supervisor there whose socket belongs to another user.
TEST(StartStop, APlantedFallbackSocketIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user's file";
    struct stat st {};
    if (::stat("/run/velk_proc.sock", &st) == 0) GTEST_SKIP() << "a system-wide supervisor socket is looked at first";
    // Being root is not enough in some containers, so unshare is tried with a harmless command
    // first and the test skipped if it is refused.
    if (velk_test::run({"/usr/bin/unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespaces here";

    // The two statuses are meant for the two accepted runs at the end. The refused runs never
    // connect, so they use none up.
    velk_test::FakeServer server(supervisor(statuses({R"({"state":"running","pid":42})", R"({"state":"created"})"})));
    // The supervisor's directory becomes the program's /tmp, world-writable, with the socket
    // under the fallback's name too.
    ASSERT_EQ(::link(server.path().c_str(), (server.dir() + "/velk_proc.sock").c_str()), 0);
    ASSERT_EQ(::chmod(server.dir().c_str(), 01777), 0);
    // The hard link made above is a second name of the same socket file, so changing the owner
    // through this path also changes it for velk_proc.sock, the name the program looks up.
    ASSERT_EQ(::chown(server.path().c_str(), 65534, 65534), 0);
    // Runs the program with the supervisor's directory mounted over /tmp, in a namespace that goes
    // away with the process. The shell receives the binary as $0, the directory as $1 and the flag
    // as $2, so the paths need no quoting in the script. The copy must come before the mount,
    // which could hide the original; exec makes the program's exit status that of the whole
    // command. VELK_PROC_SOCKET and HOME are taken out so that the lookup gets as far as the
    // fallback.
    const auto in_namespace = [&](const char* flag) {
        // The program is run from a copy inside the new /tmp: the build tree may lie under /tmp.
        return velk_test::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "cp \"$0\" \"$1/velk_indexer\" && mount --bind \"$1\" /tmp && exec /tmp/velk_indexer \"$2\"",
                               velk_test::velk_indexer_bin(), server.dir(), flag},
                              {.env = {{"VELK_PROC_SOCKET", std::nullopt}, {"HOME", std::nullopt}}});
    };
    const std::string refusal = "refusing /tmp/velk_proc.sock: owned by uid 65534 (nobody), not by you or root\n";
    RunResult r = in_namespace("--start");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to start velk_indexer: " + refusal);
    r = in_namespace("--stop");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to stop velk_indexer: " + refusal);
    // Has to be checked before the owner is changed back, since the two runs after that do
    // connect.
    EXPECT_TRUE(server.connections().empty()) << "nothing is sent to a refused socket";

    // Root's own socket there is used as it always was.
    ASSERT_EQ(::chown(server.path().c_str(), 0, 0), 0);
    // Nothing but the owner differs from the refused runs, so it is the owner that decided them.
    r = in_namespace("--start");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "velk_indexer started successfully (pid: Some(42))\nvelk_indexer started successfully\n");
    r = in_namespace("--stop");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "velk_indexer is already stopped\nvelk_indexer stopped successfully\n");
}

}  // namespace
