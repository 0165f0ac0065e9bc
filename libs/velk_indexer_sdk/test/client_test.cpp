// What the index client's records are: their names, members and array lengths, which results are
// free-form, and the order parameters are written in. The reading and writing rules themselves
// are the record reader's and writer's, tested with them.

#include <velk/indexer_sdk/blocking_client.hpp>
#include <velk/indexer_sdk/client.hpp>
#include <velk_json_test/reference.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace sdk = velk::indexer;
using velk::json::Json;
using velk::json::from_nlohmann;

// Maps an awaitable to the type it yields. The general template stays undefined, so an operation
// that returns anything else fails to compile.
template <class A>
struct awaited;
template <class T, class E>
struct awaited<boost::asio::awaitable<T, E>> {
    using type = T;
};

// Runs one operation on a fresh client whose server answers with `result` (as raw JSON text).
template <class Op>
auto call_with_result(const std::string& result_text, Op op) {
    // Declared outside the coroutine, so the server outlives the client that talks to it.
    velk_test::FakeServer server(velk_test::answer(result_text));
    // The coroutine reads `server` and `op` through a temporary closure, so run_awaitable has to
    // finish it before this statement ends. The long return type is the operation's own result
    // type, unwrapped by `awaited`.
    return velk_test::run_awaitable([&]() -> boost::asio::awaitable<typename awaited<decltype(op(std::declval<sdk::VelkIndexAPIClient&>()))>::type> {
        auto client = co_await sdk::VelkIndexAPIClient::connect_socket(server.path());
        // An ASSERT would not compile here: it leaves with a plain `return`, which a coroutine may
        // not use.
        EXPECT_TRUE(client.has_value());
        co_return co_await op(*client);
    }());
}

// Folds success and failure into one string, so a table row can expect either; the "error: "
// prefix keeps a failure from matching any JSON output.
template <class R>
std::string printed(const velk::openrpc::Result<R>& r) {
    if (!r) return "error: " + r.error().text();
    return *velk::openrpc::write_compact(*r);
}

// One result text and what three different records make of it.
struct ReadCase {
    const char* result;
    std::string health, ping, info;  // compact output, or "error: ..." text
};

// Starts with the same "error: " that printed() adds; the free-form test below puts that prefix on
// by hand to share this constant.
const std::string deser = "error: Deserialization error: Failed to deserialize result: ";

// The same text shows how the records differ. RpcHealthOutput has one member, so it drops
// "version" from the first row, while DbInfoOutput keeps whatever the object holds. The array
// ["ok"] therefore fills RpcHealthOutput but is one element short for ServerPingOutput, and with
// two elements it is the other way round.
TEST(IndexClient, TypedResultRecords) {
    const ReadCase cases[] = {
        // Members by name; none is required.
        {R"({"status":"ok","version":"1"})", R"({"status":"ok"})", R"({"status":"ok","version":"1"})",
         R"({"status":"ok","version":"1"})"},
        {"{}", "{}", "{}", "{}"},
        {R"({"status":1})", deser + "invalid type: integer `1`, expected a string at member \"status\" of struct RpcHealthOutput",
         deser + "invalid type: integer `1`, expected a string at member \"status\" of struct ServerPingOutput", R"({"status":1})"},
        // One element per member, in declaration order; free-form results are objects only.
        {R"(["ok"])", R"({"status":"ok"})", deser + "invalid length 1, expected struct ServerPingOutput with 2 elements",
         deser + "invalid type: array, expected struct DbInfoOutput"},
        {R"(["ok","0.1.3"])", deser + "invalid length 2, expected struct RpcHealthOutput with 1 element",
         R"({"status":"ok","version":"0.1.3"})", deser + "invalid type: array, expected struct DbInfoOutput"},
    };
    // Each call gets a server and client of its own, so no row depends on the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.rpc_health(); })), c.health);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.server_ping(); })), c.ping);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.db_info(); })), c.info);
    }
}

