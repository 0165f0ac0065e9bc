// Writes the program's shell completions and the command and option sections of its manual
// page from the command table, so that they cannot drift from what it parses. Run by the build:
//   velk_indexer_generate bash|zsh|fish|man-options|man-commands OUTPUT

#include "command_table.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace table = velk::cli::table;

// Name and help text travel together because zsh and fish show both; bash uses only the name.
struct Word {
    std::string name;
    std::string description;
};

// A copy of a table option that owns its strings. Where path is set it wins over choices when
// option_values picks what bash and zsh offer.
struct OptionSpec {
    std::string short_name, long_name;  // without dashes; either may be empty
    std::string description;
    // Decides whether the word after the option is taken as its value. Were it wrong, the walk in
    // the completion scripts would count that word as a positional argument or take it for a
    // subcommand.
    bool takes_value = false;
    bool path = false;  // its value is a file-system path
    std::vector<std::string> choices;
};

// One command as completion sees it: where it is, what may follow it.
struct CommandSpec {
    // The key that ties the tables to the generated scripts: they rebuild this very string in
    // cmdpath, adding one space and a name for each subcommand met, and compare it whole. The
    // separator here and in path_cases and fish must stay the same.
    std::string path;                // "velk_indexer", "velk_indexer db", ...
    std::vector<Word> subcommands;   // for a help command, the commands it can describe
    std::vector<OptionSpec> options;
    // Set for help commands, so that the words after one do not extend cmdpath: in "velk_indexer
    // help db" the path stays "velk_indexer help".
    bool help = false;
    std::vector<table::Completion> positionals;  // a leaf's, in order
    bool many = false;                           // the last positional takes any number of words
};

// A short name of 0 in the table means there is none and becomes an empty string, which
// option_words and fish test for.
OptionSpec option_spec(const table::Option& o) {
    return {o.short_name != 0 ? std::string(1, o.short_name) : std::string(), std::string(o.long_name),
            std::string(o.help), o.value != table::Value::none, o.names_a_path,
            std::vector<std::string>(o.choices.begin(), o.choices.end())};
}

// The options a command accepts, in the order its help lists them: help, the version at the
// top, the command's, the program's own.
std::vector<OptionSpec> options_of(std::span<const table::Option> own, bool top) {
    // The two single options go in by hand because the table holds them apart from the command's
    // own options and the globals. A group passes an empty span for own and so gets just the
    // shared ones.
    const table::Program& program = table::program();
    std::vector<OptionSpec> out{option_spec(program.help)};
    if (top) out.push_back(option_spec(program.version_option));
    for (const auto& o : own) out.push_back(option_spec(o));
    for (const auto& o : program.globals) out.push_back(option_spec(o));
    return out;
}

// A group (the program is one) and everything below it, each command before its subcommands;
// every group ends with its help command, which takes the name of one of the group's commands.
void walk(const std::string& path, std::span<const table::Command> commands, bool top, std::vector<CommandSpec>& out) {
    const table::Program& program = table::program();
    CommandSpec spec{path, {}, options_of({}, top)};
    // Hidden commands are left out here and again in the loop below, so they are neither offered
    // as a word nor given a spec. Both tests are needed: one for the parent's list, one for the
    // command itself.
    for (const auto& c : commands)
        if (!c.hidden) spec.subcommands.push_back({std::string(c.name), std::string(c.about)});
    // The table's command list has no entry for help, so it is added to each group here, after the
    // visible commands.
    spec.subcommands.push_back({"help", std::string(program.help_about)});
    // Copied before spec is moved into out, since the help command pushed at the end offers the
    // same names. The copy includes "help" itself.
    const std::vector<Word> children = spec.subcommands;
    out.push_back(std::move(spec));
    for (const auto& c : commands) {
        if (c.hidden) continue;
        const std::string sub = path + " " + std::string(c.name);
        if (c.group()) {
            // The recursion passes false for top, so the version option is offered at the
            // program's own level alone.
            walk(sub, c.subcommands, false, out);
            continue;
        }
        CommandSpec leaf{sub, {}, options_of(c.options, false)};
        for (const auto& p : c.positionals) leaf.positionals.push_back(p.completion);
        // Only the last positional is asked whether it repeats. The empty test comes first because
        // back() on an empty list is undefined.
        leaf.many = !c.positionals.empty() && c.positionals.back().many;
        out.push_back(std::move(leaf));
    }
    // Pushed after all the children. Its one option is help: the globals are not offered after a
    // help command.
    out.push_back({path + " help", children, {option_spec(program.help)}, true});
}

