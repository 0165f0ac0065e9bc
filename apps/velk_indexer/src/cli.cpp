#include "cli.hpp"

#include "grammar.hpp"
#include "suggest.hpp"

#include <velk/env/sockets.hpp>
#include <velk/openrpc/utf8.hpp>

#include <memory>
#include <optional>
#include <sstream>

namespace velk_indexer {
namespace {

using Args = std::vector<std::string>;

// The grammars of the last parse stay until the next one or the end of the process: taking a
// CLI11 tree down costs more than building the part of it a run needs, and the process ends
// soon after parsing. Reachable to the end, they are no leak.
std::vector<std::unique_ptr<Grammar>>* kept_grammars = nullptr;

Grammar& kept(std::unique_ptr<Grammar> grammar) {
    if (kept_grammars == nullptr) kept_grammars = new std::vector<std::unique_ptr<Grammar>>;
    kept_grammars->push_back(std::move(grammar));
    return *kept_grammars->back();
}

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

// The command that holds unexpected arguments, looked for in the parser's own order.
const CLI::App* holding_extras(const CLI::App* app) {
    if (app->remaining_size() > 0) return app;
    // Every command that took part, as the parser visits them: one entered after "--" is not
    // among the parsed subcommands.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return s->count() > 0; }))
        if (const CLI::App* found = holding_extras(sub)) return found;
    return nullptr;
}

// A hint for the first unexpected argument that is close to an option or a subcommand of the
// command that holds it.
std::string hint(const CLI::App* app, const Args& unexpected) {
    std::vector<std::string> options, subcommands;
    for (const CLI::Option* option : app->get_options())
        for (const auto& name : option->get_lnames()) options.push_back(name);
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        subcommands.push_back(sub->get_name());
    for (const auto& arg : unexpected) {
        std::string line;
        if (arg.starts_with("--")) line = did_you_mean(arg.substr(2, arg.find('=') - 2), options, "--");
        else if (!arg.starts_with("-")) line = did_you_mean(arg, subcommands);
        if (!line.empty()) return line;
    }
    return {};
}

// The parser's report of a rejected or answered command line, as the run ends with it.
Exit report(const Grammar& grammar, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        if (const CLI::App* app = holding_extras(&grammar.app)) {
            // The parser lists them last first; reversed, its own wording lists them as given.
            const Args unexpected = app->remaining();
            const CLI::ExtrasError in_order(Args(unexpected.rbegin(), unexpected.rend()));
            return Exit{2, "", std::string(in_order.what()) + "\n" + hint(app, unexpected) + try_help};
        }
    }
    std::ostringstream out, err;
    const int code = grammar.app.exit(e, out, err);
    return Exit{code == 0 ? 0 : 2, out.str(), err.str()};
}

// The parser takes the arguments last first, without the program name.
void parse(Grammar& grammar, const Args& args) {
    Args reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();
    grammar.app.parse(reversed);
}

Command parse_with(Grammar& grammar, const Args& args) {
    try {
        parse(grammar, args);
    } catch (const CLI::ParseError& e) {
        return report(grammar, e);
    }
    return grammar.finish();
}

// What a partial grammar makes of a command line when the whole grammar would make the same of
// it: a command to run, or the version; anything else needs the whole grammar's texts.
std::optional<Command> parse_partial(const std::string& socket, const CommandPath& path, const Args& args) {
    Grammar& partial = kept(std::make_unique<Grammar>(socket, &path));
    try {
        parse(partial, args);
    } catch (const CLI::CallForVersion& e) {
        return report(partial, e);
    } catch (const CLI::ParseError&) {
        return std::nullopt;
    }
    Command command = partial.finish();
    if (std::holds_alternative<Exit>(command)) return std::nullopt;
    return command;
}

// The parser reads "--start=", "--start=true" and "--start={}" as a bare flag, and "-h=x" as
// "-h" followed by "-=x". Spelled as "--start=?" and "--help=?" instead, a flag that takes
// them is rejected, while an option value or positional argument that they are stays one.
std::optional<Args> flag_values_spelled_out(const Args& args) {
    std::optional<Args> spelled;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string flag;
        for (const char* name : {"--start", "--stop", "--help", "--version"}) {
            for (const char* value : {"", "true", "{}"})
                if (arg == std::string(name) + "=" + value) flag = name;
        }
        if (arg.starts_with("-h=")) flag = "--help";
        if (arg.starts_with("-V=")) flag = "--version";
        if (flag.empty()) continue;
        if (!spelled) spelled = args;
        (*spelled)[i] = flag + "=?";
    }
    return spelled;
}

Command parse_whole(const std::string& socket, const Args& args) {
    if (const auto spelled = flag_values_spelled_out(args)) {
        Grammar& probe = kept(std::make_unique<Grammar>(socket));
        Command command = parse_with(probe, *spelled);
        if (probe.flag_value) return command;
    }
    return parse_with(kept(std::make_unique<Grammar>(socket)), args);
}

Command parse_arguments(const Args& args, bool partial) {
    if (kept_grammars != nullptr) kept_grammars->clear();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!openrpc::utf8::valid(args[i]))
            return Exit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    const std::string socket = default_socket_path();
    if (const auto path = partial ? command_path(args) : std::nullopt) {
        if (auto command = parse_partial(socket, *path, args)) return std::move(*command);
    }
    return parse_whole(socket, args);
}

}  // namespace

std::string default_socket_path() { return velk_env::index_server_default_socket(); }

Command parse_command_line(const Args& args) { return parse_arguments(args, true); }

Command parse_command_line_whole(const Args& args) { return parse_arguments(args, false); }

}  // namespace velk_indexer
