#include "dispatch.hpp"

#include "document_input.hpp"
#include "output.hpp"
#include "selection_lock.hpp"
#include "self_service.hpp"
#include "service_definition.hpp"

#include <velk/env/timeout.hpp>
#include <velk/indexer_sdk/client.hpp>

#include <velk/openrpc/record.hpp>
#include <velk/openrpc/value.hpp>

#include <chrono>

namespace velk_indexer {
namespace {

namespace sdk = velk_indexer_sdk;
using openrpc::Value;
using openrpc::Outcome;
using Printed = Outcome<>;  // the result is on standard output
using Timeout = std::optional<openrpc::CallTimeout>;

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

// Printed in pieces as it is written, so that a large result is never held whole as text.
template <class R>
Printed print(openrpc::Result<R> result) {
    if (!result) return openrpc::Error(result.error());
    auto written = openrpc::write_pretty_to(*result, [](std::string_view piece) { print_out(piece); }, "\n");
    if (!written) return openrpc::Error::msg(std::move(written.error().message));
    return {};
}

// Printing may wait on a slow reader: the turn ends with the response, before it.
template <class R>
Printed print(openrpc::Result<R> result, SelectionLock turn) {
    { const SelectionLock ended = std::move(turn); }
    return print(std::move(result));
}

// Parameter records are built as named values before each co_await: g++ 12 mishandles
// temporaries with members that own memory inside a co_await expression.

// The caller holds the lock until the call after the selection has its response.
openrpc::Outcome<SelectionLock> take_turn(const sdk::VelkIndexAPIClient& client) {
    return SelectionLock::acquire(client.transport().socket_path(), client.transport().timeout());
}

boost::asio::awaitable<openrpc::Outcome<>> select(const sdk::VelkIndexAPIClient& client, const std::string& name) {
    sdk::DbSelectInput params{name};
    // The selection's result is not used, but it must still read as an object.
    if (auto selected = co_await client.db_select(std::move(params)); !selected) co_return openrpc::Error(selected.error());
    co_return openrpc::Outcome<>{};
}

boost::asio::awaitable<Printed> run_db(const sdk::VelkIndexAPIClient& client, const DbCommands& command) {
    if (std::holds_alternative<db::List>(command)) co_return print(co_await client.db_list());
    if (const auto* c = std::get_if<db::Create>(&command)) {
        sdk::DbCreateInput params{c->name, default_schema()};
        co_return print(co_await client.db_create(std::move(params)));
    }
    if (const auto* c = std::get_if<db::Delete>(&command)) {
        sdk::DbDeleteInput params{c->name};
        co_return print(co_await client.db_delete(std::move(params)));
    }
    const auto& info = std::get<db::Info>(command);
    auto turn = take_turn(client);
    if (!turn) co_return turn.error();
    if (auto selected = co_await select(client, info.name); !selected) co_return selected.error();
    auto result = co_await client.db_info();
    co_return print(std::move(result), std::move(*turn));
}

boost::asio::awaitable<Printed> run_search(const sdk::VelkIndexAPIClient& client, const Search& search) {
    auto turn = take_turn(client);
    if (!turn) co_return turn.error();
    if (auto selected = co_await select(client, search.db); !selected) co_return selected.error();
    sdk::SearchQueryInput params{Value::object({{"match", search.query}}), search.limit, std::nullopt};
    auto result = co_await client.search_query(std::move(params));
    co_return print(std::move(result), std::move(*turn));
}

boost::asio::awaitable<Printed> run_doc(const sdk::VelkIndexAPIClient& client, DocCommands command) {
    auto& add = std::get<doc::Add>(command);
    // The document is read before anything is sent, so a bad one makes no call.
    auto text = document_text(std::move(add.doc));
    if (!text) co_return text.error();
    auto document = openrpc::parse_json(std::move(*text));  // the value keeps the text
    if (!document) co_return openrpc::Error::msg(std::move(document.error().message));
    auto turn = take_turn(client);
    if (!turn) co_return turn.error();
    if (auto selected = co_await select(client, add.db); !selected) co_return selected.error();
    sdk::DocAddInput params{std::move(*document)};
    auto result = co_await client.doc_add(std::move(params));
    co_return print(std::move(result), std::move(*turn));
}

// Connects to the index server, makes the command's calls in order and prints the last result
// as pretty JSON.
boost::asio::awaitable<Printed> run_index(std::string socket, Commands command, Timeout timeout) {
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(std::move(socket), std::move(timeout));
    if (!client) co_return openrpc::Error(client.error());
    if (std::holds_alternative<Health>(command)) co_return print(co_await client->rpc_health());
    if (std::holds_alternative<Ping>(command)) co_return print(co_await client->server_ping());
    if (const auto* c = std::get_if<DbCommands>(&command)) co_return co_await run_db(*client, *c);
    if (const auto* c = std::get_if<Search>(&command)) co_return co_await run_search(*client, *c);
    co_return co_await run_doc(*client, std::move(std::get<DocCommands>(command)));
}

}  // namespace

boost::asio::awaitable<Exit> run(Command command) {
    if (auto* ended = std::get_if<Exit>(&command)) co_return std::move(*ended);

    // Read before anything is sent: a bound that makes no sense is a usage error.
    auto limit = velk_env::call_timeout();
    if (!limit) co_return Exit{2, "", "Error: " + limit.error().message + "\n"};
    Timeout timeout;
    if (*limit) timeout = openrpc::CallTimeout{**limit, velk_env::timeout_variable};

    if (auto* call = std::get_if<IndexCall>(&command)) {
        auto printed = co_await run_index(std::move(call->socket), std::move(call->command), std::move(timeout));
        if (!printed) co_return Exit{1, "", "Error: " + printed.error().message + "\n"};
        co_return Exit{};
    }

    const bool start = std::holds_alternative<Start>(command);
    ProgressLine progress_line;
    const LineSink report = [&progress_line](std::string_view line) {
        progress_line.clear();
        print_out(std::string(line) + "\n");
    };
    const ProgressSink progress = [&progress_line, start](std::string_view state, std::chrono::milliseconds left) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        std::string line(suite::service_name);
        line.append(start ? ": starting" : ": stopping").append(" \u2014 state '").append(state).append("', ");
        progress_line.show(line.append(std::to_string(seconds)).append("s left"));
    };
    // Not a conditional expression: g++ 12 destroys its awaited temporary twice.
    openrpc::Outcome<> outcome;
    if (start) outcome = co_await self_start(report, timeout, progress);
    else outcome = co_await self_stop(report, timeout, progress);
    progress_line.clear();
    if (!outcome) {
        co_return Exit{1, "", std::string(start ? "Failed to start " : "Failed to stop ") +
                                  std::string(suite::service_name) + ": " + outcome.error().message + "\n"};
    }
    co_return Exit{};
}

}  // namespace velk_indexer
