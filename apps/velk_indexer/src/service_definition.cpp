/*
 * Describes the suite to the supervisor as one service with a server action and a UI action built
 * from the same template. The overload without arguments passes the running program's link and the
 * process lookups to the second, which resolves the directories and turns them into text for the
 * first, which assembles the record.
 */
#include "service_definition.hpp"

#include <velk/proc_sdk/builders.hpp>

#include <velk/env/sockets.hpp>

#include <velk/json/utf8.hpp>

namespace velk::cli::suite {

using namespace velk::proc;
namespace {

// "/opt/bin" and "/opt/bin/" both give "/opt/bin/x" for the file "x"; an empty directory leaves
// the name relative.
std::string join_path(std::string_view dir, std::string_view file) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(file);
    return out;
}

// What differs between the two actions; everything else is fixed in component_action.
struct Component {
    std::string_view name;
    std::int64_t start_timeout_ms;
    std::int64_t start_period_ms;
};

ActionSpec component_action(const Component& c, std::string_view program_dir, std::string_view home) {
    RetryPolicy retry;
    retry.backoff = true;
    retry.delay_ms = 2000;
    retry.max_attempts = 5;
    retry.max_delay_ms = 60000;
    retry.start_timeout_ms = c.start_timeout_ms;

    HealthCheckPolicy timing;
    timing.interval_ms = 2000;
    timing.retries = 3;
    timing.start_period_ms = c.start_period_ms;
    timing.timeout_ms = 5000;

    HealthCheck check;
    check.action = std::string(c.name);
    check.health_check_policy = timing;
    // The socket path comes from home and the component's name, so the component must listen at
    // that same path for its check to reach it.
    check.openrpc_socket = velk::env::component_socket(home, c.name);

    // The one name serves as action name, executable file name, health-check action and socket
    // key, so changing it changes all four.
    return ActionBuilder::create(c.name, join_path(program_dir, c.name))
        .interpreter("exec")
        .stop_signal("SIGTERM")
        .stop_timeout_ms(10000)
        .env(log_filter_variable, "info")
        .retry_policy(retry)
        .is_process(true)
        .health_check(check)
        .build();
}

}  // namespace

ServiceBuildResult build_service_definition(std::string_view program_dir, std::string_view home) {
    // The server gets longer to come up than the UI.
    const Component server{server_action, 60000, 5000};
    const Component ui{ui_action, 30000, 3000};
    return ServiceBuilder::create(service_name)
        .description(service_description)
        .action(component_action(server, program_dir, home))
        .action(component_action(ui, program_dir, home))
        .build();
}

velk::openrpc::Outcome<ServiceBuildResult> build_service_definition(const std::string& exe_link,
                                                              const velk::env::EnvLookup& env,
                                                              const velk::env::PasswdHomeLookup& passwd) {
    auto dir = velk::env::program_dir(exe_link);
    if (!dir) return dir.error();
    // Looked up only once the link has been read, so a link failure is the error returned.
    const std::string home = velk::env::home_or_passwd(env, passwd);
    return build_service_definition(velk::json::utf8::lossy(*dir), velk::json::utf8::lossy(home));
}

velk::openrpc::Outcome<ServiceBuildResult> build_service_definition() {
    // On Linux this link leads to the running executable, whatever PATH or the working directory
    // is.
    return build_service_definition("/proc/self/exe", velk::env::process_env, velk::env::passwd_home);
}

}  // namespace velk::cli::suite
