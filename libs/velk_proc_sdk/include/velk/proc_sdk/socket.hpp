#pragma once
// Where the supervisor's socket is looked for.

#include <velk/proc_sdk/environment.hpp>

#include <string>

namespace velk_proc_sdk::socket {

/// The system-wide candidate, taken when something exists there.
inline constexpr const char* run_path = "/run/velk_proc.sock";

/// The first of: VELK_PROC_SOCKET when it is valid UTF-8 (even empty); `run_candidate` when a
/// status lookup of it succeeds (following symlinks); $HOME joined with
/// "velk/var/sockets/velk_proc_server.sock"; "/tmp/velk_proc.sock". The result is raw bytes
/// and need not be valid UTF-8.
std::string default_path(const std::string& run_candidate, const EnvLookup& env);

/// default_path on the process environment and "/run/velk_proc.sock".
std::string default_path();

}  // namespace velk_proc_sdk::socket
