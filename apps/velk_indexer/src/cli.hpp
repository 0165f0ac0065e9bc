#pragma once
// The command line: what one run was asked to do.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk_indexer {

namespace db {
struct List {};
struct Create { std::string name; };
struct Delete { std::string name; };
struct Info { std::string name; };
}  // namespace db
using DbCommands = std::variant<db::List, db::Create, db::Delete, db::Info>;

namespace doc {
struct Add { std::string db; std::string doc; };
}  // namespace doc
using DocCommands = std::variant<doc::Add>;

struct Health {};
struct Ping {};
struct Search {
    std::string db;
    std::string query;
    std::int64_t limit = 10;
};
using Commands = std::variant<Health, Ping, DbCommands, Search, DocCommands>;

struct Cli {
    bool start = false;
    bool stop = false;
    std::string socket;
    std::optional<Commands> command;
};

/// The run ends during parsing: help, version, or a rejected command line.
struct ParseExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

/// "$HOME/velk/var/sockets/velk_indexer_server.sock" by plain concatenation; "/root" when HOME
/// is unset or not UTF-8.
std::string default_socket_path();

/// args[0] is the program name.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace velk_indexer