// Single-quoted for any of the three shells.
std::string quoted(const std::string& text) {
    // Inside single quotes bash and zsh have no escape, so a quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Inside fish's single quotes, backslash escapes a quote and itself.
std::string fish_quoted(const std::string& text) {
    // Safe to nest: each level escapes the quotes and backslashes of the one inside, which the
    // conditions of fish's complete lines rely on.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The words as typed, dashes included, short one first. An option with just one of the two names
// gives one word.
std::vector<std::string> option_words(const OptionSpec& o) {
    std::vector<std::string> words;
    if (!o.short_name.empty()) words.push_back("-" + o.short_name);
    if (!o.long_name.empty()) words.push_back("--" + o.long_name);
    return words;
}

// The separator goes in as soon as out holds text. Nothing is quoted here: words that need it,
// such as case patterns, must come quoted already.
std::string joined(const std::vector<std::string>& words, const std::string& between = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : between) + w;
    return out;
}

// What the cursor is offered at an option's value or a positional argument.
enum class Offer { nothing, files, databases, choices };

// One branch of a shell case statement: several patterns that share an action. The patterns are
// stored already quoted, because a "*" that is to match must stand outside the quotes.
struct Completing {
    std::vector<std::string> patterns;  // "$cmdpath/$word" (an option's) or "$cmdpath/$npos", as case patterns
    Offer offer = Offer::nothing;
    std::vector<std::string> choices;
};

// The values of options: file names, choices, or nothing; one entry for each kind of offer.
std::vector<Completing> option_values(const std::vector<CommandSpec>& commands) {
    std::vector<Completing> out;
    for (const auto& c : commands)
        for (const auto& o : c.options) {
            if (!o.takes_value) continue;
            // Options with nothing to offer are kept too. path_cases builds its list of
            // value-taking options from this result, and one left out would have its value read as
            // an ordinary word.
            const Offer offer = o.path ? Offer::files : o.choices.empty() ? Offer::nothing : Offer::choices;
            // Two options share an entry only when the kind of offer and the list of choices are
            // both equal, so each distinct list of choices gets a branch of its own.
            auto entry = std::find_if(out.begin(), out.end(), [&](const Completing& e) { return e.offer == offer && e.choices == o.choices; });
            // The iterator is taken anew from insert, since growing the vector may invalidate the
            // old one.
            if (entry == out.end()) entry = out.insert(out.end(), Completing{{}, offer, o.choices});
            for (const auto& w : option_words(o)) entry->patterns.push_back(quoted(c.path + "/" + w));
        }
    return out;
}

// The positional arguments of the leaves, by "$cmdpath/$npos", each before any that takes the
// rest of the words ("'velk_indexer doc import/'*").
std::vector<Completing> positional_values(const std::vector<CommandSpec>& commands) {
    std::vector<Completing> out;
    for (const auto& c : commands)
        for (std::size_t i = 0; i < c.positionals.size(); ++i) {
            // For two positionals of which the last repeats, the patterns are 'path/0' and then
            // 'path/'*. The second matches 0 as well, so it has to come later: a case statement
            // takes the first match.
            const bool rest = c.many && i + 1 == c.positionals.size();
            const Offer offer = c.positionals[i] == table::Completion::files       ? Offer::files
                                : c.positionals[i] == table::Completion::databases ? Offer::databases
                                                                                    : Offer::nothing;
            out.push_back({{rest ? quoted(c.path + "/") + "*" : quoted(c.path + "/" + std::to_string(i))}, offer, {}});
        }
    return out;
}

// Finds the command the scripts call to list databases: the first hidden top-level one with a
// build. The order in the table matters, as another such command placed ahead of it would be
// called instead.
std::string database_names_command() {
    for (const auto& c : table::program().commands)
        if (c.hidden && c.build != nullptr) return std::string(c.name);
    return {};
}

// The walk over the words before the cursor that bash and zsh share: the command path they
// name, the option whose value the cursor is at, the positional argument it is at (npos, from
// 0) and the --socket given. `indent` is the case statement's.
std::string path_cases(const std::vector<CommandSpec>& commands, const std::string& indent) {
    // Emits the body of a loop, not a whole one: the caller must open the for, set word, and
    // declare cmdpath, value, socket, ended and npos. The tests run in a fixed order: a pending
    // value first, then words after "--", then the case on path and word.
    std::string out;
    out += indent + "# \"--socket=PATH\" comes as three words in bash: the \"=\" keeps the value to come.\n";
    out += indent + "if [[ -n $value ]]; then\n";
    // For the bash words --socket, = and PATH, the first sets value, the second is passed over
    // with value kept, and the third becomes socket and clears value.
    out += indent + "    [[ $word == = ]] && continue\n";
    out += indent + "    [[ $value == --socket ]] && socket=$word\n";
    out += indent + "    value=\n";
    out += indent + "    continue\n";
    out += indent + "fi\n";
    out += indent + "# After \"--\" every word is an argument.\n";
    out += indent + "if [[ -n $ended ]]; then npos=$((npos + 1)); continue; fi\n";
    out += indent + "case \"$cmdpath/$word\" in\n";
    for (const auto& c : commands) {
        // Help commands add no branches, so the words after one fall through to the last pattern
        // and their subcommands stay on offer.
        if (!c.help)
            for (const auto& sub : c.subcommands)
                out += indent + "    " + quoted(c.path + "/" + sub.name) + ") cmdpath=" + quoted(c.path + " " + sub.name) + " ;;\n";
    }
    std::vector<std::string> valued;
    for (const auto& v : option_values(commands)) valued.insert(valued.end(), v.patterns.begin(), v.patterns.end());
    if (!valued.empty()) out += indent + "    " + joined(valued, " | ") + ") value=$word ;;\n";
    out += indent + "    */--) ended=1 ;;\n";
    out += indent + "    */--socket=*) socket=${word#--socket=} ;;\n";
    out += indent + "    */-*) ;;\n";
    out += indent + "    *) npos=$((npos + 1)) ;;\n";
    out += indent + "esac\n";
    return out;
}

// The case branches of an offer at the cursor, in a shell's words.
struct Actions {
    // Each string is a complete shell command. The choices need their list, so they come from a
    // plain function pointer, which only a lambda without captures converts to.
    std::string files, databases, nothing;
    std::string (*choices)(const std::vector<std::string>&);
};

// The text in after follows the action in each branch. Positional branches pass "; return", so
// that the subcommand list further down is reached only when no branch matched; option values need
// none, as a return follows their case statement.
std::string offer_cases(const std::vector<Completing>& entries, const Actions& actions, const std::string& indent,
                        const std::string& after) {
    std::string out;
    for (const auto& e : entries) {
        std::string action = e.offer == Offer::files       ? actions.files
                             : e.offer == Offer::databases ? actions.databases
                             : e.offer == Offer::choices   ? actions.choices(e.choices)
                                                           : actions.nothing;
        out += indent + joined(e.patterns, " | ") + ") " + action + after + " ;;\n";
    }
    return out;
}

// Tilde at the start of a word the shell has not expanded yet.
const char* const expand_home =
    "    [[ $program == '~/'* ]] && program=$HOME/${program#'~/'}\n"
    "    [[ $socket == '~/'* ]] && socket=$HOME/${socket#'~/'}\n";

std::string bash(const std::vector<CommandSpec>& commands) {
    std::string s =
        "# bash completion for velk_indexer, generated from the program's grammar.\n"
        "\n"
        "# The databases of the server at the line's --socket, or the default one, as the program\n"
        "# lists them: one call, bounded by the program; nothing when no server answers.\n"
        "_velk_indexer_databases() {\n"
        "    local program=${COMP_WORDS[0]} name\n"
        "    local -a at=()\n";
    // The emitted lines use socket, which this shell function does not declare: it is a local of
    // _velk_indexer, which calls it, visible through the shell's dynamic scoping. The same holds
    // for cur below.
    s += expand_home;
    // The array at stays empty without a socket, and "${at[@]}" then expands to no word at all
    // rather than to an empty argument. Names are read a line at a time, so one with spaces
    // remains a single reply.
    s += "    [[ -n $socket ]] && at=(\"--socket=$socket\")\n"
         "    COMPREPLY=()\n"
         "    while IFS= read -r name; do\n"
         "        [[ $name == \"$cur\"* ]] && COMPREPLY+=(\"$name\")\n"
         "    done < <(\"$program\" \"${at[@]}\" " + database_names_command() + " 2>/dev/null)\n"
         "}\n"
         "\n"
         "_velk_indexer_files() {\n"
         "    compopt -o filenames 2>/dev/null  # directories get their slash, odd names their quotes\n"
         "    local IFS=$'\\n'\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "}\n"
         "\n"
         "_velk_indexer() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} cmdpath=velk_indexer value= socket= ended= npos=0 word i words\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        word=${COMP_WORDS[i]}\n";
    s += path_cases(commands, "        ");
    const Actions actions{"_velk_indexer_files", "_velk_indexer_databases", "COMPREPLY=()",
                          [](const std::vector<std::string>& choices) {
                              // compgen -W splits its list at white space and keeps what begins
                              // with cur, so a choice must be a single word. The same goes for the
                              // option and subcommand names joined below.
                              return "COMPREPLY=($(compgen -W " + quoted(joined(choices)) + " -- \"$cur\"))";
                          }};
    // A value still set after the loop means the cursor stands right where that option's value
    // goes. At "--socket=" the current word is the "=" itself, so it is cleared to let every offer
    // match.
    s += "    done\n"
         "    if [[ -n $value ]]; then\n"
         "        [[ $cur == = ]] && cur=\n"
         "        case \"$cmdpath/$value\" in\n";
    s += offer_cases(option_values(commands), actions, "            ", "");
    s += "            *) COMPREPLY=() ;;\n"
         "        esac\n"
         "        return\n"
         "    fi\n"
         "    # \"@PATH\": a file's contents as the argument.\n"
         "    if [[ $cur == @* ]]; then\n"
         "        COMPREPLY=($(compgen -f -- \"${cur#@}\"))\n"
         "        COMPREPLY=(\"${COMPREPLY[@]/#/@}\")\n"
         "        return\n"
         "    fi\n"
         "    if [[ -z $ended && $cur == -* ]]; then\n"
         "        case $cmdpath in\n";
    for (const auto& c : commands) {
        std::vector<std::string> words;
        for (const auto& o : c.options)
            for (const auto& w : option_words(o)) words.push_back(w);
        // A branch for each command path, help commands included, sets words; the single compgen
        // at the end of the function filters whichever list was chosen.
        s += "            " + quoted(c.path) + ") words=" + quoted(joined(words)) + " ;;\n";
    }
    // Taken also for a word that begins with "-" once "--" was seen, since such a word is an
    // argument then.
    s += "        esac\n"
         "    else\n"
         "        case \"$cmdpath/$npos\" in\n";
    s += offer_cases(positional_values(commands), actions, "            ", "; return");
    s += "        esac\n"
         "        case $cmdpath in\n";
    for (const auto& c : commands) {
        std::vector<std::string> words;
        for (const auto& sub : c.subcommands) words.push_back(sub.name);
        // Reached at a group or a help command, which have no positionals, or past the last
        // argument of a leaf. A leaf has no subcommands, so its list is empty and nothing is
        // offered.
        s += "            " + quoted(c.path) + ") words=" + quoted(joined(words)) + " ;;\n";
    }
    s += "        esac\n"
         "    fi\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _velk_indexer velk_indexer\n";
    return s;
}

