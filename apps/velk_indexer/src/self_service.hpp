#pragma once
// What --start and --stop do: register and start the suite's service, or stop it, through the
// supervisor found by sockets::trusted_default_path.

#include <velk/proc_sdk/lifecycle.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace velk::cli {

using velk::proc::LineSink;
using velk::proc::ProgressSink;

/// Fails with "velk_proc not reachable at {path}" when nothing exists at the socket path,
/// before any connection; otherwise connects, builds the definition and starts the service
/// with the 60 s time-out. On success reports "velk_indexer started successfully". `timeout`
/// bounds each supervisor call; `progress` hears of each state of the wait; `trace` of each call
/// once it has ended.
boost::asio::awaitable<velk::openrpc::Outcome<>> self_start(LineSink report, std::optional<velk::openrpc::CallTimeout> timeout = {},
                                                      ProgressSink progress = {}, velk::openrpc::TraceHandler trace = {});

/// Connects without looking for the socket first and stops the service with the 15 s
/// time-out. On success reports "velk_indexer stopped successfully".
boost::asio::awaitable<velk::openrpc::Outcome<>> self_stop(LineSink report, std::optional<velk::openrpc::CallTimeout> timeout = {},
                                                     ProgressSink progress = {}, velk::openrpc::TraceHandler trace = {});

}  // namespace velk::cli
