// The program run as a black box against the fake index server.

#include <velk_test/fake_server.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velk_test::FakeServer;
using velk_test::Json;
using velk_test::Reply;
using velk_test::Request;
using velk_test::RunResult;

// Runs the velk_indexer binary as a child process and checks its exit status, its two output
// streams and what a FakeServer on a Unix socket received. This helper puts the binary's path
// before the arguments; results prepares the server's answers, and raw_bodies reads back what was
// sent. A run that gets as far as the server opens a probe connection that carries nothing, then
// one connection for each call. Commands that work inside a database send db.select before their
// own call, and the SelectionLock tests check the lock file beside the socket that keeps this pair
// together.
RunResult velk(std::vector<std::string> args, velk_test::RunOptions options = {}) {
    args.insert(args.begin(), velk_test::velk_indexer_bin());
    return velk_test::run(args, options);
}

// Answers every method with the result given for it, or {} when none is.
velk_test::Handler results(const std::vector<std::pair<std::string, Json>>& by_method) {
    std::vector<std::pair<std::string, velk_test::Handler>> routes;
    // The result becomes text here, with its keys sorted; velk_test::answer supplies the response
    // around it.
    for (const auto& [method, result] : by_method) routes.emplace_back(method, velk_test::answer(result.dump()));
    return velk_test::by_method(velk_test::answer("{}"), std::move(routes));
}

// Returns the bodies as text and not as parsed JSON, so a change in member order or spacing fails
// a comparison.
std::vector<std::string> raw_bodies(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.body);
    return out;
}

// What "db create" sends when no --schema is given. The text is spliced into an expected request
// body, so its key order and spacing have to match the program's output byte for byte.
const std::string default_schema =
    R"({"fields":[)"
    R"({"fast":false,"field_type":"str","indexed":true,"name":"id","stored":true,"tokenizer":"default"},)"
    R"({"fast":false,"field_type":"text","indexed":true,"name":"title","stored":true,"tokenizer":"default"},)"
    R"({"fast":false,"field_type":"text","indexed":true,"name":"body","stored":true,"tokenizer":"default"}]})";

struct CommandCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores; hence db_list and not "db list".
    const char* name;
    std::vector<std::string> args;  // before --socket
    // A method without an entry is answered with {}, so a case lists only the answers that matter
    // to it. For db_info nothing is listed, and the program prints {}.
    std::vector<std::pair<std::string, Json>> results;
    std::vector<std::string> bodies;  // exact request bodies, in order
    std::string out;
};

// GoogleTest finds this through the namespace of CommandCase, so it has to stay beside the type.
// Without it a failure would print the bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, SendsExactRequestsAndPrintsTheLastResult) {
    const CommandCase& c = GetParam();
    FakeServer server(results(c.results));
    auto args = c.args;
    // Comes after the positional arguments of the subcommand, which works because --socket is
    // accepted at any depth.
    args.insert(args.end(), {"--socket", server.path()});
    const RunResult r = velk(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    // The order counts as well: ids start at 1 in each run and go up by one per call, so db.select
    // has id 1 and the call after it id 2.
    EXPECT_EQ(raw_bodies(server), c.bodies);
    // One probe connection that carries nothing, then one connection per call.
    const auto conns = server.connections();
    // For db_info this is two bodies and three connections. It has to be an ASSERT because element
    // 0 is read next.
    ASSERT_EQ(conns.size(), c.bodies.size() + 1);
    EXPECT_EQ(conns[0].received, "");
}

