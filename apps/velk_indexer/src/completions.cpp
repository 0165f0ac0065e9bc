// Writes the program's shell completions from the grammar it parses with, so that they cannot
// drift from it. Run by the build:
//   velk_indexer_completions bash|zsh|fish OUTPUT

#include "grammar.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using velk_indexer::Grammar;

// The name is the text put on the command line. The description is shown beside it by zsh and
// fish, while bash uses the name alone.
struct Word {
    std::string name;
    std::string description;
};

// One entry stands for both spellings of an option; option_words puts the dashes back where a
// script compares or offers whole words.
struct OptionSpec {
    std::string short_name, long_name;  // without dashes; either may be empty
    std::string description;
    bool takes_value = false;
    bool path = false;  // its value is a file-system path
};

// One command as completion sees it: where it is, what may follow it.
struct CommandSpec {
    std::string path;                // "velk_indexer", "velk_indexer db", ...
    std::vector<Word> subcommands;   // for a help command, the commands it can describe
    std::vector<OptionSpec> options;
    bool help = false;
};

// Value names of options that take a path.
bool names_a_path(const std::string& type_name) { return type_name == "SOCKET"; }

// Appends one CommandSpec for app, then recurses into its subcommands, so a parent comes before
// its children in out. The path grows by a space and the name at each level: "velk_indexer", then
// "velk_indexer db". The generated scripts build the same string in cmdpath, and the two must
// match exactly for a command to be completed. siblings holds the subcommands of app's parent and
// is empty for the root.
void walk(const CLI::App* app, const std::string& path, std::vector<Word> siblings, std::vector<CommandSpec>& out) {
    CommandSpec spec{path, {}, {}};
    // The filter accepts everything because get_subcommands without one returns the subcommands
    // seen in a parse, and nothing has been parsed here.
    const auto subs = app->get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* sub : subs) spec.subcommands.push_back({sub->get_name(), sub->get_description()});
    // "help" takes the name of one of its parent's commands.
    if (app->get_name() == "help" && subs.empty()) {
        // The siblings include "help" itself, as the parent's full list is handed down. A help
        // command that has subcommands of its own keeps those and is treated like any other
        // command.
        spec.subcommands = std::move(siblings);
        spec.help = true;
    }
    for (const CLI::Option* option : app->get_options()) {
        // Positional arguments get no entry, so the scripts suggest nothing for them.
        if (!option->nonpositional()) continue;
        OptionSpec o;
        // The first short and the first long name are kept; further aliases of an option are not
        // completed.
        if (!option->get_snames().empty()) o.short_name = option->get_snames().front();
        if (!option->get_lnames().empty()) o.long_name = option->get_lnames().front();
        o.description = option->get_description();
        // A flag expects no values, so its maximum is 0 and the word after it is read as an
        // ordinary word.
        o.takes_value = option->get_expected_max() > 0;
        // path implies takes_value. path_options relies on this, as it tests path alone.
        o.path = o.takes_value && names_a_path(option->get_type_name());
        spec.options.push_back(o);
    }
    // Copied before spec is moved into out, since each recursive call needs the list as its
    // siblings.
    const std::vector<Word> children = spec.subcommands;
    out.push_back(std::move(spec));
    for (const CLI::App* sub : subs) walk(sub, path + " " + sub->get_name(), children, out);
}

