#pragma once
// The command-line grammar as a CLI11 tree: the program parses with it, and the completion
// generator walks the same tree.

#include "cli.hpp"
#include "parse.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk_indexer {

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
