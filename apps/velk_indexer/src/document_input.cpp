#include "document_input.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk_indexer {
namespace {

// The whole of fd in one string: sized from fstat when it tells, doubled when it runs out.
// Returns 0 or the errno of the failure. A pipe starts at a page: what is sized here is zeroed,
// and every page touched costs a fault.
int read_all(int fd, std::string& out) {
    struct stat st {};
    std::size_t room = 1 << 12;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
    out.resize(room);
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return 0;
}

openrpc::Error unreadable(std::string_view what, int err) {
    return openrpc::Error::msg("cannot read " + std::string(what) + ": " + std::generic_category().message(err));
}

}  // namespace

openrpc::Outcome<std::string> document_text(std::string doc) {
    std::string text;
    if (doc == "-") {
        if (const int err = read_all(STDIN_FILENO, text)) return unreadable("standard input", err);
        return text;
    }
    if (!doc.starts_with('@')) return doc;
    const std::string path = doc.substr(1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable(path, errno);
    const int err = read_all(fd, text);
    ::close(fd);
    if (err) return unreadable(path, err);
    return text;
}

}  // namespace velk_indexer
