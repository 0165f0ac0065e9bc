#pragma once
// The command line and the environment it is read with, made into the run's one value.

#include "command.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk::cli {

/// "$HOME/velk/var/sockets/velk_indexer_server.sock" by plain concatenation; "/root" when HOME
/// is unset or not UTF-8.
std::string default_socket_path();

/// args[0] is the program name. Help, version and rejections come first; then --start wins
/// over --stop, and either over a subcommand; with neither and no subcommand, the program's help.
/// A flag given a value ("--start=yes") is rejected; unexpected arguments are listed in the
/// order given, with a hint when one is close to an option or command. A run that will make
/// calls gets VELK_TIMEOUT's bound; a bound that makes no sense ends it with status 2.
Command parse_command_line(const std::vector<std::string>& args);

/// The same, always with the parser: parse_command_line reads plain command lines without it,
/// and must always agree with this.
Command parse_command_line_with_parser(const std::vector<std::string>& args);

/// What the plain reader makes of `args`, without the time-out: nothing when the line needs
/// the parser.
std::optional<Command> read_plain(const std::vector<std::string>& args);

}  // namespace velk::cli
