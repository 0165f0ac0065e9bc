// One parse decides the whole run: which kind of command, with the precedence already applied.

#include "../src/cli.hpp"
#include "../src/command_table.hpp"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace velk::cli {
namespace {

using Strings = std::vector<std::string>;

// Puts the program's name in front, as parse_command_line expects. That makes it argument 0, which
// is why the bad bytes in {"--stop", "health", "\xff"} are reported as argument 3.
Command parse(Strings args) {
    args.insert(args.begin(), "velk_indexer");
    return parse_command_line(args);
}

std::string describe(const Command& command) {
    if (const auto* e = std::get_if<Exit>(&command))
        return "Exit{" + std::to_string(e->status) + ", " + testing::PrintToString(e->out) + ", " +
               testing::PrintToString(e->err) + "}";
    if (std::holds_alternative<Start>(command)) return "Start";
    if (std::holds_alternative<Stop>(command)) return "Stop";
    const auto& call = std::get<IndexCall>(command);
    return "IndexCall{" + call.socket + ", " + (call.timeout ? velk::openrpc::describe(*call.timeout) : "no time-out") +
           ", command #" + std::to_string(call.command.index()) + "}";
}

struct Case {
    Strings args;
    Command expected;
};

// Compares whole values, so exit status and both output texts must match exactly. A mismatch is
// recorded without ending the test, and the remaining cases still run.
void expect_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const Command parsed = parse(c.args);
        EXPECT_TRUE(parsed == c.expected) << testing::PrintToString(c.args) << "\n  parsed:   " << describe(parsed)
                                          << "\n  expected: " << describe(c.expected);
    }
}

// The closing line of the usage errors below. The VELK_TIMEOUT error and the help texts do not
// carry it.
const std::string try_help = "Run with --help for more information.\n";

TEST(CommandLine, PrecedenceIsDecidedWhileParsing) {
    // The expected help is taken from the parser itself, so the cases below check which outcome
    // wins and not the wording. std::get throws if the parse gives anything but an Exit.
    const Exit help{0, std::get<Exit>(parse({"--help"})).out, ""};
    // Ends the test at once if the text is not the help, since the later cases would otherwise
    // compare against a wrong sample.
    ASSERT_NE(help.out.find("Usage: velk_indexer"), std::string::npos) << help.out;
    // A group named without a subcommand is a usage error: the text its --help prints to standard
    // output goes to standard error instead, with status 2.
    const Exit db_help{2, "", std::get<Exit>(parse({"db", "--help"})).out};

    // In the last case --socket refuses a bare "--start" as its value, so the flag cannot be
    // swallowed by an option that lacks one.
    expect_all({
        // No command: the program's help, as --help shows it.
        {{}, help},
        {{"--socket", "/s"}, help},
        // --start wins over --stop and over any command; --stop over any command.
        {{"--start"}, Start{}},
        {{"--stop"}, Stop{}},
        {{"--start", "--stop"}, Start{}},
        {{"--stop", "--start"}, Start{}},
        {{"health", "--start", "--socket", "/s"}, Start{}},
        {{"db", "info", "x", "--stop"}, Stop{}},
        {{"db", "list", "--stop", "--start"}, Start{}},
        // Help, version and rejections end the run before a flag is looked at.
        {{"--start", "--help"}, help},
        {{"--stop", "help"}, help},
        {{"-V", "--start"}, Exit{0, "velk_indexer 0.1.3\n", ""}},
        {{"--start", "db"}, db_help},
        {{"search", "--stop", "-l", "x", "d", "q"},
         Exit{2, "", "--limit: invalid value 'x': expected a signed 64-bit decimal integer\n" + try_help}},
        {{"--start", "nope"}, Exit{2, "", "The following argument was not expected: nope\n" + try_help}},
        {{"--stop", "health", "\xff"}, Exit{2, "", "Argument 3 is not valid UTF-8\n" + try_help}},
        {{"--socket", "--start"},
         Exit{2, "", "--socket: a value is required but none was supplied (found option '--start')\n" + try_help}},
    });
}

