#pragma once
// The typed client of the index server: one operation per remote method, each exactly one call.

#include <velk/indexer_sdk/records.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velk_indexer_sdk {

using openrpc::Task;

class VelkIndexAPIClient {
public:
    /// Fails with the transport's Connection error when nothing listens at `path`. `timeout`
    /// bounds each call (OpenRpcTransport::unix_socket).
    static Task<VelkIndexAPIClient> connect_socket(std::string path, std::optional<openrpc::CallTimeout> timeout = {});

    Task<RpcHealthOutput> rpc_health(RpcHealthInput params = {}) const;
    Task<ServerPingOutput> server_ping(ServerPingInput params = {}) const;
    Task<DbListOutput> db_list(DbListInput params = {}) const;
    Task<DbCreateOutput> db_create(DbCreateInput params) const;
    Task<DbDeleteOutput> db_delete(DbDeleteInput params) const;
    Task<DbSelectOutput> db_select(DbSelectInput params) const;
    Task<DbInfoOutput> db_info(DbInfoInput params = {}) const;
    Task<DocAddOutput> doc_add(DocAddInput params) const;
    Task<SearchQueryOutput> search_query(SearchQueryInput params) const;

    const openrpc::OpenRpcTransport& transport() const { return transport_; }

private:
    explicit VelkIndexAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

    openrpc::OpenRpcTransport transport_;
};

}  // namespace velk_indexer_sdk
