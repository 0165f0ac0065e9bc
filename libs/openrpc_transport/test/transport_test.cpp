// Calls over a real Unix socket against the in-process fake server.

#include <velk_json_test/reference.hpp>
#include <velk/openrpc/transport.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>
#include <velk_test/process.hpp>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The end of a bounded call's message once it had connected.
const std::string may_complete = "; the server may still complete the call";

namespace asio = boost::asio;
using velk::json::Json;
using velk::openrpc::OpenRpcError;
using velk::openrpc::OpenRpcTransport;
using velk::openrpc::Result;
using velk_test::FakeServer;
using velk_test::http_request;
using velk_test::Reply;
using velk_test::Request;
using velk_test::run_awaitable;
using Kind = OpenRpcError::Kind;

// Written as an empty object: a call with it sends "params":{} and does not leave the member out.
struct NoParams {};
VELK_RECORD(NoParams)

struct DocParams {
    std::string name;
    // An empty optional leaves the member out of the request, while a held 0 is written as
    // "limit":0. RequestBytesAreExact relies on both.
    std::optional<std::int64_t> limit;
    std::vector<std::string> tags;
};
VELK_RECORD(DocParams, name, limit, tags)

struct Any {
    // Holds the whole result object as it came, so a test can compare it without declaring its
    // members. The result must still be an object: an array is refused with an error that names
    // this struct.
    velk::openrpc::Value data;
};
VELK_FREEFORM_RECORD(Any)

struct Named {
    std::string name;
};
VELK_RECORD(Named, name)

Result<OpenRpcTransport> connect(const std::string& path) { return run_awaitable(OpenRpcTransport::unix_socket(path)); }

// Runs one call to its end and hands back its Result. The defaults suit tests that look only at
// the response; R selects the record that the result is read into.
template <class R = Any, class P = NoParams>
Result<R> call(const OpenRpcTransport& t, std::string method = "m", P params = {}) {
    return run_awaitable(t.call<R>(std::move(method), std::move(params)));
}

// Sends exactly these bytes and then lets the connection close, since hang stays unset. An empty
// string therefore means a close without any reply.
Reply reply_with(std::string bytes) { return Reply{std::move(bytes)}; }

// The ways a call is made: on the runtime or with blocking system calls, each without a bound
// and with one (far enough away that only a fault reaches it).
struct Way {
    const char* name;
    bool blocking;
    bool bounded;
};
const Way ways[] = {{"runtime", false, false}, {"runtime, bounded", false, true}, {"blocking", true, false}, {"blocking, bounded", true, true}};

// Connects on the runtime in either way, because blocking is switched on only afterwards and only
// if there is a transport to switch. A test that loops over the ways must connect anew for each,
// as the mode and the bound belong to the transport.
Result<OpenRpcTransport> connect_as(const std::string& path, const Way& way) {
    std::optional<velk::openrpc::CallTimeout> timeout;
    if (way.bounded) timeout = velk::openrpc::CallTimeout{std::chrono::seconds(60), "VELK_TIMEOUT"};
    auto t = run_awaitable(OpenRpcTransport::unix_socket(path, timeout));
    if (t && way.blocking) t->block_calls();
    return t;
}

TEST(Transport, ProbeConnectionSendsNothing) {
    FakeServer server;
    auto t = connect(server.path());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->socket_path(), server.path());
    EXPECT_EQ(t->request_path(), "/rpc");
    // Waiting comes before the snapshot, so that the probe is already on record when its bytes and
    // its close are judged.
    ASSERT_TRUE(server.wait_for_connections(1));
    const auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, "");
    EXPECT_TRUE(conns[0].closed_by_peer);
    EXPECT_TRUE(server.requests().empty());
}

TEST(Transport, ConnectFailuresNameThePathAndTheSystemError) {
    velk_test::TempDir dir;
    const std::string missing = dir.file("missing.sock");
    const std::string regular = dir.file("regular");
    // The stream is a temporary, closed at the end of the statement, so the file exists before
    // anything connects to it. Connecting to a path that is there but is no socket gives the same
    // refusal as a socket without a listener.
    std::ofstream(regular) << "x";
    // A socket file that nothing listens on: the connection is refused.
    const std::string idle = dir.file("idle.sock");
    velk_test::make_stale_socket(idle);

    const std::pair<std::string, const char*> cases[] = {
        {missing, "No such file or directory"},
        {regular, "Connection refused"},
        {idle, "Connection refused"},
    };
    for (const auto& [path, reason] : cases) {
        const auto t = connect(path);
        ASSERT_FALSE(t) << path;
        EXPECT_EQ(t.error().kind, Kind::Connection);
        EXPECT_EQ(t.error().text(), "Connection error: Failed to connect to " + path + ": " + reason);
    }
}

