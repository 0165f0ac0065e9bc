// The development index server as a black box: a child process on a temp socket.

#include <velk_test/http.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace velk_test;
using namespace std::chrono_literals;

// The tests lean on this schema in two ways. db.info has to return it as an equal value, and the
// ranking cases expect words in the "str" field to be unsearchable while both "text" fields are
// searched, so a change here shifts their expected results.
const Json default_schema = Json::parse(R"({"fields":[
  {"fast":false,"field_type":"str","indexed":true,"name":"id","stored":true,"tokenizer":"default"},
  {"fast":false,"field_type":"text","indexed":true,"name":"title","stored":true,"tokenizer":"default"},
  {"fast":false,"field_type":"text","indexed":true,"name":"body","stored":true,"tokenizer":"default"}]})");

// Each test gets its own server process and temp dir, so no database or selection carries over
// from one test to the next. The helpers hold no connection; they pass the socket path along, and
// whatever state links two calls lives in the server.
class IndexServer : public ::testing::Test {
protected:
    // Makes a clean shutdown part of each test that uses this fixture: a server that crashed or
    // exits non-zero fails the test here, with its log as the message, even when the body's own
    // checks passed.
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << read_file(server.log); }

    Json rpc(std::string_view method, const Json& params = Json::object()) {
        return result_of(server.socket, method, params);
    }
    Json error(std::string_view method, const Json& params = Json::object()) {
        return error_of(server.socket, method, params);
    }
    // Leaves `name` as the selected database, which search() and bare doc.add calls depend on
    // because they name no database. Documents go in one by one in the order given, and that order
    // decides how ties rank.
    void create_with_docs(const std::string& name, const std::vector<Json>& docs) {
        rpc("db.create", {{"name", name}, {"schema", default_schema}});
        rpc("db.select", {{"name", name}});
        for (const auto& doc : docs) rpc("doc.add", {{"document", doc}});
    }
    // The "id" members of the hits, in order.
    std::vector<std::string> ids(const Json& result) {
        std::vector<std::string> out;
        for (const auto& hit : result["hits"]) out.push_back(hit["document"]["id"]);
        return out;
    }
    // An absent limit or offset is left out of the request, so the server applies its own default.
    // A zero is a value and is sent: search("dog", 0) really asks for no hits.
    Json search(const std::string& text, std::optional<int> limit = {}, std::optional<int> offset = {}) {
        Json params{{"query", {{"match", text}}}};
        if (limit) params["limit"] = *limit;
        if (offset) params["offset"] = *offset;
        return rpc("search.query", params);
    }

    // Must stay above `server`, whose initializer takes the socket path from it. Members are
    // destroyed in reverse, so the process object also goes before its directory does.
    TempDir dir;
    ServerProcess server{SERVER_BIN, dir.file("index.sock")};
};

TEST_F(IndexServer, ServesEveryMethodWithASelectionThatOutlivesConnections) {
    EXPECT_EQ(rpc("rpc.health"), Json({{"status", "ok"}}));
    Json ping = rpc("server.ping");
    EXPECT_EQ(ping["status"], "ok");
    EXPECT_TRUE(ping["version"].is_string() && !ping["version"].get<std::string>().empty());
    EXPECT_EQ(rpc("db.list"), Json::parse(R"({"count":0,"databases":[]})"));

    rpc("db.create", {{"name", "docs"}, {"schema", default_schema}});
    rpc("db.create", {{"name", "alpha"}, {"schema", default_schema}});
    // "docs" was created first but "alpha" is listed first, so the list is ordered by name and not
    // by creation.
    EXPECT_EQ(rpc("db.list"), Json::parse(R"({"count":2,"databases":["alpha","docs"]})"));

    // Every call below is a connection of its own.
    EXPECT_TRUE(rpc("db.select", {{"name", "docs"}}).is_object());
    // The returned id is the server's own number, counted from 0 in order of insertion. It is
    // unrelated to the document's "id" member, which is "1" here and "2" for the next one.
    EXPECT_EQ(rpc("doc.add", {{"document", {{"id", "1"}, {"title", "t"}}}})["id"], 0);
    EXPECT_EQ(rpc("doc.add", {{"document", {{"id", "2"}, {"body", "b"}}}})["id"], 1);
    EXPECT_EQ(rpc("db.info"), Json({{"name", "docs"}, {"doc_count", 2}, {"schema", default_schema}}));

    // Switching from a database with two documents to an empty one shows that db.info follows the
    // latest selection and that counts are kept per database.
    rpc("db.select", {{"name", "alpha"}});
    EXPECT_EQ(rpc("db.info")["doc_count"], 0);

    // Deletes a database that is not selected, so the selection of "alpha" has to survive. The
    // opposite case, where deleting the selected one ends the selection, is in the next test.
    rpc("db.delete", {{"name", "docs"}});
    EXPECT_EQ(rpc("db.list"), Json::parse(R"({"count":1,"databases":["alpha"]})"));
    EXPECT_EQ(rpc("db.info")["name"], "alpha");
}

