#include <velk/env/sockets.hpp>

#include <velk/openrpc/utf8.hpp>

#include <sys/stat.h>

namespace velk_env {
namespace {

constexpr std::string_view socket_dir = "velk/var/sockets/";

}  // namespace

std::string component_socket(std::string_view home, std::string_view name) {
    std::string path(home);
    path.append("/").append(socket_dir).append(name).append(".sock");
    return path;
}

std::string index_server_default_socket(const EnvLookup& env) {
    auto home = env("HOME");
    if (!home || !openrpc::utf8::valid(*home)) home = "/root";
    return component_socket(*home, index_server_name);
}

std::string index_server_default_socket() { return index_server_default_socket(process_env); }

std::string supervisor_socket(const SupervisorSearch& search, const EnvLookup& env) {
    if (auto explicit_path = env("VELK_PROC_SOCKET");
        explicit_path && openrpc::utf8::valid(*explicit_path) && (search.empty_override_counts || !explicit_path->empty()))
        return *explicit_path;

    // Any kind of file counts; stat follows symlinks, so a dangling one does not.
    struct stat st {};
    if (search.run_candidate && ::stat(search.run_candidate->c_str(), &st) == 0) return *search.run_candidate;

    if (auto home = env("HOME")) {
        if (!home->empty() && home->back() != '/') home->push_back('/');
        return home->append(socket_dir).append("velk_proc_server.sock");
    }
    return "/tmp/velk_proc.sock";
}

std::string supervisor_socket(const SupervisorSearch& search) { return supervisor_socket(search, process_env); }

}  // namespace velk_env
