#pragma once
// Durations as every message shows them.

#include <velk/base/export.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace velk::openrpc {

/// `count` units of 1/`per_second` of a second (a power of ten) as "3s", "0.25s", "-1.5s":
/// exact, with the decimals it needs and no more.
VELK_API std::string seconds_text(std::int64_t count, std::int64_t per_second);

/// A duration in seconds or decimal fractions of one (ms, us, ns) the same way.
template <class Rep, class Period>
std::string seconds_text(std::chrono::duration<Rep, Period> duration) {
    static_assert(Period::num == 1, "a second or a fraction of one");
    return seconds_text(static_cast<std::int64_t>(duration.count()), static_cast<std::int64_t>(Period::den));
}

}  // namespace velk::openrpc
