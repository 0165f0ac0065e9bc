/*
 * Finds the supervisor's socket by handing the search to velk_env, with a variant that also runs
 * an ownership check on the result.
 */
#include <velk/proc_sdk/sockets.hpp>

#include <velk/env/sockets.hpp>

#include <utility>

namespace velk_proc_sdk::sockets {

std::string default_path(const std::string& run_candidate, const velk_env::EnvLookup& env) {
    return velk_env::supervisor_socket({.run_candidate = run_candidate}, env);
}

std::string default_path() { return velk_env::supervisor_socket(); }

openrpc::Outcome<std::string> trusted_default_path(const velk_env::OwnerCheck& check) {
    auto found = velk_env::find_supervisor_socket({}, velk_env::process_env);
    // The check takes the whole search result, not just the path, so the path is moved out only
    // afterwards.
    if (auto trusted = velk_env::check_supervisor_socket(found, check); !trusted) return trusted.error();
    return std::move(found.path);
}

}  // namespace velk_proc_sdk::sockets