TEST_F(IndexServer, ReportsDatabaseErrorsClearly) {
    // These run first, while the fresh server has no selection yet. Their params are well formed
    // enough that the missing selection is what gets reported, with -32002, and not an argument
    // error.
    const std::pair<const char*, Json> need_selection[] = {
        {"db.info", Json::object()},
        {"search.query", {{"query", {{"match", "x"}}}}},
        {"doc.add", {{"document", Json::object()}}},
    };
    for (const auto& [method, params] : need_selection) {
        Json e = error(method, params);
        EXPECT_EQ(e["code"], -32002) << method;
        EXPECT_NE(e["message"].get<std::string>().find("no database selected"), std::string::npos) << e;
    }
    Json unknown = error("db.select", {{"name", "nope"}});
    EXPECT_EQ(unknown["code"], -32001);
    EXPECT_NE(unknown["message"].get<std::string>().find("'nope'"), std::string::npos) << unknown;
    EXPECT_EQ(error("db.delete", {{"name", "nope"}})["code"], -32001);

    // With no documents this only creates and selects. The same name is then refused with -32003,
    // and the delete that follows hits the selected database.
    create_with_docs("docs", {});
    EXPECT_EQ(error("db.create", {{"name", "docs"}, {"schema", default_schema}})["code"], -32003);
    rpc("db.delete", {{"name", "docs"}});
    EXPECT_EQ(error("db.info")["code"], -32002) << "deleting the selected database ends the selection";
}

TEST_F(IndexServer, AnswersMalformedRequestsWithJsonRpcErrors) {
    struct Case {
        std::string body;
        int code;
        // The id the response has to carry: the request's own when it could be read, and null when
        // parsing failed or the id itself was of a wrong type, such as {}.
        Json id;
    };
    // Nesting this deep would exhaust the stack of a parser that recurses without a bound, so the
    // server has to answer with a parse error and stay alive.
    const std::string deep(100000, '[');
    // The order of checks decides the code. 1e400 is beyond the largest double, about 1.8e308, so
    // parsing fails and the id 7 beside it is lost. Params "x" break the JSON-RPC envelope
    // (-32600), while [1] is a legal envelope that the method cannot use (-32602). The limit
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const Case cases[] = {
        {"{asdfasdf,[}", -32700, nullptr},
        {"", -32700, nullptr},
        {" ", -32700, nullptr},
        {"\"\xff\xfe\"", -32700, nullptr},
        {deep, -32700, nullptr},
        {R"({"jsonrpc":"2.0","method":"rpc.health","params":{"n":1e400},"id":7})", -32700, nullptr},
        {R"({"jsonrpc":"2.0","method":"rpc.health","id":-1e400})", -32700, nullptr},
        {"[1e400]", -32700, nullptr},
        {"[]", -32600, nullptr},
        {"42", -32600, nullptr},
        {R"({"jsonrpc":"1.0","method":"rpc.health","id":7})", -32600, 7},
        {R"({"jsonrpc":"2.0","id":7})", -32600, 7},
        {R"({"jsonrpc":"2.0","method":5,"id":7})", -32600, 7},
        {R"({"jsonrpc":"2.0","method":"rpc.health","params":"x","id":7})", -32600, 7},
        {R"({"jsonrpc":"2.0","method":"rpc.health","id":{}})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":"no.such","id":"a"})", -32601, "a"},
        {R"({"jsonrpc":"2.0","method":"db.list","params":[1],"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"db.create","params":{"schema":{"fields":[]}},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"db.create","params":{"name":5,"schema":{"fields":[]}},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"x"},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"x","schema":{}},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"doc.add","params":{"document":"text"},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"search.query","params":{"query":"hello"},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"a"},"limit":-1},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"a"},"limit":1.5},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"a"},"limit":9223372036854775808},"id":7})", -32602, 7},
        {R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"a"},"offset":-1},"id":7})", -32602, 7},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters so that a failure on the 100000-bracket body does not flood the
        // output.
        const std::string shown = c.body.substr(0, 80);
        HttpResponse response = post(server.socket, c.body);
        // JSON-RPC errors travel inside an ordinary HTTP 200. This is an assertion because the
        // lines below parse the body.
        ASSERT_EQ(response.status, 200) << shown;
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["jsonrpc"], "2.0") << shown;
        EXPECT_EQ(body["error"]["code"], c.code) << shown << " -> " << body;
        EXPECT_TRUE(body["error"]["message"].is_string()) << shown;
        EXPECT_EQ(body["id"], c.id) << shown;
        EXPECT_FALSE(body.contains("result")) << shown;
    }
    // The same process has to answer normally after all the malformed input.
    EXPECT_EQ(rpc("rpc.health")["status"], "ok");
}

