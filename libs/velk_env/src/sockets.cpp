/*
 * Works out the default socket paths from the environment, and vets the supervisor's by who owns
 * the file. find_supervisor_socket records which step gave the path, and check_supervisor_socket
 * relies on that mark: it looks at the file system only for a path that came from the fallback.
 */
#include <velk/env/sockets.hpp>

#include <velk/json/utf8.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velk::env {
namespace {

// Has no leading slash, so that an empty HOME gives the supervisor's search a relative path;
// component_socket adds the slash itself.
constexpr std::string_view socket_dir = "velk/var/sockets/";

std::optional<struct stat> real_lookup(const std::string& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return st;
}

// "uid 1234 (nobody)", or "uid 1234" when the password database has no name for it.
std::string describe_uid(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the uid has no entry, and then leaves found null, so both are
    // tested.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        text.append(" (").append(found->pw_name).append(")");
    return text;
}

// "/tmp/velk_proc.sock" gives "/tmp", "/p.sock" gives "/", and a bare name gives ".".
std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string component_socket(std::string_view home, std::string_view name) {
    std::string path(home);
    path.append("/").append(socket_dir).append(name).append(".sock");
    return path;
}

std::string index_server_default_socket(const EnvLookup& env) {
    auto home = env("HOME");
    if (!home || !velk::json::utf8::valid(*home)) home = "/root";
    return component_socket(*home, index_server_name);
}

std::string index_server_default_socket() { return index_server_default_socket(process_env); }

SupervisorSocket find_supervisor_socket(const SupervisorSearch& search, const EnvLookup& env) {
    using enum SupervisorCandidate;
    if (auto explicit_path = env("VELK_PROC_SOCKET");
        explicit_path && velk::json::utf8::valid(*explicit_path) && (search.empty_override_counts || !explicit_path->empty()))
        return {*explicit_path, Explicit};

    // Any kind of file counts; stat follows symlinks, so a dangling one does not.
    struct stat st {};
    if (search.run_candidate && ::stat(search.run_candidate->c_str(), &st) == 0) return {*search.run_candidate, Run};

    // A HOME that is set ends the search even when empty, so the fallback is reached only when
    // HOME is unset.
    if (auto home = env("HOME")) {
        if (!home->empty() && home->back() != '/') home->push_back('/');
        return {home->append(socket_dir).append("velk_proc_server.sock"), Home};
    }
    return {search.fallback, Fallback};
}

std::string supervisor_socket(const SupervisorSearch& search, const EnvLookup& env) {
    return find_supervisor_socket(search, env).path;
}

std::string supervisor_socket(const SupervisorSearch& search) { return supervisor_socket(search, process_env); }

velk::base::Outcome<> check_supervisor_socket(const SupervisorSocket& found, const OwnerCheck& check) {
    if (found.from != SupervisorCandidate::Fallback) return {};
    const auto lookup = check.lookup ? check.lookup : real_lookup;

    // Follows symlinks, so that a linked directory is judged by the mode of the real one.
    const auto dir = lookup(parent_dir(found.path), true);
    if (!dir || !(dir->st_mode & S_IWOTH)) return {};
    const auto trusted = [&](uid_t owner) { return owner == check.caller || owner == 0; };
    const std::string refusing = "refusing " + velk::json::utf8::lossy(found.path) + ": ";

    // Looks at the link itself first: a following lookup would show only the target's owner and
    // hide who made the link.
    const auto file = lookup(found.path, false);
    if (!file) return {};
    if (!trusted(file->st_uid))
        return velk::base::Error::msg(refusing + "owned by " + describe_uid(file->st_uid) + ", not by you or root");
    if (S_ISLNK(file->st_mode)) {
        const auto target = lookup(found.path, true);
        // A dangling link has no target to judge, so its own owner, checked above, decides.
        if (target && !trusted(target->st_uid)) {
            return velk::base::Error::msg(refusing + "its target is owned by " + describe_uid(target->st_uid) +
                                       ", not by you or root");
        }
    }
    return {};
}

}  // namespace velk::env
