// doc import against the development index server: exact counts, failures by line, resume,
// interrupts, and the turns it leaves to other runs.

#include <velk_test/compress.hpp>
#include <velk_test/fake_server.hpp>
#include <velk_test/http.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velk_test::Json;
using velk_test::RunResult;

std::string docs(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i)
        out += R"({"id":")" + std::to_string(i) + R"(","title":"doc","body":"hello number )" + std::to_string(i) + "\"}\n";
    return out;
}

class Import : public testing::Test {
protected:
    RunResult velk(std::vector<std::string> args, velk_test::RunOptions options = {}) {
        args.insert(args.begin(), velk_test::velk_indexer_bin());
        args.insert(args.end(), {"--socket", server.socket});
        return velk_test::run(args, options);
    }
    std::string file(const std::string& name, const std::string& content) {
        velk_test::write_file(dir.file(name), content);
        return dir.file(name);
    }
    std::uint64_t count(const std::string& db) {
        velk_test::result_of(server.socket, "db.select", {{"name", db}});
        return velk_test::result_of(server.socket, "db.info")["doc_count"].get<std::uint64_t>();
    }
    void create(const std::string& db) { ASSERT_EQ(velk({"db", "create", db}).status, 0); }
    // The summary's counts: read, skipped, added, failed, resume_skip.
    static std::vector<std::uint64_t> counts(const std::string& out) {
        const Json s = Json::parse(out);
        return {s["read"], s["skipped"], s["added"], s["failed"], s["resume_skip"]};
    }

    velk_test::TempDir dir;
    velk_test::ServerProcess server{INDEX_SERVER_BIN, dir.file("index.sock")};
};

TEST_F(Import, LinesAndArraysAddEveryDocument) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> options;
        std::uint64_t documents;
    } const cases[] = {
        {"lines, blank ones and CRs skipped", R"({"id":"1"})" "\n\n  \n" R"({"id":"2"})" "\r\n" R"({"id":"3"})", {}, 3},
        {"an array", "\n [\n  {\"id\":\"1\"},\n  {\"id\":\"2\", \"t\": [\"],\"]}\n ]\n", {}, 2},
        {"an empty array", " [ ] ", {}, 0},
        {"lines when told", R"({"id":"1"})" "\n", {"--format", "lines"}, 1},
        {"many lines", docs(0, 500), {"--jobs", "4"}, 500},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = "db" + std::to_string(n++);
        create(db);
        std::vector<std::string> args = {"doc", "import", db, file(db + ".json", c.input)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = velk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{c.documents, 0, c.documents, 0, c.documents}));
        EXPECT_EQ(count(db), c.documents);
    }
    // Standard input, by default or as "-", between files; with one job and with several.
    const std::string second = file("second.jsonl", docs(10, 2));
    for (const std::string jobs : {"1", "3"}) {
        SCOPED_TRACE("--jobs " + jobs);
        create("in" + jobs);
        const RunResult r = velk({"doc", "import", "in" + jobs, "-", second, "--jobs", jobs}, {.stdin_data = docs(0, 3)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{5, 0, 5, 0, 5}));
        EXPECT_EQ(count("in" + jobs), 5u);
    }
}

