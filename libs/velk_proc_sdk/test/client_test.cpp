// Socket discovery, connecting, and how each method's result is read.

#include <velk_test/fake_supervisor.hpp>

#include <velk/proc_sdk/blocking_client.hpp>
#include <velk/proc_sdk/builders.hpp>
#include <velk/proc_sdk/client.hpp>
#include <velk/proc_sdk/sockets.hpp>

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::proc {
namespace {

using namespace velk_proc_test;

// The rule itself is pinned with velk_env's; here, that this entry point is the client's search.
TEST(SocketDiscovery, ClientSearchOnTheGivenCandidate) {
    velk_test::TempDir dir;
    const std::string candidate = dir.file("velk_proc.sock");
    // One byte in an ordinary file makes the candidate exist; the last expectation uses a name
    // that was never created.
    std::ofstream(candidate).put('x');
    // The returned lookup holds its own copy of the map, because the parameter is gone once this
    // outer lambda returns.
    const auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    // A variable that is set but empty still decides the search: the result is the empty path, not
    // the existing candidate.
    EXPECT_EQ(sockets::default_path(candidate, env({{"VELK_PROC_SOCKET", ""}})), "");
    // With the variable unset, a candidate that exists comes before the path under HOME.
    EXPECT_EQ(sockets::default_path(candidate, env({{"HOME", "/home/u"}})), candidate);
    // When the candidate does not exist, the search falls back to the fixed path below HOME.
    EXPECT_EQ(sockets::default_path(dir.file("missing"), env({{"HOME", "/home/u"}})),
              "/home/u/velk/var/sockets/velk_proc_server.sock");
}

TEST(SocketDiscovery, DefaultPathReadsTheProcessEnvironment) {
    // The form without arguments takes no lookup, so the variable has to be set in the real
    // environment before the call.
    ScopedEnv proc_socket("VELK_PROC_SOCKET", "/from/env.sock");
    EXPECT_EQ(sockets::default_path(), "/from/env.sock");
}

TEST(Connect, ProbesOnceWithoutSending) {
    velk_test::FakeServer server;
    auto client = try_connect(server.path());
    // Asserted rather than expected, because the lines below dereference the client.
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->transport().socket_path(), server.path());
    // Connecting can succeed on the client's side before the server has recorded it, so the record
    // is read only after this wait.
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_EQ(server.connections().size(), 1u);
    // Nothing received means that the probe opened a connection but wrote no request to it.
    EXPECT_EQ(server.connections()[0].received, "");
}

TEST(Connect, FailsWithConnectionErrorNamingThePath) {
    velk_test::TempDir dir;
    // The second path is empty, so its message reads "Failed to connect to : " followed by the
    // reason.
    for (const std::string& path : {dir.file("missing.sock"), std::string()}) {
        SCOPED_TRACE(path);
        auto client = try_connect(path);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, velk::openrpc::OpenRpcError::Kind::Connection);
        // Only the beginning is compared, since the text after the last colon is the reason for
        // the failure.
        EXPECT_TRUE(client.error().text().starts_with("Connection error: Failed to connect to " + path + ": "))
            << client.error().text();
    }
}

// Calls `method` and gives back its result record as compact JSON, or the error.
boost::asio::awaitable<velk::openrpc::Result<std::string>> call_method(const VelkProcRPCAPIClient& c, std::string method) {
    // Generic because each call returns a different record type, while call_method needs one
    // common type for all of them.
    auto text = [](const auto& r) -> velk::openrpc::Result<std::string> {
        if (!r) return r.error();
        return *velk::openrpc::write_compact(*r);
    };
    // Named parameter records: g++ 12 mishandles braced temporaries inside co_await.
    ActionSetInput action{ActionBuilder::create("a", "/a").build(), {}};
    // Left at its defaults: these tests look at how the reply is read, not at what was sent.
    ServiceSetInput service;
    ServiceStartInput start{"s", {}, {}};
    ServiceStopInput stop{"s", {}, {}};
    ServiceStatusInput status{"s", {}};
    // One call is made per run. The arguments of the other methods are built but not sent.
    if (method == "action.set") co_return text(co_await c.action_set(std::move(action)));
    if (method == "service.set") co_return text(co_await c.service_set(std::move(service)));
    if (method == "service.start") co_return text(co_await c.service_start(std::move(start)));
    if (method == "service.stop") co_return text(co_await c.service_stop(std::move(stop)));
    // Any name not matched above ends up here, so a misspelt method would send service.status and
    // be caught by the check on server.methods().
    co_return text(co_await c.service_status(std::move(status)));
}

