#pragma once
// The command table as a CLI11 grammar, for the command lines the plain reader leaves to the
// parser: help, mistakes and their messages, and every unusual spelling. CLI11 stays in
// grammar.cpp alone.

#include "command.hpp"

#include <string>
#include <vector>

namespace velk::cli {

/// What the parser makes of `args` (args[0] is the program name): help, version and rejections
/// first, then --start over --stop over a command, the program's help when there is none.
/// Start, Stop and IndexCall come without a time-out: the caller adds it.
Command parse_with_grammar(const std::string& default_socket, const std::vector<std::string>& args);

}  // namespace velk::cli
