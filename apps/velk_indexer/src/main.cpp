// velk_indexer: one index operation, or --start / --stop of the suite, per run.

#include "cli.hpp"
#include "dispatch.hpp"
#include "output.hpp"
#include "self_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velk_indexer;

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
    auto parsed = parse_command_line(args);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        print_out(exit->out);
        print_err(exit->err);
        co_return exit->status;
    }
    Cli& cli = std::get<Cli>(parsed);

    if (cli.start || cli.stop) {
        const bool start = cli.start;  // --start wins over --stop
        // Not a conditional expression: g++ 12 destroys its awaited temporary twice.
        openrpc::Outcome<> outcome;
        const LineSink report = [](std::string_view line) { print_out(std::string(line) + "\n"); };
        if (start) outcome = co_await self_start(report);
        else outcome = co_await self_stop(report);
        if (!outcome) {
            print_err(std::string(start ? "Failed to start " : "Failed to stop ") + "velk_indexer: " +
                      outcome.error().message + "\n");
            co_return 1;
        }
        co_return 0;
    }

    if (!cli.command) {
        const auto help = std::get<ParseExit>(parse_command_line({"velk_indexer", "--help"}));
        print_out(help.out);
        co_return help.status;
    }

    auto printed = co_await run_subcommand(std::move(cli.socket), std::move(*cli.command));
    if (!printed) {
        print_err("Error: " + printed.error().message + "\n");
        co_return 1;
    }
    // Appended in place: a large result is not copied.
    print_out(std::move(*printed) + "\n");
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe or socket is an ordinary write error, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(1);
        // Asio builds its I/O and timer drivers on first use; a timer brings them up now, so a
        // failure (no descriptors left, say) is reported here and not in the middle of a call.
        boost::asio::steady_timer drivers(*runtime);
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }

    int status = 0;
    boost::asio::co_spawn(*runtime, main_task(std::vector<std::string>(argv, argv + argc)),
                          [&](std::exception_ptr failure, int result) {
                              if (!failure) {
                                  status = result;
                                  return;
                              }
                              try {
                                  std::rethrow_exception(failure);
                              } catch (const std::exception& e) {
                                  fatal(std::string("internal error: ") + e.what());
                              } catch (...) {
                                  fatal("internal error");
                              }
                          });
    try {
        runtime->run();
    } catch (const std::exception& e) {
        fatal(std::string("internal error: ") + e.what());
    }
    return status;
}