TEST(Transport, CallAfterTheServerWentAwayIsAConnectionError) {
    FakeServer server;
    auto t = connect(server.path());
    ASSERT_TRUE(t) << t.error().text();
    // Stopping also takes the socket's path away, hence the "No such file" below and not a
    // refusal. That the call meets this error shows that it connects anew and does not reuse the
    // probe's connection.
    server.stop();
    const auto r = call(*t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Connection error: Failed to connect to " + server.path() + ": No such file or directory");
}

TEST(Transport, RequestBytesAreExact) {
    FakeServer server;
    auto t = connect(server.path());
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(call(*t, "db.list"));
    // The two bytes of "é" go out as they are, while the quote and the newline are escaped. The
    // empty limit must not appear at all, not even as null.
    ASSERT_TRUE(call(*t, "doc.add", DocParams{"d\xC3\xA9\"x\n", std::nullopt, {"a", "b"}}));
    // The counterpart of the call before: a limit of 0 and an empty list are values, so both are
    // written, as "limit":0 and "tags":[].
    ASSERT_TRUE(call(*t, "search.query", DocParams{"", 0, {}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].raw, http_request(R"({"jsonrpc":"2.0","method":"db.list","params":{},"id":1})"));
    EXPECT_EQ(requests[1].raw,
              http_request("{\"jsonrpc\":\"2.0\",\"method\":\"doc.add\",\"params\":{\"name\":\"d\xC3\xA9\\\"x\\n\",\"tags\":[\"a\",\"b\"]},\"id\":2}"));
    EXPECT_EQ(requests[2].raw,
              http_request(R"({"jsonrpc":"2.0","method":"search.query","params":{"name":"","limit":0,"tags":[]},"id":3})"));
    // One connection per call, after the probe, and each carried only its request.
    const auto conns = server.connections();
    // Connection 0 is the probe, so call i uses connection i and its request is entry i - 1 of the
    // list. Equal bytes also show that nothing else was sent on that connection.
    ASSERT_EQ(conns.size(), 4u);
    for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_EQ(conns[i].received, requests[i - 1].raw);
}

TEST(Transport, IdsCountUpAlsoPastFailures) {
    FakeServer server([](const Request& req) {
        // Only the second call fails, and it fails after its request was sent, so the next one
        // must carry id 3 and not 2 again.
        if (req.json["id"] == 2) return reply_with(velk_test::http_response(500, "boom"));
        return velk_test::rpc_result("{}", req);
    });
    auto t = connect(server.path());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(call(*t));
    const auto failed = call(*t);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Transport error: HTTP 500 Internal Server Error from /rpc: boom");
    EXPECT_TRUE(call(*t));

    // A request that cannot be written uses up its id without connecting anywhere.
    const auto unwritable = call(*t, "m", DocParams{"bad\xFF", {}, {}});
    // The byte \xFF occurs nowhere in valid UTF-8, so the name cannot be written as JSON. The call
    // ends with id 4 taken and no request made.
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind, Kind::Serialization);
    EXPECT_TRUE(unwritable.error().text().starts_with("Serialization error: ")) << unwritable.error().text();
    EXPECT_GT(unwritable.error().message.size(), 0u);
    EXPECT_TRUE(call(*t));

    std::vector<Json> ids;
    for (const auto& body : server.bodies()) ids.push_back(body["id"]);
    // Id 1 succeeds, 2 gets the HTTP 500, 3 succeeds, 4 could not be written and so never arrives,
    // 5 succeeds. A gap in the ids is therefore normal for a server to see.
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3, 5}));
    EXPECT_EQ(server.connections().size(), 5u);  // the probe and four calls
}

// The reading rules themselves are the record reader's: here, only that the result goes to it
// whatever its shape, and how its failure is reported.
TEST(Transport, ResultIsReadByTheRecordsRules) {
    struct Case {
        const char* result;
        const char* name;  // nullptr: rejected
    };
    // An unknown member is passed over, and an array is read by position, so ["n"] fills name. A
    // wrong type inside the record and a result that is no record at all are both refused.
    const Case cases[] = {
        {R"({"name":"n","extra":[1]})", "n"},
        {R"(["n"])", "n"},
        {R"({"name":5})", nullptr},
        {"0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        FakeServer server(velk_test::answer(c.result));
        auto t = connect(server.path());
        ASSERT_TRUE(t) << t.error().text();
        const auto r = call<Named>(*t);
        if (c.name) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->name, c.name);
            continue;
        }
        ASSERT_FALSE(r);
        const std::string text = r.error().text();
        EXPECT_EQ(r.error().kind, Kind::Deserialization);
        EXPECT_TRUE(text.starts_with("Deserialization error: Failed to deserialize result: ")) << text;
        EXPECT_NE(text.find("struct Named"), std::string::npos) << text;
        // A position would refer to the result and not to the response text, so none may be given.
        // Errors from parsing the response itself do carry one, as the not_json case of Exchange
        // shows.
        EXPECT_EQ(text.find(" at line "), std::string::npos) << text;
    }
}

// One scripted reply to a single call, judged by kind and text.
struct ExchangeCase {
    const char* name;
    std::string reply;
    // Decides how the case is judged: with a value here, kind, text, contains and body_error_line
    // are not looked at, and stderr must stay empty.
    std::optional<Json> result = std::nullopt;  // the expected result; nothing: an error is expected
    Kind kind = Kind::Transport;
    std::string text;              // the error's text form; ending in "…", only its start
    std::string contains;          // a part of what follows that start
    bool body_error_line = false;  // the connection-error line appears on stderr
};

// Marks a text as a start that some message of the HTTP layer or the reader completes.
const std::string more = "\u2026";

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter. Without it,
// it would dump the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class Exchange : public testing::TestWithParam<ExchangeCase> {};

// Makes the call once on the runtime and once with blocking system calls, requires both to agree,
// and then judges the first one against the case. Value, error text, stderr and request bytes all
// have to match between the two.
TEST_P(Exchange, Judged) {
    const auto& c = GetParam();
    FakeServer server([&](const Request&) { return reply_with(c.reply); });
    auto t = connect(server.path());
    ASSERT_TRUE(t) << t.error().text();

    // GoogleTest allows one stderr capture at a time, so this one is read out before the blocking
    // call starts its own.
    testing::internal::CaptureStderr();
    const auto r = call(*t);
    const std::string err = testing::internal::GetCapturedStderr();

    // Two connections are the probe and the one call. A retry or a followed redirect would show up
    // as a third, or as a second request.
    ASSERT_TRUE(server.wait_for_connections(2));
    EXPECT_EQ(server.requests().size(), 1u);  // nothing followed, nothing retried
    EXPECT_EQ(server.connections().size(), 2u);

    {
        // Made with blocking system calls, the same call gives the same value, message and report.
        auto blocking = connect(server.path());
        // This is a second transport with its own probe and its own id count. Its call also
        // carries id 1, which is why the two raw requests can be compared byte for byte below.
        ASSERT_TRUE(blocking) << blocking.error().text();
        blocking->block_calls();
        testing::internal::CaptureStderr();
        const auto b = call(*blocking);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
        // Both calls must have ended the same way before either Result is opened, as the lines
        // below read the value or the error of both.
        ASSERT_EQ(bool(b), bool(r));
        if (b) EXPECT_EQ(velk::json::to_nlohmann(b->data), velk::json::to_nlohmann(r->data));
        else EXPECT_EQ(b.error().text(), r.error().text());
        EXPECT_EQ(server.requests().back().raw, server.requests().front().raw);
    }

    if (c.result) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(velk::json::to_nlohmann(r->data), *c.result);
        EXPECT_EQ(err, "");
        return;
    }
    ASSERT_FALSE(r) << r->data;
    const std::string text = r.error().text();
    EXPECT_EQ(r.error().kind, c.kind) << text;
    // A text without the closing "…" is the whole message and is compared as such. Otherwise the
    // mark is cut off and what remains is only the required start.
    if (!c.text.ends_with(more)) {
        EXPECT_EQ(text, c.text);
    } else {
        const std::string start = c.text.substr(0, c.text.size() - more.size());
        ASSERT_TRUE(text.starts_with(start)) << text;
        // The start alone is not enough: the underlying message has to follow it.
        EXPECT_GT(text.size(), start.size()) << text;
        // The search begins behind the fixed start, so a word that already occurs there does not
        // count. With an empty `contains` the search succeeds at once and asks for nothing more.
        EXPECT_NE(text.find(c.contains, start.size()), std::string::npos) << text;
    }
    // The stderr line and the error must give the same detail: whatever follows the prefix in the
    // error text has to follow "connection error: " on stderr, ended by one newline.
    if (c.body_error_line) {
        const std::string prefix = "Transport error: Failed to read response body: ";
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_EQ(err, "OpenRPC transport: connection error: " + text.substr(prefix.size()) + "\n");
    } else {
        EXPECT_EQ(err, "");
    }
}

