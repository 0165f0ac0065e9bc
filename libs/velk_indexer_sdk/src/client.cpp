#include <velk/indexer_sdk/client.hpp>

#include <utility>

namespace velk_indexer_sdk {

Task<VelkIndexAPIClient> VelkIndexAPIClient::connect_socket(std::string path,
                                                            std::optional<openrpc::CallTimeout> timeout) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
    if (!transport) co_return transport.error();
    co_return VelkIndexAPIClient(std::move(*transport));
}

Task<RpcHealthOutput> VelkIndexAPIClient::rpc_health(RpcHealthInput params) const {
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

}  // namespace velk_indexer_sdk