std::string described(const std::string& name, const std::string& description) {
    std::string escaped;
    // zsh's _describe splits an entry at the first colon that is not escaped, so only the name
    // needs escaping: the name a:b with the description c gives 'a\:b:c'.
    for (char c : name) escaped += c == ':' ? std::string("\\:") : std::string(1, c);
    return quoted(escaped + ":" + description);
}

std::string zsh(const std::vector<CommandSpec>& commands) {
    std::string s =
        "#compdef velk_indexer\n"
        "# zsh completion for velk_indexer, generated from the program's grammar.\n"
        "\n"
        "# The databases of the server at the line's --socket, or the default one, as the program\n"
        "# lists them: one call, bounded by the program; nothing when no server answers.\n"
        "_velk_indexer_databases() {\n"
        "    local program=${words[1]}\n"
        "    local -a at names\n";
    s += expand_home;
    // The (f) flag splits the output at newlines into an array. No prefix test is needed as in
    // bash, because compadd itself matches the names against the word at the cursor.
    s += "    [[ -n $socket ]] && at=(\"--socket=$socket\")\n"
         "    names=(${(f)\"$(\"$program\" \"${at[@]}\" " + database_names_command() + " 2>/dev/null)\"})\n"
         "    if (( ${#names} )); then compadd -- \"${names[@]}\"; fi\n"
         "}\n"
         "\n"
         "_velk_indexer() {\n"
         "    local cmdpath=velk_indexer value= socket= ended= npos=0 word i\n"
         "    local -a entries\n"
         "    for ((i = 2; i < CURRENT; i++)); do\n"
         "        word=${words[i]}\n";
    // zsh arrays count from 1 and words[1] is the program, hence the loop from 2 where bash starts
    // at 1. "--socket=PATH" is one word here and is caught by its own pattern.
    s += path_cases(commands, "        ");
    // ":" does nothing, yet a command must stand there: with an empty action the "; return" that
    // follows would be a syntax error.
    const Actions actions{"_files", "_velk_indexer_databases", ":",
                          [](const std::vector<std::string>& choices) {
                              std::vector<std::string> words;
                              // Quoted one by one, as compadd takes each choice as an argument of
                              // its own, where bash gets a single string to split.
                              for (const auto& c : choices) words.push_back(quoted(c));
                              return "compadd -- " + joined(words);
                          }};
    s += "    done\n"
         "    if [[ -n $value ]]; then\n"
         "        case \"$cmdpath/$value\" in\n";
    s += offer_cases(option_values(commands), actions, "            ", "");
    // No fallback branch is needed as in bash, since nothing is offered until something calls
    // compadd. In the "@" case, compset moves the "@" out of the word to be matched, so that
    // _files sees the bare path.
    s += "        esac\n"
         "        return\n"
         "    fi\n"
         "    # \"@PATH\": a file's contents as the argument.\n"
         "    if [[ ${words[CURRENT]} == @* ]]; then\n"
         "        compset -P '@'\n"
         "        _files\n"
         "        return\n"
         "    fi\n"
         "    if [[ -z $ended && ${words[CURRENT]} == -* ]]; then\n"
         "        case $cmdpath in\n";
    for (const auto& c : commands) {
        std::string entries;
        for (const auto& o : c.options)
            for (const auto& w : option_words(o)) entries.append(" ").append(described(w, o.description));
        s += "            " + quoted(c.path) + ") entries=(" + entries + " ) ;;\n";
    }
    s += "        esac\n"
         "        _describe -t options option entries\n"
         "        return\n"
         "    fi\n"
         "    case \"$cmdpath/$npos\" in\n";
    s += offer_cases(positional_values(commands), actions, "        ", "; return");
    s += "    esac\n"
         "    case $cmdpath in\n";
    for (const auto& c : commands) {
        std::string entries;
        for (const auto& sub : c.subcommands) entries.append(" ").append(described(sub.name, sub.description));
        s += "        " + quoted(c.path) + ") entries=(" + entries + " ) ;;\n";
    }
    s += "    esac\n"
         "    _describe -t commands command entries\n"
         "}\n"
         "_velk_indexer \"$@\"\n";
    return s;
}