TEST_F(IndexServer, AnswersBatchesAndStaysSilentForNotifications) {
    // The middle call has no id, which makes it a notification. Three calls therefore yield two
    // responses, with ids 1 and 3, and an error in one entry does not affect the others.
    HttpResponse batch = post(server.socket, R"([
        {"jsonrpc":"2.0","method":"rpc.health","id":1},
        {"jsonrpc":"2.0","method":"db.create","params":{"name":"quiet","schema":{"fields":[]}}},
        {"jsonrpc":"2.0","method":"no.such","id":3}])");
    ASSERT_EQ(batch.status, 200);
    Json responses = Json::parse(batch.body);
    ASSERT_EQ(responses.size(), 2u) << responses;
    EXPECT_EQ(responses[0]["id"], 1);
    EXPECT_EQ(responses[0]["result"]["status"], "ok");
    EXPECT_EQ(responses[1]["id"], 3);
    EXPECT_EQ(responses[1]["error"]["code"], -32601);

    HttpResponse notification = post(server.socket, R"({"jsonrpc":"2.0","method":"rpc.health"})");
    EXPECT_EQ(notification.status, 204);
    EXPECT_EQ(notification.body, "");
    // "quiet" was created by the batch entry that got no response, so its effect can only be seen
    // by listing the databases.
    EXPECT_EQ(rpc("db.list")["databases"], Json::array({"quiet"})) << "notifications still run";
}

TEST_F(IndexServer, FramesHttpLikeAServer) {
    const std::string health = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
    {
        // Three requests share this connection. The first two leave it open and the third asks for
        // it to be closed, so the close is checked only after reuse has been shown to work.
        HttpConnection c(server.socket);
        c.send(http_request(health));
        EXPECT_EQ(c.read_response().status, 200);
        c.send(http_request(health));
        HttpResponse second = c.read_response();
        EXPECT_EQ(second.status, 200) << "keep-alive serves a second request";
        EXPECT_EQ(Json::parse(second.body)["result"]["status"], "ok");
        c.send(http_request(health, "connection: close\r\n"));
        EXPECT_EQ(c.read_response().status, 200);
        EXPECT_TRUE(c.peer_closed()) << "connection: close is honoured";
    }
    {
        HttpConnection c(server.socket);
        // Only the headers go out at first. The client holds the body back until the interim 100
        // arrives, so a server that waited for the body before replying would leave both sides
        // waiting.
        c.send("POST /rpc HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: " +
               std::to_string(health.size()) + "\r\n\r\n");
        EXPECT_EQ(c.read_response().status, 100);
        c.send(health);
        EXPECT_EQ(c.read_response().status, 200);
    }
    struct Case {
        std::string request;
        int status;
    };
    // None of these requests sends a body. The 413 therefore has to come from the declared
    // content-length alone, before the server reads or reserves room for 17000000 bytes.
    const Case refused[] = {
        {"GET /rpc HTTP/1.1\r\nhost: x\r\n\r\n", 405},
        {"POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: 17000000\r\n\r\n", 413},
        {"\x01\x02 not http at all\r\n\r\n", 400},
    };
    for (const auto& c : refused) {
        HttpConnection connection(server.socket);
        connection.send(c.request);
        EXPECT_EQ(connection.read_response().status, c.status) << c.request;
        // After a refusal the connection cannot be reused: bytes of an unread body would otherwise
        // be taken for the start of the next request.
        EXPECT_TRUE(connection.peer_closed());
    }
    {
        HttpConnection c(server.socket);
        c.send(http_request(health).substr(0, 60));  // the peer gives up mid-request
    }
    EXPECT_EQ(rpc("rpc.health")["status"], "ok");
}

