/*
 * Writes results, messages, call traces and the progress line straight to descriptors 1 and 2, and
 * lays out coloured JSON. hold_standard_streams has to run before the program opens anything, and
 * it leaves a flag that print_out consults later. A failed write to standard output ends the
 * process through fatal, while one to standard error is dropped. Traces, progress and fatal
 * reports all pass through print_err, which escapes text that is not valid UTF-8.
 */
#include "output.hpp"

#include <velk/json/utf8.hpp>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velk::cli {
namespace {

// Set by hold_standard_streams and read by print_out.
bool stdout_closed_at_start = false;

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
    // A write may take just part of the text: if 4 of 10 bytes go out, the next pass offers the
    // other 6. An empty text returns 0 without touching the descriptor.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A signal came before any byte was written, so the same text is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream inherited in non-blocking mode: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            // Waits without a time limit. A poll cut short by a signal is no error, as the write
            // is simply tried again.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        if (n < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

void hold_standard_streams() {
    // The upward order matters: once 0 is held, the lowest free number can be 1, and so on.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Noted for standard output alone, since print_out has to fail there. Descriptors 0 and 2
        // just act as /dev/null.
        if (fd == STDOUT_FILENO) stdout_closed_at_start = true;
        // The lowest free descriptor is this one: those below it are open by now.
        const int held = ::open("/dev/null", O_RDWR);
        // If /dev/null landed on another number, it is copied onto fd and the spare descriptor is
        // closed.
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// An empty text succeeds even if standard output was closed at the start, so a run with nothing to
// print, which main still passes through here, does not fail for it.
void print_out(std::string_view text) {
    // What went to the /dev/null standing in would vanish unseen: it fails as the closed one would.
    const int err = !stdout_closed_at_start ? write_all(STDOUT_FILENO, text) : text.empty() ? 0 : EBADF;
    if (err) fatal("failed writing to standard output: " + std::generic_category().message(err));
}

void print_err(std::string_view text) {
    // People and log collectors read it: only ever UTF-8, whatever bytes a message quotes.
    if (velk::json::utf8::valid(text)) (void)write_all(STDERR_FILENO, text);
    else (void)write_all(STDERR_FILENO, velk::json::utf8::escaped(text));
}

void fatal(std::string_view report) {
    print_err("velk_indexer: fatal: " + std::string(report) + "\n");
    // Ends at once, without destructors or exit handlers. Text already printed is not lost,
    // because write_all keeps no buffer.
    std::_Exit(101);
}

// Looked up once. Without a terminal, show() returns early and width_ stays 0, so clear() prints
// nothing either.
ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

// Returns to the start of the row and writes over it, so the text should hold no line break. If 8
// characters were shown and the new text has 6, two spaces cover the leftover.
void ProgressLine::show(std::string_view text) {
    if (!terminal_) return;
    std::size_t width = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter adds 1
    // to the width.
    for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // UTF-8 lead bytes
    std::string line(1, '\r');
    line.append(text);
    if (width < width_) line.append(width_ - width, ' ');  // over the rest of a longer line
    print_err(line);
    width_ = width;
}

// A width of 6 gives 8 bytes: a carriage return, 6 spaces and another return, which leaves the
// cursor at the start of an empty row. A second call, such as the destructor's, finds width 0 and
// prints nothing.
void ProgressLine::clear() {
    if (width_ == 0) return;
    std::string blank(width_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    print_err(blank);
    width_ = 0;
}

}  // namespace velk::cli

namespace velk::cli {
namespace {

// As jq colours them: names bold blue, strings green; numbers and literals told apart too.
constexpr std::string_view name_color = "\x1b[34;1m", string_color = "\x1b[0;32m", number_color = "\x1b[0;36m",
                           literal_color = "\x1b[0;35m", reset = "\x1b[0m";

// Also used for member names, wrapped as a value so that the JSON writer supplies quotes and
// escapes. A value it cannot write appears as null.
std::string scalar_text(const velk::json::Value& v) {
    auto text = velk::json::write_json(v);
    return text ? std::move(*text) : std::string("null");
}

// Appends v to out, calling itself once per nested value, so the stack grows with the nesting.
// depth is the level of the line v stands on: in pretty form {"a":[1]} puts "a" after 2 spaces, 1
// after 4 and the closing bracket of the array after 2.
void colored(std::string& out, const velk::json::Value& v, bool compact, int depth) {
    const auto line = [&](int d) {
        // In compact form no line breaks or indents are added, so both layouts share the code
        // below.
        if (compact) return;
        out += '\n';
        out.append(2 * static_cast<std::size_t>(d), ' ');
    };
    switch (v.kind()) {
        case velk::json::Value::Kind::Object: {
            // Returns early, or the pretty form would put a line break between the braces.
            if (v.size() == 0) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto [name, member] : v.members()) {
                if (!first) out += ',';
                first = false;
                line(depth + 1);
                out.append(name_color).append(scalar_text(velk::json::Value(name))).append(reset);
                out += compact ? ":" : ": ";
                colored(out, member, compact, depth + 1);
            }
            line(depth);
            out += '}';
            return;
        }
        case velk::json::Value::Kind::Array: {
            if (v.size() == 0) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const velk::json::Value e : v.elements()) {
                if (!first) out += ',';
                first = false;
                line(depth + 1);
                colored(out, e, compact, depth + 1);
            }
            line(depth);
            out += ']';
            return;
        }
        // Scalars just choose a colour here and leave the switch to share the last line; objects
        // and arrays have returned by then.
        case velk::json::Value::Kind::String: out.append(string_color); break;
        case velk::json::Value::Kind::Integer:
        case velk::json::Value::Kind::Unsigned:
        case velk::json::Value::Kind::Float: out.append(number_color); break;
        default: out.append(literal_color); break;
    }
    out.append(scalar_text(v)).append(reset);
}

}  // namespace

// "always" wins over everything else, and a word other than "always" and "never" is treated as
// "auto". An empty NO_COLOR does not count, and an unset TERM still allows colour.
bool color_wanted(std::string_view when, bool terminal, const velk::env::EnvLookup& env) {
    if (when == "always") return true;
    if (when == "never" || !terminal) return false;
    if (const auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) return false;
    const auto term = env("TERM");
    return !(term && *term == "dumb");
}

bool color_wanted(std::string_view when) {
    // Looked at only for "auto", and only once a result is there to print.
    return when != "never" && color_wanted(when, ::isatty(STDOUT_FILENO) == 1, velk::env::process_env);
}

namespace {

constexpr std::size_t traced_body_bytes = 4096;

// A body of 5000 bytes shows its first 4096 and then " [904 more bytes]". The cut can fall inside
// a character, which is why the piece goes through lossy(): print_err would escape the whole trace
// if it held invalid UTF-8.
std::string traced_body(std::string_view label, std::string_view body) {
    std::string line = "velk_indexer trace:   ";
    line.append(label).append(": ");
    const std::size_t shown = std::min(body.size(), traced_body_bytes);
    line += velk::json::utf8::lossy(body.substr(0, shown));
    if (shown < body.size()) line += " [" + std::to_string(body.size() - shown) + " more bytes]";
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';  // one line each
    return line + "\n";
}

}  // namespace

std::string trace_text(const velk::openrpc::CallTrace& call, int level) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(call.took).count();
    // Two decimals, cut rather than rounded: 12345 microseconds give 12, then 345 / 100 = 3 and 45
    // / 10 = 4, so "12.34 ms".
    std::string took = std::to_string(micros / 1000) + "." + std::to_string(micros % 1000 / 100) + std::to_string(micros % 100 / 10) + " ms";
    std::string line = "velk_indexer trace: " + std::string(call.method) + " id " + std::to_string(call.id) + " on " +
                       velk::json::utf8::lossy(call.socket) + ": request " + std::to_string(call.request.size()) + " bytes";
    // Status 0 is taken to mean that no HTTP response came, so its size is left out here and its
    // body below.
    if (call.status != 0) line += ", HTTP " + std::to_string(call.status) + ", response " + std::to_string(call.response.size()) + " bytes";
    line += ", " + took;
    if (call.error) line += ", failed: " + call.error->text();
    line += "\n";
    if (level >= 2) {
        line += traced_body("request", call.request);
        if (call.status != 0) line += traced_body("response", call.response);
    }
    return line;
}

void trace_calls(velk::openrpc::OpenRpcTransport& transport, int level) {
    if (level <= 0) return;
    // level is captured by value because the callback runs after this function has returned.
    transport.on_trace([level](const velk::openrpc::CallTrace& call) { print_err(trace_text(call, level)); });
}

// Adds no newline at the end; print_record does that.
std::string colored_json(const velk::json::Value& value, bool compact) {
    std::string out;
    colored(out, value, compact, 0);
    return out;
}

}  // namespace velk::cli
