#include <velk/indexer_sdk/selection_lock.hpp>

#include <velk/json/utf8.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace velk::indexer {
namespace {

using Clock = std::chrono::steady_clock;

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Who may take the lock: for each class of users (owner, group, others) that may connect to the
// socket, which takes write permission, that class's read and write bits of the socket; nothing
// for a class that may only read or search it, and never an execute bit.
mode_t lock_mode(mode_t socket_mode) {
    mode_t mode = 0;
    for (const mode_t write : {S_IWUSR, S_IWGRP, S_IWOTH}) {
        if (socket_mode & write) mode |= socket_mode & (write | write << 1);
    }
    return mode;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a path cannot be the lock file of `socket`, or "" when it can. Anyone who can open it can
// hold it, so it must let in no one the socket does not, and belong to someone trusted with it.
std::string unusable(const struct stat& st, const struct stat& socket) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // Its owner can always open it and make it what they like; root can anyway.
    if (st.st_uid != ::geteuid() && st.st_uid != socket.st_uid && st.st_uid != 0)
        return "it belongs to uid " + std::to_string(st.st_uid) + ", neither this user nor the socket's owner (uid " +
               std::to_string(socket.st_uid) + ")";
    mode_t allowed = lock_mode(socket.st_mode);
    const bool same_group = st.st_gid == socket.st_gid;
    if (!same_group) allowed &= ~S_IRWXG;  // its group bits would be for other users
    if ((st.st_mode & 0666 & ~allowed) != 0) {
        const auto group = [same_group](gid_t gid) { return same_group ? "" : " group " + std::to_string(gid); };
        return "it can be taken by users who cannot use the socket (mode " + octal(st.st_mode) + group(st.st_gid) +
               ", the socket's " + octal(socket.st_mode) + group(socket.st_gid) + ")";
    }
    return {};
}

struct Opened {
    int fd = -1;
    std::string reason;  // when fd < 0
};

// The lock file at `path`, opened read-only (a lock needs no more), never through a symlink and
// without blocking on a FIFO. When it is missing and `create` allows it, it is made with the
// socket's owner, group and lock_mode, whatever the umask; only by the socket's owner or root,
// since a file of anyone else would be refused by everyone else's runs.
Opened open_lock(const std::string& path, bool create, const struct stat& socket) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (auto reason = unusable(st, socket); !reason.empty()) return {-1, reason};
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return {-1, std::strerror(errno)};
            // What was opened must be what was looked at, not a file swapped in between.
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
                ::close(fd);
                return {-1, "it changed while it was opened"};
            }
            return {fd, ""};
        }
        if (errno != ENOENT || !create) return {-1, std::strerror(errno)};
        const uid_t me = ::geteuid();
        if (me != socket.st_uid && me != 0)
            return {-1, "it does not exist, and only the socket's owner (uid " + std::to_string(socket.st_uid) +
                            ") may make it"};
        mode_t mode = lock_mode(socket.st_mode);
        // The umask can only narrow this mode until it is set exactly below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
        if (fd >= 0) {
            // The socket's group where this user may give it (a member of it, or root); else no group.
            if (::fchown(fd, socket.st_uid, socket.st_gid) != 0) mode &= ~S_IRWXG;
            (void)::fchmod(fd, mode);  // failing, it stays narrower, never wider
            return {fd, ""};
        }
        if (errno != EEXIST) return {-1, std::strerror(errno)};
        // Created by another program in between: open that one.
    }
    return {-1, "it changed while it was opened"};
}

// FNV-1a, so every user derives the same name from the same socket.
std::string shared_name(const std::string& socket) {
    std::string key = socket;
    if (char* real = ::realpath(socket.c_str(), nullptr)) {
        key = real;
        std::free(real);
    }
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    char name[48];
    std::snprintf(name, sizeof name, "velk_indexer-%016llx.lock", static_cast<unsigned long long>(h));
    return name;
}

// The mark of a run waiting for the lock: a record lock on the first byte, of the open file
// description (so that the waiting thread's duplicate shares it), independent of flock.
struct flock waiting_mark(short type) {
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

void mark_waiting(int fd, bool waiting) {
    struct flock mark = waiting_mark(waiting ? F_RDLCK : F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &mark);  // without it a holder only makes way less often
}

// "<socket>.lock" when it exists or can be made; only for a socket whose folder the caller
// cannot write, the shared file. A file beside the socket that cannot serve is an error, not a
// reason to go elsewhere: runs that could open it would lock another file than this one. The
// socket (followed through symlinks) says who may take the lock.
std::pair<Opened, std::string> open_lock_file(const std::string& socket, const LockPlaces& places) {
    const std::string beside = socket + ".lock";
    struct stat st {};
    const std::string dir = parent_dir(socket);
    const bool writable = places.writable ? places.writable(dir) : ::access(dir.c_str(), W_OK | X_OK) == 0;
    const bool use_beside = ::lstat(beside.c_str(), &st) == 0 || errno != ENOENT || writable;
    const std::string path = use_beside ? beside : places.shared_dir + "/" + shared_name(socket);
    struct stat sock {};
    if (::stat(socket.c_str(), &sock) != 0)
        return {{-1, std::string("the socket's owner and mode cannot be read: ") + std::strerror(errno)}, path};
    return {open_lock(path, !use_beside || writable, sock), path};
}

}  // namespace

