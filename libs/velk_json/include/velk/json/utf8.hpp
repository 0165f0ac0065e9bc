#pragma once
// UTF-8 checking and lossy decoding of bytes from outside (bodies, arguments, environment).

#include <velk/base/export.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk_json::utf8 {

struct VELK_API DecodeError {
    std::size_t valid_up_to = 0;             // byte index where decoding failed
    std::optional<std::size_t> error_len;    // length of the invalid sequence; absent when input ended inside one

    std::string message() const;  // e.g. "invalid utf-8 sequence of 1 bytes from index 5"
};

/// The first invalid sequence, or nothing when the bytes are valid UTF-8.
VELK_API std::optional<DecodeError> check(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !check(bytes); }

/// The length of the valid sequence that `rest` begins with, whose lead byte is 0x80 or above;
/// 0 when it is not valid. Inline: the JSON reader calls it for every non-ASCII character.
inline std::size_t sequence_length(std::string_view rest) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(rest[k]); };
    const unsigned char c = at(0);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    if (rest.size() <= need) return 0;
    if (at(1) < lo || at(1) > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k)
        if (at(k) < 0x80 || at(k) > 0xBF) return 0;
    return need + 1;
}

/// The bytes with every invalid sequence (maximal subpart) replaced by U+FFFD.
VELK_API std::string lossy(std::string_view bytes);

/// The bytes as a message shows them: each byte of an invalid sequence written as `\xFF`
/// (upper-case hex), the valid text as it is. What a message quotes from outside goes
/// through this, so that standard error and JSON values only ever get UTF-8.
VELK_API std::string escaped(std::string_view bytes);

}  // namespace velk_json::utf8