TEST(CommandLine, EachSubcommandBecomesOneIndexCall) {
    // The empty time-outs below hold only while VELK_TIMEOUT is unset in the environment.
    const std::string home = default_socket_path();
    // Fields left out of an expected record take their defaults, so a stray value from the parser
    // would show as a difference. --socket may stand before or after the command, and the last one
    // given wins: "/a" then "/b" gives "/b". A schema of "@s.json" stays as typed; parsing does
    // not open the file.
    expect_all({
        {{"health"}, IndexCall{home, {}, Health{}}},
        {{"ping", "--socket", "/s"}, IndexCall{"/s", {}, Ping{}}},
        {{"db", "--socket", "/a", "list"}, IndexCall{"/a", {}, DbList{}}},
        {{"--socket", "/a", "db", "list", "--socket", "/b"}, IndexCall{"/b", {}, DbList{}}},
        {{"db", "create", "n"}, IndexCall{home, {}, DbCreate{"n"}}},
        {{"db", "delete", "n"}, IndexCall{home, {}, DbDelete{"n"}}},
        {{"db", "info", "n"}, IndexCall{home, {}, DbInfo{"n"}}},
        {{"doc", "add", "d", "[1]"}, IndexCall{home, {}, DocAdd{"d", "[1]"}}},
        {{"search", "d", "q"}, IndexCall{home, {}, Search{"d", "q", 10}}},
        {{"search", "-l", "0", "d", "q"}, IndexCall{home, {}, Search{"d", "q", 0}}},
        {{"search", "d", "q", "--limit=-1"}, IndexCall{home, {}, Search{"d", "q", -1}}},
        {{"search", "d", "q", "-l-9223372036854775808"}, IndexCall{home, {}, Search{"d", "q", INT64_MIN}}},
        {{"search", "d", "q", "-l", "+5"}, IndexCall{home, {}, Search{"d", "q", 5}}},
        // Options without a default are set only when given.
        {{"search", "d", "q", "--offset", "30"}, IndexCall{home, {}, Search{"d", "q", 10, 30}}},
        {{"search", "--offset=-1", "d", "q"}, IndexCall{home, {}, Search{"d", "q", 10, -1}}},
        {{"db", "create", "n", "--schema", "{}"}, IndexCall{home, {}, DbCreate{"n", "{}"}}},
        {{"db", "create", "--schema=@s.json", "n"}, IndexCall{home, {}, DbCreate{"n", "@s.json"}}},
        {{"health", "--wait", "2.5"}, IndexCall{home, {}, Health{std::chrono::milliseconds(2500)}}},
        {{"health", "--wait=1e-3"}, IndexCall{home, {}, Health{std::chrono::milliseconds(1)}}},
    });
}

TEST(CommandLine, WaitIsAPositiveNumberOfSeconds) {
    // Each value fails for its own reason: zero and a negative number are not positive, "1s" has a
    // trailing unit, "inf" is not finite and " 1" starts with a blank. The message quotes the
    // value as typed, so the empty one appears as ''.
    for (const std::string value : {"0", "-1", "abc", "1s", "", "inf", " 1"}) {
        expect_all({{{"health", "--wait", value},
                     Exit{2, "", "--wait: invalid value '" + value + "': expected a positive number of seconds\n" + try_help}}});
    }
}

TEST(CommandLine, LimitIsOneSigned64BitDecimal) {
    const auto invalid = [](const std::string& value) {
        return Exit{2, "", "--limit: invalid value '" + value + "': expected a signed 64-bit decimal integer\n" + try_help};
    };
    // 9223372036854775808 is one more than the largest signed 64-bit value and must be refused,
    // not wrapped or clamped. A repeated --limit is an error even when both values are good,
    // unlike a repeated --socket.
    expect_all({
        {{"search", "d", "q", "-l", "010x"}, invalid("010x")},
        {{"search", "d", "q", "-l", "0x10"}, invalid("0x10")},
        {{"search", "d", "q", "-l", "++5"}, invalid("++5")},
        {{"search", "d", "q", "-l", "9223372036854775808"}, invalid("9223372036854775808")},
        {{"search", "d", "q", "-l", ""}, invalid("")},
        // Every value is checked before a repeated option is rejected.
        {{"search", "d", "q", "-l", "1", "-l", "abc"}, invalid("abc")},
        {{"search", "d", "q", "-l", "abc", "-l", "2"}, invalid("abc")},
        {{"search", "d", "q", "-l", "1", "-l", "2"}, Exit{2, "", "--limit: At Most 1 required but received 2\n" + try_help}},
    });
}

