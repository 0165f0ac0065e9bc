#pragma once
// Where the suite's sockets are by default. Each rule reads HOME its own way, on purpose: the
// index server's default keeps HOME as it is or takes "/root", the components' sockets lie
// under home_or_passwd, and the supervisor's joins HOME as a path. All results are raw bytes.

#include <velk/base/export.hpp>
#include <velk/env/environment.hpp>

#include <velk/base/outcome.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::env {

inline constexpr std::string_view index_server_name = "velk_indexer_server";

/// Where the suite's component `name` listens under `home`: home followed by
/// "/velk/var/sockets/" + name + ".sock", by plain concatenation.
VELK_API std::string component_socket(std::string_view home, std::string_view name);

/// The index server's socket when none is given: component_socket of HOME, or of "/root"
/// when HOME is unset or not valid UTF-8. An empty HOME gives
/// "/velk/var/sockets/velk_indexer_server.sock"; a trailing slash stays (a double slash).
VELK_API std::string index_server_default_socket(const EnvLookup& env);
VELK_API std::string index_server_default_socket();

/// The supervisor's system-wide socket.
inline constexpr const char* supervisor_run_socket = "/run/velk_proc.sock";

/// The supervisor's socket when nothing else names one.
inline constexpr const char* supervisor_fallback_socket = "/tmp/velk_proc.sock";

/// How supervisor_socket looks; the defaults are the client's.
struct SupervisorSearch {
    /// Taken when a status lookup of it succeeds; nothing skips this step.
    std::optional<std::string> run_candidate = supervisor_run_socket;
    /// Whether an empty VELK_PROC_SOCKET is the path itself or counts as unset.
    bool empty_override_counts = true;
    /// The last resort.
    std::string fallback = supervisor_fallback_socket;

    /// Where a stand-in supervisor listens for the client: never on the system-wide socket,
    /// which is a real supervisor's, and never on an empty path.
    static SupervisorSearch listening() { return {.run_candidate = std::nullopt, .empty_override_counts = false}; }
};

/// Which step of the search gave the supervisor's socket.
enum class SupervisorCandidate { Explicit, Run, Home, Fallback };

struct SupervisorSocket {
    std::string path;
    SupervisorCandidate from = SupervisorCandidate::Fallback;
};

/// The first of: VELK_PROC_SOCKET when it is valid UTF-8 (and not empty, unless
/// `empty_override_counts`); the run candidate when a status lookup of it succeeds, following
/// symlinks, whatever kind of file it is; HOME joined with
/// "velk/var/sockets/velk_proc_server.sock" ("/" added unless HOME ends with one, an empty
/// HOME giving the relative path); the fallback, "/tmp/velk_proc.sock". At most one lookup.
VELK_API SupervisorSocket find_supervisor_socket(const SupervisorSearch& search, const EnvLookup& env);

/// find_supervisor_socket's path alone.
VELK_API std::string supervisor_socket(const SupervisorSearch& search, const EnvLookup& env);
VELK_API std::string supervisor_socket(const SupervisorSearch& search = {});

/// How check_supervisor_socket sees the caller and the file system.
struct OwnerCheck {
    uid_t caller = ::geteuid();
    /// A status lookup: lstat when `follow` is false, stat when true. Empty: the real ones.
    std::function<std::optional<struct stat>(const std::string& path, bool follow)> lookup;
};

/// Anyone may plant a file in a world-writable directory, so a socket found at the fallback
/// in one is used only when it belongs to the caller or to root, and a symlink there only when
/// both the link and what it points to do. Otherwise fails with "refusing {path}: owned by uid
/// {uid} ({user}), not by you or root" (or "... its target is owned by ..."). Nothing found
/// there passes: connecting then fails as it always has. Other candidates pass unchecked.
VELK_API velk::base::Outcome<> check_supervisor_socket(const SupervisorSocket& found, const OwnerCheck& check = {});

}  // namespace velk::env
