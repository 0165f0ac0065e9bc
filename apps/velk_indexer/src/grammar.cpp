#include "grammar.hpp"

#include "suggest.hpp"

#include <charconv>
#include <optional>

namespace velk_indexer {
namespace {

constexpr const char* about = "Velk Indexer CLI \u2014 interact with the search server";
constexpr const char* version = "velk_indexer " VELK_VERSION;
constexpr const char* help_command_text = "Print this message or the help of the given subcommand(s)";

// Names that can never be the value of an option: taking one as a value would silently
// swallow the option (as in "--socket --start").
constexpr std::array own_options{"--start", "--stop", "--socket", "--limit", "-l", "--help", "-h", "--version", "-V"};

std::string not_an_option(std::string& value) {
    for (const char* option : own_options)
        if (value == option) return "a value is required but none was supplied (found option '" + value + "')";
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

bool wanted(const CommandPath* only, std::string_view command) { return only == nullptr || only->command == command; }
bool wanted_sub(const CommandPath* only, std::string_view sub) { return only == nullptr || only->subcommand == sub; }
bool parsed(const CLI::App* cmd) { return cmd != nullptr && cmd->parsed(); }

}  // namespace

Grammar::Grammar(std::string default_socket, const CommandPath* only)
    : app(about, "velk_indexer"), socket(std::move(default_socket)) {
    const auto options = [only](std::size_t level) { return only == nullptr ? all_options : only->options[level]; };
    if (only == nullptr) no_value(app.set_help_flag("-h,--help", "Print help"));  // inherited by every command below
    if (options(0) & version_flag) no_value(app.set_version_flag("-V,--version", version, "Print version"));
    app.require_subcommand(0, 1);  // inherited by every subcommand added below
    globals(&app, options(0));

    if (wanted(only, "health")) health = command(&app, "health", "Check server health", options(1));
    if (wanted(only, "ping")) ping = command(&app, "ping", "Ping the server", options(1));
    if (wanted(only, "db")) {
        db = command(&app, "db", "Database operations", options(1));
        if (wanted_sub(only, "list")) db_list = command(db, "list", "List all databases", options(2));
        if (wanted_sub(only, "create")) {
            db_create = command(db, "create", "Create a database", options(2));
            db_create->add_option("NAME", name, "Database name")->required();
        }
        if (wanted_sub(only, "delete")) {
            db_delete = command(db, "delete", "Delete a database", options(2));
            db_delete->add_option("NAME", name, "Database name")->required();
        }
        if (wanted_sub(only, "info")) {
            db_info = command(db, "info", "Show database info", options(2));
            db_info->add_option("NAME", name, "Database name")->required();
        }
        if (only == nullptr) help_commands[1] = help_command(db);
    }
    if (wanted(only, "search")) {
        search = command(&app, "search", "Search documents in a database", options(1));
        search->add_option("DB", db_name, "Database name")->required();
        search->add_option("QUERY", query, "Search query string")->required();
        // Converted by the check, not a callback: checks see every value before a repeated
        // option is rejected, so "-l x -l 2" still reports the bad value.
        if (options(1) & limit_option) {
            search->add_option("-l,--limit", "Maximum number of results")
                ->type_name("LIMIT")
                ->default_str("10")
                ->check(CLI::Validator([this](std::string& value) { return store_limit(value); }, ""));
        }
    }
    if (wanted(only, "doc")) {
        doc = command(&app, "doc", "Document operations", options(1));
        if (wanted_sub(only, "add")) {
            doc_add = command(doc, "add", "Add a document (JSON string)", options(2));
            doc_add->add_option("DB", db_name, "Database name")->required();
            doc_add->add_option("DOC", document, "Document as JSON string")->required();
        }
        if (only == nullptr) help_commands[2] = help_command(doc);
    }
    if (only == nullptr) help_commands[0] = help_command(&app);
}

// The program's options are global: every command accepts them, bound to the same fields.
void Grammar::globals(CLI::App* cmd, unsigned options) {
    if (options & start_flag)
        no_value(cmd->add_flag("--start", start, "Register all components with velk_proc and start them"));
    if (options & stop_flag) no_value(cmd->add_flag("--stop", stop, "Stop all components via velk_proc"));
    if (options & socket_option) {
        cmd->add_option("--socket", socket, "Server Unix socket path")
            ->type_name("SOCKET")
            ->default_str(socket)
            ->check(CLI::Validator(not_an_option, ""));
    }
}

// A flag given alone reads as "true"; anything else came with a value ("--start=yes").
CLI::Option* Grammar::no_value(CLI::Option* flag) {
    return flag->check(CLI::Validator(
        [this](std::string& value) -> std::string {
            if (value == "true") return {};
            flag_value = true;
            return "takes no value";
        },
        ""));
}

std::string Grammar::store_limit(const std::string& value) {
    const auto parsed = parse_int64(value);
    if (!parsed) return "invalid value '" + value + "': expected a signed 64-bit decimal integer";
    limit = *parsed;
    return {};
}

CLI::App* Grammar::command(CLI::App* parent, const char* cmd_name, const char* description, unsigned options) {
    CLI::App* cmd = parent->add_subcommand(cmd_name, description);
    if (CLI::Option* help = cmd->get_help_ptr()) no_value(help);  // a copy of the parent's, without its check
    globals(cmd, options);
    return cmd;
}

CLI::App* Grammar::help_command(CLI::App* parent) {
    CLI::App* cmd = parent->add_subcommand("help", help_command_text);
    no_value(cmd->get_help_ptr());
    cmd->add_option("COMMAND", help_path, "The subcommand whose help to print");
    return cmd;
}

std::string Grammar::help_of(const CLI::App* target) {
    std::string path;
    for (const CLI::App* a = target; a != nullptr; a = a->get_parent())
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    return target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
}

// "help [COMMAND]..." on a command with subcommands.
Exit Grammar::help_request(const CLI::App* parent) const {
    const CLI::App* target = parent;
    for (const auto& step : help_path) {
        const CLI::App* next = nullptr;
        std::vector<std::string> names;
        for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == step) next = sub;
            names.push_back(sub->get_name());
        }
        if (next == nullptr)
            return {2, "", "The subcommand '" + step + "' wasn't recognized\n" + did_you_mean(step, names) + try_help};
        target = next;
    }
    return {0, help_of(target), ""};
}

Command Grammar::finish() const {
    for (const CLI::App* h : help_commands) {
        if (parsed(h)) return help_request(h->get_parent());
    }
    for (const CLI::App* group : {db, doc}) {
        if (parsed(group) && group->get_subcommands().empty()) return Exit{2, "", help_of(group)};
    }
    if (start) return Start{};
    if (stop) return Stop{};
    if (parsed(health)) return IndexCall{socket, Health{}};
    if (parsed(ping)) return IndexCall{socket, Ping{}};
    if (parsed(db_list)) return IndexCall{socket, DbCommands{db::List{}}};
    if (parsed(db_create)) return IndexCall{socket, DbCommands{db::Create{name}}};
    if (parsed(db_delete)) return IndexCall{socket, DbCommands{db::Delete{name}}};
    if (parsed(db_info)) return IndexCall{socket, DbCommands{db::Info{name}}};
    if (parsed(search)) return IndexCall{socket, Search{db_name, query, limit}};
    if (parsed(doc_add)) return IndexCall{socket, DocCommands{doc::Add{db_name, document}}};
    return Exit{0, help_of(&app), ""};
}

}  // namespace velk_indexer
