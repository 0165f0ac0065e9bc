#pragma once
// Driving awaitables from plain test bodies. Results need not be default-constructible
// (co_spawn's own future support requires that).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk_test {

/// Runs `a` on a fresh single-threaded io_context until it and everything it spawned are done.
template <class T>
T run_awaitable(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
            [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

/// Starts `a` on `ex` (e.g. a thread_pool's executor); the future holds its outcome.
template <class Executor, class T>
std::future<T> spawn_future(const Executor& ex, boost::asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        ex,
        [promise, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(a);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(a));
            }
        },
        [promise](std::exception_ptr e) {
            if (e) promise->set_exception(e);
        });
    return future;
}

}  // namespace velk_test