TEST_F(IndexServer, RanksByBm25WithTiesInInsertionOrder) {
    create_with_docs("corpus", {
        {{"id", "a"}, {"title", "cat"}, {"body", "dog"}},
        {{"id", "b"}, {"title", "cat"}, {"body", "cat"}},
        {{"id", "c"}, {"title", "cat"}, {"body", "dog bird fish"}},
        {{"id", "d"}, {"title", "dog"}, {"body", "dog"}},
        {{"id", "e"}, {"title", "eel"}, {"body", "dog"}},
        {{"id", "zebra"}, {"title", "Café au lait"}, {"body", "HELLO,world"}},
    });
    struct Case {
        std::string query;
        std::vector<std::string> order;
    };
    // With k1 = 1.2 and b = 0.75 as in the next test, "eel dog" works out as follows. There are 6
    // documents with 17 words, so the average length is 2.83. "eel" is in one document, idf ln(1 +
    // 5.5/1.5) = 1.54; "dog" is in five, idf ln(1 + 1.5/5.5) = 0.24. Document e, with one of each,
    // scores about 2.02, and d, with "dog" twice, about 0.36.
    const Case cases[] = {
        {"cat", {"b", "a", "c"}},             // more occurrences first, then the shorter document
        {"eel dog", {"e", "d", "a", "c"}},    // the rare term outweighs a repeated common one
        {"dog", {"d", "a", "e", "c"}},        // a and e score alike: insertion order
        {"DOG", {"d", "a", "e", "c"}},        // ASCII case-folded
        {"hello", {"zebra"}},                 // punctuation separates words
        {"café", {"zebra"}},                  // UTF-8 letters stay inside their word
        {"caf", {}},
        {"zebra", {}},                        // the "str" field is stored, not searched
        {"!!!", {}},
    };
    for (const auto& c : cases) {
        Json result = search(c.query);
        EXPECT_EQ(ids(result), c.order) << c.query;
        // The total counts all matches. It equals the number of hits here because no case matches
        // more than four documents and no limit is given.
        EXPECT_EQ(result["total"], c.order.size()) << c.query;
        // Starting at 1 keeps `i - 1` in range and skips the loop for empty or single results.
        // Equal scores are allowed, since a and e tie for "dog".
        for (std::size_t i = 1; i < result["hits"].size(); ++i) {
            EXPECT_GE(result["hits"][i - 1]["score"].get<double>(), result["hits"][i]["score"].get<double>());
        }
    }
    Json first = search("dog")["hits"][0];
    EXPECT_EQ(first["document"], Json({{"id", "d"}, {"title", "dog"}, {"body", "dog"}}));

    // The full order for "dog" is d, a, e, c. Skipping one and taking two gives a and e, while the
    // total stays at 4 because paging does not change it.
    EXPECT_EQ(ids(search("dog", 2, 1)), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(search("dog", 2, 1)["total"], 4);
    EXPECT_EQ(ids(search("dog", 0)), std::vector<std::string>{});
    // An offset past the last match gives an empty page and not an error.
    EXPECT_EQ(ids(search("dog", 5, 9)), std::vector<std::string>{});
    EXPECT_EQ(search("dog", 0)["total"], 4);
}

TEST_F(IndexServer, ScoresWithBm25Parameters) {
    // N = 2, average length 1.5; "hello" is in one document of length 2:
    // idf = ln(1 + 1.5 / 1.5) = ln 2, score = ln 2 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 1.5)).
    create_with_docs("tiny", {{{"id", "1"}, {"title", "hello world"}}, {{"id", "2"}, {"body", "goodbye"}}});
    // The lengths are 2 and 1, which gives the average of 1.5. The "id" values do not count as
    // words; if they did, the lengths would be 3 and 2 and the score would differ.
    Json hits = search("hello")["hits"];
    ASSERT_EQ(hits.size(), 1u);
    // The denominator is 1 + 1.2 * (0.25 + 1) = 2.5, so the expected score is about 0.61. The
    // tight tolerance pins k1 at 1.2 and b at 0.75.
    EXPECT_NEAR(hits[0]["score"].get<double>(), std::log(2.0) * 2.2 / 2.5, 1e-9);
}

TEST_F(IndexServer, ServesManyConnectionsAtOnce) {
    create_with_docs("shared", {});
    {
        // All open before any is answered: a server that took one connection at a time would
        // never reach the last ones in this order.
        std::vector<std::unique_ptr<HttpConnection>> open;
        for (int i = 0; i < 32; ++i) open.push_back(std::make_unique<HttpConnection>(server.socket));
        for (int i = 31; i >= 0; --i) {
            open[i]->send(http_request(Json{{"jsonrpc", "2.0"}, {"method", "rpc.health"}, {"id", i}}.dump()));
        }
        // Reads in opening order, the reverse of the sending order. The id equals the connection's
        // index, so an answer delivered to the wrong connection is noticed.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(Json::parse(open[i]->read_response().body)["id"], i);
    }

    constexpr int threads = 8, per_thread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the workers run. Everything
        // else is captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // An exception that left the thread function would end the whole test program, so
                // it is counted here and checked after the join.
                try {
                    result_of(server.socket, "doc.add",
                              {{"document", {{"id", std::to_string(t) + "-" + std::to_string(i)}, {"body", "common"}}}});
                    result_of(server.socket, "search.query", {{"query", {{"match", "common"}}}, {"limit", 3}});
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures, 0);
    // 8 threads adding 25 documents each must give exactly 200; a lower number would mean that
    // concurrent adds overwrote one another.
    EXPECT_EQ(rpc("db.info")["doc_count"], threads * per_thread);
    EXPECT_EQ(search("common")["total"], threads * per_thread);
}

TEST_F(IndexServer, AnswersHugeFlatRequestsWhileServingOthers) {
    // 512 KiB of empty objects. A reader that rescans a container at the end of each member
    // takes minutes over these, and the reads below would run into their 20 s timeout; a
    // linear one takes a few seconds even in a sanitizer build on a busy machine.
    std::string pad = "[{}";
    while (pad.size() < 512 * 1024) pad += ",{}";
    // The loop grows the text three bytes at a time from "[{}" and stops at 524289 bytes, so the
    // array holds 174763 objects.
    pad += "]";
    // The same large params go out once with an id and once without, so both the answered and the
    // silent path have to cope with them.
    HttpConnection call(server.socket), notification(server.socket);
    call.send(http_request(R"({"jsonrpc":"2.0","method":"rpc.health","id":"big","params":{"pad":)" + pad + "}}"));
    notification.send(http_request(R"({"jsonrpc":"2.0","method":"rpc.health","params":{"pad":)" + pad + "}}"));
    // Uses a third connection while neither large request has been read back yet, so a small call
    // must not depend on the client collecting those answers first.
    EXPECT_EQ(rpc("rpc.health")["status"], "ok");

    HttpResponse answer = call.read_response();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body), Json::parse(R"({"jsonrpc":"2.0","id":"big","result":{"status":"ok"}})"));
    EXPECT_EQ(notification.read_response().status, 204);
}

