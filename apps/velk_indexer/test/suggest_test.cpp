#include "../src/suggest.hpp"

#include <gtest/gtest.h>

namespace velk::cli {
namespace {

TEST(ClosestName, OneNameOrNone) {
    const std::vector<std::string> names = {"health", "ping", "db", "search", "doc", "help"};
    const struct {
        const char* given;
        std::optional<std::string> expected;
    } cases[] = {
        {"serch", "search"},  // one left out
        {"pnig", "ping"},     // neighbours swapped
        {"searhc", "search"},
        {"hlth", "health"},   // two edits
        {"dv", "db"},         // at most half changed
        {"sea", "search"},    // the only name it begins
        {"he", std::nullopt},   // begins two names, and too far from both
        {"d", std::nullopt},    // begins two names
        {"x", std::nullopt},    // two edits from "db", all of it changed
        {"zzzzzz", std::nullopt},
        {"ping", std::nullopt},  // no mistake
        {"", std::nullopt},
        {"hepl", "help"},
        {"heal", "health"},  // begins one name; two edits from "help" as well
    };
    for (const auto& c : cases) EXPECT_EQ(closest_name(c.given, names), c.expected) << c.given;
}

TEST(ClosestName, HintLine) {
    EXPECT_EQ(did_you_mean("sokcet", {"socket", "start"}, "--"), "Did you mean '--socket'?\n");
    EXPECT_EQ(did_you_mean("q", {"socket", "start"}, "--"), "");
}

}  // namespace
}  // namespace velk::cli