const std::string ok_body = R"({"jsonrpc":"2.0","result":{"ok":[1,"\u00e9"]},"id":1})";
const Json ok_result = Json::parse(R"({"ok":[1,"é"]})");
// 9 MiB of text, 9,437,184 characters. The large_body case sets no limits of its own, so the
// transport's default body limit has to lie above this.
const std::string large_text(9 << 20, 'x');

// The case names become part of the test names, so each must be unique and use only letters,
// digits and underscores. In invalid_utf8 exactly 32 bytes, 0 to 31, come before the lone \xC3,
// hence "index 32". In status_500_invalid_utf8 the cut-off pair \xE2\x82 becomes one replacement
// character, not two, and so \xFF and the pair give two in a row. The body of an error status is
// quoted, never read as a reply, even when it holds a valid result.
INSTANTIATE_TEST_SUITE_P(
    Responses, Exchange,
    testing::Values(
        // Framing.
        ExchangeCase{"content_length", velk_test::http_response(200, ok_body), ok_result},
        ExchangeCase{"chunked", velk_test::http_chunked_response(200, ok_body, 3), ok_result},
        ExchangeCase{"chunked_by_byte", velk_test::http_chunked_response(200, ok_body, 1), ok_result},
        ExchangeCase{"close_delimited", velk_test::http_close_delimited_response(200, ok_body), ok_result},
        ExchangeCase{"http_1_0", "HTTP/1.0 200 OK\r\n\r\n" + ok_body, ok_result},
        ExchangeCase{"continue_first", "HTTP/1.1 100 Continue\r\n\r\n" + velk_test::http_response(200, ok_body), ok_result},
        ExchangeCase{"two_interim_heads",
                     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" +
                         velk_test::http_chunked_response(200, ok_body),
                     ok_result},
        ExchangeCase{"large_body",
                     velk_test::http_response(200, R"({"jsonrpc":"2.0","result":{"s":")" + large_text + R"("},"id":1})"),
                     Json{{"s", large_text}}},

        // Status.
        ExchangeCase{"status_201", velk_test::http_response(201, ok_body), ok_result},
        ExchangeCase{"status_299", velk_test::http_response(299, ok_body), ok_result},
        ExchangeCase{"status_500", velk_test::http_response(500, "boom"), {}, Kind::Transport,
                     "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
        ExchangeCase{"status_500_chunked", velk_test::http_chunked_response(500, "boom", 1), {}, Kind::Transport,
                     "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
        ExchangeCase{"status_500_close_delimited", velk_test::http_close_delimited_response(500, "boom"), {},
                     Kind::Transport, "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
        ExchangeCase{"status_301_not_followed", velk_test::http_response(301, "moved", "location: /elsewhere\r\n"), {},
                     Kind::Transport, "Transport error: HTTP 301 Moved Permanently from /rpc: moved"},
        ExchangeCase{"status_300_empty", velk_test::http_response(300, ""), {}, Kind::Transport,
                     "Transport error: HTTP 300 Multiple Choices from /rpc: "},
        ExchangeCase{"status_404", velk_test::http_response(404, "no such thing"), {}, Kind::Transport,
                     "Transport error: HTTP 404 Not Found from /rpc: no such thing"},
        ExchangeCase{"status_499_unregistered", velk_test::http_response(499, "x"), {}, Kind::Transport,
                     "Transport error: HTTP 499 <unknown status code> from /rpc: x"},
        ExchangeCase{"status_599_unregistered", velk_test::http_response(599, ""), {}, Kind::Transport,
                     "Transport error: HTTP 599 <unknown status code> from /rpc: "},
        ExchangeCase{"status_503_with_rpc_body", velk_test::http_response(503, ok_body), {}, Kind::Transport,
                     "Transport error: HTTP 503 Service Unavailable from /rpc: " + ok_body},
        ExchangeCase{"status_500_invalid_utf8", velk_test::http_response(500, "bad\xFF\xE2\x82" "body\xC3"), {},
                     Kind::Transport,
                     "Transport error: HTTP 500 Internal Server Error from /rpc: bad\xEF\xBF\xBD\xEF\xBF\xBD" "body\xEF\xBF\xBD"},

        // Body text.
        ExchangeCase{"invalid_utf8", velk_test::http_response(200, "{\"jsonrpc\":\"2.0\",\"result\":{\"s\":\"\xC3\"},\"id\":1}"), {},
                     Kind::Deserialization, "Deserialization error: Response is not valid UTF-8: " + more, "index 32"},
        ExchangeCase{"empty_body", velk_test::http_response(200, ""), {}, Kind::Deserialization,
                     "Deserialization error: Failed to parse response: " + more, "end of input"},
        ExchangeCase{"empty_close_delimited", velk_test::http_close_delimited_response(200, ""), {}, Kind::Deserialization,
                     "Deserialization error: Failed to parse response: " + more, "end of input"},
        ExchangeCase{"not_json", velk_test::http_response(200, "{asdfasdf,[}"), {}, Kind::Deserialization,
                     "Deserialization error: Failed to parse response: " + more, " at line 1 column 2"},
        ExchangeCase{"result_null", velk_test::http_response(200, R"({"jsonrpc":"2.0","result":null,"id":1})"), {},
                     Kind::InvalidResponse, "Invalid response: Response contains neither result nor error"},
        ExchangeCase{"result_and_error",
                     velk_test::http_response(200, R"({"jsonrpc":"2.0","result":{},"error":{"code":-1,"message":"boom","data":7},"id":1})"),
                     {}, Kind::RpcError, "RPC error -1: boom (data: 7)"},
        ExchangeCase{"id_null_with_error",
                     velk_test::http_response(200, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":null})"), {},
                     Kind::Deserialization, "Deserialization error: Failed to parse response: " + more, "\"id\""},
        ExchangeCase{"result_not_an_object", velk_test::http_response(200, R"({"jsonrpc":"2.0","result":[],"id":1})"), {},
                     Kind::Deserialization, "Deserialization error: Failed to deserialize result: " + more, "struct Any"},

        // Broken exchanges.
        ExchangeCase{"closed_before_reply", "", {}, Kind::Transport, "Transport error: Request failed: " + more},
        ExchangeCase{"closed_mid_head", "HTTP/1.1 200 OK\r\ncontent-len", {}, Kind::Transport,
                     "Transport error: Request failed: " + more},
        ExchangeCase{"garbage", "hello there\r\n\r\n", {}, Kind::Transport, "Transport error: Request failed: " + more},
        ExchangeCase{"json_without_http", ok_body, {}, Kind::Transport, "Transport error: Request failed: " + more},
        ExchangeCase{"closed_mid_body", std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"jsonrpc\""), {},
                     Kind::Transport, "Transport error: Failed to read response body: " + more, "", true},
        ExchangeCase{"closed_mid_chunk", std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab"), {},
                     Kind::Transport, "Transport error: Failed to read response body: " + more, "", true},
        ExchangeCase{"status_500_closed_mid_body", std::string("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 50\r\n\r\nbo"),
                     {}, Kind::Transport, "Transport error: Failed to read response body: " + more, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

namespace framing {

using velk::openrpc::ResponseLimits;

// Small enough that a test meets each.
ResponseLimits small_limits() {
    // The numbers depend on each other: each entry of `hostile` must reach its own limit before
    // any other. Changing one means checking the table again, and the messages there repeat these
    // values.
    ResponseLimits l;
    l.line_bytes = 256;
    l.fields = 8;
    l.head_bytes = 1024;
    l.chunk_line_bytes = 64;
    l.trailer_bytes = 1024;
    l.body_bytes = 4096;
    return l;
}

// `start`, then `piece` again and again until the client closes. After 64 MiB the server gives
// up, so that a client without limits fails the test rather than hanging it.
Reply endless(const std::string& start, const std::string& piece) {
    // Only whole pieces are added, so the text stays well formed where one block meets the next.
    // The loop ends at the first size of 16 KiB or more.
    std::string block;
    while (block.size() < (16u << 10)) block += piece;
    // The budget sits behind a shared pointer so that all copies of the callable draw on the same
    // count, and so that a lambda that is not mutable can lower it. One-byte pieces give 4096
    // blocks of 16 KiB.
    auto left = std::make_shared<std::size_t>(64u << 20);
    // After `start`, the callable supplies the bytes that follow, and an empty string ends the
    // stream.
    return Reply{start, false, [block = std::move(block), left]() -> std::string {
                     if (*left < block.size()) return "";
                     *left -= block.size();
                     return block;
                 }};
}

const std::string chunked_head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
// 205 bytes with its line end: below the 256 of a line, and five of them stay below the 8 fields.
// After the 17 bytes of the status line, four make 837 and the fifth 1042, past the 1024 of a
// head. In the trailers five make 1025, also just past the limit.
const std::string long_field = "x: " + std::string(200, 'a') + "\r\n";

struct Hostile {
    const char* name;
    // Sent once, to bring the client to the point where the repetition begins. It may be empty
    // when the repeated piece is itself the start of a response.
    std::string start;
    std::string piece;  // repeated without end
    std::string message;
};
// Interim heads count together: each has 25 bytes, so the 41st passes 1024. Chunks carry 16 bytes
// (hex 10), so 256 of them fill the 4096 of the body and the next is too much. Endless zeros never
// change the size they spell, so only the length of the line can end them. An announced length of
// 4097 is one byte over.
const Hostile hostile[] = {
    {"endless status line", "HTTP/1.1 200 O", "K", "response status line longer than 256 bytes"},
    {"endless header line", "HTTP/1.1 200 OK\r\nx-long: ", "a", "response header line longer than 256 bytes"},
    {"too many headers", "HTTP/1.1 200 OK\r\n", "x: y\r\n", "response has more than 8 header fields"},
    {"endless head", "HTTP/1.1 200 OK\r\n", long_field, "response head longer than 1024 bytes"},
    {"endless interim responses", "", "HTTP/1.1 100 Continue\r\n\r\n", "response head longer than 1024 bytes"},
    {"endless chunk-size line", chunked_head + "5\r\nhello\r\n", "f", "response chunk-size line longer than 64 bytes"},
    {"endless chunk extension", chunked_head + "10;", "x", "response chunk-size line longer than 64 bytes"},
    {"endless zeros", chunked_head, "0", "response chunk-size line longer than 64 bytes"},
    {"endless trailer line", chunked_head + "5\r\nhello\r\n0\r\nx-t: ", "a", "response trailer line longer than 256 bytes"},
    {"too many trailers", chunked_head + "0\r\n", "x: y\r\n", "response has more than 8 trailer fields"},
    {"endless trailers", chunked_head + "0\r\n", long_field, "response trailers longer than 1024 bytes"},
    {"endless chunks", chunked_head, "10\r\n0123456789abcdef\r\n", "response body longer than 4096 bytes"},
    {"endless close-delimited body", "HTTP/1.1 200 OK\r\n\r\n", "x", "response body longer than 4096 bytes"},
    {"body announced too long", "HTTP/1.1 200 OK\r\ncontent-length: 4097\r\n\r\n", "x", "response body longer than 4096 bytes"},
};

TEST(ResponseLimits, EachEndlessFramingIsOneErrorAndTheClientReadsNoFurther) {
    for (const auto& h : hostile) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(h.name) + ", " + way.name);
            FakeServer server([&](const Request&) { return endless(h.start, h.piece); });
            auto t = connect_as(server.path(), way);
            ASSERT_TRUE(t) << t.error().text();
            // Limits are set on the connected transport and hold for the calls made after that, so
            // the probe is not affected.
            t->limit_responses(small_limits());
            testing::internal::CaptureStderr();
            const auto r = call(*t);
            // The refusal is the call's one line: no connection-error report beside it.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Kind::Transport);
            EXPECT_EQ(r.error().text(), "Transport error: " + h.message);
            // Memory stays flat: the client stopped reading at the limit and closed, and the
            // server got no further than that, one read and the socket's buffers.
            ASSERT_TRUE(server.wait_for_connections(2));
            // The server would send up to 64 MiB if the client kept reading. Staying below 1 MiB
            // leaves room for socket buffers and still tells the two apart. Index 1 is the call,
            // index 0 the probe.
            EXPECT_LT(server.connections().at(1).sent, 1u << 20);
        }
    }
}

// A response with every part exactly at its limit is read; one byte less of any limit refuses it.
TEST(ResponseLimits, APartAtItsLimitIsReadAndOneByteMoreIsRefused) {
    // 13 + 40 = 53 bytes, against 26 for the longest header line. Lowering line_bytes by one
    // therefore hits the status line and nothing else.
    const std::string status_line = "HTTP/1.1 200 " + std::string(40, 'O');  // the longest line
    // The interim head has a field of its own, yet a limit of 3 is enough: fields are counted for
    // each head separately. The byte limit is different and covers both heads together.
    const std::string heads = "HTTP/1.1 100 Continue\r\nx: y\r\n\r\n" + status_line +
                              "\r\ntransfer-encoding: chunked\r\na: 1\r\nb: 2\r\n\r\n";  // 3 fields
    const std::string result = R"({"jsonrpc":"2.0","result":{"ok":1},"id":1})";
    // The "a" is the size, 10 in hexadecimal, and the rest is a chunk extension. An extension
    // counts toward the length of the line, 27 bytes here.
    const std::string long_chunk_line = "a;name=" + std::string(20, 'v');  // the longest chunk-size line
    const std::string trailers = "t: 1\r\nu: 2\r\nv: 3\r\n\r\n";
    char rest_size[8];
    // Chunk sizes are hexadecimal without a prefix. The result has 42 bytes, of which 10 go into
    // the first chunk, so this writes "20" for the other 32.
    std::snprintf(rest_size, sizeof rest_size, "%zx", result.size() - 10);
    const std::string response = heads + long_chunk_line + "\r\n" + result.substr(0, 10) + "\r\n" + rest_size +
                                 "\r\n" + result.substr(10) + "\r\n0\r\n" + trailers;
    ResponseLimits exact;
    exact.line_bytes = status_line.size();
    exact.fields = 3;
    exact.head_bytes = heads.size();
    exact.chunk_line_bytes = long_chunk_line.size();
    // Counts the three trailer lines and the empty line that ends them, but not the "0" line
    // before, which is a chunk-size line.
    exact.trailer_bytes = trailers.size();
    // Only the data inside the chunks counts as body, so this is the size of the JSON and not of
    // its framing.
    exact.body_bytes = result.size();
    // The message states the limit in force, which is the lowered one.
    const auto below = [](std::size_t limit) { return std::to_string(limit - 1); };
    // Each entry takes one byte or one field off a single limit. With 2 fields the trailers would
    // be too many as well, but the head is read first and so the message speaks of header fields.
    const std::pair<void (*)(ResponseLimits&), std::string> one_less[] = {
        {[](ResponseLimits& l) { --l.line_bytes; }, "response status line longer than " + below(exact.line_bytes) + " bytes"},
        {[](ResponseLimits& l) { --l.fields; }, "response has more than 2 header fields"},
        {[](ResponseLimits& l) { --l.head_bytes; }, "response head longer than " + below(exact.head_bytes) + " bytes"},
        {[](ResponseLimits& l) { --l.chunk_line_bytes; },
         "response chunk-size line longer than " + below(exact.chunk_line_bytes) + " bytes"},
        {[](ResponseLimits& l) { --l.trailer_bytes; }, "response trailers longer than " + below(exact.trailer_bytes) + " bytes"},
        {[](ResponseLimits& l) { --l.body_bytes; }, "response body longer than " + below(exact.body_bytes) + " bytes"},
    };
    FakeServer server([&](const Request&) { return reply_with(response); });
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto t = connect_as(server.path(), way);
        ASSERT_TRUE(t) << t.error().text();
        t->limit_responses(exact);
        const auto r = call(*t);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(velk::json::to_nlohmann(r->data), (Json{{"ok", 1}}));
        // Each round starts again from the exact limits, so just one of them is too small and the
        // message must name that one. The transport is reused: new limits take effect with the
        // next call, also after a refusal.
        for (const auto& [lower, message] : one_less) {
            ResponseLimits limits = exact;
            lower(limits);
            t->limit_responses(limits);
            const auto refused = call(*t);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().text(), "Transport error: " + message);
        }
    }
}

// A server that reads part of a large request, answers and closes: its answer is the call's
// outcome, and only without a whole one does the write's own error stand.
TEST(EarlyAnswer, AnAnswerBeforeTheRequestWasReadIsTheOutcome) {
    // 20 MiB is far more than the server reads before it answers, so the client is still writing
    // when the answer and the close arrive.
    const DocParams large{std::string(20u << 20, 'x'), std::nullopt, {}};
    const std::string write_failed = "Transport error: Request failed: ";
    // A whole answer replaces the write error. The second one announces 50 bytes and delivers 9,
    // the third delivers none, and for both the call falls back to the error of its write.
    const std::pair<std::string, std::string> cases[] = {
        {velk_test::http_response(413, "request body too large"),
         "Transport error: HTTP 413 Payload Too Large from /rpc: request body too large"},
        {"HTTP/1.1 413 Payload Too Large\r\ncontent-length: 50\r\n\r\ncut short", write_failed},
        {"", write_failed},
    };
    for (const auto& way : ways) {
        for (const auto& [answer, text] : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + answer);
            // The server reads 64 KiB of the request, then answers and closes with the rest
            // unread.
            FakeServer server([&](const Request&) { return reply_with(answer); }, {.answer_after = 64u << 10});
            auto t = connect_as(server.path(), way);
            ASSERT_TRUE(t) << t.error().text();
            testing::internal::CaptureStderr();
            const auto r = call(*t, "doc.add", large);
            // Quiet for the cut-off answer too. When the request was sent in full, the same kind
            // of broken body does put a line on stderr, as closed_mid_body shows.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(r);
            if (text != write_failed) {
                EXPECT_EQ(r.error().text(), text);
                continue;
            }
            // Which of the two the kernel gives depends on when the close met the write.
            const std::string got = r.error().text();
            EXPECT_TRUE(got == write_failed + "Broken pipe" || got == write_failed + "Connection reset by peer") << got;
        }
    }
}

}  // namespace framing

