#include "cli.hpp"

#include <velk/env/sockets.hpp>
#include <velk/openrpc/utf8.hpp>

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <sstream>

namespace velk_indexer {
namespace {

constexpr const char* about = "Velk Indexer CLI \u2014 interact with the search server";
constexpr const char* version = "velk_indexer 0.1.3";
constexpr const char* help_command_text = "Print this message or the help of the given subcommand(s)";
constexpr const char* try_help = "Run with --help for more information.\n";

// Names that can never be the value of an option: taking one as a value would silently
// swallow the option (as in "--socket --start").
constexpr std::array own_options{"--start", "--stop", "--socket", "--limit", "-l", "--help", "-h", "--version", "-V"};

std::string not_an_option(std::string& value) {
    for (const char* name : own_options)
        if (value == name) return "a value is required but none was supplied (found option '" + value + "')";
    return {};
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string check_limit(std::string& value) {
    if (parse_int64(value)) return {};
    return "invalid value '" + value + "': expected a signed 64-bit decimal integer";
}

// The grammar; its variables receive what was parsed.
struct Grammar {
    CLI::App app{about, "velk_indexer"};
    Cli cli;
    std::string name, db_name, query, document, limit = "10";
    std::vector<std::string> help_path;

    CLI::App *health, *ping, *db, *db_list, *db_create, *db_delete, *db_info, *search, *doc, *doc_add;
    std::array<CLI::App*, 3> help_commands{};

    explicit Grammar(const std::string& default_socket) {
        cli.socket = default_socket;
        app.set_help_flag("-h,--help", "Print help");
        app.set_version_flag("-V,--version", version, "Print version");
        app.require_subcommand(0, 1);  // inherited by every subcommand added below
        globals(&app);

        health = command(&app, "health", "Check server health");
        ping = command(&app, "ping", "Ping the server");
        db = command(&app, "db", "Database operations");
        db_list = command(db, "list", "List all databases");
        db_create = command(db, "create", "Create a database");
        db_create->add_option("NAME", name, "Database name")->required();
        db_delete = command(db, "delete", "Delete a database");
        db_delete->add_option("NAME", name, "Database name")->required();
        db_info = command(db, "info", "Show database info");
        db_info->add_option("NAME", name, "Database name")->required();
        help_commands[1] = help_command(db);
        search = command(&app, "search", "Search documents in a database");
        search->add_option("DB", db_name, "Database name")->required();
        search->add_option("QUERY", query, "Search query string")->required();
        search->add_option("-l,--limit", limit, "Maximum number of results")
            ->type_name("LIMIT")
            ->default_str("10")
            ->check(CLI::Validator(check_limit, ""));
        doc = command(&app, "doc", "Document operations");
        doc_add = command(doc, "add", "Add a document (JSON string)");
        doc_add->add_option("DB", db_name, "Database name")->required();
        doc_add->add_option("DOC", document, "Document as JSON string")->required();
        help_commands[2] = help_command(doc);
        help_commands[0] = help_command(&app);
    }

    // The program's options are global: every command accepts them, bound to the same fields.
    void globals(CLI::App* cmd) {
        cmd->add_flag("--start", cli.start, "Register all components with velk_proc and start them");
        cmd->add_flag("--stop", cli.stop, "Stop all components via velk_proc");
        cmd->add_option("--socket", cli.socket, "Server Unix socket path")
            ->type_name("SOCKET")
            ->default_str(cli.socket)
            ->check(CLI::Validator(not_an_option, ""));
    }

    CLI::App* command(CLI::App* parent, const char* cmd_name, const char* description) {
        CLI::App* cmd = parent->add_subcommand(cmd_name, description);
        globals(cmd);
        return cmd;
    }

    CLI::App* help_command(CLI::App* parent) {
        CLI::App* cmd = parent->add_subcommand("help", help_command_text);
        cmd->add_option("COMMAND", help_path, "The subcommand whose help to print");
        return cmd;
    }

    static std::string help_of(const CLI::App* target) {
        std::string path;
        for (const CLI::App* a = target; a != nullptr; a = a->get_parent())
            path = path.empty() ? a->get_name() : a->get_name() + " " + path;
        return target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
    }

    // "help [COMMAND]..." on a command with subcommands.
    ParseExit help_request(const CLI::App* parent) const {
        const CLI::App* target = parent;
        for (const auto& step : help_path) {
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; }))
                if (sub->get_name() == step) next = sub;
            if (next == nullptr) return {2, "", "The subcommand '" + step + "' wasn't recognized\n" + try_help};
            target = next;
        }
        return {0, help_of(target), ""};
    }

    std::variant<Cli, ParseExit> finish() {
        for (const CLI::App* h : help_commands) {
            if (h->parsed()) return help_request(h->get_parent());
        }
        for (const CLI::App* group : {db, doc}) {
            if (group->parsed() && group->get_subcommands().empty()) return ParseExit{2, "", help_of(group)};
        }
        if (health->parsed()) cli.command = Health{};
        else if (ping->parsed()) cli.command = Ping{};
        else if (db_list->parsed()) cli.command = DbCommands{db::List{}};
        else if (db_create->parsed()) cli.command = DbCommands{db::Create{name}};
        else if (db_delete->parsed()) cli.command = DbCommands{db::Delete{name}};
        else if (db_info->parsed()) cli.command = DbCommands{db::Info{name}};
        else if (search->parsed()) cli.command = Search{db_name, query, *parse_int64(limit)};
        else if (doc_add->parsed()) cli.command = DocCommands{doc::Add{db_name, document}};
        return cli;
    }
};

}  // namespace

std::string default_socket_path() { return velk_env::index_server_default_socket(); }

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!openrpc::utf8::valid(args[i]))
            return ParseExit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    Grammar grammar(default_socket_path());
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program name
    try {
        grammar.app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = grammar.app.exit(e, out, err);
        return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
    }
    return grammar.finish();
}

}  // namespace velk_indexer
