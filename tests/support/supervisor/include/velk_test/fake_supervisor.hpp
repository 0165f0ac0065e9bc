#pragma once
// A scripted supervisor on the shared fake server: "service.status" answers from a list in
// turn (the last one repeats), the other methods answer as a healthy supervisor would, and
// any method can be overridden per test. Plus the small helpers the supervisor tests share.

#include <velk/proc_sdk/client.hpp>
#include <velk/proc_sdk/lifecycle.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_proc_test {

using velk_test::Reply;
using velk_test::Request;
using Route = velk_test::Handler;
using velk_test::answer;
using velk_test::in_turn;
using velk_test::rpc_failure;
using velk_test::ScopedEnv;

/// Status results as raw JSON texts, answered in turn.
inline Route statuses(std::vector<std::string> results) {
    std::vector<Route> routes;
    for (auto& r : results) routes.push_back(answer(std::move(r)));
    return in_turn(std::move(routes));
}

struct Overrides {
    Route action_set;
    Route service_set;
    Route service_start;
    Route service_stop;
};

inline velk_test::Handler supervisor(Route status, Overrides o = {}) {
    auto pick = [](Route r, const char* fallback) { return r ? std::move(r) : answer(fallback); };
    return velk_test::by_method({}, {
        {"action.set", pick(std::move(o.action_set), R"({"ok":true})")},
        {"service.set", pick(std::move(o.service_set), R"({"ok":true})")},
        {"service.start", pick(std::move(o.service_start), R"({"job_id":1,"ok":true})")},
        {"service.stop", pick(std::move(o.service_stop), R"({"cancelled":0,"ok":true})")},
        {"service.status", std::move(status)},
    });
}

/// connect_socket run to completion. The client has no empty state, so the outcome travels
/// out of the coroutine in an optional.
inline velk::openrpc::Result<velk::proc::VelkProcRPCAPIClient> try_connect(std::string path) {
    auto wrapped = [](std::string p)
        -> boost::asio::awaitable<std::optional<velk::openrpc::Result<velk::proc::VelkProcRPCAPIClient>>> {
        co_return co_await velk::proc::VelkProcRPCAPIClient::connect_socket(std::move(p));
    };
    return std::move(*velk_test::run_awaitable(wrapped(std::move(path))));
}

inline velk::proc::VelkProcRPCAPIClient connect(const velk_test::FakeServer& server) {
    auto client = try_connect(server.path());
    if (!client) throw std::runtime_error("connect failed: " + client.error().text());
    return std::move(*client);
}

/// Collects report lines.
struct Lines {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    velk::proc::LineSink sink() const {
        return [l = lines](std::string_view line) { l->emplace_back(line); };
    }
};

}  // namespace velk_proc_test
