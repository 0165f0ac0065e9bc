// Where the selection lock of a socket lies, who can take it, and how long a run waits for it.

#include <velk/indexer_sdk/selection_lock.hpp>

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velk::indexer {
namespace {

using namespace std::chrono_literals;

// Whether someone holds the lock on `path`: a second open file description cannot take it.
bool locked(const std::string& path) { return velk_test::flock_held(path); }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

const bool root = ::geteuid() == 0;

struct User {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// What acquiring the lock as `user` says, in a child process: "" when it took the lock.
std::string acquire_as(const User& user, const std::string& socket, const std::optional<velk::openrpc::CallTimeout>& timeout,
                       const LockPlaces& places) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string said = "could not become uid " + std::to_string(user.uid);
        if (::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setgid(user.gid) == 0 &&
            ::setuid(user.uid) == 0) {
            auto lock = SelectionLock::acquire(socket, timeout, places);
            said = lock ? "" : lock.error().message;
        }
        (void)!::write(pipe[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return said;
}

// A wait with no bound and one with a bound, which waits on a thread of its own.
const std::optional<velk::openrpc::CallTimeout> waits[] = {std::nullopt, velk::openrpc::CallTimeout{20s, "VELK_TIMEOUT"}};

// A regular file stands for the socket: only its owner, group and mode count here.
struct Places {
    velk_test::TempDir socket_dir;
    velk_test::TempDir shared_dir;
    std::string socket = socket_dir.file("index.sock");
    explicit Places(mode_t socket_mode = 0600) {
        std::ofstream(socket).put('x');
        ::chmod(socket.c_str(), socket_mode);
    }
    LockPlaces places(bool socket_dir_writable) const {
        return {shared_dir.path(), [socket_dir_writable](const std::string&) { return socket_dir_writable; }};
    }
    // The lock taken at once, or nothing.
    std::optional<SelectionLock> hold() const {
        auto lock = SelectionLock::acquire(socket, std::nullopt, places(true));
        if (!lock) return std::nullopt;
        return std::move(*lock);
    }
    // Where the lock file lies, beside the socket or shared: found by a first run, then removed.
    std::string lock_file(bool beside) const {
        if (beside) return socket + ".lock";
        auto first = SelectionLock::acquire(socket, std::nullopt, places(false));
        const std::string path = first ? first->path() : "";
        first = velk::openrpc::Error::msg("released");
        std::filesystem::remove(path);
        return path;
    }
    // The one lock file in the shared directory, or "" when there is none.
    std::string shared_lock() const {
        std::string found;
        for (const auto& e : std::filesystem::directory_iterator(shared_dir.path())) found = e.path().string();
        return found;
    }
};

TEST(SelectionLock, BesideTheSocketWhenItsDirectoryIsWritable) {
    Places p;
    const mode_t old = ::umask(077);
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(true));
    ::umask(old);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(locked(lock->path()));
    EXPECT_EQ(lock->path(), p.socket + ".lock");
    EXPECT_TRUE(locked(lock->path()));
    EXPECT_EQ(p.shared_lock(), "");

    std::optional<SelectionLock> held(std::move(*lock));
    held.reset();
    EXPECT_FALSE(locked(p.socket + ".lock")) << "released when the lock goes";
}

TEST(SelectionLock, AnExistingFileBesideTheSocketIsUsedEvenWhenTheDirectoryIsNotWritable) {
    Places p;
    std::ofstream(p.socket + ".lock").put('x');
    ASSERT_EQ(::chmod((p.socket + ".lock").c_str(), 0400), 0);
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), p.socket + ".lock");
    EXPECT_TRUE(locked(lock->path()));
}

TEST(SelectionLock, ElseOneSharedFilePerSocketWhateverTheSpelling) {
    Places p;
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ASSERT_TRUE(lock) << lock.error();
    const std::string shared = p.shared_lock();
    EXPECT_EQ(lock->path(), shared);
    EXPECT_TRUE(std::regex_match(shared.substr(p.shared_dir.path().size()), std::regex("/velk_indexer-[0-9a-f]{16}\\.lock")))
        << shared;
    EXPECT_FALSE(std::filesystem::exists(p.socket + ".lock"));

    // Another spelling of the same socket waits for the same lock.
    const std::string link = p.shared_dir.file("link.sock");
    std::filesystem::create_symlink(p.socket, link);
    for (const std::string& spelling : {p.socket_dir.path() + "//index.sock", link}) {
        SCOPED_TRACE(spelling);
        auto other = SelectionLock::acquire(spelling, velk::openrpc::CallTimeout{50ms, "VELK_TIMEOUT"}, p.places(false));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "the selection lock of " + spelling + " (" + shared +
                                             ") was not free within 0.05s (VELK_TIMEOUT)");
    }
    // A different socket has a lock of its own.
    std::ofstream(p.socket_dir.file("other.sock")).put('x');
    auto different = SelectionLock::acquire(p.socket_dir.file("other.sock"), velk::openrpc::CallTimeout{50ms, ""}, p.places(false));
    ASSERT_TRUE(different) << different.error();
    EXPECT_NE(different->path(), shared);
}

