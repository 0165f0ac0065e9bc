#pragma once
// Index subcommands: the calls each one makes and the result it prints.

#include "cli.hpp"

#include <velk/openrpc/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velk_indexer {

/// Connects to the index server at `socket`, makes the command's calls in order and yields the
/// last result as pretty JSON (without the final newline).
boost::asio::awaitable<openrpc::Outcome<std::string>> run_subcommand(std::string socket, Commands command);

}  // namespace velk_indexer
