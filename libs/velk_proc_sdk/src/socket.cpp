/*
 * Picks the supervisor's socket path by trying the sources in a fixed order and returning at the
 * first that applies.
 */
#include <velk/proc_sdk/socket.hpp>

#include <velk/openrpc/utf8.hpp>

#include <sys/stat.h>

namespace velk_proc_sdk::socket {

std::string default_path(const std::string& run_candidate, const EnvLookup& env) {
    // An invalid value is passed over as if unset, and the search goes on.
    if (auto explicit_path = env("VELK_PROC_SOCKET"); explicit_path && openrpc::utf8::valid(*explicit_path))
        return *explicit_path;

    // Any kind of file counts; stat follows symlinks, so a dangling one does not.
    struct stat st {};
    if (::stat(run_candidate.c_str(), &st) == 0) return run_candidate;

    constexpr const char* under_home = "velk/var/sockets/velk_proc_server.sock";
    if (auto home = env("HOME")) {
        // "/home/u" gains a slash while "/home/u/" stays as it is, so both give the same path. An
        // empty value gets none, which leaves a relative path.
        if (!home->empty() && home->back() != '/') home->push_back('/');
        return *home + under_home;
    }
    return "/tmp/velk_proc.sock";
}

std::string default_path() { return default_path(run_path, process_env); }

}  // namespace velk_proc_sdk::socket