// Whoever may connect to the socket (which takes write permission) may take its lock, and nobody
// else, whatever the umask: a class of users that may only read or search the socket gets
// nothing. Root makes the file for the socket's owner and group.
TEST(SelectionLock, ANewLockFileLetsInExactlyThoseWhoCanUseTheSocket) {
    struct Case {
        mode_t socket, umask, lock;
    } const cases[] = {
        {0600, 0, 0600}, {0660, 0, 0660}, {0660, 077, 0660}, {0666, 022, 0666},
        {0777, 0, 0666}, {0755, 0, 0600}, {0640, 0, 0600},  {0606, 0, 0606},
    };
    for (const bool beside : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("socket " + octal(c.socket) + ", umask " + octal(c.umask) + (beside ? ", beside" : ", shared"));
            Places p(c.socket);
            if (root) {
                ASSERT_EQ(::chown(p.socket.c_str(), 65534, 65533), 0);
            }
            const mode_t old = ::umask(c.umask);
            auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
            ::umask(old);
            ASSERT_TRUE(lock) << lock.error();
            struct stat made {}, socket {};
            ASSERT_EQ(::lstat(lock->path().c_str(), &made), 0);
            ASSERT_EQ(::stat(p.socket.c_str(), &socket), 0);
            EXPECT_EQ(octal(made.st_mode & 07777), octal(c.lock));
            EXPECT_EQ(made.st_uid, socket.st_uid);
            EXPECT_EQ(made.st_gid, socket.st_gid);
        }
    }
}

// Anyone who can open a lock file can hold it: one that lets in a user the socket does not is
// refused, beside the socket as in the shared folder.
TEST(SelectionLock, ALockFileOpenToUsersWhoCannotUseTheSocketIsRefused) {
    struct Case {
        mode_t socket, lock;
        bool other_group;     // the lock's group is not the socket's (needs root)
        const char* refused;  // the modes as the error shows them, or nullptr: used
    } const cases[] = {
        {0600, 0644, false, "(mode 0644, the socket's 0600)"},
        {0600, 0606, false, "(mode 0606, the socket's 0600)"},
        {0660, 0666, false, "(mode 0666, the socket's 0660)"},
        {0755, 0644, false, "(mode 0644, the socket's 0755)"},  // reading a socket is not using it
        {0660, 0660, true, "(mode 0660 group 65533, the socket's 0660 group 65532)"},
        {0660, 0640, false, nullptr},
        {0666, 0666, false, nullptr},
        {0660, 0700, false, nullptr},  // an execute bit lets no one open it
        {0660, 0600, true, nullptr},
    };
    for (const bool beside : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("socket " + octal(c.socket) + ", lock " + octal(c.lock) + (beside ? ", beside" : ", shared"));
            if (c.other_group && !root) continue;
            Places p(c.socket);
            const std::string path = p.lock_file(beside);
            std::ofstream(path).put('x');
            ASSERT_EQ(::chmod(path.c_str(), c.lock), 0);
            if (c.other_group) {
                ASSERT_EQ(::chown(p.socket.c_str(), static_cast<uid_t>(-1), 65532), 0);
                ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), 65533), 0);
            }
            auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
            if (!c.refused) {
                ASSERT_TRUE(lock) << lock.error();
                EXPECT_TRUE(locked(path));
                continue;
            }
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message, "the selection lock of " + p.socket + " (" + path +
                                                ") cannot be taken: it can be taken by users who cannot use the socket " +
                                                c.refused);
        }
    }
}

