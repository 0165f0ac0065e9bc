#pragma once
// --start and --stop: the suite's components registered with the supervisor as one service.

#include <openrpc/error.hpp>

#include <boost/asio/awaitable.hpp>

namespace velk_indexer {

boost::asio::awaitable<openrpc::Outcome<>> self_start();
boost::asio::awaitable<openrpc::Outcome<>> self_stop();

}  // namespace velk_indexer
