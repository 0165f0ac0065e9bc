#include "cli.hpp"

#include "parse.hpp"

#include <velk/env/sockets.hpp>
#include <velk/openrpc/utf8.hpp>

#include <optional>

namespace velk_indexer {
namespace {

using Args = std::vector<std::string>;

constexpr std::array<std::string_view, 5> commands{"health", "ping", "db", "search", "doc"};
constexpr std::array<std::string_view, 4> db_commands{"list", "create", "delete", "info"};
constexpr std::array<std::string_view, 1> doc_commands{"add"};

template <std::size_t N>
std::optional<std::string_view> one_of(std::string_view word, const std::array<std::string_view, N>& names) {
    for (auto name : names)
        if (word == name) return name;
    return std::nullopt;
}

// The command a command line names, read without the parser, so that a run builds only the
// part of the grammar it uses: the first words naming a command and its subcommand, and the
// options given on the way, their values stepped over; or --version and the program's options
// alone. Help, an option the command lacks or a word that names nothing gives none, and the
// whole grammar parses.
std::optional<CommandPath> command_path(const Args& args) {
    CommandPath path;
    std::size_t level = 0;  // 0 before the command, 1 after it, 2 after the subcommand
    bool leaf = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        unsigned& options = path.options[level];
        if (arg.size() > 1 && arg[0] == '-') {
            const bool search = path.command == "search";
            // An option whose value is empty or missing after it takes the next argument.
            if (arg == "--start") options |= start_flag;
            else if (arg == "--stop") options |= stop_flag;
            else if (level == 0 && (arg == "-V" || arg == "--version")) options |= version_flag;
            else if (arg == "--socket" || arg == "--socket=") options |= socket_option, ++i;
            else if (arg.starts_with("--socket=")) options |= socket_option;
            else if (search && (arg == "-l" || arg == "--limit" || arg == "--limit=")) options |= limit_option, ++i;
            else if (search && (arg.starts_with("-l") || arg.starts_with("--limit="))) options |= limit_option;
            else return std::nullopt;
        } else if (leaf) {
            continue;  // a positional argument
        } else if (level == 0) {
            const auto command = one_of(arg, commands);
            if (!command) return std::nullopt;
            path.command = *command;
            level = 1;
            leaf = path.command != "db" && path.command != "doc";
        } else {
            const auto sub = path.command == "db" ? one_of(arg, db_commands) : one_of(arg, doc_commands);
            if (!sub) return std::nullopt;
            path.subcommand = *sub;
            level = 2;
            leaf = true;
        }
    }
    // --version is the root's alone, and answered before anything else but a missing value.
    if ((path.options[0] & version_flag) && level > 0) return std::nullopt;
    if (!leaf && !(path.options[0] & version_flag)) return std::nullopt;
    return path;
}

// Words that name a command anywhere in the grammar: as a value or a positional argument one
// might be read as a command, so a line holding one goes to the parser.
constexpr std::array<std::string_view, 11> command_words{"health", "ping", "db", "search", "doc", "list",
                                                         "create", "delete", "info", "add", "help"};

// An index command in its plainest form: the command's words, exactly its positional
// arguments, at most one --socket and, after "search", at most one --limit, every value and
// positional argument a nonempty word that cannot be taken for an option or a command. Read
// without the parser, such a line is the command the parser would make of it; any other line
// gives none and goes to the parser.
std::optional<Command> plain_command(const Args& args, const std::string& default_socket) {
    std::optional<std::string_view> socket, limit_text;
    std::array<std::string_view, 4> words;  // the command, its subcommand and positional arguments
    std::size_t count = 0;
    const auto plain_word = [](std::string_view word) {
        return !word.empty() && word.front() != '-' && !one_of(word, command_words);
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!arg.starts_with('-')) {
            if (count == words.size()) return std::nullopt;
            words[count++] = arg;
            continue;
        }
        const bool search = count > 0 && words[0] == "search";
        std::optional<std::string_view>* target = nullptr;
        std::string_view value;
        if (arg == "--socket" || (search && (arg == "-l" || arg == "--limit"))) {
            if (i + 1 == args.size()) return std::nullopt;
            target = arg == "--socket" ? &socket : &limit_text;
            value = args[++i];
        } else if (arg.starts_with("--socket=")) {
            target = &socket, value = arg.substr(9);
        } else if (search && arg.starts_with("--limit=")) {
            target = &limit_text, value = arg.substr(8);
        } else if (search && arg.starts_with("-l")) {
            target = &limit_text, value = arg.substr(2);
        } else {
            return std::nullopt;
        }
        if (target->has_value() || !plain_word(value)) return std::nullopt;
        *target = value;
    }
    if (count == 0) return std::nullopt;
    const std::string_view command = words[0];
    // The positional arguments each command takes, after its subcommand for db and doc.
    std::size_t first = 1, wanted = 0;
    if (command == "db" || command == "doc") {
        if (count < 2) return std::nullopt;
        first = 2;
        if (command == "doc" && words[1] == "add") wanted = 2;
        else if (command == "db" && (words[1] == "create" || words[1] == "delete" || words[1] == "info")) wanted = 1;
        else if (!(command == "db" && words[1] == "list")) return std::nullopt;
    } else if (command == "search") {
        wanted = 2;
    } else if (command != "health" && command != "ping") {
        return std::nullopt;
    }
    if (count != first + wanted) return std::nullopt;
    for (std::size_t i = first; i < count; ++i)
        if (!plain_word(words[i])) return std::nullopt;
    std::int64_t limit = 10;
    if (limit_text) {
        const auto parsed = parse_limit(*limit_text);
        if (!parsed) return std::nullopt;
        limit = *parsed;
    }

    IndexCall call{socket ? std::string(*socket) : default_socket, Health{}};
    const auto arg = [&](std::size_t n) { return std::string(words[first + n]); };
    if (command == "ping") call.command = Ping{};
    else if (command == "search") call.command = Search{arg(0), arg(1), limit};
    else if (command == "doc") call.command = DocCommands{doc::Add{arg(0), arg(1)}};
    else if (command == "db") {
        if (words[1] == "list") call.command = DbCommands{db::List{}};
        else if (words[1] == "create") call.command = DbCommands{db::Create{arg(0)}};
        else if (words[1] == "delete") call.command = DbCommands{db::Delete{arg(0)}};
        else call.command = DbCommands{db::Info{arg(0)}};
    }
    return call;
}

Command parse_arguments(const Args& args, bool partial) {
    drop_grammars();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!openrpc::utf8::valid(args[i]))
            return Exit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    const std::string socket = default_socket_path();
    if (partial) {
        if (auto command = plain_command(args, socket)) return std::move(*command);
    }
    if (const auto path = partial ? command_path(args) : std::nullopt) {
        if (auto command = parse_with_part(socket, *path, args)) return std::move(*command);
    }
    return parse_with_whole(socket, args);
}

}  // namespace

std::string default_socket_path() { return velk_env::index_server_default_socket(); }

Command parse_command_line(const Args& args) { return parse_arguments(args, true); }

Command parse_command_line_whole(const Args& args) { return parse_arguments(args, false); }

}  // namespace velk_indexer
