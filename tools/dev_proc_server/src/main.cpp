// Development stand-in for the process supervisor: enough of its JSON-RPC methods to start
// and stop a service's programs.

#include "supervisor.hpp"

#include <dev_rpc/server.hpp>

#include <velk/env/sockets.hpp>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// Written by hand, so it must be kept in step with the code: the default of 300 repeats the
// initial settle_ms in main, and the error codes repeat the constants in supervisor.hpp.
constexpr std::string_view usage = R"(Usage: dev_proc_server [--socket PATH] [--settle-ms N]

A development stand-in for the process supervisor, for trying and testing the client.
It keeps its definitions in memory only and runs programs as its own children.

Options:
  --socket PATH   Unix socket to serve JSON-RPC 2.0 over HTTP/1.1 on (default:
                  $VELK_PROC_SOCKET, else $HOME/velk/var/sockets/velk_proc_server.sock,
                  else /tmp/velk_proc.sock; its folder is created)
  --settle-ms N   How long every program of a service must stay alive after
                  service.start before the service counts as running (default 300)
  -h, --help      Print this help and exit

Methods: action.set {spec, context}, service.set {config: {context_name, service}},
service.start {name}, service.stop {name}, service.status {name}.
An action's "script" is run directly (interpreter "exec", no arguments) with its "env"
added to this server's environment, in its own process group, stdin from /dev/null.
service.start answers at once after the settle time; service.status then reports
"running" with the first action's pid, or "failed" with a "message" when a program
could not be started or ended during the settle time. service.stop sends each
program's process group its "stop_signal" (default SIGTERM), waits up to
"stop_timeout_ms" (default 10000), then kills the group, and answers once every
process of the groups is gone; the state is then "exited". Whatever is left in a
program's group when the program ends is killed with it.
There are no automatic restarts: "restarts" stays 0, and a program that ends on its
own turns a running service "failed".
Error codes besides JSON-RPC's: -32001 unknown service, -32002 unregistered action,
-32003 shutting down.
The socket is made with mode 0600, and any folder created for it with 0700,
whatever the umask.
SIGINT or SIGTERM stops every program, then the server.
)";

// Accepts a whole non-negative decimal number: "0" and "300" pass, "-1", "3s" and "" do not. out
// may already be overwritten when this returns false, as with "-1", so a caller must not use it
// after a failure.
bool parse_ms(std::string_view text, long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This is just the default; a --socket argument replaces it.
    std::string socket_path = velk::env::supervisor_socket(velk::env::SupervisorSearch::listening());
    long settle_ms = 300;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--socket" && i + 1 < argc) {
            // Only the two-argument form is understood here: "--socket=PATH" ends in the error
            // branch.
            socket_path = argv[++i];
        } else if (arg == "--settle-ms" && i + 1 < argc && parse_ms(argv[i + 1], settle_ms)) {
            // parse_ms has already stored the value in settle_ms while the condition was
            // evaluated, so all that remains is to step over it.
            ++i;
        } else {
            std::cerr << "Error: unexpected argument '" << arg << "'\n\n" << usage;
            return 2;
        }
    }

    // Declared before dispatcher and options, so it is destroyed after them, and the reference
    // captured by on_shutdown stays valid for the whole of serve.
    dev_proc::Supervisor supervisor{std::chrono::milliseconds(settle_ms)};
    dev_rpc::Dispatcher dispatcher;
    supervisor.register_methods(dispatcher);
    dev_rpc::ServerOptions options;
    options.socket_path = socket_path;
    // serve calls this once on SIGINT or SIGTERM, after the socket has stopped accepting and
    // before it returns, so the programs are stopped while the server is still shutting down. If
    // serve returns without a signal, as when the bind fails, the Supervisor destructor does the
    // stopping.
    options.on_shutdown = [&supervisor] { supervisor.stop_all(); };
    return dev_rpc::serve(options, dispatcher);
}
