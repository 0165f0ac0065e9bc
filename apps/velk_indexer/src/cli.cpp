#include "cli.hpp"

#include <velk/env/sockets.hpp>
#include <velk/openrpc/utf8.hpp>

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace velk_indexer {
namespace {

constexpr const char* about = "Velk Indexer CLI \u2014 interact with the search server";
constexpr const char* version = "velk_indexer " VELK_VERSION;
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

// The grammar; its variables receive what was parsed.
struct Grammar {
    CLI::App app{about, "velk_indexer"};
    bool start = false, stop = false;
    std::string socket;
    std::string name, db_name, query, document;
    std::int64_t limit = 10;
    std::vector<std::string> help_path;

    CLI::App *health, *ping, *db, *db_list, *db_create, *db_delete, *db_info, *search, *doc, *doc_add;
    std::array<CLI::App*, 3> help_commands{};

    explicit Grammar(const std::string& default_socket) {
        socket = default_socket;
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
        // Converted by the check, not a callback: checks see every value before a repeated
        // option is rejected, so "-l x -l 2" still reports the bad value.
        search->add_option("-l,--limit", "Maximum number of results")
            ->type_name("LIMIT")
            ->default_str("10")
            ->check(CLI::Validator([this](std::string& value) { return store_limit(value); }, ""));
        doc = command(&app, "doc", "Document operations");
        doc_add = command(doc, "add", "Add a document (JSON string)");
        doc_add->add_option("DB", db_name, "Database name")->required();
        doc_add->add_option("DOC", document, "Document as JSON string, - for standard input, @PATH for a file")->required();
        help_commands[2] = help_command(doc);
        help_commands[0] = help_command(&app);
    }

    // The program's options are global: every command accepts them, bound to the same fields.
    void globals(CLI::App* cmd) {
        cmd->add_flag("--start", start, "Register all components with velk_proc and start them");
        cmd->add_flag("--stop", stop, "Stop all components via velk_proc");
        cmd->add_option("--socket", socket, "Server Unix socket path")
            ->type_name("SOCKET")
            ->default_str(socket)
            ->check(CLI::Validator(not_an_option, ""));
    }

    std::string store_limit(const std::string& value) {
        const auto parsed = parse_int64(value);
        if (!parsed) return "invalid value '" + value + "': expected a signed 64-bit decimal integer";
        limit = *parsed;
        return {};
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
    Exit help_request(const CLI::App* parent) const {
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

    // What a successful parse asks for, first rule first.
    Command finish() const {
        for (const CLI::App* h : help_commands) {
            if (h->parsed()) return help_request(h->get_parent());
        }
        for (const CLI::App* group : {db, doc}) {
            if (group->parsed() && group->get_subcommands().empty()) return Exit{2, "", help_of(group)};
        }
        if (start) return Start{};
        if (stop) return Stop{};
        if (health->parsed()) return IndexCall{socket, Health{}};
        if (ping->parsed()) return IndexCall{socket, Ping{}};
        if (db_list->parsed()) return IndexCall{socket, DbCommands{db::List{}}};
        if (db_create->parsed()) return IndexCall{socket, DbCommands{db::Create{name}}};
        if (db_delete->parsed()) return IndexCall{socket, DbCommands{db::Delete{name}}};
        if (db_info->parsed()) return IndexCall{socket, DbCommands{db::Info{name}}};
        if (search->parsed()) return IndexCall{socket, Search{db_name, query, limit}};
        if (doc_add->parsed()) return IndexCall{socket, DocCommands{doc::Add{db_name, document}}};
        return Exit{0, help_of(&app), ""};
    }
};

}  // namespace

std::string default_socket_path() { return velk_env::index_server_default_socket(); }

Command parse_command_line(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!openrpc::utf8::valid(args[i]))
            return Exit{2, "", "Argument " + std::to_string(i) + " is not valid UTF-8\n" + try_help};
    }
    Grammar grammar(default_socket_path());
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program name
    try {
        grammar.app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = grammar.app.exit(e, out, err);
        return Exit{code == 0 ? 0 : 2, out.str(), err.str()};
    }
    return grammar.finish();
}

}  // namespace velk_indexer
