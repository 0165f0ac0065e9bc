#include "grammar.hpp"

#include "command_table.hpp"
#include "suggest.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
#include <optional>

namespace velk::cli {
namespace {

using Args = std::vector<std::string>;
using table::Option;

constexpr const char* try_help = "Run with --help for more information.\n";
constexpr std::string_view global_heading = "Global options";

bool parsed(const CLI::App* cmd) { return cmd != nullptr && cmd->parsed(); }

std::string names(const Option& option) {
    std::string out;
    if (option.short_name != 0) out.append("-").append(1, option.short_name).append(",");
    return out.append("--").append(option.long_name);
}

void flags_of(std::span<const table::Command> commands, std::vector<const Option*>& out) {
    for (const table::Command& c : commands) {
        for (const Option& o : c.options)
            if (o.value == table::Value::none) out.push_back(&o);
        flags_of(c.subcommands, out);
    }
}

// The flags: the program's own, help and version, and the commands'.
std::vector<const Option*> flags() {
    const table::Program& program = table::program();
    std::vector<const Option*> out;
    for (const Option& o : program.globals)
        if (o.value == table::Value::none) out.push_back(&o);
    out.push_back(&program.help);
    out.push_back(&program.version_option);
    flags_of(program.commands, out);
    return out;
}

// The parser reads "--start=", "--start=true" and "--start={}" as a bare flag, and "-h=x" as
// "-h" followed by "-=x". So each word that would be a flag given a value is parsed spelled as
// that flag with a value no argument can hold (it is not UTF-8), which the flag rejects, while
// an option value or positional argument that the word is stays one, and is given back as
// written once parsed.
class Spelling {
public:
    explicit Spelling(const Args& args) : args_(args) {
        const auto all = flags();
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            std::string flag;
            for (const Option* o : all) {
                const std::string name = "--" + std::string(o->long_name);
                for (const char* value : {"", "true", "{}"})
                    if (arg == name + "=" + value) flag = name;
                if (o->short_name != 0 && arg.size() >= 3 && arg[0] == '-' && arg[1] == o->short_name && arg[2] == '=')
                    flag = name;
            }
            if (flag.empty()) continue;
            args_[i] = flag + "=\xff" + std::to_string(i) + "\xff";
            words_.emplace_back(args_[i], arg);
        }
    }

    const Args& args() const { return args_; }
    // The words as given, after the program's name.
    Args given() const {
        Args words = args_;
        if (!words.empty()) words.erase(words.begin());
        for (auto& w : words) w = restore(std::move(w));
        return words;
    }

    // `text` with each spelled word given back as written.
    std::string restore(std::string text) const {
        for (const auto& [spelled, given] : words_) {
            for (auto at = text.find(spelled); at != std::string::npos; at = text.find(spelled, at + given.size()))
                text.replace(at, spelled.size(), given);
        }
        return text;
    }

private:
    Args args_;
    std::vector<std::pair<std::string, std::string>> words_;  // as spelled, as given
};

// The parser's layout, with one blank line between groups of options rather than two.
class Layout : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::string out = make_description(app) + make_usage(app, std::move(name)) + make_positionals(app);
        for (const std::string& group : app->get_groups()) {
            const auto options = app->get_options([&group](const CLI::Option* o) { return o->get_group() == group && o->nonpositional(); });
            if (!group.empty() && !options.empty()) out += make_group(group, false, options);
        }
        return out + make_subcommands(app, mode) + "\n" + make_footer(app);
    }
};

// The root command, built without the help option that CLI11 otherwise adds at once.
class RootCommand : public CLI::App {
public:
    RootCommand(std::string description, std::string name) : CLI::App(std::move(description), std::move(name), nullptr) {}
};

// A leaf command of the table as the parser holds it, with the arguments it receives.
struct Leaf {
    const table::Command* entry;
    CLI::App* app;
    table::Arguments args;
    std::deque<bool> flags;  // by option, for those that are flags
};

// The grammar; its members receive what was parsed.
class Grammar {
public:
    // `args`: only the commands they name are built whole; the others are there by name, for
    // the help that lists them and the hints that name them.
    Grammar(std::string default_socket, const Args& args);
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    Command parse(const Spelling& spelling);

private:
    RootCommand app_;
    bool start_ = false, stop_ = false, compact_ = false, verbose_ = false;
    std::vector<const CLI::Option*> verbose_flags_;  // one a command: -v counts wherever given
    std::string socket_;
    std::string color_ = "auto";
    std::vector<std::string> help_path_;
    std::deque<Leaf> leaves_;  // stable addresses: the parser writes into them
    std::vector<CLI::App*> groups_, help_commands_;
    table::Arguments::OptionValue scratch_;
    const Spelling* spelling_ = nullptr;

