#pragma once
// The suite's one service: the index server and the admin UI as two actions, server first.

#include <velk/env/directories.hpp>
#include <velk/proc_sdk/records.hpp>

#include <velk/openrpc/error.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::cli::suite {

using velk::proc::ServiceBuildResult;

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

/// The definition for the program that `exe_link` points to, with the directories of
/// velk::env::program_dir and velk::env::home_or_passwd turned into text (invalid UTF-8
/// replaced). Fails with the system's message when the link cannot be read.
velk::openrpc::Outcome<ServiceBuildResult> build_service_definition(const std::string& exe_link,
                                                              const velk::env::EnvLookup& env,
                                                              const velk::env::PasswdHomeLookup& passwd);

/// The same for the running program and the process environment.
velk::openrpc::Outcome<ServiceBuildResult> build_service_definition();

}  // namespace velk::cli::suite