// A file's owner can always open it and widen it: only this user's, the socket owner's or
// root's lock file is used, beside the socket as in a folder anyone can write.
TEST(SelectionLock, ALockFileOfAnyoneButThisUserTheSocketsOwnerOrRootIsRefused) {
    if (!root) GTEST_SKIP() << "needs root to give files to other users";
    struct Case {
        uid_t socket, lock;
        bool used;
    } const cases[] = {{0, 65534, false}, {65534, 65533, false}, {65534, 65534, true}, {65534, 0, true}};
    for (const bool beside : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("socket uid " + std::to_string(c.socket) + ", lock uid " + std::to_string(c.lock));
            Places p;
            ASSERT_EQ(::chown(p.socket.c_str(), c.socket, static_cast<gid_t>(-1)), 0);
            const std::string path = p.lock_file(beside);
            ASSERT_EQ(::chmod(p.shared_dir.path().c_str(), 01777), 0);
            std::ofstream(path).put('x');
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
            ASSERT_EQ(::chown(path.c_str(), c.lock, static_cast<gid_t>(-1)), 0);
            auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
            if (c.used) {
                EXPECT_TRUE(lock) << lock.error();
                continue;
            }
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message, "the selection lock of " + p.socket + " (" + path +
                                                ") cannot be taken: it belongs to uid " + std::to_string(c.lock) +
                                                ", neither this user nor the socket's owner (uid " +
                                                std::to_string(c.socket) + ")");
        }
    }
}

// A socket its owner shares with a group (0660): the members wait for the lock file the owner's
// run made; they make none of their own, which the owner's and the other members' runs would
// refuse; a user outside the group cannot open it.
TEST(SelectionLock, MembersOfTheSocketsGroupShareTheOwnersLock) {
    if (!root) GTEST_SKIP() << "needs root to run as other users";
    const gid_t group = 65530;
    const User owner{65534, 65534, {group}}, member{65533, 65533, {group}}, outsider{65532, 65532, {}};
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside" : "shared");
        Places p(0660);
        ASSERT_EQ(::chown(p.socket.c_str(), owner.uid, group), 0);
        const std::string path = p.lock_file(beside);
        ASSERT_EQ(::chmod(p.socket_dir.path().c_str(), beside ? 0777 : 0711), 0);
        ASSERT_EQ(::chmod(p.shared_dir.path().c_str(), 01777), 0);
        const std::string cannot = "the selection lock of " + p.socket + " (" + path + ") cannot be taken: ";

        EXPECT_EQ(acquire_as(member, p.socket, std::nullopt, p.places(beside)),
                  cannot + "it does not exist, and only the socket's owner (uid 65534) may make it");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(acquire_as(owner, p.socket, std::nullopt, p.places(beside)), "");
        struct stat made {};
        ASSERT_EQ(::lstat(path.c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, owner.uid);
        EXPECT_EQ(made.st_gid, group);
        EXPECT_EQ(octal(made.st_mode & 07777), "0660");

        auto held = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(acquire_as(member, p.socket, velk::openrpc::CallTimeout{50ms, "VELK_TIMEOUT"}, p.places(beside)),
                  "the selection lock of " + p.socket + " (" + path + ") was not free within 0.05s (VELK_TIMEOUT)");
        EXPECT_EQ(acquire_as(outsider, p.socket, std::nullopt, p.places(beside)), cannot + "Permission denied");
    }
}

// Whatever stands at the lock file's place and cannot be one is an error, never a reason to go
// without the lock or elsewhere: runs that could use it would lock another file.
TEST(SelectionLock, WhatCannotBeALockFileIsAnError) {
    struct Case {
        const char* reason;
        void (*plant)(const std::string& path, const std::string& elsewhere);
    } const cases[] = {
        {"it is a symbolic link",
         [](const std::string& path, const std::string& elsewhere) {
             std::ofstream(elsewhere).put('x');
             std::filesystem::create_symlink(elsewhere, path);
         }},
        {"it is not a regular file", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0666); }},
        {"it is a directory", [](const std::string& path, const std::string&) { std::filesystem::create_directory(path); }},
    };
    for (const bool beside : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.reason) + (beside ? " beside the socket" : " in the shared folder"));
            Places p;
            const std::string elsewhere = p.socket_dir.file("elsewhere");
            const std::string path = p.lock_file(beside);
            c.plant(path, elsewhere);
            auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message,
                      "the selection lock of " + p.socket + " (" + path + ") cannot be taken: " + c.reason);
            EXPECT_FALSE(locked(elsewhere));
        }
    }
}

