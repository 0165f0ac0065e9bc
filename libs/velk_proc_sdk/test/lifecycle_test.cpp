// Start and stop sequences against a scripted supervisor: the calls made, in order, the
// report lines, the errors and the polling.

#include <velk_test/fake_supervisor.hpp>

#include <velk/proc_sdk/builders.hpp>
#include <velk/proc_sdk/lifecycle.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velk::proc {
namespace {

using namespace velk_proc_test;
using namespace std::chrono_literals;
using velk_test::stall;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Short enough that tests with several polls stay quick; without this argument the waits use half
// a second.
constexpr auto fast_poll = 20ms;

// Success when `error` is null, else an error whose message begins with it.
void expect_outcome(const velk::openrpc::Outcome<>& done, const char* error) {
    // The message is matched by its beginning, so a case can give "Deserialization error: Failed
    // to deserialize result: " without the details after it.
    if (error) {
        // A failed assertion leaves only this helper, not the calling test, so the caller's later
        // checks still run.
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(error)) << done.error().message;
    } else {
        EXPECT_TRUE(done) << done.error();
    }
}

// With one action, a start makes exactly one action.set call before service.set.
ServiceBuildResult one_action_service() {
    return ServiceBuilder::create("svc").action(ActionBuilder::create("a", "/bin/a").build()).build();
}

// The methods are the complete list of calls in order, so a call made after the failing one would
// break the case. The report lines are empty wherever an error is expected.
struct StartCase {
    const char* what;
    velk_test::Handler handler;
    ServiceBuildResult definition;
    Strings methods;
    const char* error;  // nullptr for success
    Strings lines;
};

