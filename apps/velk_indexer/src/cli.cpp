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

Command parse_arguments(const Args& args, bool partial) {
    drop_grammars();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!openrpc::utf8::valid(args[i]))
            return Exit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    const std::string socket = default_socket_path();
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
