#pragma once
// Reading JSON text into the generic value, with messages that end in the fault's position.

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace openrpc {

using Json = nlohmann::json;

/// Nesting deeper than this is refused by the reader, so that writing a value never recurses
/// without bound.
inline constexpr int max_json_depth = 512;

/// A message of the JSON reader or writer.
struct JsonError {
    std::string message;
};

[[noreturn]] void throw_exception_from_error(const JsonError& e, const boost::source_location& loc);

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

struct ParseOptions {
    bool reject_duplicate_top_level_members = false;
};

/// One JSON value with only whitespace around it. The error message ends with
/// " at line L column C" for a syntax error.
JsonResult<Json> parse_json(std::string_view text, ParseOptions options = {});

}  // namespace openrpc