TEST(StartService, Sequences) {
    // The first query already finds the service running, so a successful start adds just one
    // service.status call.
    const auto running = statuses({R"({"state":"running"})"});
    const auto two_actions = ServiceBuilder::create("svc")
                                 .action(ActionBuilder::create("a", "/a").build())
                                 .action(ActionBuilder::create("b", "/b").build())
                                 .build();
    // Each failure is placed at a different step to show that nothing is sent after it: when the
    // second action.set fails, service.set never follows. {"ok":true} is unreadable for
    // service.start because job_id is missing. In the last case replies with "ok":false still lead
    // to success, since start_service looks only at whether a call failed and leaves the verdict
    // to the wait.
    const StartCase cases[] = {
        {"no actions goes straight to service.set", supervisor(running), ServiceBuilder::create("svc").build(),
         {"service.set", "service.start", "service.status"}, nullptr, {"svc started successfully (pid: None)"}},
        {"second action.set fails",
         supervisor(running, {.action_set = in_turn({answer(R"({"ok":true})"), rpc_failure(-32000, "bad spec")})}),
         two_actions, {"action.set", "action.set"}, "RPC error -32000: bad spec", {}},
        {"service.set fails", supervisor(running, {.service_set = rpc_failure(-1, "boom")}), one_action_service(),
         {"action.set", "service.set"}, "RPC error -1: boom", {}},
        {"service.start result unreadable", supervisor(running, {.service_start = answer(R"({"ok":true})")}),
         one_action_service(), {"action.set", "service.set", "service.start"},
         "Deserialization error: Failed to deserialize result: ", {}},
        {"results are not examined",
         supervisor(running, {.action_set = answer(R"({"ok":false})"), .service_set = answer(R"({"ok":false})"),
                              .service_start = answer(R"({"job_id":-5,"ok":false})")}),
         one_action_service(), {"action.set", "service.set", "service.start", "service.status"}, nullptr,
         {"svc started successfully (pid: None)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velk_test::FakeServer server(c.handler);
        const auto client = connect(server);
        Lines lines;
        // Far longer than any case needs, so the time-out plays no part. The definition is copied
        // because the case is const.
        auto done = velk_test::run_awaitable(start_service(client, c.definition, "svc", 5s, lines.sink(), fast_poll));
        EXPECT_EQ(server.methods(), c.methods);
        expect_outcome(done, c.error);
        EXPECT_EQ(*lines.lines, c.lines);
    }
}

// The statuses answer the queries in order, and queries says how many of them the wait should use
// up.
struct WaitCase {
    const char* what;
    Strings statuses;
    std::size_t queries;
    const char* error;  // nullptr for success
    Strings lines;
};

TEST(WaitRunning, EndsOnTheStatesOfStarting) {
    // The last case has four statuses that must not end a start: "starting", no state, "Running"
    // with a capital, and "exited". The fifth ends it, and its negative pid is printed unchanged
    // as Some(-1). A pid of null reads like a missing one and gives None.
    const WaitCase cases[] = {
        {"running with a pid", {R"({"state":"running","pid":42,"restarts":0})"}, 1, nullptr,
         {"svc started successfully (pid: Some(42))"}},
        {"ok without a pid", {R"({"state":"ok","pid":null})"}, 1, nullptr, {"svc started successfully (pid: None)"}},
        {"failed", {R"({"state":"failed","pid":3})"}, 1, "svc: startup failed — service entered state 'failed'", {}},
        {"error", {R"({"state":"error"})"}, 1, "svc: startup failed — service entered state 'error'", {}},
        {"other states and no state keep polling",
         {R"({"state":"starting"})", R"({})", R"({"state":"Running"})", R"({"state":"exited"})",
          R"({"state":"running","pid":-1})"},
         5, nullptr, {"svc started successfully (pid: Some(-1))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velk_test::FakeServer server(supervisor(statuses(c.statuses)));
        const auto client = connect(server);
        Lines lines;
        auto done = velk_test::run_awaitable(wait_running(client, "svc", 30s, lines.sink(), fast_poll));
        // Builds a list with that many copies of the name, so any other call, or one query too
        // many, fails the comparison.
        EXPECT_EQ(server.methods(), Strings(c.queries, "service.status"));
        if (c.error) {
            ASSERT_FALSE(done);
            // The whole message is compared here, not just its beginning as in expect_outcome.
            EXPECT_EQ(done.error().message, c.error);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_EQ(*lines.lines, c.lines);
    }
}

// Each status that keeps a wait going, in order, with the time left; none for the one that ends it.
TEST(Waits, ProgressTellsEachStateThatKeepsPollingAndTheTimeLeft) {
    // Holds its own string, because the view passed to the callback need not outlive the call.
    struct Told {
        std::string state;
        std::chrono::milliseconds left;
    };
    // The callback refers to the caller's vector, which therefore has to live until the wait is
    // over.
    const auto collect = [](std::vector<Told>& told) {
        return [&told](std::string_view state, std::chrono::milliseconds left) { told.push_back({std::string(state), left}); };
    };
    // The deadline is fixed for the whole wait, so the time left can only shrink from one poll to
    // the next, and it stays between zero and the time-out.
    const auto expect_told = [](const std::vector<Told>& told, const Strings& states, std::chrono::milliseconds timeout) {
        Strings seen;
        for (const auto& t : told) seen.push_back(t.state);
        EXPECT_EQ(seen, states);
        for (std::size_t i = 0; i < told.size(); ++i) {
            EXPECT_LE(told[i].left, timeout);
            EXPECT_GE(told[i].left, 0ms);
            // The first entry has no earlier one to compare with.
            if (i > 0) {
                EXPECT_LE(told[i].left, told[i - 1].left);
            }
        }
    };
    {
        // Four statuses give three progress calls: the missing state is told as an empty string,
        // and "running" ends the wait without being told.
        velk_test::FakeServer server(
            supervisor(statuses({R"({"state":"created"})", R"({})", R"({"state":"starting"})", R"({"state":"running"})"})));
        const auto client = connect(server);
        std::vector<Told> told;
        auto done = velk_test::run_awaitable(
            start_service(client, one_action_service(), "svc", 30s, nullptr, fast_poll, collect(told)));
        ASSERT_TRUE(done) << done.error();
        expect_told(told, {"created", "", "starting"}, 30s);
    }
    {
        // The first status answers the query that stop_service makes before its stop, which
        // reports no progress, and "failed" ends the wait. That leaves only "stopping" to be told.
        velk_test::FakeServer server(
            supervisor(statuses({R"({"state":"running"})", R"({"state":"stopping"})", R"({"state":"failed"})"})));
        const auto client = connect(server);
        std::vector<Told> told;
        auto done = velk_test::run_awaitable(stop_service(client, "svc", 15s, nullptr, fast_poll, collect(told)));
        ASSERT_FALSE(done);
        expect_told(told, {"stopping"}, 15s);
    }
}

TEST(WaitRunning, DefaultPollIsHalfASecondAndTheFirstQueryIsImmediate) {
    {
        // The first query must end this wait in under 400 ms, less than one default interval, so a
        // sleep placed before the query would be noticed.
        velk_test::FakeServer server(supervisor(statuses({R"({"state":"running"})"})));
        const auto client = connect(server);
        const auto t0 = Clock::now();
        auto done = velk_test::run_awaitable(wait_running(client, "svc", 60s, nullptr));
        ASSERT_TRUE(done) << done.error();
        EXPECT_LT(Clock::now() - t0, 400ms);
        EXPECT_EQ(server.methods().size(), 1u);
    }
    {
        // Two queries have one sleep between them. The lower limit pins the default interval of
        // 500 ms, and the upper one leaves room for a slow machine while still ruling out a far
        // longer interval.
        velk_test::FakeServer server(supervisor(statuses({R"({"state":"starting"})", R"({"state":"ok"})"})));
        const auto client = connect(server);
        const auto t0 = Clock::now();
        auto done = velk_test::run_awaitable(wait_running(client, "svc", 60s, nullptr));
        const auto elapsed = Clock::now() - t0;
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(server.methods().size(), 2u);
        EXPECT_GE(elapsed, 500ms);
        EXPECT_LT(elapsed, 2000ms);
    }
}

TEST(Waits, TimeOutAfterAboutTheTimeOut) {
    // Small against the time-outs below, so that several queries fit into each of them.
    constexpr auto poll = 25ms;
    // The flag selects wait_running or wait_exited, and the status must be one that is not final
    // for the chosen wait: "running" suits the stop case but would end a start.
    struct Case {
        const char* what;
        bool starting;
        const char* status;
        std::chrono::milliseconds timeout;
        const char* error;
    } const cases[] = {
        {"start, state never final", true, R"({"state":"stopping"})", 300ms,
         "svc: startup timeout (0.3s) — service did not reach running state"},
        {"start, no state at all", true, R"({})", 250ms,
         "svc: startup timeout (0.25s) — service did not reach running state"},
        {"stop, state never final", false, R"({"state":"running"})", 300ms,
         "svc: stop timeout (0.3s) — service did not stop gracefully"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A single status is given although several queries are expected, so the case relies on it
        // being repeated.
        velk_test::FakeServer server(supervisor(statuses({c.status})));
        const auto client = connect(server);
        const auto t0 = Clock::now();
        auto done = velk_test::run_awaitable(c.starting ? wait_running(client, "svc", c.timeout, nullptr, poll)
                                                        : wait_exited(client, "svc", c.timeout, nullptr, poll));
        const auto elapsed = Clock::now() - t0;
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.error);
        // wait_for gives up only once its deadline has passed, and that deadline is computed after
        // t0, so the elapsed time cannot be shorter than the time-out.
        EXPECT_GE(elapsed, c.timeout);
        // The two seconds allow for a slow machine; the overrun to expect is about one interval.
        EXPECT_LT(elapsed, c.timeout + 2s);
        // Polled all along: a query at once, then one per interval at most until the deadline.
        const auto queries = server.methods().size();
        EXPECT_GE(queries, 3u);
        // For 300 ms and a poll of 25 ms this is 12 + 2 = 14: one query at once, up to twelve
        // after the sleeps, and one to spare.
        EXPECT_LE(queries, static_cast<std::size_t>(c.timeout / poll) + 2);
    }
}

TEST(Waits, TimeOutsAtTheEndsOfTheClock) {
    // The client lives inside this lambda, which works because run_awaitable finishes the wait
    // before it returns.
    const auto wait = [](bool starting, velk_test::FakeServer& server, std::chrono::milliseconds timeout) {
        const auto client = connect(server);
        return velk_test::run_awaitable(starting ? wait_running(client, "svc", timeout, nullptr, fast_poll)
                                                 : wait_exited(client, "svc", timeout, nullptr, fast_poll));
    };
    for (const bool starting : {true, false}) {
        SCOPED_TRACE(starting ? "wait_running" : "wait_exited");
        // The largest time-out is a deadline far away, not an overflow into the past.
        const char* final_state = starting ? R"({"state":"ok"})" : R"({"state":"exited"})";
        // The first status is not final, so the loop returns to its deadline check after a sleep.
        // A deadline that had overflowed into the past would end the wait there.
        velk_test::FakeServer server(supervisor(statuses({R"({"state":"stopping"})", final_state})));
        auto done = wait(starting, server, std::chrono::milliseconds::max());
        EXPECT_TRUE(done) << done.error();
        EXPECT_EQ(server.methods().size(), 2u);
    }
    // A negative time-out is over before it starts, yet the message prints it as given: -1 ms
    // reads -0.001s.
    struct Case {
        bool starting;
        std::chrono::milliseconds timeout;
        const char* error;
    } const negative[] = {
        {true, -1ms, "svc: startup timeout (-0.001s) — service did not reach running state"},
        {true, std::chrono::milliseconds::min(),
         "svc: startup timeout (-9223372036854775.808s) — service did not reach running state"},
        {false, -1ms, "svc: stop timeout (-0.001s) — service did not stop gracefully"},
    };
    for (const auto& c : negative) {
        SCOPED_TRACE(c.error);
        // "ok" would end a start successfully, so the expected time-out shows that the deadline is
        // checked before the first query.
        velk_test::FakeServer server(supervisor(statuses({R"({"state":"ok"})"})));
        auto done = wait(c.starting, server, c.timeout);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.error);
        // No request at all was made, not even one whose answer was dropped.
        EXPECT_TRUE(server.methods().empty());
    }
}

TEST(Waits, FailedStatusCallEndsTheWaitAtOnce) {
    for (const bool starting : {true, false}) {
        SCOPED_TRACE(starting ? "wait_running" : "wait_exited");
        // "busy" is in neither list and keeps the wait going, so the failure meets a wait already
        // under way.
        velk_test::FakeServer server(supervisor(in_turn({answer(R"({"state":"busy"})"), rpc_failure(-32603, "gone")})));
        const auto client = connect(server);
        const auto t0 = Clock::now();
        auto done = velk_test::run_awaitable(starting ? wait_running(client, "svc", 60s, nullptr, fast_poll)
                                                      : wait_exited(client, "svc", 60s, nullptr, fast_poll));
        ASSERT_FALSE(done);
        // The deadline is still far off when the call fails, so the error keeps its own text
        // instead of turning into a time-out.
        EXPECT_EQ(done.error().message, "RPC error -32603: gone");
        EXPECT_EQ(server.methods().size(), 2u);
        // Well below the 60 s time-out, so the wait did not go on after the failure.
        EXPECT_LT(Clock::now() - t0, 5s);
    }
}

TEST(StopService, ReportsBodiesOfTheStopSequence) {
    // "running" answers the query before the stop and "halted" the first one after it, so a single
    // poll is enough.
    velk_test::FakeServer server(supervisor(statuses({R"({"state":"running"})", R"({"state":"halted"})"})));
    const auto client = connect(server);
    Lines lines;
    auto done = velk_test::run_awaitable(stop_service(client, "velk_indexer", 15s, lines.sink(), fast_poll));
    ASSERT_TRUE(done) << done.error();
    Strings bodies;
    // The complete bodies show that optional members left empty are not sent: the params hold only
    // the name, and the ids count up from 1.
    for (const auto& r : server.requests()) bodies.push_back(r.body);
    // The outer parentheses keep the commas of the braced list from splitting it into several
    // macro arguments.
    EXPECT_EQ(bodies, (Strings{
                          R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"velk_indexer"},"id":1})",
                          R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"velk_indexer"},"id":2})",
                          R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"velk_indexer"},"id":3})",
                      }));
    EXPECT_EQ(*lines.lines, Strings{"velk_indexer stopped successfully"});
}