    void add_commands(CLI::App* parent, std::span<const table::Command> commands, const Args& args);
    void globals(CLI::App* cmd);
    CLI::Option* no_value(CLI::Option* flag);
    CLI::Validator check(const Option& option, table::Arguments::OptionValue& into);
    CLI::App* help_command(CLI::App* parent);
    Exit help_request(const CLI::App* parent) const;
    Exit report(const CLI::ParseError& e);
    Exit written(const CLI::ParseError& e);
    std::string quote_hint(const CLI::App* app, const Args& unexpected) const;
    int trace_level() const;
    Command finish();
};

std::string help_of(const CLI::App* target) {
    std::string path;
    for (const CLI::App* a = target; a != nullptr; a = a->get_parent())
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    return target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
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
        if (!sub->get_group().empty()) subcommands.push_back(sub->get_name());  // not a hidden one
    for (const auto& arg : unexpected) {
        std::string line;
        if (arg.starts_with("--")) line = did_you_mean(arg.substr(2, arg.find('=') - 2), options, "--");
        else if (!arg.starts_with("-")) line = did_you_mean(arg, subcommands);
        if (!line.empty()) return line;
    }
    return {};
}

// A word as a shell reads it back: bare when plain, else in single quotes.
std::string shell_word(std::string_view word) {
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:@%+=,-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos) return std::string(word);
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The end of a help: titled notes, aligned as the options are, or each on two lines when a
// note's text is too long for that column (example command lines).
std::string footer(std::span<const table::Notes> sections) {
    constexpr std::size_t column = 28;
    std::string text;
    for (const table::Notes& section : sections) {
        text.append(text.empty() ? "" : "\n").append(section.title).append(":\n");
        const bool two_lines = std::any_of(section.notes.begin(), section.notes.end(),
                                           [](const table::Note& n) { return n.text.size() + 2 > column; });
        for (const table::Note& n : section.notes) {
            text.append("  ").append(n.text);
            if (two_lines) text.append("\n      ");
            else text.append(column - n.text.size(), ' ');
            text.append(n.help).append("\n");
        }
    }
    if (!text.empty()) text.pop_back();  // the parser ends the help with a newline of its own
    return text;
}

Grammar::Grammar(std::string default_socket, const Args& args)
    : app_(std::string(table::program().about), std::string(table::program().name)), socket_(std::move(default_socket)) {
    const table::Program& program = table::program();
    app_.formatter(std::make_shared<Layout>());  // the commands added below share it
    no_value(app_.set_help_flag(names(program.help), std::string(program.help.help)));  // inherited by every command
    no_value(app_.set_version_flag(names(program.version_option), std::string(program.version),
                                   std::string(program.version_option.help)));
    app_.require_subcommand(0, 1);  // inherited by every subcommand added below
    globals(&app_);
    add_commands(&app_, program.commands, args);
    help_commands_.push_back(help_command(&app_));
    // The program's alone: set once its subcommands, which would copy it, are there.
    const table::Notes program_notes[] = {{"Examples", program.examples}, {"Environment", program.environment}};
    app_.footer(footer(program_notes));
}

void Grammar::add_commands(CLI::App* parent, std::span<const table::Command> commands, const Args& args) {
    for (const table::Command& entry : commands) {
        CLI::App* cmd = parent->add_subcommand(std::string(entry.name), std::string(entry.about));
        if (entry.hidden) cmd->group("");
        if (CLI::Option* help = cmd->get_help_ptr()) no_value(help);  // a copy of the parent's, without its check
        // A command no word names is never entered: its name and line of help are all it needs.
        if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), entry.name) == args.end()) continue;
        globals(cmd);
        if (entry.group()) {
            add_commands(cmd, entry.subcommands, args);
            groups_.push_back(cmd);
            help_commands_.push_back(help_command(cmd));
            continue;
        }
        cmd->footer(footer(entry.epilogue));
        Leaf& leaf = leaves_.emplace_back(Leaf{&entry, cmd, table::defaults(entry), {}});
        leaf.flags.resize(entry.options.size());
        for (std::size_t i = 0; i < entry.positionals.size(); ++i) {
            const table::Positional& p = entry.positionals[i];
            if (p.many) cmd->add_option(std::string(p.name), leaf.args.rest, std::string(p.help));
            else cmd->add_option(std::string(p.name), leaf.args.positionals[i], std::string(p.help))->required();
        }
        // Converted by the check, not a callback: checks see every value before a repeated
        // option is rejected, so "-l x -l 2" still reports the bad value.
        for (std::size_t i = 0; i < entry.options.size(); ++i) {
            const Option& o = entry.options[i];
            if (o.value == table::Value::none) {
                no_value(cmd->add_flag(names(o), leaf.flags[i], std::string(o.help)));
                continue;
            }
            cmd->add_option(names(o))
                ->description(std::string(o.help))
                ->type_name(std::string(o.value_name))
                ->default_str(std::string(o.default_value))
                ->check(check(o, leaf.args.options[i]));
        }
    }
}

