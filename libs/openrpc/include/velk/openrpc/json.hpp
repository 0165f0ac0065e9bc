#pragma once
// The JSON of the calls: velk_json's value, reader and writer, under the names the records,
// the envelope and the SDKs use.

#include <velk/json/utf8.hpp>
#include <velk/json/value.hpp>

namespace openrpc {

using velk_json::JsonError;
using velk_json::JsonResult;
using velk_json::max_json_depth;
using velk_json::parse_json;
using velk_json::ParseOptions;
using velk_json::Sharing;
using velk_json::Value;
using velk_json::write_json;
namespace utf8 = velk_json::utf8;

}  // namespace openrpc
