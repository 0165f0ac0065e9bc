#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace velk_indexer {
namespace {

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream inherited in non-blocking mode: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        if (n < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

void print_out(std::string_view text) {
    if (const int err = write_all(STDOUT_FILENO, text))
        fatal("failed writing to standard output: " + std::generic_category().message(err));
}

void print_err(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

void fatal(std::string_view report) {
    print_err("velk_indexer: fatal: " + std::string(report) + "\n");
    std::_Exit(101);
}

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::show(std::string_view text) {
    if (!terminal_) return;
    std::size_t width = 0;
    for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // UTF-8 lead bytes
    std::string line(1, '\r');
    line.append(text);
    if (width < width_) line.append(width_ - width, ' ');  // over the rest of a longer line
    print_err(line);
    width_ = width;
}

void ProgressLine::clear() {
    if (width_ == 0) return;
    std::string blank(width_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    print_err(blank);
    width_ = 0;
}

}  // namespace velk_indexer