// The rows pin more than the method names. health and ping print only the members they know: the
// "version" and "extra" added to the answers do not come out. Object keys are printed and sent
// sorted, while arrays keep their order, as "b" before "a" in db_list. A limit of 0 or -1 goes to
// the server unchanged, and -9223372036854775808, the smallest 64-bit value, is accepted glued to
// -l. An offset is sent only when it is given, but a limit is sent even without the option, as 10.
INSTANTIATE_TEST_SUITE_P(
    Cli, Commands,
    testing::Values(
        CommandCase{"health", {"health"}, {{"rpc.health", {{"status", "ok"}, {"version", "1"}}}},
                    {R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})"},
                    "{\n  \"status\": \"ok\"\n}\n"},
        CommandCase{"ping", {"ping"}, {{"server.ping", {{"version", "0.1.3"}, {"extra", 1}}}},
                    {R"({"jsonrpc":"2.0","method":"server.ping","params":{},"id":1})"},
                    "{\n  \"version\": \"0.1.3\"\n}\n"},
        CommandCase{"db_list", {"db", "list"}, {{"db.list", {{"databases", {"b", "a"}}, {"count", 2}}}},
                    {R"({"jsonrpc":"2.0","method":"db.list","params":{},"id":1})"},
                    "{\n  \"count\": 2,\n  \"databases\": [\n    \"b\",\n    \"a\"\n  ]\n}\n"},
        CommandCase{"db_create", {"db", "create", "mydb"}, {{"db.create", {{"created", "mydb"}}}},
                    {R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"mydb","schema":)" + default_schema +
                     R"(},"id":1})"},
                    "{\n  \"created\": \"mydb\"\n}\n"},
        CommandCase{"db_delete", {"db", "delete", "old"}, {{"db.delete", {{"nested", {{"z", {}}, {"a", Json::array()}}}}}},
                    {R"({"jsonrpc":"2.0","method":"db.delete","params":{"name":"old"},"id":1})"},
                    "{\n  \"nested\": {\n    \"a\": [],\n    \"z\": null\n  }\n}\n"},
        CommandCase{"db_info", {"db", "info", "mydb"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"mydb"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"db.info","params":{},"id":2})"},
                    "{}\n"},
        CommandCase{"search_default_limit", {"search", "docs", "hello"}, {{"search.query", {{"total", 0}}}},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"hello"},"limit":10},"id":2})"},
                    "{\n  \"total\": 0\n}\n"},
        CommandCase{"search_limit_zero", {"search", "-l", "0", "docs", "hello"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"hello"},"limit":0},"id":2})"},
                    "{}\n"},
        CommandCase{"search_negative_limit", {"search", "docs", "h\u00e9 \"q\"", "--limit=-1"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     "{\"jsonrpc\":\"2.0\",\"method\":\"search.query\",\"params\":{\"query\":{\"match\":\"h\u00e9 "
                     "\\\"q\\\"\"},\"limit\":-1},\"id\":2}"},
                    "{}\n"},
        CommandCase{"search_glued_negative_limit", {"search", "docs", "x", "-l-9223372036854775808"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"x"},"limit":-9223372036854775808},"id":2})"},
                    "{}\n"},
        CommandCase{"search_offset", {"search", "docs", "x", "--offset", "20", "-l", "5"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"x"},"limit":5,"offset":20},"id":2})"},
                    "{}\n"},
        CommandCase{"search_negative_offset", {"search", "--offset=-3", "docs", "x"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"x"},"limit":10,"offset":-3},"id":2})"},
                    "{}\n"},
        CommandCase{"db_create_schema", {"db", "create", "mydb", "--schema", R"( {"fields":[{"name":"t","field_type":"text"}]} )"},
                    {{"db.create", {{"created", "mydb"}}}},
                    {R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"mydb","schema":{"fields":[{"field_type":"text","name":"t"}]}},"id":1})"},
                    "{\n  \"created\": \"mydb\"\n}\n"},
        CommandCase{"health_wait_for_a_server_already_up", {"health", "--wait", "0.5"}, {{"rpc.health", {{"status", "ok"}}}},
                    {R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})"},
                    "{\n  \"status\": \"ok\"\n}\n"},
        CommandCase{"doc_add_object", {"doc", "add", "docs", R"( {"title":"t","id":"1"} )"}, {{"doc.add", {{"id", 7}}}},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"doc.add","params":{"document":{"id":"1","title":"t"}},"id":2})"},
                    "{\n  \"id\": 7\n}\n"},
        CommandCase{"doc_add_array", {"doc", "add", "docs", "[1, \"two\", null]"}, {},
                    {R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                     R"({"jsonrpc":"2.0","method":"doc.add","params":{"document":[1,"two",null]},"id":2})"},
                    "{}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole HTTP request, request line and headers included, where the table above looks
// at bodies only.
TEST(Cli, RequestBytesOnTheWire) {
    FakeServer server;
    const RunResult r = velk({"--socket", server.path(), "db", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string body = R"({"jsonrpc":"2.0","method":"db.list","params":{},"id":1})";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].raw, velk_test::http_request(body));
}

TEST(Cli, GlobalOptionsAtAnyDepth) {
    FakeServer server;
    // In the last row --socket is given twice. The later one wins: a run that used /nowhere would
    // fail to connect.
    for (const auto& args : std::vector<std::vector<std::string>>{{"db", "list", "--socket", server.path()},
                                                                   {"db", "--socket", server.path(), "list"},
                                                                   {"--socket", "/nowhere", "db", "list", "--socket", server.path()}}) {
        const RunResult r = velk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{}\n");
    }
}

TEST(Cli, DefaultSocketComesFromHome) {
    FakeServer server;
    velk_test::TempDir home;
    // The default socket is HOME followed by /velk/var/sockets/velk_indexer_server.sock. The fake
    // server chooses its own path, so a symbolic link puts it where the program looks.
    std::filesystem::create_directories(home.path() + "/velk/var/sockets");
    std::filesystem::create_symlink(server.path(), home.path() + "/velk/var/sockets/velk_indexer_server.sock");
    // The slash at the end of HOME gives a double slash in the joined path, which the system reads
    // as one.
    RunResult r = velk({"health"}, {.env = {{"HOME", home.path() + "/"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.methods(), std::vector<std::string>{"rpc.health"});

    const std::string tail = "/velk/var/sockets/velk_indexer_server.sock: No such file or directory\n";
    // Without HOME the program falls back to /root. From here on nothing listens at the default
    // place, and the path in the error message shows what was worked out.
    r = velk({"ping"}, {.env = {{"HOME", std::nullopt}}});
    EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to /root" + tail);
    // The slash is kept as given, so the message has /home/u//velk and not a tidied path.
    r = velk({"ping"}, {.env = {{"HOME", "/home/u/"}}});
    EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to /home/u/" + tail);
    // An empty HOME is not treated as a missing one: the path begins directly at /velk.
    r = velk({"ping"}, {.env = {{"HOME", ""}}});
    EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to " + tail);
    // The byte 0xFF never occurs in UTF-8, and a HOME that is not valid text counts as unset:
    // /root again.
    r = velk({"ping"}, {.env = {{"HOME", "/h\xff"}}});
    EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to /root" + tail);
}

// health --wait connects again while there is no server, and behaves as health once one
// answers or the wait is over.
TEST(Cli, HealthWaitsForAServerThatComesUp) {
    velk_test::TempDir dir;
    const std::string later = dir.file("later.sock");
    // Filled by the thread below and read by the test after join(). It is declared outside the
    // thread because the server has to live on after the thread has ended.
    std::optional<FakeServer> server;
    std::thread comes_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.emplace(results({{"rpc.health", {{"status", "ok"}}}}));
        // The link is made after the server exists, so the path the program tries appears only
        // when there is something behind it to connect to.
        ASSERT_EQ(::symlink(server->path().c_str(), later.c_str()), 0);
    });
    // The 30 seconds are an upper bound, not a delay: the server comes up after about half a
    // second and the run ends with its answer.
    const RunResult r = velk({"health", "--wait", "30", "--socket", later});
    // Has to come before any look at server, which the thread writes.
    comes_up.join();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n  \"status\": \"ok\"\n}\n");
    // A single call, although the program had tried to connect before: the failed attempts leave
    // no trace at the server.
    EXPECT_EQ(server->methods(), std::vector<std::string>{"rpc.health"});

    // No server within the wait: the error health gives at once.
    const std::string never = dir.file("never.sock");
    const RunResult waited = velk({"health", "--wait", "0.3", "--socket", never});
    // Run without --wait on the same path, so that the two error texts can be compared directly.
    const RunResult at_once = velk({"health", "--socket", never});
    EXPECT_EQ(waited.status, 1);
    EXPECT_EQ(waited.out, "");
    EXPECT_EQ(waited.err, at_once.err);
    EXPECT_EQ(waited.err, "Error: Connection error: Failed to connect to " + never + ": No such file or directory\n");

    // An error answer is an answer: no waiting on it.
    FakeServer failing(velk_test::rpc_failure(-32000, "down"));
    const RunResult refused = velk({"health", "--wait", "30", "--socket", failing.path()});
    EXPECT_EQ(refused.status, 1);
    // One entry shows that the call was not repeated, which the exit status alone would not tell.
    EXPECT_EQ(failing.methods(), std::vector<std::string>{"rpc.health"});
}

TEST(Cli, NoServerFailsEverySubcommandWithTheConnectionError) {
    velk_test::TempDir dir;
    const std::string path = dir.file("none.sock");
    // The last row holds a document that is not JSON and still has to end in the connection error:
    // the server is probed before the document is parsed.
    for (const auto& args : std::vector<std::vector<std::string>>{{"health"}, {"ping"}, {"db", "list"},
                                                                   {"db", "create", "a"}, {"db", "delete", "a"},
                                                                   {"db", "info", "a"}, {"search", "a", "b"},
                                                                   {"doc", "add", "a", "{}"}, {"doc", "add", "a", "hello"}}) {
        auto full = args;
        full.insert(full.end(), {"--socket", path});
        const RunResult r = velk(full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to " + path + ": No such file or directory\n");
    }
}

TEST(Cli, FailedSelectionStopsBeforeTheSecondCall) {
    // Only db.select gets an answer of its own. No other method is expected, and the list of
    // methods at the end proves that none came.
    FakeServer server(velk_test::by_method(
        {}, {{"db.select", [](const Request& req) { return velk_test::rpc_error(-32000, "no such database", req); }}}));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"db", "info", "x"}, {"search", "x", "q"}, {"doc", "add", "x", "{}"}}) {
        auto full = args;
        full.insert(full.end(), {"--socket", server.path()});
        const RunResult r = velk(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: RPC error -32000: no such database\n");
    }
    // Three runs and three selections: neither db.info, search.query nor doc.add followed the
    // refused one.
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"db.select", "db.select", "db.select"}));
}

