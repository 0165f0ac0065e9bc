// Every default path read from the surroundings, with the environment, the password database
// and the system-wide supervisor socket injected.

#include <velk/env/directories.hpp>
#include <velk/env/sockets.hpp>

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velk::env {
namespace {

// Checks the default socket paths and the program directory against two tables of cases. A row of
// the first names a rule, the injected environment and password entry, and what lies at the
// system-wide path; the test builds that file in a temporary directory, runs the rule and compares
// the path it gives. The second test makes symlinks with chosen targets and reads them back
// through program_dir. Each row is traced, so that a failure shows which one it was.
enum class Rule {
    IndexDefault,         // index_server_default_socket
    ComponentSocket,      // component_socket under home_or_passwd, for the admin UI
    Supervisor,           // supervisor_socket as the client looks
    ListeningSupervisor,  // supervisor_socket as a stand-in supervisor listens
};

// What make_run_file puts at the candidate path. The two symlink kinds differ in whether stat,
// which follows links, succeeds: only the one with an existing target counts as found.
enum class RunFile { Missing, Regular, Directory, SymlinkToFile, DanglingSymlink };

// A variable absent from `env` is unset, while one mapped to "" is set but empty; the rules tell
// these apart, so rows must too. `passwd` reaches only the ComponentSocket rule.
struct Case {
    Rule rule;
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    RunFile run;
    std::string expected;  // "<run>" stands for the system-wide candidate
};

// These constants must stay above `cases`: objects in one file are initialized in order, and the
// table's rows copy and join these strings.
const std::optional<std::string> no_entry;
// A placeholder, since the real candidate path is known only once the test has its temporary
// directory.
const std::string run = "<run>";
const std::string index_sock = "/velk/var/sockets/velk_indexer_server.sock";
const std::string ui_sock = "/velk/var/sockets/velk_indexer_ui.sock";
// Holds the home directory too, unlike the two above, because the supervisor's rule joins paths:
// "/home/u" and "/home/u/" both give this one string, where plain concatenation would double the
// slash.
const std::string proc_sock = "/home/u/velk/var/sockets/velk_proc_server.sock";

const Case cases[] = {
    {Rule::IndexDefault, "HOME as it is", {{"HOME", "/home/u"}}, no_entry, RunFile::Missing, "/home/u" + index_sock},
    {Rule::IndexDefault, "trailing slash kept", {{"HOME", "/home/u/"}}, no_entry, RunFile::Missing,
     "/home/u/" + index_sock},
    {Rule::IndexDefault, "empty HOME", {{"HOME", ""}}, "/home/pw", RunFile::Missing, index_sock},
    {Rule::IndexDefault, "unset HOME is /root, never the database", {}, "/home/pw", RunFile::Missing,
     "/root" + index_sock},
    {Rule::IndexDefault, "HOME not UTF-8 is /root", {{"HOME", "/h\xff"}}, no_entry, RunFile::Missing,
     "/root" + index_sock},

    {Rule::ComponentSocket, "HOME wins over the database", {{"HOME", "/home/u"}}, "/home/pw", RunFile::Missing,
     "/home/u" + ui_sock},
    {Rule::ComponentSocket, "trailing slash kept", {{"HOME", "/home/u/"}}, no_entry, RunFile::Missing,
     "/home/u/" + ui_sock},
    {Rule::ComponentSocket, "empty HOME falls back to the database", {{"HOME", ""}}, "/home/pw", RunFile::Missing,
     "/home/pw" + ui_sock},
    {Rule::ComponentSocket, "unset HOME falls back to the database", {}, "/home/pw", RunFile::Missing,
     "/home/pw" + ui_sock},
    {Rule::ComponentSocket, "no database entry", {}, no_entry, RunFile::Missing, ui_sock},
    {Rule::ComponentSocket, "empty database entry", {{"HOME", ""}}, "", RunFile::Missing, ui_sock},
    {Rule::ComponentSocket, "HOME bytes kept as they are", {{"HOME", "/h\xff"}}, "/home/pw", RunFile::Missing,
     "/h\xff" + ui_sock},
    {Rule::ComponentSocket, "database bytes kept as they are", {}, "/p\xc3", RunFile::Missing, "/p\xc3" + ui_sock},

    {Rule::Supervisor, "explicit path wins without a lookup", {{"VELK_PROC_SOCKET", "/nowhere/p.sock"}, {"HOME", "/home/u"}},
     no_entry, RunFile::Regular, "/nowhere/p.sock"},
    {Rule::Supervisor, "explicit empty path", {{"VELK_PROC_SOCKET", ""}}, no_entry, RunFile::Regular, ""},
    {Rule::Supervisor, "explicit path that is not UTF-8 is ignored", {{"VELK_PROC_SOCKET", "/p\xff"}, {"HOME", "/home/u"}},
     no_entry, RunFile::Missing, proc_sock},
    {Rule::Supervisor, "regular file at the system path", {{"HOME", "/home/u"}}, no_entry, RunFile::Regular, run},
    {Rule::Supervisor, "directory at the system path", {{"HOME", "/home/u"}}, no_entry, RunFile::Directory, run},
    {Rule::Supervisor, "symlink to a file at the system path", {{"HOME", "/home/u"}}, no_entry, RunFile::SymlinkToFile,
     run},
    {Rule::Supervisor, "dangling symlink does not count", {{"HOME", "/home/u"}}, no_entry, RunFile::DanglingSymlink,
     proc_sock},
    {Rule::Supervisor, "home", {{"HOME", "/home/u"}}, "/home/pw", RunFile::Missing, proc_sock},
    {Rule::Supervisor, "home with trailing slash", {{"HOME", "/home/u/"}}, no_entry, RunFile::Missing, proc_sock},
    {Rule::Supervisor, "empty home gives the relative path", {{"HOME", ""}}, "/home/pw", RunFile::Missing,
     "velk/var/sockets/velk_proc_server.sock"},
    {Rule::Supervisor, "home bytes kept as they are", {{"HOME", "/h\xff"}}, no_entry, RunFile::Missing,
     "/h\xff/velk/var/sockets/velk_proc_server.sock"},
    {Rule::Supervisor, "last resort, never the database", {}, "/home/pw", RunFile::Missing, "/tmp/velk_proc.sock"},

    {Rule::ListeningSupervisor, "explicit path", {{"VELK_PROC_SOCKET", "/p.sock"}, {"HOME", "/home/u"}}, no_entry,
     RunFile::Regular, "/p.sock"},
    {Rule::ListeningSupervisor, "empty explicit path counts as unset", {{"VELK_PROC_SOCKET", ""}, {"HOME", "/home/u/"}},
     no_entry, RunFile::Missing, proc_sock},
    {Rule::ListeningSupervisor, "explicit path that is not UTF-8 is ignored", {{"VELK_PROC_SOCKET", "/p\xff"}, {"HOME", "/home/u"}},
     no_entry, RunFile::Missing, proc_sock},
    {Rule::ListeningSupervisor, "system path never taken", {{"HOME", "/home/u"}}, no_entry, RunFile::Regular, proc_sock},
    {Rule::ListeningSupervisor, "last resort", {{"VELK_PROC_SOCKET", ""}}, no_entry, RunFile::Regular,
     "/tmp/velk_proc.sock"},
};

// Returns void because the ASSERT macros need it; a failed one leaves this function only, and the
// caller carries on.
void make_run_file(RunFile kind, const velk_test::TempDir& dir, const std::string& candidate) {
    switch (kind) {
        case RunFile::Missing: break;
        case RunFile::Regular: std::ofstream(candidate).put('x'); break;
        case RunFile::Directory: ASSERT_EQ(::mkdir(candidate.c_str(), 0700), 0); break;
        case RunFile::SymlinkToFile:
            // The temporary stream closes at the end of the statement, so the target exists before
            // the link to it is made.
            std::ofstream(dir.file("target")).put('x');
            ASSERT_EQ(::symlink(dir.file("target").c_str(), candidate.c_str()), 0);
            break;
        // Nothing creates "gone", so the link is there but stat on it fails.
        case RunFile::DanglingSymlink: ASSERT_EQ(::symlink(dir.file("gone").c_str(), candidate.c_str()), 0); break;
    }
}

TEST(DefaultPaths, EachRuleReadsHomeItsOwnWay) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that mkdir and symlink do not meet a candidate left by an
        // earlier row.
        velk_test::TempDir dir;
        const std::string candidate = dir.file("velk_proc.sock");
        make_run_file(c.run, dir, candidate);
        const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        const PasswdHomeLookup passwd = [&] { return c.passwd; };

        std::string got;
        switch (c.rule) {
            case Rule::IndexDefault: got = index_server_default_socket(env); break;
            case Rule::ComponentSocket: got = component_socket(home_or_passwd(env, passwd), "velk_indexer_ui"); break;
            case Rule::Supervisor: {
                SupervisorSearch search;
                // The built-in default is checked first and then replaced, so the search never
                // looks at the machine's real supervisor socket.
                ASSERT_EQ(search.run_candidate, "/run/velk_proc.sock");
                search.run_candidate = candidate;
                got = supervisor_socket(search, env);
                break;
            }
            case Rule::ListeningSupervisor: {
                SupervisorSearch search = SupervisorSearch::listening();
                // With no run candidate the search skips that lookup, so rows that put a regular
                // file at the candidate path still expect HOME or the fallback.
                ASSERT_FALSE(search.run_candidate);
                got = supervisor_socket(search, env);
                break;
            }
        }
        // Only "<run>" is swapped for this case's candidate; other expected paths are compared
        // byte for byte.
        EXPECT_EQ(got, c.expected == run ? candidate : c.expected);
    }
}