// fish's syntax differs too much to share path_cases, so the same walk is written out here; a
// change to the rules of one belongs in the other. In place of one function with case statements,
// there is a complete line for each offer, whose condition runs the walk again.
std::string fish(const std::vector<CommandSpec>& commands) {
    std::string s =
        "# fish completion for velk_indexer, generated from the program's grammar.\n"
        "\n"
        "# The words before the cursor: the command path they name, the positional argument the\n"
        "# cursor is at (from 0), and the --socket given, if one is, a line each.\n"
        "function __velk_indexer_walk\n"
        "    set -l cmdpath velk_indexer\n"
        "    set -l value\n"
        "    set -l ended\n"
        "    set -l npos 0\n"
        "    set -l socket\n"
        "    for word in (commandline -opc)[2..-1]\n"
        "        if test -n \"$value\"\n"
        "            test \"$value\" = --socket; and set socket $word\n"
        "            set value\n"
        "            continue\n"
        "        end\n"
        "        # After \"--\" every word is an argument.\n"
        "        if test -n \"$ended\"\n"
        "            set npos (math $npos + 1)\n"
        "            continue\n"
        "        end\n"
        "        switch \"$cmdpath/$word\"\n";
    // As in bash, a switch runs the first case that matches, so the exact paths are written before
    // the wildcard patterns.
    for (const auto& c : commands) {
        if (!c.help)
            for (const auto& sub : c.subcommands)
                s += "            case " + fish_quoted(c.path + "/" + sub.name) + "\n                set cmdpath " +
                     fish_quoted(c.path + " " + sub.name) + "\n";
    }
    std::string valued;
    for (const auto& c : commands)
        for (const auto& o : c.options)
            if (o.takes_value)
                for (const auto& w : option_words(o)) valued.append(" ").append(fish_quoted(c.path + "/" + w));
    if (!valued.empty()) s += "            case" + valued + "\n                set value $word\n";
    // The wildcards are quoted because fish would otherwise expand them to file names. The walk
    // prints the path, then npos, then the socket only if there is one, and callers read these
    // lines as state[1], state[2] and state[3], so a new line must go last. The bare "complete -f"
    // turns off file names by default; lines that want them ask with -F.
    s += "            case '*/--'\n"
         "                set ended 1\n"
         "            case '*/--socket=*'\n"
         "                set socket (string replace -- --socket= '' $word)\n"
         "            case '*/-*'\n"
         "            case '*'\n"
         "                set npos (math $npos + 1)\n"
         "        end\n"
         "    end\n"
         "    echo $cmdpath\n"
         "    echo $npos\n"
         "    test -n \"$socket\"; and echo $socket\n"
         "    return 0\n"
         "end\n"
         "\n"
         "function __velk_indexer_at\n"
         "    test (__velk_indexer_walk)[1] = \"$argv[1]\"\n"
         "end\n"
         "\n"
         "# At the positional argument $argv[2] of the command $argv[1], or past it with $argv[3].\n"
         "function __velk_indexer_argument\n"
         "    set -l state (__velk_indexer_walk)\n"
         "    test \"$state[1]\" = \"$argv[1]\"; or return 1\n"
         "    string match -q -- '-*' (commandline -ct); and return 1\n"
         "    test \"$state[2]\" -eq $argv[2]; or begin; test -n \"$argv[3]\"; and test \"$state[2]\" -gt $argv[2]; end\n"
         "end\n"
         "\n"
         "# The databases of the server at the line's --socket, or the default one, as the program\n"
         "# lists them: one call, bounded by the program; nothing when no server answers.\n"
         "function __velk_indexer_databases\n"
         "    set -l state (__velk_indexer_walk)\n"
         "    set -l program (string replace -r -- '^~/' \"$HOME/\" (commandline -opc)[1])\n"
         "    set -l at\n"
         "    test -n \"$state[3]\"; and set at --socket=(string replace -r -- '^~/' \"$HOME/\" $state[3])\n"
         "    $program $at " + database_names_command() + " 2>/dev/null\n"
         "end\n"
         "\n"
         "# \"@PATH\": a file's contents as the argument.\n"
         "function __velk_indexer_at_files\n"
         "    for f in (__fish_complete_path (string sub -s 2 -- (commandline -ct)))\n"
         "        echo \"@$f\"\n"
         "    end\n"
         "end\n"
         "\n"
         "complete -c velk_indexer -f\n"
         "complete -c velk_indexer -n 'string match -q -- \"@*\" (commandline -ct)' -a '(__velk_indexer_at_files)'\n";
    for (const auto& c : commands) {
        // Quoted twice, since the condition is a string that fish evaluates later: for the path
        // velk_indexer db it reads '__velk_indexer_at \'velk_indexer db\''.
        const std::string at = " -n " + fish_quoted("__velk_indexer_at " + fish_quoted(c.path));
        for (const auto& sub : c.subcommands)
            s += "complete -c velk_indexer" + at + " -a " + fish_quoted(sub.name) + " -d " + fish_quoted(sub.description) + "\n";
        for (const auto& o : c.options) {
            s += "complete -c velk_indexer" + at;
            if (!o.short_name.empty()) s += " -s " + o.short_name;
            if (!o.long_name.empty()) s += " -l " + o.long_name;
            // -r makes the value required and -F brings file names back; -x requires a value and
            // offers no files, leaving just the choices added with -a, if there are any.
            if (o.takes_value) s += o.path ? " -r -F" : " -x";
            if (!o.choices.empty()) s += " -a " + fish_quoted(joined(o.choices));
            s += " -d " + fish_quoted(o.description) + "\n";
        }
        for (std::size_t i = 0; i < c.positionals.size(); ++i) {
            // Nothing has to be written for these, because file names are already off for the
            // whole command.
            if (c.positionals[i] == table::Completion::none) continue;
            const bool rest = c.many && i + 1 == c.positionals.size();
            // For a repeating last positional at index 0 the condition ends in "0 rest" and holds
            // for npos 0, 1, 2 and on; without "rest" it holds for npos 0 alone.
            s += "complete -c velk_indexer -n " +
                 fish_quoted("__velk_indexer_argument " + fish_quoted(c.path) + " " + std::to_string(i) + (rest ? " rest" : ""));
            // Whatever is neither none nor files gets the databases, so a further kind of
            // Completion needs a case here as well as in positional_values.
            s += c.positionals[i] == table::Completion::files ? " -F\n" : " -a '(__velk_indexer_databases)'\n";
        }
    }
    return s;
}