TEST(Transport, CompleteResponseNeedsNoCloseAndTheCallReleasesItsConnection) {
    FakeServer server([](const Request& req) {
        Reply r = velk_test::rpc_result(R"({"a":1})", req);
        // The server keeps the connection open after its reply, so the client has to recognise the
        // end from the framing and cannot wait for a close.
        r.hang = true;
        return r;
    });
    // The call runs on a pool thread, which leaves the test thread free to give up waiting after
    // 10 seconds.
    asio::thread_pool pool(1);
    auto t = velk_test::spawn_future(pool.get_executor(), OpenRpcTransport::unix_socket(server.path())).get();
    ASSERT_TRUE(t) << t.error().text();
    auto pending = velk_test::spawn_future(pool.get_executor(), t->call<Any>("m", NoParams{}));
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A failure that does not leave the test: the server still has to be stopped, as
        // pending.get() below would otherwise wait on the hanging connection.
        ADD_FAILURE() << "the call waited for the server to close";
        server.stop();  // ends the hang so that the call can finish
    }
    const auto r = pending.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(velk::json::to_nlohmann(r->data), (Json{{"a", 1}}));

    // The server does not close this connection by itself, so a close seen here was made by the
    // client. Entry 0 is the probe and entry 1 the call.
    EXPECT_TRUE(velk_test::wait_until([&] { return server.connections().at(1).closed_by_peer; }, std::chrono::seconds(10)))
        << "the connection outlived its call";
    pool.join();
}

