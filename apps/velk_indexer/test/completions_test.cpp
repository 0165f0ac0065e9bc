// The generated completion scripts, each run in its own shell: what they offer at the cursor,
// database names from the development index server included.

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// The comparison is exact: a missing candidate fails a row and so does an extra one, and an empty
// `offered` demands that nothing is printed. Rows are brace-initialized by position, so a new
// field belongs at the end, with a default.
struct Case {
    const char* name;
    Words line;     // the words of the command line, the last one at the cursor; "{socket}" is the server's
    Words offered;  // in any order
    bool server = false;  // the development index server runs at the default socket, with two databases
};

// GoogleTest finds this by argument-dependent lookup, also for a Case inside the parameter tuple;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Must stay above `cases`, whose rows copy it while they are initialized.
const Words commands = {"db", "doc", "health", "help", "ping", "search"};

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores. An empty last word puts the cursor at the start of a new word.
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
    // File arguments and options that name a path.
    {"import_files", {"velk_indexer", "doc", "import", "d", ""}, {"corpus.ndjson", "s.sock"}},
    {"import_files_after_files", {"velk_indexer", "doc", "import", "d", "s.sock", "c"}, {"corpus.ndjson"}},
    {"import_files_after_dashes", {"velk_indexer", "doc", "import", "d", "--", "-x", "c"}, {"corpus.ndjson"}},
    {"results_takes_a_path", {"velk_indexer", "doc", "import", "d", "--results", "c"}, {"corpus.ndjson"}},
    {"query_takes_no_completion", {"velk_indexer", "search", "d", ""}, {}},
    // Options with choices.
    {"color_choices", {"velk_indexer", "--color", ""}, {"always", "auto", "never"}},
    {"color_choices_after_a_command", {"velk_indexer", "db", "list", "--color", "a"}, {"always", "auto"}},
    {"format_choices", {"velk_indexer", "doc", "import", "d", "--format", ""}, {"array", "lines", "stream"}},
    {"on_error_choices", {"velk_indexer", "doc", "import", "d", "--on-error", "s"}, {"skip", "stop"}},
    {"option_after_choice", {"velk_indexer", "doc", "import", "--format", "lines", "--dr"}, {"--dry-run"}},
    // Databases of the server the line names, or of the default one.
    {"databases_at_the_default_socket", {"velk_indexer", "db", "delete", ""}, {"articles", "notes"}, true},
    {"databases_by_prefix", {"velk_indexer", "db", "info", "a"}, {"articles"}, true},
    {"databases_at_the_given_socket", {"velk_indexer", "--socket", "{socket}", "search", ""}, {"articles", "notes"}, true},
    {"databases_at_the_socket_given_after", {"velk_indexer", "doc", "add", "--socket", "{socket}", "n"}, {"notes"}, true},
    {"databases_to_import_into", {"velk_indexer", "doc", "import", "-c", ""}, {"articles", "notes"}, true},
    {"no_databases_where_no_server_answers", {"velk_indexer", "search", "--socket", "/nowhere/x.sock", ""}, {}, true},
    {"no_databases_without_a_server", {"velk_indexer", "db", "delete", ""}, {}},
    {"no_databases_for_a_new_one", {"velk_indexer", "db", "create", ""}, {}, true},
    {"no_databases_for_a_query", {"velk_indexer", "search", "articles", ""}, {}, true},
};

// Keeps `$`, `@` and spaces literal in the shells, and turns an empty word into '', which still
// counts as a word. Nothing is escaped, so the word must not hold a single quote itself.
std::string single_quoted(const std::string& word) { return std::string("'").append(word).append("'"); }

// With `quote`, the words velk_indexer, db and an empty one give 'velk_indexer' 'db' ''. Without
// it they give "velk_indexer db " and the trailing space is all that marks the empty word at the
// cursor.
std::string joined(const Words& words, bool quote) {
    std::string out;
    for (const auto& w : words) out.append(out.empty() ? "" : " ").append(quote ? single_quoted(w) : w);
    return out;
}

