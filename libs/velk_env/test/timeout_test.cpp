// VELK_TIMEOUT: what is a bound, what is no bound, and what is refused; VELK_TRACE's levels.

#include <velk/env/timeout.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace velk::env {
namespace {

using namespace std::chrono_literals;

// The returned lookup answers for VELK_TIMEOUT alone, so code that asked for another name would
// see it as unset. It holds its own copy of the value and can outlive the argument.
EnvLookup timeout_env(std::optional<std::string> value) {
    return [value](const std::string& name) { return name == "VELK_TIMEOUT" ? value : std::nullopt; };
}

TEST(CallTimeout, UnsetOrEmptyIsNoBound) {
    // Unset and set-but-empty are different optionals, yet both must give a success that holds no
    // bound rather than an error.
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto got = call_timeout(timeout_env(value));
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(*got);
    }
}

TEST(CallTimeout, PositiveSecondsWithFractions) {
    // 1e300 seconds is cut to 100 years of 365 days: 3.1536e18 ns, which still fits a signed
    // 64-bit count (about 9.22e18).
    const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
        {"2.5", 2500ms},
        {"30", 30s},
        {"0.05", 50ms},
        {".5", 500ms},
        {"5.", 5s},
        {"1e3", 1000s},
        {"2.5E-1", 250ms},
        {"0.000000001", 1ns},
        {"1e-12", 1ns},  // shorter than the clock can tell: the shortest bound there is
        {"1e300", std::chrono::nanoseconds(static_cast<std::int64_t>(100.0 * 365 * 24 * 3600 * 1e9))},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto got = call_timeout(timeout_env(text));
        ASSERT_TRUE(got) << got.error();
        // Two layers are checked before `**got`: the result must hold a value, and that value must
        // hold a bound.
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, expected);
    }
}

TEST(CallTimeout, AnythingElseIsRefusedNamingTheVariableAndTheValue) {
    // 1e400 does not fit a double and is refused, whereas the huge but representable 1e300 above
    // is capped.
    for (const char* text : {"abc", "0", "0.0", "-1", "-0", "+1", " 1", "1 ", "1s", "2,5", "1.5.1", ".", "e3", "0x10",
                             "inf", "-inf", "nan", "1e400", "infinity"}) {
        SCOPED_TRACE(text);
        const auto got = call_timeout(timeout_env(text));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, std::string("VELK_TIMEOUT must be a positive number of seconds, got '") + text + "'");
    }
    // The byte 0xff is not valid UTF-8, so the message must show U+FFFD in its place.
    const auto bytes = call_timeout(timeout_env("\xff"));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, "VELK_TIMEOUT must be a positive number of seconds, got '\uFFFD'");
}

// Numbers and the usual words for a switch, in any case; nothing else.
TEST(TraceLevel, NumbersAndSwitchWords) {
    const std::pair<std::optional<std::string>, int> levels[] = {
        {std::nullopt, 0}, {"", 0}, {"0", 0}, {"false", 0}, {"No", 0}, {"OFF", 0},
        {"1", 1}, {"true", 1}, {"YES", 1}, {"On", 1}, {"2", 2},
    };
    for (const auto& [text, level] : levels) {
        SCOPED_TRACE(text.value_or("unset"));
        const auto got = trace_level([&text](const std::string& name) { return name == "VELK_TRACE" ? text : std::nullopt; });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, level);
    }
    for (const char* text : {"3", "-1", " 1", "1 ", "y", "enable", "truee", "01"}) {
        SCOPED_TRACE(text);
        const auto got = trace_level([text](const std::string&) { return std::optional<std::string>(text); });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, std::string("VELK_TRACE must be 0, 1 or 2, got '") + text + "'");
    }
}

}  // namespace
}  // namespace velk::env