// Every form of input, plain or compressed, from a file or standard input, adds the same documents.
TEST_F(Import, EveryInputFormAddsTheSameDocuments) {
    std::string lines, pretty = " ", array = "[";
    for (int i = 0; i < 30; ++i) {
        const Json doc = {{"id", std::to_string(i)}, {"title", "doc"}, {"body", "hello number " + std::to_string(i)}};
        lines += doc.dump() + "\n";
        pretty += doc.dump(2) + (i % 2 ? "\n" : " ");  // as jq writes them, and on one line with others
        array += (i ? ",\n" : "\n") + doc.dump(4);
    }
    array += "\n]\n";
    struct Form {
        const char* what;
        std::string bytes;
    } const forms[] = {
        {"lines", lines},
        {"pretty values", pretty},
        {"an array", array},
        {"gzip lines", velk_test::gzip({lines.substr(0, 100), lines.substr(100)})},
        {"zstd pretty values", velk_test::zstd({pretty})},
        {"gzip array", velk_test::gzip({array})},
    };
    int n = 0;
    for (const auto& form : forms) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(form.what) + (piped ? " on standard input" : " in a file"));
            const std::string db = "form" + std::to_string(n++);
            create(db);
            const RunResult r = piped ? velk({"doc", "import", db, "-"}, {.stdin_data = form.bytes})
                                      : velk({"doc", "import", db, file(db, form.bytes)});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{30, 0, 30, 0, 30}));
            ASSERT_EQ(count(db), 30u);
            velk_test::result_of(server.socket, "db.select", {{"name", db}});
            const Json hits = velk_test::result_of(server.socket, "search.query", {{"query", {{"match", "29"}}}, {"limit", 5}});
            EXPECT_NE(hits.dump().find("hello number 29"), std::string::npos) << hits.dump();
        }
    }
}

// A document past the bound is one bad document, read no further than the bound; the next is added.
TEST_F(Import, ADocumentLargerThanTheBoundIsRefusedAsItIsRead) {
    create("big");
    const std::string huge = "{\"id\":\"x\",\"body\":\"" + std::string((256u << 20) + 16, 'a') + "\"}\n";
    RunResult r = velk({"doc", "import", "big", "--on-error", "skip"}, {.stdin_data = docs(0, 1) + huge + docs(1, 1)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(standard input):2:1: the document is larger than the limit of 256 MiB\n");
    EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{3, 0, 2, 1, 3}));
    EXPECT_EQ(count("big"), 2u);
    r = velk({"doc", "add", "big", "-"}, {.stdin_data = huge});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: standard input is larger than the limit of 256 MiB\n");
    EXPECT_EQ(count("big"), 2u);
}

TEST_F(Import, AFailedDocumentIsOneLineNamingItsInputAndLine) {
    // Line 3 is no JSON, line 5 a document the server refuses (not an object).
    const std::string input = file("in.jsonl", docs(0, 2) + "{\"id\":\n" + docs(2, 1) + "[1]\n" + docs(3, 2));
    create("stop");
    RunResult r = velk({"doc", "import", "stop", input});
    EXPECT_EQ(r.status, 1);
    // One position, the document's own folded into the file's: where its text ends, here.
    EXPECT_EQ(r.err, input + ":3:7: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                             "a literal\n");
    EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{3, 0, 2, 1, 3}));
    EXPECT_EQ(count("stop"), 2u);

    create("skip");
    r = velk({"doc", "import", "skip", input, "--on-error", "skip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(input + ":3:7: syntax error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(input + ":5:1: RPC error -32602: "), std::string::npos) << r.err;
    EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{7, 0, 5, 2, 7}));
    EXPECT_EQ(count("skip"), 5u);

    // Several jobs, each on a thread of its own: the same lines, the same counts.
    create("jobs");
    r = velk({"doc", "import", "jobs", input, "--on-error", "skip", "--jobs", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(input + ":3:7: syntax error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(input + ":5:1: RPC error -32602: "), std::string::npos) << r.err;
    EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{7, 0, 5, 2, 7}));
    EXPECT_EQ(count("jobs"), 5u);
}