// Every other result is free-form.
TEST(IndexClient, FreeFormResultsMustBeObjects) {
    // The std::function hides the differing output types: each entry reduces its record to a
    // Result<Json>, so one loop can check them all.
    struct Case {
        const char* record;
        std::function<velk::openrpc::Result<Json>(const std::string&)> call;
    };
    // The whole result, or the error's text.
    const auto data = [](const auto& r) -> velk::openrpc::Result<Json> {
        // The error is passed on unchanged, since the loop compares its full text.
        if (!r) return r.error();
        return velk::json::to_nlohmann(r->data);
    };
    const Case cases[] = {
        {"DbListOutput", [&](const std::string& t) { return data(call_with_result(t, [](auto& cl) { return cl.db_list(); })); }},
        {"DbCreateOutput", [&](const std::string& t) {
             // This inner lambda is a plain function that returns the task: the record temporary
             // has been moved into the call's own parameter before anything is awaited.
             return data(call_with_result(t, [](auto& cl) { return cl.db_create(sdk::DbCreateInput{"d", velk::openrpc::Value::object()}); }));
         }},
        {"DbDeleteOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.db_delete(sdk::DbDeleteInput{"d"}); }));
         }},
        {"DbSelectOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.db_select(sdk::DbSelectInput{"d"}); }));
         }},
        {"DocAddOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.doc_add(sdk::DocAddInput{velk::openrpc::Value::object()}); }));
         }},
        {"SearchQueryOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) {
                 return cl.search_query(sdk::SearchQueryInput{velk::openrpc::Value::object(), std::nullopt, std::nullopt});
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // "status" is a number here, which the typed records refuse; a free-form record must keep
        // it like any other member.
        const auto whole = c.call(R"({"status":1,"z":[],"a":{}})");
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_EQ(*whole, Json::parse(R"({"a":{},"status":1,"z":[]})"));
        // One element is the length a one-member record would accept, as RpcHealthOutput does with
        // ["ok"]. A free-form record must refuse it all the same.
        const auto array = c.call(R"(["x"])");
        ASSERT_FALSE(array);
        // Ends in the record's name, which ties each entry to the output type its call really
        // reads.
        EXPECT_EQ("error: " + array.error().text(), deser + "invalid type: array, expected struct " + c.record);
    }
}

