/*
 * Brings a supervised service to a running or stopped state over RPC and reports the outcome as
 * one line or one error. Starting sends the actions, then the service record, then the start
 * request; stopping asks for the state first and sends a stop only when that state needs one. Both
 * then hand over to a single polling loop, which a constant WaitEnd record tells which states end
 * it and which words to use. The calls before the wait share one deadline, and the wait computes a
 * fresh one from the same time-out.
 */
#include <velk/proc_sdk/lifecycle.hpp>
#include <velk/openrpc/duration.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace velk::proc {
namespace {

using Clock = std::chrono::steady_clock;
using velk::openrpc::Error;
using velk::openrpc::Outcome;

// Saturates instead of overflowing for time-outs beyond the clock's range.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    // A negative time-out counts as already over: the earliest time point makes wait_for give up
    // before its first query.
    if (timeout < timeout.zero()) return Clock::time_point::min();
    const auto now = Clock::now();
    // Compared in milliseconds, because a huge time-out would overflow when converted to a finer
    // clock tick. The cast rounds the remaining range down, so a time-out that passes this test
    // can be added to now.
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

// as_tuple delivers the timer's error code as a value, so a cancelled wait resumes here instead of
// throwing.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    // A cancelled sleep just shortens the wait; the deadline still bounds the loop.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The match is exact and case-sensitive. A missing state matches no list, so it keeps wait_for
// polling and makes stop_service send its stop.
bool is_one_of(const std::optional<std::string>& state, std::span<const std::string_view> states) {
    if (!state) return false;
    for (auto s : states)
        if (*state == s) return true;
    return false;
}

// A pid of 42 becomes "Some(42)", and a missing one becomes "None".
std::string pid_text(const std::optional<std::int64_t>& pid) {
    return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

// Parameter records reach the client as named values or prvalue returns (the g++ 12 note in
// the README's "Developing").
ServiceStatusInput status_query(const std::string& name) { return ServiceStatusInput{name, std::nullopt}; }

void emit(const LineSink& report, const std::string& line) {
    if (report) report(line);
}

// What ends a wait, and the words its report and errors use.
struct WaitEnd {
    // wait_for tests reached before failed, and a state in neither list keeps it polling.
    std::array<std::string_view, 2> reached;
    std::array<std::string_view, 2> failed;
    const char* phase;  // "{name}: {phase} timeout ..." and "{name}: {phase} failed — ..."
    const char* timeout_reason;
    // Plain function pointers keep WaitEnd usable in constexpr objects; lambdas without captures
    // convert to them.
    std::string (*report_line)(const std::string& name, const ServiceStatusOutput& status);
    std::string (*failure_reason)(const std::string& state);
};

// Before a stop, the states that need none.
constexpr std::array<std::string_view, 3> stopped_states{"created", "exited", "halted"};

// "exited" is in neither list, so a service that ends right after its start is polled until the
// time-out.
constexpr WaitEnd running_end{
    {"running", "ok"},
    {"error", "failed"},
    "startup",
    "service did not reach running state",
    [](const std::string& name, const ServiceStatusOutput& status) {
        return name + " started successfully (pid: " + pid_text(status.pid) + ")";
    },
    [](const std::string& state) { return "service entered state '" + state + "'"; },
};

// "created" is missing here although stopped_states has it: before a stop it means nothing is left
// to do, but after one the wait goes on.
constexpr WaitEnd exited_end{
    {"exited", "halted"},
    {"failed", "error"},
    "stop",
    "service did not stop gracefully",
    [](const std::string& name, const ServiceStatusOutput&) { return name + " stopped successfully"; },
    [](const std::string&) { return std::string("service entered error state"); },
};

// The text gives the time-out asked for, not the time spent: 300 ms for a stop of svc reads "svc:
// stop timeout (0.3s) — service did not stop gracefully".
Error timed_out(const WaitEnd& end, const std::string& name, std::chrono::milliseconds timeout) {
    return Error::msg(name + ": " + end.phase + " timeout (" + velk::openrpc::seconds_text(timeout) + ") — " + end.timeout_reason);
}

// A deadline beyond the clock's range bounds nothing.
Until until(Clock::time_point deadline) {
    // This is the value deadline_after saturates to. The earliest time point, from a negative
    // time-out, passes through as a deadline long gone.
    if (deadline == Clock::time_point::max()) return std::nullopt;
    return deadline;
}

// A call bounded by `deadline` that failed once the deadline had passed was ended by it.
Error call_failure(const velk::openrpc::OpenRpcError& e, Clock::time_point deadline, const WaitEnd& end,
                   const std::string& name, std::chrono::milliseconds timeout) {
    // Only the clock decides here. An error that comes before the deadline keeps its own text,
    // even when it is a shorter bound of the client's that ran out.
    return Clock::now() >= deadline ? timed_out(end, name, timeout) : Error(e);
}

// Both end and client are held by reference and must outlive the awaitable; the name and the sinks
// are moved into the coroutine. The body first runs when awaited, so the time-out counts from
// then.
boost::asio::awaitable<Outcome<>> wait_for(const WaitEnd& end, const VelkProcRPCAPIClient& client, std::string name,
                                           std::chrono::milliseconds timeout, LineSink report,
                                           std::chrono::milliseconds poll_interval, ProgressSink progress) {
    const auto deadline = deadline_after(timeout);
    for (;;) {
        // Checked before the query, so a state from a query answered in time is always used; the
        // query itself gets what remains, so a supervisor that stops answering cannot hold the wait.
        if (Clock::now() > deadline) co_return timed_out(end, name, timeout);
        auto status = co_await client.service_status(status_query(name), until(deadline));
        // A failed query ends the wait at once and is not retried.
        if (!status) co_return call_failure(status.error(), deadline, end, name, timeout);
        if (is_one_of(status->state, end.reached)) {
            emit(report, end.report_line(name, *status));
            co_return Outcome<>{};
        }
        // A match proves that the state is present, which the dereference below relies on.
        if (is_one_of(status->state, end.failed))
            co_return Error::msg(name + ": " + end.phase + " failed — " + end.failure_reason(*status->state));
        if (progress) {
            // The query may have used up the rest of the time, so the difference can be negative
            // and is clamped to zero.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            progress(status->state.value_or(""), std::max(left, left.zero()));
        }
        // The sleep is not cut to the deadline, so a wait can end up to about one interval late.
        co_await sleep_for(poll_interval);
    }
}

}  // namespace

// The name is used for the start call and the wait without being compared with the definition, so
// the caller must pass the one the definition carries.
boost::asio::awaitable<Outcome<>> start_service(const VelkProcRPCAPIClient& client, ServiceBuildResult definition,
                                                std::string name, std::chrono::milliseconds timeout, LineSink report,
                                                std::chrono::milliseconds poll_interval, ProgressSink progress) {
    // The calls before the wait share one time-out of their own, so that a supervisor that
    // stops answering cannot hold them either.
    const auto deadline = deadline_after(timeout);
    // Actions go out one at a time in their given order, and the first call that fails ends the
    // sequence. Only the call's failure counts; the content of a reply is not examined.
    for (const auto& action : definition.actions) {
        ActionSetInput params{action, std::nullopt};
        auto done = co_await client.action_set(std::move(params), until(deadline));
        if (!done) co_return call_failure(done.error(), deadline, running_end, name, timeout);
    }

    // The definition is not read after this, so its context and service can be moved out.
    ServiceSetInput service{{std::move(definition.context), std::move(definition.service)}};
    if (auto done = co_await client.service_set(std::move(service), until(deadline)); !done)
        co_return call_failure(done.error(), deadline, running_end, name, timeout);

    ServiceStartInput start{name, std::nullopt, std::nullopt};
    if (auto done = co_await client.service_start(std::move(start), until(deadline)); !done)
        co_return call_failure(done.error(), deadline, running_end, name, timeout);

    // With a time-out of 5 s, the calls above may use up to 5 s and this wait another 5 s.
    co_return co_await wait_running(client, std::move(name), timeout, std::move(report), poll_interval,
                                    std::move(progress));
}

boost::asio::awaitable<Outcome<>> stop_service(const VelkProcRPCAPIClient& client, std::string name,
                                               std::chrono::milliseconds timeout, LineSink report,
                                               std::chrono::milliseconds poll_interval, ProgressSink progress) {
    const auto deadline = deadline_after(timeout);  // for the calls before the wait, as in start_service
    auto status = co_await client.service_status(status_query(name), until(deadline));
    if (!status) co_return call_failure(status.error(), deadline, exited_end, name, timeout);
    // "failed", "error" and a missing state are not in the list, so they still lead to a stop
    // call.
    if (is_one_of(status->state, stopped_states)) {
        emit(report, name + " is already stopped");
        co_return Outcome<>{};
    }

    ServiceStopInput stop{name, std::nullopt, std::nullopt};
    if (auto done = co_await client.service_stop(std::move(stop), until(deadline)); !done)
        co_return call_failure(done.error(), deadline, exited_end, name, timeout);

    co_return co_await wait_exited(client, std::move(name), timeout, std::move(report), poll_interval,
                                   std::move(progress));
}

// Not a coroutine itself: it passes its arguments straight into wait_for's frame and returns that
// awaitable, so only the client has to stay alive.
boost::asio::awaitable<Outcome<>> wait_running(const VelkProcRPCAPIClient& client, std::string name,
                                               std::chrono::milliseconds timeout, LineSink report,
                                               std::chrono::milliseconds poll_interval, ProgressSink progress) {
    return wait_for(running_end, client, std::move(name), timeout, std::move(report), poll_interval,
                    std::move(progress));
}

boost::asio::awaitable<Outcome<>> wait_exited(const VelkProcRPCAPIClient& client, std::string name,
                                              std::chrono::milliseconds timeout, LineSink report,
                                              std::chrono::milliseconds poll_interval, ProgressSink progress) {
    return wait_for(exited_end, client, std::move(name), timeout, std::move(report), poll_interval,
                    std::move(progress));
}

}  // namespace velk::proc
