#include <velk/env/timeout.hpp>

#include <velk/openrpc/utf8.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace velk_env {

openrpc::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout(const EnvLookup& env) {
    using Bound = std::optional<std::chrono::nanoseconds>;
    const auto text = env(timeout_variable);
    if (!text || text->empty()) return Bound{};

    // from_chars takes no sign, no blanks and no hexadecimal; "inf" and "nan" fail as not finite.
    double seconds = 0;
    const char* end = text->data() + text->size();
    const auto [stop, ec] = std::from_chars(text->data(), end, seconds, std::chars_format::general);
    if (ec != std::errc{} || stop != end || !std::isfinite(seconds) || seconds <= 0) {
        return openrpc::Error::msg(std::string(timeout_variable) + " must be a positive number of seconds, got '" +
                                   openrpc::utf8::lossy(*text) + "'");
    }
    constexpr double century = 100.0 * 365 * 24 * 3600;
    const auto ns = std::llround(std::fmin(seconds, century) * 1e9);
    return Bound{std::chrono::nanoseconds(ns > 0 ? ns : 1)};
}

openrpc::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout() { return call_timeout(process_env); }

}  // namespace velk_env