TEST(Transport, OverlappingCallsGetDistinctIds) {
    constexpr int n = 16;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int released_together = 0;
    // Every request is held until all of them are in, so the calls truly overlap.
    FakeServer server([&](const Request& req) {
        // Guards both counters, as the handler runs for several requests at once. The wait below
        // gives the lock up, which is what lets the other requests in.
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Counts only the requests that saw all n arrive. One that ran into the 10 seconds is
        // still answered, so calls that do not overlap end in a failed count and not in a hang.
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; })) ++released_together;
        // The id comes back as the result, so the client side can tell which id each call was
        // given.
        return velk_test::rpc_result(Json{{"id", req.json["id"]}}.dump(), req);
    });

    asio::thread_pool pool(4);
    auto t = velk_test::spawn_future(pool.get_executor(), OpenRpcTransport::unix_socket(server.path())).get();
    ASSERT_TRUE(t) << t.error().text();
    std::vector<std::future<Result<Any>>> calls;
    // All calls share one transport and are started on four threads, so its id counter is used
    // from several threads at once.
    for (int i = 0; i < n; ++i) calls.push_back(velk_test::spawn_future(pool.get_executor(), t->call<Any>("m", NoParams{})));

    std::set<std::uint64_t> seen;
    for (auto& f : calls) {
        const auto r = f.get();
        ASSERT_TRUE(r) << r.error().text();
        seen.insert(velk::json::to_nlohmann(r->data)["id"].get<std::uint64_t>());
    }
    pool.join();

    EXPECT_EQ(released_together, n);
    // The set drops duplicates. 16 distinct values with 1 as the smallest and 16 as the largest
    // leave no room for a gap either.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(n));
}

