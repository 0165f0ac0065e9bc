#pragma once
// What one run will do, decided while parsing: one value, precedence already applied.

#include <velk/openrpc/transport.hpp>

#include <boost/describe/class.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::cli {

// The arguments of each index command. Field names are the command's argument names in the
// command table (positional names in lower case, options by their long name), which fills them.
struct Health {
    std::optional<std::chrono::nanoseconds> wait;  // retry connecting until it passes
    friend bool operator==(const Health&, const Health&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct DbList {
    friend bool operator==(const DbList&, const DbList&) = default;
};
struct DbCreate {
    std::string name;
    std::optional<std::string> schema;  // as doc add's DOC; none: the default schema
    friend bool operator==(const DbCreate&, const DbCreate&) = default;
};
struct DbDelete {
    std::string name;
    friend bool operator==(const DbDelete&, const DbDelete&) = default;
};
struct DbInfo {
    std::string name;
    friend bool operator==(const DbInfo&, const DbInfo&) = default;
};
struct Search {
    std::string db;
    std::string query;
    std::int64_t limit = 10;
    std::optional<std::int64_t> offset;  // sent only when given
    friend bool operator==(const Search&, const Search&) = default;
};
struct DocAdd {
    std::string db;
    std::string doc;
    friend bool operator==(const DocAdd&, const DocAdd&) = default;
};
struct DocImport {
    std::string db;
    std::vector<std::string> file;  // none: standard input
    std::string format;             // "lines", "array", "stream", or empty: told by the input
    std::int64_t jobs = 1;
    std::string on_error = "stop";
    std::int64_t skip = 0;
    std::string results;            // empty: none written
    std::string resume;             // an earlier run's results: what they record as added is not sent
    bool dry_run = false;
    friend bool operator==(const DocImport&, const DocImport&) = default;
};
/// The completions' question: the names of the server's databases.
struct DatabaseNames {
    friend bool operator==(const DatabaseNames&, const DatabaseNames&) = default;
};
BOOST_DESCRIBE_STRUCT(Health, (), (wait))
BOOST_DESCRIBE_STRUCT(Ping, (), ())
BOOST_DESCRIBE_STRUCT(DbList, (), ())
BOOST_DESCRIBE_STRUCT(DbCreate, (), (name, schema))
BOOST_DESCRIBE_STRUCT(DbDelete, (), (name))
BOOST_DESCRIBE_STRUCT(DbInfo, (), (name))
BOOST_DESCRIBE_STRUCT(Search, (), (db, query, limit, offset))
BOOST_DESCRIBE_STRUCT(DocAdd, (), (db, doc))
BOOST_DESCRIBE_STRUCT(DocImport, (), (db, file, format, jobs, on_error, skip, results, resume, dry_run))
BOOST_DESCRIBE_STRUCT(DatabaseNames, (), ())

/// One alternative per leaf command of the table.
using IndexCommand = std::variant<Health, Ping, DbList, DbCreate, DbDelete, DbInfo, Search, DocAdd, DocImport, DatabaseNames>;

using Timeout = std::optional<velk::openrpc::CallTimeout>;

/// How the run ends: the status and what it writes to standard output and standard error.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
    friend bool operator==(const Exit&, const Exit&) = default;
};

/// --start: register the suite's service with the supervisor and start it; `timeout` bounds
/// each supervisor call.
struct Start {
    Timeout timeout;
    int trace = 0;  // as IndexCall's, for the supervisor's calls
    friend bool operator==(const Start&, const Start&) = default;
};

/// --stop: stop the suite's service.
struct Stop {
    Timeout timeout;
    int trace = 0;
    friend bool operator==(const Stop&, const Stop&) = default;
};

/// How a result is printed: pretty or on one line, coloured or not ("auto": on a terminal,
/// unless NO_COLOR is set or TERM is "dumb").
struct Presentation {
    bool compact = false;
    std::string color = "auto";  // "auto", "always" or "never"
    friend bool operator==(const Presentation&, const Presentation&) = default;
};

/// One index operation against the server at `socket`, each call bounded by `timeout`.
struct IndexCall {
    std::string socket;
    Timeout timeout;
    IndexCommand command;
    Presentation presentation = {};
    int trace = 0;  // VELK_TRACE: 1, each call on standard error; 2, with the bodies
    friend bool operator==(const IndexCall&, const IndexCall&) = default;
};

/// Everything one run will do. An `Exit` ends it with no further work: help, version, a
/// rejected command line or environment, or the program's help when no command was given.
using Command = std::variant<Exit, Start, Stop, IndexCall>;

}  // namespace velk::cli
