#include "cli.hpp"

#include "command_table.hpp"
#include "grammar.hpp"

#include <velk/env/sockets.hpp>
#include <velk/env/timeout.hpp>
#include <velk/json/utf8.hpp>

#include <algorithm>
#include <optional>

namespace velk::cli {
namespace {

using Args = std::vector<std::string>;
using table::Option;

constexpr const char* try_help = "Run with --help for more information.\n";

bool names_a_command(std::string_view word, std::span<const table::Command> commands) {
    for (const table::Command& c : commands)
        if (c.name == word || names_a_command(word, c.subcommands)) return true;
    return false;
}

// A value or positional argument the parser cannot take for anything else: nonempty, not
// option-like, and naming no command anywhere ("help" included).
bool plain_word(std::string_view word) {
    return !word.empty() && word.front() != '-' && word != "help" && !names_a_command(word, table::program().commands);
}

// `arg` as an option that takes a value: nothing when it is not `option`; else its value when
// given in the same word ("--socket=S", "-l5"), or an empty optional when the next word holds it.
std::optional<std::optional<std::string_view>> value_option(std::string_view arg, const Option& option) {
    if (option.value == table::Value::none) return std::nullopt;
    if (arg.starts_with("--") && arg.substr(2).starts_with(option.long_name)) {
        const std::string_view rest = arg.substr(2 + option.long_name.size());
        if (rest.empty()) return std::optional<std::string_view>();
        if (rest.front() == '=') return std::optional<std::string_view>(rest.substr(1));
        return std::nullopt;
    }
    if (option.short_name != 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] == option.short_name) {
        if (arg.size() == 2) return std::optional<std::string_view>();
        return std::optional<std::string_view>(arg.substr(2));
    }
    return std::nullopt;
}

bool is_flag(std::string_view arg, const Option& flag) {
    return (arg.size() == flag.long_name.size() + 2 && arg.starts_with("--") && arg.substr(2) == flag.long_name) ||
           (flag.short_name != 0 && arg.size() == 2 && arg[0] == '-' && arg[1] == flag.short_name);
}

}  // namespace

