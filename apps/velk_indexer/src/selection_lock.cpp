/*
 * Serialises processes that name the same socket by taking an exclusive flock on a file derived
 * from its path. acquire gets a descriptor from open_lock_file, which tries a file beside the
 * socket first and a hashed name in the shared directory second, then waits for the lock with or
 * without a limit. The returned SelectionLock owns the descriptor, and closing it ends the hold.
 * When no file opens or flock fails outright, the caller still gets a SelectionLock, holding -1;
 * running out of time gives an Error.
 */
#include "selection_lock.hpp"

#include <velk/openrpc/utf8.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace velk_indexer {
namespace {

using Clock = std::chrono::steady_clock;

// "/run/x.sock" gives "/run", "/x.sock" gives "/" and a bare "x.sock" gives ".".
std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An existing regular file, opened without following a symlink and without blocking on a FIFO.
int open_existing(const std::string& path) {
    // flock needs no write access, so a read-only descriptor is enough.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno. It must differ from ENOENT, or callers would
        // take a directory or FIFO at this path for a missing file.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens the file first without O_CREAT: in a sticky directory under fs.protected_regular,
// O_CREAT on another user's file fails even when its mode lets everyone open it.
int open_or_create(const std::string& path) {
    if (const int fd = open_existing(path); fd >= 0 || errno != ENOENT) return fd;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    // EEXIST means another process created the file between the two opens; opening theirs makes
    // both lock the same file.
    if (fd < 0) return errno == EEXIST ? open_existing(path) : -1;
    (void)::fchmod(fd, 0666);  // the umask narrowed the mode given to open
    return fd;
}

// FNV-1a, so every user derives the same name from the same socket.
std::string shared_name(const std::string& socket) {
    std::string key = socket;
    // Resolving symlinks gives two spellings of one socket the same key. If the path cannot be
    // resolved, the spelling given is hashed.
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

std::pair<int, std::string> open_lock_file(const std::string& socket, const LockPlaces& places) {
    const std::string beside = socket + ".lock";
    if (const int fd = open_existing(beside); fd >= 0) return {fd, beside};
    // Saved at once, because the calls below may overwrite errno. A file that exists but cannot be
    // opened is not created again; the shared directory is used instead.
    const bool missing = errno == ENOENT;
    const std::string dir = parent_dir(socket);
    const bool writable = places.writable ? places.writable(dir) : ::access(dir.c_str(), W_OK | X_OK) == 0;
    if (missing && writable) {
        if (const int fd = open_or_create(beside); fd >= 0) return {fd, beside};
    }
    const std::string shared = places.shared_dir + "/" + shared_name(socket);
    if (const int fd = open_or_create(shared); fd >= 0) return {fd, shared};
    return {-1, ""};
}

}  // namespace

openrpc::Outcome<SelectionLock> SelectionLock::acquire(const std::string& socket,
                                                       const std::optional<openrpc::CallTimeout>& timeout,
                                                       const LockPlaces& places) {
    auto [fd, path] = open_lock_file(socket, places);
    if (fd < 0) return SelectionLock(-1, "");
    // From here the descriptor has an owner, so each return below closes it unless the lock itself
    // is returned.
    SelectionLock lock(fd, std::move(path));

    if (!timeout) {
        while (::flock(fd, LOCK_EX) != 0) {
            // A signal can interrupt the wait without anything being wrong, so only other errors
            // end it.
            if (errno != EINTR) return SelectionLock(-1, "");
        }
        return lock;
    }

    // flock has no time-out of its own: try, then sleep a little longer each time.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout->limit);
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return SelectionLock(-1, "");
        const auto now = Clock::now();
        // Checked after a failed try, so even a limit of zero gets one attempt.
        if (now >= deadline) {
            return openrpc::Error::msg("the selection lock of " + openrpc::utf8::lossy(socket) + " (" +
                                       openrpc::utf8::lossy(lock.path()) + ") was not free within " +
                                       openrpc::describe(*timeout));
        }
        // Cut to the time left, so the last try comes at about the deadline.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        // The pauses run 0.5, 1, 2, 4, 8, 16 and then 20 ms.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

// Leaves -1 in the source, so that just one of the two objects closes the descriptor.
SelectionLock::SelectionLock(SelectionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SelectionLock& SelectionLock::operator=(SelectionLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before taking over the other; the self-assignment test
        // keeps this from closing the descriptor being moved.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

SelectionLock::~SelectionLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace velk_indexer