bool valid_utf8(const std::string& text) {
    try {
        return !Json(text).dump().empty();  // refuses invalid UTF-8
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A bad document of any kind is one line and a count, in either error mode and with any number
// of jobs; with stop, nothing after it is sent.
TEST_F(Import, AnyBadDocumentIsOneErrorLine) {
    struct Bad {
        const char* what;
        std::string line;
    } const bad[] = {
        {"invalid UTF-8", "{\"id\":\"\xFF\xFE\"}"},
        {"a NUL", std::string("{\"id\":\"a\0b\"}", 12)},
        {"nesting too deep", "{\"id\":" + std::string(600, '[') + std::string(600, ']') + "}"},
        {"a truncated value", "{\"id\":"},
    };
    int n = 0;
    for (const auto& b : bad) {
        for (const std::string mode : {"stop", "skip"}) {
            for (const std::string jobs : {"1", "3"}) {
                SCOPED_TRACE(std::string(b.what) + ", --on-error " + mode + ", --jobs " + jobs);
                const std::string db = "bad" + std::to_string(n++);
                create(db);
                const std::string input = file(db + ".jsonl", docs(0, 1) + b.line + "\n" + docs(1, 1));
                const RunResult r = velk({"doc", "import", db, input, "--on-error", mode, "--jobs", jobs});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(lines_of(r.err), 1u) << r.err;
                EXPECT_EQ(r.err.rfind(input + ":2:", 0), 0u) << r.err;
                EXPECT_TRUE(valid_utf8(r.err)) << r.err;
                const std::uint64_t added = mode == "stop" ? 1 : 2;
                EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{added + 1, 0, added, 1, added + 1}));
                EXPECT_EQ(count(db), added);
            }
        }
    }
    // Checked only, the same.
    const std::string input = file("dry.jsonl", docs(0, 1) + bad[0].line + "\n");
    const RunResult r = velk({"doc", "import", "x", input, "--dry-run", "--jobs", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("\\xFF"), std::string::npos) << "shown escaped: " << r.err;
    EXPECT_EQ(Json::parse(r.out)["valid"], 1);
}

TEST_F(Import, EveryInputIsCheckedBeforeAnythingIsSent) {
    velk_test::FakeServer fake;
    const std::string good = file("good.jsonl", docs(0, 3));
    for (const std::string& second : {dir.file("missing.jsonl"), dir.path()}) {
        SCOPED_TRACE(second);
        const RunResult r = velk_test::run({velk_test::velk_indexer_bin(), "doc", "import", "a", good, second, "--socket", fake.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error: cannot read " + second + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fake.connections().empty());
}

// A server that drops one call: the resume sends exactly what was not added, whatever --jobs was.
TEST_F(Import, AResumeSendsOnlyWhatWasNotAdded) {
    std::mutex m;
    std::map<std::string, int> received;  // document id -> times received
    bool dropped = false;
    velk_test::FakeServer fake(velk_test::by_method(velk_test::answer("{}"), {{"doc.add", [&](const velk_test::Request& req) {
        const std::string id = req.json["params"]["document"]["id"];
        const std::lock_guard guard(m);
        ++received[id];
        if (id == "20" && !dropped) {
            dropped = true;
            return velk_test::Reply{""};  // closed without an answer
        }
        return velk_test::rpc_result(R"({"id":1})", req);
    }}}));
    const std::string input = file("in.jsonl", docs(0, 40)), results = dir.file("results.jsonl");
    const auto import = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {velk_test::velk_indexer_bin(), "doc", "import", "a", input, "--jobs", "4",
                                         "--results", results, "--socket", fake.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        return velk_test::run(args);
    };
    RunResult r = import({});
    EXPECT_EQ(r.status, 1);
    const Json first = Json::parse(r.out);
    ASSERT_EQ(first["unanswered"].size(), 1u) << r.out;
    EXPECT_EQ(first["unanswered"][0]["line"], 21);
    bool marked = false;
    for (std::istringstream lines(velk_test::read_file(results)); std::getline(lines, r.err);)
        marked = marked || (Json::parse(r.err)["line"] == 21 && Json::parse(r.err).value("unanswered", false));
    EXPECT_TRUE(marked) << "the results mark it as unanswered";
    const auto taken = [&] {
        const std::lock_guard guard(m);
        return received;
    };
    const auto before = taken();

    r = import({"--resume", results});
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = taken();
    for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(i);
        EXPECT_EQ(after[id], id == "20" ? 2 : 1) << "document " << id << " (" << before.count(id) << " before)";
    }
    EXPECT_EQ(Json::parse(r.out)["added"].get<std::uint64_t>() + first["added"].get<std::uint64_t>(), 40u);
    // The results were appended to: they record the whole input now, and a second resume sends nothing.
    r = import({"--resume", results});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["added"], 0);
    EXPECT_EQ(Json::parse(r.out)["skipped"], 40);
}

// An input that stops being one: what came before it is added, and the run says where.
TEST_F(Import, ABrokenArrayStopsWhereItBreaks) {
    struct Case {
        std::string input;
        std::vector<std::string> options;
        std::uint64_t added;
        std::string error;
    } const cases[] = {
        {"[{\"id\":\"1\"},\n {\"id\":\"2\"}", {}, 1, ":2:2: the array of documents is not closed"},
        {"[{\"id\":\"1\"}] {\"id\":\"2\"}", {}, 1, ":1:14: unexpected text after the array of documents"},
        {"\n  {\"id\":\"1\"}", {"--format", "array"}, 0, ":2:3: expected '[' to begin the array of documents"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string db = "db" + std::to_string(n++);
        create(db);
        const std::string input = file(db + ".json", c.input);
        std::vector<std::string> args = {"doc", "import", db, input};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = velk(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + input + c.error + "\n");
        EXPECT_EQ(Json::parse(r.out)["added"], c.added);
        EXPECT_EQ(count(db), c.added);
    }
}

TEST_F(Import, ResumingWithSkipAddsEachDocumentOnce) {
    const std::string input = file("in.jsonl", docs(0, 5) + "oops\n" + docs(5, 4));
    create("a");
    RunResult r = velk({"doc", "import", "a", input});
    EXPECT_EQ(r.status, 1);
    const std::uint64_t resume = Json::parse(r.out)["resume_skip"];
    EXPECT_EQ(resume, 6u) << "the bad line was reported, so it is behind";
    r = velk({"doc", "import", "a", input, "--skip", std::to_string(resume)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts(r.out), (std::vector<std::uint64_t>{10, 6, 4, 0, 10}));
    EXPECT_EQ(count("a"), 9u);
}

TEST_F(Import, ADryRunChecksEverythingAndConnectsNowhere) {
    velk_test::FakeServer fake;
    const std::string input = file("in.jsonl", docs(0, 3) + "nope\n" + docs(3, 1));
    const RunResult r = velk_test::run({velk_test::velk_indexer_bin(), "doc", "import", "a", input, "--dry-run",
                                        "--on-error", "skip", "--socket", fake.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, input.size() + 6), input + ":4:2: ");  // where "nope" stops being JSON
    const Json summary = Json::parse(r.out);
    EXPECT_EQ(summary["valid"], 4);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_TRUE(fake.connections().empty());
    // The summary is printed as every result is: on one line with -c.
    const RunResult compact = velk_test::run({velk_test::velk_indexer_bin(), "doc", "import", "a", input, "--dry-run",
                                              "-c", "--on-error", "skip", "--socket", fake.path()});
    ASSERT_EQ(compact.out.find('\n'), compact.out.size() - 1);
    // The same but for the clock.
    Json same = Json::parse(compact.out), expected = summary;
    for (Json* s : {&same, &expected}) s->erase("seconds"), s->erase("per_second");
    EXPECT_EQ(same, expected);
}

// The first SIGINT sends nothing more and waits for the calls in flight: what the summary
// counts as added is what the server holds.
// One job or several, SIGHUP and SIGTERM as SIGINT.
TEST_F(Import, AnInterruptedImportSaysExactlyWhatWasAdded) {
    const std::string input = file("in.jsonl", docs(0, 200000));
    const std::pair<std::string, int> cases[] = {{"1", SIGINT}, {"3", SIGINT}, {"1", SIGHUP}, {"3", SIGTERM}};
    for (const auto& [jobs, signal] : cases) {
        SCOPED_TRACE("--jobs " + jobs + ", signal " + std::to_string(signal));
        const std::string db = "a" + jobs + "-" + std::to_string(signal), log = dir.file(db + ".log");
        create(db);
        velk_test::Child import(
            {velk_test::velk_indexer_bin(), "doc", "import", db, input, "--jobs", jobs, "--socket", server.socket}, log);
        std::this_thread::sleep_for(500ms);
        import.signal(signal);
        EXPECT_EQ(import.wait_exit(30s), 128 + signal);
        const Json summary = Json::parse(velk_test::read_file(log));
        EXPECT_GT(summary["added"].get<std::uint64_t>(), 0u);
        EXPECT_LT(summary["added"].get<std::uint64_t>(), 200000u);
        EXPECT_EQ(summary["added"].get<std::uint64_t>(), count(db));
        EXPECT_EQ(summary["resume_skip"], summary["added"]);
        EXPECT_TRUE(summary["unanswered"].empty());
    }
}

// A call that never ends: the first signal waits for it, the second ends the run at once and
// lists the document as unanswered, with one job (a blocking call) as with several.
TEST_F(Import, ASecondSignalEndsARunStuckOnACall) {
    const std::string input = file("in.jsonl", docs(0, 3));
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("--jobs " + jobs);
        velk_test::FakeServer fake(velk_test::by_method(velk_test::stall(), {{"db.select", velk_test::answer("{}")}}));
        const std::string log = dir.file("stuck" + jobs + ".log");
        velk_test::Child import(
            {velk_test::velk_indexer_bin(), "doc", "import", "a", input, "--jobs", jobs, "--socket", fake.path()}, log);
        const std::size_t calls = 1 + std::stoul(jobs);  // the selection, then a stuck call per job
        ASSERT_TRUE(velk_test::wait_until([&] { return fake.connections().size() >= calls; }, 10s));
        std::this_thread::sleep_for(100ms);
        import.signal(SIGINT);
        EXPECT_EQ(import.wait_exit(300ms), std::nullopt) << "the first signal waits for the call";
        import.signal(SIGINT);
        EXPECT_EQ(import.wait_exit(10s), 130);
        const Json summary = Json::parse(velk_test::read_file(log));
        EXPECT_EQ(summary["added"], 0);
        EXPECT_EQ(summary["resume_skip"], 0);
        ASSERT_EQ(summary["unanswered"].size(), calls - 1);
        EXPECT_EQ(summary["unanswered"][0]["line"], 1);
    }
}

// The import holds the selection lock in short slices: another run gets its turn in between.
TEST_F(Import, ASearchDuringALongImportGetsItsTurn) {
    create("a");
    create("b");
    const std::string input = file("in.jsonl", docs(0, 200000));
    // What a search costs here with no import beside it (a sanitizer build on a busy machine
    // takes a while to start): the import may add a second to it at most.
    const auto alone_start = std::chrono::steady_clock::now();
    ASSERT_EQ(velk({"search", "b", "hello"}).status, 0);
    const auto alone = std::chrono::steady_clock::now() - alone_start;
    velk_test::Child import(
        {velk_test::velk_indexer_bin(), "doc", "import", "a", input, "--socket", server.socket}, dir.file("import.log"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(import.running());
    // A search with a bound waits for the lock as one without does.
    for (const auto& env : {velk_test::EnvChanges{}, velk_test::EnvChanges{{"VELK_TIMEOUT", "20"}}}) {
        SCOPED_TRACE(env.empty() ? "no bound" : "VELK_TIMEOUT=20");
        const auto start = std::chrono::steady_clock::now();
        const RunResult search = velk({"search", "b", "hello"}, {.env = env});
        EXPECT_LT(std::chrono::steady_clock::now() - start, alone + 1s);
        EXPECT_EQ(search.status, 0) << search.err;
    }
    import.signal(SIGTERM);
    EXPECT_EQ(import.wait_exit(30s), 143);
    EXPECT_EQ(count("b"), 0u) << "nothing of the import went to the searched database";
}

}  // namespace