// The manual page's sections, in scdoc.
std::string bold(std::string_view word) { return "*" + std::string(word) + "*"; }
std::string underlined(std::string_view word) { return "_" + std::string(word) + "_"; }

// Gives "*-x*, *--name* _VALUE_", without the parts the option lacks. The long name is written
// unconditionally, so an option listed here must have one.
std::string names_of(const table::Option& o) {
    std::string out;
    if (o.short_name != 0) out = bold(std::string("-") + o.short_name) + ", ";
    out += bold("--" + std::string(o.long_name));
    if (o.value != table::Value::none) out += " " + underlined(o.value_name);
    return out;
}

// "a, b and c"
std::string listed(const std::vector<std::string>& words) {
    std::string out;
    // The first word is tested before the last, so a single word stands alone without "and". An
    // empty list gives an empty string, which callers have to keep out of their sentences.
    for (std::size_t i = 0; i < words.size(); ++i)
        out += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return out;
}

std::string man_options() {
    const table::Program& program = table::program();
    std::vector<std::string> globals, flags;
    std::vector<const table::Option*> all;
    // Sets the order of the entries at the end: the globals, then help, then the version.
    for (const auto& o : program.globals) all.push_back(&o);
    all.push_back(&program.help);
    all.push_back(&program.version_option);
    for (const auto& o : program.globals) globals.push_back(bold("--" + std::string(o.long_name)));
    for (const auto* o : all) {
        if (o->value != table::Value::none) continue;
        if (o->short_name != 0) flags.push_back(bold(std::string("-") + o->short_name));
        flags.push_back(bold("--" + std::string(o->long_name)));
    }
    // The example names the global at index table::start. The sentence holds only while that
    // option is a flag, so giving it a value means choosing another one here.
    std::string s = "The options " + listed(globals) + " are accepted before or after the command, at any depth. " +
                    "The flags " + listed(flags) + " take no value: one given with a value, as in " +
                    bold("--" + std::string(program.globals[table::start].long_name) + "=yes") + ", is rejected.\n";
    // scdoc indents by tabs, so the text after the tab becomes the paragraph under the option's
    // names.
    for (const auto* o : all) s += "\n" + names_of(*o) + "\n\t" + std::string(o->manual) + "\n";
    return s;
}

