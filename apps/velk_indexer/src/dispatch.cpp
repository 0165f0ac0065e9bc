#include "dispatch.hpp"

#include "document_input.hpp"
#include "import.hpp"
#include "output.hpp"
#include "self_service.hpp"
#include "service_definition.hpp"

#include <velk/indexer_sdk/client.hpp>

#include <velk/openrpc/duration.hpp>
#include <velk/openrpc/record.hpp>
#include <velk/json/value.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace velk::cli {
namespace {

namespace sdk = velk::indexer;
using velk::openrpc::Value;
using velk::openrpc::Outcome;
using Printed = Outcome<>;  // the result is on standard output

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
Printed print(const Presentation& how, velk::openrpc::Result<R> result) {
    if (!result) return velk::openrpc::Error(result.error());
    return print_record(how, *result);
}

// Parameter records are built as named values before each co_await (the g++ 12 note in the
// README's "Developing").

// What the run functions share: the connected client and the run's call.
struct Context {
    const sdk::VelkIndexAPIClient& client;
    const IndexCall& call;
};

// A command on one database takes its turn (the client's select_locked): the selection lock
// from just before "db.select" until the call after it has its response; printing may wait
// on a slow reader, so the turn ends before it. A call cut off under it leaves the lock to a
// holder until the server has answered, so that no other run selects while the server may
// still act on this run's selection.

// One run function per command of the table, by its argument record.
boost::asio::awaitable<Printed> run_command(const Context& ctx, const Health&) {
    co_return print(ctx.call.presentation, co_await ctx.client.rpc_health());
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const Ping&) {
    co_return print(ctx.call.presentation, co_await ctx.client.server_ping());
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const DbList&) {
    co_return print(ctx.call.presentation, co_await ctx.client.db_list());
}

// A JSON text given as doc add's DOC is, read and checked before anything is sent.
velk::openrpc::Outcome<Value> json_argument(const std::string& argument) {
    auto text = document_text(argument);
    if (!text) return text.error();
    // A large document is read in parts by helper threads, as a large result is.
    constexpr velk::openrpc::ParseOptions helped{.sharing = result_sharing};
    auto value = velk::openrpc::parse_json(std::move(*text), helped);  // the value keeps the text
    if (!value) return velk::openrpc::Error::msg(std::move(value.error().message));
    return std::move(*value);
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const DbCreate& create) {
    Value schema;
    if (create.schema) {
        auto given = json_argument(*create.schema);
        if (!given) co_return given.error();
        schema = std::move(*given);
    } else {
        schema = default_schema();
    }
    sdk::DbCreateInput params{create.name, std::move(schema)};
    co_return print(ctx.call.presentation, co_await ctx.client.db_create(std::move(params)));
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const DbDelete& del) {
    sdk::DbDeleteInput params{del.name};
    co_return print(ctx.call.presentation, co_await ctx.client.db_delete(std::move(params)));
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const DbInfo& info) {
    auto selected = co_await ctx.client.select_locked(info.name);
    if (!selected) co_return selected.error();
    auto result = co_await selected->db_info();
    selected->release();
    co_return print(ctx.call.presentation, std::move(result));
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const Search& search) {
    auto selected = co_await ctx.client.select_locked(search.db);
    if (!selected) co_return selected.error();
    sdk::SearchQueryInput params{Value::object({{"match", search.query}}), search.limit, search.offset};
    auto result = co_await selected->search_query(std::move(params));
    selected->release();
    co_return print(ctx.call.presentation, std::move(result));
}

boost::asio::awaitable<Printed> run_command(const Context& ctx, const DocAdd& add) {
    // The document is read before anything is sent, so a bad one makes no call.
    auto document = json_argument(add.doc);
    if (!document) co_return document.error();
    auto selected = co_await ctx.client.select_locked(add.db);
    if (!selected) co_return selected.error();
    sdk::DocAddInput params{std::move(*document)};
    auto result = co_await selected->doc_add(std::move(params));
    selected->release();
    co_return print(ctx.call.presentation, std::move(result));
}

// Connects to the index server, makes the command's calls in order and prints the last result
// as pretty JSON.
template <class C>
boost::asio::awaitable<Exit> run_index(const IndexCall& call, const C& command) {
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(call.socket, call.timeout);
    if (!client) co_return Exit{1, "", "Error: " + client.error().text() + "\n"};
    // Its calls come one after another, with nothing to run beside them: bounded or not, each
    // is made with blocking system calls.
    client->transport().block_calls();
    trace_calls(client->transport(), call.trace);
    client->transport().share_reading(result_sharing);
    const Context ctx{*client, call};
    auto printed = co_await run_command(ctx, command);
    if (!printed) co_return Exit{1, "", "Error: " + printed.error().message + "\n"};
    co_return Exit{};
}

// A connection that could not be made: nothing was sent, and a server still starting may yet
// take the next.
bool not_connected(const velk::openrpc::OpenRpcError& e) {
    return e.kind == velk::openrpc::OpenRpcError::Kind::Connection && e.message.starts_with("Failed to connect to ");
}

// health --wait: connects again about every 100 ms while the server cannot be connected to,
// until the wait is over; then, or at the first answer, as health without it.
boost::asio::awaitable<Exit> run_index(const IndexCall& call, const Health& health) {
    if (!health.wait) co_return co_await run_index<Health>(call, health);
    constexpr auto every = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + *health.wait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto client = co_await sdk::VelkIndexAPIClient::connect_socket(call.socket, call.timeout);
        velk::openrpc::Result<sdk::RpcHealthOutput> result = velk::openrpc::OpenRpcError::connection("");
        if (client) {
            client->transport().block_calls();
            trace_calls(client->transport(), call.trace);
            client->transport().share_reading(result_sharing);
            result = co_await client->rpc_health();
        } else {
            result = client.error();
        }
        const auto now = std::chrono::steady_clock::now();
        if (result || !not_connected(result.error()) || now >= until) {
            if (!result) co_return Exit{1, "", "Error: " + result.error().text() + "\n"};
            if (auto printed = print(call.presentation, std::move(result)); !printed) co_return Exit{1, "", "Error: " + printed.error().message + "\n"};
            co_return Exit{};
        }
        timer.expires_at(std::min(now + every, until));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// The completions' helper: one "db.list" bounded to half a second whatever VELK_TIMEOUT says,
// each database name on a line of its own, and nothing at all, on either stream, when no
// server answers or the answer holds no names.
boost::asio::awaitable<Exit> run_index(const IndexCall& call, const DatabaseNames&) {
    velk::openrpc::CallTimeout bound{std::chrono::milliseconds(500), ""};
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(call.socket, std::move(bound));
    if (!client) co_return Exit{1, "", ""};
    client->transport().block_calls();
    const auto listed = co_await client->db_list();
    if (!listed) co_return Exit{1, "", ""};
    std::string names;
    const auto databases = listed->data.find("databases");
    if (databases && databases->is_array()) {
        for (const Value db : databases->elements()) {
            const auto name = db.is_object() ? db.find("name") : std::optional<Value>(db);  // a name, or a record with one
            if (!name || !name->is_string()) continue;
            const std::string_view text = name->as_string();
            if (!text.empty() && text.find_first_of("\n\r") == std::string_view::npos) names.append(text).append("\n");
        }
    }
    co_return Exit{0, std::move(names), ""};
}

// doc import makes its connection itself, or none at all, and reports as it goes.
boost::asio::awaitable<Exit> run_index(const IndexCall& call, const DocImport& import) {
    return run_import(call, import);
}

}  // namespace

boost::asio::awaitable<Exit> run(Command command) {
    if (auto* ended = std::get_if<Exit>(&command)) co_return std::move(*ended);

    if (const auto* call = std::get_if<IndexCall>(&command))
        co_return co_await std::visit([call](const auto& c) { return run_index(*call, c); }, call->command);

    const bool start = std::holds_alternative<Start>(command);
    ProgressLine progress_line;
    const LineSink report = [&progress_line](std::string_view line) {
        progress_line.clear();
        print_out(std::string(line) + "\n");
    };
    const ProgressSink progress = [&progress_line, start](std::string_view state, std::chrono::milliseconds left) {
        std::string line(suite::service_name);
        line.append(start ? ": starting" : ": stopping").append(" \u2014 state '").append(state).append("', ");
        line.append(velk::openrpc::seconds_text(std::chrono::ceil<std::chrono::seconds>(left)));
        progress_line.show(line.append(" left"));
    };
    // Not a conditional expression, whose awaited temporary g++ 12 destroys twice.
    velk::openrpc::Outcome<> outcome;
    const int level = start ? std::get<Start>(command).trace : std::get<Stop>(command).trace;
    velk::openrpc::TraceHandler trace;
    if (level > 0) {
        trace = [&progress_line, level](const velk::openrpc::CallTrace& call) {
            progress_line.clear();  // shown again at the next state
            print_err(trace_text(call, level));
        };
    }
    if (start) outcome = co_await self_start(report, std::get<Start>(command).timeout, progress, std::move(trace));
    else outcome = co_await self_stop(report, std::get<Stop>(command).timeout, progress, std::move(trace));
    progress_line.clear();
    if (!outcome) {
        co_return Exit{1, "", std::string(start ? "Failed to start " : "Failed to stop ") +
                                  std::string(suite::service_name) + ": " + outcome.error().message + "\n"};
    }
    co_return Exit{};
}

}  // namespace velk::cli
