#pragma once
// The suite's one service: the index server and the admin UI as two actions, server first.

#include <velk/proc_sdk/environment.hpp>
#include <velk/proc_sdk/records.hpp>

#include <velk/openrpc/error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk_indexer::suite {

using velk_proc_sdk::EnvLookup;
using velk_proc_sdk::ServiceBuildResult;

inline constexpr std::string_view service_name = "velk_indexer";
inline constexpr std::string_view service_description = "Velk Indexer — full-text search server and admin UI";
inline constexpr std::string_view server_action = "velk_indexer_server";
inline constexpr std::string_view ui_action = "velk_indexer_ui";
inline constexpr std::string_view log_filter_variable = "VELK_LOG";
inline constexpr std::chrono::seconds start_timeout{60};
inline constexpr std::chrono::seconds stop_timeout{15};

/// The definition for components in `program_dir`, with health-check sockets under `home`.
/// Both are text; the executables are `program_dir` joined as a path with each action's name.
ServiceBuildResult build_service_definition(std::string_view program_dir, std::string_view home);

/// The definition for the running program: program_dir() and home_dir(). Fails with the
/// system's message when the executable's path cannot be read.
openrpc::Outcome<ServiceBuildResult> build_service_definition();

/// The directory holding the executable that `exe_link` points to, as text (invalid UTF-8
/// replaced). Fails with the system's message when the link cannot be read.
openrpc::Outcome<std::string> program_dir(const std::string& exe_link = "/proc/self/exe");

/// The user's home directory from the password database; nothing when absent.
using PasswdHomeLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> passwd_home();

/// HOME when set and non-empty, else the password database's entry when non-empty, else "";
/// as text, invalid UTF-8 replaced.
std::string home_dir(const EnvLookup& env, const PasswdHomeLookup& passwd);
std::string home_dir();

}  // namespace velk_indexer::suite
