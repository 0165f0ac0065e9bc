#include "dispatch.hpp"

#include <velk/indexer_sdk/client.hpp>

#include <velk/openrpc/record.hpp>
#include <velk/openrpc/value.hpp>

namespace velk_indexer {
namespace {

namespace sdk = velk_indexer_sdk;
using openrpc::Value;
using openrpc::Outcome;
using Printed = Outcome<std::string>;

Value default_schema() {
    const auto field = [](const char* name, const char* type) {
        return Value::object({{"name", name},
                              {"field_type", type},
                              {"stored", true},
                              {"indexed", true},
                              {"fast", false},
                              {"tokenizer", "default"}});
    };
    const Value fields = Value::array({field("id", "str"), field("title", "text"), field("body", "text")});
    return Value::object({{"fields", fields}});
}

template <class R>
Printed pretty(openrpc::Result<R> result) {
    if (!result) return openrpc::Error(result.error());
    auto text = openrpc::write_pretty(*result);
    if (!text) return openrpc::Error(std::move(text.error().message));
    return Printed(boost::system::in_place_value, std::move(*text));
}

// Parameter records are built as named values before each co_await: g++ 12 mishandles
// temporaries with members that own memory inside a co_await expression.

boost::asio::awaitable<openrpc::Outcome<>> select(const sdk::VelkIndexAPIClient& client, const std::string& name) {
    sdk::DbSelectInput params{name};
    // The selection's result is not used, but it must still read as an object.
    if (auto selected = co_await client.db_select(std::move(params)); !selected) co_return openrpc::Error(selected.error());
    co_return openrpc::Outcome<>{};
}

boost::asio::awaitable<Printed> run_db(const sdk::VelkIndexAPIClient& client, const DbCommands& command) {
    if (std::holds_alternative<db::List>(command)) co_return pretty(co_await client.db_list());
    if (const auto* c = std::get_if<db::Create>(&command)) {
        sdk::DbCreateInput params{c->name, default_schema()};
        co_return pretty(co_await client.db_create(std::move(params)));
    }
    if (const auto* c = std::get_if<db::Delete>(&command)) {
        sdk::DbDeleteInput params{c->name};
        co_return pretty(co_await client.db_delete(std::move(params)));
    }
    const auto& info = std::get<db::Info>(command);
    if (auto selected = co_await select(client, info.name); !selected) co_return selected.error();
    co_return pretty(co_await client.db_info());
}

boost::asio::awaitable<Printed> run_search(const sdk::VelkIndexAPIClient& client, const Search& search) {
    if (auto selected = co_await select(client, search.db); !selected) co_return selected.error();
    sdk::SearchQueryInput params{Value::object({{"match", search.query}}), search.limit, std::nullopt};
    co_return pretty(co_await client.search_query(std::move(params)));
}

boost::asio::awaitable<Printed> run_doc(const sdk::VelkIndexAPIClient& client, const DocCommands& command) {
    const auto& add = std::get<doc::Add>(command);
    // The document is read before anything is sent, so a bad one makes no call.
    auto document = openrpc::parse_json(add.doc);
    if (!document) co_return openrpc::Error(std::move(document.error().message));
    if (auto selected = co_await select(client, add.db); !selected) co_return selected.error();
    sdk::DocAddInput params{std::move(*document)};
    co_return pretty(co_await client.doc_add(std::move(params)));
}

}  // namespace

boost::asio::awaitable<Printed> run_subcommand(std::string socket, Commands command) {
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(std::move(socket));
    if (!client) co_return openrpc::Error(client.error());
    if (std::holds_alternative<Health>(command)) co_return pretty(co_await client->rpc_health());
    if (std::holds_alternative<Ping>(command)) co_return pretty(co_await client->server_ping());
    if (const auto* c = std::get_if<DbCommands>(&command)) co_return co_await run_db(*client, *c);
    if (const auto* c = std::get_if<Search>(&command)) co_return co_await run_search(*client, *c);
    co_return co_await run_doc(*client, std::get<DocCommands>(command));
}

}  // namespace velk_indexer