// The program's options are global: every command accepts them, bound to the same fields.
void Grammar::globals(CLI::App* cmd) {
    const auto& g = table::program().globals;
    // Listed after the command's own, under a heading of their own.
    const auto global = [](CLI::Option* option) { return option->group(std::string(global_heading)); };
    global(no_value(cmd->add_flag(names(g[table::start]), start_, std::string(g[table::start].help))));
    global(no_value(cmd->add_flag(names(g[table::stop]), stop_, std::string(g[table::stop].help))));
    const Option& socket = g[table::socket];
    global(cmd->add_option(names(socket), socket_, std::string(socket.help)))
        ->type_name(std::string(socket.value_name))
        ->default_str(socket_)
        ->check(check(socket, scratch_));
    global(no_value(cmd->add_flag(names(g[table::compact]), compact_, std::string(g[table::compact].help))));
    const Option& color = g[table::color];
    global(cmd->add_option(names(color), color_, std::string(color.help)))
        ->type_name(std::string(color.value_name))
        ->default_str(std::string(color.default_value))
        ->check(check(color, scratch_));
    verbose_flags_.push_back(global(no_value(cmd->add_flag(names(g[table::verbose]), verbose_, std::string(g[table::verbose].help)))));
}

// A check with no description: the parser's constructor that takes one copies it to the heap.
CLI::Validator quiet_check(std::function<std::string(std::string&)> operation) {
    CLI::Validator validator;
    validator.operation(std::move(operation));
    return validator;
}

CLI::Validator Grammar::check(const Option& option, table::Arguments::OptionValue& into) {
    return quiet_check([&option, &into](std::string& value) {
        auto error = table::convert(option, value, into);
        return error ? std::move(*error) : std::string();
    });
}

// A flag given alone reads as "true"; anything else came with a value ("--start=yes").
CLI::Option* Grammar::no_value(CLI::Option* flag) {
    return flag->check(
        quiet_check([](std::string& value) -> std::string { return value == "true" ? std::string() : "takes no value"; }));
}

CLI::App* Grammar::help_command(CLI::App* parent) {
    const table::Program& program = table::program();
    CLI::App* cmd = parent->add_subcommand("help", std::string(program.help_about));
    no_value(cmd->get_help_ptr());
    cmd->add_option(std::string(program.help_argument.name), help_path_, std::string(program.help_argument.help));
    return cmd;
}

// "help [COMMAND]..." on a command with subcommands.
Exit Grammar::help_request(const CLI::App* parent) const {
    const CLI::App* target = parent;
    for (const auto& step : help_path_) {
        const CLI::App* next = nullptr;
        std::vector<std::string> names;
        for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == step) next = sub;
            if (!sub->get_group().empty()) names.push_back(sub->get_name());
        }
        if (next == nullptr)
            return {2, "", "The subcommand '" + step + "' wasn't recognized\n" + did_you_mean(step, names) + try_help};
        target = next;
    }
    return {0, help_of(target), ""};
}

// The parser's report of a rejected or answered command line, as the run ends with it.
Exit Grammar::report(const CLI::ParseError& e) {
    Exit exit = written(e);
    exit.out = spelling_->restore(std::move(exit.out));
    exit.err = spelling_->restore(std::move(exit.err));
    return exit;
}