// The first status answers the query made before the stop, and the remaining ones answer the wait.
// An empty stop route leaves service.stop to the fake supervisor's own reply.
struct StopCase {
    const char* what;
    Strings statuses;
    Route stop;
    Strings methods;
    const char* error;
    Strings lines;
};

TEST(StopService, Sequences) {
    const Strings status_only{"service.status"};
    // The same state can mean different things before and after the stop. "created" at first means
    // already stopped, but in "polls until exited" it comes after the stop and is polled past.
    // "failed" at first still gets a stop call, while after it the same state ends the wait with
    // an error. A stop reply without cancelled is unreadable and ends the sequence before any
    // further status query.
    const StopCase cases[] = {
        {"created is already stopped", {R"({"state":"created"})"}, {}, status_only, nullptr,
         {"svc is already stopped"}},
        {"exited is already stopped", {R"({"state":"exited"})"}, {}, status_only, nullptr, {"svc is already stopped"}},
        {"halted is already stopped", {R"({"state":"halted"})"}, {}, status_only, nullptr, {"svc is already stopped"}},
        {"failed before stopping still sends the stop", {R"({"state":"failed"})", R"({"state":"exited"})"}, {},
         {"service.status", "service.stop", "service.status"}, nullptr, {"svc stopped successfully"}},
        {"no state sends the stop", {R"({})", R"({"state":"halted"})"}, {},
         {"service.status", "service.stop", "service.status"}, nullptr, {"svc stopped successfully"}},
        {"polls until exited",
         {R"({"state":"running"})", R"({"state":"stopping"})", R"({"state":"created"})", R"({"state":"exited"})"}, {},
         {"service.status", "service.stop", "service.status", "service.status", "service.status"}, nullptr,
         {"svc stopped successfully"}},
        {"failed while stopping", {R"({"state":"running"})", R"({"state":"failed"})"}, {},
         {"service.status", "service.stop", "service.status"}, "svc: stop failed — service entered error state", {}},
        {"error while stopping", {R"({"state":"running"})", R"({"state":"error"})"}, {},
         {"service.status", "service.stop", "service.status"}, "svc: stop failed — service entered error state", {}},
        {"service.stop fails", {R"({"state":"running"})"}, rpc_failure(-32000, "busy"),
         {"service.status", "service.stop"}, "RPC error -32000: busy", {}},
        {"service.stop result lacks cancelled", {R"({"state":"running"})"}, answer(R"({"ok":true})"),
         {"service.status", "service.stop"}, "Deserialization error: Failed to deserialize result: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the stop route is replaced, by name; the other members keep their defaults.
        velk_test::FakeServer server(supervisor(statuses(c.statuses), {.service_stop = c.stop}));
        const auto client = connect(server);
        Lines lines;
        auto done = velk_test::run_awaitable(stop_service(client, "svc", 5s, lines.sink(), fast_poll));
        // An already stopped service must show a single status query here, which proves that no
        // stop was sent.
        EXPECT_EQ(server.methods(), c.methods);
        expect_outcome(done, c.error);
        EXPECT_EQ(*lines.lines, c.lines);
    }
}

TEST(StopService, StatusFailureBeforeStoppingSendsNothingElse) {
    // The error answers the very first call, so the state is never learned.
    velk_test::FakeServer server(supervisor(rpc_failure(-32601, "Method not found")));
    const auto client = connect(server);
    auto done = velk_test::run_awaitable(stop_service(client, "svc", 5s, nullptr, fast_poll));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "RPC error -32601: Method not found");
    // Without a known state the sequence ends, and no stop is sent on a guess.
    EXPECT_EQ(server.methods(), Strings{"service.status"});
}

