#pragma once
// Reading the process environment through a seam, so callers can be tested without touching
// the real one.

#include <velk/base/export.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velk::env {

/// The value of an environment variable as raw bytes, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The real process environment.
VELK_API std::optional<std::string> process_env(const std::string& name);

}  // namespace velk::env
