// velk_indexer: one index operation, or --start / --stop of the suite, per run.

#include "cli.hpp"
#include "dispatch.hpp"
#include "output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velk::cli;

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
    Command command = parse_command_line(args);
    const Exit outcome = co_await run(std::move(command));
    print_out(outcome.out);
    print_err(outcome.err);
    co_return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_streams();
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