// Each row sets exactly one of expected and error, and a null expected selects the failing branch
// of the test.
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
    // Only the method under test has a route, and it answers with the row's raw JSON as its
    // result.
    velk_test::FakeServer server(velk_test::by_method({}, {{c.method, answer(c.result)}}));
    const auto client = connect(server);
    auto got = velk_test::run_awaitable(call_method(client, c.method));
    // Checked before the result, so that a wrong or additional call is not mistaken for a reading
    // error.
    ASSERT_EQ(server.methods(), std::vector<std::string>{c.method});
    if (c.expected) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().kind, velk::openrpc::OpenRpcError::Kind::Deserialization);
        // The message member lacks the "Deserialization error: " that begins the text lifecycle
        // errors carry, so the comparison starts at "Failed".
        EXPECT_EQ(got.error().message, std::string("Failed to deserialize result: ") + c.error);
    }
}

// A record may come as an object or as an array in member order: ["n",42,0,"running"] fills name,
// pid, restarts and state. An array must have the exact length, so [7] fails for the two members
// of ServiceStartOutput. In an object, unknown members such as "extra" are skipped. The members of
// service.status may all be missing, while the other records require theirs. Output follows the
// record's order, not the reply's, so {"ok":false,"job_id":7} comes back with job_id first.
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
    // The first status query gets the error and the second gets the answer, which is what shows
    // that the client survives a failure.
    velk_test::FakeServer server(velk_test::by_method(
        {}, {{"service.status", in_turn({rpc_failure(-32000, "no such service"), answer(R"({"state":"ok"})")})}}));
    const auto client = connect(server);
    auto failed = velk_test::run_awaitable(client.service_status("s"));
    ASSERT_FALSE(failed);
    // text() puts the kind and the code in front of the supervisor's message.
    EXPECT_EQ(failed.error().text(), "RPC error -32000: no such service");
    auto ok = velk_test::run_awaitable(client.service_status("s"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->state, "ok");
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The failed call used up id 1, so the next request carries 2.
    EXPECT_EQ(bodies[1]["id"], 2);
}

// Does for any record type what the lambda in call_method does, for results that are already at
// hand.
template <class R>
velk::openrpc::Result<std::string> text_of(const velk::openrpc::Result<R>& r) {
    if (!r) return r.error();
    return *velk::openrpc::write_compact(*r);
}

// Builds the complete expected request, so comparisons with it also pin the order jsonrpc, method,
// params, id. The params text is inserted as it is and must already be valid JSON.
std::string request_bytes(std::string_view method, std::string_view params, int id) {
    return velk_test::http_request(R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
                                   std::string(params) + R"(,"id":)" + std::to_string(id) + "}");
}

// The natural calls by name, awaited where their arguments are built; under g++ 12 the braced
// record forms here free the record's string twice.
TEST(Calls, ByNameSendWhatTheRecordsWould) {
    // Only the status reply is given here; the start and stop results expected below are the ones
    // the fake supervisor gives by itself.
    velk_test::FakeServer server(supervisor(answer(R"({"state":"running"})")));
    const auto client = connect(server);
    const auto results = velk_test::run_awaitable(
        [](const VelkProcRPCAPIClient& c) -> boost::asio::awaitable<std::vector<velk::openrpc::Result<std::string>>> {
            std::vector<velk::openrpc::Result<std::string>> out;
            // The three calls take a literal, a std::string and a std::string_view in turn, so
            // each kind of name argument is tried.
            out.push_back(text_of(co_await c.service_start("velk_indexer")));
            out.push_back(text_of(co_await c.service_status(std::string("velk_indexer"))));
            // The quote has to be escaped in the request, while the ö goes out unescaped, as the
            // third raw request below shows.
            out.push_back(text_of(co_await c.service_stop(std::string_view("a\"ö"))));
            co_return out;
        }(client));
    const std::vector<std::string> expected_results = {R"({"job_id":1,"ok":true})", R"({"state":"running"})",
                                                       R"({"cancelled":0,"ok":true})"};
    // The loop indexes both vectors by the same counter, so their sizes must agree first.
    ASSERT_EQ(results.size(), expected_results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error();
        EXPECT_EQ(*results[i], expected_results[i]);
    }
    const auto requests = server.requests();
    // Guards the three indexed reads that follow.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].raw, request_bytes("service.start", R"({"name":"velk_indexer"})", 1));
    EXPECT_EQ(requests[1].raw, request_bytes("service.status", R"({"name":"velk_indexer"})", 2));
    EXPECT_EQ(requests[2].raw, request_bytes("service.stop", R"({"name":"a\"ö"})", 3));
}