velk::base::Outcome<SelectionLock> SelectionLock::acquire(const std::string& socket,
                                                       const std::optional<velk::openrpc::CallTimeout>& timeout,
                                                       const LockPlaces& places) {
    auto [opened, path] = open_lock_file(socket, places);
    const auto failure = [&socket, &path = path](const std::string& reason) {
        return velk::base::Error::msg("the selection lock of " + velk::json::utf8::lossy(socket) + " (" +
                                   velk::json::utf8::lossy(path) + ") cannot be taken: " + reason);
    };
    if (opened.fd < 0) return failure(opened.reason);
    SelectionLock lock(opened.fd, path);

    // A lock that is free is taken at once; otherwise the wait is marked for the holder to see
    // (others_waiting) until it ends, however it ends.
    for (;;) {
        if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EWOULDBLOCK) break;
        if (errno != EINTR) return failure(std::strerror(errno));
    }
    mark_waiting(lock.fd_, true);
    const struct Unmark {
        int fd;
        ~Unmark() { mark_waiting(fd, false); }
    } unmark{lock.fd_};

    if (!timeout) {
        while (::flock(lock.fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return failure(std::strerror(errno));
        }
        return lock;
    }

    // flock has no time-out of its own: the wait is a blocking flock, queued in the kernel as an
    // unbounded one is, so that it wakes the moment the lock is released (a holder that frees it
    // for a few milliseconds between its turns is not missed, as by a wait that tries again now
    // and then). It runs on a thread of its own with a duplicate of the descriptor, while this
    // one waits for it within the bound. A wait given up on that takes the lock later only drops
    // it again: it closes its duplicate, the last one left by then.
    const int duplicate = ::fcntl(lock.fd_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return failure(std::strerror(errno));
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int err = 0;
    };
    auto wait = std::make_shared<Wait>();
    try {
        std::thread([wait, duplicate] {
            int err = 0;
            while (::flock(duplicate, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    err = errno;
                    break;
                }
            }
            ::close(duplicate);  // the lock stays with the run's own descriptor, if it still has it
            const std::lock_guard guard(wait->m);
            wait->done = true;
            wait->err = err;
            wait->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        ::close(duplicate);
        return failure(e.code().message());
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout->limit);
    std::unique_lock guard(wait->m);
    if (!wait->cv.wait_until(guard, deadline, [&] { return wait->done; })) {
        return velk::base::Error::msg("the selection lock of " + velk::json::utf8::lossy(socket) + " (" +
                                   velk::json::utf8::lossy(lock.path()) + ") was not free within " +
                                   velk::openrpc::describe(*timeout));
    }
    if (wait->err != 0) return failure(std::strerror(wait->err));
    return lock;
}

namespace {

// The holder's whole life, in a child of a process that may have threads: system calls only.
[[noreturn]] void hold(int lock, int connection, bool whole_request_sent, std::chrono::milliseconds patience) {
    ::setsid();  // out of the terminal's process group: an interrupt of the run leaves it be
    const int low = std::min(lock, connection), high = std::max(lock, connection);
    if (low > 0) ::close_range(0, static_cast<unsigned>(low) - 1, 0);
    if (high > low + 1) ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
    ::close_range(static_cast<unsigned>(high) + 1, ~0u, 0);
    if (!whole_request_sent) ::shutdown(connection, SHUT_WR);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + patience.count();
    for (;;) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1'000'000);
        if (left <= 0) break;
        pollfd wait{connection, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, 60'000LL)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char byte;
        if (ready < 0 || ::read(connection, &byte, 1) >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    ::_exit(0);
}

}  // namespace

void SelectionLock::hold_until_answered(int connection, bool whole_request_sent,
                                        std::chrono::milliseconds patience) const {
    const pid_t child = ::fork();
    if (child == 0) {
        // The holder is the grandchild, so that nobody has to wait for it.
        if (::fork() == 0) hold(fd_, connection, whole_request_sent, patience);
        ::_exit(0);
    }
    ::close(connection);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool SelectionLock::others_waiting() const {
    struct flock probe = waiting_mark(F_WRLCK);
    if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

void keep_selection(const std::optional<SelectionLock>& turn, int connection, bool whole_request_sent) {
    if (turn) turn->hold_until_answered(connection, whole_request_sent);
    else ::close(connection);
}

SelectionLock::SelectionLock(SelectionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SelectionLock& SelectionLock::operator=(SelectionLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

SelectionLock::~SelectionLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace velk::indexer