// Startup and shutdown, each with its own process.

TEST(IndexServerProcess, DefaultsToTheClientsSocketUnderHomeAndCleansUpOnSigterm) {
    TempDir home;
    const std::string socket = home.path() + "/velk/var/sockets/velk_indexer_server.sock";
    // No --socket argument is given, so the path has to come from HOME. The test creates none of
    // the folders below it, which leaves that to the server.
    Child child({SERVER_BIN}, home.file("log"), {{"HOME", home.path()}});
    ASSERT_TRUE(wait_until([&] { return socket_accepts(socket); }, 10s)) << read_file(home.file("log"));
    EXPECT_EQ(result_of(socket, "rpc.health")["status"], "ok");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(IndexServerProcess, SigtermTheMomentTheSocketAcceptsStillCleansUp) {
    TempDir dir;
    const std::string socket = dir.file("s.sock");
    // Repeated because the outcome depends on timing. All rounds use one path, so a socket left
    // behind by one round would also be in the way of the next.
    for (int round = 0; round < 10; ++round) {
        Child child({SERVER_BIN, "--socket", socket}, dir.file("log"));
        // Polled without a pause: the signal comes as soon as any client could send it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!socket_accepts(socket)) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait_exit(10s), 0) << round;
        EXPECT_FALSE(std::filesystem::exists(socket)) << round;
    }
}

TEST(IndexServerProcess, ReplacesOnlyAStaleSocket) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    // The path is already occupied when the first server starts, so that server can only answer if
    // it replaced the leftover socket.
    make_stale_socket(path);
    ServerProcess first(SERVER_BIN, path);
    EXPECT_EQ(result_of(path, "rpc.health")["status"], "ok");

    // Now the socket has a live listener. The second process must exit with 1, and the first must
    // still be reachable at the same path afterwards.
    Child second({SERVER_BIN, "--socket", path}, dir.file("second.log"));
    EXPECT_EQ(second.wait_exit(10s), 1) << "a live server's socket is not taken over";
    EXPECT_EQ(result_of(path, "rpc.health")["status"], "ok");

    // A regular file is the third kind of obstacle. It must be refused, not deleted, which is why
    // its content is read back after the process has exited.
    const std::string file = dir.file("plain");
    write_file(file, "keep me");
    Child third({SERVER_BIN, "--socket", file}, dir.file("third.log"));
    EXPECT_EQ(third.wait_exit(10s), 1);
    EXPECT_EQ(read_file(file), "keep me");
    EXPECT_NE(read_file(dir.file("third.log")).find("not a socket"), std::string::npos);
}

