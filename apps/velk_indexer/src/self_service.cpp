/*
 * Starts and stops the suite's own service through the velk_proc supervisor. Both coroutines find
 * the socket path, connect a client, attach the trace handler and leave the waiting to
 * start_service or stop_service under the suite's time-out. A failing step ends the run with its
 * error, so the success line is reported only once the wait has succeeded.
 */
#include "self_service.hpp"

#include "service_definition.hpp"
#include <velk/proc_sdk/sockets.hpp>

#include <velk/json/utf8.hpp>

#include <sys/stat.h>

#include <string>
#include <utility>

namespace velk::cli {

using namespace velk::proc;

using velk::openrpc::Error;
using velk::openrpc::Outcome;

boost::asio::awaitable<Outcome<>> self_start(LineSink report, std::optional<velk::openrpc::CallTimeout> timeout,
                                             ProgressSink progress, velk::openrpc::TraceHandler trace) {
    auto found = sockets::trusted_default_path();
    if (!found) co_return found.error();
    const std::string& path = *found;
    struct stat st {};
    // Any stat failure, a directory that may not be searched included, gives this same message.
    if (::stat(path.c_str(), &st) != 0) co_return Error::msg("velk_proc not reachable at " + velk::json::utf8::escaped(path));

    // Connect by the bytes that were found; only the message is made text.
    auto client = co_await VelkProcRPCAPIClient::connect_socket(path, std::move(timeout));
    if (!client) co_return Error::msg(velk::json::utf8::escaped(client.error().text()));
    if (trace) client->transport().on_trace(std::move(trace));

    // Built after connecting, so an unreachable supervisor is reported ahead of a definition that
    // cannot be built.
    auto definition = suite::build_service_definition();
    if (!definition) co_return definition.error();

    const std::string name(suite::service_name);
    // report is passed without a move because it is needed again below; progress is not.
    auto started = co_await start_service(*client, std::move(*definition), name, suite::start_timeout, report,
                                          default_poll_interval, std::move(progress));
    if (!started) co_return started;

    if (report) report(name + " started successfully");
    co_return Outcome<>{};
}

boost::asio::awaitable<Outcome<>> self_stop(LineSink report, std::optional<velk::openrpc::CallTimeout> timeout,
                                            ProgressSink progress, velk::openrpc::TraceHandler trace) {
    auto found = sockets::trusted_default_path();
    if (!found) co_return found.error();
    // Unlike in self_start, no later message needs the path, so it can be moved away.
    auto client = co_await VelkProcRPCAPIClient::connect_socket(std::move(*found), std::move(timeout));
    if (!client) co_return Error::msg(velk::json::utf8::escaped(client.error().text()));
    if (trace) client->transport().on_trace(std::move(trace));

    const std::string name(suite::service_name);
    auto stopped = co_await stop_service(*client, name, suite::stop_timeout, report, default_poll_interval,
                                         std::move(progress));
    if (!stopped) co_return stopped;

    if (report) report(name + " stopped successfully");
    co_return Outcome<>{};
}

}  // namespace velk::cli
