#include "self_service.hpp"

namespace velk_indexer {

boost::asio::awaitable<openrpc::Outcome<>> self_start() {
    co_return openrpc::Error("the supervisor client is not built into this version");
}

boost::asio::awaitable<openrpc::Outcome<>> self_stop() {
    co_return openrpc::Error("the supervisor client is not built into this version");
}

}  // namespace velk_indexer