// Appends an entry for each visible leaf, depth first in the table's order; a group gives no entry
// of its own, only a prefix. Unlike in walk, the path leaves out the program's name.
void man_commands(const std::string& path, std::span<const table::Command> commands, std::string& s) {
    for (const auto& c : commands) {
        if (c.hidden) continue;
        const std::string name = path.empty() ? std::string(c.name) : path + " " + std::string(c.name);
        if (c.group()) {
            man_commands(name, c.subcommands, s);
            continue;
        }
        s += "\n" + bold(name);
        // A repeating argument is shown as optional, " [_NAME_]...", any other as a bare "
        // _NAME_".
        for (const auto& p : c.positionals) s += p.many ? " [" + underlined(p.name) + "]..." : " " + underlined(p.name);
        for (const auto& o : c.options) {
            s += " [";
            if (o.short_name != 0) s += bold(std::string("-") + o.short_name) + "|";
            s += bold("--" + std::string(o.long_name));
            if (o.value != table::Value::none) s += " " + underlined(o.value_name);
            s += "]";
        }
        s += "\n\t" + std::string(c.manual) + "\n";
        // One tab deeper than the command's own text, so that scdoc nests the options beneath it.
        for (const auto& o : c.options) s += "\n\t" + names_of(o) + "\n\t\t" + std::string(o.manual) + "\n";
    }
}