// A supervisor that stops answering (stopped with SIGSTOP, say) holds no sequence past its
// time-out: every call is bounded by what remains of it, and running out reads as the time-out.
TEST(Stalls, AStalledCallEndsTheSequenceWithItsTimeOut) {
    const auto running = statuses({R"({"state":"running"})"});
    // The same text is expected whichever call of a start stalls, because call_failure turns a
    // failure past the deadline into the time-out of the phase; the stop text below works alike.
    const char* startup = "svc: startup timeout (0.3s) — service did not reach running state";
    const char* stop = "svc: stop timeout (0.3s) — service did not stop gracefully";
    // Selects which of the four public functions a case runs.
    enum class Op { Start, Stop, WaitRunning, WaitExited };
    struct Case {
        const char* what;
        Op op;
        velk_test::Handler handler;
        Strings methods;
        const char* error;
    } const cases[] = {
        {"action.set stalls", Op::Start, supervisor(running, {.action_set = stall()}), {"action.set"}, startup},
        {"service.set stalls", Op::Start, supervisor(running, {.service_set = stall()}), {"action.set", "service.set"},
         startup},
        {"service.start stalls", Op::Start, supervisor(running, {.service_start = stall()}),
         {"action.set", "service.set", "service.start"}, startup},
        {"status stalls while starting", Op::Start, supervisor(in_turn({answer(R"({"state":"starting"})"), stall()})),
         {"action.set", "service.set", "service.start", "service.status", "service.status"}, startup},
        {"the first status stalls", Op::Stop, supervisor(stall()), {"service.status"}, stop},
        {"service.stop stalls", Op::Stop, supervisor(running, {.service_stop = stall()}), {"service.status", "service.stop"},
         stop},
        {"status stalls while stopping", Op::Stop,
         supervisor(in_turn({answer(R"({"state":"running"})"), answer(R"({"state":"stopping"})"), stall()})),
         {"service.status", "service.stop", "service.status", "service.status"}, stop},
        {"wait_running, the first query stalls", Op::WaitRunning, supervisor(stall()), {"service.status"}, startup},
        {"wait_exited, a later query stalls", Op::WaitExited,
         supervisor(in_turn({answer(R"({"state":"stopping"})"), answer(R"({})"), stall()})),
         {"service.status", "service.status", "service.status"}, stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velk_test::FakeServer server(c.handler);
        const auto client = connect(server);
        // An ordinary function that returns the awaitable of the chosen operation. The client it
        // refers to is declared outside it and outlives the run.
        const auto run = [&]() -> boost::asio::awaitable<velk::openrpc::Outcome<>> {
            switch (c.op) {
                case Op::Start: return start_service(client, one_action_service(), "svc", 300ms, nullptr, fast_poll);
                case Op::Stop: return stop_service(client, "svc", 300ms, nullptr, fast_poll);
                case Op::WaitRunning: return wait_running(client, "svc", 300ms, nullptr, fast_poll);
                // Leaves the switch for the return below, so every path gives back an awaitable.
                case Op::WaitExited: break;
            }
            return wait_exited(client, "svc", 300ms, nullptr, fast_poll);
        };
        auto done = velk_test::run_awaitable(run());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.error);
        // The stalled request itself is listed, so the supervisor did receive it, and no retry
        // comes after it.
        EXPECT_EQ(server.methods(), c.methods);
        // The stalled call's connection is given up, not left to the supervisor.
        EXPECT_TRUE(velk_test::wait_until([&] { return server.connections().back().closed_by_peer; }, 10s));
    }
}

