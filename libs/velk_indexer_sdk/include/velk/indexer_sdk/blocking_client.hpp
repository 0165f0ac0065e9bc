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

namespace velk::indexer {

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
    static velk::openrpc::Result<BlockingIndexClient> connect(std::string path, std::optional<velk::openrpc::CallTimeout> timeout = {});

    velk::openrpc::Result<RpcHealthOutput> rpc_health(RpcHealthInput params = {});
    velk::openrpc::Result<ServerPingOutput> server_ping(ServerPingInput params = {});
    velk::openrpc::Result<DbListOutput> db_list(DbListInput params = {});
    velk::openrpc::Result<DbCreateOutput> db_create(DbCreateInput params);
    velk::openrpc::Result<DbDeleteOutput> db_delete(DbDeleteInput params);
    velk::openrpc::Result<DbSelectOutput> db_select(DbSelectInput params);
    velk::openrpc::Result<DbInfoOutput> db_info(DbInfoInput params = {});
    velk::openrpc::Result<DocAddOutput> doc_add(DocAddInput params);
    velk::openrpc::Result<SearchQueryOutput> search_query(SearchQueryInput params);

    velk::openrpc::Result<DbCreateOutput> db_create(std::string_view name, decltype(DbCreateInput::schema) schema);
    velk::openrpc::Result<DbDeleteOutput> db_delete(std::string_view name);
    velk::openrpc::Result<DbSelectOutput> db_select(std::string_view name);
    velk::openrpc::Result<DocAddOutput> doc_add(decltype(DocAddInput::document) document);
    velk::openrpc::Result<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
                                                    decltype(SearchQueryInput::limit) limit = {},
                                                    decltype(SearchQueryInput::offset) offset = {});

    const VelkIndexAPIClient& client() const { return client_; }

private:
    friend class BlockingSelectedDatabase;
    BlockingIndexClient(velk::openrpc::BlockingRunner runner, VelkIndexAPIClient client)
        : runner_(std::move(runner)), client_(std::move(client)) {}

    velk::openrpc::BlockingRunner runner_;
    VelkIndexAPIClient client_;
};

/// SelectedDatabase's calls, blocking. Needs its client for as long as it lives; releases the
/// selection lock when it ends.
class VELK_API BlockingSelectedDatabase {
public:
    const std::string& name() const { return scope_.name(); }

    velk::openrpc::Result<DbInfoOutput> db_info(DbInfoInput params = {});
    velk::openrpc::Result<DocAddOutput> doc_add(DocAddInput params);
    velk::openrpc::Result<SearchQueryOutput> search_query(SearchQueryInput params);
    velk::openrpc::Result<DocAddOutput> doc_add(decltype(DocAddInput::document) document);
    velk::openrpc::Result<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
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

}  // namespace velk::indexer
