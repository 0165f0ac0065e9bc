#pragma once
// The one list of the program's commands and options, with their help texts, value names and
// defaults. The parser's grammar, the plain reader, the shell completions and the manual page's
// command and option sections are all made from it. Adding a command is one entry here, its
// argument record in command.hpp and its run function in dispatch.cpp.

#include "command.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli::table {

/// What an option takes.
enum class Value {
    none,     // a flag: present or not, never given a value
    text,     // any text that is not one of the program's option names, or one of `choices`
    integer,  // a signed 64-bit decimal integer, one leading '+' allowed, at least `minimum`, at most `maximum`
    seconds,  // a positive number of seconds, fractions allowed, as VELK_TIMEOUT takes it
};

struct Option {
    char short_name = 0;  // 0: none
    std::string_view long_name;
    Value value = Value::none;
    std::string_view value_name;     // "LIMIT"
    std::string_view help;           // the one line of --help
    // Shown in --help, and the value when the option is not given; with none, the command's
    // record holds the option as an optional, empty unless given.
    std::string_view default_value;
    std::string_view manual;         // the manual page's paragraph; scdoc markup
    bool names_a_path = false;       // completion offers file names for its value
    std::span<const std::string_view> choices = {};  // the only texts it takes, when not empty
    std::optional<std::int64_t> minimum = {};
    std::optional<std::int64_t> maximum = {};
};

/// What a shell's completion offers for a positional argument.
enum class Completion {
    none,
    files,      // file names
    databases,  // the databases of the server at the line's --socket
};

struct Positional {
    std::string_view name;  // "DB"; in lower case, the field of the command's record it fills
    std::string_view help;
    bool many = false;      // the last one only: any number of words, none included
    Completion completion = Completion::none;
    // The last one only: what it holds, when unquoted words after it are most likely more of
    // it ("a query"); such words then get a hint to quote them.
    std::string_view of_words = {};
};

/// What the parser found for a leaf command: its positional arguments in order (those of a
/// `many` one in `rest`), and the value of each of its options, the default when not given (a
/// flag's `integer` is 1 when given).
struct Arguments {
    struct OptionValue {
        std::string text;
        std::int64_t integer = 0;  // seconds: in nanoseconds
        bool given = false;
        friend bool operator==(const OptionValue&, const OptionValue&) = default;
    };
    std::vector<std::string> positionals;
    std::vector<std::string> rest;
    std::vector<OptionValue> options;
};

/// A line of the program's help: an example command line, or an environment variable.
struct Note {
    std::string_view text;
    std::string_view help;
};

/// A titled list of notes ending a command's help ("Exit status:").
struct Notes {
    std::string_view title;
    std::span<const Note> notes;
};

struct Command;
using Build = IndexCommand (*)(const Command&, Arguments&&);

/// A command: a group, which only holds subcommands, or a leaf, which `build` turns into the
/// run's index command.
struct Command {
    std::string_view name;
    std::string_view about;
    std::string_view manual;  // the manual page's paragraph; scdoc markup
    std::span<const Positional> positionals = {};
    std::span<const Option> options = {};  // besides the program's own
    std::span<const Command> subcommands = {};
    Build build = nullptr;
    std::span<const Notes> epilogue = {};  // ending its help
    // An internal command of the completions: parsed as any other, and named nowhere, neither
    // in help, hints, completions nor the manual.
    bool hidden = false;

    bool group() const { return !subcommands.empty(); }
};

/// The program's options, accepted by every command at any depth, by their place in `globals`.
enum Global : std::size_t { start, stop, socket, compact, color, verbose };

struct Program {
    std::string_view name;
    std::string_view version;  // what -V prints, without the newline
    std::string_view about;
    std::span<const Option> globals;
    Option help;         // on every command
    Option version_option;  // the program's alone
    // The help command of the program and of each group, and its one argument.
    std::string_view help_about;
    Positional help_argument;
    std::span<const Command> commands;
    // Ending the program's help (the manual page says more of each).
    std::span<const Note> examples;
    std::span<const Note> environment;
};

const Program& program();

/// The command named `name` among `commands`, or null.
const Command* find(std::span<const Command> commands, std::string_view name);

/// Reads an option's value into `into` as the parser does: the error text when it is not one.
std::optional<std::string> convert(const Option& option, std::string_view text, Arguments::OptionValue& into);

/// Whether `text` is, as typed, the name of an option anywhere in the table ("-l", "--socket").
bool is_option_name(std::string_view text);

/// Arguments with each option at its default, for `command`.
Arguments defaults(const Command& command);

}  // namespace velk::cli::table
