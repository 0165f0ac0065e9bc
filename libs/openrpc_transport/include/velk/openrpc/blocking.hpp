#pragma once
// Running remote operations to completion from code that is not a coroutine.

#include <velk/base/export.hpp>
#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace velk::openrpc {

/// An event loop of its own, run on the calling thread for as long as one operation takes.
/// One `run` at a time, and never from inside an operation it runs.
class VELK_API BlockingRunner {
public:
    BlockingRunner();
    ~BlockingRunner();
    BlockingRunner(BlockingRunner&&) noexcept;
    BlockingRunner& operator=(BlockingRunner&&) noexcept;

    /// Runs `task`, and whatever it starts, to the end. An exception escaping the task becomes a
    /// Transport error "internal error: " + its message instead of leaving this call.
    template <class T>
    Result<T> run(Task<T> task) {
        std::optional<Result<T>> out;
        if (auto failure = run_to_end(keep(std::move(task), out))) return std::move(*failure);
        return std::move(*out);
    }

    /// The same for an operation whose error is the general one; the exception's error comes in
    /// its text form.
    template <class T>
    Outcome<T> run(boost::asio::awaitable<Outcome<T>> task) {
        std::optional<Outcome<T>> out;
        if (auto failure = run_to_end(keep(std::move(task), out))) return Error(*failure);
        return std::move(*out);
    }

private:
    template <class R>
    static boost::asio::awaitable<void> keep(boost::asio::awaitable<R> task, std::optional<R>& out) {
        out.emplace(co_await std::move(task));
    }

    // The error when the task ended by an exception.
    std::optional<OpenRpcError> run_to_end(boost::asio::awaitable<void> task);

    struct Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace velk::openrpc