TEST(SelectionLock, NoSocketOrNowhereToPutItIsAnError) {
    Places p;
    LockPlaces nowhere{p.shared_dir.file("missing"), [](const std::string&) { return false; }};
    for (const auto& timeout : {std::optional<velk::openrpc::CallTimeout>{}, std::optional(velk::openrpc::CallTimeout{10ms, ""})}) {
        auto lock = SelectionLock::acquire(p.socket, timeout, nowhere);
        ASSERT_FALSE(lock);
        EXPECT_TRUE(lock.error().message.ends_with(") cannot be taken: No such file or directory")) << lock.error();
    }
    // Without the socket nobody can say who may take its lock: nothing is made.
    const std::string gone = p.socket_dir.file("gone.sock");
    auto lock = SelectionLock::acquire(gone, std::nullopt, p.places(true));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "the selection lock of " + gone + " (" + gone +
                                        ".lock) cannot be taken: the socket's owner and mode cannot be read: No such "
                                        "file or directory");
    EXPECT_FALSE(std::filesystem::exists(gone + ".lock"));
}

TEST(SelectionLock, ABoundedWaitEndsAndAFreedLockIsTaken) {
    Places p;
    auto acquired = SelectionLock::acquire(p.socket, std::nullopt, p.places(true));
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<SelectionLock> holder(std::move(*acquired));

    auto waiting = SelectionLock::acquire(p.socket, velk::openrpc::CallTimeout{100ms, "VELK_TIMEOUT"}, p.places(true));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message,
              "the selection lock of " + p.socket + " (" + p.socket + ".lock) was not free within 0.1s (VELK_TIMEOUT)");

    // Freed while another waits: the waiter gets it.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        holder.reset();
    });
    auto taken = SelectionLock::acquire(p.socket, velk::openrpc::CallTimeout{30s, ""}, p.places(true));
    release.join();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(locked(taken->path()));
}

// A holder that frees the lock for a moment between its turns, as doc import does: a bounded
// wait takes it in the first gap, as an unbounded one does, and is not starved by it.
TEST(SelectionLock, ABoundedWaitTakesTheLockInTheHoldersShortGaps) {
    Places p;
    for (const auto& bound : waits) {
        SCOPED_TRACE(bound ? "bounded" : "unbounded");
        std::optional<SelectionLock> holder = p.hold();
        ASSERT_TRUE(holder);
        std::atomic<bool> taken = false;
        std::atomic<int> gaps = 0;
        std::thread turns([&] {
            while (!taken) {
                std::this_thread::sleep_for(30ms);
                holder.reset();
                ++gaps;
                std::this_thread::sleep_for(5ms);  // as long as doc import leaves it free
                // Not taken back once the waiter has it (its own acquire would then wait).
                auto again = SelectionLock::acquire(p.socket, velk::openrpc::CallTimeout{50ms, ""}, p.places(true));
                if (again) holder.emplace(std::move(*again));
            }
            holder.reset();
        });
        auto waiting = SelectionLock::acquire(p.socket, bound, p.places(true));
        taken = true;
        turns.join();
        ASSERT_TRUE(waiting) << waiting.error();
        EXPECT_LE(gaps.load(), 2) << "the waiter let the holder take the lock back";
    }
}

// A holder sees a run waiting for the lock, bounded or not, for as long as it waits: doc import
// makes way between its slices only then.
TEST(SelectionLock, AHolderSeesWhetherAnotherRunWaits) {
    Places p;
    for (const auto& bound : waits) {
        SCOPED_TRACE(bound ? "bounded" : "unbounded");
        std::optional<SelectionLock> holder = p.hold();
        ASSERT_TRUE(holder);
        EXPECT_FALSE(holder->others_waiting());

        std::atomic<bool> taken = false;
        std::thread waiter([&] {
            auto second = SelectionLock::acquire(p.socket, bound, p.places(true));
            taken = second.has_value();
            // Holding it, it no longer waits.
            if (second) {
                EXPECT_FALSE(second->others_waiting());
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!holder->others_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(holder->others_waiting());
        holder.reset();
        waiter.join();
        EXPECT_TRUE(taken);

        // A bounded wait that runs out is no longer seen.
        auto again = SelectionLock::acquire(p.socket, std::nullopt, p.places(true));
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(SelectionLock::acquire(p.socket, velk::openrpc::CallTimeout{50ms, ""}, p.places(true)));
        EXPECT_FALSE(again->others_waiting());
    }
}

}  // namespace
}  // namespace velk::indexer
