// Socket discovery, connecting, and how each method's result is read.

#include <velk_test/fake_supervisor.hpp>

#include <velk/proc_sdk/builders.hpp>
#include <velk/proc_sdk/client.hpp>
#include <velk/proc_sdk/sockets.hpp>

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velk_proc_sdk {
namespace {

using namespace velk_proc_test;

// The rule itself is pinned with velk_env's; here, that this entry point is the client's search.
TEST(SocketDiscovery, ClientSearchOnTheGivenCandidate) {
    velk_test::TempDir dir;
    const std::string candidate = dir.file("velk_proc.sock");
    std::ofstream(candidate).put('x');
    const auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    EXPECT_EQ(sockets::default_path(candidate, env({{"VELK_PROC_SOCKET", ""}})), "");
    EXPECT_EQ(sockets::default_path(candidate, env({{"HOME", "/home/u"}})), candidate);
    EXPECT_EQ(sockets::default_path(dir.file("missing"), env({{"HOME", "/home/u"}})),
              "/home/u/velk/var/sockets/velk_proc_server.sock");
}

TEST(SocketDiscovery, DefaultPathReadsTheProcessEnvironment) {
    ScopedEnv proc_socket("VELK_PROC_SOCKET", "/from/env.sock");
    EXPECT_EQ(sockets::default_path(), "/from/env.sock");
}

TEST(Connect, ProbesOnceWithoutSending) {
    velk_test::FakeServer server;
    auto client = try_connect(server.path());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->transport().socket_path(), server.path());
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_EQ(server.connections().size(), 1u);
    EXPECT_EQ(server.connections()[0].received, "");
}

TEST(Connect, FailsWithConnectionErrorNamingThePath) {
    velk_test::TempDir dir;
    for (const std::string& path : {dir.file("missing.sock"), std::string()}) {
        SCOPED_TRACE(path);
        auto client = try_connect(path);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, openrpc::OpenRpcError::Kind::Connection);
        EXPECT_TRUE(client.error().text().starts_with("Connection error: Failed to connect to " + path + ": "))
            << client.error().text();
    }
}

// Calls `method` and gives back its result record as compact JSON, or the error.
boost::asio::awaitable<openrpc::Result<std::string>> call_method(const VelkProcRPCAPIClient& c, std::string method) {
    auto text = [](const auto& r) -> openrpc::Result<std::string> {
        if (!r) return r.error();
        return *openrpc::write_compact(*r);
    };
    // Named parameter records: g++ 12 mishandles braced temporaries inside co_await.
    ActionSetInput action{ActionBuilder::create("a", "/a").build(), {}};
    ServiceSetInput service;
    ServiceStartInput start{"s", {}, {}};
    ServiceStopInput stop{"s", {}, {}};
    ServiceStatusInput status{"s", {}};
    if (method == "action.set") co_return text(co_await c.action_set(std::move(action)));
    if (method == "service.set") co_return text(co_await c.service_set(std::move(service)));
    if (method == "service.start") co_return text(co_await c.service_start(std::move(start)));
    if (method == "service.stop") co_return text(co_await c.service_stop(std::move(stop)));
    co_return text(co_await c.service_status(std::move(status)));
}

struct ReadCase {
    const char* method;
    const char* result;       // raw JSON text of "result"
    const char* expected;     // the record as compact JSON, or nullptr when reading fails
    const char* error;        // the reader's message when reading fails
};

// What each result record is: member names and types, which are required, the array length.
// The reading rules themselves (null, integer ranges, kinds of values) are the record reader's.
class ResultReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResultReading, FollowsTheRules) {
    const ReadCase& c = GetParam();
    velk_test::FakeServer server(velk_test::by_method({}, {{c.method, answer(c.result)}}));
    const auto client = connect(server);
    auto got = velk_test::run_awaitable(call_method(client, c.method));
    ASSERT_EQ(server.methods(), std::vector<std::string>{c.method});
    if (c.expected) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().kind, openrpc::OpenRpcError::Kind::Deserialization);
        EXPECT_EQ(got.error().message, std::string("Failed to deserialize result: ") + c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, ResultReading,
    ::testing::Values(
        ReadCase{"action.set", R"({"ok":true})", R"({"ok":true})", nullptr},
        ReadCase{"action.set", R"({"ok":"true"})", nullptr,
                 "invalid type: string \"true\", expected a boolean at member \"ok\" of struct ActionSetOutput"},
        ReadCase{"action.set", R"([false])", R"({"ok":false})", nullptr},
        ReadCase{"action.set", R"([true,1])", nullptr, "invalid length 2, expected struct ActionSetOutput with 1 element"},
        ReadCase{"service.set", R"({"ok":"true"})", nullptr,
                 "invalid type: string \"true\", expected a boolean at member \"ok\" of struct ServiceSetOutput"},
        ReadCase{"service.set", R"({"extra":[1],"ok":false})", R"({"ok":false})", nullptr},
        ReadCase{"service.set", R"({})", nullptr, "missing member \"ok\" of struct ServiceSetOutput"},
        ReadCase{"service.start", R"({"ok":true})", nullptr, "missing member \"job_id\" of struct ServiceStartOutput"},
        ReadCase{"service.start", R"({"ok":false,"job_id":7})", R"({"job_id":7,"ok":false})", nullptr},
        ReadCase{"service.start", R"([7])", nullptr, "invalid length 1, expected struct ServiceStartOutput with 2 elements"},
        ReadCase{"service.stop", R"({"cancelled":2,"ok":true})", R"({"cancelled":2,"ok":true})", nullptr},
        ReadCase{"service.stop", R"({"ok":true})", nullptr, "missing member \"cancelled\" of struct ServiceStopOutput"},
        ReadCase{"service.stop", R"([1,true,3])", nullptr,
                 "invalid length 3, expected struct ServiceStopOutput with 2 elements"},
        ReadCase{"service.status", R"({})", R"({})", nullptr},
        ReadCase{"service.status", R"({"pid":"42"})", nullptr,
                 "invalid type: string \"42\", expected a signed 64-bit integer at member \"pid\" of struct ServiceStatusOutput"},
        ReadCase{"service.status", R"({"pid":-9223372036854775808,"restarts":-1})",
                 R"({"pid":-9223372036854775808,"restarts":-1})", nullptr},
        ReadCase{"service.status", R"({"state":1})", nullptr,
                 "invalid type: integer `1`, expected a string at member \"state\" of struct ServiceStatusOutput"},
        ReadCase{"service.status", R"({"name":"n","other":{"x":1},"state":"exited"})",
                 R"({"name":"n","state":"exited"})", nullptr},
        ReadCase{"service.status", R"(["n",42,0,"running"])", R"({"name":"n","pid":42,"restarts":0,"state":"running"})",
                 nullptr},
        ReadCase{"service.status", R"(["n",42,0])", nullptr,
                 "invalid length 3, expected struct ServiceStatusOutput with 4 elements"}));

TEST(Calls, SupervisorErrorPassesThroughAndClientStaysUsable) {
    velk_test::FakeServer server(velk_test::by_method(
        {}, {{"service.status", in_turn({rpc_failure(-32000, "no such service"), answer(R"({"state":"ok"})")})}}));
    const auto client = connect(server);
    auto failed = velk_test::run_awaitable(client.service_status({"s", {}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "RPC error -32000: no such service");
    auto ok = velk_test::run_awaitable(client.service_status({"s", {}}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->state, "ok");
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["id"], 2);
}

}  // namespace
}  // namespace velk_proc_sdk
