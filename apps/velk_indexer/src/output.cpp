#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velk_indexer {
namespace {

bool stdout_closed_at_start = false;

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

void hold_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_closed_at_start = true;
        // The lowest free descriptor is this one: those below it are open by now.
        const int held = ::open("/dev/null", O_RDWR);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void print_out(std::string_view text) {
    // What went to the /dev/null standing in would vanish unseen: it fails as the closed one would.
    const int err = !stdout_closed_at_start ? write_all(STDOUT_FILENO, text) : text.empty() ? 0 : EBADF;
    if (err) fatal("failed writing to standard output: " + std::generic_category().message(err));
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
