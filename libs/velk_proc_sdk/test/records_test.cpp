// The exact JSON of the definition records, the parameter records and what the builders make
// of them.

#include <velk/proc_sdk/builders.hpp>
#include <velk/proc_sdk/records.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::proc {
namespace {

// Pins the compact JSON text of the records in velk::proc, so that member order, left-out members
// and number format all count. A test fills a record by hand or through ActionBuilder and
// ServiceBuilder, turns it into text here and compares it with a literal. A failed write becomes a
// text in angle brackets that equals no expected JSON, so its message shows up in the failed
// comparison. The builder tests run over tables: a case holds a function from builder to builder,
// and the loop supplies the fresh builder before it and the build() after it.
template <class T>
std::string compact(const T& record) {
    auto text = velk::openrpc::write_compact(record);
    if (!text) return "<write failed: " + text.error().message + ">";
    return *text;
}

TEST(Records, EveryActionMemberInAlphabeticalOrder) {
    ActionSpec spec;
    // The second dependency has no type, and its object is {"action":"cache"}: an unset optional
    // drops its member instead of writing null.
    spec.depends_on = std::vector<ActionDep>{{"db", "hard"}, {"cache", std::nullopt}};
    spec.description = "d";
    spec.dir = "/srv";
    // Given as B, A and written as A, B, because std::map iterates in key order.
    spec.env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
    // The negative port is written as it stands: the expected text has -8080, so writing applies
    // no range check.
    spec.health_checks = std::vector<HealthCheck>{
        {.http_url = "http://x/health", .openrpc_http_url = "http://x/rpc", .tcp_port = -8080}};
    spec.interpreter = "bash";
    // A false is a value and has to be written; the same goes for the 0 of stop_timeout_ms and the
    // false of tty below. Only an unset member may disappear.
    spec.is_process = false;
    spec.kill_other = KillOther{"old", std::vector<std::int64_t>{-1, 80}, std::vector<std::string>{"velk"},
                                std::vector<std::string>{"/tmp/s"}};
    spec.log_level_max = -3;
    spec.name = "n";
    spec.retry_policy = RetryPolicy{.stability_period_ms = 100};
    // The values follow the order cron, end_time, interval_ms, nr_of_instances, start_time, so the
    // last 1 is the start time. Different numbers make a swap of two members visible.
    spec.schedule_policy = SchedulePolicy{"* * * * *", 2, 3, 4, 1};
    spec.script = "s";
    spec.stop_signal = "SIGINT";
    spec.stop_timeout_ms = 0;
    spec.tags = std::vector<std::string>{"a", "b"};
    spec.timeout_ms = 9;
    spec.tty = false;

    // The nested objects are in alphabetical order too, while arrays keep the order they were
    // given in, such as [-1,80] for port.
    EXPECT_EQ(compact(spec),
              R"({"depends_on":[{"action":"db","dep_type":"hard"},{"action":"cache"}],"description":"d",)"
              R"("dir":"/srv","env":{"A":"1","B":"2"},)"
              R"("health_checks":[{"http_url":"http://x/health","openrpc_http_url":"http://x/rpc","tcp_port":-8080}],)"
              R"("interpreter":"bash","is_process":false,)"
              R"("kill_other":{"action":"old","port":[-1,80],"process_filters":["velk"],"socket":["/tmp/s"]},)"
              R"("log_level_max":-3,"name":"n","retry_policy":{"stability_period_ms":100},)"
              R"("schedule_policy":{"cron":"* * * * *","end_time":2,"interval_ms":3,"nr_of_instances":4,)"
              R"("start_time":1},"script":"s","stop_signal":"SIGINT","stop_timeout_ms":0,"tags":["a","b"],)"
              R"("timeout_ms":9,"tty":false})");
}

// An optional that holds a default record is not the same as an unset one: the first gives {} and
// the second nothing. A writer that dropped empty objects would lose this difference.
TEST(Records, PresentNestedRecordWithoutMembersIsEmptyObject) {
    ActionSpec spec;
    spec.name = "n";
    spec.script = "s";
    spec.retry_policy = RetryPolicy{};
    spec.kill_other = KillOther{};
    spec.schedule_policy = SchedulePolicy{};
    spec.health_checks = std::vector<HealthCheck>{{.health_check_policy = HealthCheckPolicy{}}};
    EXPECT_EQ(compact(spec), R"({"health_checks":[{"health_check_policy":{}}],"kill_other":{},"name":"n",)"
                             R"("retry_policy":{},"schedule_policy":{},"script":"s"})");

    // Filled by hand, the service has neither class nor status in its text. The "user" and "start"
    // seen in other tests come from ServiceBuilder.
    ServiceSpec service;
    service.name = "svc";
    service.dependencies = DependencyDef{};
    EXPECT_EQ(compact(service), R"({"dependencies":{},"name":"svc"})");
}

TEST(Records, EveryServiceMemberWithKeywordNamesUnmangled) {
    // Positional values in the order actions, class, critical, dependencies, description, name,
    // status. The dependencies take after, conflicts, requires, wants. critical is false here and
    // still written, since it was set by hand; the builder leaves a false out.
    ServiceConfig config{"ctx",
                         {std::vector<std::string>{"a"}, "system", false,
                          DependencyDef{std::vector<std::string>{"x"}, std::vector<std::string>{"y"},
                                        std::vector<std::string>{"z"}, std::vector<std::string>{"w"}},
                          "d", "svc", "stop"}};
    EXPECT_EQ(compact(config),
              R"({"context_name":"ctx","service":{"actions":["a"],"class":"system","critical":false,)"
              R"("dependencies":{"after":["x"],"conflicts":["y"],"requires":["z"],"wants":["w"]},)"
              R"("description":"d","name":"svc","status":"stop"}})");
}

// Unlike the definition records, these keep the order of their declaration: name comes before
// context, which alphabetical order would reverse.
TEST(Records, ParameterRecordsInDeclarationOrderWithoutAbsentMembers) {
    EXPECT_EQ(compact(ServiceStartInput{"s", std::nullopt, std::nullopt}), R"({"name":"s"})");
    EXPECT_EQ(compact(ServiceStartInput{"s", "c", false}),
              R"({"name":"s","context":"c","replace_existing_jobs":false})");
    EXPECT_EQ(compact(ServiceStopInput{"s", "c", true}), R"({"name":"s","context":"c","remove_jobs":true})");
    EXPECT_EQ(compact(ServiceStatusInput{"s", "c"}), R"({"name":"s","context":"c"})");
    EXPECT_EQ(compact(ServiceStatusInput{"s", std::nullopt}), R"({"name":"s"})");
    // Both orders meet here: spec stands before context in the outer record, while the members
    // inside spec stay alphabetical.
    EXPECT_EQ(compact(ActionSetInput{ActionBuilder::create("a", "/b").build(), "c"}),
              R"({"spec":{"name":"a","script":"/b"},"context":"c"})");
    EXPECT_EQ(compact(ServiceSetInput{{"core", ServiceBuilder::create("s").build().service}}),
              R"({"config":{"context_name":"core","service":{"class":"user","name":"s","status":"start"}}})");
}

// One row of the table: steps gets a fresh builder by value and returns the changed one, and json
// is the exact text of what build() then makes of it.
struct ActionCase {
    const char* what;
    std::function<ActionBuilder(ActionBuilder)> steps;
    const char* json;
};

TEST(ActionBuilder, Steps) {
    const ActionCase cases[] = {
        {"fresh builder: name and script only", [](ActionBuilder b) { return b; }, R"({"name":"n","script":"/s"})"},
        {"second env value for a key wins",
         [](ActionBuilder b) { return std::move(b).env("K", "1").env("K", "2"); },
         R"({"env":{"K":"2"},"name":"n","script":"/s"})"},
        {"env keys accumulate",
         [](ActionBuilder b) { return std::move(b).env("Z", "1").env("A", "2"); },
         R"({"env":{"A":"2","Z":"1"},"name":"n","script":"/s"})"},
        {"setters replace earlier values",
         [](ActionBuilder b) {
             // Each setter is called twice with different values, so a setter that kept its first
             // value or collected both would fail.
             return std::move(b).interpreter("sh").interpreter("exec").stop_signal("SIGINT").stop_signal("SIGTERM");
         },
         R"({"interpreter":"exec","name":"n","script":"/s","stop_signal":"SIGTERM"})"},
        {"health_check keeps only the last check",
         [](ActionBuilder b) {
             // The second call replaces the whole list, so {"action":"first"} is gone and one
             // element remains. env differs: it adds to what is there.
             return std::move(b).health_check({.action = "first"}).health_check({.tcp_port = 9});
         },
         R"({"health_checks":[{"tcp_port":9}],"name":"n","script":"/s"})"},
        {"empty retry policy", [](ActionBuilder b) { return std::move(b).retry_policy({}); },
         R"({"name":"n","retry_policy":{},"script":"/s"})"},
        {"flags and numbers",
         [](ActionBuilder b) { return std::move(b).is_process(false).stop_timeout_ms(-1); },
         R"({"is_process":false,"name":"n","script":"/s","stop_timeout_ms":-1})"},
    };
    for (const auto& c : cases) {
        // Adds the name of the case to a failure message, which would otherwise show only the two
        // JSON texts.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compact(c.steps(ActionBuilder::create("n", "/s")).build()), c.json);
    }
}

// Called on an lvalue, a step works on a copy. base is const and is built after with_env was made
// from it, so a K in its text would mean that the two share state.
TEST(ActionBuilder, LvalueStepsLeaveTheOriginalUntouched) {
    const auto base = ActionBuilder::create("n", "/s");
    const auto with_env = base.env("K", "v");
    EXPECT_EQ(compact(base.build()), R"({"name":"n","script":"/s"})");
    EXPECT_EQ(compact(with_env.build()), R"({"env":{"K":"v"},"name":"n","script":"/s"})");
}

// The context has a field of its own because build() returns it beside the service and not inside
// the service's JSON.
struct ServiceCase {
    const char* what;
    std::function<ServiceBuilder(ServiceBuilder)> steps;
    const char* context;
    const char* service_json;
};

TEST(ServiceBuilder, BuildRules) {
    const ServiceCase cases[] = {
        {"fresh builder", [](ServiceBuilder b) { return b; }, "core",
         R"({"class":"user","name":"svc","status":"start"})"},
        {"actions listed in the order added",
         [](ServiceBuilder b) {
             // "b" is added first and stays first: the actions are a list, not a sorted map. The
             // service names them only; the full specs travel in ServiceBuildResult::actions.
             return std::move(b)
                 .action(ActionBuilder::create("b", "/b").build())
                 .action(ActionBuilder::create("a", "/a").build());
         },
         "core", R"({"actions":["b","a"],"class":"user","name":"svc","status":"start"})"},
        {"empty texts become absent members",
         [](ServiceBuilder b) { return std::move(b).description("").status("").service_class(""); }, "core",
         R"({"name":"svc"})"},
        {"description", [](ServiceBuilder b) { return std::move(b).description("a \"quoted\" — text"); }, "core",
         R"({"class":"user","description":"a \"quoted\" — text","name":"svc","status":"start"})"},
        {"requires alone", [](ServiceBuilder b) { return std::move(b).require("db"); }, "core",
         R"({"class":"user","dependencies":{"requires":["db"]},"name":"svc","status":"start"})"},
        {"after alone", [](ServiceBuilder b) { return std::move(b).after("net"); }, "core",
         R"({"class":"user","dependencies":{"after":["net"]},"name":"svc","status":"start"})"},
        {"requires and after",
         [](ServiceBuilder b) { return std::move(b).require("db").after("net").after("fs"); }, "core",
         R"({"class":"user","dependencies":{"after":["net","fs"],"requires":["db"]},"name":"svc","status":"start"})"},
        {"critical false is left out", [](ServiceBuilder b) { return std::move(b).critical(false); }, "core",
         R"({"class":"user","name":"svc","status":"start"})"},
        {"critical true", [](ServiceBuilder b) { return std::move(b).critical(true); }, "core",
         R"({"class":"user","critical":true,"name":"svc","status":"start"})"},
        {"empty context kept", [](ServiceBuilder b) { return std::move(b).context(""); }, "",
         R"({"class":"user","name":"svc","status":"start"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The steps start from a builder with only a name, so class "user" and status "start" in
        // the expected texts are defaults, which an empty text can remove again.
        const ServiceBuildResult r = c.steps(ServiceBuilder::create("svc")).build();
        EXPECT_EQ(r.context, c.context);
        EXPECT_EQ(compact(r.service), c.service_json);
    }
}

TEST(ServiceBuilder, CarriesActionSpecsAndKeepsAnEmptyName) {
    const auto spec = ActionBuilder::create("a", "/a").env("K", "v").build();
    // An empty name is written as "name":"", whereas an empty description, status or class drops
    // its member.
    const ServiceBuildResult r = ServiceBuilder::create("").action(spec).build();
    // Has to stop the test on failure, since the next check reads element 0.
    ASSERT_EQ(r.actions.size(), 1u);
    EXPECT_EQ(compact(r.actions[0]), compact(spec));
    EXPECT_EQ(compact(r.service), R"({"actions":["a"],"class":"user","name":"","status":"start"})");
}

}  // namespace
}  // namespace velk::proc
