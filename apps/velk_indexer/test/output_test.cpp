/*
 * Pins two things about coloured output: when colour is wanted, and what colouring adds to JSON
 * text. The decision is tried as a table of option, terminal and environment, with a lookup
 * function standing in for the process environment. The text is checked by stripping the escapes
 * and comparing the rest with the plain writer's output, then by looking for one token of four
 * kinds in its exact colour.
 */
#include "../src/output.hpp"

#include <velk/json/value.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using velk::cli::color_wanted;
using velk::cli::colored_json;

TEST(Colour, WantedAsTheOptionTerminalAndEnvironmentSay) {
    struct Case {
        const char* when;
        bool terminal;
        // An empty NO_COLOR counts as unset, while a non-empty value, even "0", turns colour off
        // under "auto".
        std::map<std::string, std::string> env;
        bool wanted;
    } cases[] = {
        {"auto", true, {}, true},
        {"auto", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true},
        {"auto", true, {{"NO_COLOR", "1"}}, false},
        {"auto", true, {{"NO_COLOR", "0"}}, false},
        {"auto", true, {{"TERM", "dumb"}}, false},
        {"auto", false, {}, false},
        {"always", false, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, true},
        {"never", true, {}, false},
    };
    for (const auto& c : cases) {
        const auto env = [&](const std::string& name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(color_wanted(c.when, c.terminal, env), c.wanted) << c.when << " " << c.terminal;
    }
}

std::string without_escapes(std::string text) {
    // Erasing leaves `at` on the next unread character, so the search resumes there.
    // "\x1b[0;35mnull\x1b[0m" loses 7 characters at 0, then 4 at 4, leaving "null".
    for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at)) text.erase(at, text.find('m', at) - at + 1);
    return text;
}

// Coloured text is the writer's text with colours around the tokens, nothing else.
TEST(Colour, TheTextIsTheWritersWithColoursAround) {
    const auto value = velk::json::parse_json(
        R"({"z":[1,-2,3.5e300,18446744073709551615,[],{}],"a":{"k\"\n":"v\u0001é","n":null,"t":true,"f":false},"":[[[]]]})");
    ASSERT_TRUE(value);
    for (const int indent : {-1, 2}) {
        // Indent -1 pairs with the compact flag true, 2 with false.
        const std::string colored = colored_json(*value, indent < 0);
        EXPECT_EQ(without_escapes(colored), *velk::json::write_json(*value, indent));
        EXPECT_NE(colored.find("\x1b[34;1m\"k\\\"\\n\"\x1b[0m"), std::string::npos) << colored;  // a name
        EXPECT_NE(colored.find("\x1b[0;32m\"v\\u0001é\"\x1b[0m"), std::string::npos);          // a string
        EXPECT_NE(colored.find("\x1b[0;36m3.5e+300\x1b[0m"), std::string::npos);               // a number
        EXPECT_NE(colored.find("\x1b[0;35mnull\x1b[0m"), std::string::npos);                   // a literal
    }
}

}  // namespace
