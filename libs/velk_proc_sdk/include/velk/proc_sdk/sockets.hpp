#pragma once
// Where the supervisor's socket is looked for.

#include <velk/base/export.hpp>
#include <velk/env/environment.hpp>
#include <velk/env/sockets.hpp>

#include <velk/openrpc/error.hpp>

#include <string>

namespace velk::proc::sockets {

/// The system-wide candidate, taken when something exists there.
inline constexpr const char* run_path = velk::env::supervisor_run_socket;

/// The first of: VELK_PROC_SOCKET when it is valid UTF-8 (even empty); `run_candidate` when a
/// status lookup of it succeeds (following symlinks); $HOME joined with
/// "velk/var/sockets/velk_proc_server.sock"; "/tmp/velk_proc.sock" (velk::env::supervisor_socket
/// with the client's search). The result is raw bytes and need not be valid UTF-8.
VELK_API std::string default_path(const std::string& run_candidate, const velk::env::EnvLookup& env);

/// default_path on the process environment and run_path.
VELK_API std::string default_path();

/// default_path(), refused with velk::env::check_supervisor_socket's message when it is the
/// last fallback and someone other than the caller or root planted it.
VELK_API velk::openrpc::Outcome<std::string> trusted_default_path(const velk::env::OwnerCheck& check = {});

}  // namespace velk::proc::sockets
