/*
 * Turns errno into exceptions and fills in Unix socket addresses.
 */
#include "sys.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace velk_test::detail {

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL needs a byte too, so a path exactly as long as sun_path is already
    // refused.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace velk_test::detail
