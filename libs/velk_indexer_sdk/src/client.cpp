/*
 * Turns each database and search operation into one named call on an OpenRPC transport, and adds a
 * scope that ties a database selection to a lock file. select_locked takes the lock, stores it in
 * the shared Turn, sends "db.select" and hands out a SelectedDatabase, whose calls go through the
 * same client for as long as it holds the selection. Releasing or destroying that scope empties
 * the Turn. The transport's cut-off callback reads the same Turn, so the lock has to be stored
 * there before the selection is sent.
 */
#include <velk/indexer_sdk/client.hpp>

#include <velk/json/utf8.hpp>

#include <utility>

namespace velk::indexer {

// Held by shared_ptr from both the client and the transport's callback, so the two see the same
// lock even after the client object has moved.
struct VelkIndexAPIClient::Turn {
    // Engaged from select_locked until the scope's release(); while it is, a second select_locked
    // is refused.
    std::optional<SelectionLock> lock;
};

// The callback captures turn_ by value and not `this`, because connect_socket moves the client
// away right after building it. keep_selection takes over the connection it is given and closes it
// when no lock is held.
VelkIndexAPIClient::VelkIndexAPIClient(velk::openrpc::OpenRpcTransport transport)
    : transport_(std::move(transport)), turn_(std::make_shared<Turn>()) {
    // A call cut off under the lock keeps the selection until the server has answered it.
    transport_.on_cut_off([turn = turn_](int connection, bool whole) { keep_selection(turn->lock, connection, whole); });
}

Task<VelkIndexAPIClient> VelkIndexAPIClient::connect_socket(std::string path,
                                                            std::optional<velk::openrpc::CallTimeout> timeout) {
    auto transport = co_await velk::openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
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

// Takes no lock, and neither do the plain-argument forms built on it; a selection guarded against
// other programs goes through select_locked.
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
    // The name is copied here because an awaitable starts only when it is awaited, and by then the
    // characters behind the view may be gone.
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
    return search_query(SearchQueryInput{std::move(query), limit, offset});
}

// acquire is an ordinary blocking call, so the thread running this coroutine waits in it: up to
// the transport's time-out, or without one until the lock is free.
boost::asio::awaitable<velk::base::Outcome<SelectedDatabase>> VelkIndexAPIClient::select_locked(std::string name) const {
    // Must come before acquire: opening the lock file again gives a separate flock owner, which
    // would wait for the lock this very client holds.
    if (turn_->lock) co_return velk::base::Error::msg("this client holds the selection lock already");
    auto lock = SelectionLock::acquire(transport_.socket_path(), transport_.timeout());
    if (!lock) co_return lock.error();
    turn_->lock.emplace(std::move(*lock));  // before the selection: a cut-off "db.select" keeps it
    // Built before the call, so that a failed selection destroys the scope on the way out and
    // thereby frees the lock.
    SelectedDatabase scope(*this, std::move(name));
    // `name` was moved into the scope, so the request takes its text from there.
    DbSelectInput params{scope.name()};
    // The selection's result is not used, but it must still read as an object.
    if (auto selected = co_await db_select(std::move(params)); !selected) co_return velk::base::Error(selected.error());
    // The move clears the local scope's holding_, so its destructor leaves the lock to the
    // returned one.
    co_return std::move(scope);
}

// At most one of the two scopes holds the selection afterwards; the moved-from one answers its
// calls with the released error.
SelectedDatabase::SelectedDatabase(SelectedDatabase&& other) noexcept
    : client_(other.client_), name_(std::move(other.name_)), holding_(std::exchange(other.holding_, false)) {}

SelectedDatabase& SelectedDatabase::operator=(SelectedDatabase&& other) noexcept {
    if (this != &other) {
        // Frees this scope's own selection first; once client_ is overwritten nothing would lead
        // back to that lock.
        release();
        client_ = other.client_;
        name_ = std::move(other.name_);
        holding_ = std::exchange(other.holding_, false);
    }
    return *this;
}

SelectedDatabase::~SelectedDatabase() { release(); }

// Clearing holding_ with the test makes a repeated call do nothing, so an explicit release
// followed by the destructor cannot drop a lock taken later. The reset closes this process's
// descriptor; a holder forked for a cut-off call has its own copy and keeps the lock until it
// exits.
void SelectedDatabase::release() {
    if (std::exchange(holding_, false)) client_->turn_->lock.reset();
}

namespace {

velk::openrpc::OpenRpcError released(const std::string& name) {
    return velk::openrpc::OpenRpcError::transport("the selection of " + velk::json::utf8::escaped(name) + " was released");
}

}  // namespace

Task<DbInfoOutput> SelectedDatabase::db_info(DbInfoInput params) const {
    // Checked when the task first runs, not when it is created: a scope released between the two
    // gives the error and sends nothing.
    if (!holding_) co_return released(name_);
    co_return co_await client_->db_info(std::move(params));
}

Task<DocAddOutput> SelectedDatabase::doc_add(DocAddInput params) const {
    if (!holding_) co_return released(name_);
    co_return co_await client_->doc_add(std::move(params));
}

Task<SearchQueryOutput> SelectedDatabase::search_query(SearchQueryInput params) const {
    if (!holding_) co_return released(name_);
    co_return co_await client_->search_query(std::move(params));
}

Task<DocAddOutput> SelectedDatabase::doc_add(decltype(DocAddInput::document) document) const {
    // Goes through the record overload, so the holding_ check applies here too.
    return doc_add(DocAddInput{std::move(document)});
}

Task<SearchQueryOutput> SelectedDatabase::search_query(decltype(SearchQueryInput::query) query,
                                                       decltype(SearchQueryInput::limit) limit,
                                                       decltype(SearchQueryInput::offset) offset) const {
    return search_query(SearchQueryInput{std::move(query), limit, offset});
}

}  // namespace velk::indexer
