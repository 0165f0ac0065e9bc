#pragma once
// The reference reader's messages as the engine gives them. Header-only: the tests' reference
// derives its messages through this too, rather than from a copy of it.

#include <velk/json/utf8.hpp>

#include <string>

namespace velk::json::detail {

// A message of nlohmann's without its library prefix, the position at its end: "[json.exception.
// parse_error.101] parse error at line 1, column 6: <what>" reads "<what> at line 1 column 6".
// The reader quotes what it last read as it is: a byte that is not UTF-8 is shown escaped, so
// that the message is text.
inline std::string library_message(const std::string& what) {
    const std::string marker = "parse error at line ";
    const auto at = what.find(marker);
    if (at != std::string::npos) {
        const auto comma = what.find(", column ", at);
        const auto colon = comma == std::string::npos ? comma : what.find(": ", comma);
        if (colon != std::string::npos) {
            const std::string line = what.substr(at + marker.size(), comma - at - marker.size());
            const std::string column = what.substr(comma + 9, colon - comma - 9);
            return utf8::escaped(what.substr(colon + 2)) + " at line " + line + " column " + column;
        }
    }
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string::npos) return utf8::escaped(what.substr(close + 2));
    }
    return utf8::escaped(what);
}

}  // namespace velk::json::detail
