// The index client's reading and writing rules, against the fake server.

#include <velk/indexer_sdk/client.hpp>
#include <velk/openrpc/json.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>

#include <gtest/gtest.h>

namespace {

namespace sdk = velk_indexer_sdk;
using openrpc::Json;
using openrpc::from_nlohmann;

template <class A>
struct awaited;
template <class T, class E>
struct awaited<boost::asio::awaitable<T, E>> {
    using type = T;
};

// Runs one operation on a fresh client whose server answers with `result` (as raw JSON text).
template <class Op>
auto call_with_result(const std::string& result_text, Op op) {
    velk_test::FakeServer server([&](const velk_test::Request& req) {
        const std::string body = R"({"jsonrpc":"2.0","result":)" + result_text + R"(,"id":)" + req.json["id"].dump() + "}";
        return velk_test::Reply{velk_test::http_response(200, body)};
    });
    return velk_test::run_awaitable([&]() -> boost::asio::awaitable<typename awaited<decltype(op(std::declval<sdk::VelkIndexAPIClient&>()))>::type> {
        auto client = co_await sdk::VelkIndexAPIClient::connect_socket(server.path());
        EXPECT_TRUE(client.has_value());
        co_return co_await op(*client);
    }());
}

template <class R>
std::string printed(const openrpc::Result<R>& r) {
    if (!r) return "error: " + r.error().text();
    return *openrpc::write_compact(*r);
}

struct ReadCase {
    const char* result;
    std::string health, ping, info;  // compact output, or "error: ..." text
};

const std::string deser = "error: Deserialization error: Failed to deserialize result: ";

TEST(IndexClient, ReadingRules) {
    const ReadCase cases[] = {
        {R"({"status":"ok","version":"1"})", R"({"status":"ok"})", R"({"status":"ok","version":"1"})",
         R"({"status":"ok","version":"1"})"},
        {"{}", "{}", "{}", "{}"},
        {R"({"status":null,"version":"0.1.3"})", "{}", R"({"version":"0.1.3"})", R"({"status":null,"version":"0.1.3"})"},
        {R"({"status":1})", deser + "invalid type: integer `1`, expected a string at member \"status\" of struct RpcHealthOutput",
         deser + "invalid type: integer `1`, expected a string at member \"status\" of struct ServerPingOutput", R"({"status":1})"},
        {R"(["ok"])", R"({"status":"ok"})", deser + "invalid length 1, expected struct ServerPingOutput with 2 elements",
         deser + "invalid type: array, expected struct DbInfoOutput"},
        {R"(["ok","0.1.3"])", deser + "invalid length 2, expected struct RpcHealthOutput with 1 element",
         R"({"status":"ok","version":"0.1.3"})", deser + "invalid type: array, expected struct DbInfoOutput"},
        {"[]", deser + "invalid length 0, expected struct RpcHealthOutput with 1 element",
         deser + "invalid length 0, expected struct ServerPingOutput with 2 elements",
         deser + "invalid type: array, expected struct DbInfoOutput"},
        {"[null,null]", deser + "invalid length 2, expected struct RpcHealthOutput with 1 element", "{}",
         deser + "invalid type: array, expected struct DbInfoOutput"},
        {R"("ok")", deser + "invalid type: string \"ok\", expected struct RpcHealthOutput",
         deser + "invalid type: string \"ok\", expected struct ServerPingOutput",
         deser + "invalid type: string \"ok\", expected struct DbInfoOutput"},
        {"true", deser + "invalid type: boolean `true`, expected struct RpcHealthOutput",
         deser + "invalid type: boolean `true`, expected struct ServerPingOutput",
         deser + "invalid type: boolean `true`, expected struct DbInfoOutput"},
        {"4.5", deser + "invalid type: floating point `4.5`, expected struct RpcHealthOutput",
         deser + "invalid type: floating point `4.5`, expected struct ServerPingOutput",
         deser + "invalid type: floating point `4.5`, expected struct DbInfoOutput"},
        // The last of a repeated name wins; free-form members come out in byte order.
        {R"({"z":1,"a":{"y":2,"b":3},"status":"x","status":"y"})", R"({"status":"y"})", R"({"status":"y"})",
         R"({"a":{"b":3,"y":2},"status":"y","z":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.rpc_health(); })), c.health);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.server_ping(); })), c.ping);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.db_info(); })), c.info);
    }
}

TEST(IndexClient, FreeFormResultsMustBeObjects) {
    for (const char* result : {"[]", "null", "\"x\"", "1"}) {
        const auto r = call_with_result(result, [](auto& cl) { return cl.db_select(sdk::DbSelectInput{"x"}); });
        ASSERT_FALSE(r.has_value()) << result;
    }
}

TEST(IndexClient, ParameterRecordsAreWrittenInDeclarationOrder) {
    Json schema = Json::parse(R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DbCreateInput{"n", from_nlohmann(schema)}), R"({"name":"n","schema":{"a":[true,null],"b":1}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::SearchQueryInput{from_nlohmann(Json::parse(R"({"match":"x"})")), std::nullopt, std::nullopt}),
              R"({"query":{"match":"x"}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::SearchQueryInput{from_nlohmann(Json::object()), -1, 0}), R"({"query":{},"limit":-1,"offset":0})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DocAddInput{from_nlohmann(Json::parse(R"({"title":"t","id":"1"})"))}),
              R"({"document":{"id":"1","title":"t"}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DbInfoInput{}), "{}");
}

TEST(IndexClient, PrettyPrinting) {
    EXPECT_EQ(*openrpc::write_pretty(sdk::RpcHealthOutput{}), "{}");
    EXPECT_EQ(*openrpc::write_pretty(sdk::ServerPingOutput{"ok", "1"}), "{\n  \"status\": \"ok\",\n  \"version\": \"1\"\n}");
    EXPECT_EQ(*openrpc::write_pretty(sdk::DbListOutput{from_nlohmann(Json::parse(R"({"databases":["b","a"],"count":2,"e":{}})"))}),
              "{\n  \"count\": 2,\n  \"databases\": [\n    \"b\",\n    \"a\"\n  ],\n  \"e\": {}\n}");
}

}  // namespace