TEST(CommandLine, FlagsTakeNoValue) {
    // Takes the long name, because the message uses it even when the short form was typed: "-h=x"
    // is reported as "--help".
    const auto rejected = [](const std::string& flag) {
        return Exit{2, "", flag + ": takes no value\n" + try_help};
    };
    // Where the word stands decides: "--stop=" after "--" is a positional argument, and
    // "--start=yes" after --socket is that option's value. The same text in a flag's place is
    // refused, even when --help came before it.
    expect_all({
        {{"--start=yes"}, rejected("--start")},
        {{"--stop=1"}, rejected("--stop")},
        {{"--start=false"}, rejected("--start")},
        // The parser reads these three as the bare flag.
        {{"--start=true"}, rejected("--start")},
        {{"--start="}, rejected("--start")},
        {{"--stop={}"}, rejected("--stop")},
        {{"-h=x"}, rejected("--help")},
        {{"--help=x"}, rejected("--help")},
        {{"--help="}, rejected("--help")},
        {{"-V=1"}, rejected("--version")},
        {{"--version=x"}, rejected("--version")},
        {{"--version=true"}, rejected("--version")},
        // At any depth, and before help, as any other misuse of a flag.
        {{"db", "list", "--stop=yes"}, rejected("--stop")},
        {{"search", "d", "q", "-h="}, rejected("--help")},
        {{"--help", "--start=true"}, rejected("--start")},
        // The same words as values stay values.
        {{"--socket", "--start=yes", "ping"}, IndexCall{"--start=yes", {}, Ping{}}},
        {{"--socket", "--start=true", "ping"}, IndexCall{"--start=true", {}, Ping{}}},
        {{"--socket", "-h=x", "ping"}, IndexCall{"-h=x", {}, Ping{}}},
        {{"search", "--", "d", "--stop="}, IndexCall{default_socket_path(), {}, Search{"d", "--stop=", 10}}},
        {{"search", "d", "q", "-l", "--start="},
         Exit{2, "", "--limit: invalid value '--start=': expected a signed 64-bit decimal integer\n" + try_help}},
    });
}

TEST(CommandLine, UnexpectedArgumentsInTheOrderGiven) {
    // The message lists what was left over in command-line order, without the "--" itself. After
    // "--" a command is still recognised, but "-l" is then a plain word and no option.
    expect_all({
        {{"serch", "x", "y"},
         Exit{2, "", "The following arguments were not expected: serch x y\nDid you mean 'search'?\n" + try_help}},
        {{"health", "a", "b", "c"}, Exit{2, "", "The following arguments were not expected: a b c\n" + try_help}},
        {{"db", "list", "--", "b", "a"}, Exit{2, "", "The following arguments were not expected: b a\n" + try_help}},
        // A command entered after "--" holds its own unexpected arguments.
        {{"--", "ping", "-l", "x"}, Exit{2, "", "The following arguments were not expected: -l x\n" + try_help}},
    });
}

// Plain words after a search's query were most likely meant as more of it: the line quoted.
TEST(CommandLine, WordsAfterAQueryGetAHintToQuoteIt) {
    const auto quote = [](const std::string& unexpected, const std::string& meant) {
        const std::string list = unexpected.find(' ') == std::string::npos ? "argument was" : "arguments were";
        return Exit{2, "", "The following " + list + " not expected: " + unexpected + "\nQuote a query of several words: " +
                               meant + "\n" + try_help};
    };
    expect_all({
        {{"search", "articles", "resume", "progress"}, quote("progress", "velk_indexer search articles 'resume progress'")},
        {{"search", "-l", "5", "my db", "it's", "a", "b"}, quote("a b", "velk_indexer search 'my db' 'it'\\''s a b'")},
        {{"search", "", "", "x"}, quote("x", "velk_indexer search '' ' x'")},
        // An option-like word is the option hints' to explain; a query given whole gets nothing.
        {{"search", "d", "q", "-x"}, Exit{2, "", "The following argument was not expected: -x\n" + try_help}},
        {{"doc", "add", "d", "{}", "x"}, Exit{2, "", "The following argument was not expected: x\n" + try_help}},
    });
}

