#pragma once
// The typed client of the index server: one operation per remote method, each exactly one call.

#include <velk/indexer_sdk/records.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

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

    /// The same calls from plain arguments: they build the record outside the caller's
    /// coroutine, so they are safe inside `co_await` on g++ 12 with any argument but a braced
    /// list (the README's "Developing"). Give the record forms a named record.
    Task<DbCreateOutput> db_create(std::string_view name, decltype(DbCreateInput::schema) schema) const;
    Task<DbDeleteOutput> db_delete(std::string_view name) const;
    Task<DbSelectOutput> db_select(std::string_view name) const;
    Task<DocAddOutput> doc_add(decltype(DocAddInput::document) document) const;
    Task<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
                                         decltype(SearchQueryInput::limit) limit = {},
                                         decltype(SearchQueryInput::offset) offset = {}) const;

    const openrpc::OpenRpcTransport& transport() const { return transport_; }
    /// To hand cut-off connections to a handler (OpenRpcTransport::on_cut_off).
    openrpc::OpenRpcTransport& transport() { return transport_; }

private:
    explicit VelkIndexAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

    openrpc::OpenRpcTransport transport_;
};

}  // namespace velk_indexer_sdk
