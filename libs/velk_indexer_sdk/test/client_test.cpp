// What the index client's records are: their names, members and array lengths, which results are
// free-form, and the order parameters are written in. The reading and writing rules themselves
// are the record reader's and writer's, tested with them.

#include <velk/indexer_sdk/client.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace sdk = velk_indexer_sdk;
using openrpc::Json;

template <class A>
struct awaited;
template <class T, class E>
struct awaited<boost::asio::awaitable<T, E>> {
    using type = T;
};

// Runs one operation on a fresh client whose server answers with `result` (as raw JSON text).
template <class Op>
auto call_with_result(const std::string& result_text, Op op) {
    velk_test::FakeServer server(velk_test::answer(result_text));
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.rpc_health(); })), c.health);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.server_ping(); })), c.ping);
        EXPECT_EQ(printed(call_with_result(c.result, [](auto& cl) { return cl.db_info(); })), c.info);
    }
}

// Every other result is free-form.
TEST(IndexClient, FreeFormResultsMustBeObjects) {
    struct Case {
        const char* record;
        std::function<openrpc::Result<Json>(const std::string&)> call;
    };
    // The whole result, or the error's text.
    const auto data = [](const auto& r) -> openrpc::Result<Json> {
        if (!r) return r.error();
        return openrpc::Result<Json>(boost::system::in_place_value, r->data);
    };
    const Case cases[] = {
        {"DbListOutput", [&](const std::string& t) { return data(call_with_result(t, [](auto& cl) { return cl.db_list(); })); }},
        {"DbCreateOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.db_create(sdk::DbCreateInput{"d", Json::object()}); }));
         }},
        {"DbDeleteOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.db_delete(sdk::DbDeleteInput{"d"}); }));
         }},
        {"DbSelectOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.db_select(sdk::DbSelectInput{"d"}); }));
         }},
        {"DocAddOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) { return cl.doc_add(sdk::DocAddInput{Json::object()}); }));
         }},
        {"SearchQueryOutput", [&](const std::string& t) {
             return data(call_with_result(t, [](auto& cl) {
                 return cl.search_query(sdk::SearchQueryInput{Json::object(), std::nullopt, std::nullopt});
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto whole = c.call(R"({"status":1,"z":[],"a":{}})");
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_EQ(*whole, Json::parse(R"({"a":{},"status":1,"z":[]})"));
        const auto array = c.call(R"(["x"])");
        ASSERT_FALSE(array);
        EXPECT_EQ("error: " + array.error().text(), deser + "invalid type: array, expected struct " + c.record);
    }
}

TEST(IndexClient, ParameterRecordsAreWrittenInDeclarationOrder) {
    Json schema = Json::parse(R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DbCreateInput{"n", schema}), R"({"name":"n","schema":{"a":[true,null],"b":1}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::SearchQueryInput{Json::parse(R"({"match":"x"})"), std::nullopt, std::nullopt}),
              R"({"query":{"match":"x"}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::SearchQueryInput{Json::object(), -1, 0}), R"({"query":{},"limit":-1,"offset":0})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DocAddInput{Json::parse(R"({"title":"t","id":"1"})")}),
              R"({"document":{"id":"1","title":"t"}})");
    EXPECT_EQ(*openrpc::write_compact(sdk::DbInfoInput{}), "{}");
}

}  // namespace