namespace bounded {

using namespace std::chrono_literals;
using velk::openrpc::CallTimeout;
using velk::openrpc::Deadline;

// With `blocking`, every call is made with blocking system calls, its bound kept by poll().
Result<OpenRpcTransport> connect_bounded(const std::string& path, std::optional<CallTimeout> timeout, bool blocking = false) {
    auto t = run_awaitable(OpenRpcTransport::unix_socket(path, std::move(timeout)));
    if (t && blocking) t->block_calls();
    return t;
}

const char* way_of(bool blocking) { return blocking ? "blocking" : "runtime"; }

// The deadline is a point in time, not a span, and comes on top of the transport's own limit.
// Without one, only that limit applies.
Result<Any> call_until(const OpenRpcTransport& t, std::optional<Deadline> deadline) {
    return run_awaitable(t.call<Any>("m", NoParams{}, deadline));
}

// Servers that take the request and then stall at each point of the response.
const std::pair<const char*, std::string> stalls[] = {
    {"no byte of the response", ""},
    {"inside the head", "HTTP/1.1 200 OK\r\ncontent-le"},
    {"after an interim response", "HTTP/1.1 100 Continue\r\n\r\n"},
    {"inside the body", "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"jsonrpc\""},
    {"inside a chunked body", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"jso"},
};

// The bound covers the whole exchange and not just the wait for the first byte: a response that
// has begun and then stops is cut off with the same message as one that never came.
TEST(BoundedCall, EachStallEndsWithOneTransportErrorNamingSocketAndBound) {
    for (const bool blocking : {false, true}) {
        for (const auto& [what, bytes] : stalls) {
            SCOPED_TRACE(std::string(way_of(blocking)) + ", " + what);
            // The second member is hang: the server sends the bytes and then keeps the connection
            // open. The copy in the capture gives the handler its own string, since it is named by
            // a structured binding.
            FakeServer server([bytes = bytes](const Request&) { return Reply{bytes, true}; });
            auto t = connect_bounded(server.path(), CallTimeout{150ms, "VELK_TIMEOUT"}, blocking);
            ASSERT_TRUE(t) << t.error().text();
            testing::internal::CaptureStderr();
            const auto r = call(*t);
            // The call closed its own connection: no connection-error line beside the error.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Kind::Transport);
            EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within 0.15s (VELK_TIMEOUT)" + may_complete);
            // The connection is released at the bound, not at the server's leisure.
            EXPECT_TRUE(velk_test::wait_until([&] { return server.connections().at(1).closed_by_peer; }, 10s));
            // A call that ran out of time is not sent again. The server may have acted on it
            // already, which the end of the message points out.
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

TEST(BoundedCall, TheMessageShowsTheLimitExactly) {
    FakeServer server([](const Request&) { return Reply{"", true}; });
    // Whole seconds and only as many decimals as are needed, up to nine: 50ms is "0.05s", not
    // "0.050s". The empty name given with each limit also leaves out the brackets that otherwise
    // follow the time.
    const std::pair<std::chrono::nanoseconds, std::string> limits[] = {
        {1ns, "0.000000001s"}, {50ms, "0.05s"}, {120ms, "0.12s"}, {1s, "1s"}};
    for (const bool blocking : {false, true}) {
        for (const auto& [limit, shown] : limits) {
            SCOPED_TRACE(way_of(blocking));
            auto t = connect_bounded(server.path(), CallTimeout{limit, ""}, blocking);
            // Connecting succeeds even with a limit of one nanosecond: the limit is applied to
            // calls, not to the probe.
            ASSERT_TRUE(t) << t.error().text();
            const auto r = call(*t);
            ASSERT_FALSE(r);
            // A nanosecond is over before anything is sent.
            EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within " + shown +
                                            (limit == 1ns ? "" : may_complete));
        }
    }
}

TEST(BoundedCall, TheEarlierOfLimitAndDeadlineEndsTheCall) {
    FakeServer server([](const Request&) { return Reply{"", true}; });
    // The text tells which bound ended the call. The transport's limit is shown with its length
    // and name, the caller's deadline without either.
    const std::string by_limit = "Transport error: no response from " + server.path() + " within 0.1s (VELK_TIMEOUT)" + may_complete;
    const std::string by_deadline = "Transport error: no response from " + server.path() + " by the caller's deadline";
    struct Case {
        std::optional<CallTimeout> timeout;
        std::chrono::milliseconds deadline_in;
        std::string text;
    } const cases[] = {
        {std::nullopt, 100ms, by_deadline + may_complete},
        {CallTimeout{10s, "VELK_TIMEOUT"}, 100ms, by_deadline + may_complete},
        {CallTimeout{100ms, "VELK_TIMEOUT"}, 10s, by_limit},
    };
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(way_of(blocking));
        for (const auto& c : cases) {
            auto t = connect_bounded(server.path(), c.timeout, blocking);
            ASSERT_TRUE(t) << t.error().text();
            // The deadline is worked out right before the call, so the time spent on connecting
            // does not use it up.
            const auto r = call_until(*t, std::chrono::steady_clock::now() + c.deadline_in);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.text);
        }
        // A deadline already past fails the call before anything is sent.
        auto t = connect_bounded(server.path(), std::nullopt, blocking);
        ASSERT_TRUE(t);
        // The stalled calls above have left their requests on this same server, so the check
        // compares with the count so far and not with zero.
        const auto sent = server.requests().size();
        const auto r = call_until(*t, std::chrono::steady_clock::now() - 1s);
        ASSERT_FALSE(r);
        // Without the closing part about the server, because nothing was sent that it could still
        // complete.
        EXPECT_EQ(r.error().text(), by_deadline);
        EXPECT_EQ(server.requests().size(), sent);
    }
}

TEST(BoundedCall, AnAnswerInTimeIsReadAndLeavesNoTimerBehind) {
    FakeServer server([](const Request& req) { return velk_test::rpc_result(R"({"a":1})", req); });
    // run_awaitable returns only once nothing is pending: a timer left running for an hour
    // would hold this test for that hour.
    auto t = connect_bounded(server.path(), CallTimeout{3600s, "VELK_TIMEOUT"});
    ASSERT_TRUE(t) << t.error().text();
    // The limit can be read back from the transport as it was given.
    EXPECT_EQ(t->timeout()->limit, 3600s);
    for (int i = 0; i < 3; ++i) {
        // Limit and deadline are both set and both an hour away, so neither may leave anything
        // pending once the answer has been read.
        const auto r = call_until(*t, std::chrono::steady_clock::now() + 3600s);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(velk::json::to_nlohmann(r->data), (Json{{"a", 1}}));
    }
    // Errors other than the bound's pass unchanged.
    server.set_handler([](const Request&) { return Reply{velk_test::http_response(500, "boom")}; });
    // Made without a deadline but still under the transport's limit: an HTTP error that arrives in
    // time keeps its own text.
    const auto r = call(*t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Transport error: HTTP 500 Internal Server Error from /rpc: boom");
}

TEST(BoundedCall, OverlappingBoundedCallsOnAPoolEachEndAlone) {
    constexpr int n = 16;
    // Odd ids are answered, even ones stall.
    FakeServer server([](const Request& req) {
        // The calls take ids 1 to 16, so eight are answered and eight stall, whichever call gets
        // which id.
        if (req.json["id"].get<int>() % 2) return velk_test::rpc_result(Json{{"id", req.json["id"]}}.dump(), req);
        return Reply{"", true};
    });
    asio::thread_pool pool(4);
    // A bound the answered calls meet even in a sanitizer build on a loaded machine.
    auto t = velk_test::spawn_future(pool.get_executor(),
                                     OpenRpcTransport::unix_socket(server.path(), CallTimeout{1s, ""}))
                 .get();
    ASSERT_TRUE(t) << t.error().text();
    std::vector<std::future<Result<Any>>> calls;
    // Both kinds of call run side by side on one transport. A bound that ended more than its own
    // call would turn answered ones into errors and upset the counts below.
    for (int i = 0; i < n; ++i) calls.push_back(velk_test::spawn_future(pool.get_executor(), t->call<Any>("m", NoParams{})));
    int answered = 0, stalled = 0;
    for (auto& f : calls) {
        const auto r = f.get();
        if (r) {
            // The server returns the id it saw, so an even one here would mean that a call was
            // given a reply meant for another.
            EXPECT_EQ(r->data.find("id")->as_int64() % 2, 1);
            ++answered;
        } else {
            EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within 1s" + may_complete);
            ++stalled;
        }
    }
    pool.join();
    EXPECT_EQ(answered, n / 2);
    EXPECT_EQ(stalled, n / 2);
}

// Once connected, a call cut off by its bound hands its connection to the handler, told whether
// the whole request was sent, and the handler owns it from then on.
TEST(BoundedCall, ACutOffConnectionGoesToTheHandlerToldWhetherTheRequestWasSent) {
    struct Case {
        const char* what;
        // How the server accepts and reads. With accept_after the connection is made and waits in
        // the queue, so the client is connected although no one reads.
        velk_test::Listening listening;
        std::size_t request_bytes;
        // The flag the handler should get: whether every byte of the request had been written when
        // the bound was reached.
        bool whole;
    };
    const Case cases[] = {
        {"the server took the request", {}, 10, true},
        // Queued, never accepted: a request larger than the socket holds is not all sent.
        {"the server accepts nothing yet", {.accept_after = 30s}, 8u << 20, false},
    };
    for (const bool blocking : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way_of(blocking)) + ", " + c.what);
            FakeServer server(velk_test::stall(), c.listening);
            auto t = connect_bounded(server.path(), CallTimeout{200ms, "VELK_TIMEOUT"}, blocking);
            ASSERT_TRUE(t) << t.error().text();
            // Collects what the handler is given. The probe must not show up here, so exactly one
            // entry is expected after the call.
            std::vector<std::pair<int, bool>> handed;
            t->on_cut_off([&](int fd, bool whole) { handed.emplace_back(fd, whole); });
            const auto r = call(*t, "m", DocParams{std::string(c.request_bytes, 'x'), {}, {}});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within 0.2s (VELK_TIMEOUT)" + may_complete);
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].second, c.whole);
            // F_GETFD fails with -1 on a closed descriptor, so any other value shows that the
            // transport has left this one open.
            EXPECT_NE(::fcntl(handed[0].first, F_GETFD), -1);
            // The handler owns the connection: it stays open until the handler closes it.
            if (c.whole) {
                // Checked only where the server has accepted: in the other case the call's
                // connection is still queued and entry 1 need not exist.
                EXPECT_FALSE(server.connections().at(1).closed_by_peer);
            }
            ::close(handed[0].first);
            if (c.whole) {
                // The counterpart of the check above: closing the descriptor ends the connection
                // for the server, so the transport kept no second handle to it.
                EXPECT_TRUE(velk_test::wait_until([&] { return server.connections().at(1).closed_by_peer; }, 10s));
            }
        }
    }
}

