#pragma once
// The program's two streams, written unbuffered so nothing is lost at exit.

#include <velk/env/environment.hpp>
#include "command.hpp"

#include <velk/json/value.hpp>
#include <velk/openrpc/outcome.hpp>
#include <velk/openrpc/record.hpp>
#include <velk/openrpc/transport.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::cli {

/// First thing in main: holds a closed descriptor 0, 1 or 2 on /dev/null, so that nothing the
/// program opens lands there, and remembers it: writing to a standard output that was closed
/// still fails, with the system's reason for a closed descriptor.
void hold_standard_streams();

/// Writes all of `text` to standard output. Failing to is fatal: report and status 101.
void print_out(std::string_view text);

/// Writes to standard error; there is nowhere left to report a failure of that.
void print_err(std::string_view text);

/// The end of a run that cannot go on: the report on standard error, then status 101.
[[noreturn]] void fatal(std::string_view report);

/// Whether results are coloured, for --color's value: "always", "never", or "auto": when
/// standard output is a `terminal`, NO_COLOR is unset or empty and TERM is not "dumb".
bool color_wanted(std::string_view when, bool terminal, const velk::env::EnvLookup& env);
/// The same for this process's standard output and environment.
bool color_wanted(std::string_view when);

/// A value's JSON text laid out as the writer lays it out, pretty (two spaces a level) or
/// compact, with ANSI colours around member names, strings, numbers and literals.
std::string colored_json(const velk::json::Value& value, bool compact);

/// How the program reads and writes a large result: with helper threads, one fewer than the
/// processors it may run on (at most five), which makes 64 MiB of hits about twice as fast on
/// four (bench/large); texts under 1 MiB stay on the calling thread.
inline constexpr velk::json::Sharing result_sharing{.threads = std::nullopt};

/// A result on standard output as `how` says, then a newline: pretty or compact, handed on in
/// pieces as it is written so that a large one is never held whole as text; coloured, put
/// together whole first.
template <class R>
velk::openrpc::Outcome<> print_record(const Presentation& how, const R& record) {
    auto put = [](std::string_view piece) { print_out(piece); };
    if (color_wanted(how.color)) {
        auto text = velk::openrpc::write_compact(record);
        if (!text) return velk::openrpc::Error::msg(std::move(text.error().message));
        auto value = velk::openrpc::parse_json(std::move(*text), velk::openrpc::ParseOptions{.sharing = result_sharing});
        if (!value) return velk::openrpc::Error::msg(std::move(value.error().message));
        print_out(colored_json(*value, how.compact) + "\n");
        return {};
    }
    constexpr std::size_t chunk = std::size_t(1) << 20;
    auto written = how.compact ? velk::openrpc::write_compact_to(record, put, "\n", chunk, result_sharing)
                               : velk::openrpc::write_pretty_to(record, put, "\n", chunk, result_sharing);
    if (!written) return velk::openrpc::Error::msg(std::move(written.error().message));
    return {};
}

/// The trace of one call as VELK_TRACE writes it to standard error: one line, and at `level`
/// 2 the request and response bodies on a line each, cut at a few KiB.
std::string trace_text(const velk::openrpc::CallTrace& call, int level);
/// From now on, each call of `transport` is traced on standard error at `level` (0: none).
void trace_calls(velk::openrpc::OpenRpcTransport& transport, int level);

/// One line on standard error that shows how a wait goes, rewritten in place and cleared
/// before anything else is printed; nothing at all unless standard error is a terminal.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(std::string_view text);
    void clear();

private:
    bool terminal_;
    std::size_t width_ = 0;  // of the line shown, in characters
};

}  // namespace velk::cli
