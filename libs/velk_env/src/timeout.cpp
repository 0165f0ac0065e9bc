#include <velk/env/timeout.hpp>

#include <velk/json/utf8.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <string>
#include <system_error>
#include <cstdint>

namespace velk::env {

std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view view) {
    // Decimal digits, a point and an exponent only: no sign, no blanks, no hexadecimal, no
    // "inf" or "nan". strtod rather than from_chars, which would bring in the maths library.
    const std::string text(view);
    const bool plain = !text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.') &&
                       text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    if (!plain) return std::nullopt;
    errno = 0;
    char* stop = nullptr;
    const double seconds = std::strtod(text.c_str(), &stop);
    if (errno == ERANGE || stop != text.c_str() + text.size() || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    constexpr double century = 100.0 * 365 * 24 * 3600;
    // Plain arithmetic rather than llround/fmin: the program then needs no maths library.
    const auto ns = static_cast<std::int64_t>((seconds < century ? seconds : century) * 1e9 + 0.5);
    return std::chrono::nanoseconds(ns > 0 ? ns : 1);
}

velk::base::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout(const EnvLookup& env) {
    using Bound = std::optional<std::chrono::nanoseconds>;
    const auto text = env(timeout_variable);
    if (!text || text->empty()) return Bound{};
    if (auto bound = parse_seconds(*text)) return Bound{*bound};
    return velk::base::Error::msg(std::string(timeout_variable) + " must be a positive number of seconds, got '" +
                               velk::json::utf8::lossy(*text) + "'");
}

velk::base::Outcome<std::optional<std::chrono::nanoseconds>> call_timeout() { return call_timeout(process_env); }

velk::base::Outcome<int> trace_level(const EnvLookup& env) {
    const auto text = env(trace_variable);
    if (!text) return 0;
    // The words such switches usually take, in any case: "true" is 1, "off" 0.
    std::string word = *text;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* off : {"", "0", "false", "no", "off"})
        if (word == off) return 0;
    for (const char* on : {"1", "true", "yes", "on"})
        if (word == on) return 1;
    if (word == "2") return 2;
    return velk::base::Error::msg(std::string(trace_variable) + " must be 0, 1 or 2, got '" + velk::json::utf8::lossy(*text) + "'");
}

velk::base::Outcome<int> trace_level() { return trace_level(process_env); }

}  // namespace velk::env