// Starts the recursion at the top level and then adds what the command list does not hold: the
// entry for help and the behaviour of groups.
std::string man_commands() {
    const table::Program& program = table::program();
    std::string s;
    man_commands("", program.commands, s);
    std::vector<std::string> groups, group_helps;
    for (const auto& c : program.commands) {
        if (!c.group()) continue;
        groups.push_back(bold(c.name));
        group_helps.push_back(bold(std::string(c.name) + " help"));
    }
    s += "\n" + bold("help") + " [" + underlined(program.help_argument.name) + "]...\n\t" +
         std::string(program.help_about) + ".";
    // Without a group both sentences would have empty lists in them, so they are left out
    // together.
    if (!groups.empty()) {
        s += " " + listed(group_helps) + " do the same for the subcommands of " + listed(groups) + ".\n\n" +
             listed(groups) + " given without a subcommand print their help on standard error and exit with status 2.";
    }
    return s + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong number of arguments leaves this empty, which matches no kind and ends in the usage
    // message. argv[2] is therefore read only when it exists.
    const std::string what = argc == 3 ? argv[1] : "";
    std::string text;
    if (what == "man-options") {
        text = man_options();
    } else if (what == "man-commands") {
        text = man_commands();
        // Every entry begins with a newline, and the one for help is written in any case, so there
        // is a character to erase even with no commands.
        text.erase(0, 1);  // the blank line before the first entry
    } else if (what == "bash" || what == "zsh" || what == "fish") {
        std::vector<CommandSpec> commands;
        // Fills the list once, parents before children, and all three shells are generated from
        // that same list.
        walk(std::string(table::program().name), table::program().commands, true, commands);
        text = what == "bash" ? bash(commands) : what == "zsh" ? zsh(commands) : fish(commands);
    } else {
        std::cerr << "usage: velk_indexer_generate bash|zsh|fish|man-options|man-commands OUTPUT\n";
        return 2;
    }
    // Binary mode keeps newlines as they are on any platform; an existing file is overwritten.
    std::ofstream out(argv[2], std::ios::binary);
    out << text;
    // Closed before the test because buffered text may reach the disk only now: a failure to open,
    // to write or to flush then shows in the one check below, and the build sees status 1.
    out.close();
    if (!out) {
        std::cerr << "velk_indexer_generate: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
