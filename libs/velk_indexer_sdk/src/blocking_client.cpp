#include <velk/indexer_sdk/blocking_client.hpp>

#include <utility>

namespace velk::indexer {

velk::openrpc::Result<BlockingIndexClient> BlockingIndexClient::connect(std::string path,
                                                                 std::optional<velk::openrpc::CallTimeout> timeout) {
    velk::openrpc::BlockingRunner runner;
    auto client = runner.run(VelkIndexAPIClient::connect_socket(std::move(path), std::move(timeout)));
    if (!client) return client.error();
    return BlockingIndexClient(std::move(runner), std::move(*client));
}

velk::openrpc::Result<RpcHealthOutput> BlockingIndexClient::rpc_health(RpcHealthInput params) {
    return runner_.run(client_.rpc_health(std::move(params)));
}

velk::openrpc::Result<ServerPingOutput> BlockingIndexClient::server_ping(ServerPingInput params) {
    return runner_.run(client_.server_ping(std::move(params)));
}

velk::openrpc::Result<DbListOutput> BlockingIndexClient::db_list(DbListInput params) {
    return runner_.run(client_.db_list(std::move(params)));
}

velk::openrpc::Result<DbCreateOutput> BlockingIndexClient::db_create(DbCreateInput params) {
    return runner_.run(client_.db_create(std::move(params)));
}

velk::openrpc::Result<DbDeleteOutput> BlockingIndexClient::db_delete(DbDeleteInput params) {
    return runner_.run(client_.db_delete(std::move(params)));
}

velk::openrpc::Result<DbSelectOutput> BlockingIndexClient::db_select(DbSelectInput params) {
    return runner_.run(client_.db_select(std::move(params)));
}

velk::openrpc::Result<DbInfoOutput> BlockingIndexClient::db_info(DbInfoInput params) {
    return runner_.run(client_.db_info(std::move(params)));
}

velk::openrpc::Result<DocAddOutput> BlockingIndexClient::doc_add(DocAddInput params) {
    return runner_.run(client_.doc_add(std::move(params)));
}

velk::openrpc::Result<SearchQueryOutput> BlockingIndexClient::search_query(SearchQueryInput params) {
    return runner_.run(client_.search_query(std::move(params)));
}

velk::openrpc::Result<DbCreateOutput> BlockingIndexClient::db_create(std::string_view name,
                                                              decltype(DbCreateInput::schema) schema) {
    return runner_.run(client_.db_create(name, std::move(schema)));
}

velk::openrpc::Result<DbDeleteOutput> BlockingIndexClient::db_delete(std::string_view name) {
    return runner_.run(client_.db_delete(name));
}

velk::openrpc::Result<DbSelectOutput> BlockingIndexClient::db_select(std::string_view name) {
    return runner_.run(client_.db_select(name));
}

velk::openrpc::Result<DocAddOutput> BlockingIndexClient::doc_add(decltype(DocAddInput::document) document) {
    return runner_.run(client_.doc_add(std::move(document)));
}

velk::openrpc::Result<SearchQueryOutput> BlockingIndexClient::search_query(decltype(SearchQueryInput::query) query,
                                                                    decltype(SearchQueryInput::limit) limit,
                                                                    decltype(SearchQueryInput::offset) offset) {
    return runner_.run(client_.search_query(std::move(query), limit, offset));
}

velk::base::Outcome<BlockingSelectedDatabase> BlockingIndexClient::select_locked(std::string name) {
    auto scope = runner_.run(client_.select_locked(std::move(name)));
    if (!scope) return scope.error();
    return BlockingSelectedDatabase(*this, std::move(*scope));
}

velk::openrpc::Result<DbInfoOutput> BlockingSelectedDatabase::db_info(DbInfoInput params) {
    return client_->runner_.run(scope_.db_info(std::move(params)));
}

velk::openrpc::Result<DocAddOutput> BlockingSelectedDatabase::doc_add(DocAddInput params) {
    return client_->runner_.run(scope_.doc_add(std::move(params)));
}

velk::openrpc::Result<SearchQueryOutput> BlockingSelectedDatabase::search_query(SearchQueryInput params) {
    return client_->runner_.run(scope_.search_query(std::move(params)));
}

velk::openrpc::Result<DocAddOutput> BlockingSelectedDatabase::doc_add(decltype(DocAddInput::document) document) {
    return client_->runner_.run(scope_.doc_add(std::move(document)));
}

velk::openrpc::Result<SearchQueryOutput> BlockingSelectedDatabase::search_query(decltype(SearchQueryInput::query) query,
                                                                          decltype(SearchQueryInput::limit) limit,
                                                                          decltype(SearchQueryInput::offset) offset) {
    return client_->runner_.run(scope_.search_query(std::move(query), limit, offset));
}

}  // namespace velk::indexer
