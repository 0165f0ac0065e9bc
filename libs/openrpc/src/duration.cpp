#include <velk/openrpc/duration.hpp>

namespace velk::openrpc {

std::string seconds_text(std::int64_t count, std::int64_t per_second) {
    // The magnitude as unsigned, so that the most negative count has one too.
    const auto magnitude = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const auto unit = static_cast<std::uint64_t>(per_second);
    std::string text = count < 0 ? "-" : "";
    text += std::to_string(magnitude / unit);
    if (const auto fraction = magnitude % unit) {
        std::string digits = std::to_string(unit + fraction);  // "1" and the fraction's digits
        while (digits.back() == '0') digits.pop_back();
        text += '.';
        text.append(digits, 1);
    }
    text += 's';
    return text;
}

}  // namespace velk::openrpc
