#pragma once
// The general error as the JSON-RPC core names it: its call errors pass into it.

#include <velk/base/outcome.hpp>

namespace velk::openrpc {

using velk::base::Error;
using velk::base::Outcome;

}  // namespace velk::openrpc