TEST(ProgramDir, FromTheExecutableLink) {
    velk_test::TempDir dir;
    // Hides the outer Case and `cases` within this test.
    struct Case {
        std::string target;
        std::string expected;
    } const cases[] = {
        {"/opt/velk/bin/velk_indexer", "/opt/velk/bin"},
        {"/velk_indexer", "/"},
        {"velk_indexer", ""},
        {"/opt/v\xff/velk_indexer", "/opt/v\xff"},
        // Longer than any fixed first guess at the link's size.
        {std::string(1, '/').append(300, 'd') + "/prog", std::string(1, '/').append(300, 'd')},
    };
    // Numbers the links, since symlink fails when the name is already taken.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string link = dir.file("exe" + std::to_string(n++));
        // The targets need not exist, as program_dir reads only the link's text. The long one has
        // 1 + 300 + 5 = 306 bytes, more than the first buffer of 256, so it takes the retry with
        // 512.
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        auto got = program_dir(link);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.expected);
    }

    // "/" has its only slash at the front, as "/velk_indexer" does, but names no file, so it must
    // fail and not give "/".
    ASSERT_EQ(::symlink("/", dir.file("root").c_str()), 0);
    auto root = program_dir(dir.file("root"));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, "executable path has no parent directory: /");

    auto missing = program_dir(dir.file("missing"));
    ASSERT_FALSE(missing);
    // The system's text for ENOENT, which readlink leaves in errno for a link that was never made.
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // Reads the real /proc/self/exe. Where the test binary lies varies, so only the leading slash
    // of an absolute path is checked.
    auto own = program_dir();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->front(), '/');
}

}  // namespace
}  // namespace velk::env
