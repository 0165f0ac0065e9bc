#pragma once
// Clients of one index server take turns at "db.select" and the calls that follow it: the
// server keeps one selection for all its clients, so two programs interleaving their pairs
// would each act on the other's database. Every program that selects through
// VelkIndexAPIClient::select_locked or BlockingIndexClient::select_locked, velk_indexer
// included, takes the same lock.

#include <velk/base/export.hpp>
#include <velk/base/outcome.hpp>
#include <velk/openrpc/transport.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velk::indexer {

/// Where a socket's lock file may lie.
struct LockPlaces {
    /// For sockets whose directory the caller cannot write to.
    std::string shared_dir = "/tmp";
    /// Whether the caller may create files in `dir`. Empty: access(2) with W_OK and X_OK.
    std::function<bool(const std::string& dir)> writable;
};

/// An advisory lock (flock) on the lock file of an index server's socket: "<socket>.lock"
/// when that file exists or its directory is writable, else
/// "<shared_dir>/velk_indexer-<hash of the socket's real path>.lock". Only those who can use the
/// socket can take it: a missing file is made, by the socket's owner or root only, with the
/// socket's owner and group and, for each class of users that may connect to the socket, that
/// class's read and write bits, whatever the umask; files are opened read-only, never through a
/// symlink, and only when regular, owned by the caller, the socket's owner or root, and open to
/// no one the socket is not.
class VELK_API SelectionLock {
public:
    /// Waits for the lock, at most `timeout` when one is given. Fails, rather than going on
    /// without it, when the file cannot serve: "the selection lock of {socket} ({lock file})
    /// cannot be taken: it is a directory" (a symlink, not a regular file, "it belongs to uid
    /// 1001, neither this user nor the socket's owner (uid 1000)", "it can be taken by users who
    /// cannot use the socket (mode 0644, the socket's 0600)", missing where only the socket's
    /// owner may make it, or the system's reason); and when the wait runs out: "the selection
    /// lock of {socket} ({lock file}) was not free within 2.5s (VELK_TIMEOUT)".
    static velk::base::Outcome<SelectionLock> acquire(const std::string& socket,
                                                      const std::optional<velk::openrpc::CallTimeout>& timeout,
                                                      const LockPlaces& places = {});

    SelectionLock(SelectionLock&& other) noexcept;
    SelectionLock& operator=(SelectionLock&& other) noexcept;
    ~SelectionLock();  // releases the lock

    /// The lock file.
    const std::string& path() const { return path_; }

    /// Whether another program is waiting for the lock now. One that has to wait marks its wait
    /// with a shared record lock (fcntl, open file description) on the file's first byte, which
    /// flock does not see; a holder between its turns makes way only for such a waiter. True
    /// when it cannot tell.
    bool others_waiting() const;

    /// For a call cut off under the lock whose request may have reached the server: a detached
    /// process takes over `connection` and a share of the lock, and holds the lock until the
    /// server has begun to answer or has closed the connection, or `patience` has passed, while
    /// this program goes on and ends. When not the whole request was sent, it shuts the writing
    /// side first, so that the server sees the request cut short. Takes ownership of
    /// `connection`.
    void hold_until_answered(int connection, bool whole_request_sent,
                             std::chrono::milliseconds patience = std::chrono::minutes(5)) const;

private:
    SelectionLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

/// What becomes of a connection cut off during a program's calls: held on the server's behalf
/// with `turn` while the program holds one (SelectionLock::hold_until_answered), else closed.
VELK_API void keep_selection(const std::optional<SelectionLock>& turn, int connection, bool whole_request_sent);

}  // namespace velk::indexer
