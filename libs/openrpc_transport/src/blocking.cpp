/*
 * Drives one coroutine at a time to its end on a private io_context: the header's `run` stores the
 * task's result in a local, and `run_to_end` reports only whether an exception ended the run.
 */
#include <velk/openrpc/blocking.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>

namespace velk::openrpc {

struct BlockingRunner::Loop {
    boost::asio::io_context io{1};
};

BlockingRunner::BlockingRunner() : loop_(std::make_unique<Loop>()) {}
// Defaulted here, where Loop is complete, since unique_ptr needs the full type to delete it.
BlockingRunner::~BlockingRunner() = default;
BlockingRunner::BlockingRunner(BlockingRunner&&) noexcept = default;
BlockingRunner& BlockingRunner::operator=(BlockingRunner&&) noexcept = default;

namespace {

OpenRpcError internal_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return OpenRpcError::transport(std::string("internal error: ") + e.what());
    } catch (...) {
        return OpenRpcError::transport("internal error");
    }
}

}  // namespace

std::optional<OpenRpcError> BlockingRunner::run_to_end(boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    try {
        boost::asio::co_spawn(loop_->io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
        // A run that ends for lack of work leaves the context stopped; without this, the next one
        // would return at once, its task not run.
        loop_->io.restart();
        loop_->io.run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return std::nullopt;
    // Whatever the failed run left queued goes with its loop; clients hold no part of it.
    loop_ = std::make_unique<Loop>();
    return internal_error(failure);
}

}  // namespace velk::openrpc
