#pragma once
// The typed client of the index server: one operation per remote method, each exactly one call.

#include <velk/base/export.hpp>
#include <velk/base/outcome.hpp>
#include <velk/indexer_sdk/records.hpp>
#include <velk/indexer_sdk/selection_lock.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::indexer {

using velk::openrpc::Task;

class SelectedDatabase;

class VELK_API VelkIndexAPIClient {
public:
    /// Selects database `name` as one locked step with the calls that act on it: takes the
    /// selection lock of the client's socket (SelectionLock, bounded by the client's time-out),
    /// then calls "db.select"; the scope it gives makes the calls that need the selection, and
    /// holds the lock until it ends or is released, so that no other program's selection comes
    /// in between. A call of the scope cut off by the time-out keeps the lock held on the
    /// server's behalf until it answers (SelectionLock::hold_until_answered) while this
    /// program goes on. Fails with the lock's error, or the selection's in its text form, e.g.
    /// "RPC error -32000: no such database". One scope at a time per client.
    boost::asio::awaitable<velk::base::Outcome<SelectedDatabase>> select_locked(std::string name) const;

    /// Fails with the transport's Connection error when nothing listens at `path`. `timeout`
    /// bounds each call (OpenRpcTransport::unix_socket).
    static Task<VelkIndexAPIClient> connect_socket(std::string path, std::optional<velk::openrpc::CallTimeout> timeout = {});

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

    const velk::openrpc::OpenRpcTransport& transport() const { return transport_; }
    /// To hand cut-off connections to a handler of one's own (OpenRpcTransport::on_cut_off): it
    /// replaces the client's, which keeps select_locked's lock for a cut-off call.
    velk::openrpc::OpenRpcTransport& transport() { return transport_; }

private:
    friend class SelectedDatabase;
    struct Turn;  // the lock while a scope holds it

    explicit VelkIndexAPIClient(velk::openrpc::OpenRpcTransport transport);

    velk::openrpc::OpenRpcTransport transport_;
    std::shared_ptr<Turn> turn_;
};

/// The selection of one database, held: the calls that act on the selected database, each made
/// while the selection lock is held (VelkIndexAPIClient::select_locked). Needs its client for
/// as long as it lives; releases the lock when it ends.
class VELK_API SelectedDatabase {
public:
    SelectedDatabase(SelectedDatabase&& other) noexcept;
    SelectedDatabase& operator=(SelectedDatabase&& other) noexcept;
    ~SelectedDatabase();

    const std::string& name() const { return name_; }

    Task<DbInfoOutput> db_info(DbInfoInput params = {}) const;
    Task<DocAddOutput> doc_add(DocAddInput params) const;
    Task<SearchQueryOutput> search_query(SearchQueryInput params) const;
    /// The plain-argument forms, safe inside co_await as the client's are.
    Task<DocAddOutput> doc_add(decltype(DocAddInput::document) document) const;
    Task<SearchQueryOutput> search_query(decltype(SearchQueryInput::query) query,
                                         decltype(SearchQueryInput::limit) limit = {},
                                         decltype(SearchQueryInput::offset) offset = {}) const;

    /// Ends the turn before the scope ends, e.g. before a slow step that needs no selection. The
    /// scope's calls then fail with Transport "the selection of {name} was released".
    void release();

private:
    friend class VelkIndexAPIClient;
    SelectedDatabase(const VelkIndexAPIClient& client, std::string name) : client_(&client), name_(std::move(name)) {}

    const VelkIndexAPIClient* client_;
    std::string name_;
    bool holding_ = true;
};

}  // namespace velk::indexer