TEST(Cli, SelectionResultMustBeAnObject) {
    // The result of the selection is never printed, but it is still read into its record, so an
    // array is an error and db.info is not sent.
    FakeServer server(results({{"db.select", Json::array()}}));
    const RunResult r = velk({"db", "info", "x", "--socket", server.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Deserialization error: Failed to deserialize result: invalid type: array, expected struct "
              "DbSelectOutput\n");
    EXPECT_EQ(server.methods(), std::vector<std::string>{"db.select"});
}

TEST(Cli, DocumentThatIsNotJsonMakesNoCall) {
    FakeServer server;
    for (const auto& [doc, message] : std::vector<std::pair<std::string, std::string>>{
             {"hello", "at line 1 column 1"}, {"{\"a\":1} x", "at line 1 column 9"}, {"{\n\"a\": tru}", "at line 2 column 9"}, {"", "at line 1 column 1"}}) {
        const RunResult r = velk({"doc", "add", "db", doc, "--socket", server.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // With start position 0, rfind can match only at the beginning, so this is a test for a
        // prefix.
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
    }
    // A schema is read and checked the same way.
    const RunResult r = velk({"db", "create", "n", "--schema", "{\"fields\": [}", "--socket", server.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: syntax error while parsing value", 0), 0u) << r.err;
    // In {"fields": [} the bracket is at column 12, so the brace that cannot follow it is at 13.
    EXPECT_NE(r.err.find("at line 1 column 13\n"), std::string::npos) << r.err;
    // Four documents and one schema make five runs, each with its probe. The wait comes before the
    // count because the server may note a connection later than the client ends.
    EXPECT_TRUE(server.wait_for_connections(5));  // the probes alone
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections().size(), 5u);
}

// "-" and "@PATH" bring documents too large for an argument; they are sent compact and sorted
// like any other.
TEST(Cli, DocumentFromStandardInputOrAFile) {
    velk_test::TempDir dir;
    Json big = Json::object();
    for (int i = 0; i < 4000; ++i) {
        // Appended, not added: g++ 12 warns wrongly (-Wrestrict) on a literal plus a string.
        std::string name = "k", text = "text \u00e9 \"";
        // 7919 and 4000 have no common factor, so the 4000 keys are all different but come out of
        // order: k0, k3919, k3838 and so on. The quote and the non-ASCII letter in the text have
        // to survive the trip too.
        name += std::to_string((i * 7919) % 4000);
        text += std::to_string(i);
        big[name] = {{"n", i}, {"t", text}};
    }
    // Indented on purpose: the expected body uses big.dump(), so passing the input through
    // unchanged would fail.
    const std::string big_text = big.dump(2);
    // 128 KiB is the usual Linux limit for a single argument. Below it the document could have
    // gone on the command line and the test would prove less.
    ASSERT_GT(big_text.size(), 128u * 1024);
    velk_test::write_file(dir.file("big.json"), big_text);
    velk_test::write_file(dir.file("small.json"), " {\"b\": [1, 2],\n \"a\": \"x\"}\n");
    // doc is the argument as typed, stdin_data what the child reads from standard input, and sent
    // the compact, sorted text expected inside the doc.add request.
    struct Case {
        std::string doc;
        std::string stdin_data;
        std::string sent;
    } cases[] = {
        {"-", "{\"b\":[1, 2], \"a\":{\"z\":null,\"y\":1.5}}", R"({"a":{"y":1.5,"z":null},"b":[1,2]})"},
        {"-", big_text, big.dump()},
        {std::string("@").append(dir.file("small.json")), "", R"({"a":"x","b":[1,2]})"},
        {std::string("@").append(dir.file("big.json")), "", big.dump()},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that its list of bodies holds the two calls of this run
        // and no earlier ones.
        FakeServer server(results({{"doc.add", {{"added", 1}}}}));
        const RunResult r = velk({"doc", "add", "docs", c.doc, "--socket", server.path()}, {.stdin_data = c.stdin_data});
        EXPECT_EQ(r.err, "") << c.doc;
        EXPECT_EQ(r.status, 0) << c.doc;
        EXPECT_EQ(r.out, "{\n  \"added\": 1\n}\n");
        EXPECT_EQ(raw_bodies(server),
                  (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"docs"},"id":1})",
                                            R"({"jsonrpc":"2.0","method":"doc.add","params":{"document":)" + c.sent + R"(},"id":2})"}))
            << c.doc;
    }
}

// A source that cannot be read, or does not hold JSON, is one line and no call; the client is
// still created first.
TEST(Cli, UnreadableOrBadDocumentSourceMakesNoCall) {
    velk_test::TempDir dir;
    velk_test::write_file(dir.file("bad.json"), "{\"a\": tru}");
    // 0xE9 opens a sequence of three bytes in UTF-8, and the letter t cannot continue it. The
    // error is therefore reported at the t, column 8, and not at the byte before it.
    velk_test::write_file(dir.file("latin1.json"), "{\"a\":\"\xE9t\xE9\"}");
    const std::string missing = dir.file("missing.json");
    // The row with the empty path passes "@" alone. That names a file with an empty name, which
    // does not exist; it does not stand for standard input.
    struct Case {
        std::string path;  // DOC is "@" and this
        std::string err;
    } cases[] = {
        {missing, std::string("Error: cannot read ").append(missing).append(": No such file or directory\n")},
        {dir.path(), std::string("Error: cannot read ").append(dir.path()).append(": Is a directory\n")},
        {"", "Error: cannot read : No such file or directory\n"},
        {dir.file("bad.json"), "Error: syntax error while parsing value - invalid literal; last read: '\"a\": tru}' at line 1 column 10\n"},
        // The byte that is not UTF-8 is shown escaped: standard error gets text.
        {dir.file("latin1.json"), "Error: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xE9t' at line 1 column 8\n"},
    };
    // Shared by all the cases, so the counts after the loop cover every run together.
    FakeServer server;
    for (const auto& c : cases) {
        const RunResult r = velk({"doc", "add", "db", std::string("@").append(c.path), "--socket", server.path()});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "");
        // The whole text is compared, so a second line or a missing line break at the end fails as
        // well.
        EXPECT_EQ(r.err, c.err);
    }
    // One probe for each case: the program connects first and reads the document afterwards, so a
    // bad source still leaves a connection without a request.
    EXPECT_TRUE(server.wait_for_connections(std::size(cases)));  // the probes alone
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections().size(), std::size(cases));
    // Without a server the connection error comes first, before the file is looked at.
    const RunResult r = velk({"doc", "add", "db", std::string("@").append(missing), "--socket", dir.file("none.sock")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string("Error: Connection error: Failed to connect to ").append(dir.file("none.sock")), 0), 0u)
        << r.err;
}

