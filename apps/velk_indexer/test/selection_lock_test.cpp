// Where the selection lock of a socket lies, who can take it, and how long a run waits for it.

#include "../src/selection_lock.hpp"

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <optional>
#include <string>
#include <thread>

namespace velk_indexer {
namespace {

using namespace std::chrono_literals;

// Whether someone holds the lock on `path`: a second open file description cannot take it.
bool locked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A wait with no bound and one with a bound, which waits on a thread of its own.
const std::optional<openrpc::CallTimeout> waits[] = {std::nullopt, openrpc::CallTimeout{20s, "VELK_TIMEOUT"}};

struct Places {
    velk_test::TempDir socket_dir;
    velk_test::TempDir shared_dir;
    std::string socket = socket_dir.file("index.sock");
    LockPlaces places(bool socket_dir_writable) const {
        return {shared_dir.path(), [socket_dir_writable](const std::string&) { return socket_dir_writable; }};
    }
    // The lock taken at once, or nothing.
    std::optional<SelectionLock> hold() const {
        auto lock = SelectionLock::acquire(socket, std::nullopt, places(true));
        if (!lock) return std::nullopt;
        return std::move(*lock);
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
    EXPECT_EQ(mode_of(lock->path()), 0666u) << "every user of the socket must be able to open it";
    EXPECT_TRUE(locked(lock->path()));
    EXPECT_EQ(p.shared_lock(), "");

    std::optional<SelectionLock> held(std::move(*lock));
    held.reset();
    EXPECT_FALSE(locked(p.socket + ".lock")) << "released when the lock goes";
}

TEST(SelectionLock, AnExistingFileBesideTheSocketIsUsedEvenWhenTheDirectoryIsNotWritable) {
    Places p;
    std::ofstream(p.socket + ".lock").put('x');
    ASSERT_EQ(::chmod((p.socket + ".lock").c_str(), 0444), 0);
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), p.socket + ".lock");
    EXPECT_TRUE(locked(lock->path()));
}

TEST(SelectionLock, ElseOneSharedFilePerSocketWhateverTheSpelling) {
    Places p;
    std::ofstream(p.socket).put('x');  // stands for the socket: its real path names the lock
    const mode_t old = ::umask(022);
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ::umask(old);
    ASSERT_TRUE(lock) << lock.error();
    const std::string shared = p.shared_lock();
    EXPECT_EQ(lock->path(), shared);
    EXPECT_TRUE(std::regex_match(shared.substr(p.shared_dir.path().size()), std::regex("/velk_indexer-[0-9a-f]{16}\\.lock")))
        << shared;
    EXPECT_EQ(mode_of(shared), 0666u);
    EXPECT_FALSE(std::filesystem::exists(p.socket + ".lock"));

    // Another spelling of the same socket waits for the same lock.
    const std::string link = p.shared_dir.file("link.sock");
    std::filesystem::create_symlink(p.socket, link);
    for (const std::string& spelling : {p.socket_dir.path() + "//index.sock", link}) {
        SCOPED_TRACE(spelling);
        auto other = SelectionLock::acquire(spelling, openrpc::CallTimeout{50ms, "VELK_TIMEOUT"}, p.places(false));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "the selection lock of " + spelling + " (" + shared +
                                             ") was not free within 0.05s (VELK_TIMEOUT)");
    }
    // A different socket has a lock of its own.
    auto different = SelectionLock::acquire(p.socket_dir.file("other.sock"), openrpc::CallTimeout{50ms, ""}, p.places(false));
    ASSERT_TRUE(different) << different.error();
    EXPECT_NE(different->path(), shared);
}

// Anyone can plant a file in a folder anyone can write: another user's file there is refused,
// while the same file in a folder only its owner writes is the lock, opened read-only.
TEST(SelectionLock, AnotherUsersFileInAFolderAnyoneCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    Places p;
    std::string shared;
    {
        auto first = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
        ASSERT_TRUE(first) << first.error();
        shared = first->path();
    }
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(locked(shared));
    lock = openrpc::Error::msg("released");

    ASSERT_EQ(::chmod(p.shared_dir.path().c_str(), 01777), 0);
    auto refused = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the selection lock of " + p.socket + " (" + shared +
                                           ") cannot be taken: it belongs to another user (uid 65534) in a folder "
                                           "anyone can write");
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
            std::string path = p.socket + ".lock";
            if (!beside) {  // the shared file's name, then something else in its place
                {
                    auto first = SelectionLock::acquire(p.socket, std::nullopt, p.places(false));
                    ASSERT_TRUE(first) << first.error();
                    path = first->path();
                }
                std::filesystem::remove(path);
            }
            c.plant(path, elsewhere);
            auto lock = SelectionLock::acquire(p.socket, std::nullopt, p.places(beside));
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message,
                      "the selection lock of " + p.socket + " (" + path + ") cannot be taken: " + c.reason);
            EXPECT_FALSE(locked(elsewhere));
        }
    }
}

TEST(SelectionLock, NowhereToPutItIsAnError) {
    Places p;
    LockPlaces nowhere{p.shared_dir.file("missing"), [](const std::string&) { return false; }};
    for (const auto& timeout : {std::optional<openrpc::CallTimeout>{}, std::optional(openrpc::CallTimeout{10ms, ""})}) {
        auto lock = SelectionLock::acquire(p.socket, timeout, nowhere);
        ASSERT_FALSE(lock);
        EXPECT_TRUE(lock.error().message.ends_with(") cannot be taken: No such file or directory")) << lock.error();
    }
}

TEST(SelectionLock, ABoundedWaitEndsAndAFreedLockIsTaken) {
    Places p;
    auto acquired = SelectionLock::acquire(p.socket, std::nullopt, p.places(true));
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<SelectionLock> holder(std::move(*acquired));

    auto waiting = SelectionLock::acquire(p.socket, openrpc::CallTimeout{100ms, "VELK_TIMEOUT"}, p.places(true));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message,
              "the selection lock of " + p.socket + " (" + p.socket + ".lock) was not free within 0.1s (VELK_TIMEOUT)");

    // Freed while another waits: the waiter gets it.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        holder.reset();
    });
    auto taken = SelectionLock::acquire(p.socket, openrpc::CallTimeout{30s, ""}, p.places(true));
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
                auto again = SelectionLock::acquire(p.socket, openrpc::CallTimeout{50ms, ""}, p.places(true));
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
        EXPECT_FALSE(SelectionLock::acquire(p.socket, openrpc::CallTimeout{50ms, ""}, p.places(true)));
        EXPECT_FALSE(again->others_waiting());
    }
}

}  // namespace
}  // namespace velk_indexer
