#pragma once
// Starting and stopping a service as a whole: register, start or stop, then poll its status
// against a monotonic deadline until it reaches a final state.

#include <velk/base/export.hpp>
#include <velk/proc_sdk/client.hpp>
#include <velk/proc_sdk/records.hpp>

#include <velk/openrpc/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velk::proc {

/// Receives each report line, without its line feed. The program points it at standard
/// output; an empty sink drops the lines.
using LineSink = std::function<void(std::string_view line)>;

/// Told, after each status that does not end a wait, the service's state ("" when the
/// supervisor gave none) and the time left before the time-out.
using ProgressSink = std::function<void(std::string_view state, std::chrono::milliseconds left)>;

inline constexpr std::chrono::milliseconds default_poll_interval{500};

/// Sends "action.set" for each action in order, "service.set", "service.start", then
/// wait_running. The first failing call ends it with that call's error. The calls before the
/// wait together get `timeout` as well: one cut off by it ends the start with the time-out error.
VELK_API boost::asio::awaitable<velk::openrpc::Outcome<>> start_service(
    const VelkProcRPCAPIClient& client, ServiceBuildResult definition, std::string name,
    std::chrono::milliseconds timeout, LineSink report,
    std::chrono::milliseconds poll_interval = default_poll_interval, ProgressSink progress = {});

/// Reads the status once; reports "already stopped" for "created", "exited" and "halted",
/// otherwise sends "service.stop" and runs wait_exited. The two calls before the wait together
/// get `timeout` as well, as in start_service.
VELK_API boost::asio::awaitable<velk::openrpc::Outcome<>> stop_service(
    const VelkProcRPCAPIClient& client, std::string name, std::chrono::milliseconds timeout, LineSink report,
    std::chrono::milliseconds poll_interval = default_poll_interval, ProgressSink progress = {});

/// Polls until "running" or "ok" (reported with the pid), "error" or "failed" (an error), or
/// the time-out. The deadline is checked before each query, and each query gets what remains
/// of it: a query cut off at the deadline ends the wait with the time-out error. The first
/// query is made at once. A negative time-out has passed before the first query.
VELK_API boost::asio::awaitable<velk::openrpc::Outcome<>> wait_running(
    const VelkProcRPCAPIClient& client, std::string name, std::chrono::milliseconds timeout, LineSink report,
    std::chrono::milliseconds poll_interval = default_poll_interval, ProgressSink progress = {});

/// Polls until "exited" or "halted" (reported), "failed" or "error" (an error), or the
/// time-out, as wait_running does.
VELK_API boost::asio::awaitable<velk::openrpc::Outcome<>> wait_exited(
    const VelkProcRPCAPIClient& client, std::string name, std::chrono::milliseconds timeout, LineSink report,
    std::chrono::milliseconds poll_interval = default_poll_interval, ProgressSink progress = {});

}  // namespace velk::proc