TEST(IndexServerProcess, MakesItsSocketAndTheFoldersItCreatesPrivateWhateverTheUmask) {
    TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // mkdir applies the umask to the mode it is given; chmod does not, so this fixes the folder at
    // exactly 0755.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // Uses lstat so that a symbolic link would not be followed. The value for a failed call lies
    // outside 07777, so a missing path can never match an expected mode.
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
    };
    // Child processes inherit the umask. At 0 it removes no permission bits, so any mode the
    // server fails to restrict itself shows up in the checks below.
    struct UmaskGuard {
        mode_t saved = ::umask(0);
        ~UmaskGuard() { ::umask(saved); }
    };
    // Held in an optional so that the guard can end as soon as both servers have been started, yet
    // still restores the umask if the test leaves early.
    std::optional<UmaskGuard> open_umask{std::in_place};
    ServerProcess nested(SERVER_BIN, shared + "/a/b/nested.sock", {}, {}, dir.file("nested.log"));
    ServerProcess beside(SERVER_BIN, shared + "/beside.sock", {}, {}, dir.file("beside.log"));
    open_umask.reset();

    EXPECT_EQ(mode(shared), 0755u) << "a folder it did not create keeps its mode";
    EXPECT_EQ(mode(shared + "/a"), 0700u);
    EXPECT_EQ(mode(shared + "/a/b"), 0700u);
    EXPECT_EQ(mode(nested.socket), 0600u);
    EXPECT_EQ(mode(beside.socket), 0600u);
    EXPECT_EQ(result_of(nested.socket, "rpc.health")["status"], "ok");
    EXPECT_EQ(result_of(beside.socket, "rpc.health")["status"], "ok");
}