// A command line in its plainest form, read from the table without the parser: the words of
// one leaf command, exactly its positional arguments, each option at most once (the program's
// flags, --socket, the command's own), every value and positional argument a plain word; or
// the version flag with the program's options alone. Such a line is what the parser would make
// of it; any other line gives nothing and goes to the parser.
std::optional<Command> read_plain(const Args& args) {
    const table::Program& program = table::program();
    const Option& socket_option = program.globals[table::socket];
    bool start = false, stop = false, version = false;
    std::optional<std::string_view> socket;
    std::vector<std::string_view> words;  // positional arguments
    std::span<const table::Command> level = program.commands;
    const table::Command* leaf = nullptr;
    std::vector<std::optional<std::string_view>> values;  // the leaf's options
    std::vector<char> flagged;                            // the leaf's flags given

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!arg.starts_with('-')) {
            if (leaf != nullptr) {
                words.push_back(arg);
                continue;
            }
            const table::Command* command = table::find(level, arg);
            if (command == nullptr) return std::nullopt;
            level = command->subcommands;
            if (!command->group()) {
                leaf = command;
                values.resize(leaf->options.size());
                flagged.resize(leaf->options.size());
            }
            continue;
        }
        bool* flag = is_flag(arg, program.globals[table::start]) ? &start
                     : is_flag(arg, program.globals[table::stop]) ? &stop
                     : level.data() == program.commands.data() && is_flag(arg, program.version_option) ? &version
                                                                                                       : nullptr;
        if (flag != nullptr) {
            if (*flag) return std::nullopt;
            *flag = true;
            continue;
        }
        if (leaf != nullptr) {
            std::size_t k = 0;
            while (k < leaf->options.size() && !(leaf->options[k].value == table::Value::none && is_flag(arg, leaf->options[k])))
                ++k;
            if (k < leaf->options.size()) {
                if (flagged[k]) return std::nullopt;
                flagged[k] = 1;
                continue;
            }
        }
        std::optional<std::string_view>* target = nullptr;
        std::optional<std::string_view> given;
        if (auto v = value_option(arg, socket_option)) {
            target = &socket, given = *v;
        } else if (leaf != nullptr) {
            for (std::size_t k = 0; k < leaf->options.size() && target == nullptr; ++k)
                if (auto w = value_option(arg, leaf->options[k])) target = &values[k], given = *w;
        }
        if (target == nullptr || target->has_value()) return std::nullopt;
        if (!given) {
            if (i + 1 == args.size()) return std::nullopt;
            given = args[++i];
        }
        if (!plain_word(*given)) return std::nullopt;
        *target = given;
    }

    // --version is the program's alone, and answered before anything else.
    if (version) {
        if (leaf != nullptr || level.data() != program.commands.data()) return std::nullopt;
        return Exit{0, std::string(program.version) + "\n", ""};
    }
    if (leaf == nullptr) {
        // A group without its subcommand, or the program's help, are the parser's to write.
        if (level.data() != program.commands.data() || !(start || stop)) return std::nullopt;
    } else {
        const bool many = !leaf->positionals.empty() && leaf->positionals.back().many;
        const std::size_t fixed = leaf->positionals.size() - (many ? 1 : 0);
        if (words.size() < fixed || (!many && words.size() != fixed)) return std::nullopt;
        for (const auto word : words)
            if (!plain_word(word)) return std::nullopt;
    }
    if (leaf == nullptr) return start ? Command(Start{}) : Command(Stop{});

    // A bad value is a rejection, which comes before the flags.
    table::Arguments arguments = table::defaults(*leaf);
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k < arguments.positionals.size()) arguments.positionals[k] = words[k];
        else arguments.rest.emplace_back(words[k]);
    }
    for (std::size_t k = 0; k < flagged.size(); ++k)
        if (flagged[k]) arguments.options[k].integer = 1;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k] && table::convert(leaf->options[k], *values[k], arguments.options[k])) return std::nullopt;
    }
    if (start) return Start{};
    if (stop) return Stop{};
    return IndexCall{socket ? std::string(*socket) : default_socket_path(), {}, leaf->build(*leaf, std::move(arguments))};
}

namespace {

// VELK_TIMEOUT and VELK_TRACE, read before anything is sent: a value that makes no sense is a
// usage error.
Command with_timeout(Command command) {
    if (std::holds_alternative<Exit>(command)) return command;
    auto limit = velk::env::call_timeout();
    if (!limit) return Exit{2, "", "Error: " + limit.error().message + "\n"};
    Timeout timeout;
    if (*limit) timeout = velk::openrpc::CallTimeout{**limit, velk::env::timeout_variable};
    std::visit(
        [&timeout](auto& c) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, Exit>) c.timeout = std::move(timeout);
        },
        command);
    auto trace = velk::env::trace_level();
    if (!trace) return Exit{2, "", "Error: " + trace.error().message + "\n"};
    std::visit(
        [&trace](auto& c) {
            // -v is level 1, -vv 2: the variable may still ask for more.
            if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, Exit>) c.trace = std::max(c.trace, *trace);
        },
        command);
    return command;
}

Command parse_arguments(const Args& args, bool plain) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!velk::json::utf8::valid(args[i]))
            return Exit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    if (plain) {
        if (auto command = read_plain(args)) return with_timeout(std::move(*command));
    }
    return with_timeout(parse_with_grammar(default_socket_path(), args));
}

}  // namespace

std::string default_socket_path() { return velk::env::index_server_default_socket(); }

Command parse_command_line(const Args& args) { return parse_arguments(args, true); }

Command parse_command_line_with_parser(const Args& args) { return parse_arguments(args, false); }

}  // namespace velk::cli
