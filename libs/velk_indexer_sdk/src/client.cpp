/*
 * Maps each operation to one remote method name and one result type, with the transport doing the
 * sending and reading. The record forms are coroutines that own their parameters and await a
 * single transport call. The plain-argument forms only build a record and forward to the record
 * form of the same name, so the method names are written once.
 */
#include <velk/indexer_sdk/client.hpp>

#include <utility>

namespace velk_indexer_sdk {

// Path and timeout are taken by value, so they live in the coroutine's frame and do not depend on
// the caller's arguments while connecting is pending.
Task<VelkIndexAPIClient> VelkIndexAPIClient::connect_socket(std::string path,
                                                            std::optional<openrpc::CallTimeout> timeout) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
    // The transport's error is passed on unchanged as the task's result; a client is built only
    // around a connected transport.
    if (!transport) co_return transport.error();
    co_return VelkIndexAPIClient(std::move(*transport));
}

Task<RpcHealthOutput> VelkIndexAPIClient::rpc_health(RpcHealthInput params) const {
    // The template argument chooses the record that the reply is read into, so it has to match the
    // method name. `params` belongs to this coroutine and is moved because it is not needed again.
    co_return co_await transport_.call<RpcHealthOutput>("rpc.health", std::move(params));
}

Task<ServerPingOutput> VelkIndexAPIClient::server_ping(ServerPingInput params) const {
    co_return co_await transport_.call<ServerPingOutput>("server.ping", std::move(params));
}

Task<DbListOutput> VelkIndexAPIClient::db_list(DbListInput params) const {
    co_return co_await transport_.call<DbListOutput>("db.list", std::move(params));
}

Task<DbCreateOutput> VelkIndexAPIClient::db_create(DbCreateInput params) const {
    co_return co_await transport_.call<DbCreateOutput>("db.create", std::move(params));
}

Task<DbDeleteOutput> VelkIndexAPIClient::db_delete(DbDeleteInput params) const {
    co_return co_await transport_.call<DbDeleteOutput>("db.delete", std::move(params));
}

Task<DbSelectOutput> VelkIndexAPIClient::db_select(DbSelectInput params) const {
    co_return co_await transport_.call<DbSelectOutput>("db.select", std::move(params));
}

Task<DbInfoOutput> VelkIndexAPIClient::db_info(DbInfoInput params) const {
    co_return co_await transport_.call<DbInfoOutput>("db.info", std::move(params));
}

Task<DocAddOutput> VelkIndexAPIClient::doc_add(DocAddInput params) const {
    co_return co_await transport_.call<DocAddOutput>("doc.add", std::move(params));
}

Task<SearchQueryOutput> VelkIndexAPIClient::search_query(SearchQueryInput params) const {
    co_return co_await transport_.call<SearchQueryOutput>("search.query", std::move(params));
}

// Plain functions, not coroutines: the record is built and handed over before anything waits.

Task<DbCreateOutput> VelkIndexAPIClient::db_create(std::string_view name, decltype(DbCreateInput::schema) schema) const {
    // The view is copied into a string here, in the caller's full expression. An asio awaitable
    // starts only when awaited, so a coroutine taking the view would read it later, perhaps after
    // the characters are gone. The record argument selects the other overload, so this is no
    // recursion.
    return db_create(DbCreateInput{std::string(name), std::move(schema)});
}

Task<DbDeleteOutput> VelkIndexAPIClient::db_delete(std::string_view name) const {
    return db_delete(DbDeleteInput{std::string(name)});
}

Task<DbSelectOutput> VelkIndexAPIClient::db_select(std::string_view name) const {
    return db_select(DbSelectInput{std::string(name)});
}

Task<DocAddOutput> VelkIndexAPIClient::doc_add(decltype(DocAddInput::document) document) const {
    return doc_add(DocAddInput{std::move(document)});
}

Task<SearchQueryOutput> VelkIndexAPIClient::search_query(decltype(SearchQueryInput::query) query,
                                                         decltype(SearchQueryInput::limit) limit,
                                                         decltype(SearchQueryInput::offset) offset) const {
    // Empty `limit` and `offset` stay empty in the record, which leaves them out of the request
    // instead of sending null.
    return search_query(SearchQueryInput{std::move(query), limit, offset});
}

}  // namespace velk_indexer_sdk
