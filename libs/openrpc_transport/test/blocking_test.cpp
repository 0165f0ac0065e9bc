// Running calls to completion from plain code.

#include <velk/openrpc/blocking.hpp>

#include <velk_test/fake_server.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using velk::openrpc::BlockingRunner;
using velk::openrpc::OpenRpcError;
using velk::openrpc::OpenRpcTransport;
using velk::openrpc::Result;
using velk::openrpc::Task;

struct Named {
    std::string name;
};
VELK_RECORD(Named, name)

Task<Named> connect_and_call(std::string path, std::string name) {
    // The transport is a local of this coroutine, so it stays alive in the frame until the call it
    // makes has finished. A failed connect leaves through the same Result as a failed call.
    auto transport = co_await OpenRpcTransport::unix_socket(std::move(path));
    if (!transport) co_return transport.error();
    Named params{std::move(name)};
    co_return co_await transport->call<Named>("echo", std::move(params));
}

Task<int> throws_after_suspending() {
    // Posting to the coroutine's own executor suspends it once, so the exception comes out of a
    // later resumption and not out of the first step.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("boom");
}

TEST(BlockingRunner, RunsEachTaskToItsEndInTurn) {
    velk_test::FakeServer server([](const velk_test::Request& req) {
        return velk_test::rpc_result(req.json["params"].dump(), req);
    });
    BlockingRunner runner;
    // The server sends the params back as the result, so {"name":"a"} is read again as a Named
    // holding "a". One runner serves all three rounds.
    for (const std::string name : {"a", "b", "c"}) {
        auto echoed = runner.run(connect_and_call(server.path(), name));
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(echoed->name, name);
    }
    // A result type without a default value: the client types themselves.
    Result<OpenRpcTransport> transport = runner.run(OpenRpcTransport::unix_socket(server.path()));
    ASSERT_TRUE(transport) << transport.error();
    EXPECT_EQ(transport->socket_path(), server.path());

    // The failed connect is an ordinary error value of the task, and its kind must pass through
    // the runner unchanged.
    auto missing = runner.run(connect_and_call(server.dir() + "/missing.sock", "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, OpenRpcError::Kind::Connection);
}

TEST(BlockingRunner, AnEscapingExceptionIsAnErrorValueAndTheRunnerStaysUsable) {
    BlockingRunner runner;
    auto failed = runner.run(throws_after_suspending());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Transport error: internal error: boom");

    velk_test::FakeServer server(velk_test::answer(R"({"name":"after"})"));
    // The request carries "x" but the reply is fixed to "after", so the name checked below can
    // only come from the reply.
    auto after = runner.run(connect_and_call(server.path(), "x"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->name, "after");
}

}  // namespace