Exit Grammar::written(const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        if (const CLI::App* app = holding_extras(&app_)) {
            // The parser lists them last first; reversed, its own wording lists them as given.
            const Args unexpected = app->remaining();
            const CLI::ExtrasError in_order(Args(unexpected.rbegin(), unexpected.rend()));
            return Exit{2, "", std::string(in_order.what()) + "\n" + hint(app, unexpected) + quote_hint(app, unexpected) + try_help};
        }
    }
    // As the parser's own exit() writes them, without building streams for it.
    const std::string name = e.get_name();
    if (name == "CallForHelp") return Exit{0, app_.help(), ""};
    if (name == "CallForVersion") return Exit{0, std::string(e.what()) + "\n", ""};
    if (e.get_exit_code() == 0) return Exit{};
    std::string message = CLI::FailureMessage::simple(&app_, e);
    // A missing argument where a word like an option stood: the parser took it for one.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        for (const auto& word : spelling_->given()) {
            const std::string_view name = std::string_view(word).substr(0, word.find('='));
            if (word.size() < 2 || word[0] != '-' || word == "--" || table::is_option_name(name)) continue;
            const std::string line = "Hint: '" + word + "' reads as an option; to pass it as an argument, put '--' before it\n";
            const std::size_t tail = std::string_view(try_help).size();
            if (message.ends_with(try_help)) message.insert(message.size() - tail, line);
            else message += line;
            break;
        }
    }
    return Exit{2, "", std::move(message)};
}

Command Grammar::parse(const Spelling& spelling) {
    spelling_ = &spelling;
    // The parser takes the arguments last first, without the program name.
    Args reversed(spelling.args().rbegin(), spelling.args().rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
        app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return report(e);
    }
    return finish();
}

// -v is level 1, given twice ("-vv", "-v -v", before and after the command) level 2.
int Grammar::trace_level() const {
    std::size_t given = 0;
    for (const CLI::Option* flag : verbose_flags_) given += flag->count();
    return static_cast<int>(std::min<std::size_t>(given, 2));
}

// Plain words after a last argument that is often several words ("search d resume progress"):
// the line as it most likely was meant, that argument quoted.
std::string Grammar::quote_hint(const CLI::App* app, const Args& unexpected) const {
    const auto leaf = std::find_if(leaves_.begin(), leaves_.end(), [app](const Leaf& l) { return l.app == app; });
    if (leaf == leaves_.end() || leaf->entry->positionals.empty()) return {};
    const table::Positional& last = leaf->entry->positionals.back();
    if (last.of_words.empty() || last.many) return {};
    Args words(leaf->args.positionals.begin(), leaf->args.positionals.end());
    for (const auto& word : unexpected) {
        if (word.starts_with("-")) return {};
        words.push_back(word);
    }
    std::string line, meant;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) line = a->get_name() + (line.empty() ? "" : " ") + line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = spelling_->restore(words[i]);
        // One line: a word with a control character shows no example.
        if (std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return {};
        if (i + 1 < leaf->entry->positionals.size()) line += " " + shell_word(word);
        else meant += (i + 1 == leaf->entry->positionals.size() ? "" : " ") + word;
    }
    return "Quote " + std::string(last.of_words) + " of several words: " + line + " " + shell_word(meant) + "\n";
}

// What a successful parse asks for, first rule first.
Command Grammar::finish() {
    for (auto& step : help_path_) step = spelling_->restore(std::move(step));
    for (const CLI::App* h : help_commands_) {
        if (parsed(h)) return help_request(h->get_parent());
    }
    for (const CLI::App* group : groups_) {
        if (parsed(group) && group->get_subcommands().empty()) return Exit{2, "", help_of(group)};
    }
    if (start_) return Start{{}, trace_level()};
    if (stop_) return Stop{{}, trace_level()};
    for (Leaf& leaf : leaves_) {
        if (!parsed(leaf.app)) continue;
        for (auto& p : leaf.args.positionals) p = spelling_->restore(std::move(p));
        for (auto& p : leaf.args.rest) p = spelling_->restore(std::move(p));
        for (std::size_t i = 0; i < leaf.flags.size(); ++i)
            if (leaf.entry->options[i].value == table::Value::none) leaf.args.options[i].integer = leaf.flags[i];
        for (auto& o : leaf.args.options) o.text = spelling_->restore(std::move(o.text));
        return IndexCall{spelling_->restore(socket_), {}, leaf.entry->build(*leaf.entry, std::move(leaf.args)),
                         Presentation{compact_, color_}, trace_level()};
    }
    return Exit{0, help_of(&app_), ""};
}

}  // namespace

Command parse_with_grammar(const std::string& default_socket, const Args& args) {
    const Spelling spelling(args);
    Grammar grammar(default_socket, spelling.args());
    return grammar.parse(spelling);
}

}  // namespace velk::cli
