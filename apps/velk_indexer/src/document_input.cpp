#include "document_input.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::cli {
namespace {

constexpr int too_large = -1;

// The whole of fd in one string, up to `limit` bytes: sized from fstat when it tells, doubled
// when it runs out, never past one byte more than the limit. Returns 0, too_large, or the errno
// of the failure. A pipe starts at a page: what is sized here is zeroed, and every
// page touched costs a fault.
int read_all(int fd, std::string& out, std::size_t limit) {
    struct stat st {};
    std::size_t room = 1 << 12;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large;
        room = static_cast<std::size_t>(st.st_size) + 1;
    }
    out.resize(std::min(room, limit + 1));
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have > limit) return too_large;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return 0;
}

// 256 MiB, 64 KiB, or 1000 bytes.
std::string amount(std::size_t bytes) {
    if (bytes > 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes > 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

velk::openrpc::Error unreadable(std::string_view what, int err, std::size_t limit) {
    if (err == too_large) return velk::openrpc::Error::msg(std::string(what) + " is larger than the limit of " + amount(limit));
    return velk::openrpc::Error::msg("cannot read " + std::string(what) + ": " + std::generic_category().message(err));
}

}  // namespace

velk::openrpc::Outcome<std::string> document_text(std::string doc, std::size_t limit) {
    std::string text;
    if (doc == "-") {
        if (const int err = read_all(STDIN_FILENO, text, limit)) return unreadable("standard input", err, limit);
        return text;
    }
    if (!doc.starts_with('@')) return doc;
    const std::string path = doc.substr(1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable(path, errno, 0);
    const int err = read_all(fd, text, limit);
    ::close(fd);
    if (err) return unreadable(path, err, limit);
    return text;
}

}  // namespace velk::cli