TEST(CommandLine, CloseMistakesGetAHint) {
    // Builds the expected message. A blank in `args` selects the plural wording, so "pnig" reads
    // "argument was" and "sea d q" reads "arguments were"; a single argument containing a blank
    // would get the wrong form.
    const auto unexpected = [](const std::string& args, const std::string& hint) {
        const std::string list = args.find(' ') == std::string::npos ? "argument was" : "arguments were";
        return Exit{2, "", "The following " + list + " not expected: " + args + "\n" +
                               (hint.empty() ? "" : "Did you mean '" + hint + "'?\n") + try_help};
    };
    // These cases pass through both steps of closest_name. "sea" begins one command and is
    // completed; "pnig" is one swap from "ping"; "lst" lacks one letter of "list", and 2 * 1 is
    // within its length of 3. "d" begins both "db" and "doc", and its single edit to "db" is too
    // much for one letter.
    expect_all({
        {{"pnig"}, unexpected("pnig", "ping")},
        {{"sea", "d", "q"}, unexpected("sea d q", "search")},
        {{"db", "lst"}, unexpected("lst", "list")},
        {{"db", "creat", "x"}, unexpected("creat x", "create")},
        {{"doc", "ad", "d", "{}"}, unexpected("ad d {}", "add")},
        {{"search", "d", "q", "--limt", "5"}, unexpected("--limt 5", "--limit")},
        {{"--sokcet=/s", "ping"}, unexpected("--sokcet=/s", "--socket")},
        {{"health", "--sock", "/s"}, unexpected("--sock /s", "--socket")},
        {{"x", "serch"}, unexpected("x serch", "search")},
        // Nothing close, or more than one name as close.
        {{"d"}, unexpected("d", "")},
        {{"x"}, unexpected("x", "")},
        {{"--st"}, unexpected("--st", "")},
        {{"db", "drop", "x"}, unexpected("drop x", "")},
        // A command's name where no command can follow is no mistake of spelling.
        {{"health", "ping"}, unexpected("ping", "")},
        {{"help", "serch"},
         Exit{2, "", "The subcommand 'serch' wasn't recognized\nDid you mean 'search'?\n" + try_help}},
        {{"db", "help", "lis"}, Exit{2, "", "The subcommand 'lis' wasn't recognized\nDid you mean 'list'?\n" + try_help}},
    });
}

// Plain lines are read without the parser; whatever the command line,
// the outcome must be the whole grammar's, texts included.
TEST(CommandLine, PlainReaderReadsAsTheParser) {
    const Strings words = {"health", "ping", "db", "list", "create", "delete", "info", "search", "doc", "add",
                           "help", "x", "--socket", "--socket=", "--socket=/s", "--start", "--stop", "-h", "-V",
                           "--version", "-l", "-l5", "--limit", "--limit=", "--limit=3", "-5", "--", "++", "-",
                           "--start=", "-lx", "--bogus", "{}"};
    std::vector<Strings> lines;
    for (const auto& a : words) {
        lines.push_back({a});
        for (const auto& b : words) lines.push_back({a, b});
    }
    std::mt19937 random(7);
    for (int n = 0; n < 500; ++n) {
        Strings line(3 + random() % 4);
        for (auto& word : line) word = words[random() % words.size()];
        lines.push_back(line);
    }
    // Lines close to a valid command, which the run reads without the parser when they are
    // plain: each command with its positional arguments and options in any place, values that
    // look like options, commands, numbers or nothing, and repeats.
    const std::vector<Strings> commands = {{"health"}, {"ping"}, {"db", "list"}, {"db", "create", "N"},
                                           {"db", "delete", "N"}, {"db", "info", "N"}, {"search", "D", "Q"},
                                           {"doc", "add", "D", "{\"a\":1}"}, {"__complete-databases"}};
    const Strings values = {"v", "", "-", "-x", "--socket", "ping", "help", "info", "5", "+5", "-5", "x=y",
                            "9223372036854775807", "9223372036854775808", " ", "{}"};
    const Strings options = {"--socket", "--socket=", "-l", "--limit", "--limit=", "-l", "--start", "--stop", "-V", "--", "-v"};
    for (int n = 0; n < 1500; ++n) {
        Strings line = commands[random() % commands.size()];
        // Some positional arguments swapped for a tricky value, dropped or doubled.
        for (std::size_t i = 1; i < line.size(); ++i)
            if (random() % 8 == 0) line[i] = values[random() % values.size()];
        if (random() % 10 == 0) line.pop_back();
        if (random() % 10 == 0) line.push_back(values[random() % values.size()]);
        for (int k = random() % 4; k > 0; --k) {
            const std::string& option = options[random() % options.size()];
            const std::string& value = values[random() % values.size()];
            const auto at = line.begin() + static_cast<std::ptrdiff_t>(random() % (line.size() + 1));
            if (option.ends_with('=')) line.insert(at, option + value);
            else if (option == "-l" && random() % 2 == 0) line.insert(at, option + value);
            else if (option.starts_with("--s") || option == "--limit" || option == "-l") line.insert(at, {option, value});
            else line.insert(at, option);
        }
        lines.push_back(line);
    }
    std::size_t calls = 0, plain = 0;
    for (auto line : lines) {
        line.insert(line.begin(), "velk_indexer");
        const Command whole = parse_command_line_with_parser(line);
        if (const auto read = read_plain(line)) {
            ++plain;
            EXPECT_TRUE(*read == whole) << testing::PrintToString(line) << "\n  plain:  " << describe(*read)
                                        << "\n  parser: " << describe(whole);
        }
        const Command parsed = parse_command_line(line);
        EXPECT_TRUE(parsed == whole) << testing::PrintToString(line) << "\n  parsed: " << describe(parsed)
                                     << "\n  parser: " << describe(whole);
        if (std::holds_alternative<IndexCall>(whole)) ++calls;
    }
    // The generated lines must reach the commands themselves, not only the parser's errors, and
    // many of them the plain reader.
    EXPECT_GT(calls, 300u);
    EXPECT_GT(plain, 200u);
}