// A full accept queue is waited out, as a blocking connect waits, within the call's bound.
TEST(BoundedCall, AFullAcceptQueueIsWaitedForWithinTheBound) {
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(way_of(blocking));
        {
            FakeServer server(velk_test::answer(R"({"a":1})"), {.backlog = 1, .accept_after = 300ms});
            // The transport is connected before the queue is filled, as its probe needs a place in
            // the queue too.
            auto t = connect_bounded(server.path(), CallTimeout{10s, "VELK_TIMEOUT"}, blocking);
            ASSERT_TRUE(t) << t.error().text();
            const velk_test::FullQueue queue(server.path());
            // The rest proves nothing unless the queue really is full, so the test stops here if
            // it could not be filled.
            ASSERT_TRUE(queue.full);
            // On Linux a non-blocking connect to a Unix socket whose queue is full fails at once
            // with EAGAIN. The call must not report that as its outcome but go on until the server
            // starts accepting after 300ms.
            const auto r = call(*t);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(velk::json::to_nlohmann(r->data), (Json{{"a", 1}}));
        }
        // Accepts only after 30 seconds, long past the bound of 200ms, so the call spends all of
        // its time trying to connect.
        FakeServer stuck({}, {.backlog = 1, .accept_after = 30s});
        auto t = connect_bounded(stuck.path(), CallTimeout{200ms, "VELK_TIMEOUT"}, blocking);
        ASSERT_TRUE(t) << t.error().text();
        const velk_test::FullQueue queue(stuck.path());
        ASSERT_TRUE(queue.full);
        const auto r = call(*t);
        ASSERT_FALSE(r);
        // Never connected: nothing reached the server.
        EXPECT_EQ(r.error().text(), "Transport error: no response from " + stuck.path() + " within 0.2s (VELK_TIMEOUT)");
    }
}