// Declaration order holds for the record's own members. Inside a free-form value the members come
// out sorted: the schema is given as "b", "a" and written as "a", "b".
TEST(IndexClient, ParameterRecordsAreWrittenInDeclarationOrder) {
    Json schema = Json::parse(R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(*velk::openrpc::write_compact(sdk::DbCreateInput{"n", from_nlohmann(schema)}), R"({"name":"n","schema":{"a":[true,null],"b":1}})");
    // Members left at nullopt are not written at all, not even as null.
    EXPECT_EQ(*velk::openrpc::write_compact(sdk::SearchQueryInput{from_nlohmann(Json::parse(R"({"match":"x"})")), std::nullopt, std::nullopt}),
              R"({"query":{"match":"x"}})");
    // Zero and negative numbers count as given: -1 and 0 both appear, so an offset of 0 is not
    // taken for an absent one.
    EXPECT_EQ(*velk::openrpc::write_compact(sdk::SearchQueryInput{from_nlohmann(Json::object()), -1, 0}), R"({"query":{},"limit":-1,"offset":0})");
    EXPECT_EQ(*velk::openrpc::write_compact(sdk::DocAddInput{from_nlohmann(Json::parse(R"({"title":"t","id":"1"})"))}),
              R"({"document":{"id":"1","title":"t"}})");
    EXPECT_EQ(*velk::openrpc::write_compact(sdk::DbInfoInput{}), "{}");
}

// A JSON value of the records' own type, built by a function call: a temporary the caller's
// coroutine may hold across a suspension.
decltype(sdk::DocAddInput::document) value(std::string_view text) { return *velk::openrpc::parse_json(text); }

// Unlike printed(), keeps a failure as an error, so a test can still tell the two apart. It also
// gives calls with different output records one common type, which the table of plain calls needs.
template <class R>
velk::openrpc::Result<std::string> text_of(const velk::openrpc::Result<R>& r) {
    if (!r) return r.error();
    return *velk::openrpc::write_compact(*r);
}

// The exact bytes of one expected request. `params` is spliced in as it stands, so it must already
// be the compact JSON the client writes. With "db.select", {"name":"docs"} and 4 the body is
// {"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":4}.
std::string request_bytes(std::string_view method, std::string_view params, int id) {
    return velk_test::http_request(R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
                                   std::string(params) + R"(,"id":)" + std::to_string(id) + "}");
}

using Task = boost::asio::awaitable<velk::openrpc::Result<std::string>>;

// A call with plain arguments, next to the method and parameters it must put on the wire.
struct PlainCase {
    const char* method;
    const char* params;  // as the request carries them
    // A function pointer accepts only lambdas without captures, so these coroutines have no
    // closure that could die while they are suspended.
    Task (*call)(const sdk::VelkIndexAPIClient&);
};

// The natural calls, each awaited where its arguments are built. Under g++ 12 the braced
// record forms of these calls free the record's string twice.
const PlainCase plain_cases[] = {
    {"db.select", R"({"name":"docs"})", [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.db_select("docs")); }},
    {"db.select", R"({"name":"d\"ö"})",
     [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.db_select(std::string("d\"ö"))); }},
    {"db.delete", R"({"name":"old"})", [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.db_delete("old")); }},
    {"db.create", R"({"name":"docs","schema":{"fields":[{"field_type":"text","name":"title"}]}})",
     [](const sdk::VelkIndexAPIClient& c) -> Task {
         // The field is given as "name", "field_type" but expected as "field_type", "name", since
         // free-form members are written sorted.
         co_return text_of(co_await c.db_create("docs", value(R"({"fields":[{"name":"title","field_type":"text"}]})")));
     }},
    {"doc.add", R"({"document":{"id":"1","title":"t"}})",
     [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.doc_add(value(R"({"title":"t","id":"1"})"))); }},
    {"search.query", R"({"query":{"match":"hello"}})",
     [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.search_query(value(R"({"match":"hello"})"))); }},
    {"search.query", R"({"query":{"match":"hello"},"limit":10})",
     [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.search_query(value(R"({"match":"hello"})"), 10)); }},
    {"search.query", R"({"query":[],"limit":-1,"offset":0})",
     [](const sdk::VelkIndexAPIClient& c) -> Task {
         // A named const value is copied into the call, where the other entries hand over
         // temporaries. It also shows that a query need not be an object.
         const auto query = value("[]");
         co_return text_of(co_await c.search_query(query, -1, 0));
     }},
    {"search.query", R"({"query":"x","offset":5})",
     [](const sdk::VelkIndexAPIClient& c) -> Task { co_return text_of(co_await c.search_query(value(R"("x")"), std::nullopt, 5)); }},
};