// Collects the commands that can be run, depth first, and leaves out the groups that merely hold
// them. The pointers refer to the table's own entries, so the table must outlive `out`.
void leaves(std::span<const table::Command> commands, std::vector<const table::Command*>& out) {
    for (const auto& c : commands) {
        if (c.group()) leaves(c.subcommands, out);
        else out.push_back(&c);
    }
}

// Every field of a command's record is filled from one of its arguments: a field the table
// names no argument for would silently keep its default.
TEST(CommandTable, EachArgumentFillsAFieldOfItsRecord) {
    std::vector<const table::Command*> all;
    leaves(table::program().commands, all);
    // One runnable command per alternative of IndexCommand. This compares the numbers alone; it
    // does not show which command builds which record.
    EXPECT_EQ(all.size(), std::variant_size_v<IndexCommand>);
    for (const table::Command* command : all) {
        SCOPED_TRACE(std::string(command->name));
        // Starting from the defaults gives the argument lists the sizes this command's builder
        // expects; the loops then overwrite every slot.
        table::Arguments args = table::defaults(*command);
        for (auto& p : args.positionals) p = "given";
        args.rest = {"given"};
        // Sets the text, the number and the given mark together, so the option counts as filled
        // whichever of them the builder reads. The values must differ from every default, as 12345
        // does from the search limit of 10.
        for (auto& o : args.options) o = {"given", 12345, true};
        const IndexCommand built = command->build(*command, std::move(args));
        std::visit(
            [](const auto& record) {
                using Record = std::decay_t<decltype(record)>;
                // The yardstick: a member still equal to its value here was not filled by the
                // builder.
                const Record fresh{};
                // Visits the public members described to Boost.Describe. A field missing from that
                // description escapes the check, and a record without members passes with nothing
                // compared.
                boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
                    [&](auto member) { EXPECT_NE(record.*member.pointer, fresh.*member.pointer) << member.name; });
            },
            built);
    }
}

