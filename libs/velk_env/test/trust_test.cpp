// Which step found the supervisor's socket, and the owner rule for the last one: a socket in
// a world-writable directory is anyone's to plant.

#include <velk/env/sockets.hpp>

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velk::env {
namespace {

using Candidate = SupervisorCandidate;

TEST(SupervisorCandidate, EachStepSaysItIsTheOne) {
    velk_test::TempDir dir;
    const std::string run = dir.file("run.sock");
    // A regular file of one byte is enough for the Run step to accept the path, so no listening
    // socket has to be set up.
    std::ofstream(run).put('x');
    const auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
        // The map is captured by copy, because the lookup is stored in the table and used after
        // this call has returned.
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    // The rows follow the order of precedence. In the first, the run file exists and
    // VELK_PROC_SOCKET still wins; in the second, the run file wins over HOME; in the third, the
    // run file is missing and HOME supplies the path; without HOME the fallback is left, either
    // the built-in one or the one given in the search.
    struct Case {
        SupervisorSearch search;
        EnvLookup env;
        std::string path;
        SupervisorCandidate from;
    } const cases[] = {
        {{.run_candidate = run}, env({{"VELK_PROC_SOCKET", "/p.sock"}}), "/p.sock", Candidate::Explicit},
        {{.run_candidate = run}, env({{"HOME", "/h"}}), run, Candidate::Run},
        {{.run_candidate = dir.file("none")}, env({{"HOME", "/h"}}), "/h/velk/var/sockets/velk_proc_server.sock", Candidate::Home},
        {{.run_candidate = dir.file("none")}, env({}), "/tmp/velk_proc.sock", Candidate::Fallback},
        {{.run_candidate = dir.file("none"), .fallback = "/elsewhere.sock"}, env({}), "/elsewhere.sock", Candidate::Fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = find_supervisor_socket(c.search, c.env);
        EXPECT_EQ(found.path, c.path);
        EXPECT_EQ(found.from, c.from);
        // The path-only function must agree with the one that also reports the step.
        EXPECT_EQ(supervisor_socket(c.search, c.env), c.path);
    }
}

// "uid N (name)" as the password database names it.
std::string uid_text(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    // getpwuid gives null for a uid with no entry, and the text is then just the number, such as
    // "uid 1234". Looking the name up here keeps the expected messages right on machines with
    // different users.
    if (const passwd* pw = ::getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
    return text;
}

// The mode carries the file type as well as the permission bits, because S_ISLNK in FakeFs::check
// reads the type from it.
struct FakeFile {
    uid_t uid;
    mode_t mode;
};

// A file system of three entries: the fallback's directory, the fallback itself (as lstat
// sees it) and what it points to (as stat sees it).
struct FakeFs {
    // An empty optional here, as in the other two members, makes the stat call report that nothing
    // is there.
    std::optional<FakeFile> dir;
    std::optional<FakeFile> entry;
    std::optional<FakeFile> target;  // for a symlink; otherwise stat sees the entry itself

    OwnerCheck check(uid_t caller) const {
        return {caller, [fs = *this](const std::string& path, bool follow) -> std::optional<struct stat> {
                    std::optional<FakeFile> f;
                    if (path == "/tmp") f = fs.dir;
                    else if (path == "/tmp/velk_proc.sock") f = follow && fs.entry && S_ISLNK(fs.entry->mode) ? fs.target : fs.entry;
                    if (!f) return std::nullopt;
                    // Zeroed first, so that the fields the fake does not set have a defined value.
                    struct stat st {};
                    st.st_uid = f->uid;
                    st.st_mode = f->mode;
                    return st;
                }};
    }
};

TEST(SupervisorTrust, TheFallbackInAWorldWritableDirectoryMustBeTheCallersOrRoots) {
    constexpr uid_t me = 1000, other = 1234, nobody = 65534;
    // 01777 lets everyone create entries, as in the usual /tmp; 0755 lets only the owner, here
    // root. That difference decides whether the owner of the socket is looked at.
    const FakeFile sticky{0, S_IFDIR | 01777}, private_dir{0, S_IFDIR | 0755};
    const auto sock = [](uid_t uid) { return FakeFile{uid, S_IFSOCK | 0777}; };
    const auto link = [](uid_t uid) { return FakeFile{uid, S_IFLNK | 0777}; };
    const std::string refusing = "refusing /tmp/velk_proc.sock: ";
    // Rows that leave out the last FakeFs member get an empty target. An empty error means that
    // the check must pass, which includes the cases where there is nothing to own: a missing entry
    // and a dangling link.
    struct Case {
        const char* what;
        FakeFs fs;
        uid_t caller;
        std::string error;  // empty: used
    } const cases[] = {
        {"the caller's", {sticky, sock(me)}, me, ""},
        {"root's", {sticky, sock(0)}, me, ""},
        {"root calling, root's", {sticky, sock(0)}, 0, ""},
        {"nothing there: connecting fails as before", {sticky, std::nullopt}, me, ""},
        {"another user's", {sticky, sock(other)}, me, refusing + "owned by " + uid_text(other) + ", not by you or root"},
        {"nobody's", {sticky, sock(nobody)}, me, refusing + "owned by " + uid_text(nobody) + ", not by you or root"},
        {"another user's, even for root", {sticky, sock(other)}, 0,
         refusing + "owned by " + uid_text(other) + ", not by you or root"},
        {"another user's, in a directory only its owner writes", {private_dir, sock(other)}, me, ""},
        {"a symlink of the caller's to the caller's socket", {sticky, link(me), sock(me)}, me, ""},
        {"a symlink of the caller's to root's socket", {sticky, link(me), sock(0)}, me, ""},
        {"a symlink of the caller's to another user's socket", {sticky, link(me), sock(other)}, me,
         refusing + "its target is owned by " + uid_text(other) + ", not by you or root"},
        {"another user's symlink to the caller's socket", {sticky, link(other), sock(me)}, me,
         refusing + "owned by " + uid_text(other) + ", not by you or root"},
        {"the caller's dangling symlink", {sticky, link(me), std::nullopt}, me, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The step is passed as Fallback, since the owner rule applies to no other step.
        const auto got = check_supervisor_socket({"/tmp/velk_proc.sock", Candidate::Fallback}, c.fs.check(c.caller));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    // The earlier steps are trusted as they always were.
    for (const auto from : {Candidate::Explicit, Candidate::Run, Candidate::Home}) {
        // The same foreign socket in the same sticky directory, refused above as Fallback, passes
        // when one of the other steps found it.
        EXPECT_TRUE(check_supervisor_socket({"/tmp/velk_proc.sock", from}, FakeFs{sticky, sock(other)}.check(me)));
    }
}

// Repeats the rules on real files, calling the check without a fake. Being root, the caller is uid
// 0 here, so "you" and "root" are the same user and only files given to uid 65534 can be refused.
TEST(SupervisorTrust, AFileChownedToAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    constexpr uid_t nobody = 65534;
    velk_test::TempDir dir;
    // chmod sets the mode exactly, whatever the umask was. Without the world-writable bit the
    // check would accept every owner, and the refusals below would not occur.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string planted = dir.file("velk_proc.sock");
    std::ofstream(planted).put('x');
    const SupervisorSocket found{planted, Candidate::Fallback};
    const std::string refusing = "refusing " + planted + ": ";

    ASSERT_EQ(::chown(planted.c_str(), nobody, nobody), 0);
    auto got = check_supervisor_socket(found);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refusing + "owned by " + uid_text(nobody) + ", not by you or root");
    // Nothing about the file has changed; only the step that found it differs.
    EXPECT_TRUE(check_supervisor_socket({planted, Candidate::Home}));

    ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
    EXPECT_TRUE(check_supervisor_socket(found));

    // A link to another user's file, and another user's link.
    const std::string target = dir.file("target");
    std::ofstream(target).put('x');
    ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    // symlink fails if the name already exists, so the plain file has to go first.
    ASSERT_EQ(::unlink(planted.c_str()), 0);
    // The new link belongs to root, who creates it, so the refusal that follows can come only from
    // the target's owner.
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    got = check_supervisor_socket(found);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refusing + "its target is owned by " + uid_text(nobody) + ", not by you or root");
    // chown goes through links, but here it is given the target itself. With link and target both
    // root's, the check passes again.
    ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
    EXPECT_TRUE(check_supervisor_socket(found));
    // lchown changes the link itself, where chown would follow it and change the target. The
    // target stays root's, so the message must blame the link and not "its target".
    ASSERT_EQ(::lchown(planted.c_str(), nobody, nobody), 0);
    got = check_supervisor_socket(found);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refusing + "owned by " + uid_text(nobody) + ", not by you or root");

    // Not world-writable: its owner alone could have put it there.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The link is still owned by uid 65534, so the directory's mode alone turns the refusal into
    // acceptance.
    EXPECT_TRUE(check_supervisor_socket(found));
}

}  // namespace
}  // namespace velk::env
