#pragma once
// Carrying out a parsed command line: the hooks behind --start and --stop, or the index calls
// of a subcommand, and the lines the run ends with.

#include "command.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk::cli {

/// Does what `command` says and yields how the run ends. Progress lines of --start and --stop
/// and the result of a subcommand are written to standard output as they come (nothing of a
/// result that cannot be written); the rest is left in the returned `Exit`: one failure line
/// ("Error: ...", "Failed to start velk_indexer: ...", "Failed to stop velk_indexer: ...")
/// with status 1.
boost::asio::awaitable<Exit> run(Command command);

}  // namespace velk::cli
