// Durations in messages: one formatter for every unit.

#include <velk/openrpc/duration.hpp>

#include <gtest/gtest.h>

namespace velk::openrpc {
namespace {

using namespace std::chrono_literals;

// The fraction loses its trailing zeros, and the point goes when nothing is left: 60010ms gives
// 60.01s, 1000ms gives 1s. For -1ms the whole part is 0, so the sign cannot come from it. The
// lowest count has no positive counterpart of the same width, so negating it before formatting
// would overflow.
TEST(Durations, ShownInSecondsWithTheDecimalsTheyNeed) {
    struct Case {
        std::chrono::milliseconds timeout;
        const char* text;
    } const cases[] = {
        {60s, "60s"},
        {15s, "15s"},
        {1s, "1s"},
        {0ms, "0s"},
        {1h, "3600s"},
        {200ms, "0.2s"},
        {250ms, "0.25s"},
        {50ms, "0.05s"},
        {1ms, "0.001s"},
        {1500ms, "1.5s"},
        {60010ms, "60.01s"},
        {-1500ms, "-1.5s"},
        {-1ms, "-0.001s"},
        {std::chrono::milliseconds::max(), "9223372036854775.807s"},
        {std::chrono::milliseconds::min(), "-9223372036854775.808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.timeout), c.text) << c.timeout.count() << "ms";
}

TEST(Durations, NanosecondsAndWholeSeconds) {
    EXPECT_EQ(seconds_text(2500ms), "2.5s");
    // Finer units allow more decimals but end up in the same form: 50'000'000ns reads 0.05s, just
    // like 50ms.
    EXPECT_EQ(seconds_text(std::chrono::nanoseconds(50'000'000)), "0.05s");
    EXPECT_EQ(seconds_text(std::chrono::nanoseconds(1)), "0.000000001s");
    EXPECT_EQ(seconds_text(std::chrono::nanoseconds(3'000'000'001)), "3.000000001s");
    EXPECT_EQ(seconds_text(std::chrono::seconds(-12)), "-12s");
}

}  // namespace
}  // namespace velk::openrpc
