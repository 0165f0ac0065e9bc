/* A JSON-RPC server for benchmarks: on a Unix socket, answers every HTTP request with the same
 * body, read once from a file at start. Four threads take a connection at a time each; a
 * connection that closes before a complete request (the client's probe) is simply dropped.
 *
 *   fixed_server SOCKET BODY_FILE [--chunked|--endless|--endless-close]
 *
 * With --chunked the body is sent in chunks of 1 MiB instead of with a content-length; with
 * --endless its chunks repeat until the client gives up; with --endless-close it has neither
 * length nor chunks (the end of the connection would end it) and repeats the same way.
 * Runs until killed. Prints "ready" on standard output once it listens. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

/* Reads one request: the head up to the blank line, then content-length bytes. 0 when complete. */
static int read_request(int fd) {
    char buf[1 << 16];
    size_t have = 0;
    for (;;) {
        if (have == sizeof buf) return -1;
        ssize_t r = read(fd, buf + have, sizeof buf - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        have += (size_t)r;
        char* end = memmem(buf, have, "\r\n\r\n", 4);
        if (!end) continue;
        size_t head = (size_t)(end - buf) + 4;
        size_t length = 0;
        for (char* line = buf; line < end; line = strstr(line, "\r\n") + 2) {
            if (strncasecmp(line, "content-length:", 15) == 0) length = strtoull(line + 15, NULL, 10);
        }
        size_t body = have - head;
        while (body < length) {
            r = read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;
            body += (size_t)r;
        }
        return 0;
    }
}

struct server {
    int listener;
    const char* head;
    int head_len;
    const char* body;
    size_t size;
    int chunked, endless, until_close;
};

static void* serve(void* arg) {
    const struct server* s = arg;
    const int listener = s->listener, head_len = s->head_len, chunked = s->chunked, endless = s->endless,
              until_close = s->until_close;
    const char* head = s->head;
    const char* body = s->body;
    const size_t size = s->size;
    for (;;) {
        int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR) continue;
            perror("accept");
            exit(1);
        }
        if (read_request(conn) == 0 && write_all(conn, head, (size_t)head_len) == 0) {
            if (until_close) {
                while (size > 0 && write_all(conn, body, size) == 0) {
                }
            } else if (!chunked) {
                write_all(conn, body, size);
            } else {
                for (size_t at = 0; at < size; at = endless && at + (1 << 20) >= size ? 0 : at + (1 << 20)) {
                    const size_t n = size - at < (1 << 20) ? size - at : (1 << 20);
                    char line[32];
                    const int len = snprintf(line, sizeof line, "%zx\r\n", n);
                    if (write_all(conn, line, (size_t)len) != 0 || write_all(conn, body + at, n) != 0 ||
                        write_all(conn, "\r\n", 2) != 0)
                        break;
                }
                write_all(conn, "0\r\n\r\n", 5);
            }
        }
        close(conn);
    }
}

int main(int argc, char** argv) {
    const char* mode = argc == 4 ? argv[3] : "";
    if (argc < 3 || argc > 4 ||
        (argc == 4 && strcmp(mode, "--chunked") != 0 && strcmp(mode, "--endless") != 0 && strcmp(mode, "--endless-close") != 0)) {
        fprintf(stderr, "usage: %s SOCKET BODY_FILE [--chunked|--endless|--endless-close]\n", argv[0]);
        return 2;
    }
    const int until_close = strcmp(mode, "--endless-close") == 0;
    const int chunked = argc == 4 && !until_close;
    const int endless = strcmp(mode, "--endless") == 0;
    signal(SIGPIPE, SIG_IGN);
    int file = open(argv[2], O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    size_t size = (size_t)st.st_size;
    const char* body = size ? mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0) : "";
    if (body == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    char head[256];
    int head_len = until_close ? snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                                             "connection: close\r\n\r\n")
                   : chunked ? snprintf(head, sizeof head,
                                      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                      "transfer-encoding: chunked\r\n\r\n")
                           : snprintf(head, sizeof head,
                                      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                      "content-length: %zu\r\n\r\n",
                                      size);

    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "socket path too long\n");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 64) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    struct server srv = {listener, head, head_len, body, size, chunked, endless, until_close};
    pthread_t threads[3];
    for (int i = 0; i < 3; ++i) pthread_create(&threads[i], NULL, serve, &srv);
    serve(&srv);
    return 1;
}
