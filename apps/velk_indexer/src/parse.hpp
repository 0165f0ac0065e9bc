#pragma once
// Parsing with the grammar, for the front of the command line that decides how much of the
// grammar a run needs. The grammar itself, and CLI11, stay in grammar.cpp: every file that
// includes CLI11 builds its validator objects when the program starts.

#include "cli.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_indexer {

inline constexpr const char* try_help = "Run with --help for more information.\n";

/// The value of search's --limit: a signed 64-bit decimal integer, one leading '+' allowed.
inline std::optional<std::int64_t> parse_limit(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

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

/// What the grammar cut down to `path` makes of `args` when the whole grammar would make the
/// same of it: a command to run, or the version; nothing when the whole grammar must decide.
std::optional<Command> parse_with_part(const std::string& socket, const CommandPath& path,
                                       const std::vector<std::string>& args);

/// What the whole grammar makes of `args`, help and rejections included.
Command parse_with_whole(const std::string& socket, const std::vector<std::string>& args);

/// Takes down the grammars kept from the last parse.
void drop_grammars();

}  // namespace velk_indexer
