/* The floor for one JSON-RPC call on a Unix socket: connect, send one HTTP/1.1 POST, read the
 * whole response (content-length or close-delimited), nothing else. No JSON is looked at.
 *
 *   c_client SOCKET BODY [--print]
 *
 * BODY is the request's JSON text, e.g. '{"jsonrpc":"2.0","method":"server.ping","params":{},"id":1}'.
 * With --print the response body goes to standard output. Exits 0 on a 2xx status. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--print") != 0)) {
        fprintf(stderr, "usage: %s SOCKET BODY [--print]\n", argv[0]);
        return 2;
    }
    const int print = argc == 4;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "socket path too long\n");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror(argv[1]);
        return 1;
    }
    const char* body = argv[2];
    char head[256];
    int head_len = snprintf(head, sizeof head,
                            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                            "content-length: %zu\r\n\r\n",
                            strlen(body));
    if (write_all(fd, head, (size_t)head_len) != 0 || write_all(fd, body, strlen(body)) != 0) {
        perror("write");
        return 1;
    }

    /* The head, then the body into one growing buffer, as a client that keeps it would. */
    size_t cap = 1 << 16, have = 0, head_end = 0, length = (size_t)-1;
    char* buf = malloc(cap);
    for (;;) {
        if (have == cap) {
            cap *= 2;
            buf = realloc(buf, cap);
        }
        if (!buf) {
            fprintf(stderr, "out of memory\n");
            return 1;
        }
        ssize_t r = read(fd, buf + have, cap - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            perror("read");
            return 1;
        }
        have += (size_t)r;
        if (!head_end) {
            char* end = memmem(buf, have, "\r\n\r\n", 4);
            if (end) {
                head_end = (size_t)(end - buf) + 4;
                for (char* line = buf; line < end; line = strstr(line, "\r\n") + 2) {
                    if (strncasecmp(line, "content-length:", 15) == 0) length = strtoull(line + 15, NULL, 10);
                }
                if (length != (size_t)-1 && head_end + length + 1 > cap) {
                    cap = head_end + length + 1;
                    buf = realloc(buf, cap);
                }
            }
        }
        if (r == 0 || (head_end && length != (size_t)-1 && have >= head_end + length)) break;
    }
    close(fd);
    if (!head_end || (length != (size_t)-1 && have < head_end + length)) {
        fprintf(stderr, "incomplete response\n");
        return 1;
    }
    if (print) write_all(STDOUT_FILENO, buf + head_end, have - head_end);
    const int ok = have > 9 && buf[9] == '2';
    free(buf);
    return ok ? 0 : 1;
}