// Single-quoted for any of the three shells.
std::string quoted(const std::string& text) {
    // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Inside fish's single quotes, backslash escapes a quote and itself.
std::string fish_quoted(const std::string& text) {
    // The same text it's becomes 'it\'s' here. Backslashes are doubled too, which keeps nested
    // quoting intact when fish() quotes a string that already holds a quoted one.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> option_words(const OptionSpec& o) {
    std::vector<std::string> words;
    if (!o.short_name.empty()) words.push_back("-" + o.short_name);
    if (!o.long_name.empty()) words.push_back("--" + o.long_name);
    return words;
}

// The result goes to bash's compgen -W, which splits it at whitespace, so a word that held a space
// would be offered as two.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The walk over the words before the cursor that bash and zsh share: the command path they
// name, and the option whose value the cursor is at. `indent` is the case statement's.
std::string path_cases(const std::vector<CommandSpec>& commands, const std::string& word, const std::string& indent) {
    // word is the name of the shell variable, not its value. With cmdpath at "velk_indexer" and
    // the word db, the label 'velk_indexer/db' matches and cmdpath becomes 'velk_indexer db'. A
    // word that matches no label, such as a flag or a positional argument, leaves cmdpath as it
    // was.
    std::string out;
    out += indent + "case \"$cmdpath/$" + word + "\" in\n";
    // Help commands are skipped because their subcommands are words to offer, not commands below
    // them. Stepping to "velk_indexer help db" would reach a path that has no entry in commands,
    // and so no completions.
    for (const auto& c : commands) {
        if (!c.help)
            for (const auto& sub : c.subcommands)
                out += indent + "    " + quoted(c.path + "/" + sub.name) + ") cmdpath=" + quoted(c.path + " " + sub.name) + " ;;\n";
    }
    // The labels carry the command's path, so an option name can take a value under one command
    // and be a flag under another.
    std::vector<std::string> valued;
    for (const auto& c : commands)
        for (const auto& o : c.options)
            if (o.takes_value)
                for (const auto& w : option_words(o)) valued.push_back(quoted(c.path + "/" + w));
    // With no labels the arm would begin with a bare parenthesis, a syntax error in the generated
    // script.
    if (!valued.empty()) {
        out += indent + "    ";
        for (std::size_t i = 0; i < valued.size(); ++i) out += (i ? " | " : "") + valued[i];
        out += ") value=$" + word + " ;;\n";
    }
    out += indent + "esac\n";
    return out;
}

// The scripts keep the pending option in $value without its command, so the names from all
// commands go into one list. An option repeated on several commands is added once.
std::vector<std::string> path_options(const std::vector<CommandSpec>& commands) {
    std::vector<std::string> words;
    for (const auto& c : commands)
        for (const auto& o : c.options)
            if (o.path)
                for (const auto& w : option_words(o))
                    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    return words;
}

// The script first walks the words before the cursor to find cmdpath and a pending value, then
// picks one of three answers: a value for the option, option names when the current word starts
// with a dash, or else subcommand names.
std::string bash(const std::vector<CommandSpec>& commands) {
    std::string s =
        "# bash completion for velk_indexer, generated from the program's grammar.\n"
        "_velk_indexer() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} cmdpath=velk_indexer value= word i words\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        word=${COMP_WORDS[i]}\n"
        "        # \"--socket=PATH\" comes as three words: the \"=\" keeps the value to come.\n"
        "        if [[ -n $value ]]; then [[ $word == = ]] || value=; continue; fi\n";
    // These cases come after the check for a pending value, whose continue skips them. Otherwise a
    // value that happens to be named like a command would change cmdpath.
    s += path_cases(commands, "word", "        ");
    s += "    done\n"
         "    if [[ -n $value ]]; then\n"
         "        case $value in\n";
    if (const auto paths = path_options(commands); !paths.empty()) {
        std::string pattern;
        for (const auto& w : paths) pattern += (pattern.empty() ? "" : " | ") + w;
        s += "            " + pattern + ") COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
    }
    // For a value that is not a path the reply is empty and the function returns, so command names
    // are not offered in its place.
    s += "            *) COMPREPLY=() ;;\n"
         "        esac\n"
         "        return\n"
         "    fi\n"
         "    if [[ $cur == -* ]]; then\n"
         "        case $cmdpath in\n";
    for (const auto& c : commands) {
        std::vector<std::string> words;
        for (const auto& o : c.options)
            for (const auto& w : option_words(o)) words.push_back(w);
        s += "            " + quoted(c.path) + ") words=" + quoted(joined(words)) + " ;;\n";
    }
    s += "        esac\n"
         "    else\n"
         "        case $cmdpath in\n";
    // A leaf command gets an empty word list and thus no suggestions; a help command lists its
    // parent's commands.
    for (const auto& c : commands) {
        std::vector<std::string> words;
        for (const auto& sub : c.subcommands) words.push_back(sub.name);
        s += "            " + quoted(c.path) + ") words=" + quoted(joined(words)) + " ;;\n";
    }
    s += "        esac\n"
         "    fi\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _velk_indexer velk_indexer\n";
    return s;
}

// _describe splits an entry at the first unescaped colon, so colons in the name are escaped and
// those in the description can stay. The name a:b with the description x gives 'a\:b:x'.
std::string described(const std::string& name, const std::string& description) {
    std::string escaped;
    for (char c : name) escaped += c == ':' ? std::string("\\:") : std::string(1, c);
    return quoted(escaped + ":" + description);
}

// Follows the same steps as the bash script, but the loop starts at 2: zsh arrays count from 1 and
// words[1] is the program itself.
std::string zsh(const std::vector<CommandSpec>& commands) {
    std::string s =
        "#compdef velk_indexer\n"
        "# zsh completion for velk_indexer, generated from the program's grammar.\n"
        "_velk_indexer() {\n"
        "    local cmdpath=velk_indexer value= word i\n"
        "    local -a entries\n"
        "    for ((i = 2; i < CURRENT; i++)); do\n"
        "        word=${words[i]}\n"
        "        # \"--socket=PATH\" comes as three words: the \"=\" keeps the value to come.\n"
        "        if [[ -n $value ]]; then [[ $word == = ]] || value=; continue; fi\n";
    s += path_cases(commands, "word", "        ");
    s += "    done\n"
         "    if [[ -n $value ]]; then\n";
    if (const auto paths = path_options(commands); !paths.empty()) {
        std::string pattern;
        for (const auto& w : paths) pattern += (pattern.empty() ? "" : " | ") + w;
        s += "        case $value in\n"
             "            " + pattern + ") _files ;;\n"
             "        esac\n";
    }
    s += "        return\n"
         "    fi\n"
         "    if [[ ${words[CURRENT]} == -* ]]; then\n"
         "        case $cmdpath in\n";
    // Both spellings of an option become separate entries with the same description.
    for (const auto& c : commands) {
        std::string entries;
        for (const auto& o : c.options)
            for (const auto& w : option_words(o)) entries.append(" ").append(described(w, o.description));
        s += "            " + quoted(c.path) + ") entries=(" + entries + " ) ;;\n";
    }
    s += "        esac\n"
         "        _describe -t options option entries\n"
         "    else\n"
         "        case $cmdpath in\n";
    for (const auto& c : commands) {
        std::string entries;
        for (const auto& sub : c.subcommands) entries.append(" ").append(described(sub.name, sub.description));
        s += "            " + quoted(c.path) + ") entries=(" + entries + " ) ;;\n";
    }
    // _describe takes the name of the array, hence entries without a dollar sign. The closing call
    // is needed because zsh autoloads the file as the function's body: the first completion runs
    // the file, which defines the function and must then call it.
    s += "        esac\n"
         "        _describe -t commands command entries\n"
         "    fi\n"
         "}\n"
         "_velk_indexer \"$@\"\n";
    return s;
}

// Fish has no single completion function here. A helper prints the command path of the words
// before the cursor, and each complete rule below is guarded by a test of that path.
std::string fish(const std::vector<CommandSpec>& commands) {
    std::string s =
        "# fish completion for velk_indexer, generated from the program's grammar.\n"
        "function __velk_indexer_path\n"
        "    set -l cmdpath velk_indexer\n"
        "    set -l value\n"
        "    for word in (commandline -opc)[2..-1]\n"
        "        if test -n \"$value\"\n"
        "            set value\n"
        "            continue\n"
        "        end\n"
        "        switch \"$cmdpath/$word\"\n";
    for (const auto& c : commands) {
        if (!c.help)
            for (const auto& sub : c.subcommands)
                s += "            case " + fish_quoted(c.path + "/" + sub.name) + "\n                set cmdpath " +
                     fish_quoted(c.path + " " + sub.name) + "\n";
    }
    // One case line can hold many patterns separated by spaces, so the labels are joined that way,
    // and the line is left out when there are none.
    std::string valued;
    for (const auto& c : commands)
        for (const auto& o : c.options)
            if (o.takes_value)
                for (const auto& w : option_words(o)) valued += " " + fish_quoted(c.path + "/" + w);
    if (!valued.empty()) s += "            case" + valued + "\n                set value $word\n";
    // Fish splits command output at newlines and not at spaces, so a path such as "velk_indexer
    // db" reaches test as one argument. The final -f turns file names off for the whole program;
    // path options turn them on again below.
    s += "        end\n"
         "    end\n"
         "    echo $cmdpath\n"
         "end\n"
         "\n"
         "function __velk_indexer_at\n"
         "    test (__velk_indexer_path) = \"$argv[1]\"\n"
         "end\n"
         "\n"
         "complete -c velk_indexer -f\n";
    for (const auto& c : commands) {
        // Quoted twice: the inner quotes keep the path one argument when fish runs the condition,
        // the outer ones keep the condition one argument of complete. For db this gives
        // '__velk_indexer_at \'velk_indexer db\''.
        const std::string at = " -n " + fish_quoted("__velk_indexer_at " + fish_quoted(c.path));
        for (const auto& sub : c.subcommands)
            s += "complete -c velk_indexer" + at + " -a " + fish_quoted(sub.name) + " -d " + fish_quoted(sub.description) + "\n";
        for (const auto& o : c.options) {
            s += "complete -c velk_indexer" + at;
            if (!o.short_name.empty()) s += " -s " + o.short_name;
            if (!o.long_name.empty()) s += " -l " + o.long_name;
            // Both forms require a value. -F brings file names back despite the program-wide -f,
            // while -x rules them out. A flag gets neither.
            if (o.takes_value) s += o.path ? " -r -F" : " -x";
            s += " -d " + fish_quoted(o.description) + "\n";
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong number of arguments leaves shell empty, which fails the test below, so argv[2] is
    // not touched unless it was given.
    const std::string shell = argc == 3 ? argv[1] : "";
    if (shell != "bash" && shell != "zsh" && shell != "fish") {
        std::cerr << "usage: velk_indexer_completions bash|zsh|fish OUTPUT\n";
        return 2;
    }
    const Grammar grammar("");
    std::vector<CommandSpec> commands;
    // The scripts start cmdpath at the literal velk_indexer, so the root's name must be that same
    // text or none of the paths would match.
    walk(&grammar.app, grammar.app.get_name(), {}, commands);

    std::ofstream out(argv[2], std::ios::binary);
    out << (shell == "bash" ? bash(commands) : shell == "zsh" ? zsh(commands) : fish(commands));
    // Closed before the check because buffered output may first fail when it is flushed. A failed
    // open or write also leaves the stream in a failed state, so the one test covers all three,
    // and the non-zero status tells the build.
    out.close();
    if (!out) {
        std::cerr << "velk_indexer_completions: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
