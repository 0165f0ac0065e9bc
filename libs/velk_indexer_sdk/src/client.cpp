#include <velk/indexer_sdk/client.hpp>

namespace velk_indexer_sdk {

Task<VelkIndexAPIClient> VelkIndexAPIClient::connect_socket(std::string path,
                                                            std::optional<openrpc::CallTimeout> timeout) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
    if (!transport) co_return transport.error();
    co_return VelkIndexAPIClient(std::move(*transport));
}

#define VELK_INDEX_METHOD(op, method, In, Out)                              \
    Task<Out> VelkIndexAPIClient::op(In params) const {                     \
        co_return co_await transport_.call<Out>(method, std::move(params)); \
    }

VELK_INDEX_METHOD(rpc_health, "rpc.health", RpcHealthInput, RpcHealthOutput)
VELK_INDEX_METHOD(server_ping, "server.ping", ServerPingInput, ServerPingOutput)
VELK_INDEX_METHOD(db_list, "db.list", DbListInput, DbListOutput)
VELK_INDEX_METHOD(db_create, "db.create", DbCreateInput, DbCreateOutput)
VELK_INDEX_METHOD(db_delete, "db.delete", DbDeleteInput, DbDeleteOutput)
VELK_INDEX_METHOD(db_select, "db.select", DbSelectInput, DbSelectOutput)
VELK_INDEX_METHOD(db_info, "db.info", DbInfoInput, DbInfoOutput)
VELK_INDEX_METHOD(doc_add, "doc.add", DocAddInput, DocAddOutput)
VELK_INDEX_METHOD(search_query, "search.query", SearchQueryInput, SearchQueryOutput)

#undef VELK_INDEX_METHOD

}  // namespace velk_indexer_sdk
