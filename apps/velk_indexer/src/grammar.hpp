#pragma once
// The command-line grammar as a CLI11 tree: the program parses with it, and the completion
// generator walks the same tree.

#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk_indexer {

inline constexpr const char* try_help = "Run with --help for more information.\n";

/// Options a command of a partial grammar takes: the program's three, search's --limit, and
/// the root's --version.
enum OptionSet : unsigned {
    start_flag = 1,
    stop_flag = 2,
    socket_option = 4,
    limit_option = 8,
    version_flag = 16,
    all_options = 31
};

/// One command of the grammar and, for db and doc, one of its subcommands, with the options
/// given before the command, after it and after the subcommand: the part of the tree that a
/// valid command line for it walks through.
struct CommandPath {
    std::string_view command;
    std::string_view subcommand;
    std::array<unsigned, 3> options{};
};

/// The root command, built without the help option that CLI11 otherwise adds at once.
class RootCommand : public CLI::App {
public:
    RootCommand(std::string description, std::string name) : CLI::App(std::move(description), std::move(name), nullptr) {}
};

/// The grammar; its variables receive what was parsed.
struct Grammar {
    RootCommand app;
    bool start = false, stop = false;
    std::string socket;
    std::string name, db_name, query, document;
    std::int64_t limit = 10;
    std::vector<std::string> help_path;
    /// Set when a flag was given a value ("--start=yes"), so the caller can tell that error apart.
    bool flag_value = false;

    // Null for commands a partial grammar leaves out.
    CLI::App *health = nullptr, *ping = nullptr, *db = nullptr, *db_list = nullptr, *db_create = nullptr,
             *db_delete = nullptr, *db_info = nullptr, *search = nullptr, *doc = nullptr, *doc_add = nullptr;
    std::array<CLI::App*, 3> help_commands{};

    /// The whole grammar, or with `only` just the root and the commands on that path, with the
    /// options it names and no help: enough to parse a command line that uses no more exactly
    /// as the whole grammar does, since anything missing could only have been rejected, but not
    /// to write help or messages.
    explicit Grammar(std::string default_socket, const CommandPath* only = nullptr);

    /// What a successful parse asks for, first rule first.
    Command finish() const;

    /// The help text of `target`, as --help writes it.
    static std::string help_of(const CLI::App* target);

private:
    void globals(CLI::App* cmd, unsigned options);
    CLI::Option* no_value(CLI::Option* flag);
    std::string store_limit(const std::string& value);
    CLI::App* command(CLI::App* parent, const char* cmd_name, const char* description, unsigned options);
    CLI::App* help_command(CLI::App* parent);
    Exit help_request(const CLI::App* parent) const;
};

}  // namespace velk_indexer
