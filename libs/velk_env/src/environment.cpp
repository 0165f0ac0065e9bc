/*
 * Reads the process environment, copying each value so later changes cannot alter it.
 */
#include <velk/env/environment.hpp>

#include <cstdlib>

namespace velk::env {

std::optional<std::string> process_env(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

}  // namespace velk::env