// Builds the text for the shell's -c option. It enters `dir` first, so that relative file names
// are completed from there, and prints one candidate to a line for offered() to read.
std::string script_for(const std::string& shell, const Words& line, const std::string& dir) {
    // The program the scripts ask for database names is the one on the PATH.
    const std::string file = std::string(VELK_COMPLETIONS_DIR) +
                             (shell == "bash" ? "/bash/velk_indexer" : shell == "zsh" ? "/zsh/_velk_indexer" : "/fish/velk_indexer.fish");
    const std::string words = joined(line, true);
    // Bash counts words from 0 and zsh from 1: for a line of three words COMP_CWORD is 2 and
    // CURRENT is 3.
    const std::string cursor = std::to_string(line.size() - 1);
    // The `;` before printf makes it run whatever the completion function returns, and the exit
    // status is then printf's.
    if (shell == "bash")
        return "cd " + single_quoted(dir) + " && source " + single_quoted(file) + " && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
               cursor + " && _velk_indexer; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // For "@s", compset moves the "@" into IPREFIX and leaves "s" as the word; _files then globs
    // s* and puts the prefix back, printing "@s.sock". The (N) makes a glob without a match empty
    // instead of an error. Sourcing comes last because no call follows it: it has to run the
    // completion itself, with the words and these functions already in place.
    if (shell == "zsh") {
        // Outside completion, the two completion functions the script calls print the candidates
        // that match the word at the cursor, as they would offer them.
        return "cd " + single_quoted(dir) + " && words=(" + words + ") && CURRENT=" + std::to_string(line.size()) +
               " && _describe() { local -a names=(${(P)4%%:*}); print -rl -- ${(M)names:#${words[CURRENT]}*} }" +
               " && compadd() { [[ $1 == -- ]] && shift; local -a c=(\"$@\"); print -rl -- ${(M)c:#${words[CURRENT]}*} }" +
               " && compset() { IPREFIX=${words[CURRENT][1]}; words[CURRENT]=${words[CURRENT]#?} }" +
               " && _files() { local f; for f in ${words[CURRENT]}*(N); do print -r -- \"$IPREFIX$f\"; done }" +
               " && source " + single_quoted(file);
    }
    // Fish takes the whole command line as one string and completes at its end, hence the unquoted
    // join inside a single pair of quotes.
    return "cd " + single_quoted(dir) + "; and source " + single_quoted(file) + "; and complete -C " +
           single_quoted(joined(line, false));
}

// Brings the output of the three shells to one sorted form. Duplicates are kept, so a candidate
// offered twice fails the comparison.
Words offered(const std::string& output) {
    Words words;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('\t'));  // fish adds the description
        // Bash's printf prints one blank line for an empty COMPREPLY; dropping it lets "nothing
        // offered" compare equal to an empty list.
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
    // The shell works in a directory of its own, under a HOME whose default socket may be served.
    velk_test::TempDir home;
    // `work` is kept apart from the socket's directory, so file completion sees just the two files
    // created below.
    const std::string work = home.file("work"), socket = home.file("velk/var/sockets/velk_indexer_server.sock");
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    // An ordinary file despite its name: the path completions need something to find, not a
    // server.
    std::ofstream(work + "/s.sock").put('\n');
    std::ofstream(work + "/corpus.ndjson").put('\n');
    // Declared after `home` and so destroyed before it, while the directory with the socket still
    // exists. Being optional, it stays empty for rows without a server.
    std::optional<velk_test::ServerProcess> server;
    if (c.server) {
        server.emplace(INDEX_SERVER_BIN, socket);
        // This run does not get the HOME set up below, so it has to name the socket.
        for (const char* db : {"articles", "notes"})
            ASSERT_EQ(velk_test::run({velk_test::velk_indexer_bin(), "db", "create", db, "--socket", socket}).status, 0);
    }
    Words line = c.line;
    // The socket's path is known only once the temporary directory exists, so the table's mark is
    // replaced here, in a copy of the row.
    for (auto& word : line)
        if (word == "{socket}") word = socket;

    // Put first on the PATH, so that a script calling velk_indexer gets the binary under test
    // before an installed one.
    const std::string bin_dir = std::filesystem::path(velk_test::velk_indexer_bin()).parent_path();
    const velk_test::RunOptions options{.env = {{"HOME", home.path()}, {"PATH", bin_dir + ":/usr/bin:/bin"}}};
    const velk_test::RunResult r = velk_test::run({binary, "-c", script_for(shell, line, work)}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    Words expected = c.offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered(r.out), expected) << r.err;
}

// Runs every row once in each shell, under names such as bash_commands_by_prefix, so a single
// shell or row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Shells, Completions,
                         testing::Combine(testing::Values("bash", "zsh", "fish"), testing::ValuesIn(cases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
