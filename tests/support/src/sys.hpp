#pragma once
// Small system helpers shared by the support sources.

#include <sys/un.h>

#include <string>

namespace velk_test::detail {

[[noreturn]] void throw_errno(const std::string& what);

/// The address of a Unix socket at `path`; throws when the path does not fit.
sockaddr_un unix_address(const std::string& path);

}  // namespace velk_test::detail
