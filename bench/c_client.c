/* The floor for JSON-RPC calls on a Unix socket: for each BODY, connect, send one HTTP/1.1
 * POST, read the whole response (content-length or close-delimited), nothing else. No JSON is
 * looked at.
 *
 *   c_client SOCKET BODY... [--probe] [--print]
 *   c_client SOCKET --lines FILE       (one BODY per line of FILE, for many calls)
 *
 * BODY is a request's JSON text, e.g. '{"jsonrpc":"2.0","method":"server.ping","params":{},"id":1}'.
 * With --probe one connection is opened and closed before the first call, as velk_indexer does
 * when it creates its client. With --print the last response body goes to standard output.
 * Exits 0 when every response has a 2xx status. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};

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

static int connect_socket(void) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror(addr.sun_path);
        exit(1);
    }
    return fd;
}

/* One call on a connection of its own; returns whether the status was 2xx. */
static int call(const char* body, int print) {
    int fd = connect_socket();
    /* The head and the body in one write, as the program sends them. */
    const size_t body_len = strlen(body);
    char* request = malloc(256 + body_len);
    if (!request) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    int head_len = snprintf(request, 256,
                            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                            "content-length: %zu\r\n\r\n",
                            body_len);
    memcpy(request + head_len, body, body_len);
    if (write_all(fd, request, (size_t)head_len + body_len) != 0) {
        perror("write");
        exit(1);
    }
    free(request);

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
            exit(1);
        }
        ssize_t r = read(fd, buf + have, cap - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            perror("read");
            exit(1);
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
        exit(1);
    }
    if (print) write_all(STDOUT_FILENO, buf + head_end, have - head_end);
    const int ok = have > 9 && buf[9] == '2';
    free(buf);
    return ok;
}

/* Each line of `path` as one call's body. */
static int call_lines(const char* path) {
    FILE* in = fopen(path, "r");
    if (!in) {
        perror(path);
        return 0;
    }
    char* line = NULL;
    size_t room = 0;
    ssize_t n;
    int ok = 1;
    while ((n = getline(&line, &room, in)) > 0) {
        if (line[n - 1] == '\n') line[--n] = '\0';
        if (n > 0) ok &= call(line, 0);
    }
    free(line);
    fclose(in);
    return ok;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[2], "--lines") == 0 && strlen(argv[1]) < sizeof addr.sun_path) {
        strcpy(addr.sun_path, argv[1]);
        return call_lines(argv[3]) ? 0 : 1;
    }
    int probe = 0, print = 0, bodies = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--probe") == 0) probe = 1;
        else if (strcmp(argv[i], "--print") == 0) print = 1;
        else ++bodies;
    }
    if (argc < 3 || bodies == 0) {
        fprintf(stderr, "usage: %s SOCKET BODY... [--probe] [--print]\n", argv[0]);
        return 2;
    }
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "socket path too long\n");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);

    if (probe) close(connect_socket());
    int ok = 1;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--probe") == 0 || strcmp(argv[i], "--print") == 0) continue;
        ok &= call(argv[i], print && --bodies == 0);
    }
    return ok ? 0 : 1;
}