TEST(BlockingClient, RunsEachCallToItsEndOnOneTransport) {
    // The status route fails once and then answers; the other calls get the fake supervisor's own
    // replies.
    velk_test::FakeServer server(
        supervisor(in_turn({rpc_failure(-32000, "no such service"), answer(R"({"state":"exited","pid":7})")})));
    auto client = BlockingProcClient::connect(server.path());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->client().transport().socket_path(), server.path());

    const auto missing = client->service_status("svc");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "RPC error -32000: no such service");
    // This call follows a failed one on the same client. The reply has state first, but the record
    // is written with pid first.
    EXPECT_EQ(text_of(client->service_status("svc")).value(), R"({"pid":7,"state":"exited"})");
    // There is no co_await in these expressions, so the braced records can be built in place.
    EXPECT_EQ(text_of(client->action_set(ActionSetInput{ActionBuilder::create("a", "/a").build(), "ctx"})).value(),
              R"({"ok":true})");
    // The middle member is left empty and does not appear in the request, whose params hold just
    // name and replace_existing_jobs.
    EXPECT_EQ(text_of(client->service_start(ServiceStartInput{"svc", {}, true})).value(), R"({"job_id":1,"ok":true})");
    EXPECT_EQ(text_of(client->service_stop("svc")).value(), R"({"cancelled":0,"ok":true})");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The ids run from 1 to 5 over all calls, failed one included, which shows that they share one
    // transport and its counter.
    EXPECT_EQ(requests[0].raw, request_bytes("service.status", R"({"name":"svc"})", 1));
    EXPECT_EQ(requests[1].raw, request_bytes("service.status", R"({"name":"svc"})", 2));
    // action.set is checked by single members, so this test does not depend on how an action is
    // written out.
    EXPECT_EQ(server.methods()[2], "action.set");
    EXPECT_EQ(requests[2].json["id"], 3);
    EXPECT_EQ(requests[2].json["params"]["context"], "ctx");
    EXPECT_EQ(requests[3].raw, request_bytes("service.start", R"({"name":"svc","replace_existing_jobs":true})", 4));
    EXPECT_EQ(requests[4].raw, request_bytes("service.stop", R"({"name":"svc"})", 5));
}

// The bounds reach the calls: the transport's from connect, the caller's through each form.
TEST(BlockingClient, PassesTheBoundsOn) {
    // The handler supplies no answer text, so the first client's call has only its 50 ms bound to
    // end it.
    velk_test::FakeServer server([](const velk_test::Request&) { return velk_test::Reply{"", true}; });
    // The second member is the label that the error shows in brackets: 50 ms and "T" become
    // "within 0.05s (T)".
    auto bounded = BlockingProcClient::connect(server.path(), velk::openrpc::CallTimeout{std::chrono::milliseconds(50), "T"});
    ASSERT_TRUE(bounded) << bounded.error();
    const auto timed_out = bounded->service_status("svc");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "Transport error: no response from " + server.path() + " within 0.05s (T); the server may still complete the call");

    // This client is given no bound of its own, so the errors below can come only from the
    // deadline passed with each call.
    auto client = BlockingProcClient::connect(server.path());
    ASSERT_TRUE(client) << client.error();
    // Taken before the calls, so the clock has reached it by the time each one starts.
    const auto passed = std::chrono::steady_clock::now();
    // Passed before the call began: nothing was sent.
    const std::string by_deadline = "Transport error: no response from " + server.path() + " by the caller's deadline";
    // This text differs from the transport bound's: it names the caller's deadline and does not
    // say that the server may still complete the call.
    EXPECT_EQ(client->service_status("svc", passed).error().text(), by_deadline);
    EXPECT_EQ(client->service_start("svc", passed).error().text(), by_deadline);
    EXPECT_EQ(client->service_stop("svc", passed).error().text(), by_deadline);
    // The form that takes a record must hand on the deadline just as the forms that take a name
    // do.
    EXPECT_EQ(client->service_status(ServiceStatusInput{"svc", {}}, passed).error().text(), by_deadline);
}

TEST(BlockingClient, ConnectFailsWithTheConnectionErrorNamingThePath) {
    velk_test::TempDir dir;
    const std::string missing = dir.file("missing.sock");
    // The blocking client reports a failed connection with the same kind and wording as
    // try_connect.
    const auto client = BlockingProcClient::connect(missing);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, velk::openrpc::OpenRpcError::Kind::Connection);
    EXPECT_TRUE(client.error().text().starts_with("Connection error: Failed to connect to " + missing + ": "))
        << client.error().text();
}

}  // namespace
}  // namespace velk::proc
