#pragma once
// The JSON reader and writer (value.hpp), and the bridge to nlohmann::json for code that
// builds or inspects values with it.

#include <velk/openrpc/value.hpp>

#include <nlohmann/json.hpp>

namespace openrpc {

using Json = nlohmann::json;

Value from_nlohmann(const Json& j);
Json to_nlohmann(const Value& v);

}  // namespace openrpc
