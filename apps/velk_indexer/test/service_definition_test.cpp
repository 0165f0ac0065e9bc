// The suite's service definition: exact registration bytes, paths and directories.

#include "../src/service_definition.hpp"

#include <velk/proc_sdk/lifecycle.hpp>

#include <velk_test/fake_supervisor.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::cli {
namespace {

using namespace velk::proc;
using namespace velk_proc_test;
using Strings = std::vector<std::string>;

TEST(StartService, SendsTheSuiteDefinitionByteForByte) {
    // The scripted state is already running with pid 42, so the start ends after a single status
    // request, and that pid shows up in the printed line.
    velk_test::FakeServer server(supervisor(statuses({R"({"state":"running","pid":42})"})));
    const auto client = connect(server);
    Lines lines;
    auto def = suite::build_service_definition("/opt/velk/bin", "/home/u");
    auto done = velk_test::run_awaitable(
        start_service(client, std::move(def), "velk_indexer", suite::start_timeout, lines.sink()));
    ASSERT_TRUE(done) << done.error();

    // Read only after the start has finished, so the list holds the requests of the whole exchange
    // in order. Just the bodies are compared, not the HTTP heads.
    Strings bodies;
    for (const auto& r : server.requests()) bodies.push_back(r.body);
    // The script lies under the program directory and the socket under the home directory, so
    // swapping the two arguments would fail here. Keys within the spec are in alphabetical order,
    // and since the text is compared whole, a reordered key or a changed default fails just as a
    // wrong path does.
    const std::string server_spec =
        R"({"env":{"VELK_LOG":"info"},"health_checks":[{"action":"velk_indexer_server",)"
        R"("health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
        R"("openrpc_socket":"/home/u/velk/var/sockets/velk_indexer_server.sock"}],"interpreter":"exec",)"
        R"("is_process":true,"name":"velk_indexer_server","retry_policy":{"backoff":true,"delay_ms":2000,)"
        R"("max_attempts":5,"max_delay_ms":60000,"start_timeout_ms":60000},)"
        R"("script":"/opt/velk/bin/velk_indexer_server","stop_signal":"SIGTERM","stop_timeout_ms":10000})";
    // Apart from names and paths, the UI differs from the server in two values: a start period of
    // 3000 ms instead of 5000, and a start timeout of 30000 ms instead of 60000.
    const std::string ui_spec =
        R"({"env":{"VELK_LOG":"info"},"health_checks":[{"action":"velk_indexer_ui",)"
        R"("health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":3000,"timeout_ms":5000},)"
        R"("openrpc_socket":"/home/u/velk/var/sockets/velk_indexer_ui.sock"}],"interpreter":"exec",)"
        R"("is_process":true,"name":"velk_indexer_ui","retry_policy":{"backoff":true,"delay_ms":2000,)"
        R"("max_attempts":5,"max_delay_ms":60000,"start_timeout_ms":30000},)"
        R"("script":"/opt/velk/bin/velk_indexer_ui","stop_signal":"SIGTERM","stop_timeout_ms":10000})";
    // Order matters as much as content: both actions are set before the service that lists them by
    // name, and the service is set before it is started and asked for its status. The ids count up
    // from 1 across the whole exchange, so an extra or missing request shifts those after it.
    EXPECT_EQ(bodies, (Strings{
                          R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":)" + server_spec + R"(},"id":1})",
                          R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":)" + ui_spec + R"(},"id":2})",
                          R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core",)"
                          R"("service":{"actions":["velk_indexer_server","velk_indexer_ui"],"class":"user",)"
                          R"("description":"Velk Indexer — full-text search server and admin UI",)"
                          R"("name":"velk_indexer","status":"start"}}},"id":3})",
                          R"({"jsonrpc":"2.0","method":"service.start","params":{"name":"velk_indexer"},"id":4})",
                          R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"velk_indexer"},"id":5})",
                      }));
    // The sink receives this one line and nothing else; "Some(42)" is part of the expected text.
    EXPECT_EQ(*lines.lines, Strings{"velk_indexer started successfully (pid: Some(42))"});
}

TEST(SuiteDefinition, PathsJoinedFromDirectories) {
    struct Case {
        // The edge cases of joining: "/" must not give a double slash, an empty program directory
        // leaves the bare file name with no leading slash, and an empty home still gives a socket
        // path starting at "/velk".
        const char* program_dir;
        const char* home;
        const char* server_script;
        const char* server_socket;
    } const cases[] = {
        {"/opt/bin", "", "/opt/bin/velk_indexer_server", "/velk/var/sockets/velk_indexer_server.sock"},
        {"/", "/root", "/velk_indexer_server", "/root/velk/var/sockets/velk_indexer_server.sock"},
        {"", "/h", "velk_indexer_server", "/h/velk/var/sockets/velk_indexer_server.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program_dir);
        const auto def = suite::build_service_definition(c.program_dir, c.home);
        EXPECT_EQ(def.actions.at(0).script, c.server_script);
        EXPECT_EQ(def.actions.at(0).health_checks.value().at(0).openrpc_socket, c.server_socket);
    }
}

// The directories' rules are pinned with velk_env's; here, which home the definition takes and
// that both directories become text.
TEST(SuiteDefinition, DirectoriesOfTheProgramAsText) {
    velk_test::TempDir dir;
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* exe;
        // Bytes that are not UTF-8 become U+FFFD, as in "/h\xff" and the cut-off sequence in
        // "/p\xc3". HOME wins over the passwd entry when it has a value; an empty HOME falls
        // through to passwd, and with neither the home is empty, giving "/velk/var/...".
        Env env;
        std::optional<std::string> passwd;
        const char* server_script;
        const char* ui_socket;
    } const cases[] = {
        {"/opt/v\xff/velk_indexer", {{"HOME", "/h\xff"}}, "/home/pw", "/opt/v\uFFFD/velk_indexer_server",
         "/h\uFFFD/velk/var/sockets/velk_indexer_ui.sock"},
        {"/opt/bin/velk_indexer", {{"HOME", ""}}, "/p\xc3", "/opt/bin/velk_indexer_server",
         "/p\uFFFD/velk/var/sockets/velk_indexer_ui.sock"},
        {"/velk_indexer", {}, std::nullopt, "/velk_indexer_server", "/velk/var/sockets/velk_indexer_ui.sock"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        // The counter gives each case a link name of its own, since symlink fails on a name that
        // exists.
        const std::string link = dir.file("exe" + std::to_string(n++));
        // The link plays the part of the running program's own link. Its target need not exist:
        // the directory comes from the target's text, so "/opt/bin/velk_indexer" gives
        // "/opt/bin/velk_indexer_server" and the temporary directory never appears in the result.
        ASSERT_EQ(::symlink(c.exe, link.c_str()), 0);
        // Keeps an unset variable (nullopt) apart from one set to the empty string, as the second
        // and third cases need.
        const auto env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        const auto def = suite::build_service_definition(link, env, [&] { return c.passwd; });
        ASSERT_TRUE(def) << def.error().message;
        // The server's script shows the program directory and the UI's socket the home, so one
        // case covers both conversions and both actions.
        EXPECT_EQ(def->actions.at(0).script, c.server_script);
        EXPECT_EQ(def->actions.at(1).health_checks.value().at(0).openrpc_socket, c.ui_socket);
    }

    // No link was made under this name, so reading it fails and the system's error text comes back
    // as the error instead of a definition with made-up paths.
    const auto missing = suite::build_service_definition(dir.file("missing"), velk::env::process_env, velk::env::passwd_home);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace velk::cli
