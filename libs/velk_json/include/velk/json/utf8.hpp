#pragma once
// UTF-8 checking and lossy decoding of bytes from outside (bodies, arguments, environment).

#include <velk/base/export.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::json::utf8 {

struct VELK_API DecodeError {
    std::size_t valid_up_to = 0;             // byte index where decoding failed
    std::optional<std::size_t> error_len;    // length of the invalid sequence; absent when input ended inside one

    std::string message() const;  // e.g. "invalid utf-8 sequence of 1 bytes from index 5"
};

/// The first invalid sequence, or nothing when the bytes are valid UTF-8.
VELK_API std::optional<DecodeError> check(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !check(bytes); }

/// The length of the valid sequence that `rest` begins with, whose lead byte is 0x80 or above;
/// 0 when it is not valid. The one validator of the library: inline, as the JSON reader calls
/// it for every non-ASCII character.
inline std::size_t sequence_length(std::string_view rest) {
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const auto follows = [](unsigned b) { return (b & 0xC0) == 0x80; };
    const unsigned c = p[0];
    if (c < 0xE0) return c >= 0xC2 && rest.size() >= 2 && follows(p[1]) ? 2 : 0;
    if (c < 0xF0) {
        if (rest.size() < 3) return 0;
        const unsigned c1 = p[1];
        if (!follows(c1) || !follows(p[2])) return 0;
        // Not overlong, and no surrogate.
        return (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) ? 0 : 3;
    }
    if (c > 0xF4 || rest.size() < 4) return 0;
    const unsigned c1 = p[1];
    if (!follows(c1) || !follows(p[2]) || !follows(p[3])) return 0;
    // Not overlong, and not past U+10FFFF.
    return (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F) ? 0 : 4;
}

/// The bytes with every invalid sequence (maximal subpart) replaced by U+FFFD.
VELK_API std::string lossy(std::string_view bytes);

/// The bytes as a message shows them: each byte of an invalid sequence written as `\xFF`
/// (upper-case hex), the valid text as it is. What a message quotes from outside goes
/// through this, so that standard error and JSON values only ever get UTF-8.
VELK_API std::string escaped(std::string_view bytes);

}  // namespace velk::json::utf8
