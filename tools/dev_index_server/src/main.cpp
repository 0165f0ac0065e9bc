// Development stand-in for the index server: the same JSON-RPC methods, data in memory only.

#include "index.hpp"

#include <dev_rpc/server.hpp>

#include <velk/env/directories.hpp>
#include <velk/env/sockets.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Printed to stdout for --help and to stderr after a bad argument. The text is written by hand:
// the 5000 ms repeats the default of ServerOptions::request_timeout and the error codes repeat the
// constants in index.hpp, so a change there needs one here.
constexpr std::string_view usage = R"(Usage: dev_index_server [--socket PATH] [--request-timeout-ms N] [--max-connections N]

A development stand-in for the index server, for trying and testing the client.
It keeps every database in memory only: everything is gone when it exits.

Options:
  --socket PATH  Unix socket to serve JSON-RPC 2.0 over HTTP/1.1 on
                 (default: $HOME/velk/var/sockets/velk_indexer_server.sock;
                 its folder is created)
  --request-timeout-ms N
                 Close a connection that has not sent its whole next request within
                 N ms (default 5000), so that silent clients cannot use up the server
  --max-connections N
                 Serve at most N connections at once; others wait in the accept queue
                 (default: the descriptor limit less 64)
  -h, --help     Print this help and exit

Methods: rpc.health, server.ping, db.list, db.create {name, schema}, db.delete {name},
db.select {name} (one selection for the whole server), db.info, doc.add {document},
search.query {query: {match: TEXT}, limit (default 10), offset (default 0)}.
Schema fields whose "field_type" is "text" are searchable; search ranks by BM25
(k1 1.2, b 0.75) over them. A negative limit or offset is rejected as invalid params.
Error codes besides JSON-RPC's: -32001 unknown database, -32002 no database selected,
-32003 database already exists.
The socket is made with mode 0600, and any folder created for it with 0700,
whatever the umask.
Stop it with SIGINT or SIGTERM.
)";

}  // namespace

int main(int argc, char** argv) {
    // Where the supervisor's health check looks for the index server, not the client's default.
    std::string socket_path = velk::env::component_socket(velk::env::home_or_passwd(), velk::env::index_server_name);
    dev_rpc::ServerOptions options;
    // A positive decimal count, or nothing.
    const auto count = [](std::string_view text) -> std::optional<std::size_t> {
        // from_chars takes no sign for an unsigned type and reports overflow through ec, and the
        // end check refuses trailing text: "250" gives 250, while "", "-5", "5x" and "0" give
        // nothing. Zero must not get through, because max_connections reads 0 as "use the
        // default".
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        // The next argument is taken as the path whatever it looks like, and a repeated option
        // replaces the earlier value.
        if (arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (arg.starts_with("--socket=")) {
            socket_path = std::string(arg.substr(9));
        } else if (arg == "--request-timeout-ms" && i + 1 < argc && count(argv[i + 1])) {
            options.request_timeout = std::chrono::milliseconds(*count(argv[++i]));
        } else if (arg == "--max-connections" && i + 1 < argc && count(argv[i + 1])) {
            options.max_connections = *count(argv[++i]);
        } else {
            std::cerr << "Error: unexpected argument '" << arg << "'\n\n" << usage;
            return 2;
        }
    }

    // index and dispatcher live in main's frame, so they outlast serve, which blocks until a
    // signal arrives or the bind fails. The methods are registered before any request can come in.
    dev_index::Index index(VELK_VERSION);
    dev_rpc::Dispatcher dispatcher;
    index.register_methods(dispatcher);
    options.socket_path = socket_path;
    // Left at 0, this would mean one thread per processor and at least 4.
    options.threads = 2;  // the handlers are short: enough for a large request beside the others
    return dev_rpc::serve(options, dispatcher);
}
