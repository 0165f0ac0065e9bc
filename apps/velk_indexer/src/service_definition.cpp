#include "service_definition.hpp"

#include <velk/proc_sdk/builders.hpp>

#include <velk/openrpc/utf8.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace velk_indexer::suite {

using namespace velk_proc_sdk;
namespace {

std::string join_path(std::string_view dir, std::string_view file) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(file);
    return out;
}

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
    check.openrpc_socket = std::string(home) + "/velk/var/sockets/" + std::string(c.name) + ".sock";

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

openrpc::Outcome<ServiceBuildResult> build_service_definition() {
    auto dir = program_dir();
    if (!dir) return dir.error();
    return build_service_definition(*dir, home_dir());
}

openrpc::Outcome<std::string> program_dir(const std::string& exe_link) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(exe_link.c_str(), buf.data(), buf.size());
        if (n < 0) return openrpc::Error::msg(std::system_category().message(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<std::size_t>(n));
            const auto slash = exe.rfind('/');
            if (exe == "/") return openrpc::Error::msg("executable path has no parent directory: /");
            // A bare file name lies in the current directory, given as the empty path.
            std::string dir = slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
            return openrpc::utf8::lossy(dir);
        }
        buf.resize(buf.size() * 2);  // possibly truncated: retry with more room
    }
}

std::optional<std::string> passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::string home_dir(const EnvLookup& env, const PasswdHomeLookup& passwd) {
    if (auto home = env("HOME"); home && !home->empty()) return openrpc::utf8::lossy(*home);
    if (auto home = passwd(); home && !home->empty()) return openrpc::utf8::lossy(*home);
    return {};
}

std::string home_dir() { return home_dir(process_env, passwd_home); }

}  // namespace velk_indexer::suite
