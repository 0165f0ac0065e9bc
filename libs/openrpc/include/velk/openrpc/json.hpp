#pragma once
// The JSON of the calls: velk_json's value, reader and writer, under the names the records,
// the envelope and the SDKs use.

#include <velk/json/utf8.hpp>
#include <velk/json/value.hpp>

namespace velk::openrpc {

using velk::json::JsonError;
using velk::json::JsonResult;
using velk::json::max_json_depth;
using velk::json::parse_json;
using velk::json::ParseOptions;
using velk::json::Sharing;
using velk::json::Value;
using velk::json::write_json;
namespace utf8 = velk::json::utf8;

}  // namespace velk::openrpc
