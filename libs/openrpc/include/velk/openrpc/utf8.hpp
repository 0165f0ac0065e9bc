#pragma once
// UTF-8 checking and lossy decoding of bytes from outside (bodies, arguments, environment).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::utf8 {

struct DecodeError {
    std::size_t valid_up_to = 0;             // byte index where decoding failed
    std::optional<std::size_t> error_len;    // length of the invalid sequence; absent when input ended inside one

    std::string message() const;  // e.g. "invalid utf-8 sequence of 1 bytes from index 5"
};

/// The first invalid sequence, or nothing when the bytes are valid UTF-8.
std::optional<DecodeError> check(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !check(bytes); }

/// The bytes with every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace openrpc::utf8
