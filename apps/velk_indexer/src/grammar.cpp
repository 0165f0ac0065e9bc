// CLI11 includes <iostream>, whose static initialiser sets up the standard streams, and with
// them the whole C++ locale, at every start. A plain command line never reaches CLI11, so the
// header is kept out (its declarations are below) and the streams are set up by the first
// grammar built instead. Should the guard ever change, <iostream> is simply included again.
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout, cerr, clog;
}  // namespace std
#endif

#include "grammar.hpp"

#include "suggest.hpp"

#include <memory>
#include <optional>
#include <sstream>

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

bool wanted(const CommandPath* only, std::string_view command) { return only == nullptr || only->command == command; }
bool wanted_sub(const CommandPath* only, std::string_view sub) { return only == nullptr || only->subcommand == sub; }
bool parsed(const CLI::App* cmd) { return cmd != nullptr && cmd->parsed(); }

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

}  // namespace

std::optional<Command> parse_with_part(const std::string& socket, const CommandPath& path, const Args& args) {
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

Command parse_with_whole(const std::string& socket, const Args& args) {
    if (const auto spelled = flag_values_spelled_out(args)) {
        Grammar& probe = kept(std::make_unique<Grammar>(socket));
        Command command = parse_with(probe, *spelled);
        if (probe.flag_value) return command;
    }
    return parse_with(kept(std::make_unique<Grammar>(socket)), args);
}

void drop_grammars() {
    if (kept_grammars != nullptr) kept_grammars->clear();
}

Grammar::Grammar(std::string default_socket, const CommandPath* only)
    : app(about, "velk_indexer"), socket(std::move(default_socket)) {
    static const std::ios_base::Init streams;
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
            doc_add->add_option("DOC", document, "Document as JSON string, - for standard input, @PATH for a file")->required();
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
    const auto parsed = parse_limit(value);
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
