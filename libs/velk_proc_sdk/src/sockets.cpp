/*
 * Finds the supervisor's socket path by handing the search to velk::env, with one variant that
 * returns an error when the result does not pass the caller's owner check.
 */
#include <velk/proc_sdk/sockets.hpp>

#include <velk/env/sockets.hpp>

#include <utility>

namespace velk::proc::sockets {

std::string default_path(const std::string& run_candidate, const velk::env::EnvLookup& env) {
    return velk::env::supervisor_socket({.run_candidate = run_candidate}, env);
}

std::string default_path() { return velk::env::supervisor_socket(); }

velk::openrpc::Outcome<std::string> trusted_default_path(const velk::env::OwnerCheck& check) {
    auto found = velk::env::find_supervisor_socket({}, velk::env::process_env);
    if (auto trusted = velk::env::check_supervisor_socket(found, check); !trusted) return trusted.error();
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(found.path);
}

}  // namespace velk::proc::sockets
