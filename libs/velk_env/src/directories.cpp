/*
 * Finds a home directory from the environment or the password database, and the running program's
 * directory from a symlink. Both system reads fill a buffer whose needed size is not known
 * beforehand, so each sits in a loop that doubles the buffer and asks again.
 */
#include <velk/env/directories.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace velk::env {

std::optional<std::string> passwd_home() {
    // sysconf gives -1 when it has no fixed limit; 1024 bytes are then the first guess.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        // Copied out, because pw_dir points into buf, which dies on return.
        return std::string(found->pw_dir);
    }
}

std::string home_or_passwd(const EnvLookup& env, const PasswdHomeLookup& passwd) {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    if (auto home = passwd(); home && !home->empty()) return *home;
    return {};
}

std::string home_or_passwd() { return home_or_passwd(process_env, passwd_home); }

velk::base::Outcome<std::string> program_dir(const std::string& exe_link) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(exe_link.c_str(), buf.data(), buf.size());
        if (n < 0) return velk::base::Error::msg(std::system_category().message(errno));
        // readlink cuts a long target without an error, so a full buffer counts as truncated: a
        // 256-byte target is read again into 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<std::size_t>(n));
            if (exe == "/") return velk::base::Error::msg("executable path has no parent directory: /");
            const auto slash = exe.rfind('/');
            // A bare file name lies in the current directory, given as the empty path.
            std::string dir = slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
            return dir;
        }
        buf.resize(buf.size() * 2);  // possibly truncated: retry with more room
    }
}

}  // namespace velk::env