// Runs the whole table over one client, then compares what the server received with the expected
// bytes, entry by entry.
TEST(IndexClient, PlainArgumentFormsSendWhatTheRecordsWould) {
    velk_test::FakeServer server(velk_test::answer(R"({"ok":true})"));
    const auto results = velk_test::run_awaitable([&]() -> boost::asio::awaitable<std::vector<velk::openrpc::Result<std::string>>> {
        auto client = co_await sdk::VelkIndexAPIClient::connect_socket(server.path());
        EXPECT_TRUE(client.has_value());
        std::vector<velk::openrpc::Result<std::string>> out;
        // Each call is awaited before the next begins, so the request at index i belongs to entry
        // i of the table.
        for (const auto& c : plain_cases) out.push_back(co_await c.call(*client));
        co_return out;
    }());
    const auto requests = server.requests();
    // Has to stop the test on a mismatch, because the loop uses one index for the requests, the
    // table and the results.
    ASSERT_EQ(requests.size(), std::size(plain_cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& c = plain_cases[i];
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        // Ids count up from 1 on a client, so the entry at index 0 must carry id 1.
        EXPECT_EQ(requests[i].raw, request_bytes(c.method, c.params, static_cast<int>(i) + 1));
        ASSERT_TRUE(results[i]) << results[i].error();
        EXPECT_EQ(*results[i], R"({"ok":true})");
    }
}

// The server answers by method, and "doc.add" has two replies used in order: a refusal, then a
// success. The order of the calls below is therefore part of the test.
TEST(BlockingIndexClient, RunsEachCallToItsEndOnOneTransport) {
    velk_test::FakeServer server(velk_test::by_method(
        velk_test::answer(R"({"ok":true})"),
        {{"rpc.health", velk_test::answer(R"({"status":"ok","other":1})")},
         {"doc.add", velk_test::in_turn({velk_test::rpc_failure(-32002, "no database selected"), velk_test::answer(R"({"id":0})")})}}));
    auto client = sdk::BlockingIndexClient::connect(server.path());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->client().transport().socket_path(), server.path());

    // The server also sends "other", which is not a member of the health record and so is dropped.
    EXPECT_EQ(text_of(client->rpc_health()).value(), R"({"status":"ok"})");
    EXPECT_EQ(text_of(client->db_create("docs", value(R"({"fields":[]})"))).value(), R"({"ok":true})");
    // Takes the first scripted reply. The refusal comes from that script and not from any
    // selection the fake server tracks.
    const auto refused = client->doc_add(value(R"({"title":"t"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "RPC error -32002: no database selected");
    // Record temporaries are safe here: no coroutine of the caller's holds them.
    EXPECT_EQ(text_of(client->db_select(sdk::DbSelectInput{"docs"})).value(), R"({"ok":true})");
    // The second "doc.add" takes the second scripted reply; the db_select before it does not cause
    // the success.
    EXPECT_EQ(text_of(client->doc_add(sdk::DocAddInput{value(R"({"title":"t"})")})).value(), R"({"id":0})");
    EXPECT_EQ(text_of(client->search_query(value(R"({"match":"t"})"), 3)).value(), R"({"ok":true})");
    EXPECT_EQ(text_of(client->db_delete("docs")).value(), R"({"ok":true})");

    // The refused call is listed too, and it uses up its id: "doc.add" has 3 and the "db.select"
    // after it has 4. A client that reconnected with a fresh count, or sent a call twice, would
    // not match.
    const auto requests = server.requests();
    const std::vector<std::string> expected = {
        request_bytes("rpc.health", "{}", 1),
        request_bytes("db.create", R"({"name":"docs","schema":{"fields":[]}})", 2),
        request_bytes("doc.add", R"({"document":{"title":"t"}})", 3),
        request_bytes("db.select", R"({"name":"docs"})", 4),
        request_bytes("doc.add", R"({"document":{"title":"t"}})", 5),
        request_bytes("search.query", R"({"query":{"match":"t"},"limit":3})", 6),
        request_bytes("db.delete", R"({"name":"docs"})", 7),
    };
    // Checked first because the loop indexes `requests` by the length of `expected`.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i].raw, expected[i]) << "request " << i + 1;
}

// The handler supplies no response text, so the call can end only by its time limit. Connecting
// still succeeds, and the limit shows up in the first call.
TEST(BlockingIndexClient, ConnectPassesTheTransportsBoundOn) {
    velk_test::FakeServer server([](const velk_test::Request&) { return velk_test::Reply{"", true}; });
    // Both parts of the bound come back in the message below: 50 ms is printed as "0.05s", and the
    // label "T" follows in parentheses.
    auto client = sdk::BlockingIndexClient::connect(server.path(), velk::openrpc::CallTimeout{std::chrono::milliseconds(50), "T"});
    ASSERT_TRUE(client) << client.error();
    const auto timed_out = client->db_select("docs");
    ASSERT_FALSE(timed_out);
    // The text leaves the outcome open, since a time-out does not show whether the server carried
    // out the selection.
    EXPECT_EQ(timed_out.error().text(), "Transport error: no response from " + server.path() + " within 0.05s (T); the server may still complete the call");
}

TEST(BlockingIndexClient, ConnectFailsWithTheConnectionErrorNamingThePath) {
    velk_test::FakeServer server;
    // Lies in the server's own directory, so the folder exists and just the socket is missing.
    const std::string missing = server.dir() + "/missing.sock";
    const auto client = sdk::BlockingIndexClient::connect(missing);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, velk::openrpc::OpenRpcError::Kind::Connection);
    // Compares only the start, up to the path and colon; the reason after it is left open and the
    // full text is printed on a failure.
    EXPECT_TRUE(client.error().text().starts_with("Connection error: Failed to connect to " + missing + ": "))
        << client.error().text();
}

}  // namespace
