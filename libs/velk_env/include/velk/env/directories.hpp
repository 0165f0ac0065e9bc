#pragma once
// The user's home directory and the running program's directory, as raw bytes.

#include <velk/base/export.hpp>
#include <velk/env/environment.hpp>

#include <velk/base/outcome.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velk::env {

/// The current user's home directory from the password database; nothing when absent.
using PasswdHomeLookup = std::function<std::optional<std::string>()>;
VELK_API std::optional<std::string> passwd_home();

/// The home the suite's components listen under: HOME when set and not empty, else the
/// password database's entry when not empty, else "". Raw bytes.
VELK_API std::string home_or_passwd(const EnvLookup& env, const PasswdHomeLookup& passwd);
VELK_API std::string home_or_passwd();

/// The directory holding the executable that `exe_link` points to, as raw bytes: "/" for a
/// file at the root, "" for a bare file name. Fails with the system's message when the link
/// cannot be read.
VELK_API velk::base::Outcome<std::string> program_dir(const std::string& exe_link = "/proc/self/exe");

}  // namespace velk::env
