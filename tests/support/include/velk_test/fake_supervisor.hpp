#pragma once
// A scripted supervisor on the shared fake server: "service.status" answers from a list in
// turn (the last one repeats), the other methods answer as a healthy supervisor would, and
// any method can be overridden per test. Plus the small helpers the tests share.

#include <velk/proc_sdk/client.hpp>
#include <velk/proc_sdk/lifecycle.hpp>

#include <velk_test/async.hpp>
#include <velk_test/fake_server.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velk_proc_test {

using velk_test::Reply;
using velk_test::Request;
using Route = std::function<Reply(const Request&)>;

/// 200 with the result given as raw JSON text, so numbers and member order reach the client
/// exactly as written.
inline Reply raw_result(const std::string& result, const Request& req) {
    const auto id = req.json.is_object() && req.json.contains("id") ? req.json["id"].dump() : "null";
    return {velk_test::http_response(200, R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" + id + "}")};
}

inline Route answer(std::string result) {
    return [result = std::move(result)](const Request& req) { return raw_result(result, req); };
}

inline Route rpc_failure(std::int64_t code, std::string message) {
    return [=](const Request& req) { return velk_test::rpc_error(code, message, req); };
}

/// Each call takes the next route; the last one repeats.
inline Route in_turn(std::vector<Route> routes) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [routes = std::move(routes), next](const Request& req) {
        const std::size_t i = next->fetch_add(1);
        return routes[std::min(i, routes.size() - 1)](req);
    };
}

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
inline openrpc::Result<velk_proc_sdk::VelkProcRPCAPIClient> try_connect(std::string path) {
    auto wrapped = [](std::string p)
        -> boost::asio::awaitable<std::optional<openrpc::Result<velk_proc_sdk::VelkProcRPCAPIClient>>> {
        co_return co_await velk_proc_sdk::VelkProcRPCAPIClient::connect_socket(std::move(p));
    };
    return std::move(*velk_test::run_awaitable(wrapped(std::move(path))));
}

inline velk_proc_sdk::VelkProcRPCAPIClient connect(const velk_test::FakeServer& server) {
    auto client = try_connect(server.path());
    if (!client) throw std::runtime_error("connect failed: " + client.error().text());
    return std::move(*client);
}

/// Collects report lines.
struct Lines {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    velk_proc_sdk::LineSink sink() const {
        return [l = lines](std::string_view line) { l->emplace_back(line); };
    }
};

// Sets a variable of this process for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velk_proc_test
