#pragma once
// Running a built program as a black box, and temp dirs that clean up after themselves.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk_test {

struct RunOptions {
    /// Changes to the inherited environment: a value sets the variable, nullopt unsets it.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;        // start from an empty environment instead of the inherited one
    bool close_stdout = false;     // the child's stdout is a pipe whose read end is already closed
    std::vector<int> closed_fds;   // of 0, 1 and 2: not open at all in the child (nothing captured there)
    std::string stdin_data;        // written to the child's stdin, which is then closed
    double timeout_seconds = 60;   // the child is killed (by its pid) past this
};

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

/// Runs argv[0] (a path) with the rest as arguments; captures stdout and stderr.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// The built velk_indexer, from the VELK_INDEXER_BIN environment variable that CTest sets.
std::string velk_indexer_bin();

/// A fresh directory under the system temp dir, removed recursively on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace velk_test