TEST(Cli, ServerFailuresAreOneErrorLine) {
    // reply is the raw answer, sent as it stands, which allows broken HTTP too. The rows go from
    // an HTTP error through a well-formed answer with a wrong result to a stream that ends early.
    // In the last one 50 bytes are announced and 10 arrive, and a line from the transport comes
    // before the error line.
    struct Case {
        std::string reply;
        std::string err;
    } cases[] = {
        {velk_test::http_response(500, "boom"), "Error: Transport error: HTTP 500 Internal Server Error from /rpc: boom\n"},
        {velk_test::http_response(200, R"({"jsonrpc":"2.0","result":{"status":1},"id":1})"),
         "Error: Deserialization error: Failed to deserialize result: invalid type: integer `1`, expected a string at "
         "member \"status\" of struct RpcHealthOutput\n"},
        {velk_test::http_response(200, R"({"jsonrpc":"2.0","id":1})"),
         "Error: Invalid response: Response contains neither result nor error\n"},
        {velk_test::http_response(200, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom","data":7},"id":1})"),
         "Error: RPC error -1: boom (data: 7)\n"},
        {"garbage\r\n\r\n", "Error: Transport error: Request failed: bad version\n"},
        {"", "Error: Transport error: Request failed: end of stream\n"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"jsonrpc\"",
         "OpenRPC transport: connection error: partial message\n"
         "Error: Transport error: Failed to read response body: partial message\n"},
    };
    for (const auto& c : cases) {
        FakeServer server([&](const Request&) { return Reply{c.reply}; });
        // health makes a single call, so the reply under test is the first thing the program
        // reads.
        const RunResult r = velk({"health", "--socket", server.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// What the shell completions ask for database names: one "db.list", a name a line, and nothing on
// either stream whenever there are none to give, a server too slow to answer in half a second
// included.
TEST(Cli, CompletionsHelperListsDatabaseNamesOrNothing) {
    // status is 0 whenever the server gave a result, even one without a list, and 1 for an error
    // or a late answer. In the row with records, the entry without a name, the number and the
    // empty string are passed over, which leaves a and b.
    struct Case {
        const char* what;
        velk_test::Handler handler;
        std::string out;
        int status;
    } const cases[] = {
        {"names", velk_test::answer(R"({"databases":["articles","notes"],"count":2})"), "articles\nnotes\n", 0},
        {"records with names", velk_test::answer(R"({"databases":[{"name":"a"},{"size":1},"b",7,""]})"), "a\nb\n", 0},
        {"no list", velk_test::answer(R"({"count":0})"), "", 0},
        {"an error", velk_test::rpc_failure(-32000, "down"), "", 1},
        {"no answer in time", [](const Request& req) {
             // Two seconds is well past the helper's half second, so the answer "late" must not be
             // printed.
             std::this_thread::sleep_for(std::chrono::seconds(2));
             return velk_test::rpc_result(R"({"databases":["late"]})", req);
         }, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(c.handler);
        // Both variables are set to show that they have no effect here: a trace would spoil the
        // empty standard error, and a bound of 30 seconds would let the late answer through.
        const RunResult r = velk({"--socket", server.path(), "__complete-databases"}, {.env = {{"VELK_TRACE", "2"}, {"VELK_TIMEOUT", "30"}}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Holds for the late answer too: the request did reach the server, and only the waiting
        // was cut short.
        EXPECT_EQ(server.methods(), std::vector<std::string>{"db.list"});
    }
    const RunResult none = velk({"__complete-databases", "--socket", "/nowhere/x.sock"});
    EXPECT_EQ(none.status, 1);
    // Joined, so that one check covers both streams: completion must not disturb the user's prompt
    // with a message.
    EXPECT_EQ(none.out + none.err, "");
}

TEST(Cli, HelpAndVersion) {
    // Later checks compare with this text, so the wording is looked at once and the other ways to
    // ask for help only have to be equal to it.
    const RunResult help = velk({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"Velk Indexer CLI \u2014 interact with the search server", "--start", "--stop", "--socket",
                             "Register all components with velk_proc and start them", "Stop all components via velk_proc",
                             "Server Unix socket path", "health", "Check server health", "Ping the server",
                             "Database operations", "Search documents in a database", "Document operations"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }

    // Without a command the program prints its help on standard output and succeeds, unlike a
    // group without a subcommand, which ends with status 2.
    const RunResult bare = velk({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.out, help.out);
    // A global option alone does not count as a command, and the socket is not contacted: /nowhere
    // gives no error.
    EXPECT_EQ(velk({"--socket", "/nowhere"}).out, help.out);
    EXPECT_EQ(velk({"help"}).out, help.out);

    const RunResult version = velk({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velk_indexer 0.1.3\n");

    const RunResult search = velk({"help", "search"});
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(search.out, velk({"search", "--help"}).out);
    for (const char* text : {"DB", "QUERY", "Search query string", "-l,--limit LIMIT", "Maximum number of results", "10"})
        EXPECT_NE(search.out.find(text), std::string::npos) << text;
    EXPECT_EQ(velk({"db", "help", "create"}).out, velk({"db", "create", "-h"}).out);

    // The program's help ends with examples and the environment; a command's does not.
    const auto examples = help.out.find("\nExamples:\n  velk_indexer db create articles\n");
    const auto environment = help.out.find("\nEnvironment:\n  VELK_TIMEOUT ");
    EXPECT_NE(examples, std::string::npos);
    // Positions in the text, so this asks for the examples to stand before the environment part.
    EXPECT_LT(examples, environment);
    // The HOME line has to be the last, so nothing may follow the environment part.
    EXPECT_TRUE(help.out.ends_with("HOME                        Where the default sockets are\n")) << help.out;
    EXPECT_EQ(search.out.find("Examples:"), std::string::npos);
    EXPECT_EQ(velk({"db", "--help"}).out.find("Environment:"), std::string::npos);
}

TEST(Cli, RejectedCommandLinesExitWithTwo) {
    // Grouped by what is wrong: unknown or surplus words, missing arguments, numbers that are
    // none, options in the wrong place, and flags with a value. 9223372036854775808 is one more
    // than the largest signed 64-bit number. -V is accepted for the program itself but not after
    // "db list", and the byte 0xFF is no valid text.
    const std::vector<std::vector<std::string>> rejected = {
        {"nope"}, {"health", "ping"}, {"db", "create"}, {"db", "drop", "x"}, {"search", "db"},
        {"search", "d", "q", "-l", "abc"}, {"search", "d", "q", "-l", "1.5"}, {"search", "d", "q", "-l", "010x"},
        {"search", "d", "q", "-l", "9223372036854775808"}, {"search", "d", "q", "-l", ""}, {"search", "d", "q", "-l"},
        {"doc", "add", "d"}, {"db", "list", "-V"}, {"health", "--bogus"}, {"--socket", "--start", "health"},
        {"health", "\xff"}, {"help", "nope"}, {"--start=yes"}, {"--stop=1"}, {"-h=x"}, {"--help=x"}, {"-V=1"},
        {"--version=x"}, {"db", "list", "--start="}};
    for (const auto& args : rejected) {
        const RunResult r = velk(args);
        // Status 2 stands for a wrong command line; errors met while talking to the server give 1.
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Cli, MistypedCommandGetsAHintAfterTheArgumentsAsGiven) {
    // The command is close enough to "search" for a suggestion. The message repeats all three
    // words, not just the first one that failed.
    const RunResult r = velk({"serch", "x", "y"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "The following arguments were not expected: serch x y\nDid you mean 'search'?\n"
              "Run with --help for more information.\n");
}

// A word like an option where an argument is missing gets a hint to put "--" before it.
TEST(Cli, AnOptionLikeArgumentGetsAHint) {
    // The hint appears only when an unknown word with a dash could have been the missing argument.
    // In the second row d becomes the database, so DOC is what is missing. In the last row -l is a
    // known option with its value, so nothing suggests a misplaced argument and the hint stays
    // away.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"search", "a", "-foo"}, "QUERY is required\nHint: '-foo' reads as an option; to pass it as an argument, put '--' before it\n"},
        {{"doc", "add", "--x=1", "d"}, "DOC is required\nHint: '--x=1' reads as an option; to pass it as an argument, put '--' before it\n"},
        {{"db", "create"}, "NAME is required\n"},
        {{"search", "a", "-l", "5"}, "QUERY is required\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = velk(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err + "Run with --help for more information.\n");
    }
    // As the hint says.
    FakeServer server;
    // After "--" the word is taken as QUERY, which is why --socket has to stand before it.
    EXPECT_EQ(velk({"search", "a", "--socket", server.path(), "--", "-foo"}).status, 0);
    // The last request is the search; the one before it is the selection.
    EXPECT_NE(server.requests().back().body.find(R"("match":"-foo")"), std::string::npos);
}

TEST(Cli, GroupsAloneShowTheirHelpOnStderr) {
    for (const char* group : {"db", "doc"}) {
        const RunResult r = velk({group});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The same text as --help prints, but on the other stream and with status 2, so a script
        // does not take it for a result.
        EXPECT_EQ(r.err, velk({group, "--help"}).out);
    }
}

// A result of several MiB leaves in pieces; together they are the same pretty text.
TEST(Cli, LargeResultIsPrintedWhole) {
    Json rows = Json::array();
    // 40000 small rows give many short pieces of output, and the 3 MiB string in the next
    // statement gives one long piece, so both kinds have to get through.
    for (int i = 0; i < 40000; ++i) rows.push_back({{"z", i}, {"a", std::string(40, 'a' + i % 26)}, {"m", {1.5, nullptr, Json::object()}}});
    const Json result = {{"rows", rows}, {"long", std::string(3 << 20, 'x')}};
    FakeServer server(results({{"db.list", result}}));
    const RunResult r = velk({"db", "list", "--socket", server.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Makes sure that the output is really far larger than a pipe holds at once; otherwise the
    // test would say nothing about writing in pieces.
    ASSERT_GT(r.out.size(), 8u << 20);
    EXPECT_TRUE(r.out == result.dump(2) + "\n");  // not EXPECT_EQ: a failure would print megabytes
    // The same result once more on one line, because the compact form has to arrive whole too.
    const RunResult compact = velk({"db", "list", "-c", "--socket", server.path()});
    EXPECT_EQ(compact.status, 0);
    EXPECT_TRUE(compact.out == result.dump() + "\n");
}

// VELK_TRACE=1 writes a line a call to standard error, 2 the bodies too, cut at 4 KiB; unset or
// 0, nothing; the words of a switch as 0 and 1; anything else is a usage error.
TEST(Cli, TraceLevelsOnStandardError) {
    // Longer than the 4096 bytes a traced body may have, so the response of the search is cut.
    const std::string big(5000, 'x');
    const std::string result = Json{{"s", big}}.dump();
    FakeServer server(velk_test::by_method(velk_test::answer("{}"), {{"db.select", velk_test::answer("{}")},
                                                                     {"search.query", velk_test::answer(result)}}));
    const std::string at = " on " + server.path() + ": request ";
    // answer is the full response and start the part before the first x. start has 32 characters,
    // so a body cut at 4096 bytes shows 4096 - 32 = 4064 of them. answer has 5042, which leaves
    // 946 for the "more bytes" note.
    const std::string answer = R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":2})", start = R"({"jsonrpc":"2.0","result":{"s":")";
    // The sizes are those of the bodies:
    // {"jsonrpc":"2.0","method":"db.select","params":{"name":"d"},"id":1} has 67 bytes and the
    // empty result 36. Only the time varies, so it is the one part written as a pattern.
    const std::string select = "velk_indexer trace: db.select id 1" + at + "67 bytes, HTTP 200, response 36 bytes, [0-9]+[.][0-9]{2} ms\n";
    const std::string search = "velk_indexer trace: search.query id 2" + at + "92 bytes, HTTP 200, response " +
                               std::to_string(answer.size()) + " bytes, [0-9]+[.][0-9]{2} ms\n";
    // The braces are escaped because a regular expression would read them as a repeat count.
    const std::string bodies_of_select =
        R"(velk_indexer trace:   request: \{"jsonrpc":"2.0","method":"db.select","params":\{"name":"d"\},"id":1\}\n)"
        R"(velk_indexer trace:   response: \{"jsonrpc":"2.0","result":\{\},"id":1\}\n)";
    struct Case {
        // No value means that the variable is removed from the child's environment, which differs
        // from setting it to an empty text.
        std::optional<std::string> level;
        std::string err;  // a pattern
        int status = 0;
    } cases[] = {
        {std::nullopt, ""},
        {"0", ""},
        {"1", select + search},
        {"2", select + bodies_of_select + search + "velk_indexer trace:   request: .*\n" +
                  R"(velk_indexer trace:   response: \{"jsonrpc":"2.0","result":\{"s":"x{)" + std::to_string(4096 - start.size()) +
                  "} \\[" + std::to_string(answer.size() - 4096) + " more bytes\\]\n"},
        {"off", ""},
        {"Yes", select + search},
        {"3", "Error: VELK_TRACE must be 0, 1 or 2, got '3'\n", 2},
        {"enabled", "Error: VELK_TRACE must be 0, 1 or 2, got 'enabled'\n", 2},
    };
    // -v traces as VELK_TRACE=1 does; the variable may still ask for more.
    const RunResult verbose = velk({"search", "-v", "d", "q", "--socket", server.path()});
    EXPECT_TRUE(std::regex_match(verbose.err, std::regex(select + search))) << verbose.err;
    // The flag asks for level 1 and the variable for 2, and the bodies are there: the higher level
    // counts.
    const RunResult more = velk({"--verbose", "search", "d", "q", "--socket", server.path()}, {.env = {{"VELK_TRACE", "2"}}});
    EXPECT_NE(more.err.find("velk_indexer trace:   request: "), std::string::npos);
    for (const auto& c : cases) {
        const RunResult r = velk({"search", "d", "q", "-c", "--socket", server.path()}, {.env = {{"VELK_TRACE", c.level}}});
        SCOPED_TRACE(c.level.value_or("unset"));
        EXPECT_EQ(r.status, c.status);
        // regex_match needs the whole text to fit, so any extra line fails. What a failure prints
        // is cut, since the bodies are long.
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err.substr(0, 2000);
        // The trace must not touch standard output: the result is the same at every level. A wrong
        // level ends the run before anything is printed.
        EXPECT_EQ(r.out, c.status == 0 ? result + "\n" : "");
    }
}

// -c prints the result on one line; colours come only where asked for or on a terminal, and
// leave the text as it is around them.
TEST(Cli, CompactAndColouredOutput) {
    // The string with a line break shows that it stays escaped, so the compact form really is one
    // line.
    const Json result = {{"b", {1, 2.5, nullptr}}, {"a", {{"s", "x\ny"}, {"t", true}}}, {"e", Json::object()}};
    FakeServer server(results({{"db.list", result}}));
    const std::string pretty = result.dump(2) + "\n", line = result.dump() + "\n";
    // Removes each colour sequence, from the escape character to the next m. For "\x1b[1mab" the m
    // is at 3, so 3 - 0 + 1 = 4 characters go and "ab" stays. The search goes on from the same
    // position, because the text has moved up.
    const auto plain = [](std::string text) {
        for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at)) text.erase(at, text.find('m', at) - at + 1);
        return text;
    };
    // out is the text without colours. The last row sets NO_COLOR and a dumb terminal to show that
    // an explicit "always" is stronger than both.
    struct Case {
        std::vector<std::string> args;
        velk_test::EnvChanges env;
        std::string out;
        bool colored;
    } cases[] = {
        {{"db", "list"}, {}, pretty, false},
        {{"-c", "db", "list"}, {}, line, false},
        {{"db", "--compact", "list"}, {}, line, false},
        {{"db", "list", "--color", "never"}, {}, pretty, false},
        {{"db", "list", "--color=auto"}, {}, pretty, false},  // standard output is a pipe here
        {{"db", "list", "--color", "always"}, {}, pretty, true},
        {{"--color=always", "db", "list", "-c"}, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, line, true},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--socket", server.path()});
        const RunResult r = velk(args, {.env = c.env});
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(plain(r.out), c.out);
        // Together with the check before it: without colours the text is the same, and the two
        // differ exactly when colours were expected.
        EXPECT_EQ(r.out != c.out, c.colored);
    }
    const RunResult bad = velk({"db", "list", "--color", "sometimes", "--socket", server.path()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "--color: invalid value 'sometimes': expected one of auto, always, never\nRun with --help for more information.\n");
}

TEST(Cli, ClosedStdoutIsFatal) {
    FakeServer server;
    // One run with a result and one with only help, since both have to notice that their text
    // cannot be delivered.
    for (const auto& args : std::vector<std::vector<std::string>>{{"db", "list", "--socket", server.path()}, {"--help"}}) {
        const RunResult r = velk(args, {.close_stdout = true});
        // 101 is kept apart from 1 for a failed call and 2 for a wrong command line.
        EXPECT_EQ(r.status, 101);
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    }
}

TEST(Cli, RuntimeThatCannotBeBuiltIsFatal) {
#ifdef VELK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
    // Four descriptors: the three standard streams and the dynamic loader's one.
    const RunResult r = velk_test::run({"/bin/sh", "-c", "ulimit -n 4 && exec \"$0\" -V", velk_test::velk_indexer_bin()});
    EXPECT_EQ(r.status, 101);
    // -V would print the version, so an empty output shows that the failure came first.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed building the Runtime"), std::string::npos) << r.err;
}

// A standard descriptor closed at start is held on /dev/null, so nothing the program opens
// lands there; a standard output that was closed still cannot be written.
TEST(Cli, ClosedStandardDescriptors) {
    FakeServer server;
    const std::string fatal = "velk_indexer: fatal: failed writing to standard output: Bad file descriptor\n";
    const std::string no_server = "Error: Connection error: Failed to connect to /nowhere.sock: No such file or directory\n";
    // closed lists the descriptor numbers to close before the program starts, and calls is how
    // many requests this one run should send.
    struct Case {
        const char* what;
        std::vector<int> closed;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::size_t calls;
    } const cases[] = {
        {"a result for a closed stdout", {1}, {"db", "list", "--socket", server.path()}, 101, "", fatal, 1},
        {"help for a closed stdout", {1}, {"--help"}, 101, "", fatal, 0},
        {"nothing for a closed stdout: the error alone", {1}, {"health", "--socket", "/nowhere.sock"}, 1, "", no_server, 0},
        {"stdin and stderr closed", {0, 2}, {"db", "info", "x", "--socket", server.path()}, 0, "{}\n", "", 2},
        {"all three closed", {0, 1, 2}, {"search", "x", "q", "--socket", server.path()}, 101, "", "", 2},
    };
    // A running total, because the server is shared and keeps all its requests: 1, 1, 1, 3 and 5
    // after the five cases. It also shows that a closed stdout does not stop the calls themselves,
    // only the printing.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = velk(c.args, {.closed_fds = c.closed});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // With descriptor 2 closed the fatal message has nowhere to go, so in the last case only
        // the status 101 tells of the failure.
        EXPECT_EQ(r.err, c.err);
        calls += c.calls;
        EXPECT_EQ(server.requests().size(), calls);
    }
}

// VELK_TIMEOUT bounds each call: a server that takes the request and never answers, at the
// first call or the second, ends the run with one error line naming the socket and the bound.
TEST(Cli, TimeoutBoundsEachCall) {
    // methods lists what the server has received when the bound is reached. For db info the
    // selection itself stalls, so db.info must not follow; for search and doc add the selection is
    // answered and the second call stalls.
    struct Case {
        std::vector<std::string> args;
        velk_test::Handler handler;
        std::vector<std::string> methods;
    } const cases[] = {
        {{"health"}, velk_test::stall(), {"rpc.health"}},
        {{"db", "create", "x"}, velk_test::stall(), {"db.create"}},
        {{"db", "info", "x"}, velk_test::stall(), {"db.select"}},
        {{"search", "x", "q"}, velk_test::by_method(velk_test::stall(), {{"db.select", velk_test::answer("{}")}}),
         {"db.select", "search.query"}},
        {{"doc", "add", "x", "{}"}, velk_test::by_method(velk_test::stall(), {{"db.select", velk_test::answer("{}")}}),
         {"db.select", "doc.add"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // A server for each case, so that methods() starts out empty.
        FakeServer server(c.handler);
        auto args = c.args;
        args.insert(args.end(), {"--socket", server.path()});
        const RunResult r = velk(args, {.env = {{"VELK_TIMEOUT", "0.2"}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The last part of the message says that the request had already gone out. A run that
        // never got through to the server ends with a shorter text, as ABusyServerIsWaitedFor
        // shows.
        EXPECT_EQ(r.err, "Error: Transport error: no response from " + server.path() + " within 0.2s (VELK_TIMEOUT); the server may still complete the call\n");
        EXPECT_EQ(server.methods(), c.methods);
    }
    // A server that answers in time is not cut short, and an empty value is no bound.
    FakeServer server(results({{"rpc.health", {{"status", "ok"}}}}));
    // Exponents are accepted: 0.5e2 is 50 seconds.
    for (const char* value : {"30", "0.5e2", ""}) {
        const RunResult r = velk({"health", "--socket", server.path()}, {.env = {{"VELK_TIMEOUT", value}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"status\": \"ok\"\n}\n");
    }
}

TEST(Cli, TimeoutThatIsNoPositiveNumberIsAUsageError) {
    FakeServer server;
    // Not just words are refused: zero, negative and infinite values, a leading space,
    // hexadecimal, a decimal comma, a unit, and 1e999, which is too large for a double.
    for (const char* value : {"abc", "0", "-1", "1s", " 2", "inf", "nan", "0x10", "1e999", "2,5"}) {
        // One command with a single call and one with a selection, because the check has to come
        // before either path starts.
        for (const auto& args : std::vector<std::vector<std::string>>{{"health", "--socket", server.path()},
                                                                       {"doc", "add", "x", "{}", "--socket", server.path()}}) {
            SCOPED_TRACE(std::string(value) + " " + args[0]);
            const RunResult r = velk(args, {.env = {{"VELK_TIMEOUT", value}}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("Error: VELK_TIMEOUT must be a positive number of seconds, got '") + value + "'\n");
        }
    }
    // Checked after all twenty runs, ten values with two commands each: the variable is read
    // before the socket is touched.
    EXPECT_TRUE(server.connections().empty()) << "not even the probe";
    // What ends a run before anything would be sent needs no bound.
    const RunResult help = velk({"--help"}, {.env = {{"VELK_TIMEOUT", "abc"}}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
}

// Connections that fill the accept queue of the server at `path`, held open until destroyed.
struct FullQueue {
    std::vector<int> fds;
    // Connects until the system refuses. None of these connections sends anything; each just takes
    // a place in the queue until the server accepts it.
    explicit FullQueue(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // copy adds no terminator. The structure was zeroed and the last byte is left alone, so
        // the path always ends in a zero; a longer one would be cut.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // The limit ends the loop if the queue never fills up. full then stays false, and the test
        // stops at its ASSERT.
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so that a full queue is reported as EAGAIN instead of holding up the
            // test itself.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                // Read before close, which may change errno. Any other error, such as a missing
                // socket, does not count as a full queue.
                full = errno == EAGAIN;
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
    }
    ~FullQueue() {
        for (int fd : fds) ::close(fd);
    }
    // True only when a connect was refused with EAGAIN; a test has to check it before relying on
    // the queue.
    bool full = false;
};

// A server whose accept queue is full for a moment is waited for, as a blocking connect waits,
// within the call's bound when there is one.
TEST(Cli, ABusyServerIsWaitedFor) {
    // An empty value means no bound and 5 seconds a generous one; the run has to outlast the 300
    // ms in both cases.
    for (const char* timeout : {"", "5"}) {
        SCOPED_TRACE(std::string("VELK_TIMEOUT=") + timeout);
        FakeServer server({}, {.backlog = 1, .accept_after = std::chrono::milliseconds(300)});
        // Needs a name: a temporary would be destroyed at the end of the statement and free the
        // queue before the program starts.
        const FullQueue queue(server.path());
        ASSERT_TRUE(queue.full);
        const RunResult r = velk({"doc", "add", "x", "{}", "--socket", server.path()}, {.env = {{"VELK_TIMEOUT", timeout}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(server.methods(), (std::vector<std::string>{"db.select", "doc.add"}));
    }
    // Accepts nothing for 30 seconds, far beyond the bound of the run below.
    FakeServer stuck({}, {.backlog = 1, .accept_after = std::chrono::seconds(30)});
    const FullQueue queue(stuck.path());
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = velk({"ping", "--socket", stuck.path()}, {.env = {{"VELK_TIMEOUT", "0.3"}}});
    // Ten seconds leaves room for a slow machine and is still well under 30, so the run must have
    // ended by its own bound and not because the server began to accept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    // Without the remark that the server may still complete the call, because here the connection
    // was never made and nothing was sent.
    EXPECT_EQ(r.err, "Error: Transport error: no response from " + stuck.path() + " within 0.3s (VELK_TIMEOUT)\n");
    stuck.stop();
}

// Whether the socket's selection lock is held, as a second open file description sees it.
bool selection_locked(const std::string& socket) { return velk_test::flock_held(socket + ".lock"); }

// Runs of the program take turns at "db.select" and the call after it: the lock is held while
// the server handles each of the two, and by no single call.
TEST(SelectionLock, HeldForTheSelectionAndTheCallAfterIt) {
    // Guards seen: the handler fills it while serving a request, and the test clears and compares
    // it.
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> seen;
    // The handler needs the path, but the path is known only once the server exists. So it is
    // captured by reference and filled in below, before the first run can send a request.
    std::string socket;
    FakeServer server([&](const Request& req) {
        std::lock_guard lock(mu);
        // Looked up while the program waits for this answer, so it records the state of the lock
        // during the call and not before or after it.
        seen.emplace_back(req.method(), selection_locked(socket));
        return velk_test::rpc_result("{}", req);
    });
    socket = server.path();
    using Seen = std::vector<std::pair<std::string, bool>>;
    // The pairs are the method and whether the lock was held. Commands with one call do not depend
    // on a selection and must not make others wait.
    const std::pair<std::vector<std::string>, Seen> cases[] = {
        {{"db", "info", "x"}, {{"db.select", true}, {"db.info", true}}},
        {{"search", "x", "q"}, {{"db.select", true}, {"search.query", true}}},
        {{"doc", "add", "x", "{}"}, {{"db.select", true}, {"doc.add", true}}},
        {{"db", "list"}, {{"db.list", false}}},
        {{"db", "create", "x"}, {{"db.create", false}}},
        {{"health"}, {{"rpc.health", false}}},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(args[0]);
        {
            // In a block of its own, so the mutex is free again before the program runs. Held any
            // longer, it would block the handler, and the run would wait for an answer that cannot
            // come.
            std::lock_guard lock(mu);
            seen.clear();
        }
        auto full = args;
        full.insert(full.end(), {"--socket", socket});
        const RunResult r = velk(full);
        EXPECT_EQ(r.status, 0) << r.err;
        std::lock_guard lock(mu);
        EXPECT_EQ(seen, expected);
        // The next case depends on this as well: a lock left behind would show up as true for a
        // command with a single call.
        EXPECT_FALSE(selection_locked(socket)) << "released at the end of the run";
    }
}

TEST(SelectionLock, AHeldLockIsWaitedForWithinTheBound) {
    FakeServer server;
    // An open file description of our own holds the lock, as another run would.
    const int mine = ::open((server.path() + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(mine, 0);
    // The lock belongs to this open file description, so the program, which opens the file for
    // itself, finds it taken.
    ASSERT_EQ(::flock(mine, LOCK_EX), 0);

    // A bound covers the wait for the lock too. The message names the socket and the lock file, so
    // a user can tell this from a slow server.
    const RunResult bounded = velk({"doc", "add", "x", "{}", "--socket", server.path()}, {.env = {{"VELK_TIMEOUT", "0.2"}}});
    EXPECT_EQ(bounded.status, 1);
    EXPECT_EQ(bounded.err, "Error: the selection lock of " + server.path() + " (" + server.path() +
                               ".lock) was not free within 0.2s (VELK_TIMEOUT)\n");
    EXPECT_TRUE(server.requests().empty()) << "no selection without the lock";

    // A single call takes no turn.
    RunResult r = velk({"db", "list", "--socket", server.path()});
    EXPECT_EQ(r.status, 0) << r.err;

    // Unbounded, the run waits until the lock is free, and only then selects.
    std::thread run([&] { r = velk({"db", "info", "x", "--socket", server.path()}); });
    // Gives the run time to start and reach the lock. With no pause, the next check could pass
    // simply because the program had not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still only the call from before: db.select has not been sent. Closing the descriptor
    // afterwards releases the lock and lets the run go on.
    EXPECT_EQ(server.methods(), std::vector<std::string>{"db.list"});
    ::close(mine);
    run.join();
    EXPECT_EQ(r.status, 0) << r.err;
    // The order shows that the selection came after the release and was followed by its own call.
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"db.list", "db.select", "db.info"}));
}

// A call that VELK_TIMEOUT cuts off under the lock keeps the selection until the server has
// answered it: the run ends at its bound, the next run's selection waits, and each document
// lands in the database it was sent to.
TEST(SelectionLock, ACutOffCallKeepsTheSelectionUntilTheServerAnswers) {
    using namespace std::chrono_literals;
    std::mutex mu;
    // Plays the server's one selection, shared by all connections: whoever sent db.select last
    // decides where the next document goes.
    std::string selected;
    std::vector<std::pair<std::string, std::string>> added;  // database, document
    bool first = true;
    FakeServer server([&](const Request& req) {
        std::unique_lock lock(mu);
        if (req.method() == "db.select") selected = req.json["params"]["name"].get<std::string>();
        if (req.method() == "doc.add") {
            // exchange returns the old value and stores false, so only the first doc.add is slow.
            if (std::exchange(first, false)) {  // the server is slow to handle the first one
                // The mutex is released for the pause so that another db.select could get in. If
                // the program let its lock go too early, the second run would set selected to tB
                // meanwhile, and the first document would be recorded under tB.
                lock.unlock();
                std::this_thread::sleep_for(3s);
                lock.lock();
            }
            // Reads selected after the pause, as a slow server would, so a change in between
            // becomes visible in the pair.
            added.emplace_back(selected, req.json["params"]["document"].dump());
        }
        return velk_test::rpc_result("{}", req);
    });
    const auto start = std::chrono::steady_clock::now();
    const RunResult cut = velk({"doc", "add", "tA", R"({"n":1})", "--socket", server.path()}, {.env = {{"VELK_TIMEOUT", "0.3"}}});
    // Less than the 3 seconds the handler sleeps, so the run did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the run ends at its bound";
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "Error: Transport error: no response from " + server.path() +
                           " within 0.3s (VELK_TIMEOUT); the server may still complete the call\n");
    // The run has already returned at this point, and yet the lock is taken: it outlives the
    // command that was cut off.
    EXPECT_TRUE(selection_locked(server.path())) << "held on the server's behalf";

    // Started while the first call is still being handled. It has to wait for the lock until the
    // server has answered, then select tB and add its document.
    const RunResult next = velk({"doc", "add", "tB", R"({"n":2})", "--socket", server.path()});
    EXPECT_EQ(next.status, 0) << next.err;
    {
        std::lock_guard lock(mu);
        const std::vector<std::pair<std::string, std::string>> expected = {{"tA", R"({"n":1})"}, {"tB", R"({"n":2})"}};
        // Two things at once: each document is in its own database, and the first was finished
        // before the second began.
        EXPECT_EQ(added, expected);
    }
    // Both calls are answered by now, so the lock must be free again and not stay behind for later
    // runs.
    EXPECT_FALSE(selection_locked(server.path()));
}

// Without its lock a run would act on another run's selection: it ends instead, naming the file.
TEST(SelectionLock, ALockFileThatCannotServeIsOneErrorLineAndNothingIsSent) {
    FakeServer server;
    // A directory where the lock file should be cannot serve as one, and it stays there for all
    // the runs below.
    std::filesystem::create_directory(server.path() + ".lock");
    // The three commands that select a database; the ones with a single call do not need the lock.
    for (const auto& args : {std::vector<std::string>{"doc", "add", "x", "{}"}, {"search", "x", "q"}, {"db", "info", "x"}}) {
        auto full = args;
        full.insert(full.end(), {"--socket", server.path()});
        const RunResult r = velk(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: the selection lock of " + server.path() + " (" + server.path() +
                             ".lock) cannot be taken: it is a directory\n");
    }
    // Not even the selection was sent: the lock is taken before the first request.
    EXPECT_TRUE(server.requests().empty());
}

// Only those who can use the socket can take its lock.
TEST(SelectionLock, TheLockFileTakesTheSocketsModeWhateverTheUmask) {
    FakeServer server;
    // Gives the group access, which the umask of the run below would take away from a new file.
    ASSERT_EQ(::chmod(server.path().c_str(), 0660), 0);
    // With umask 077 a file created with mode 0660 ends up as 0600, and other members of the group
    // could not open it. The mode therefore cannot come from creation alone. "$0" is the binary
    // and "$1" the socket.
    const RunResult r = velk_test::run(
        {"/bin/sh", "-c", "umask 077 && exec \"$0\" --socket \"$1\" db info x", velk_test::velk_indexer_bin(), server.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // lstat does not follow links, so the lock has to be a regular file itself and not a link to
    // one.
    ASSERT_EQ(::lstat((server.path() + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 removes the file type and keeps the permission bits with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

}  // namespace