// A command's help, checked on the one whose is longest: its positionals, its own options, then
// the program's under a heading of their own, then its notes; everything in the table's order.
TEST(Help, OwnOptionsFirstThenTheProgramsThenTheNotes) {
    const table::Program& program = table::program();
    const table::Command& import = *table::find(table::find(program.commands, "doc")->subcommands, "import");
    ASSERT_FALSE(import.epilogue.empty());
    const Command parsed = parse({"doc", "import", "--help"});
    const auto* help = std::get_if<Exit>(&parsed);
    ASSERT_NE(help, nullptr);
    ASSERT_EQ(help->status, 0);
    const std::string& out = help->out;
    std::size_t at = 0;
    const auto next = [&](const std::string& text) {
        const std::size_t found = out.find(text, at);
        EXPECT_NE(found, std::string::npos) << "not after offset " << at << ": " << testing::PrintToString(text);
        if (found != std::string::npos) at = found + text.size();
    };
    next("Positionals:\n");
    for (const auto& p : import.positionals) next("  " + std::string(p.name) + " ");
    next("\n\nOptions:\n  -h,--help ");
    for (const auto& o : import.options) next("\n  --" + std::string(o.long_name) + " ");
    next("\n\nGlobal options:\n");
    for (const auto& o : program.globals) next("--" + std::string(o.long_name) + " ");
    for (const auto& notes : import.epilogue) {
        next("\n" + std::string(notes.title) + ":\n");
        for (const auto& note : notes.notes) next("  " + std::string(note.text)), next(std::string(note.help) + "\n");
    }
    EXPECT_EQ(at, out.size()) << out;
    // None of the program's options among the command's own.
    const std::string own = out.substr(0, out.find("Global options:"));
    for (const auto& o : program.globals) EXPECT_EQ(own.find("--" + std::string(o.long_name) + " "), std::string::npos) << o.long_name;
}

// The completions' helper is a command like the others, named in no help and no hint.
TEST(Help, NamesNoHiddenCommand) {
    for (const table::Command& c : table::program().commands) {
        if (!c.hidden) continue;
        expect_all({{{std::string(c.name)}, IndexCall{default_socket_path(), {}, DatabaseNames{}}},
                    {{std::string(c.name) + "x"},
                     Exit{2, "", "The following argument was not expected: " + std::string(c.name) + "x\n" + try_help}}});
        for (const Strings& line : {Strings{"--help"}, Strings{"help", "help"}})
            EXPECT_EQ(std::get<Exit>(parse(line)).out.find(c.name), std::string::npos);
    }
}

// The lines scripts run most are read without the parser.
TEST(CommandLine, UsualLinesAreReadPlain) {
    const std::vector<Strings> lines = {
        {"ping"}, {"health", "--socket", "/s"}, {"db", "list"}, {"db", "info", "n", "--socket=/s"},
        {"search", "d", "q", "-l", "5"}, {"search", "-l5", "d", "q"}, {"doc", "add", "d", "{\"a\":1}"},
        {"--start"}, {"--stop", "--socket", "/s"}, {"db", "create", "n", "--start"}, {"-V"}, {"--version", "--stop"},
    };
    for (auto line : lines) {
        line.insert(line.begin(), "velk_indexer");
        // Asks just whether the plain reader answers; PlainReaderReadsAsTheParser checks that its
        // answers are right. A line that falls back to the parser would still give the correct
        // result, so only this test notices it.
        EXPECT_TRUE(read_plain(line).has_value()) << testing::PrintToString(line);
    }
}

// The run's value carries VELK_TIMEOUT for everything that makes calls; a bad one is a usage
// error, but only for a run that would make calls.
TEST(CommandLine, TimeoutIsReadWithTheCommandLine) {
    ::setenv("VELK_TIMEOUT", "2.5", 1);
    const Timeout bound = velk::openrpc::CallTimeout{std::chrono::milliseconds(2500), "VELK_TIMEOUT"};
    expect_all({
        {{"ping", "--socket", "/s"}, IndexCall{"/s", bound, Ping{}}},
        {{"search", "--", "d", "q"}, IndexCall{default_socket_path(), bound, Search{"d", "q", 10}}},
        {{"--start"}, Start{bound}},
        {{"db", "list", "--stop"}, Stop{bound}},
        {{"-V"}, Exit{0, "velk_indexer 0.1.3\n", ""}},
    });
    ::setenv("VELK_TIMEOUT", "soon", 1);
    const Exit bad{2, "", "Error: VELK_TIMEOUT must be a positive number of seconds, got 'soon'\n"};
    expect_all({
        {{"ping"}, bad},
        {{"--start"}, bad},
        {{"search", "d", "--", "q"}, bad},
        {{"-V"}, Exit{0, "velk_indexer 0.1.3\n", ""}},
        {{"nope"}, Exit{2, "", "The following argument was not expected: nope\n" + try_help}},
    });
    ::unsetenv("VELK_TIMEOUT");
}

}  // namespace
}  // namespace velk::cli
