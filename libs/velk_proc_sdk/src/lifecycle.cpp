#include <velk/proc_sdk/lifecycle.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace velk_proc_sdk {
namespace {

using Clock = std::chrono::steady_clock;
using openrpc::Error;
using openrpc::Outcome;

// Saturates instead of overflowing for time-outs beyond the clock's range.
Clock::time_point deadline_after(std::uint64_t seconds) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    // A cancelled sleep just shortens the wait; the deadline still bounds the loop.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

bool is_one_of(const std::optional<std::string>& state, std::initializer_list<std::string_view> states) {
    if (!state) return false;
    for (auto s : states)
        if (*state == s) return true;
    return false;
}

std::string pid_text(const std::optional<std::int64_t>& pid) {
    return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

// g++ 12 miscompiles a braced temporary inside a co_await operand (it is copied bytewise, then
// destroyed twice), so parameter records reach the client as named values or prvalue returns.
ServiceStatusInput status_query(const std::string& name) { return ServiceStatusInput{name, std::nullopt}; }

void emit(const LineSink& report, const std::string& line) {
    if (report) report(line);
}

}  // namespace

boost::asio::awaitable<Outcome<>> start_service(const VelkProcRPCAPIClient& client, ServiceBuildResult definition,
                                                std::string name, std::uint64_t timeout_seconds, LineSink report,
                                                std::chrono::milliseconds poll_interval) {
    for (const auto& action : definition.actions) {
        ActionSetInput params{action, std::nullopt};
        auto done = co_await client.action_set(std::move(params));
        if (!done) co_return Error(done.error());
    }

    ServiceSetInput service{{std::move(definition.context), std::move(definition.service)}};
    if (auto done = co_await client.service_set(std::move(service)); !done) co_return Error(done.error());

    ServiceStartInput start{name, std::nullopt, std::nullopt};
    if (auto done = co_await client.service_start(std::move(start)); !done) co_return Error(done.error());

    co_return co_await wait_running(client, std::move(name), timeout_seconds, std::move(report), poll_interval);
}

boost::asio::awaitable<Outcome<>> stop_service(const VelkProcRPCAPIClient& client, std::string name,
                                               std::uint64_t timeout_seconds, LineSink report,
                                               std::chrono::milliseconds poll_interval) {
    auto status = co_await client.service_status(status_query(name));
    if (!status) co_return Error(status.error());
    if (is_one_of(status->state, {"created", "exited", "halted"})) {
        emit(report, name + " is already stopped");
        co_return Outcome<>{};
    }

    ServiceStopInput stop{name, std::nullopt, std::nullopt};
    if (auto done = co_await client.service_stop(std::move(stop)); !done) co_return Error(done.error());

    co_return co_await wait_exited(client, std::move(name), timeout_seconds, std::move(report), poll_interval);
}

boost::asio::awaitable<Outcome<>> wait_running(const VelkProcRPCAPIClient& client, std::string name,
                                               std::uint64_t timeout_seconds, LineSink report,
                                               std::chrono::milliseconds poll_interval) {
    const auto deadline = deadline_after(timeout_seconds);
    for (;;) {
        // Checked before the query only, so a state from a query begun in time is always used.
        if (Clock::now() > deadline) {
            co_return Error::msg(name + ": startup timeout (" + std::to_string(timeout_seconds) +
                            "s) — service did not reach running state");
        }
        auto status = co_await client.service_status(status_query(name));
        if (!status) co_return Error(status.error());
        if (is_one_of(status->state, {"running", "ok"})) {
            emit(report, name + " started successfully (pid: " + pid_text(status->pid) + ")");
            co_return Outcome<>{};
        }
        if (is_one_of(status->state, {"error", "failed"}))
            co_return Error::msg(name + ": startup failed — service entered state '" + *status->state + "'");
        co_await sleep_for(poll_interval);
    }
}

boost::asio::awaitable<Outcome<>> wait_exited(const VelkProcRPCAPIClient& client, std::string name,
                                              std::uint64_t timeout_seconds, LineSink report,
                                              std::chrono::milliseconds poll_interval) {
    const auto deadline = deadline_after(timeout_seconds);
    for (;;) {
        if (Clock::now() > deadline) {
            co_return Error::msg(name + ": stop timeout (" + std::to_string(timeout_seconds) +
                            "s) — service did not stop gracefully");
        }
        auto status = co_await client.service_status(status_query(name));
        if (!status) co_return Error(status.error());
        if (is_one_of(status->state, {"exited", "halted"})) {
            emit(report, name + " stopped successfully");
            co_return Outcome<>{};
        }
        if (is_one_of(status->state, {"failed", "error"}))
            co_return Error::msg(name + ": stop failed — service entered error state");
        co_await sleep_for(poll_interval);
    }
}

}  // namespace velk_proc_sdk