TEST(Stalls, TheClientsOwnBoundEndsACallFirstAndIsReportedAsItself) {
    // The first status query is answered and the stop goes through, so the stall hits the first
    // query of the wait.
    velk_test::FakeServer server(supervisor(in_turn({answer(R"({"state":"running"})"), stall()})));
    auto client = velk_test::run_awaitable([&]() -> boost::asio::awaitable<std::optional<velk::openrpc::Result<VelkProcRPCAPIClient>>> {
        velk::openrpc::CallTimeout bound{100ms, "VELK_TIMEOUT"};  // named: g++ 12 destroys a braced co_await operand twice
        co_return co_await VelkProcRPCAPIClient::connect_socket(server.path(), std::move(bound));
    }());
    // Both layers are checked, the optional and the result inside it, before the double
    // dereference below.
    ASSERT_TRUE(client && *client);
    // The time-out of 60 s is far beyond the client's 100 ms bound, so the deadline has not passed
    // when the call fails and call_failure keeps the transport's own error.
    auto done = velk_test::run_awaitable(stop_service(**client, "svc", 60s, nullptr, fast_poll));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Transport error: no response from " + server.path() + " within 0.1s (VELK_TIMEOUT); the server may still complete the call");
    // The wait ends with the one query that ran into the bound and does not poll again, although
    // nearly all of its time is left.
    EXPECT_EQ(server.methods(), (Strings{"service.status", "service.stop", "service.status"}));
}

}  // namespace
}  // namespace velk::proc
