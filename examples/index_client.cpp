// Another program's use of the index client, both ways: awaited in a coroutine, and blocking.
// Each way creates a database, selects it in a locked step (select_locked: the selection lock
// and "db.select", so that no other program's selection, velk_indexer's included, comes
// between it and the calls after it), adds a document and searches it there, lists the
// databases and deletes its database again, printing every result.
//
// Run it against any index server by its socket:
//
//   index_client SOCKET
//
// e.g. the one velk_indexer talks to, "$HOME/velk/var/sockets/velk_indexer_server.sock". In a
// checkout of velk_indexer, the development index server is built from tools/ (no package
// ships it):
//
//   build/release/tools/dev_index_server --socket /tmp/velk-example.sock &
//   build/release/examples/index_client /tmp/velk-example.sock

#include <velk/indexer_sdk/blocking_client.hpp>
#include <velk/indexer_sdk/client.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

namespace sdk = velk::indexer;

// A JSON value of the type the records hold.
decltype(sdk::DocAddInput::document) json(std::string_view text) { return velk::openrpc::parse_json(text).value(); }

const std::string_view schema = R"({"fields":[{"name":"title","field_type":"text"}]})";

// Prints one result, or the error; true when there was a result.
template <class R>
bool show(std::string_view way, std::string_view method, const velk::openrpc::Result<R>& result) {
    if (!result) {
        std::fprintf(stderr, "%.*s %.*s: %s\n", int(way.size()), way.data(), int(method.size()), method.data(),
                     result.error().text().c_str());
        return false;
    }
    std::printf("%.*s %.*s: %s\n", int(way.size()), way.data(), int(method.size()), method.data(),
                velk::openrpc::write_compact(*result).value().c_str());
    return true;
}

// In a coroutine: the plain-argument forms are safe inside co_await with g++ 12.
boost::asio::awaitable<bool> with_coroutines(std::string socket) {
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(std::move(socket));
    if (!client) {
        std::fprintf(stderr, "coroutine connect: %s\n", client.error().text().c_str());
        co_return false;
    }
    const auto& c = *client;
    if (!show("coroutine", "db.create", co_await c.db_create("coroutine_docs", json(schema)))) co_return false;
    {
        // The lock is held until the scope ends.
        auto docs = co_await c.select_locked("coroutine_docs");
        if (!docs) {
            std::fprintf(stderr, "coroutine db.select: %s\n", docs.error().message.c_str());
            co_return false;
        }
        std::printf("coroutine db.select: %s\n", docs->name().c_str());
        if (!show("coroutine", "doc.add", co_await docs->doc_add(json(R"({"title":"hello from a coroutine"})")))) co_return false;
        if (!show("coroutine", "search.query", co_await docs->search_query(json(R"({"match":"hello"})"), 10))) co_return false;
    }
    if (!show("coroutine", "db.list", co_await c.db_list())) co_return false;
    co_return show("coroutine", "db.delete", co_await c.db_delete("coroutine_docs"));
}

// From plain code: each call runs to its end before it returns.
bool with_blocking_calls(std::string socket) {
    auto client = sdk::BlockingIndexClient::connect(std::move(socket));
    if (!client) {
        std::fprintf(stderr, "blocking connect: %s\n", client.error().text().c_str());
        return false;
    }
    auto& c = *client;
    if (!show("blocking", "db.create", c.db_create("blocking_docs", json(schema)))) return false;
    {
        auto docs = c.select_locked("blocking_docs");
        if (!docs) {
            std::fprintf(stderr, "blocking db.select: %s\n", docs.error().message.c_str());
            return false;
        }
        std::printf("blocking db.select: %s\n", docs->name().c_str());
        if (!show("blocking", "doc.add", docs->doc_add(json(R"({"title":"hello from plain code"})"))) ||
            !show("blocking", "search.query", docs->search_query(json(R"({"match":"hello"})"), 10)))
            return false;
    }
    return show("blocking", "db.list", c.db_list()) && show("blocking", "db.delete", c.db_delete("blocking_docs"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: index_client SOCKET\n");
        return 2;
    }
    bool ok = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, with_coroutines(argv[1]), [&ok](std::exception_ptr e, bool done) { ok = !e && done; });
    io.run();
    if (!ok) return 1;
    return with_blocking_calls(argv[1]) ? 0 : 1;
}
