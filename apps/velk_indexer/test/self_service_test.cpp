// --start and --stop end to end against a scripted supervisor found through VELK_PROC_SOCKET.

#include <velk_test/fake_supervisor.hpp>

#include "../src/self_service.hpp"
#include "../src/service_definition.hpp"

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk_indexer {

using namespace velk_proc_sdk;
namespace {

using namespace velk_proc_test;
using Strings = std::vector<std::string>;

// Starting checks the path before it connects, so the error names the path and carries no connect
// failure. The missing path lies beside a live server's socket, which must see no connection.
TEST(SelfStart, NothingAtTheSocketPathMeansNoConnection) {
    velk_test::FakeServer server;
    const std::string missing = server.dir() + "/missing.sock";
    ScopedEnv proc_socket("VELK_PROC_SOCKET", missing);
    Lines lines;
    auto done = velk_test::run_awaitable(self_start(lines.sink()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "velk_proc not reachable at " + missing);
    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(lines.lines->empty());
}

TEST(SelfStart, RegistersTheSuiteAndReportsTwice) {
    // The supervisor answers the status calls in this order: the first, "starting", makes the
    // start ask again, and "running" ends the wait.
    velk_test::FakeServer server(supervisor(statuses({R"({"state":"starting"})", R"({"state":"running","pid":7})"})));
    ScopedEnv proc_socket("VELK_PROC_SOCKET", server.path());
    // Fixed because the socket paths in the definition are built from HOME.
    ScopedEnv home("HOME", "/home/tester");
    Lines lines;
    auto done = velk_test::run_awaitable(self_start(lines.sink()));
    ASSERT_TRUE(done) << done.error();
    // The wait for the service reports the first line, with the pid of the last status, and
    // self_start adds the second.
    EXPECT_EQ(*lines.lines,
              (Strings{"velk_indexer started successfully (pid: Some(7))", "velk_indexer started successfully"}));
    // Both actions are registered before the service that lists them, and the start comes only
    // after that.
    EXPECT_EQ(server.methods(), (Strings{"action.set", "action.set", "service.set", "service.start",
                                         "service.status", "service.status"}));

    const auto bodies = server.bodies();
    // The scripts are expected beside the running program, which here is the test binary itself.
    const std::string dir = velk_env::program_dir().value();
    EXPECT_EQ(bodies.at(0)["params"]["spec"]["script"], dir + "/velk_indexer_server");
    EXPECT_EQ(bodies.at(1)["params"]["spec"]["script"], dir + "/velk_indexer_ui");
    EXPECT_EQ(bodies.at(1)["params"]["spec"]["health_checks"][0]["openrpc_socket"],
              "/home/tester/velk/var/sockets/velk_indexer_ui.sock");
    // Request 3 is service.start, which carries the name and nothing else.
    EXPECT_EQ(bodies.at(3)["params"], (velk_test::Json{{"name", "velk_indexer"}}));
}

// Unlike starting, stopping tries to connect at once, so a missing socket shows up as a connection
// error. It fails before there is a line to report, so no sink is needed.
TEST(SelfStop, ConnectsWithoutLookingFirst) {
    velk_test::TempDir dir;
    const std::string missing = dir.file("missing.sock");
    ScopedEnv proc_socket("VELK_PROC_SOCKET", missing);
    auto done = velk_test::run_awaitable(self_stop(nullptr));
    ASSERT_FALSE(done);
    // Only the beginning is compared; the system's own reason follows it.
    EXPECT_TRUE(done.error().message.starts_with("Connection error: Failed to connect to " + missing + ": "))
        << done.error().message;
}

// Two lines come out in both cases: one from the wait, which tells a service already stopped from
// one that stops now, and self_stop's own, which is the same either way.
TEST(SelfStop, ReportsTheWaitAndItsOwnLine) {
    struct Case {
        // The answers to successive service.status calls, first to last.
        Strings statuses;
        Strings lines;
    } const cases[] = {
        {{R"({"state":"exited"})"}, {"velk_indexer is already stopped", "velk_indexer stopped successfully"}},
        {{R"({"state":"running"})", R"({"state":"exited"})"},
         {"velk_indexer stopped successfully", "velk_indexer stopped successfully"}},
    };
    for (const auto& c : cases) {
        velk_test::FakeServer server(supervisor(statuses(c.statuses)));
        ScopedEnv proc_socket("VELK_PROC_SOCKET", server.path());
        Lines lines;
        auto done = velk_test::run_awaitable(self_stop(lines.sink()));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*lines.lines, c.lines);
    }
}

}  // namespace
}  // namespace velk_indexer