// A signal during a blocking call's wait goes to the handler, and the call waits on to its bound.
TEST(BoundedCall, ASignalDuringABlockingCallIsToldAndTheCallGoesOn) {
    struct sigaction quiet {};
    struct sigaction before {};
    // The handler does nothing, but it has to be there: the default action of SIGUSR1 ends the
    // process.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the system calls fail with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
    FakeServer server(velk_test::stall());
    auto t = connect_bounded(server.path(), CallTimeout{300ms, "VELK_TIMEOUT"});
    ASSERT_TRUE(t) << t.error().text();
    std::atomic<int> told{0};
    // The callback is given to block_calls itself, which is why the transport was connected
    // without the blocking flag.
    t->block_calls([&] { ++told; });
    // Taken on the test thread, which makes the call. The signals go to this thread by
    // pthread_kill, so that they interrupt its wait and not some other thread.
    const pthread_t caller = ::pthread_self();
    std::atomic<bool> ended{false};
    std::thread signaller([&] {
        // One signal could arrive before the call has begun to wait and would then prove nothing.
        // Sent every 20ms, about fifteen fall within the 300ms.
        while (!ended) {
            ::pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto r = call(*t);
    // The signaller has to stop and be joined before the old action is put back, or a late SIGUSR1
    // would meet that action instead of the empty handler.
    ended = true;
    signaller.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_FALSE(r);
    // The full bound is named even though the wait was interrupted many times: a signal neither
    // ends the call nor becomes its error.
    EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within 0.3s (VELK_TIMEOUT)" + may_complete);
    EXPECT_GT(told.load(), 0);
}

// Blocking calls on several threads of one transport, each on its own connection.
TEST(BoundedCall, BlockingCallsOnSeveralThreadsEachEndAlone) {
    // 8 threads with 2 calls each make 16 calls, so ids 1 to 16 and again eight answers and eight
    // stalls.
    constexpr int threads = 8;
    constexpr int each = 2;
    // Odd ids are answered, even ones stall.
    FakeServer server([](const Request& req) {
        if (req.json["id"].get<int>() % 2) return velk_test::rpc_result(Json{{"id", req.json["id"]}}.dump(), req);
        return Reply{"", true};
    });
    auto t = connect_bounded(server.path(), CallTimeout{1s, ""}, true);
    ASSERT_TRUE(t) << t.error().text();
    std::mutex mu;
    std::set<std::int64_t> answered;
    int stalled = 0;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            for (int k = 0; k < each; ++k) {
                const auto r = call(*t);
                // Taken only after the call has returned. Held around the call, it would let the
                // threads go one by one and nothing would overlap.
                std::lock_guard lock(mu);
                if (r) {
                    answered.insert(r->data.find("id")->as_int64());
                } else {
                    EXPECT_EQ(r.error().text(), "Transport error: no response from " + server.path() + " within 1s" + may_complete);
                    ++stalled;
                }
            }
        });
    }
    // All threads are joined before the counters are read, so the checks below need no lock.
    for (auto& th : pool) th.join();
    // A set of ids, so its size also shows that no two answered calls had the same id.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(threads * each / 2));
    for (const auto id : answered) EXPECT_EQ(id % 2, 1);
    EXPECT_EQ(stalled, threads * each / 2);
}

}  // namespace bounded

}  // namespace
