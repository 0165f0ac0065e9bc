#pragma once
// The index client for programs that are not coroutines.

#include <velk/base/export.hpp>
#include <velk/indexer_sdk/client.hpp>

#include <velk/base/outcome.hpp>
#include <velk/openrpc/blocking.hpp>
#include <velk/openrpc/error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk_indexer_sdk {

/// VelkIndexAPIClient's operations, each run to its end on the calling thread by an event loop
/// the client owns. Every form is safe here, record temporaries (`DbSelectInput{"docs"}`)
/// included: the caller is not a coroutine. One call at a time, and never from inside a
/// coroutine (it would stall the caller's own loop).
class BlockingSelectedDatabase;

class VELK_API BlockingIndexClient {
public:
    /// VelkIndexAPIClient::select_locked, blocking: the selection lock and "db.select", and a
    /// scope for the calls that act on the selected database, holding the lock until it ends.
    velk::base::Outcome<BlockingSelectedDatabase> select_locked(std::string name);

    /// Fails with the transport's Connection error when nothing listens at `path`. `timeout`
    /// bounds each call (OpenRpcTransport::unix_socket).
    static openrpc::Result<BlockingIndexClient> connect(std::string path, std::optional<openrpc::CallTimeout> timeout = {});

    openrpc::Result<RpcHealthOutput> rpc_health(RpcHealthInput params = {});
    openrpc::Result<ServerPingOutput> server_ping(ServerPingInput params = {});
    openrpc::Result<DbListOutput> db_list(DbListInput params = {});
    openrpc::Result<DbCreateOutput> db_create(DbCreateInput params);
    openrpc::Result<DbDeleteOutput> db_delete(DbDeleteInput params);
    openrpc::Result<DbSelectOutput> db_select(DbSelectInput params);
    openrpc::Result<DbInfoOutput> db_info(DbInfoInput params = {});
    openrpc::Result<DocAddOutput> doc_add(DocAddInput params);
    openrpc::Result<SearchQueryOutput> search_query(SearchQueryInput params);

    openrpc::Result<DbCreateOutput> db_create(std::string_view name, decltype(DbCreateInput::schema) schema);
    openrpc::Result<DbDeleteOutput> db_delete(std::string_view name);
    openrpc::Result<DbSelectOutput> db_select(std::string_view name);
    openrpc::Result<DocAddOutput> doc_add(decltype(DocAddInput::document) document);
    openrpc::Result<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
                                                    decltype(SearchQueryInput::limit) limit = {},
                                                    decltype(SearchQueryInput::offset) offset = {});

    const VelkIndexAPIClient& client() const { return client_; }

private:
    friend class BlockingSelectedDatabase;
    BlockingIndexClient(openrpc::BlockingRunner runner, VelkIndexAPIClient client)
        : runner_(std::move(runner)), client_(std::move(client)) {}

    openrpc::BlockingRunner runner_;
    VelkIndexAPIClient client_;
};

/// SelectedDatabase's calls, blocking. Needs its client for as long as it lives; releases the
/// selection lock when it ends.
class VELK_API BlockingSelectedDatabase {
public:
    const std::string& name() const { return scope_.name(); }

    openrpc::Result<DbInfoOutput> db_info(DbInfoInput params = {});
    openrpc::Result<DocAddOutput> doc_add(DocAddInput params);
    openrpc::Result<SearchQueryOutput> search_query(SearchQueryInput params);
    openrpc::Result<DocAddOutput> doc_add(decltype(DocAddInput::document) document);
    openrpc::Result<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
                                                    decltype(SearchQueryInput::limit) limit = {},
                                                    decltype(SearchQueryInput::offset) offset = {});

    /// SelectedDatabase::release.
    void release() { scope_.release(); }

private:
    friend class BlockingIndexClient;
    BlockingSelectedDatabase(BlockingIndexClient& client, SelectedDatabase scope)
        : client_(&client), scope_(std::move(scope)) {}

    BlockingIndexClient* client_;
    SelectedDatabase scope_;
};

}  // namespace velk_indexer_sdk
