#pragma once
// The command line: what one run will do, decided while parsing.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velk_indexer {

namespace db {
struct List {
    friend bool operator==(const List&, const List&) = default;
};
struct Create {
    std::string name;
    friend bool operator==(const Create&, const Create&) = default;
};
struct Delete {
    std::string name;
    friend bool operator==(const Delete&, const Delete&) = default;
};
struct Info {
    std::string name;
    friend bool operator==(const Info&, const Info&) = default;
};
}  // namespace db
using DbCommands = std::variant<db::List, db::Create, db::Delete, db::Info>;

namespace doc {
struct Add {
    std::string db;
    std::string doc;
    friend bool operator==(const Add&, const Add&) = default;
};
}  // namespace doc
using DocCommands = std::variant<doc::Add>;

struct Health {
    friend bool operator==(const Health&, const Health&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Search {
    std::string db;
    std::string query;
    std::int64_t limit = 10;
    friend bool operator==(const Search&, const Search&) = default;
};
using Commands = std::variant<Health, Ping, DbCommands, Search, DocCommands>;

/// How the run ends: the status and what it writes to standard output and standard error.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
    friend bool operator==(const Exit&, const Exit&) = default;
};

/// --start: register the suite's service with the supervisor and start it.
struct Start {
    friend bool operator==(const Start&, const Start&) = default;
};

/// --stop: stop the suite's service.
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};

/// One index operation against the server at `socket`.
struct IndexCall {
    std::string socket;
    Commands command;
    friend bool operator==(const IndexCall&, const IndexCall&) = default;
};

/// Everything one run will do. An `Exit` ends it with no further work: help, version, a
/// rejected command line, or the program's help when no command was given.
using Command = std::variant<Exit, Start, Stop, IndexCall>;

/// "$HOME/velk/var/sockets/velk_indexer_server.sock" by plain concatenation; "/root" when HOME
/// is unset or not UTF-8.
std::string default_socket_path();

/// args[0] is the program name. Help, version and rejections come first; then --start wins
/// over --stop, and either over a subcommand; with neither and no subcommand, the program's help.
/// A flag given a value ("--start=yes") is rejected; unexpected arguments are listed in the
/// order given, with a hint when one is close to an option or command.
Command parse_command_line(const std::vector<std::string>& args);

/// The same, always parsed with the whole grammar: parse_command_line builds only the part of
/// the grammar a command line needs, and must always agree with this.
Command parse_command_line_whole(const std::vector<std::string>& args);

}  // namespace velk_indexer
