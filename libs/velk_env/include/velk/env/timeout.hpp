#pragma once
// VELK_TIMEOUT: the bound on each remote call of a run, read in this one place.

#include <velk/base/export.hpp>
#include <velk/env/environment.hpp>

#include <velk/base/outcome.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace velk::env {

inline constexpr const char* timeout_variable = "VELK_TIMEOUT";

/// VELK_TIMEOUT in seconds, fractions allowed ("2.5", "0.05", "1e3"): nothing when unset or
/// empty, so calls are unbounded. Anything but a positive finite decimal number fails with
/// "VELK_TIMEOUT must be a positive number of seconds, got '...'". A bound shorter than a
/// nanosecond counts as one; one past a century is held at a century.
VELK_API velk::base::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout(const EnvLookup& env);

inline constexpr const char* trace_variable = "VELK_TRACE";

/// VELK_TRACE: 0 when unset, empty, "0", "false", "no" or "off"; 1 ("true", "yes", "on" too)
/// traces each call, 2 its bodies too; the words in any case. Anything else fails with
/// "VELK_TRACE must be 0, 1 or 2, got '...'".
VELK_API velk::base::Outcome<int> trace_level(const EnvLookup& env);
VELK_API velk::base::Outcome<int> trace_level();

/// A positive finite decimal number of seconds as VELK_TIMEOUT takes it, or nothing.
VELK_API std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);
VELK_API velk::base::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout();

}  // namespace velk::env
