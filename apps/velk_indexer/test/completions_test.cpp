// The generated completion scripts, each run in its own shell: what they offer at the cursor.

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Words = std::vector<std::string>;

struct Case {
    const char* name;
    // An empty last word means the cursor stands after a space, with nothing typed yet.
    Words line;     // the words of the command line, the last one at the cursor
    Words offered;  // in any order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Defined above `cases`, which copies it: objects at namespace scope in one file are initialised
// in the order they are written.
const Words commands = {"db", "doc", "health", "help", "ping", "search"};

// The names end up in the test names, so they must be unique and hold only letters, digits and
// underscores.
const Case cases[] = {
    {"commands_by_prefix", {"velk_indexer", "d"}, {"db", "doc"}},
    {"commands", {"velk_indexer", ""}, commands},
    {"subcommands", {"velk_indexer", "db", ""}, {"create", "delete", "help", "info", "list"}},
    {"options_after_arguments", {"velk_indexer", "search", "x", "y", "--"}, {"--color", "--compact", "--help", "--limit", "--offset", "--socket", "--start", "--stop", "--verbose"}},
    {"root_options", {"velk_indexer", "-"},
     {"--color", "--compact", "--help", "--socket", "--start", "--stop", "--verbose", "--version", "-V", "-c", "-h", "-v"}},
    {"option_value_stepped_over", {"velk_indexer", "--socket", "db", ""}, commands},
    {"help_names_commands", {"velk_indexer", "help", ""}, commands},
    {"help_of_a_group", {"velk_indexer", "doc", "help", ""}, {"add", "help", "import"}},
    {"nothing_after_a_command", {"velk_indexer", "db", "list", ""}, {}},
    {"limit_takes_no_completion", {"velk_indexer", "search", "d", "q", "-l", ""}, {}},
    {"socket_takes_a_path", {"velk_indexer", "--socket", "s"}, {"s.sock"}},
    {"files_after_at", {"velk_indexer", "doc", "add", "d", "@s"}, {"@s.sock"}},
};

// The word must hold no single quote of its own, since that would end the quoting early.
std::string single_quoted(const std::string& word) { return std::string("'").append(word).append("'"); }

// With quoting, an empty word survives as ''. Without it, an empty last word leaves a trailing
// space: {"velk_indexer", "db", ""} gives "velk_indexer db ", which still tells fish that a new
// word begins at the cursor.
std::string joined(const Words& words, bool quote) {
    std::string out;
    for (const auto& w : words) out.append(out.empty() ? "" : " ").append(quote ? single_quoted(w) : w);
    return out;
}

// Builds the one command string the shell runs: go to `dir`, load the completion script, ask it
// about `line`, and print one candidate per line for offered() to read.
std::string script_for(const std::string& shell, const Words& line, const std::string& dir) {
    const std::string file = std::string(VELK_COMPLETIONS_DIR) +
                             (shell == "bash" ? "/bash/velk_indexer" : shell == "zsh" ? "/zsh/_velk_indexer" : "/fish/velk_indexer.fish");
    const std::string words = joined(line, true);
    // Bash counts words from 0 and zsh from 1, so for {"velk_indexer", "d"} COMP_CWORD is 1 and
    // CURRENT is 2.
    const std::string cursor = std::to_string(line.size() - 1);
    // The completion function is called by hand with the variables bash would set. The semicolon
    // before printf makes the exit status printf's, so a function that returns non-zero for want
    // of candidates does not fail the run.
    if (shell == "bash")
        return "cd " + single_quoted(dir) + " && source " + single_quoted(file) + " && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
               cursor + " && _velk_indexer; printf '%s\\n' \"${COMPREPLY[@]}\"";
    if (shell == "zsh") {
        // Outside completion, the two completion functions the script calls print the candidates
        // that match the word at the cursor, as they would offer them.
        return "cd " + single_quoted(dir) + " && words=(" + words + ") && CURRENT=" + std::to_string(line.size()) +
               " && _describe() { local -a names=(${(P)4%%:*}); print -rl -- ${(M)names:#${words[CURRENT]}*} }" +
               " && compset() { IPREFIX=${words[CURRENT][1]}; words[CURRENT]=${words[CURRENT]#?} }" +
               " && _files() { local f; for f in ${words[CURRENT]}*(N); do print -r -- \"$IPREFIX$f\"; done }" +
               " && source " + single_quoted(file);
    }
    // Fish takes the command line as plain text with the cursor at its end, hence the unquoted
    // join inside one pair of quotes.
    return "cd " + single_quoted(dir) + "; and source " + single_quoted(file) + "; and complete -C " +
           single_quoted(joined(line, false));
}

// Sorts the candidates so that order does not matter, but keeps duplicates: one offered twice
// fails the comparison.
Words offered(const std::string& output) {
    Words words;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('\t'));  // fish adds the description
        // For an empty COMPREPLY, bash's printf still prints one blank line, which must not count
        // as a candidate.
        if (!line.empty()) words.push_back(line);
    }
    std::sort(words.begin(), words.end());
    return words;
}

class Completions : public testing::TestWithParam<std::tuple<std::string, Case>> {};

TEST_P(Completions, OfferWhatTheGrammarAllows) {
    const auto& [shell, c] = GetParam();
    const std::string binary = "/usr/bin/" + shell;
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << shell << " is not installed";
    velk_test::TempDir dir;
    // The only file in the directory the script changes to, so "s" and "@s" each have exactly one
    // match.
    std::ofstream(dir.file("s.sock")).put('\n');

    const velk_test::RunResult r = velk_test::run({binary, "-c", script_for(shell, c.line, dir.path())});
    ASSERT_EQ(r.status, 0) << r.err;
    Words expected = c.offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered(r.out), expected) << r.err;
}

// Each of the three shells runs each case, under names such as "bash_commands".
INSTANTIATE_TEST_SUITE_P(Shells, Completions,
                         testing::Combine(testing::Values("bash", "zsh", "fish"), testing::ValuesIn(cases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