// CPU time (user + system) the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses, which may itself contain spaces or a
    // ")". Searching for the last ")" and stepping over it and one space lands on field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13, eleven in all, which leaves the stream at field 14, user time, with
    // system time right after it.
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// Each entry under /proc/<pid>/fd is named after its descriptor number. The set is sorted and
// quick to search, which suits the hunt for the lowest gap; the descriptor used for this listing
// belongs to the test process and does not appear in it.
std::set<int> open_descriptors(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

TEST(IndexServerProcess, BacksOffWhileOutOfDescriptorsAndKeepsServing) {
#ifdef VELK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own (UBSan opens a pipe to check a vptr)";
#endif
    TempDir dir;
    ServerProcess server(SERVER_BIN, dir.file("s.sock"));
    const pid_t pid = server.child.pid();
    const std::string health = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
    // Opened, and used once, before the limit drops, so the server certainly holds a descriptor
    // for it.
    auto established = std::make_unique<HttpConnection>(server.socket);
    established->send(http_request(health));
    ASSERT_EQ(established->read_response().status, 200);

    // Up to the lowest free descriptor number: nothing more can be opened.
    const std::set<int> before = open_descriptors(pid);
    rlim_t lowest_free = 0;
    while (before.contains(static_cast<int>(lowest_free))) ++lowest_free;
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
    // The soft limit is one above the highest number a new descriptor may get. With 0, 1, 2, 3 and
    // 5 open the lowest gap is 4, so a limit of 4 blocks every new descriptor while 5 stays
    // usable. The hard limit is kept, so the soft one can be raised again later.
    const rlimit limit{lowest_free, original.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<std::unique_ptr<HttpConnection>> waiting;
    // These connects succeed although the server cannot accept: the kernel completes them and
    // queues them on the listening socket, which then stays readable throughout the measurement.
    for (int i = 0; i < 16; ++i) waiting.push_back(std::make_unique<HttpConnection>(server.socket));
    std::this_thread::sleep_for(300ms);
    ASSERT_LE(open_descriptors(pid).size(), before.size()) << "no connection was accepted";

    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long start = cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    // At 100 ticks per second this allows fewer than 25 ticks in the one-second window. A loop
    // that retried accept without pausing would use close to all 100.
    EXPECT_LT(cpu_ticks(pid) - start, ticks_per_second / 4) << "failed accepts are retried after a pause";

    established->send(http_request(health));
    EXPECT_EQ(established->read_response().status, 200) << "an established connection is still served";

    // The established connection may hold a number above the limit, so the limit goes back too.
    established.reset();
    waiting.clear();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(result_of(server.socket, "rpc.health")["status"], "ok") << "a new client once descriptors are free";
    EXPECT_EQ(server.stop(), 0) << read_file(server.log);
}

// Silent or dripping clients are closed once their request is late, and past the cap new
// connections wait in the queue: the server always has room to answer.
TEST(IndexServerProcess, ClosesLateRequestsAndServesAtMostItsCap) {
    TempDir dir;
    // The short timeout keeps the test quick, and the cap of 4 equals the number of connections
    // opened next, so they take up every slot.
    ServerProcess server(SERVER_BIN, dir.file("s.sock"), {"--request-timeout-ms", "300", "--max-connections", "4"});
    std::vector<std::unique_ptr<HttpConnection>> late;
    for (int i = 0; i < 4; ++i) late.push_back(std::make_unique<HttpConnection>(server.socket));
    // Announces 40 bytes and sends 10, so this request has begun but can never be completed. The
    // other three connections send nothing at all.
    late[0]->send("POST /rpc HTTP/1.1\r\ncontent-length: 40\r\n\r\n{\"jsonrpc\"");  // and no more
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(result_of(server.socket, "rpc.health")["status"], "ok");
    // The bound is below the 300 ms timeout because the late connections were opened before
    // `start` was taken, so part of their time had already passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "served only once a late one was closed";
    for (auto& connection : late) EXPECT_TRUE(connection->peer_closed());
    EXPECT_EQ(server.stop(), 0) << read_file(server.log);
}

TEST(IndexServerProcess, HelpSaysItIsAnInMemoryStandIn) {
    TempDir dir;
    Child help({SERVER_BIN, "--help"}, dir.file("out"));
    EXPECT_EQ(help.wait_exit(10s), 0);
    const std::string text = read_file(dir.file("out"));
    EXPECT_NE(text.find("development stand-in"), std::string::npos) << text;
    EXPECT_NE(text.find("memory"), std::string::npos) << text;

    // An unknown option exits with 2, which sets a usage error apart from the 1 returned when the
    // socket path cannot be used.
    Child bad({SERVER_BIN, "--bogus"}, dir.file("bad"));
    EXPECT_EQ(bad.wait_exit(10s), 2);
}

}  // namespace
