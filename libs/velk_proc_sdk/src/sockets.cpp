#include <velk/proc_sdk/sockets.hpp>

#include <velk/env/sockets.hpp>

namespace velk_proc_sdk::sockets {

std::string default_path(const std::string& run_candidate, const velk_env::EnvLookup& env) {
    return velk_env::supervisor_socket({.run_candidate = run_candidate}, env);
}

std::string default_path() { return velk_env::supervisor_socket(); }

}  // namespace velk_proc_sdk::sockets
